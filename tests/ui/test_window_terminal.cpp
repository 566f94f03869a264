// The desktop program's own buttons against the virtual terminal over a pseudo-terminal: a full
// Refresh, Download and Delete, with the operator's dialogs answered as a technician would.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/simulator.h"
#include "sim/boot_personality.h"
#include "sim/engine.h"
#include "sim/loader_personality.h"
#include "sim/monitor_personality.h"
#include "support/dwn_text.h"
#include "ui/disp_app_info.h"
#include "ui/dorvanes_dlg.h"
#include "ui/flat_button.h"
#include "ui/input_pwd.h"
#include "ui/select_pos_app.h"

using namespace dorvanes;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kJobTimeoutMs = 60000;
constexpr char kPassword[] = "4321";
const fs::path kExamples = DORVANES_EXAMPLES_DIR;

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Answers every modal dialog of type T that opens while alive, with `answer`.
template <class T>
class Answerer {
  public:
    explicit Answerer(std::function<void(T*)> answer) : answer_(std::move(answer)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
            if (dialog == nullptr || dialog == last_) return;
            last_ = dialog;
            ++answered;
            answer_(dialog);
        });
        timer_.start(20);
    }
    int answered = 0;

  private:
    std::function<void(T*)> answer_;
    QTimer timer_;
    T* last_ = nullptr;
};

QPushButton* ButtonNamed(QWidget* dialog, const QString& text) {
    for (auto* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

// The virtual terminal and the window connected to it on COM1.
struct Bench {
    explicit Bench(sim::MonitorOptions options, std::vector<std::string> arguments = {}) {
        monitor = new sim::MonitorPersonality(std::move(options));
        Connect(std::unique_ptr<sim::Personality>(monitor), 9600, std::move(arguments));
    }
    // A terminal whose resident loader answers, at 115200 baud only.
    explicit Bench(sim::LoaderOptions options) {
        loader = new sim::LoaderPersonality(std::move(options));
        Connect(std::unique_ptr<sim::Personality>(loader), 115200, {});
    }

    // A Q14-S1 or Q23 met at its boot ROM or its BIOS, both at 19200 baud; the window's bell is
    // counted rather than rung.
    explicit Bench(sim::BootOptions options) {
        boot = new sim::BootPersonality(std::move(options));
        Connect(std::unique_ptr<sim::Personality>(boot), sim::kBootBaud, {});
        dlg->SetBellRinger([this] { ++bells; });
    }

    void Connect(std::unique_ptr<sim::Personality> personality, std::uint32_t terminalBaud,
                 std::vector<std::string> arguments) {
        sim::EngineOptions engineOptions;
        engineOptions.terminalBaud = terminalBaud;
        engine = std::make_unique<sim::Engine>(std::move(personality), engineOptions);
        std::string error;
        started = engine->Start(&error);
        ui::WindowOptions window;
        window.currentDirectory = dir.path().toStdString();
        window.arguments = std::move(arguments);
        window.ports.Override(1, engine->PortPath());
        dlg = std::make_unique<ui::DorvanesDlg>(std::move(window));
        dlg->SetMessageShower(
            [this](const QString&, const QString& text, MessageIcon) { messages << text; });
        dlg->show();
    }

    template <class T>
    T* Find(const char* name) const {
        return dlg->findChild<T*>(name);
    }

    // Clicks `button` and waits for the job it starts to return; its result code.
    int RunJob(const char* button) {
        QSignalSpy finished(dlg.get(), &ui::DorvanesDlg::JobFinished);
        QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton);
        if (!finished.wait(kJobTimeoutMs)) return -1;
        return finished.takeFirst().at(0).toInt();
    }

    QString Status() const { return Find<QLineEdit>("status")->text(); }

    // The Driver (1) or System Init (2) tab with `model` chosen, as the operator clicks them.
    void ChooseTabAndModel(int tab, int model) {
        auto* tabs = Find<QTabBar>("tabs");
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(tab).center());
        ClickModel(model);
    }

    // On the button's indicator: a stretched radio button takes clicks only on its indicator
    // and caption.
    void ClickModel(int model) {
        auto* button = Find<QRadioButton>(QString("model%1").arg(model).toLatin1().constData());
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
        QVERIFY(button->isChecked());
    }

    // Chooses `path` with a row's browse button.
    void Browse(const char* button, const fs::path& path) {
        dlg->SetFileChooser([path](const ui::FileRequest&) {
            return QStringList{QString::fromStdString(path.string())};
        });
        QTest::mouseClick(Find<ui::FlatButton>(button), Qt::LeftButton);
    }

    // The areas the loader erased, by name.
    QStringList Erased() const {
        QStringList areas;
        for (const auto& [area, count] : loader->Snapshot().erases)
            areas << QString::fromStdString(area);
        return areas;
    }

    QStringList ListLines() const {
        QStringList lines;
        auto* list = Find<QListWidget>("appList");
        for (int i = 0; i < list->count(); ++i)
            lines << list->item(i)->text().trimmed();
        return lines;
    }

    QTemporaryDir dir;
    sim::MonitorPersonality* monitor = nullptr;  // owned by the engine
    sim::LoaderPersonality* loader = nullptr;    // owned by the engine
    sim::BootPersonality* boot = nullptr;        // owned by the engine
    std::unique_ptr<sim::Engine> engine;
    bool started = false;
    std::unique_ptr<ui::DorvanesDlg> dlg;
    QStringList messages;
    int bells = 0;
};

