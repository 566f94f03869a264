// Demo mode: a virtual terminal (dorvanes-sim) on a pseudo-terminal for the window to talk to.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace dorvanes::app {

class DemoTerminal {
  public:
    DemoTerminal() = default;
    ~DemoTerminal();  // ends the virtual terminal
    DemoTerminal(const DemoTerminal&) = delete;
    DemoTerminal& operator=(const DemoTerminal&) = delete;

    // Starts `program` with `arguments` and waits for the port it announces; false with a
    // reason in `error` when it does not start or announces nothing within a few seconds.
    bool Start(const QString& program, const QStringList& arguments, QString* error);
    const QString& Port() const { return port_; }

  private:
    QProcess process_;
    QString port_;
};

// dorvanes-sim beside this program, in the build tree's sim folder, or on PATH.
QString FindSimulator(const QString& programDir);

// The terminal demo mode starts: the first family, compressed blocks, one application.
QStringList DemoTerminalArguments();

}  // namespace dorvanes::app
