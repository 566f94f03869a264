// "Set Q14-S1's Base" driven as a technician would, against the virtual base station over a
// pseudo-terminal: the usage and mode buttons, a read filling the controls, a write, Stop, a
// second click while busy, closing mid-request, and the main window's Set Base button.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "sim/base_personality.h"
#include "sim/engine.h"
#include "support/recording_host.h"
#include "ui/dorvanes_dlg.h"
#include "ui/set_base_para.h"

using namespace dorvanes;

namespace {

constexpr int kRequestTimeoutMs = 30000;

// What the station holds as a read answers it: set by a tool, then the write's parameter bytes.
sim::BaseStored Holding(const BaseChoice& choice) {
    const auto data = BuildBaseWrite(choice);
    sim::BaseStored stored{};
    if (!data) return stored;
    std::copy(data->begin(), data->end(), stored.begin());
    stored[0] = 0x01;
    return stored;
}

// The virtual base station, and the dialog opened on COM1 with the window at 115200 and "Use
// USB" set (the base station answers only at 9600 on the serial port). The line is unpaced:
// an answer leaves whole, so a machine that holds the station's thread up cannot stretch the
// gap between two of its bytes past the tool's 100 ms wait; the paced line is the end-to-end
// tests' business.
struct BaseBench {
    explicit BaseBench(sim::BaseOptions options = {}) {
        station = new sim::BasePersonality(std::move(options));
        engine = std::make_unique<sim::Engine>(std::unique_ptr<sim::Personality>(station),
                                               sim::EngineOptions{9600, false, {}});
        std::string error;
        started = engine->Start(&error);
        PortTable ports;
        ports.Override(1, engine->PortPath());
        DownloadJob job;
        job.portIndex = 0;
        job.baudIndex = 6;
        job.useUsb = true;
        dialog = std::make_unique<ui::SetBasePara>(job, ports, window);
        dialog->SetMessageShower(
            [this](const QString&, const QString& text, MessageIcon) { messages << text; });
        dialog->show();
    }

    template <class T>
    T* Find(const char* name) const {
        return dialog->findChild<T*>(name);
    }
    void Click(const char* name) { QTest::mouseClick(Find<QAbstractButton>(name), Qt::LeftButton); }
    // Clicks the button and waits for the request it starts; its result, -1 when none came.
    int Request(const char* name) {
        QSignalSpy finished(dialog.get(), &ui::SetBasePara::RequestFinished);
        Click(name);
        if (!finished.wait(kRequestTimeoutMs)) return -1;
        return finished.takeFirst().at(0).toInt();
    }
    // Waits, on the station's own progress, until `ready` holds.
    bool WaitFor(const std::function<bool(const sim::BaseSnapshot&)>& ready) {
        return QTest::qWaitFor([&] { return ready(station->Snapshot()); }, kRequestTimeoutMs);
    }

    QString Status() const { return Find<QLineEdit>("status1134")->text(); }
    QString Text(const char* combo) const { return Find<QComboBox>(combo)->currentText(); }
    bool Enabled(const char* name) const { return Find<QWidget>(name)->isEnabled(); }
    bool Checked(const char* name) const { return Find<QAbstractButton>(name)->isChecked(); }
    QStringList Rates() const {
        QStringList rates;
        auto* combo = Find<QComboBox>("modemBaud1132");
        for (int i = 0; i < combo->count(); ++i)
            rates << combo->itemText(i);
        return rates;
    }
    // Set Param. and Read Param. on, Stop off; or the other way round while busy.
    bool Idle() const {
        return Enabled("setParam1119") && Enabled("readParam1118") && !Enabled("stop1120");
    }
    bool BusyButtons() const {
        return !Enabled("setParam1119") && !Enabled("readParam1118") && Enabled("stop1120");
    }