// Bytes that no header check takes for an application or monitor image.
Bytes Image(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::uint32_t x = 0x2545F491u ^ seed;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

fs::path WriteFile(const QTemporaryDir& dir, const char* name, const Bytes& bytes) {
    const fs::path path = fs::path(dir.path().toStdString()) / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

fs::path WriteText(const QTemporaryDir& dir, const char* name, const std::string& text) {
    return WriteFile(dir, name, Bytes(text.begin(), text.end()));
}

sim::BootOptions Q14(sim::BootStart start) {
    sim::BootOptions options;
    options.model = sim::BootModel::Q14S1;
    options.start = start;
    options.challengeSeed = 5;
    return options;
}

sim::LoaderOptions Loader(sim::LoaderFamily family) {
    sim::LoaderOptions options;
    options.family = family;
    return options;
}

sim::MonitorOptions TerminalWithPayments() {
    sim::MonitorOptions options;
    options.variant = 0;
    options.compress = true;
    options.superPassword = kPassword;
    sim::InstalledApp payments;
    payments.slot = 2;
    payments.name = "Payments";
    payments.paramFiles = {"EnvFile"};
    options.apps.push_back(payments);
    return options;
}

}  // namespace

class WindowTerminalTest : public QObject {
    Q_OBJECT

  private slots:
    void RefreshListsAndDoubleClickShowsTheApplication();
    void DownloadEveryRowFromTheWindow();
    void ParameterFilesGoToTheApplicationTheOperatorChooses();
    void DeleteRemovesTheSelectedApplication();
    void DeleteActsOnTheSelectionAlone();
    void RebuildIsUntickedAfterEveryApplicationJob();
    void DemoModeTalksToTheSimulatorProgram();
    void DriverTabSendsTheQ14DriverAndFont();
    void DriverTabProgramsTheQ23ThroughItsMonitor();
    void SystemInitTabWritesTheQ35BootAndMonitor();
    void OnlyTheRowsTickedAtDownloadAreSent();
    void ASecondDownloadWhileAJobRunsStartsNothing();
    void SystemInitTabBootsTheQ14AndWaitsForPowerUp();
    void SystemInitSendsOnlyTheQ14RowsTickedAtDownload();
};

void WindowTerminalTest::RefreshListsAndDoubleClickShowsTheApplication() {
    Bench bench(TerminalWithPayments());
    QVERIFY(bench.started);
    QVERIFY(!bench.Find<QPushButton>("delete")->isEnabled());

    QCOMPARE(bench.RunJob("refresh"), 0);
    QCOMPARE(bench.ListLines(), QStringList{"Payments"});
    QVERIFY(bench.Find<QPushButton>("delete")->isEnabled());
    QVERIFY(bench.Find<QPushButton>("download")->isEnabled());
    QVERIFY(!bench.Find<QPushButton>("stop")->isEnabled());

    // The information dialog shows the listed application, read from memory.
    QString shownName;
    Answerer<ui::DispAppInfo> info([&](ui::DispAppInfo* dialog) {
        for (auto* edit : dialog->findChildren<QLineEdit*>())
            if (edit->text().trimmed() == "Payments") shownName = edit->text().trimmed();
        dialog->accept();
    });
    auto* list = bench.Find<QListWidget>("appList");
    const QRect line = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, line.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, line.center());
    QTRY_COMPARE(info.answered, 1);
    QCOMPARE(shownName, QString("Payments"));
}

