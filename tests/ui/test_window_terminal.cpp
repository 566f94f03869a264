// The desktop program's own buttons against the virtual terminal over a pseudo-terminal: a full
// Refresh, Download and Delete, with the operator's dialogs answered as a technician would.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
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

// Every control whose value a job reads, on any tab; the window shares them between tabs.
const char* const kJobReadControls[] = {
    "appList",   "appCheck",   "appCombo",    "appBrowse", "deleteFiles", "check1029",
    "edit1019",  "browse1024", "check1031",   "edit1021",  "browse1026",  "check1030",
    "edit1020",  "browse1025", "serialCheck", "serial1",   "serial2",     "rebuildCheck",
    "model0",    "model1",     "model2",      "model3",    "useSerial",   "useUsb",
    "portCombo", "baudCombo"};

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

    // The job-read controls that take input now.
    QStringList EnabledJobControls() const {
        QStringList enabled;
        for (const char* name : kJobReadControls)
            if (Find<QWidget>(name)->isEnabled()) enabled << name;
        return enabled;
    }

    // A field of the "Dorvane.ini" the window keeps in its folder, as it is on disk now.
    QString SettingsText(int offset, int width) const {
        const Bytes file = ReadAll(fs::path(dir.path().toStdString()) / "Dorvane.ini");
        if (file.size() < static_cast<std::size_t>(offset + width)) return QString("<short file>");
        const auto begin = file.begin() + offset;
        return QString::fromLatin1(
            std::string(begin, std::find(begin, begin + width, std::uint8_t{0})).c_str());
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
    void RowsStayAsTheyWereWhileTheLoaderWrites();
    void ApplicationRowsStayAsTheyWereWhileAJobRuns();
    void NextSerialNumbersAreSavedAsTheJobReturns();
    void DeleteAsksFirstAndNothingIsChosenForTheOperator();
    void RefreshOffersToRebuildADamagedTable();
    void AHalfWrittenProgramNeverOpensTheInfoDialog();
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
    Answerer<QMessageBox> yes([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    QCOMPARE(bench.RunJob("delete"), 0);
    QCOMPARE(yes.answered, 1);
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
    Answerer<QMessageBox> yes([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    QCOMPARE(bench.RunJob("delete"), 0);
    QCOMPARE(yes.answered, 1);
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

// A hurried technician changes the rows while a driver or a system image is being written. The
// window takes no change, on any tab, so what it shows at the end is what was sent; afterwards
// the rows come back as the model allows them.
void WindowTerminalTest::RowsStayAsTheyWereWhileTheLoaderWrites() {
    struct File {
        const char* browse;
        const char* box;
        const char* area;
        std::size_t size;
    };
    struct Case {
        const char* label;
        int tab;
        int model;
        const char* progress;  // the status while the first file goes
        std::vector<File> files;
        QStringList greyedAfter;  // rows the model keeps greyed out once the job is over
    };
    const Case cases[] = {
        // About 5 s of driver at 115200 baud before the font.
        {"Q14-S1 driver and font",
         1,
         0,
         "Loading DRIVER[",
         {{"browse1026", "check1031", "driver", 60000}, {"browse1024", "check1029", "font", 3000}},
         {}},
        {"Q23-A system image",
         2,
         2,
         "Loading DRIVER[",
         {{"browse1024", "check1029", "driver", 60000}},
         {"check1031", "browse1026"}},
    };
    for (const Case& c : cases) {
        QTemporaryDir files;
        Bench bench(Loader(sim::LoaderFamily::Framed));
        QVERIFY2(bench.started, c.label);
        bench.ChooseTabAndModel(c.tab, c.model);
        std::vector<Bytes> sent;
        for (const File& f : c.files) {
            sent.push_back(Image(f.size, static_cast<std::uint8_t>(sent.size() + 20)));
            const std::string name = std::string(f.area) + ".bin";
            bench.Browse(f.browse, WriteFile(files, name.c_str(), sent.back()));
            QVERIFY2(bench.Find<QCheckBox>(f.box)->isChecked(), c.label);
        }
        int offered = 0;
        bench.dlg->SetFileChooser([&](const ui::FileRequest&) {
            ++offered;
            return QStringList{
                QString::fromStdString(WriteFile(files, "other.bin", Image(1000, 99)).string())};
        });
        auto* tabs = bench.Find<QTabBar>("tabs");
        const QString paths = bench.Find<QLineEdit>("edit1019")->text() + "|" +
                              bench.Find<QLineEdit>("edit1021")->text();

        QSignalSpy finished(bench.dlg.get(), &ui::DorvanesDlg::JobFinished);
        QTest::mouseClick(bench.Find<QPushButton>("download"), Qt::LeftButton);
        QTRY_VERIFY2_WITH_TIMEOUT(bench.Status().startsWith(c.progress), qPrintable(bench.Status()),
                                  20000);
        QVERIFY2(bench.EnabledJobControls().isEmpty(),
                 qPrintable(QString(c.label) + ": " + bench.EnabledJobControls().join(' ')));
        // Unticking a row, choosing another file, another model, another tab: none takes.
        for (const File& f : c.files) {
            QTest::mouseClick(bench.Find<QCheckBox>(f.box), Qt::LeftButton);
            QVERIFY2(bench.Find<QCheckBox>(f.box)->isChecked(), c.label);
            QTest::mouseClick(bench.Find<ui::FlatButton>(f.browse), Qt::LeftButton);
        }
        auto* otherModel = bench.Find<QRadioButton>("model3");
        QTest::mouseClick(otherModel, Qt::LeftButton, {}, QPoint(8, otherModel->height() / 2));
        QVERIFY2(!otherModel->isChecked(), c.label);
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(0).center());
        QCOMPARE(tabs->currentIndex(), c.tab);
        // Whatever else changes the tab (its bar is disabled), no tab offers a row to change.
        for (int tab = 0; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            QVERIFY2(bench.EnabledJobControls().isEmpty(),
                     qPrintable(QString("%1, tab %2: %3")
                                    .arg(c.label)
                                    .arg(tab)
                                    .arg(bench.EnabledJobControls().join(' '))));
            QVERIFY2(bench.dlg->JobRunning(), c.label);
        }
        tabs->setCurrentIndex(c.tab);
        QCOMPARE(offered, 0);

        QVERIFY2(finished.wait(kJobTimeoutMs), c.label);
        QCOMPARE(finished.takeFirst().at(0).toInt(), 0);
        QCOMPARE(bench.Status(), QString("Download Ok !"));
        // The window shows what went: the rows ticked, the paths chosen, each area its file.
        const sim::LoaderSnapshot snap = bench.loader->Snapshot();
        QCOMPARE(snap.areas.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            QVERIFY2(bench.Find<QCheckBox>(c.files[i].box)->isChecked(), c.label);
            QVERIFY2(snap.areas.count(c.files[i].area) && snap.areas.at(c.files[i].area) == sent[i],
                     c.label);
        }
        QCOMPARE(bench.Find<QLineEdit>("edit1019")->text() + "|" +
                     bench.Find<QLineEdit>("edit1021")->text(),
                 paths);
        QVERIFY2(bench.Find<QRadioButton>(QString("model%1").arg(c.model).toLatin1().constData())
                     ->isChecked(),
                 c.label);
        QStringList expected;
        for (const char* name : kJobReadControls)
            if (!c.greyedAfter.contains(name)) expected << name;
        QCOMPARE(bench.EnabledJobControls(), expected);
        QVERIFY(tabs->isEnabled());
    }
}

// The Application tab's rows while a job runs, seen while the job waits for the super password:
// nothing the job reads takes input, and the next serial numbers land in fields the operator
// could not have typed into.
void WindowTerminalTest::ApplicationRowsStayAsTheyWereWhileAJobRuns() {
    Bench bench(TerminalWithPayments());
    QVERIFY(bench.started);
    QCOMPARE(bench.RunJob("refresh"), 0);
    bench.Browse("browse1025", kExamples / "demo.key");
    QTest::mouseClick(bench.Find<QCheckBox>("serialCheck"), Qt::LeftButton);
    QTest::keyClicks(bench.Find<QLineEdit>("serial1"), "SN000009");
    QTest::keyClicks(bench.Find<QLineEdit>("serial2"), "DORVANES-0001");

    QStringList enabledDuring{"<not asked>"};
    QString serialDuring;
    Answerer<ui::InputPwd> password([&](ui::InputPwd* dialog) {
        enabledDuring = bench.EnabledJobControls();
        QTest::keyClicks(bench.Find<QLineEdit>("serial1"), "7");
        serialDuring = bench.Find<QLineEdit>("serial1")->text();
        QTest::keyClicks(dialog->findChild<QLineEdit*>(), kPassword);
        QTest::mouseClick(ButtonNamed(dialog, "&Ok"), Qt::LeftButton);
    });
    QCOMPARE(bench.RunJob("download"), 0);
    QCOMPARE(password.answered, 1);
    QVERIFY2(enabledDuring.isEmpty(), qPrintable(enabledDuring.join(' ')));
    QCOMPARE(serialDuring, QString("SN000009"));
    QCOMPARE(bench.Find<QLineEdit>("serial1")->text(), QString("SN000010"));
    QCOMPARE(bench.Find<QLineEdit>("serial2")->text(), QString("DORVANES-0002"));
    QCOMPARE(bench.EnabledJobControls().size(),
             static_cast<qsizetype>(std::size(kJobReadControls)));
    QVERIFY(bench.Find<QCheckBox>("serialCheck")->isChecked());
    QVERIFY(bench.Find<QCheckBox>("check1030")->isChecked());
}

// The next serial numbers are in "Dorvane.ini" as soon as the job that used them has returned:
// a window started on the same folder now (as after a crash) offers them. A number that rolled
// over or cannot count up is one already given, and the operator is told.
void WindowTerminalTest::NextSerialNumbersAreSavedAsTheJobReturns() {
    struct Case {
        const char* part1;
        const char* part2;
        const char* next1;
        const char* next2;
        const char* repeated;  // the number the message names; null: no message
    };
    const Case cases[] = {
        {"SN000009", "DORVANES-0001", "SN000010", "DORVANES-0002", nullptr},
        {"SN-99", "DORV-01", "SN-00", "DORV-02", "SN-00"},
        {"ABCDEFGH", "X41", "ABCDEFGH", "X42", "ABCDEFGH"},
        {"A1", "99999999", "A2", "00000000", "00000000"},
    };
    Bench bench(TerminalWithPayments());
    QVERIFY(bench.started);
    QTest::mouseClick(bench.Find<QCheckBox>("serialCheck"), Qt::LeftButton);
    for (const Case& c : cases) {
        for (auto [name, text] : {std::pair{"serial1", c.part1}, std::pair{"serial2", c.part2}}) {
            auto* edit = bench.Find<QLineEdit>(name);
            edit->selectAll();
            QTest::keyClicks(edit, text);
        }
        bench.messages.clear();
        QVERIFY2(bench.RunJob("download") == 0, c.part1);
        QVERIFY2(bench.Status() == "Download Ok !", c.part1);
        const Bytes sys = bench.monitor->SysPara();
        QVERIFY(sys.size() >= 32);
        const std::string field(sys.begin(), sys.begin() + 8);
        QCOMPARE(QString::fromStdString(field.substr(0, field.find('\0'))), QString(c.part1));
        QCOMPARE(bench.Find<QLineEdit>("serial1")->text(), QString(c.next1));
        QCOMPARE(bench.Find<QLineEdit>("serial2")->text(), QString(c.next2));

        // The window is still open: what a crash now would leave.
        QCOMPARE(bench.SettingsText(0x8D4, 9), QString(c.next1));
        QCOMPARE(bench.SettingsText(0x8DE, 31), QString(c.next2));
        ui::WindowOptions options;
        options.currentDirectory = bench.dir.path().toStdString();
        ui::DorvanesDlg restarted(std::move(options));
        QCOMPARE(restarted.findChild<QLineEdit*>("serial1")->text(), QString(c.next1));
        QCOMPARE(restarted.findChild<QLineEdit*>("serial2")->text(), QString(c.next2));
        QVERIFY(restarted.findChild<QCheckBox*>("serialCheck")->isChecked());

        if (c.repeated == nullptr) {
            QVERIFY2(bench.messages.isEmpty(), qPrintable(bench.messages.join('\n')));
        } else {
            QCOMPARE(bench.messages.size(), 1);
            QVERIFY2(bench.messages[0].contains(QString("\"%1\"").arg(c.repeated)),
                     qPrintable(bench.messages[0]));
        }
    }
}

// Delete removes an application only after the operator has chosen its line and said yes to a
// question that names it and its files; neither a Refresh nor a Delete chooses a line.
void WindowTerminalTest::DeleteAsksFirstAndNothingIsChosenForTheOperator() {
    sim::MonitorOptions options = TerminalWithPayments();
    sim::InstalledApp loyalty;
    loyalty.slot = 5;
    loyalty.name = "Loyalty";
    loyalty.paramFiles = {"RATES"};
    options.apps.push_back(loyalty);
    Bench bench(options);
    QVERIFY(bench.started);
    auto* list = bench.Find<QListWidget>("appList");
    auto* remove = bench.Find<QPushButton>("delete");
    QStringList questions;
    QMessageBox::StandardButton reply = QMessageBox::No;
    Answerer<QMessageBox> question([&](QMessageBox* box) {
        questions << box->text();
        box->button(reply)->click();
    });
    auto untouched = [&bench](const std::vector<sim::TerminalFile>& before) {
        const auto after = bench.monitor->Files();
        if (after.size() != before.size()) return false;
        for (std::size_t i = 0; i < after.size(); ++i)
            if (after[i].name != before[i].name || after[i].bytes != before[i].bytes) return false;
        return true;
    };

    QCOMPARE(bench.RunJob("refresh"), 0);
    QCOMPARE(bench.ListLines(), (QStringList{"Payments", "Loyalty"}));
    QVERIFY(list->selectedItems().isEmpty());
    auto before = bench.monitor->Files();
    bench.engine->ClearTranscript();
    // A click of Delete straight after the Refresh: nothing is chosen, nothing is asked.
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(bench.Status(), QString("No Application!"));
    QTest::qWait(200);
    QVERIFY(questions.isEmpty());
    QVERIFY2(bench.engine->Transcript().empty(), "Delete talked to the terminal");
    QVERIFY(untouched(before));

    // "Loyalty" chosen, and "No" to the question.
    const QPoint loyaltyLine = list->visualItemRect(list->item(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, loyaltyLine);
    QTest::mouseClick(remove, Qt::LeftButton);
    QTRY_COMPARE(questions.size(), 1);
    QVERIFY2(questions[0].contains("\"Loyalty\"") && questions[0].contains("RATES"),
             qPrintable(questions[0]));
    QVERIFY(!questions[0].contains("Payments"));
    QTest::qWait(200);
    QVERIFY(!bench.dlg->JobRunning());
    QVERIFY2(bench.engine->Transcript().empty(), "a No talked to the terminal");
    QVERIFY(untouched(before));
    QCOMPARE(bench.ListLines(), (QStringList{"Payments", "Loyalty"}));

    // "Yes": Loyalty goes with its file, and the list then chooses nothing.
    reply = QMessageBox::Yes;
    QCOMPARE(bench.RunJob("delete"), 0);
    QCOMPARE(questions.size(), 2);
    QCOMPARE(bench.Status(), QString("Delete Application Complete!"));
    QCOMPARE(bench.ListLines(), QStringList{"Payments"});
    QVERIFY(!bench.monitor->FindFile(sim::ProgramFileName(5), 255).has_value());
    QVERIFY(!bench.monitor->FindFile("RATES", 5).has_value());
    QVERIFY(list->selectedItems().isEmpty());

    // The hurried second click of Delete deletes nothing and asks nothing.
    before = bench.monitor->Files();
    bench.engine->ClearTranscript();
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(bench.Status(), QString("No Application!"));
    QTest::qWait(200);
    QCOMPARE(questions.size(), 2);
    QVERIFY2(bench.engine->Transcript().empty(), "a second Delete talked to the terminal");
    QVERIFY(untouched(before));
    QVERIFY(bench.monitor->FindFile(sim::ProgramFileName(2), 255).has_value());
}

// An emptied "SysPara": Refresh asks before it rebuilds the table from the programs on the
// terminal; No writes nothing, Yes brings the application back into the list.
void WindowTerminalTest::RefreshOffersToRebuildADamagedTable() {
    sim::MonitorOptions options = TerminalWithPayments();
    options.sysParaKept = 0;
    Bench bench(std::move(options));
    QVERIFY(bench.started);

    {
        Answerer<QMessageBox> no([](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
        QCOMPARE(bench.RunJob("refresh"), 24);
        QCOMPARE(no.answered, 1);
    }
    QCOMPARE(bench.Status(), QString("POS application table is damaged!"));
    QVERIFY(bench.monitor->FindFile("SysPara", 255)->bytes.empty());
    QVERIFY(bench.ListLines().isEmpty());

    Answerer<QMessageBox> yes([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
    QCOMPARE(bench.RunJob("refresh"), 0);
    QCOMPARE(yes.answered, 1);
    QCOMPARE(bench.Status(), QString("POS application table rebuilt!"));
    QCOMPARE(bench.ListLines(), QStringList{"Payments"});
    QCOMPARE(bench.monitor->SysPara().at(36 + 2), std::uint8_t{3});
    QVERIFY(bench.messages.isEmpty());
}

// A program whose download stopped before its end: its line is a damaged one, and a double
// click warns rather than showing the half-written program's information.
void WindowTerminalTest::AHalfWrittenProgramNeverOpensTheInfoDialog() {
    sim::MonitorOptions options = TerminalWithPayments();
    options.programKept[2] = 300;  // the information block arrived, the end did not
    Bench bench(std::move(options));
    QVERIFY(bench.started);

    QCOMPARE(bench.RunJob("refresh"), 0);
    QCOMPARE(bench.ListLines(), QStringList{"Error APP -2"});
    Answerer<ui::DispAppInfo> info([](ui::DispAppInfo* dialog) { dialog->accept(); });
    auto* list = bench.Find<QListWidget>("appList");
    const QRect line = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, line.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, line.center());
    QTRY_COMPARE(bench.messages.size(), 1);
    QCOMPARE(bench.messages.front(),
             QString("Application File Error.  Please Delete It And Download Again"));
    QCOMPARE(info.answered, 0);
}

QTEST_MAIN(WindowTerminalTest)
#include "test_window_terminal.moc"