    sim::BasePersonality* station = nullptr;  // owned by the engine
    std::unique_ptr<sim::Engine> engine;
    bool started = false;
    test::RecordingHost window;
    std::unique_ptr<ui::SetBasePara> dialog;
    QStringList messages;
};

const QStringList kSyncRates{"1200", "2400"};
const QStringList kAsyncRates{"1200", "2400", "4800", "7200", "9600", "12000", "14400"};

}  // namespace

class SetBaseParaTest : public QObject {
    Q_OBJECT

  private slots:
    void OpensOnNacAndEachUsageSetsItsControls();
    void ModemModeGrowsAndShrinksTheRateList();
    void ReadFillsTheControlsAndAWriteIsReadBack();
    void StopAndASecondClickWhileBusy();
    void AMissingRateIsAnInvalidParameterAndNothingIsSent();
    void ClosingWhileARequestRunsLeavesTheDialogAlone();
    void SetBaseOpensTheDialogForTheQ14S1Only();
};

void SetBaseParaTest::OpensOnNacAndEachUsageSetsItsControls() {
    BaseBench bench;
    QCOMPARE(bench.dialog->windowTitle(), QString("Set Q14-S1's Base"));
    QVERIFY(bench.Idle());
    QCOMPARE(bench.dialog->focusWidget(), bench.Find<QWidget>("setParam1119"));

    struct Row {
        const char* usage;
        bool setup, mode, rate, format;
        const char* setupText;
        bool sync, async;
        const char* rateText;
        const char* formatText;
    };
    // The usage table, in the order a technician might click through it (Nac last: the opening
    // state must also come back after the others).
    const Row rows[] = {
        {"usage1122", false, false, true, true, "", false, true, "14400", "8,N,1"},
        {"usage1123", false, true, true, true, "", false, true, "14400", "8,N,1"},
        {"usage1124", false, false, false, false, "", false, false, "", ""},
        {"usage1121", true, true, true, false, "57600,  8, n, 1", true, false, "2400", ""},
    };
    for (const Row& r : rows) {
        bench.Click(r.usage);
        QVERIFY2(bench.Checked(r.usage), r.usage);
        QCOMPARE(bench.Enabled("setup1126"), r.setup);
        QCOMPARE(bench.Enabled("sync1128"), r.mode);
        QCOMPARE(bench.Enabled("async1129"), r.mode);
        QCOMPARE(bench.Enabled("modemBaud1132"), r.rate);
        QCOMPARE(bench.Enabled("dataFormat1133"), r.format);
        QCOMPARE(bench.Text("setup1126"), QString(r.setupText));
        QCOMPARE(bench.Checked("sync1128"), r.sync);
        QCOMPARE(bench.Checked("async1129"), r.async);
        QCOMPARE(bench.Text("modemBaud1132"), QString(r.rateText));
        QCOMPARE(bench.Text("dataFormat1133"), QString(r.formatText));
    }
    QCOMPARE(bench.Rates(), kSyncRates);
    QCOMPARE(bench.Find<QComboBox>("setup1126")->count(), 4);
}

void SetBaseParaTest::ModemModeGrowsAndShrinksTheRateList() {
    BaseBench bench;
    bench.Click("usage1123");  // Test: Async, 14400
    QCOMPARE(bench.Rates(), kAsyncRates);
    bench.Click("sync1128");
    QCOMPARE(bench.Rates(), kSyncRates);
    QCOMPARE(bench.Text("modemBaud1132"), QString("2400"));
    QCOMPARE(bench.Text("dataFormat1133"), QString(""));
    QVERIFY(!bench.Enabled("dataFormat1133"));

    bench.Find<QComboBox>("modemBaud1132")->setCurrentIndex(0);
    bench.Click("async1129");
    QCOMPARE(bench.Rates(), kAsyncRates);
    QCOMPARE(bench.Text("modemBaud1132"), QString("1200"));
    QCOMPARE(bench.Text("dataFormat1133"), QString("8,N,1"));
    QVERIFY(bench.Enabled("dataFormat1133"));
    QCOMPARE(bench.dialog->ShownChoice(),
             (BaseChoice{BaseUsage::Test, kNoEntry, ModemMode::Async, 0, 0}));
}