void WindowTerminalTest::DownloadEveryRowFromTheWindow() {
    QTemporaryDir files;
    const fs::path app = fs::path(files.path().toStdString()) / "demo-app.dwn";
    fs::copy_file(kExamples / "demo-app.dwn", app);
    // The application comes from the command line, the other rows from the browse buttons.
    Bench bench(TerminalWithPayments(), {app.string()});
    QVERIFY(bench.started);
    QCOMPARE(bench.Find<QComboBox>("appCombo")->currentText(), QString::fromStdString(app));

    QStringList next;
    bench.dlg->SetFileChooser([&next](const ui::FileRequest&) { return next; });
    next = {QString::fromStdString((kExamples / "demo-font.bin").string())};
    QTest::mouseClick(bench.Find<ui::FlatButton>("browse1024"), Qt::LeftButton);
    next = {QString::fromStdString((kExamples / "demo.env").string())};
    QTest::mouseClick(bench.Find<ui::FlatButton>("browse1026"), Qt::LeftButton);
    next = {QString::fromStdString((kExamples / "demo.key").string())};
    QTest::mouseClick(bench.Find<ui::FlatButton>("browse1025"), Qt::LeftButton);
    QTest::mouseClick(bench.Find<QCheckBox>("serialCheck"), Qt::LeftButton);
    QTest::keyClicks(bench.Find<QLineEdit>("serial1"), "SN000009");
    QTest::keyClicks(bench.Find<QLineEdit>("serial2"), "DORVANES-0001");

    Answerer<ui::InputPwd> password([](ui::InputPwd* dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit*>(), kPassword);
        QTest::mouseClick(ButtonNamed(dialog, "&Ok"), Qt::LeftButton);
    });
    QCOMPARE(bench.RunJob("download"), 0);
    QCOMPARE(bench.Status(), QString("Download Ok !"));
    QCOMPARE(password.answered, 1);
    QVERIFY(bench.messages.isEmpty());

    // The terminal holds the new application beside the old one, with its font, parameter
    // file, keys and serial numbers; the window lists both and offers the next serials.
    QCOMPARE(bench.ListLines().size(), 2);
    QVERIFY(bench.ListLines().contains("Payments"));
    const auto font = bench.monitor->FindFile("FontLib", 255);
    QVERIFY(font.has_value());
    bool envFound = false;
    for (const auto& file : bench.monitor->Files())
        envFound = envFound || (file.bytes == ReadAll(kExamples / "demo.env") && file.owner != 2);
    QVERIFY2(envFound, "the parameter file did not reach the new application");
    QVERIFY(!bench.monitor->Keys().empty());
    const Bytes sys = bench.monitor->SysPara();
    QVERIFY(sys.size() >= 32);
    QCOMPARE(std::string(sys.begin(), sys.begin() + 8), std::string("SN000009"));
    QCOMPARE(bench.Find<QLineEdit>("serial1")->text(), QString("SN000010"));
    QCOMPARE(bench.Find<QLineEdit>("serial2")->text(), QString("DORVANES-0002"));
    QVERIFY(fs::exists(fs::path(files.path().toStdString()) / "demo-app.bin"));
}

