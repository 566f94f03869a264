// dorvanes: the desktop program. Options: --simulate (talk to a virtual terminal on COM1),
// --simulator PATH, --port-map COMn=PATH; a ".dwn" path becomes the current application.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <memory>

#include "app/simulator.h"
#include "link/port_names.h"
#include "ui/dorvanes_dlg.h"
#include "ui/flat_button.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("dorvanes");
    QApplication::setWindowIcon(dorvanes::ui::ProgramIcon());

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Downloads applications, fonts, parameter files and keys "
        "into EFT POS terminals.");
    parser.addHelpOption();
    const QCommandLineOption simulate(
        "simulate", "Start a virtual terminal (dorvanes-sim) and connect COM1 to it.");
    const QCommandLineOption simulator("simulator", "The dorvanes-sim program to start.", "PATH");
    const QCommandLineOption portMap("port-map", "Use PATH for the port COMn.", "COMn=PATH");
    parser.addOptions({simulate, simulator, portMap});
    parser.addPositionalArgument("file", "An application (.dwn) to choose at start-up.");
    parser.process(application);

    dorvanes::ui::WindowOptions options;
    // The system's ports come first and --port-map entries override them; --simulate later
    // replaces COM1, so it wins over a mapping for COM1.
    options.ports = dorvanes::PortTable::FromSystem();
    for (const QString& assignment : parser.values(portMap)) {
        if (!options.ports.AddOverride(assignment.toStdString())) {
            QMessageBox::critical(
                nullptr, "dorvanes",
                QString("--port-map takes COMn=PATH, not \"%1\"").arg(assignment));
            // A malformed --port-map ends the program with status 64 before any window opens.
            return 64;
        }
    }
    for (const QString& argument : parser.positionalArguments())
        options.arguments.push_back(argument.toLocal8Bit().toStdString());

    // The terminal is declared before the window, so it is destroyed after the window, and its
    // destructor then ends the virtual terminal.
    std::unique_ptr<dorvanes::app::DemoTerminal> terminal;
    if (parser.isSet(simulate)) {
        const QString program =
            parser.isSet(simulator)
                ? parser.value(simulator)
                : dorvanes::app::FindSimulator(QCoreApplication::applicationDirPath());
        terminal = std::make_unique<dorvanes::app::DemoTerminal>();
        QString error;
        // An empty path means nothing was found, so Start is not tried and the program exits with
        // status 1.
        if (program.isEmpty() ||
            !terminal->Start(program, dorvanes::app::DemoTerminalArguments(), &error)) {
            QMessageBox::critical(nullptr, "dorvanes",
                                  program.isEmpty() ? "dorvanes-sim was not found" : error);
            return 1;
        }
        // COM1 is mapped to the path the simulator announced.
        options.ports.Override(1, terminal->Port().toStdString());
    }

    dorvanes::ui::DorvanesDlg window(std::move(options));
    window.resize(760, 560);  // room for the application list and all four rows
    window.show();
    return QApplication::exec();
}