void SetBaseParaTest::ReadFillsTheControlsAndAWriteIsReadBack() {
    // A Remote Download answer whose modem bytes say Async 2400 7,O,1: the usage's own values
    // are shown.
    sim::BaseOptions options;
    options.stored = Holding(BaseChoice{BaseUsage::Nac, 0, ModemMode::Async, 1, 5});
    options.stored[13] = 0xF0;
    BaseBench bench(options);
    QVERIFY(bench.started);
    QCOMPARE(bench.Request("readParam1118"), 0);
    QCOMPARE(bench.Status(), QString("Success !"));
    QVERIFY(bench.Idle());
    QVERIFY(bench.Checked("usage1122"));
    QCOMPARE(bench.Text("modemBaud1132"), QString("14400"));
    QCOMPARE(bench.Text("dataFormat1133"), QString("8,N,1"));
    QCOMPARE(bench.Text("setup1126"), QString(""));
    QVERIFY(!bench.Enabled("setup1126"));

    // Nac on 115200 with Async 4800 7,E,1, written from the controls.
    bench.Click("usage1121");
    bench.Find<QComboBox>("setup1126")->setCurrentIndex(3);
    bench.Click("async1129");
    bench.Find<QComboBox>("modemBaud1132")->setCurrentIndex(2);
    bench.Find<QComboBox>("dataFormat1133")->setCurrentIndex(4);
    QCOMPARE(bench.Request("setParam1119"), 0);
    QCOMPARE(bench.station->Snapshot().stored,
             Holding(BaseChoice{BaseUsage::Nac, 3, ModemMode::Async, 2, 4}));

    // Cleared by Default, filled again by the read.
    bench.Click("usage1124");
    QCOMPARE(bench.Request("readParam1118"), 0);
    QVERIFY(bench.Checked("usage1121"));
    QCOMPARE(bench.Text("setup1126"), QString("115200, 8, n, 1"));
    QVERIFY(bench.Checked("async1129"));
    QCOMPARE(bench.Text("modemBaud1132"), QString("4800"));
    QCOMPARE(bench.Text("dataFormat1133"), QString("7,E,1"));
    QVERIFY(bench.Enabled("dataFormat1133"));
    QVERIFY(bench.window.statuses.empty());
    QVERIFY(bench.messages.isEmpty());
}

void SetBaseParaTest::StopAndASecondClickWhileBusy() {
    sim::BaseOptions options;
    options.noHandshakeAnswer = true;
    BaseBench bench(options);
    QVERIFY(bench.started);
    QSignalSpy finished(bench.dialog.get(), &ui::SetBasePara::RequestFinished);
    bench.Click("setParam1119");
    QVERIFY(bench.WaitFor([](const sim::BaseSnapshot& s) { return s.handshakes >= 2; }));
    QVERIFY(QTest::qWaitFor([&] { return bench.BusyButtons(); }, kRequestTimeoutMs));
    QCOMPARE(bench.Status(), QString("Handshaking ..."));
    // Nothing the request reads can change while it runs, and a second click starts nothing.
    QVERIFY(!bench.Enabled("usage1122"));
    QVERIFY(!bench.Enabled("modemBaud1132"));
    bench.Click("setParam1119");
    bench.Click("readParam1118");
    bench.Click("stop1120");
    QVERIFY(finished.wait(kRequestTimeoutMs));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.takeFirst().at(0).toInt(), 28);
    QCOMPARE(bench.Status(), QString("The task is terminated !"));
    QVERIFY(bench.Idle());
    QVERIFY(bench.Enabled("usage1122"));
    QCOMPARE(bench.station->Snapshot().writes, 0u);
    QVERIFY(!finished.wait(300));
}