void WindowTerminalTest::ParameterFilesGoToTheApplicationTheOperatorChooses() {
    sim::MonitorOptions options = TerminalWithPayments();
    sim::InstalledApp loyalty;
    loyalty.slot = 5;
    loyalty.name = "Loyalty";
    options.apps.push_back(loyalty);
    Bench bench(options);
    QVERIFY(bench.started);
    QCOMPARE(bench.RunJob("refresh"), 0);
    QCOMPARE(bench.ListLines(), (QStringList{"Payments", "Loyalty"}));

    bench.dlg->SetFileChooser([](const ui::FileRequest&) {
        return QStringList{QString::fromStdString((kExamples / "demo.env").string())};
    });
    QTest::mouseClick(bench.Find<ui::FlatButton>("browse1026"), Qt::LeftButton);
    // Only the parameter file is to be sent, so the job asks whose it is.
    bench.Find<QCheckBox>("appCheck")->setChecked(false);
    Answerer<ui::SelectPosApp> owner([](ui::SelectPosApp* dialog) {
        auto* list = dialog->findChild<QListWidget*>();
        list->setCurrentRow(1);
        QTest::mouseClick(ButtonNamed(dialog, "&Ok"), Qt::LeftButton);
    });
    QCOMPARE(bench.RunJob("download"), 0);
    QCOMPARE(owner.answered, 1);
    QCOMPARE(bench.dlg->CurrentListIndex(), 1);
    bool owned = false;
    for (const auto& file : bench.monitor->Files())
        owned = owned || (file.bytes == ReadAll(kExamples / "demo.env") && file.owner == 5);
    QVERIFY2(owned, "the parameter file is not Loyalty's");
}

void WindowTerminalTest::DeleteRemovesTheSelectedApplication() {
    Bench bench(TerminalWithPayments());
    QVERIFY(bench.started);
    QCOMPARE(bench.RunJob("refresh"), 0);
    bench.Find<QListWidget>("appList")->setCurrentRow(0);
    QCOMPARE(bench.RunJob("delete"), 0);
    QCOMPARE(bench.Status(), QString("Delete Application Complete!"));
    QVERIFY(bench.ListLines().isEmpty());
    QVERIFY(!bench.monitor->FindFile(sim::ProgramFileName(2), 255).has_value());
    QVERIFY(!bench.monitor->FindFile("EnvFile", 2).has_value());
    QVERIFY(!bench.Find<QPushButton>("delete")->isEnabled());
}

