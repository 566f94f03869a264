// Takes a screenshot of each tab of the window as the demo shows it (the virtual terminal on
// COM1, its applications listed, the example files chosen), of the Driver and System Init tabs at
// work against virtual resident loaders on COM2 and COM3, of System Init waiting for a Q14-S1's
// POWER-UP key (its boot ROM on COM4); then of the dialogs, the Edit Files tab's with the example
// key and parameter files opened and the base station setup after a read from a virtual base
// station. The files the window shows are copied into
// FILES_DIR (default: a temporary folder) and removed again. Run under xvfb-run:
//   xvfb-run -a -s "-screen 0 1280x1024x24" window_screenshots OUTPUT_DIR [FILES_DIR]
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "sim/base_personality.h"
#include "sim/boot_personality.h"
#include "sim/engine.h"
#include "sim/loader_personality.h"
#include "sim/monitor_personality.h"
#include "support/dwn_text.h"
#include "ui/create_key_dlg.h"
#include "ui/disp_app_info.h"
#include "ui/dorvanes_dlg.h"
#include "ui/edit_para_file.h"
#include "ui/flat_button.h"
#include "ui/input_pwd.h"
#include "ui/select_pos_app.h"
#include "ui/set_base_para.h"

using namespace dorvanes;

namespace {

namespace fs = std::filesystem;

// Bytes standing in for a driver, BIOS or monitor image.
void WriteImage(const fs::path& path, std::size_t size, std::uint32_t seed) {
    std::vector<char> bytes(size);
    for (auto& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<char>(seed >> 24);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// The files the window shows, in a folder of their own, gone again when the program ends.
class ShownFiles {
  public:
    explicit ShownFiles(fs::path folder) : folder_(std::move(folder)) {}
    ~ShownFiles() {
        std::error_code ignored;
        for (const fs::path& path : made_)
            fs::remove(path, ignored);
    }
    ShownFiles(const ShownFiles&) = delete;
    ShownFiles& operator=(const ShownFiles&) = delete;

    fs::path Copy(const fs::path& from) {
        return Made(from.filename(), [&](const fs::path& to) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        });
    }
    fs::path Image(const char* name, std::size_t size, std::uint32_t seed) {
        return Made(name, [&](const fs::path& to) { WriteImage(to, size, seed); });
    }
    // A ".dwn" holding `size` bytes from `address`; the ".bin" the job converts it to beside it
    // goes too.
    fs::path Dwn(const char* name, std::uint32_t address, std::size_t size, std::uint32_t seed) {
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        const fs::path path = Made(name, [&](const fs::path& to) {
            std::ofstream(to, std::ios::binary) << test::Dwn(address, bytes);
        });
        made_.push_back(fs::path(path).replace_extension(".bin"));
        return path;
    }

  private:
    template <class Make>
    fs::path Made(const fs::path& name, Make make) {
        const fs::path path = folder_ / name;
        make(path);
        made_.push_back(path);
        return path;
    }

    fs::path folder_;
    std::vector<fs::path> made_;
};

std::unique_ptr<sim::Engine> Started(std::unique_ptr<sim::Personality> personality,
                                     std::uint32_t baud, const char* what) {
    sim::EngineOptions line;
    line.terminalBaud = baud;
    auto engine = std::make_unique<sim::Engine>(std::move(personality), line);
    std::string error;
    if (!engine->Start(&error)) {
        std::fprintf(stderr, "%s: %s\n", what, error.c_str());
        return nullptr;
    }
    return engine;
}

std::unique_ptr<sim::Engine> StartLoader(sim::LoaderFamily family) {
    sim::LoaderOptions options;
    options.family = family;
    return Started(std::make_unique<sim::LoaderPersonality>(options), 115200, "virtual loader");
}

// A Q14-S1 with an empty flash: its boot ROM listens at 19200 baud.
std::unique_ptr<sim::Engine> StartQ14BootRom() {
    sim::BootOptions options;
    options.model = sim::BootModel::Q14S1;
    options.start = sim::BootStart::BootRom;
    return Started(std::make_unique<sim::BootPersonality>(std::move(options)), sim::kBootBaud,
                   "virtual boot ROM");
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: window_screenshots OUTPUT_DIR [FILES_DIR]\n");
        return 64;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(output);
    QTemporaryDir temporary;
    const fs::path folder =
        argc == 3 ? fs::path(argv[2]) : fs::path(temporary.path().toStdString());
    fs::create_directories(folder);
    ShownFiles files(folder);
    const fs::path examples = DORVANES_EXAMPLES_DIR;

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

    // COM2: a Q14-S1's resident loader; COM3: a Q35's; COM4: a Q14-S1's boot ROM.
    const auto q14 = StartLoader(sim::LoaderFamily::Framed);
    const auto q35 = StartLoader(sim::LoaderFamily::Q35);
    const auto q14Boot = StartQ14BootRom();
    if (!q14 || !q35 || !q14Boot) return 1;

    QTemporaryDir settings;
    ui::WindowOptions options;
    options.currentDirectory = settings.path().toStdString();
    options.ports.Override(1, engine.PortPath());
    options.ports.Override(2, q14->PortPath());
    options.ports.Override(3, q35->PortPath());
    options.ports.Override(4, q14Boot->PortPath());
    options.arguments = {files.Copy(examples / "demo-app.dwn").string()};
    ui::DorvanesDlg window(std::move(options));
    window.resize(760, 560);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;

    // The rows of the Application tab filled as an operator would.
    QStringList next;
    window.SetFileChooser([&next](const ui::FileRequest&) { return next; });
    auto browse = [&](const char* button, const fs::path& file) {
        next = {QString::fromStdString(file.string())};
        window.findChild<ui::FlatButton*>(button)->click();
    };
    browse("browse1024", files.Copy(examples / "demo-font.bin"));
    const fs::path demoEnv = files.Copy(examples / "demo.env");
    const fs::path demoKey = files.Copy(examples / "demo.key");
    browse("browse1026", demoEnv);
    browse("browse1025", demoKey);

    QSignalSpy finished(&window, &ui::DorvanesDlg::JobFinished);
    window.findChild<QWidget*>("refresh")->setFocus();
    QTest::keyClick(window.findChild<QWidget*>("refresh"), Qt::Key_Space);
    if (!finished.wait(30000)) return 1;
    // As a test on a real X display: the Refresh must have listed both applications.
    if (finished.takeFirst().at(0).toInt() != 0 || window.Directory().listLines.size() != 2) {
        std::fprintf(stderr, "the Refresh did not list the virtual terminal's applications\n");
        return 1;
    }

    auto* tabs = window.findChild<QTabBar*>("tabs");
    auto grab = [&](int tab, const char* name) {
        const QPixmap shot =
            window.screen()->grabWindow(0, window.x(), window.y(), window.frameGeometry().width(),
                                        window.frameGeometry().height());
        const QString path = QString("%1/tab-%2-%3.png").arg(output).arg(tab).arg(name);
        std::printf("%s\n", qPrintable(path));
        return shot.save(path);
    };
    auto show = [&](int tab) {
        tabs->setCurrentIndex(tab);
        QTest::qWait(300);
    };
    for (auto [tab, name] :
         {std::pair{0, "application"}, std::pair{3, "setting"}, std::pair{4, "edit-files"}}) {
        show(tab);
        if (!grab(tab, name)) return 1;
    }

    // The Driver and System Init tabs at work: the port chosen on the Setting tab, a model, the
    // rows' files, Download.
    auto choosePort = [&](int index) {
        show(3);
        auto* ports = window.findChild<QComboBox*>("portCombo");
        ports->setCurrentIndex(index);
        emit ports->activated(index);
    };
    auto chooseModel = [&](int model) {
        window.findChild<QRadioButton*>(QString("model%1").arg(model))->click();
    };
    auto* progress = window.findChild<QProgressBar*>("progress");
    auto* status = window.findChild<QLineEdit*>("status");

    choosePort(1);
    show(1);
    chooseModel(0);
    browse("browse1026", files.Image("q14-driver.bin", 48000, 1));
    browse("browse1024", files.Copy(examples / "demo-font.bin"));
    window.findChild<QWidget*>("download")->setFocus();
    QTest::keyClick(window.findChild<QWidget*>("download"), Qt::Key_Space);
    if (!finished.wait(60000) || finished.takeFirst().at(0).toInt() != 0) {
        std::fprintf(stderr, "the Driver download did not end with \"Download Ok !\"\n");
        return 1;
    }
    QTest::qWait(300);
    if (!grab(1, "driver")) return 1;

    // Taken while the monitor goes out, then left to finish.
    choosePort(2);
    show(2);
    chooseModel(3);
    browse("browse1026", files.Image("q35-boot.bin", 24000, 2));
    browse("browse1024", files.Image("q35-monitor.bin", 160000, 3));
    window.findChild<QWidget*>("download")->setFocus();
    QTest::keyClick(window.findChild<QWidget*>("download"), Qt::Key_Space);
    if (!QTest::qWaitFor(
            [&] {
                return status->text().startsWith("Loading MONITOR[") && progress->value() >= 45;
            },
            60000)) {
        std::fprintf(stderr, "the System Init download never reached half its monitor\n");
        return 1;
    }
    if (!grab(2, "system-init")) return 1;
    if (!finished.wait(60000) || finished.takeFirst().at(0).toInt() != 0) {
        std::fprintf(stderr, "the System Init download did not end with \"Download Ok !\"\n");
        return 1;
    }

    // A Q14-S1's BIOS and monitor through its boot ROM, taken while the window asks for the
    // terminal's POWER-UP key.
    choosePort(3);
    show(2);
    chooseModel(0);
    browse("browse1026", files.Dwn("q14-bios.dwn", 0x00400000, 12000, 4));
    browse("browse1024", files.Dwn("q14-monitor.dwn", 0x00480000, 24000, 5));
    window.findChild<QWidget*>("download")->setFocus();
    QTest::keyClick(window.findChild<QWidget*>("download"), Qt::Key_Space);
    if (!QTest::qWaitFor([&] { return status->text() == "Please press POWER-UP key..."; }, 60000)) {
        std::fprintf(stderr, "the Q14-S1 System Init never asked for the POWER-UP key\n");
        return 1;
    }
    QTest::qWait(150);
    if (status->text() != "Please press POWER-UP key..." || !grab(2, "system-init-power-up"))
        return 1;
    if (!finished.wait(60000) || finished.takeFirst().at(0).toInt() != 0) {
        std::fprintf(stderr, "the Q14-S1 System Init did not end with \"Download Ok !\"\n");
        return 1;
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

    // The Edit Files tab's dialogs with the example files opened, a key being typed.
    auto opening = [](const fs::path& file) {
        ui::FilePrompts prompts;
        prompts.openFile = [file](const QString&) { return QString::fromStdString(file.string()); };
        prompts.saveFile = [](const QString&, const QString&) { return QString(); };
        prompts.message = [](const QString&, const QString&, QMessageBox::Icon) {};
        prompts.askYesNo = [](const QString&, const QString&, QMessageBox::Icon,
                              QMessageBox::StandardButton) { return false; };
        return prompts;
    };
    ui::CreateKeyDlg keys(&window);
    keys.SetPrompts(opening(demoKey));
    keys.findChild<QPushButton*>("browse")->click();
    QTest::keyClicks(keys.findChild<QLineEdit*>("first"), "0123456789ABCDEF");
    QTest::keyClicks(keys.findChild<QLineEdit*>("second"), "0123456789AB");
    ui::EditParaFile_1 parameters(&window);
    parameters.SetPrompts(opening(demoEnv));
    parameters.findChild<QPushButton*>("browse")->click();
    if (keys.Table().Count() == 0 || parameters.Table()[0].Name().empty()) {
        std::fprintf(stderr, "the example key or parameter file did not open\n");
        return 1;
    }
    if (!shoot(keys, "key-generator") || !shoot(parameters, "edit-parameter-file")) return 1;
    // The base station setup after a read from a virtual base station set up for Nac.
    sim::BaseOptions station;
    const auto nac = BuildBaseWrite(BaseChoice{BaseUsage::Nac, 3, ModemMode::Sync, 1, kNoEntry});
    std::copy(nac->begin(), nac->end(), station.stored.begin());
    station.stored[0] = 0x01;
    // Unpaced: an answer leaves whole, so a busy machine cannot stretch a gap inside it past the
    // tool's 100 ms byte wait.
    sim::Engine base(std::make_unique<sim::BasePersonality>(station), {9600, false, {}});
    if (!base.Start(&error)) {
        std::fprintf(stderr, "virtual base station: %s\n", error.c_str());
        return 1;
    }
    PortTable basePorts;
    basePorts.Override(1, base.PortPath());
    DownloadJob baseJob = window.Choices();
    baseJob.portIndex = 0;
    baseJob.portName.clear();
    ui::SetBasePara setBase(baseJob, basePorts, window.Host(), &window);
    setBase.show();
    QSignalSpy read(&setBase, &ui::SetBasePara::RequestFinished);
    setBase.findChild<QWidget*>("readParam1118")->setFocus();
    QTest::keyClick(setBase.findChild<QWidget*>("readParam1118"), Qt::Key_Space);
    if (!read.wait(30000) || read.takeFirst().at(0).toInt() != 0) {
        std::fprintf(stderr, "the base station's parameters were not read\n");
        return 1;
    }
    if (!shoot(setBase, "set-base")) return 1;
    window.close();
    return 0;
}
