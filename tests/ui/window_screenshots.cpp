// Takes a screenshot of each tab of the window as the demo shows it (the virtual terminal on
// COM1, its applications listed, the example files chosen). Run under xvfb-run:
//   xvfb-run -a -s "-screen 0 1280x1024x24" window_screenshots OUTPUT_DIR
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "sim/engine.h"
#include "sim/monitor_personality.h"
#include "ui/disp_app_info.h"
#include "ui/dorvanes_dlg.h"
#include "ui/flat_button.h"
#include "ui/input_pwd.h"
#include "ui/select_pos_app.h"

using namespace dorvanes;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_screenshots OUTPUT_DIR\n");
        return 64;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(output);
    const std::filesystem::path examples = DORVANES_EXAMPLES_DIR;

    sim::MonitorOptions terminal;
    terminal.compress = true;
    for (auto [slot, name] : {std::pair{1, "Payments"}, std::pair{3, "Loyalty"}}) {
        sim::InstalledApp app;
        app.slot = static_cast<std::uint8_t>(slot);
        app.name = name;
        app.paramFiles = {"EnvFile", "TABLE.DAT"};
        terminal.apps.push_back(app);
    }
    sim::Engine engine(std::make_unique<sim::MonitorPersonality>(terminal), sim::EngineOptions{});
    std::string error;
    if (!engine.Start(&error)) {
        std::fprintf(stderr, "virtual terminal: %s\n", error.c_str());
        return 1;
    }

    QTemporaryDir settings;
    ui::WindowOptions options;
    options.currentDirectory = settings.path().toStdString();
    options.ports.Override(1, engine.PortPath());
    options.arguments = {(examples / "demo-app.dwn").string()};
    ui::DorvanesDlg window(std::move(options));
    window.resize(760, 560);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;

    // The rows of the Application tab filled as an operator would.
    QStringList next;
    window.SetFileChooser([&next](const ui::FileRequest&) { return next; });
    auto browse = [&](const char* button, const std::filesystem::path& file) {
        next = {QString::fromStdString(file.string())};
        window.findChild<ui::FlatButton*>(button)->click();
    };
    browse("browse1024", examples / "demo-font.bin");
    browse("browse1026", examples / "demo.env");
    browse("browse1025", examples / "demo.key");

    QSignalSpy finished(&window, &ui::DorvanesDlg::JobFinished);
    window.findChild<QWidget*>("refresh")->setFocus();
    QTest::keyClick(window.findChild<QWidget*>("refresh"), Qt::Key_Space);
    if (!finished.wait(30000)) return 1;
    // As a test on a real X display: the Refresh must have listed both applications.
    if (finished.takeFirst().at(0).toInt() != 0 || window.Directory().listLines.size() != 2) {
        std::fprintf(stderr, "the Refresh did not list the virtual terminal's applications\n");
        return 1;
    }

    const char* const names[] = {"application", "driver", "system-init", "setting", "edit-files"};
    auto* tabs = window.findChild<QTabBar*>("tabs");
    for (int tab = 0; tab < 5; ++tab) {
        tabs->setCurrentIndex(tab);
        QTest::qWait(300);
        const QPixmap shot =
            window.screen()->grabWindow(0, window.x(), window.y(), window.frameGeometry().width(),
                                        window.frameGeometry().height());
        const QString path = QString("%1/tab-%2-%3.png").arg(output).arg(tab).arg(names[tab]);
        if (!shot.save(path)) return 1;
        std::printf("%s\n", qPrintable(path));
    }

    // The dialogs, as the operator meets them.
    auto shoot = [&](QWidget& dialog, const char* name) {
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog)) return false;
        QTest::qWait(300);
        const QPixmap shot =
            dialog.screen()->grabWindow(0, dialog.x(), dialog.y(), dialog.frameGeometry().width(),
                                        dialog.frameGeometry().height());
        const QString path = QString("%1/dialog-%2.png").arg(output, name);
        std::printf("%s\n", qPrintable(path));
        const bool saved = shot.save(path);
        dialog.hide();
        return saved;
    };
    ui::DispAppInfo info(window.Directory(), window.Directory().listEntries.at(0), &window);
    ui::SelectPosApp owner(window.Directory(), 0, &window);
    ui::InputPwd password(&window);
    if (!shoot(info, "application-info") || !shoot(owner, "owner-application") ||
        !shoot(password, "super-password"))
        return 1;
    window.close();
    return 0;
}