void WindowTerminalTest::DeleteActsOnTheSelectionAlone() {
    sim::MonitorOptions options = TerminalWithPayments();
    sim::InstalledApp loyalty;
    loyalty.slot = 5;
    loyalty.name = "Loyalty";
    loyalty.paramFiles = {"RATES"};
    options.apps.push_back(loyalty);
    Bench bench(options);
    QVERIFY(bench.started);
    QCOMPARE(bench.RunJob("refresh"), 0);
    QCOMPARE(bench.ListLines(), (QStringList{"Payments", "Loyalty"}));
    const auto before = bench.monitor->Files();

    // The operator clicks "Loyalty", then Ctrl+clicks it away: the line keeps only the focus.
    auto* list = bench.Find<QListWidget>("appList");
    const QPoint loyaltyLine = list->visualItemRect(list->item(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, loyaltyLine);
    QCOMPARE(list->selectedItems().size(), 1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, loyaltyLine);
    QVERIFY(list->selectedItems().isEmpty());
    QCOMPARE(list->currentRow(), 1);

    bench.engine->ClearTranscript();
    QTest::mouseClick(bench.Find<QPushButton>("delete"), Qt::LeftButton);
    QCOMPARE(bench.Status(), QString("No Application!"));
    QTest::qWait(200);
    QVERIFY2(bench.engine->Transcript().empty(), "Delete talked to the terminal");
    const auto after = bench.monitor->Files();
    QCOMPARE(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        QVERIFY(after[i].name == before[i].name && after[i].bytes == before[i].bytes);
    QVERIFY(bench.Find<QPushButton>("download")->isEnabled());

    // Selected again, the same line is what goes, with its files.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, loyaltyLine);
    QCOMPARE(bench.RunJob("delete"), 0);
    QCOMPARE(bench.ListLines(), QStringList{"Payments"});
    QVERIFY(!bench.monitor->FindFile(sim::ProgramFileName(5), 255).has_value());
    QVERIFY(!bench.monitor->FindFile("RATES", 5).has_value());
    QVERIFY(bench.monitor->FindFile(sim::ProgramFileName(2), 255).has_value());
}

// A rebuild wipes the terminal's file system: after each Application job, whatever its result,
// the box is unticked and the next Download sends no rebuild unless it is ticked again.
void WindowTerminalTest::RebuildIsUntickedAfterEveryApplicationJob() {
    struct Case {
        const char* label;
        std::vector<sim::Refusal> refusals;
        int firstResult;
        std::size_t rebuildsAfterFirst;
    };
    const Case cases[] = {
        {"rebuild done", {}, 0, 1},
        {"clock refused before the rebuild", {{0x03, 1, 1}}, 41, 0},
    };
    for (const Case& c : cases) {
        sim::MonitorOptions options = TerminalWithPayments();
        options.refusals = c.refusals;
        Bench bench(options);
        QVERIFY(bench.started);
        auto rebuilds = [&bench] {
            const auto commands = bench.monitor->Commands();
            return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), 0x04));
        };
        auto* box = bench.Find<QCheckBox>("rebuildCheck");
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY2(box->isChecked(), c.label);
        QCOMPARE(bench.RunJob("download"), c.firstResult);
        QVERIFY2(!box->isChecked(), c.label);
        QCOMPARE(rebuilds(), c.rebuildsAfterFirst);

        // The hurried second click: serial numbers only, and the file system stays as it is.
        QTest::mouseClick(bench.Find<QCheckBox>("serialCheck"), Qt::LeftButton);
        QTest::keyClicks(bench.Find<QLineEdit>("serial1"), "SN000001");
        const auto before = bench.monitor->Files();
        QCOMPARE(bench.RunJob("download"), 0);
        QCOMPARE(rebuilds(), c.rebuildsAfterFirst);
        for (const auto& file : before) {
            if (file.name == "SysPara") continue;
            QVERIFY2(bench.monitor->FindFile(file.name, file.owner).has_value(), c.label);
        }
        QVERIFY(!box->isChecked());
    }
}

void WindowTerminalTest::DemoModeTalksToTheSimulatorProgram() {
    // As `dorvanes --simulate` starts it: the dorvanes-sim program on its own pseudo-terminal.
    const QString simulator = app::FindSimulator(QFileInfo(DORVANES_SIM).absolutePath());
    QCOMPARE(QFileInfo(simulator).canonicalFilePath(), QFileInfo(DORVANES_SIM).canonicalFilePath());
    app::DemoTerminal terminal;
    QString error;
    QVERIFY2(terminal.Start(simulator, app::DemoTerminalArguments(), &error), qPrintable(error));
    QVERIFY(terminal.Port().startsWith("/dev/"));

    QTemporaryDir dir;
    ui::WindowOptions options;
    options.currentDirectory = dir.path().toStdString();
    options.ports.Override(1, terminal.Port().toStdString());
    ui::DorvanesDlg window(std::move(options));
    window.show();
    QSignalSpy finished(&window, &ui::DorvanesDlg::JobFinished);
    QTest::mouseClick(window.findChild<QPushButton*>("refresh"), Qt::LeftButton);
    QVERIFY(finished.wait(kJobTimeoutMs));
    QCOMPARE(finished.takeFirst().at(0).toInt(), 0);
    auto* list = window.findChild<QListWidget*>("appList");
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->item(0)->text().trimmed(), QString("Payments"));
}

