/*
 * Runs dorvanes-sim as a child process and reads its standard output line by line until a "port: "
 * line names the port to use, giving up after five seconds. The destructor stops the child.
 * FindSimulator and DemoTerminalArguments supply the program path and the demo terminal's
 * arguments.
 */
#include "app/simulator.h"

#include <sys/prctl.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <csignal>

namespace dorvanes::app {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr char kPortPrefix[] = "port: ";

}  // namespace

DemoTerminal::~DemoTerminal() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    // Terminate asks the process to exit; if it has not finished within two seconds it is killed.
    if (!process_.waitForFinished(2000)) process_.kill();
    process_.waitForFinished(1000);
}

bool DemoTerminal::Start(const QString& program, const QStringList& arguments, QString* error) {
    // Standard error goes straight to this program's error output, so only standard output is read
    // for the port line.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The virtual terminal ends with this program, even when it is killed.
    process_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_.start(program, arguments);
    if (!process_.waitForStarted(kStartTimeoutMs)) {
        *error = QString("Cannot start %1: %2").arg(program, process_.errorString());
        return false;
    }
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        // Waiting in 100 ms slices lets the deadline be checked; a child that exits without
        // announcing a port ends the loop early.
        if (!process_.canReadLine() && !process_.waitForReadyRead(100)) {
            if (process_.state() == QProcess::NotRunning) break;
            continue;
        }
        while (process_.canReadLine()) {
            // Lines before the port line are read and discarded.
            const QString line = QString::fromLocal8Bit(process_.readLine()).trimmed();
            if (line.startsWith(kPortPrefix)) {
                // sizeof counts the terminating NUL, hence the minus one: "port: X" gives "X".
                port_ = line.mid(static_cast<qsizetype>(sizeof kPortPrefix - 1));
                return true;
            }
        }
    }
    *error = QString("%1 announced no port").arg(program);
    return false;
}

QString FindSimulator(const QString& programDir) {
    for (const QString& candidate :
         {programDir + "/dorvanes-sim", programDir + "/../sim/dorvanes-sim"}) {
        // The first executable candidate wins; cleanPath removes the ".." from the build-tree
        // path.
        if (QFileInfo(candidate).isExecutable()) return QDir::cleanPath(candidate);
    }
    // When it is not found on PATH either, the result is empty, which main reports as not found.
    return QStandardPaths::findExecutable("dorvanes-sim");
}

QStringList DemoTerminalArguments() {
    return {"--personality", "monitor",    "--variant",  "0",   "--compress",
            "--app",         "2:Payments", "--password", "1234"};
}

}  // namespace dorvanes::app