void SetBaseParaTest::AMissingRateIsAnInvalidParameterAndNothingIsSent() {
    BaseBench bench;
    QVERIFY(bench.started);
    bench.Click("usage1123");
    bench.Find<QComboBox>("modemBaud1132")->setCurrentIndex(-1);
    QSignalSpy finished(bench.dialog.get(), &ui::SetBasePara::RequestFinished);
    bench.Click("setParam1119");
    QCOMPARE(bench.Status(), QString("Invalid Parameter!"));
    QVERIFY(bench.Idle());
    QVERIFY(!finished.wait(300));
    QVERIFY(bench.engine->Transcript().empty());
}

void SetBaseParaTest::ClosingWhileARequestRunsLeavesTheDialogAlone() {
    sim::BaseOptions options;
    options.noHandshakeAnswer = true;
    BaseBench bench(options);
    QVERIFY(bench.started);
    bench.Click("readParam1118");
    QVERIFY(bench.WaitFor([](const sim::BaseSnapshot& s) { return s.handshakes >= 2; }));
    // Exit stops the request and waits for it; the dialog then goes at once, and whatever the
    // worker had queued for it is never run.
    bench.Click("exit2");
    QVERIFY(!bench.dialog->isVisible());
    const unsigned knocks = bench.station->Snapshot().handshakes;
    bench.dialog.reset();
    QTest::qWait(300);
    QCOMPARE(bench.station->Snapshot().handshakes, knocks);
}

void SetBaseParaTest::SetBaseOpensTheDialogForTheQ14S1Only() {
    struct Case {
        bool portThere;
        int result;
        QString dialogStatus;
        QString windowStatus;
    };
    for (const Case& c : {Case{true, 0, "Success !", ""},
                          Case{false, 25, "Handshaking ...", "Open serial port[COM1] failed !"}}) {
        sim::Engine engine(std::make_unique<sim::BasePersonality>(sim::BaseOptions{}),
                           sim::EngineOptions{9600, false, {}});
        QVERIFY(engine.Start());
        QTemporaryDir dir;
        ui::WindowOptions options;
        options.currentDirectory = dir.path().toStdString();
        options.ports.Override(
            1, c.portThere ? engine.PortPath() : dir.filePath("none").toStdString());
        ui::DorvanesDlg window(std::move(options));
        window.show();
        auto* tabs = window.findChild<QTabBar*>("tabs");
        // "Use USB" on the Setting tab: the base station still goes over the serial port.
        tabs->setCurrentIndex(3);
        window.findChild<QRadioButton*>("useUsb")->click();
        tabs->setCurrentIndex(1);
        auto* setBase = window.findChild<QPushButton*>("setBase");
        window.findChild<QRadioButton*>("model1")->click();
        QVERIFY(!setBase->isEnabled());
        window.findChild<QRadioButton*>("model0")->click();
        QVERIFY(setBase->isEnabled());

        int result = -1;
        QString status;
        QStringList messages;
        QTimer::singleShot(50, [&] {
            auto* dialog = qobject_cast<ui::SetBasePara*>(QApplication::activeModalWidget());
            if (dialog == nullptr) return;
            dialog->SetMessageShower(
                [&](const QString&, const QString& text, MessageIcon) { messages << text; });
            QSignalSpy finished(dialog, &ui::SetBasePara::RequestFinished);
            dialog->findChild<QPushButton*>("readParam1118")->click();
            if (finished.wait(kRequestTimeoutMs)) result = finished.takeFirst().at(0).toInt();
            status = dialog->findChild<QLineEdit*>("status1134")->text();
            dialog->close();
        });
        setBase->click();  // modal until the timer's code has closed it
        QCOMPARE(result, c.result);
        QCOMPARE(status, c.dialogStatus);
        QCOMPARE(window.findChild<QLineEdit*>("status")->text(), c.windowStatus);
        QCOMPARE(messages.size(), c.portThere ? 0 : 1);
    }
}

QTEST_MAIN(SetBaseParaTest)
#include "test_set_base_para.moc"