void WindowTerminalTest::DriverTabSendsTheQ14DriverAndFont() {
    QTemporaryDir files;
    const Bytes driver = Image(20000, 1);
    const Bytes font = Image(9000, 2);
    Bench bench(Loader(sim::LoaderFamily::Framed));
    QVERIFY(bench.started);
    bench.ChooseTabAndModel(1, 0);
    bench.Browse("browse1026", WriteFile(files, "drv.bin", driver));
    bench.Browse("browse1024", WriteFile(files, "font.lib", font));
    QVERIFY(bench.Find<QCheckBox>("check1031")->isChecked());
    QVERIFY(bench.Find<QCheckBox>("check1029")->isChecked());

    QCOMPARE(bench.RunJob("download"), 0);
    QCOMPARE(bench.Status(), QString("Download Ok !"));
    const sim::LoaderSnapshot snap = bench.loader->Snapshot();
    QVERIFY(snap.areas.count("driver") && snap.areas.at("driver") == driver);
    QVERIFY(snap.areas.count("font") && snap.areas.at("font") == font);
    QCOMPARE(snap.ends, 1u);
    QCOMPARE(bench.Find<QProgressBar>("progress")->value(), 100);
    QVERIFY(bench.Find<QPushButton>("download")->isEnabled());
    QVERIFY(!bench.Find<QPushButton>("stop")->isEnabled());
    QVERIFY(bench.Find<QTabBar>("tabs")->isEnabled());
    QVERIFY(bench.messages.isEmpty());
}

void WindowTerminalTest::DriverTabProgramsTheQ23ThroughItsMonitor() {
    QTemporaryDir files;
    const Bytes driver = Image(5000, 3);
    sim::MonitorOptions q23;
    q23.variant = 1;  // its monitor takes key B
    Bench bench(q23);
    QVERIFY(bench.started);
    bench.ChooseTabAndModel(1, 1);
    // The Q23 takes no font library: its row is greyed out.
    QVERIFY(!bench.Find<QCheckBox>("check1029")->isEnabled());
    bench.Browse("browse1026", WriteFile(files, "q23drv.bin", driver));

    QCOMPARE(bench.RunJob("download"), 0);
    QCOMPARE(bench.Status(), QString("Download Ok !"));
    QCOMPARE(bench.monitor->Flash(), driver);
    QVERIFY(bench.monitor->Snapshot().flashFinished);
    QVERIFY(bench.monitor->EndDownloadSeen());
    QCOMPARE(bench.Find<QProgressBar>("progress")->value(), 100);
}

void WindowTerminalTest::SystemInitTabWritesTheQ35BootAndMonitor() {
    QTemporaryDir files;
    const Bytes boot = Image(7000, 4);
    const Bytes monitor = Image(30000, 5);
    Bench bench(Loader(sim::LoaderFamily::Q35));
    QVERIFY(bench.started);
    bench.ChooseTabAndModel(2, 3);
    bench.Browse("browse1026", WriteFile(files, "boot.bin", boot));
    bench.Browse("browse1024", WriteFile(files, "monitor.bin", monitor));

    QCOMPARE(bench.RunJob("download"), 0);
    QCOMPARE(bench.Status(), QString("Download Ok !"));
    const sim::LoaderSnapshot snap = bench.loader->Snapshot();
    QVERIFY(snap.areas.count("boot") && snap.areas.at("boot") == boot);
    QVERIFY(snap.areas.count("monitor") && snap.areas.at("monitor") == monitor);
    // What the window saved is what ran: the model and both rows.
    const DownloadJob& chosen = bench.dlg->Choices();
    QCOMPARE(chosen.posModel, PosModel::Q35);
    QVERIFY(chosen.biosEnabled && chosen.monitorEnabled);
}

// A hurried technician: a file chosen and then its row unticked, or a box left ticked on a row
// the model greys out. What the terminal loses is only what is ticked and allowed at Download.
void WindowTerminalTest::OnlyTheRowsTickedAtDownloadAreSent() {
    struct Case {
        const char* label;
        sim::LoaderFamily family;
        int tab;
        int model;
        const char* untick;  // a box unticked after both files were chosen; null: none
        QStringList erased;
    };
    const Case cases[] = {
        {"driver unticked", sim::LoaderFamily::Framed, 1, 0, "check1031", {"font"}},
        {"font unticked", sim::LoaderFamily::Framed, 1, 0, "check1029", {"driver"}},
        {"BIOS unticked", sim::LoaderFamily::Q35, 2, 3, "check1031", {"monitor"}},
        {"monitor unticked", sim::LoaderFamily::Q35, 2, 3, "check1029", {"boot"}},
        // Chosen under Q14-S1, left ticked; the Q23-A greys the BIOS row out and takes only
        // its system image, which goes to the driver area.
        {"BIOS left ticked for the Q23-A", sim::LoaderFamily::Framed, 2, 2, nullptr, {"driver"}},
    };
    for (const Case& c : cases) {
        QTemporaryDir files;
        Bench bench(Loader(c.family));
        QVERIFY(bench.started);
        bench.ChooseTabAndModel(c.tab, 0);
        bench.Browse("browse1026", WriteFile(files, "first.bin", Image(3000, 6)));
        bench.Browse("browse1024", WriteFile(files, "second.bin", Image(2000, 7)));
        bench.ClickModel(c.model);
        if (c.untick != nullptr) {
            QTest::mouseClick(bench.Find<QCheckBox>(c.untick), Qt::LeftButton);
            QVERIFY2(!bench.Find<QCheckBox>(c.untick)->isChecked(), c.label);
        }
        QVERIFY2(bench.RunJob("download") == 0, c.label);
        QVERIFY2(bench.Erased() == c.erased, c.label);
        QVERIFY2(bench.loader->Snapshot().areas.size() == static_cast<std::size_t>(c.erased.size()),
                 c.label);
    }
}

void WindowTerminalTest::ASecondDownloadWhileAJobRunsStartsNothing() {
    QTemporaryDir files;
    // About 26 s of blocks at 115200 baud: long enough to press again mid-job.
    const Bytes monitor = Image(300000, 8);
    Bench bench(Loader(sim::LoaderFamily::Q35));
    QVERIFY(bench.started);
    bench.ChooseTabAndModel(2, 3);
    bench.Browse("browse1024", WriteFile(files, "monitor.bin", monitor));
    QSignalSpy finished(bench.dlg.get(), &ui::DorvanesDlg::JobFinished);
    auto* download = bench.Find<QPushButton>("download");
    QTest::mouseClick(download, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(bench.Status().startsWith("Loading MONITOR["), 10000);
    QVERIFY(bench.Find<QProgressBar>("progress")->value() >= 0);

    // Clicked again, and Return on the window (Download is its default button).
    QTest::mouseClick(download, Qt::LeftButton);
    QTest::keyClick(bench.dlg.get(), Qt::Key_Return);
    QTest::qWait(300);
    QVERIFY(bench.dlg->JobRunning());
    QCOMPARE(finished.count(), 0);
    const sim::LoaderSnapshot during = bench.loader->Snapshot();
    QCOMPARE(during.handshakes, 1u);
    QCOMPARE(during.erases.at("monitor"), 1u);

    // The first job still stops when asked: the second press did not clear its Stop.
    QTest::mouseClick(bench.Find<QPushButton>("stop"), Qt::LeftButton);
    QVERIFY(finished.wait(kJobTimeoutMs));
    QCOMPARE(finished.takeFirst().at(0).toInt(), 28);
    QCOMPARE(bench.Status(), QString("The task is terminated !"));
    QVERIFY(bench.loader->Snapshot().areas.at("monitor").size() < monitor.size());
    QVERIFY(download->isEnabled());
}

void WindowTerminalTest::SystemInitTabBootsTheQ14AndWaitsForPowerUp() {
    QTemporaryDir files;
    const Bytes bios = Image(3000, 9);
    const Bytes monitor = Image(6000, 10);
    Bench bench(Q14(sim::BootStart::BootRom));
    QVERIFY(bench.started);
    bench.ChooseTabAndModel(2, 0);
    bench.Browse("browse1026", WriteText(files, "bios.dwn", test::Dwn(0x00400000, bios)));
    bench.Browse("browse1024", WriteText(files, "monitor.dwn", test::Dwn(0x00480000, monitor)));
    QVERIFY(bench.Find<QCheckBox>("check1031")->isChecked());
    QVERIFY(bench.Find<QCheckBox>("check1029")->isChecked());

    QSignalSpy finished(bench.dlg.get(), &ui::DorvanesDlg::JobFinished);
    auto* download = bench.Find<QPushButton>("download");
    QTest::mouseClick(download, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(bench.Status(), QString("Please press POWER-UP key..."), 30000);
    QVERIFY(bench.dlg->JobRunning());
    QVERIFY(!download->isEnabled());
    QVERIFY(bench.Find<QPushButton>("stop")->isEnabled());
    // Nothing is written before the key.
    QVERIFY(bench.boot->Snapshot().bios.bytes.empty());
    QTRY_VERIFY_WITH_TIMEOUT(bench.bells > 0, 10000);

    // A technician who answers the prompt on the PC: Return (Download is the default button) and
    // another click start nothing and do not end the wait.
    QTest::keyClick(bench.dlg.get(), Qt::Key_Return);
    QTest::mouseClick(download, Qt::LeftButton);

    QVERIFY(finished.wait(kJobTimeoutMs));
    QCOMPARE(finished.takeFirst().at(0).toInt(), 0);
    QCOMPARE(bench.Status(), QString("Download Ok !"));
    QCOMPARE(bench.bells, 8);
    const sim::BootSnapshot snap = bench.boot->Snapshot();
    QVERIFY(snap.bios.bytes == bios);
    QVERIFY(snap.monitor.bytes == monitor);
    // One boot, one BIOS and one monitor: the extra presses sent nothing.
    QCOMPARE(snap.powerUps.size(), std::size_t{1});
    QCOMPARE(snap.headers.size(), std::size_t{2});
    QCOMPARE(snap.flashErases, 1u);
    QCOMPARE(finished.count(), 0);
    QVERIFY(download->isEnabled());
    QVERIFY(bench.messages.isEmpty());
}

// A hurried technician chooses both files and then unticks one. The BIOS is the terminal's
// start-up code: unticked, it is never sent, and the terminal is reached through the BIOS it
// has rather than its boot ROM.
void WindowTerminalTest::SystemInitSendsOnlyTheQ14RowsTickedAtDownload() {
    struct Case {
        const char* label;
        sim::BootStart start;
        const char* untick;
        bool biosWritten;
        bool monitorWritten;
    };
    const Case cases[] = {
        {"BIOS unticked", sim::BootStart::Bios, "check1031", false, true},
        {"monitor unticked", sim::BootStart::BootRom, "check1029", true, false},
    };
    for (const Case& c : cases) {
        QTemporaryDir files;
        const Bytes bios = Image(2000, 11);
        const Bytes monitor = Image(2500, 12);
        Bench bench(Q14(c.start));
        QVERIFY(bench.started);
        bench.ChooseTabAndModel(2, 0);
        bench.Browse("browse1026", WriteText(files, "bios.dwn", test::Dwn(0x00400000, bios)));
        bench.Browse("browse1024", WriteText(files, "monitor.dwn", test::Dwn(0x00480000, monitor)));
        QTest::mouseClick(bench.Find<QCheckBox>(c.untick), Qt::LeftButton);
        QVERIFY2(!bench.Find<QCheckBox>(c.untick)->isChecked(), c.label);

        QVERIFY2(bench.RunJob("download") == 0, c.label);
        QVERIFY2(bench.Status() == "Download Ok !", c.label);
        const sim::BootSnapshot snap = bench.boot->Snapshot();
        QVERIFY2(snap.bios.bytes == (c.biosWritten ? bios : Bytes{}), c.label);
        QVERIFY2(snap.monitor.bytes == (c.monitorWritten ? monitor : Bytes{}), c.label);
        QVERIFY2(snap.registersSet == c.biosWritten, c.label);
        QVERIFY2(!snap.rates.empty(), c.label);
        QVERIFY2(snap.rates.front().stage ==
                     (c.biosWritten ? sim::BootStage::BootRom : sim::BootStage::Bios),
                 c.label);
        // Both ways in wait for the POWER-UP key.
        QVERIFY2(bench.bells == 8, c.label);
        // The unticked file was never even converted.
        const fs::path folder = files.path().toStdString();
        QVERIFY2(!fs::exists(folder / (c.biosWritten ? "monitor.bin" : "bios.bin")), c.label);
    }
}

QTEST_MAIN(WindowTerminalTest)
#include "test_window_terminal.moc"
