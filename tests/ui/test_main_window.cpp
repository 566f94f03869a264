// The main window driven as an operator would on the offscreen platform: tabs, rows, the file
// choices and their traces in "Dorvane.ini", the job buttons, closing, and the job host.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "link/port_names.h"
#include "ui/dorvanes_dlg.h"
#include "ui/flat_button.h"

using dorvanes::DownloadJob;
using dorvanes::JobContext;
using dorvanes::MessageIcon;
using dorvanes::PortTable;
using dorvanes::ResultCode;
namespace ui = dorvanes::ui;

namespace {

// Where the fields sit in "Dorvane.ini", written out here rather than taken from the code.
namespace at {
// Each constant is a byte offset into the fixed-size record. A text field runs from its offset up
// to the flag byte after it, so the gaps give the field widths: BiosFile at 2 and BiosEnabled at
// 152 leave 150 bytes.
constexpr int LastTab = 0x000;
constexpr int PosModel = 0x001;
constexpr int BiosFile = 0x002;
constexpr int BiosEnabled = 0x098;
constexpr int MonitorFile = 0x099;
constexpr int MonitorEnabled = 0x12F;
// There are six application slots of kPathWidth bytes each. 304 + 6 × 150 = 1204, which is
// AppEnabled, so the last slot ends right before that flag.
constexpr int AppFiles = 0x130;
constexpr int AppEnabled = 0x4B4;
constexpr int FontFile = 0x4B5;
constexpr int FontEnabled = 0x54B;
// The key and parameter lists are kListWidth wide. 1356 + 300 = 1656 gives KeyEnabled, and 1657 +
// 300 = 1957 gives ParamEnabled.
constexpr int KeyFileList = 0x54C;
constexpr int KeyEnabled = 0x678;
constexpr int ParamFileList = 0x679;
constexpr int ParamEnabled = 0x7A5;
constexpr int DriverFile = 0x7A6;
constexpr int DriverEnabled = 0x83C;
constexpr int DriverFontFile = 0x83D;
constexpr int DriverFontEnabled = 0x8D3;
// The first serial part has nine bytes, 2260 to 2268, before SerialEnabled. serial1 holds at most
// eight characters, and the ninth byte is its terminating zero.
constexpr int SerialPart1 = 0x8D4;
constexpr int SerialEnabled = 0x8DD;
constexpr int UseUsb = 0x8FD;
constexpr int PortIndex = 0x8FE;
constexpr int BaudIndex = 0x8FF;
constexpr int DeleteParamFiles = 0x904;
}  // namespace at

// Every save writes a record of this length. Tests compare saved sizes against it to see that
// empty, short, long or damaged input is rewritten at exactly this size.
constexpr int kFileSize = 2478;
// The width of a path field, counting its terminating zero, so the longest path that fits has 149
// characters.
constexpr int kPathWidth = 150;
// The width of a list field, counting its terminating zero, so a joined list may have at most 299
// characters.
constexpr int kListWidth = 300;
// These are all the one-byte flags in the record. damagedFileOpens requires each to be saved as 0
// or 1, whatever bytes were loaded.
const int kFlagOffsets[] = {at::BiosEnabled,   at::MonitorEnabled,    at::AppEnabled,
                            at::FontEnabled,   at::KeyEnabled,        at::ParamEnabled,
                            at::DriverEnabled, at::DriverFontEnabled, at::SerialEnabled,
                            at::UseUsb,        at::DeleteParamFiles};

// These are the exact status-line texts the window shows: the first when Download finds no row to
// send, the second after Stop ends a job.
const QString kNothingSelected = "Download File not Selected!";
const QString kTerminated = "The task is terminated !";

// The file a first start writes.
QByteArray NewFile() {
    // The record starts as all zeros. Only the baud index and two other bytes get non-zero values,
    // and newFolderGetsDefaultFile compares the created file with this byte for byte.
    QByteArray file(kFileSize, '\0');
    file[at::BaudIndex] = 6;
    file[0x900] = 1;
    file[0x902] = 2;
    return file;
}

int At(const QByteArray& file, int offset) {
    // Going through unsigned char keeps bytes of 0x80 and above positive, so a stored 0xFF reads
    // as 255 rather than -1.
    return static_cast<unsigned char>(file.at(offset));
}

void Put(QByteArray& file, int offset, const QString& text) {
    // The encoding matches the fromLocal8Bit in TextAt, so a path written here reads back
    // unchanged.
    const QByteArray bytes = text.toLocal8Bit();
    // This replaces exactly as many bytes as it inserts (the text plus one zero), so the record
    // keeps its length. The bytes after that zero are left as they were.
    file.replace(offset, bytes.size() + 1, bytes + '\0');
}

// A file that exists for the whole run, for a job that must get past its file checks.
QString ExistingFile(const QString& name) {
    // The static folder is made on the first call and removed only at program exit, so each file
    // made here outlives the Session that names it. A repeated name rewrites the same file.
    static QTemporaryDir files;
    QFile out(files.filePath(name));
    // The file gets 64 bytes so that it is not empty. Any failure to create or fill it ends the
    // whole run at once.
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray(64, 'x')) != 64)
        qFatal("cannot write a file for the job");
    return files.filePath(name);
}

QString TextAt(const QByteArray& file, int offset, int width) {
    // mid clips at the end of the array, so a field that runs past a short record yields only the
    // bytes that are there.
    const QByteArray field = file.mid(offset, width);
    const qsizetype end = field.indexOf('\0');
    // With no zero in the field the whole width is taken, for example a 150-byte path with no
    // terminator.
    return QString::fromLocal8Bit(end < 0 ? field : field.left(end));
}

QStringList AppFilesIn(const QByteArray& file) {
    QStringList entries;
    // All six slots are read in order, and unused slots give empty strings. The result therefore
    // always has six entries, which is why it is compared against PaddedToSix.
    for (int i = 0; i < 6; ++i)
        entries << TextAt(file, at::AppFiles + kPathWidth * i, kPathWidth);
    return entries;
}

// A settings file holding these application entries, the rest of the six empty.
QByteArray WithAppFiles(QByteArray file, const QStringList& entries) {
    // Entries fill slots from 0 upward; each caller here passes at most six.
    for (int i = 0; i < entries.size(); ++i)
        Put(file, at::AppFiles + kPathWidth * i, entries[i]);
    return file;
}

// Six entries with the unused ones as empty texts, as the file holds them.
QStringList PaddedToSix(QStringList entries) {
    // This pads to the six entries that AppFilesIn always returns.
    while (entries.size() < 6)
        entries << QString();
    return entries;
}

QString PathOfLength(int length, const QString& ending) {
    // The path is a "/", then filler 'd's, then the ending, for exactly length characters. For 149
    // and ".dwn" that is 1 + 144 + 4.
    QString path = "/" + QString(length - 1 - static_cast<int>(ending.size()), QChar('d')) + ending;
    // The separator at index 40 splits the filler into a folder and a file name, so the path has a
    // directory part. It replaces a filler character, so the length stays as asked.
    path[40] = '/';
    return path;
}

QStringList ComboItems(const QComboBox* combo) {
    // Item texts are listed in the combo's own order, top entry first, which is the order the
    // window keeps as its history.
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// Picks an entry as the operator does: open the list, move to the entry, press Return.
void Choose(QComboBox* combo, int index) {
    // Choosing through the open popup and Return makes the combo report an operator choice
    // (activated as well as the index change), which setCurrentIndex alone does not. The tests
    // then look for the save the window makes on such a choice.
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    // The index is built in the combo's model column, so the view's current item is the entry the
    // combo would show.
    view->setCurrentIndex(combo->model()->index(index, combo->modelColumn()));
    QTest::keyClick(view, Qt::Key_Return);
}

// A terminal that never answers: a pseudo-terminal whose far end nobody reads or writes, so a
// job started on it waits until it is stopped.
class SilentTerminal {
  public:
    SilentTerminal() {
        // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
        // O_CLOEXEC keeps the descriptor out of any child process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Any failing step leaves path_ empty. Ready then reports false, and each test stops at
        // its QVERIFY before a job is started.
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        // ptsname names the slave side, which is the device the job opens.
        if (const char* name = ptsname(master_)) path_ = name;
    }
    ~SilentTerminal() {
        // The master stays open until the object dies, so the slave side keeps a live peer for as
        // long as a job waits on it.
        if (master_ >= 0) close(master_);
    }
    SilentTerminal(const SilentTerminal&) = delete;
    SilentTerminal& operator=(const SilentTerminal&) = delete;

    // This is true only when all three setup calls succeeded and the slave got a name.
    bool Ready() const { return !path_.empty(); }
    // Entry 1 is listed first in the port combo, as COM1, and a new settings file stores port
    // index 0. A job started with the stored port therefore opens this terminal.
    PortTable Ports() const {
        PortTable ports;
        ports.Override(1, path_);
        return ports;
    }

  private:
    int master_ = -1;
    std::string path_;
};

// One window in its own folder, with the file dialog and the message box replaced by recorders.
struct Session {
    // The folder is declared before w, so it is destroyed after the window. Anything the window
    // writes while being destroyed still lands in the folder.
    QTemporaryDir dir;
    std::unique_ptr<ui::DorvanesDlg> w;
    QStringList answer;  // what the next file dialog returns; empty: cancelled
    // Every call to the file chooser is appended here, so tests can count the dialogs and inspect
    // each one's filter, start name and multiple flag.
    std::vector<ui::FileRequest> requests;
    // Guards messages, messageThreads and jobRunningAtMessage. The recorder fills them on whatever
    // thread the window calls it from, while the test reads them.
    std::mutex messageMutex;
    QStringList messages;  // "caption|text"
    // Holds the thread each message was shown on, one entry per entry in messages.
    std::vector<QThread*> messageThreads;
    // Records, for each message, whether the window reported a job as running at that moment.
    std::vector<bool> jobRunningAtMessage;

    // The settings file always sits in the session's own folder, so sessions never share a record.
    QString Ini() const { return dir.filePath("Dorvane.ini"); }
    QByteArray File() const {
        QFile file(Ini());
        // A missing file reads as an empty array, which never equals a full record.
        if (!file.open(QIODevice::ReadOnly)) return {};
        return file.readAll();
    }
    template <class T>
    T* Get(const char* name) const {
        // findChild matches objectName at any depth below the window, so controls inside group
        // boxes are found as well.
        T* child = w->findChild<T*>(name);
        // A missing control ends the run with its name, rather than crashing later on a null
        // pointer.
        if (child == nullptr) qFatal("the window has no control named %s", name);
        return child;
    }
    // Setting the bar's index makes it emit currentChanged as a click would, so the window
    // rearranges its rows for the new tab.
    void Tab(int tab) const { Get<QTabBar>("tabs")->setCurrentIndex(tab); }
    QString Status() const { return Get<QLineEdit>("status")->text(); }
    // isVisibleTo is judged relative to the window, so the answer reflects the window's own hiding
    // and showing of rows and not whether the window is on screen.
    bool Visible(const char* name) const { return Get<QWidget>(name)->isVisibleTo(w.get()); }
};

std::unique_ptr<Session> Open(const std::optional<QByteArray>& file = std::nullopt,
                              std::vector<std::string> arguments = {}, PortTable ports = {}) {
    auto s = std::make_unique<Session>();
    // Without a folder every later file check would be meaningless, so the run stops here.
    if (!s->dir.isValid()) qFatal("no temporary folder");
    // With no file given, the window starts in an empty folder and writes its default record
    // itself.
    if (file) {
        QFile out(s->Ini());
        if (!out.open(QIODevice::WriteOnly) || out.write(*file) != file->size())
            qFatal("cannot write the settings file");
    }
    s->w = std::make_unique<ui::DorvanesDlg>(
        ui::WindowOptions{s->dir.path().toStdString(), std::move(arguments), std::move(ports)});
    // The callbacks are stored in the window, which the Session owns, so a raw pointer to the
    // Session stays valid for as long as they can be called.
    Session* raw = s.get();
    // Each request is recorded, and the answer is whatever the test has put in answer at that
    // moment; an empty list acts as a cancelled dialog.
    raw->w->SetFileChooser([raw](const ui::FileRequest& request) {
        raw->requests.push_back(request);
        return raw->answer;
    });
    // The icon is ignored. Caption and text are joined with "|", so a single string can be
    // compared, for example "Remarks|From the worker".
    raw->w->SetMessageShower([raw](const QString& caption, const QString& text, MessageIcon) {
        const std::lock_guard lock(raw->messageMutex);
        raw->messages << caption + "|" + text;
        raw->messageThreads.push_back(QThread::currentThread());
        // The window is asked while the message is being shown, which reveals whether a job was
        // still waiting on the box.
        raw->jobRunningAtMessage.push_back(raw->w->JobRunning());
    });
    // The window is shown before being returned, so visibility checks, focus and key clicks behave
    // as on screen.
    raw->w->show();
    return s;
}

// These are the named controls whose visibility tabLayout checks. Each must be shown exactly when
// the row under test lists it; "tabs", "upperGroup" and "progress" are not checked this way.
const QStringList kAllControls = {
    "appList",       "refresh",      "delete",    "appCheck",   "appCombo",    "appBrowse",
    "deleteFiles",   "check1029",    "edit1019",  "browse1024", "check1031",   "edit1021",
    "browse1026",    "check1030",    "edit1020",  "browse1025", "serialCheck", "serial1",
    "serial2",       "rebuildCheck", "model0",    "model1",     "model2",      "model3",
    "useSerial",     "useUsb",       "portCombo", "baudCombo",  "remarks",     "createKeyFile",
    "editParamFile", "setBase",      "download",  "stop",       "status",      "downloadGroup"};

}  // namespace

// Qt Test runs each private slot as a test function in declaration order, and a slot ending in
// _data supplies the rows for the slot of the same name.
class TestMainWindow : public QObject {
    Q_OBJECT

  private slots:
    // --- Settings file at start-up ---
    void newFolderGetsDefaultFile();
    void opensOnApplicationTab_data();
    void opensOnApplicationTab();
    void baudIndexBeyondRangeShows115200();
    void damagedFileOpens_data();
    void damagedFileOpens();

    // --- Look of the tabs ---
    void titleAndCaptions();
    void tabLayout_data();
    void tabLayout();

    // --- Download and Stop ---
    void nothingToDownload_data();
    void nothingToDownload();
    void singleRowStartsJob_data();
    void singleRowStartsJob();
    void stopUnticksRebuild();

    // --- Application combo ---
    void typingIsUndone_data();
    void typingIsUndone();
    void comboChoice_data();
    void comboChoice();
    void commandLine_data();
    void commandLine();

    // --- Browse buttons ---
    void browseApplication_data();
    void browseApplication();
    void applicationFilterFollowsLastChoice();
    void singleFileRow_data();
    void singleFileRow();
    void keyFilesKeepFour();
    void listAtFieldLimitIsKept();
    void parameterFileReplacesList();
    void cancelledBrowseChangesNothing_data();
    void cancelledBrowseChangesNothing();
    void tooLongChoiceRefused_data();
    void tooLongChoiceRefused();

    // --- Model, port, baud ---
    void modelChoice_data();
    void modelChoice();
    void baudChoice_data();
    void baudChoice();
    void portAndLinkChoice();

    // --- List, closing, job host ---
    void deleteWithoutSelection();
    void listPositionFollowsOperator();
    void closeSavesChoices_data();
    void closeSavesChoices();
    void closeWhileJobRuns_data();
    void closeWhileJobRuns();
    void hostCallsReachGuiThread();
};

// --- Settings file at start-up ---

void TestMainWindow::newFolderGetsDefaultFile() {
    // No file is given, so the window has to create one in the new folder.
    auto s = Open();
    QCOMPARE(QString::fromStdString(s->w->SettingsPath()), s->Ini());
    // The created record must match NewFile byte for byte, with no stray fields.
    QCOMPARE(s->File(), NewFile());
    QCOMPARE(s->w->Choices().baudIndex, 6);
    // A divisor of 1 follows from baud index 6, the same pairing that baudChoice checks.
    QCOMPARE(s->w->Choices().blockDivisor, 1);
    // An all-zero application area gives an empty history rather than six empty entries.
    QCOMPARE(s->Get<QComboBox>("appCombo")->count(), 0);

    // A folder given with a trailing "/" gets no doubled separator.
    QTemporaryDir root;
    // The window is built directly, without a Session. It is destroyed at the end of this scope,
    // while root still exists.
    ui::DorvanesDlg w(ui::WindowOptions{root.path().toStdString() + "/", {}, {}});
    QCOMPARE(QString::fromStdString(w.SettingsPath()), root.filePath("Dorvane.ini"));
    QFile created(root.filePath("Dorvane.ini"));
    // The file exists at full length as soon as the constructor returns.
    QCOMPARE(created.size(), kFileSize);
}

void TestMainWindow::opensOnApplicationTab_data() {
    QTest::addColumn<int>("lastTab");
    QTest::newRow("driver") << 1;
    QTest::newRow("setting") << 3;
    QTest::newRow("edit files") << 4;
    // 200 lies past the five tabs, so even an impossible stored tab must not be shown.
    QTest::newRow("no such tab") << 200;
}

void TestMainWindow::opensOnApplicationTab() {
    QFETCH(int, lastTab);
    QByteArray file = NewFile();
    // The cast stores the byte 200, which At would read back as 200.
    file[at::LastTab] = static_cast<char>(lastTab);
    auto s = Open(file);
    QCOMPARE(s->Get<QTabBar>("tabs")->currentIndex(), 0);
    QCOMPARE(s->Get<QGroupBox>("upperGroup")->title(), QString(" Application Listing "));
    QCOMPARE(s->Get<QGroupBox>("downloadGroup")->title(), QString(" Download "));
    QVERIFY(s->Visible("appList"));
    QVERIFY(s->Visible("downloadGroup"));
    QVERIFY(s->Visible("appCheck"));
    QVERIFY(!s->Visible("useSerial"));
    // A Setting-tab control and a model button being hidden confirms that the Application layout
    // is the one in place, and not just the tab index.
    QVERIFY(!s->Visible("model0"));
    // Opening writes nothing, so the stored tab stays until the next save.
    QCOMPARE(s->File(), file);
}

void TestMainWindow::baudIndexBeyondRangeShows115200() {
    QByteArray file = NewFile();
    // 9 is past the seven baud entries, which are indexed 0 to 6.
    file[at::BaudIndex] = 9;
    auto s = Open(file);
    // The out-of-range value is replaced by the last entry, and the divisor follows that entry.
    QCOMPARE(s->w->Choices().baudIndex, 6);
    QCOMPARE(s->w->Choices().blockDivisor, 1);
    s->Tab(3);
    QCOMPARE(s->Get<QComboBox>("baudCombo")->currentText(), QString("115200"));
    // Showing the Setting tab leaves the choice as it was loaded.
    QCOMPARE(s->w->Choices().baudIndex, 6);
}

void TestMainWindow::damagedFileOpens_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("baud");  // the entry the Setting tab shows; -1: any valid one
    QTest::addColumn<int>("divisor");
    QTest::addColumn<int>("model");  // -1: any valid one

    // A short file fills the record from its start; the rest stays zero.
    QTest::newRow("empty") << QByteArray() << 0 << 4 << 0;
    // The model is set to 1, then the record is cut to 100 bytes. PosModel at 1 survives, but the
    // baud byte at 2303 is lost and reads as zero.
    QByteArray start = NewFile();
    start[at::PosModel] = 1;
    QTest::newRow("100 bytes") << start.left(100) << 0 << 4 << 1;
    // A fixed seed makes the noise the same on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    QByteArray noise(5000, '\0');
    for (char& c : noise)
        c = static_cast<char>(random() & 0xFF);
    // Random bytes give no fixed expectation, so this row only checks that each value lies in
    // range and agrees with the window's choices.
    QTest::newRow("5000 random bytes") << noise << -1 << -1 << -1;
    // Baud 255 is shown as index 6, as in baudIndexBeyondRangeShows115200, and the out-of-range
    // model falls back to 0.
    QTest::newRow("all 0xFF") << QByteArray(kFileSize, '\xFF') << 6 << 1 << 0;
}

void TestMainWindow::damagedFileOpens() {
    QFETCH(QByteArray, file);
    QFETCH(int, baud);
    QFETCH(int, divisor);
    QFETCH(int, model);
    auto s = Open(file);
    // This reference reads the window's live choices, so the later checks see any correction the
    // window made while loading.
    const DownloadJob& job = s->w->Choices();
    if (divisor >= 0) QCOMPARE(job.blockDivisor, divisor);
    if (model >= 0) QCOMPARE(static_cast<int>(job.posModel), model);

    s->Tab(3);
    auto* baudCombo = s->Get<QComboBox>("baudCombo");
    auto* portCombo = s->Get<QComboBox>("portCombo");
    // Whatever the file held, the combo shows one of its seven entries.
    QVERIFY(baudCombo->currentIndex() >= 0 && baudCombo->currentIndex() <= 6);
    QCOMPARE(baudCombo->currentIndex(), job.baudIndex);
    if (baud >= 0) QCOMPARE(baudCombo->currentIndex(), baud);
    QVERIFY(portCombo->currentIndex() >= 0 && portCombo->currentIndex() < 32);
    QCOMPARE(portCombo->currentIndex(), job.portIndex);
    // The item text begins with "COM" and the stored index plus one, for example index 20 shows as
    // "COM21".
    QVERIFY(portCombo->currentText().startsWith(QString("COM%1").arg(job.portIndex + 1)));
    // Exactly one of the two link buttons must be checked, whatever byte UseUsb held.
    QVERIFY(s->Get<QRadioButton>("useSerial")->isChecked() !=
            s->Get<QRadioButton>("useUsb")->isChecked());

    s->Tab(1);
    int checked = 0;
    for (const char* name : {"model0", "model1", "model2", "model3"})
        checked += s->Get<QRadioButton>(name)->isChecked() ? 1 : 0;
    // Damaged input must still leave exactly one model button checked.
    QCOMPARE(checked, 1);
    QVERIFY(s->Get<QRadioButton>(
                 QString("model%1").arg(static_cast<int>(job.posModel)).toLatin1().constData())
                ->isChecked());

    // The next save writes a whole, sound record.
    s->Tab(3);
    // Picking a baud rate saves the record, which shows what the window writes after loading
    // damaged data.
    Choose(baudCombo, 2);
    const QByteArray saved = s->File();
    QCOMPARE(saved.size(), kFileSize);
    QCOMPARE(At(saved, at::BaudIndex), 2);
    // The Setting tab was current at the save, so LastTab records 3.
    QCOMPARE(At(saved, at::LastTab), 3);
    QVERIFY(At(saved, at::PosModel) <= 3);
    QVERIFY(At(saved, at::PortIndex) < 32);
    // The flag's offset is printed in hex, so a failure names the flag.
    for (int offset : kFlagOffsets)
        QVERIFY2(At(saved, offset) <= 1, qPrintable(QString("flag at 0x%1").arg(offset, 0, 16)));
}

// --- Look of the tabs ---

void TestMainWindow::titleAndCaptions() {
    auto s = Open();
    QCOMPARE(s->w->windowTitle(), QString("KOV EFT POS DOWNLOAD TOOLS[V3.3]"));
    auto* tabs = s->Get<QTabBar>("tabs");
    // The leading and trailing spaces are part of each caption and are compared exactly.
    const QStringList captions = {" Application ", "    Driver   ", " System Init ",
                                  "   Setting   ", "  Edit Files  "};
    QCOMPARE(tabs->count(), captions.size());
    for (int i = 0; i < tabs->count(); ++i)
        QCOMPARE(tabs->tabText(i), captions[i]);

    QCOMPARE(s->Get<QPushButton>("download")->text(), QString("&Download"));
    QCOMPARE(s->Get<QPushButton>("stop")->text(), QString("&Stop"));
    QCOMPARE(s->Get<QPushButton>("refresh")->text(), QString("&Refresh"));
    QCOMPARE(s->Get<QPushButton>("delete")->text(), QString("D&elete"));
    QCOMPARE(s->Get<QPushButton>("setBase")->text(), QString("Set Base"));
    QCOMPARE(s->Get<QPushButton>("createKeyFile")->text(), QString("Create Key File"));
    QCOMPARE(s->Get<QPushButton>("editParamFile")->text(), QString("Edit Parameter File"));
    QCOMPARE(s->Get<QCheckBox>("appCheck")->text(), QString("Application"));
    QCOMPARE(s->Get<QCheckBox>("deleteFiles")->text(), QString("Delete files"));
    QCOMPARE(s->Get<QCheckBox>("serialCheck")->text(), QString("Serial No."));
    QCOMPARE(s->Get<QCheckBox>("rebuildCheck")->text(), QString("Rebuild File System"));
    // The names model0 to model3 follow the order of this list, and the stored PosModel is the
    // index into it.
    const QStringList models = {"Q14-S1", "Q23", "Q23-A", "Q35/Q28/Q46"};
    for (int m = 0; m < 4; ++m)
        QCOMPARE(s->Get<QRadioButton>(QString("model%1").arg(m).toLatin1().constData())->text(),
                 models[m]);
    QCOMPARE(s->Get<QRadioButton>("useSerial")->text(), QString("Use Serial Port"));
    QCOMPARE(s->Get<QRadioButton>("useUsb")->text(), QString("Use USB"));
    // An entry's position is the stored baud index, so index 6 is 115200.
    QCOMPARE(ComboItems(s->Get<QComboBox>("baudCombo")),
             QStringList({"9600", "14400", "19200", "28800", "38400", "57600", "115200"}));
    auto* remarks = s->Get<QPlainTextEdit>("remarks");
    QCOMPARE(remarks->toPlainText(),
             QString("Remarks: \n (1)'Application' can select either USB or serial port to "
                     "download.\n (2) 'Driver' and 'System Initialization' use the serial port "
                     "to download even though USB is selected."));
    // The remarks are shown disabled, as text to read and not to edit.
    QVERIFY(!remarks->isEnabled());
    // Serial number texts are held to what the terminal takes.
    QCOMPARE(s->Get<QLineEdit>("serial1")->maxLength(), 8);
    QCOMPARE(s->Get<QLineEdit>("serial2")->maxLength(), 23);
}

void TestMainWindow::tabLayout_data() {
    QTest::addColumn<int>("via");  // a tab shown first, -1 none
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("upper");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("rows");         // the rows' check boxes, top to bottom
    QTest::addColumn<QStringList>("boxCaptions");  // check1029, check1031, check1030

    // Download, Stop, the status line and their group are shown on tabs 0 to 2 and hidden on
    // Setting and Edit Files.
    const QStringList jobLine = {"download", "stop", "status", "downloadGroup"};
    const QStringList models = {"model0", "model1", "model2", "model3"};
    const QStringList appShown =
        QStringList{"appList",    "refresh",     "delete",     "appCheck",  "appCombo",
                    "appBrowse",  "deleteFiles", "check1029",  "edit1019",  "browse1024",
                    "check1031",  "edit1021",    "browse1026", "check1030", "edit1020",
                    "browse1025", "serialCheck", "serial1",    "serial2",   "rebuildCheck"} +
        jobLine;
    const QStringList appRows = {"appCheck", "check1029", "check1031", "check1030", "serialCheck"};
    const QStringList appCaptions = {"Font Lib.", "Param. File", "Key File"};
    // The Driver and System Init tabs put check1031 above check1029, the reverse of their order on
    // the Application tab.
    const QStringList driverRows = {"check1031", "check1029"};
    const QStringList pathRows = {"check1031", "edit1021", "browse1026",
                                  "check1029", "edit1019", "browse1024"};

    QTest::newRow("application") << -1 << 0 << " Application Listing " << appShown << appRows
                                 << appCaptions;
    // Visiting System Init first confirms that its captions and rows do not remain when
    // Application is shown again.
    QTest::newRow("application after system init")
        << 2 << 0 << " Application Listing " << appShown << appRows << appCaptions;
    QTest::newRow("driver") << -1 << 1 << " Please Select POS Model "
                            << models + pathRows + QStringList{"setBase"} + jobLine << driverRows
                            << QStringList{"Font Lib.", "Driver", ""};
    QTest::newRow("system init") << -1 << 2 << " Please Select POS Model "
                                 << models + pathRows + jobLine << driverRows
                                 << QStringList{"Monitor", "Bios", "KBD Driver"};
    QTest::newRow("driver after system init")
        << 2 << 1 << " Please Select POS Model "
        << models + pathRows + QStringList{"setBase"} + jobLine << driverRows
        << QStringList{"Font Lib.", "Driver", ""};
    QTest::newRow("setting") << -1 << 3 << " Please Select Communication Device "
                             << QStringList{"useSerial", "useUsb", "portCombo", "baudCombo",
                                            "remarks"}
                             << QStringList() << QStringList{"", "", ""};
    QTest::newRow("edit files") << -1 << 4 << " Please Select Edit Function "
                                << QStringList{"createKeyFile", "editParamFile"} << QStringList()
                                << QStringList{"", "", ""};
}

void TestMainWindow::tabLayout() {
    QFETCH(int, via);
    QFETCH(int, tab);
    QFETCH(QString, upper);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, boxCaptions);

    auto s = Open();
    // When a row names a tab to visit first, that tab is shown before the one under test.
    if (via >= 0) s->Tab(via);
    s->Tab(tab);
    QTest::qWait(20);  // lets the layouts place the rows
    QCOMPARE(s->Get<QGroupBox>("upperGroup")->title(), upper);
    for (const QString& name : kAllControls) {
        const bool visible = s->Visible(name.toLatin1().constData());
        // Every control in kAllControls is checked, so an extra control showing fails just as a
        // missing one does.
        QVERIFY2(visible == shown.contains(name),
                 qPrintable(name + (visible ? " is shown" : " is hidden")));
    }
    const char* boxes[] = {"check1029", "check1031", "check1030"};
    for (int i = 0; i < 3; ++i) {
        // An empty caption skips the check for that box.
        if (!boxCaptions[i].isEmpty())
            QCOMPARE(s->Get<QCheckBox>(boxes[i])->text(), boxCaptions[i]);
    }
    int above = -1;
    for (const QString& row : rows) {
        auto* box = s->Get<QCheckBox>(row.toLatin1().constData());
        // Positions are mapped into window coordinates, so rows inside different group boxes can
        // still be compared.
        const int y = box->mapTo(s->w.get(), QPoint(0, 0)).y();
        // Each row must be strictly lower than the one before it; above starts at -1, so the first
        // row always passes.
        QVERIFY2(y > above, qPrintable(row + " is not below the row before it"));
        above = y;
        // A shown row can be used (model 0 allows every row).
        QVERIFY2(box->isEnabled(), qPrintable(row));
    }
    // On the job tabs, a freshly opened window must allow Download and refuse Stop.
    if (tab <= 2) {
        QVERIFY(!s->Get<QPushButton>("stop")->isEnabled());
        QVERIFY(s->Get<QPushButton>("download")->isEnabled());
    }
}

// --- Download and Stop ---

void TestMainWindow::nothingToDownload_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("tab");
    QTest::addColumn<QStringList>("click");

    QByteArray base = NewFile();
    base[at::LastTab] = 4;  // any save would change it
    // The application box is ticked while the history is empty.
    QTest::newRow("application box, no application") << base << 0 << QStringList{"appCheck"};
    QByteArray app = WithAppFiles(base, {"/apps/pay.dwn"});
    // An application is listed, but its box stays unticked, because AppEnabled is 0 in NewFile.
    QTest::newRow("application without its box") << app << 0 << QStringList();
    QTest::newRow("font box, no font") << base << 0 << QStringList{"check1029"};
    QByteArray font = base;
    Put(font, at::FontFile, "/fonts/font.bin");
    QTest::newRow("font without its box") << font << 0 << QStringList();
    QTest::newRow("key box, no keys") << base << 0 << QStringList{"check1030"};
    QByteArray serial = base;
    serial[at::SerialEnabled] = 1;
    // The file stores the serial flag as ticked, so the click unticks it.
    QTest::newRow("serial number unticked") << serial << 0 << QStringList{"serialCheck"};

    QTest::newRow("driver box, no driver") << base << 1 << QStringList{"check1031"};
    QByteArray driver = base;
    Put(driver, at::DriverFile, "/drivers/drv.bin");
    driver[at::DriverEnabled] = 1;
    // The driver file and its flag are both set, so the click unticks the only row.
    QTest::newRow("driver unticked") << driver << 1 << QStringList{"check1031"};
    // The Q23 takes no font library: a ticked font with its file is still nothing to send.
    QByteArray q23Font = base;
    q23Font[at::PosModel] = 1;
    Put(q23Font, at::DriverFontFile, "/fonts/font.bin");
    q23Font[at::DriverFontEnabled] = 1;
    QTest::newRow("Q23 font only") << q23Font << 1 << QStringList();
    QByteArray monitor = base;
    monitor[at::PosModel] = 3;
    Put(monitor, at::MonitorFile, "/system/monitor.bin");
    Put(monitor, at::BiosFile, "/system/boot.bin");
    // Model 3 on System Init, with both files named but their flags left at zero.
    QTest::newRow("monitor and BIOS without their boxes") << monitor << 2 << QStringList();
}

void TestMainWindow::nothingToDownload() {
    QFETCH(QByteArray, file);
    QFETCH(int, tab);
    QFETCH(QStringList, click);
    auto s = Open(file);
    s->Tab(tab);
    // The spy is connected before anything is clicked, so any job that starts and finishes is
    // counted.
    QSignalSpy finished(s->w.get(), &ui::DorvanesDlg::JobFinished);
    for (const QString& name : click)
        s->Get<QCheckBox>(name.toLatin1().constData())->click();
    s->Get<QPushButton>("download")->click();
    QCOMPARE(s->Status(), kNothingSelected);
    QVERIFY(!s->w->JobRunning());
    QVERIFY(s->Get<QPushButton>("download")->isEnabled());
    QVERIFY(!s->Get<QPushButton>("stop")->isEnabled());
    QVERIFY(s->Get<QTabBar>("tabs")->isEnabled());
    // The wait lets any queued job signal arrive before the count is checked.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    // LastTab was 4 and nothing changed it, so an identical file shows that a refused Download
    // saves nothing.
    QCOMPARE(s->File(), file);
}

void TestMainWindow::singleRowStartsJob_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("tab");
    QTest::addColumn<QStringList>("click");

    QByteArray base = NewFile();
    base[at::LastTab] = 4;
    // The serial-number row alone is enough to start a job.
    QTest::newRow("serial number only") << base << 0 << QStringList{"serialCheck"};
    // A file-system rebuild alone is enough to start a job.
    QTest::newRow("rebuild only") << base << 0 << QStringList{"rebuildCheck"};
    QByteArray font = base;
    Put(font, at::FontFile, "/fonts/font.bin");
    font[at::FontEnabled] = 1;
    // The font file and its flag both come from the file, so nothing needs clicking.
    QTest::newRow("font with its box") << font << 0 << QStringList();
    // The jobs read and judge their files before the handshake, so these exist; the terminal's
    // silence holds the jobs there.
    QByteArray driverFont = base;
    Put(driverFont, at::DriverFontFile, ExistingFile("font.bin"));
    // Model 0 on the Driver tab, with the font box ticked by a click.
    QTest::newRow("Q14-S1 font only") << driverFont << 1 << QStringList{"check1029"};
    QByteArray q35 = base;
    q35[at::PosModel] = 3;
    Put(q35, at::MonitorFile, ExistingFile("monitor.bin"));
    q35[at::MonitorEnabled] = 1;
    // Model 3 on System Init, with the monitor flag already set in the file.
    QTest::newRow("Q35 monitor only") << q35 << 2 << QStringList();
}

void TestMainWindow::singleRowStartsJob() {
    QFETCH(QByteArray, file);
    QFETCH(int, tab);
    QFETCH(QStringList, click);
    // terminal is declared before s, so the window is destroyed first and the pseudo-terminal
    // stays open until the window is gone.
    SilentTerminal terminal;
    QVERIFY(terminal.Ready());
    // The silent terminal is passed as the port table, so the stored port COM1 opens it.
    auto s = Open(file, {}, terminal.Ports());
    s->Tab(tab);
    QSignalSpy finished(s->w.get(), &ui::DorvanesDlg::JobFinished);
    for (const QString& name : click)
        s->Get<QCheckBox>(name.toLatin1().constData())->click();
    auto* download = s->Get<QPushButton>("download");
    auto* stop = s->Get<QPushButton>("stop");
    download->click();
    // The job is running as soon as the click returns, and the controls are already switched for
    // the job.
    QVERIFY(s->w->JobRunning());
    QVERIFY(stop->isEnabled());
    QVERIFY(!download->isEnabled());
    QVERIFY(!s->Get<QTabBar>("tabs")->isEnabled());
    QVERIFY(!s->Get<QPushButton>("refresh")->isEnabled());
    QVERIFY(s->Status() != kNothingSelected);
    // The tab's own job runs: each begins by waking the terminal.
    QTRY_VERIFY_WITH_TIMEOUT(s->Status().startsWith("Handshaking ..."), 15000);
    // Download writes the choices before the job starts.
    QCOMPARE(At(s->File(), at::LastTab), tab);
    // Ticking a box only reaches the file through Download's save.
    if (click.contains("serialCheck")) QCOMPARE(At(s->File(), at::SerialEnabled), 1);
    if (click.contains("check1029") && tab == 1) QCOMPARE(At(s->File(), at::DriverFontEnabled), 1);

    // The extra wait shows that the job is held rather than merely slow to finish.
    QTest::qWait(150);
    QVERIFY2(s->w->JobRunning(), "the job should wait for the terminal");
    stop->click();
    // Stop is asynchronous, so the end of the job, the status text and the finished signal are
    // each polled.
    QTRY_VERIFY_WITH_TIMEOUT(!s->w->JobRunning(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(s->Status(), kTerminated, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
    // JobFinished carries the job's result code as its first argument.
    QCOMPARE(finished.at(0).at(0).toInt(), 28);
    // Download comes back only once the finish has been handled, so it is polled as well.
    QTRY_VERIFY_WITH_TIMEOUT(download->isEnabled(), 15000);
    QVERIFY(!stop->isEnabled());
    QVERIFY(s->Get<QTabBar>("tabs")->isEnabled());
}

void TestMainWindow::stopUnticksRebuild() {
    SilentTerminal terminal;
    QVERIFY(terminal.Ready());
    auto s = Open(std::nullopt, {}, terminal.Ports());
    auto* rebuild = s->Get<QCheckBox>("rebuildCheck");
    rebuild->click();
    QVERIFY(rebuild->isChecked());
    s->Get<QPushButton>("download")->click();
    QVERIFY(s->w->JobRunning());
    // Stop unticks the rebuild box at once, before the job has ended.
    s->Get<QPushButton>("stop")->click();
    QVERIFY(!rebuild->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(!s->w->JobRunning(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(s->Get<QPushButton>("download")->isEnabled(), 15000);
    // Finishing the stopped job does not tick the box again.
    QVERIFY(!rebuild->isChecked());

    // The next Download no longer counts the rebuild.
    s->Get<QPushButton>("download")->click();
    // The rebuild was the only selected row, so Download now finds nothing to send.
    QCOMPARE(s->Status(), kNothingSelected);
    QVERIFY(!s->w->JobRunning());

    // Choosing a file in between does not bring the rebuild back either.
    s->answer = QStringList{"/fonts/font.bin"};
    // On the Application tab this button fills the font row and ticks its box.
    s->Get<ui::FlatButton>("browse1024")->click();
    QCOMPARE(s->Get<QLineEdit>("edit1019")->text(), QString("/fonts/font.bin"));
    QVERIFY2(!rebuild->isChecked(), "a browse ticked Rebuild File System again after Stop");
    s->Get<QPushButton>("download")->click();
    // The font row now starts a job on its own.
    QVERIFY(s->w->JobRunning());
    // The choices handed to that job carry no rebuild.
    QVERIFY(!s->w->Choices().rebuildFs);
    s->Get<QPushButton>("stop")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!s->w->JobRunning(), 15000);
}

// --- Application combo ---

void TestMainWindow::typingIsUndone_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("history") << QStringList{"/apps/pay.dwn", "/apps/loyal.dwn"};
    QTest::newRow("no history") << QStringList();
}

void TestMainWindow::typingIsUndone() {
    QFETCH(QStringList, entries);
    const QByteArray file = WithAppFiles(NewFile(), entries);
    auto s = Open(file);
    auto* combo = s->Get<QComboBox>("appCombo");
    // The combo is editable, yet text the operator types is not kept.
    QVERIFY(combo->isEditable());
    const QString first = entries.value(0);
    QCOMPARE(combo->currentText(), first);
    combo->lineEdit()->setFocus();
    // The cursor moves to the end without selecting, so typed characters would be appended.
    combo->lineEdit()->end(false);
    QTest::keyClicks(combo->lineEdit(), "x/typed.dwn");
    // Each keystroke is reverted, leaving the first entry, or an empty text when there is no
    // history.
    QCOMPARE(combo->lineEdit()->text(), first);
    QTest::keyClick(combo->lineEdit(), Qt::Key_Backspace);
    QCOMPARE(combo->lineEdit()->text(), first);
    // Typing adds no entry to the history.
    QCOMPARE(ComboItems(combo), entries);
    QCOMPARE(QString::fromStdString(s->w->Choices().appFiles[0]), first);
    // The file is unchanged, so typing triggers no save.
    QCOMPARE(s->File(), file);
}

void TestMainWindow::comboChoice_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QStringList>("order");
    // The chosen entry moves to the front and the rest keep their order; choosing the first
    // changes nothing in the order.
    QTest::newRow("first") << 0
                           << QStringList{"/a/one.dwn", "/a/two.dwn", "/a/three.txt",
                                          "/a/four.dwn"};
    // Choosing "/a/three.txt" at index 2 moves it to the front, ahead of one and two. A .txt entry
    // is kept like any other.
    QTest::newRow("third") << 2
                           << QStringList{"/a/three.txt", "/a/one.dwn", "/a/two.dwn",
                                          "/a/four.dwn"};
    QTest::newRow("last") << 3
                          << QStringList{"/a/four.dwn", "/a/one.dwn", "/a/two.dwn", "/a/three.txt"};
}

void TestMainWindow::comboChoice() {
    QFETCH(int, index);
    QFETCH(QStringList, order);
    QByteArray file =
        WithAppFiles(NewFile(), {"/a/one.dwn", "/a/two.dwn", "/a/three.txt", "/a/four.dwn"});
    // LastTab 4 makes the save visible: after the choice it reads 0.
    file[at::LastTab] = 4;
    auto s = Open(file);
    auto* combo = s->Get<QComboBox>("appCombo");
    auto* box = s->Get<QCheckBox>("appCheck");
    // AppEnabled is 0 in the file, so the box starts unticked.
    QVERIFY(!box->isChecked());
    Choose(combo, index);
    // Choosing an entry ticks the Application box.
    QVERIFY(box->isChecked());
    QCOMPARE(ComboItems(combo), order);
    QCOMPARE(combo->currentText(), order[0]);
    const QByteArray saved = s->File();
    // The saved slots follow the new order, padded to six.
    QCOMPARE(AppFilesIn(saved), PaddedToSix(order));
    QCOMPARE(At(saved, at::AppEnabled), 1);
    QCOMPARE(At(saved, at::LastTab), 0);
}

void TestMainWindow::commandLine_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<bool>("taken");
    // Only a path ending in lower-case ".dwn" is taken.
    QTest::newRow("dwn") << "/home/op/Apps/Demo.dwn" << true;
    QTest::newRow("bin") << "/home/op/Apps/Demo.bin" << false;
    // The comparison is case-sensitive, so ".DWN" is refused.
    QTest::newRow("upper-case DWN") << "/home/op/Apps/Demo.DWN" << false;
    // ".dwn" must be the last extension, so "Demo.dwn.bak" is refused.
    QTest::newRow("dwn before another extension") << "/home/op/Apps/Demo.dwn.bak" << false;
}

void TestMainWindow::commandLine() {
    QFETCH(QString, argument);
    QFETCH(bool, taken);
    QByteArray file = WithAppFiles(NewFile(), {"/prev/old.dwn"});
    file[at::LastTab] = 4;
    // The path is passed as the only command-line argument.
    auto s = Open(file, {argument.toStdString()});
    auto* combo = s->Get<QComboBox>("appCombo");
    auto* box = s->Get<QCheckBox>("appCheck");
    if (taken) {
        // A taken argument goes in front of the stored history.
        QCOMPARE(ComboItems(combo), QStringList({argument, "/prev/old.dwn"}));
        QCOMPARE(combo->currentText(), argument);
        QVERIFY(box->isChecked());
        // Taking the argument saves right away, with no further action.
        const QByteArray saved = s->File();
        QCOMPARE(AppFilesIn(saved), PaddedToSix({argument, "/prev/old.dwn"}));
        QCOMPARE(At(saved, at::AppEnabled), 1);
    } else {
        QCOMPARE(ComboItems(combo), QStringList({"/prev/old.dwn"}));
        QVERIFY(!box->isChecked());
        // A refused argument leaves the history alone and writes nothing.
        QCOMPARE(s->File(), file);
    }
}

// --- Browse buttons ---

void TestMainWindow::browseApplication_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QStringList>("after");

    // The history is full at six entries.
    const QStringList six = {"/a/1.dwn", "/a/2.dwn", "/a/3.dwn",
                             "/a/4.dwn", "/a/5.dwn", "/a/6.dwn"};
    // An entry already in the list moves to the front without being duplicated.
    QTest::newRow("third moves to the front")
        << six << "/a/3.dwn"
        << QStringList{"/a/3.dwn", "/a/1.dwn", "/a/2.dwn", "/a/4.dwn", "/a/5.dwn", "/a/6.dwn"};
    QTest::newRow("sixth moves to the front")
        << six << "/a/6.dwn"
        << QStringList{"/a/6.dwn", "/a/1.dwn", "/a/2.dwn", "/a/3.dwn", "/a/4.dwn", "/a/5.dwn"};
    // A new path goes to the front, and the sixth entry falls off the end.
    QTest::newRow("new path drops the sixth")
        << six << "/b/new.dwn"
        << QStringList{"/b/new.dwn", "/a/1.dwn", "/a/2.dwn", "/a/3.dwn", "/a/4.dwn", "/a/5.dwn"};
    QTest::newRow("first stays first")
        << QStringList{"/a/1.dwn", "/a/2.dwn"} << "/a/1.dwn" << QStringList{"/a/1.dwn", "/a/2.dwn"};
    // Matching is case-sensitive, so "/x/app.dwn" is a new entry beside "/x/App.dwn".
    QTest::newRow("case makes another entry")
        << QStringList{"/x/App.dwn", "/x/other.bin"} << "/x/app.dwn"
        << QStringList{"/x/app.dwn", "/x/App.dwn", "/x/other.bin"};
    // An empty history accepts a first entry, and a .bin path is accepted as well.
    QTest::newRow("into an empty history")
        << QStringList() << "/x/first.bin" << QStringList{"/x/first.bin"};
    // 149 characters plus the terminating zero fill the 150-byte slot exactly.
    const QString longest = PathOfLength(149, ".dwn");
    QTest::newRow("149 characters fit")
        << QStringList{"/a/1.dwn"} << longest << QStringList{longest, "/a/1.dwn"};
}

void TestMainWindow::browseApplication() {
    QFETCH(QStringList, before);
    QFETCH(QString, chosen);
    QFETCH(QStringList, after);
    auto s = Open(WithAppFiles(NewFile(), before));
    s->answer = QStringList{chosen};
    s->Get<ui::FlatButton>("appBrowse")->click();
    QCOMPARE(s->requests.size(), std::size_t{1});
    // The dialog starts at the front entry of the history; value(0) gives an empty name when there
    // is none.
    QCOMPARE(s->requests[0].initialName, before.value(0));
    QVERIFY(!s->requests[0].multiple);
    // An accepted path raises no message.
    QVERIFY(s->messages.isEmpty());

    auto* combo = s->Get<QComboBox>("appCombo");
    QCOMPARE(ComboItems(combo), after);
    QCOMPARE(combo->currentText(), chosen);
    QVERIFY(s->Get<QCheckBox>("appCheck")->isChecked());
    const QByteArray saved = s->File();
    // The save after a browse keeps the record at full length.
    QCOMPARE(saved.size(), kFileSize);
    QCOMPARE(AppFilesIn(saved), PaddedToSix(after));
    QCOMPARE(At(saved, at::AppEnabled), 1);
}

void TestMainWindow::applicationFilterFollowsLastChoice() {
    auto s = Open();
    auto* browse = s->Get<ui::FlatButton>("appBrowse");
    // The ".TXT" extension is upper-case, yet the next request still puts the list filter first.
    s->answer = QStringList{"/lists/Apps.TXT"};
    browse->click();
    s->answer = QStringList{"/apps/pay.dwn"};
    browse->click();
    // The third answer is a cancel, but its request is still recorded.
    s->answer = QStringList();
    browse->click();
    // Every click opens a dialog, including the cancelled one.
    QCOMPARE(s->requests.size(), std::size_t{3});
    const QString images = "Application File (*.dwn *.bin)";
    const QString lists = "Application Config file (*.txt)";
    // With no earlier choice the image filter comes first, and the list filter is still offered.
    QVERIFY2(s->requests[0].filter.startsWith(images), qPrintable(s->requests[0].filter));
    QVERIFY(s->requests[0].filter.contains(lists));
    QVERIFY2(s->requests[1].filter.startsWith(lists), qPrintable(s->requests[1].filter));
    QVERIFY(s->requests[1].filter.contains(images));
    // The dialog opens at the previous choice, even though that is a list file.
    QCOMPARE(s->requests[1].initialName, QString("/lists/Apps.TXT"));
    // After a .dwn choice the image filter is first again.
    QVERIFY2(s->requests[2].filter.startsWith(images), qPrintable(s->requests[2].filter));
    QCOMPARE(s->requests[2].initialName, QString("/apps/pay.dwn"));
}

void TestMainWindow::singleFileRow_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<int>("textAt");
    QTest::addColumn<int>("flagAt");
    QTest::addColumn<QString>("filter");

    // The same button, box and edit write to different record fields depending on the tab.
    QTest::newRow("font, application tab")
        << 0 << "browse1024"
        << "check1029"
        << "edit1019" << at::FontFile << at::FontEnabled << "Font Library File (*.bin)";
    QTest::newRow("font, driver tab")
        << 1 << "browse1024"
        << "check1029"
        << "edit1019" << at::DriverFontFile << at::DriverFontEnabled << "Font Library File (*.bin)";
    // On the Driver tab the lower row is the driver, with its own filter.
    QTest::newRow("driver") << 1 << "browse1026"
                            << "check1031"
                            << "edit1021" << at::DriverFile << at::DriverEnabled
                            << "Driver File (*.Elf *.bin)";
    QTest::newRow("monitor") << 2 << "browse1024"
                             << "check1029"
                             << "edit1019" << at::MonitorFile << at::MonitorEnabled
                             << "Monitor File (*.dwn *.bin)";
    QTest::newRow("bios") << 2 << "browse1026"
                          << "check1031"
                          << "edit1021" << at::BiosFile << at::BiosEnabled
                          << "Bios File (*.dwn *.bin)";
}

void TestMainWindow::singleFileRow() {
    QFETCH(int, tab);
    QFETCH(QString, button);
    QFETCH(QString, box);
    QFETCH(QString, edit);
    QFETCH(int, textAt);
    QFETCH(int, flagAt);
    QFETCH(QString, filter);

    QByteArray file = NewFile();
    // The stored path fills the field that this row shows.
    Put(file, textAt, "/old/previous.bin");
    auto s = Open(file);
    s->Tab(tab);
    QCOMPARE(s->Get<QLineEdit>(edit.toLatin1().constData())->text(), QString("/old/previous.bin"));
    // The row's flag is 0 in the file, so its box starts unticked.
    QVERIFY(!s->Get<QCheckBox>(box.toLatin1().constData())->isChecked());
    // The chosen name contains a space, which must be stored as it is.
    const QString chosen = "/files/Chosen Name.bin";
    s->answer = QStringList{chosen};
    s->Get<ui::FlatButton>(button.toLatin1().constData())->click();
    QCOMPARE(s->requests.size(), std::size_t{1});
    QCOMPARE(s->requests[0].filter, filter);
    QCOMPARE(s->requests[0].initialName, QString("/old/previous.bin"));
    QVERIFY(!s->requests[0].multiple);
    QCOMPARE(s->Get<QLineEdit>(edit.toLatin1().constData())->text(), chosen);
    QVERIFY(s->Get<QCheckBox>(box.toLatin1().constData())->isChecked());

    // The same checks run twice: after the browse and again after the window is closed.
    auto check = [&](const QByteArray& saved) {
        QCOMPARE(saved.size(), kFileSize);
        QCOMPARE(TextAt(saved, textAt, kPathWidth), chosen);
        QCOMPARE(At(saved, flagAt), 1);
        QCOMPARE(At(saved, at::LastTab), tab);
        // Every other row keeps its value.
        QByteArray expected = file;
        Put(expected, textAt, chosen);
        expected[flagAt] = 1;
        expected[at::LastTab] = static_cast<char>(tab);
        QCOMPARE(saved, expected);
    };
    check(s->File());
    // A failing QCOMPARE returns only from the lambda, so the test checks here and stops.
    if (QTest::currentTestFailed()) return;
    // Closing saves again, and the file must still hold the same record.
    s->w->close();
    QVERIFY(!s->w->isVisible());
    check(s->File());
}

void TestMainWindow::keyFilesKeepFour() {
    QByteArray file = NewFile();
    // The stored list is a ";"-terminated sequence of paths.
    Put(file, at::KeyFileList, "/old/k0.key;/old/k1.key;");
    auto s = Open(file);
    QCOMPARE(s->Get<QLineEdit>("edit1020")->text(), QString("/old/k0.key;/old/k1.key;"));
    s->answer =
        QStringList{"/keys/a.key", "/keys/b.key", "/keys/c.key", "/keys/d.key", "/keys/e.key"};
    s->Get<ui::FlatButton>("browse1025")->click();
    QCOMPARE(s->requests.size(), std::size_t{1});
    QVERIFY(s->requests[0].multiple);
    QVERIFY2(s->requests[0].filter.startsWith("Key File"), qPrintable(s->requests[0].filter));
    // The dialog opens at the first path in the stored list.
    QCOMPARE(s->requests[0].initialName, QString("/old/k0.key"));

    // Only the first four are kept, each followed by ";".
    const QString four = "/keys/a.key;/keys/b.key;/keys/c.key;/keys/d.key;";
    QCOMPARE(s->Get<QLineEdit>("edit1020")->text(), four);
    QVERIFY(s->Get<QCheckBox>("check1030")->isChecked());
    QCOMPARE(s->w->Choices().keyFiles.size(), std::size_t{4});
    const QByteArray saved = s->File();
    QCOMPARE(TextAt(saved, at::KeyFileList, kListWidth), four);
    QCOMPARE(At(saved, at::KeyEnabled), 1);
    // Dropping the fifth path raises no message.
    QCOMPARE(s->messages, QStringList());
}

void TestMainWindow::listAtFieldLimitIsKept() {
    auto s = Open();
    // Two paths that with their ";" fill the 299 characters the field holds.
    const QString first = PathOfLength(149, ".key");
    // 149 + 1 + 148 + 1 = 299 characters, leaving exactly one byte for the terminating zero.
    const QString second = PathOfLength(148, ".key");
    s->answer = QStringList{first, second};
    s->Get<ui::FlatButton>("browse1025")->click();
    QCOMPARE(s->messages, QStringList());
    const QString stored = first + ";" + second + ";";
    // The joined size is checked here so that the limit case cannot drift unnoticed.
    QCOMPARE(stored.size(), 299);
    QCOMPARE(s->Get<QLineEdit>("edit1020")->text(), stored);
    const QByteArray saved = s->File();
    QCOMPARE(TextAt(saved, at::KeyFileList, kListWidth), stored);
    QCOMPARE(At(saved, at::KeyEnabled), 1);
}

void TestMainWindow::parameterFileReplacesList() {
    QByteArray file = WithAppFiles(NewFile(), {"/apps/dir/pay.dwn"});
    Put(file, at::ParamFileList, "/other/place/one.par;/other/place/two.par;/p/three.par;");
    // The flag is stored as 0 so that the browse can be seen to tick it.
    file[at::ParamEnabled] = 0;
    auto s = Open(file);
    s->answer = QStringList{"/q/new.par"};
    // On the Application tab, browse1026 is the parameter-file row.
    s->Get<ui::FlatButton>("browse1026")->click();
    QCOMPARE(s->requests.size(), std::size_t{1});
    QVERIFY(s->requests[0].multiple);
    QVERIFY2(s->requests[0].filter.startsWith("Parameter Files"),
             qPrintable(s->requests[0].filter));
    // The start name joins the first application's folder "/apps/dir/" with the file name of the
    // first stored parameter, not that parameter's own folder.
    QCOMPARE(s->requests[0].initialName, QString("/apps/dir/one.par"));
    // One new file replaces all three stored entries instead of being added to them.
    QCOMPARE(s->Get<QLineEdit>("edit1021")->text(), QString("/q/new.par;"));
    QVERIFY(s->Get<QCheckBox>("check1031")->isChecked());
    // The job's choices hold the new list without the ";".
    QCOMPARE(s->w->Choices().paramFiles, std::vector<std::string>{"/q/new.par"});
    const QByteArray saved = s->File();
    QCOMPARE(TextAt(saved, at::ParamFileList, kListWidth), QString("/q/new.par;"));
    QCOMPARE(At(saved, at::ParamEnabled), 1);
    // The parameter row on the Driver tab is the driver, which stays as it was.
    QCOMPARE(TextAt(saved, at::DriverFile, kPathWidth), QString());
    QCOMPARE(At(saved, at::DriverEnabled), 0);
}

void TestMainWindow::cancelledBrowseChangesNothing_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("button");
    QTest::newRow("application") << 0 << "appBrowse";
    QTest::newRow("font") << 0 << "browse1024";
    QTest::newRow("key files") << 0 << "browse1025";
    QTest::newRow("parameter files") << 0 << "browse1026";
    QTest::newRow("driver font") << 1 << "browse1024";
    QTest::newRow("driver") << 1 << "browse1026";
    QTest::newRow("monitor") << 2 << "browse1024";
    QTest::newRow("bios") << 2 << "browse1026";
}

namespace {

// What the rows show, to see that nothing moved.
QStringList RowsShown(const Session& s) {
    QStringList shown;
    // The history items joined with "|" and the current text are both captured, so any reordering
    // counts as a change.
    shown << ComboItems(s.Get<QComboBox>("appCombo")).join("|")
          << s.Get<QComboBox>("appCombo")->currentText();
    for (const char* edit : {"edit1019", "edit1020", "edit1021"})
        shown << s.Get<QLineEdit>(edit)->text();
    // The ticks of all four row boxes are included.
    for (const char* box : {"appCheck", "check1029", "check1030", "check1031"})
        shown << (s.Get<QCheckBox>(box)->isChecked() ? "ticked" : "unticked");
    return shown;
}

// A file with something in every row and a stored tab and length that a save would change.
QByteArray FilledFile() {
    QByteArray file = WithAppFiles(NewFile(), {"/apps/pay.dwn", "/apps/loyal.dwn"});
    Put(file, at::FontFile, "/fonts/font.bin");
    Put(file, at::KeyFileList, "/keys/a.key;");
    Put(file, at::ParamFileList, "/params/a.par;");
    Put(file, at::DriverFile, "/drivers/drv.elf");
    Put(file, at::DriverFontFile, "/fonts/drvfont.bin");
    Put(file, at::MonitorFile, "/boot/monitor.dwn");
    Put(file, at::BiosFile, "/boot/bios.dwn");
    // LastTab 4 would change on any save made on another tab.
    file[at::LastTab] = 4;
    // 40 extra bytes make the file 2518 bytes long. Any save writes 2478 bytes, so a file that is
    // still identical proves that nothing was saved.
    return file + QByteArray(40, '\x55');
}

}  // namespace

void TestMainWindow::cancelledBrowseChangesNothing() {
    QFETCH(int, tab);
    QFETCH(QString, button);
    const QByteArray file = FilledFile();
    auto s = Open(file);
    s->Tab(tab);
    const QStringList shown = RowsShown(*s);
    // An empty answer acts as a cancelled dialog.
    s->answer = QStringList();
    s->Get<ui::FlatButton>(button.toLatin1().constData())->click();
    // The dialog is still asked once, even though it is cancelled.
    QCOMPARE(s->requests.size(), std::size_t{1});
    QCOMPARE(RowsShown(*s), shown);
    QCOMPARE(s->File(), file);
    QCOMPARE(s->messages, QStringList());
}

void TestMainWindow::tooLongChoiceRefused_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("answer");

    // 150 characters leave no room for the terminating zero in a 150-byte field.
    const QString path150 = PathOfLength(150, ".dwn");
    QTest::newRow("application") << 0 << "appBrowse" << QStringList{path150};
    QTest::newRow("font") << 0 << "browse1024" << QStringList{PathOfLength(150, ".bin")};
    QTest::newRow("driver") << 1 << "browse1026" << QStringList{PathOfLength(150, ".elf")};
    QTest::newRow("bios") << 2 << "browse1026" << QStringList{PathOfLength(150, ".bin")};
    QTest::newRow("key list of 300")
        << 0 << "browse1025" << QStringList{PathOfLength(149, ".key"), PathOfLength(149, ".k")};
    QStringList params;
    // Four paths of 75 characters: 4 × (75 + 1) = 304 joined.
    for (int i = 0; i < 4; ++i)
        params << PathOfLength(75, QString("%1.par").arg(i));
    QTest::newRow("parameter list of 304") << 0 << "browse1026" << params;
}

void TestMainWindow::tooLongChoiceRefused() {
    QFETCH(int, tab);
    QFETCH(QString, button);
    QFETCH(QStringList, answer);
    const QByteArray file = FilledFile();
    auto s = Open(file);
    s->Tab(tab);
    const QStringList shown = RowsShown(*s);
    s->answer = answer;
    s->Get<ui::FlatButton>(button.toLatin1().constData())->click();
    // A refused choice raises exactly one message.
    QCOMPARE(s->messages.size(), 1);
    QCOMPARE(RowsShown(*s), shown);
    // The refusal writes nothing, so the padded file stays as it was.
    QCOMPARE(s->File(), file);
}

// --- Model, port, baud ---

void TestMainWindow::modelChoice_data() {
    QTest::addColumn<int>("tab");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("model");
    QTest::addColumn<bool>("row1031");   // Driver / Bios
    QTest::addColumn<bool>("row1029");   // Font Lib. / Monitor
    QTest::addColumn<bool>("download");  // the Driver job serves no Q35/Q28/Q46

    // Q23-A on System Init disables the Bios row but keeps the Monitor row and Download.
    QTest::newRow("system init, Q23-A") << 2 << 0 << 2 << false << true << true;
    QTest::newRow("system init, Q35") << 2 << 2 << 3 << true << true << true;
    QTest::newRow("system init, Q14-S1") << 2 << 2 << 0 << true << true << true;
    // Q35 on the Driver tab disables the font row and Download, but not the driver row.
    QTest::newRow("driver, Q35") << 1 << 0 << 3 << true << false << false;
    QTest::newRow("driver, Q23") << 1 << 0 << 1 << true << false << true;
    QTest::newRow("driver, Q14-S1") << 1 << 3 << 0 << true << true << true;
}

void TestMainWindow::modelChoice() {
    QFETCH(int, tab);
    QFETCH(int, from);
    QFETCH(int, model);
    QFETCH(bool, row1031);
    QFETCH(bool, row1029);
    QFETCH(bool, download);
    QByteArray file = NewFile();
    // The file stores the starting model, so the button that is clicked is a change.
    file[at::PosModel] = static_cast<char>(from);
    auto s = Open(file);
    s->Tab(tab);
    const QString name = QString("model%1").arg(model);
    auto* button = s->Get<QRadioButton>(name.toLatin1().constData());
    // The stored model's button is checked on opening.
    QVERIFY(s->Get<QRadioButton>(QString("model%1").arg(from).toLatin1().constData())->isChecked());
    button->click();

    // The lambda is run twice: after the click, and again after leaving the tab and coming back.
    auto rowsAsExpected = [&] {
        QCOMPARE(s->Get<QCheckBox>("check1031")->isEnabled(), row1031);
        QCOMPARE(s->Get<ui::FlatButton>("browse1026")->isEnabled(), row1031);
        QCOMPARE(s->Get<QCheckBox>("check1029")->isEnabled(), row1029);
        QCOMPARE(s->Get<ui::FlatButton>("browse1024")->isEnabled(), row1029);
        QCOMPARE(s->Get<QPushButton>("download")->isEnabled(), download);
        for (int m = 0; m < 4; ++m)
            QCOMPARE(
                s->Get<QRadioButton>(QString("model%1").arg(m).toLatin1().constData())->isChecked(),
                m == model);
    };
    rowsAsExpected();
    // A failing QCOMPARE inside the lambda returns only from the lambda, so the test checks here.
    if (QTest::currentTestFailed()) return;
    QCOMPARE(static_cast<int>(s->w->Choices().posModel), model);
    const QByteArray saved = s->File();
    QCOMPARE(At(saved, at::PosModel), model);
    // The click saves the record at once, with this tab as LastTab.
    QCOMPARE(At(saved, at::LastTab), tab);

    // Coming back to the tab applies the same rules for the stored model.
    s->Tab(3);
    s->Tab(0);
    s->Tab(tab);
    rowsAsExpected();
}

void TestMainWindow::baudChoice_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("divisor");
    // Indexes 0 and 1 give divisor 4, 2 and 4 give 2, and 5 and 6 give 1.
    QTest::newRow("9600") << 0 << 4;
    QTest::newRow("14400") << 1 << 4;
    QTest::newRow("19200") << 2 << 2;
    QTest::newRow("38400") << 4 << 2;
    QTest::newRow("57600") << 5 << 1;
    QTest::newRow("115200") << 6 << 1;
}

void TestMainWindow::baudChoice() {
    QFETCH(int, index);
    QFETCH(int, divisor);
    QByteArray file = NewFile();
    // 28800 at index 3 is not a row here, so every choice below is a real change.
    file[at::BaudIndex] = 3;
    auto s = Open(file);
    s->Tab(3);
    auto* combo = s->Get<QComboBox>("baudCombo");
    QCOMPARE(combo->currentIndex(), 3);
    Choose(combo, index);
    QCOMPARE(combo->currentIndex(), index);
    QCOMPARE(s->w->Choices().baudIndex, index);
    // The divisor is derived from the chosen index, not stored separately.
    QCOMPARE(s->w->Choices().blockDivisor, divisor);
    const QByteArray saved = s->File();
    QCOMPARE(At(saved, at::BaudIndex), index);
    QCOMPARE(At(saved, at::LastTab), 3);
}

void TestMainWindow::portAndLinkChoice() {
    PortTable ports;
    // Entry 1 is overridden, and it appears as item 0, COM1.
    ports.Override(1, "/dev/ttyFAKE0");
    // Entry 3 appears as item 2, COM3.
    ports.Override(3, "/dev/ttyFAKE2");
    auto s = Open(std::nullopt, {}, ports);
    s->Tab(3);
    auto* combo = s->Get<QComboBox>("portCombo");
    // Sixteen ports are offered, COM1 to COM16.
    QCOMPARE(combo->count(), 16);
    for (int i = 0; i < combo->count(); ++i) {
        const QString name = QString("COM%1").arg(i + 1);
        const QString item = combo->itemText(i);
        // An item is its bare name or that name followed by a space and more text, such as the
        // device path.
        QVERIFY2(item == name || item.startsWith(name + " "), qPrintable(item));
    }
    QVERIFY2(combo->itemText(0).contains("/dev/ttyFAKE0"), qPrintable(combo->itemText(0)));
    QVERIFY2(combo->itemText(2).contains("/dev/ttyFAKE2"), qPrintable(combo->itemText(2)));
    // A port without an override shows only its name.
    QCOMPARE(combo->itemText(1), QString("COM2"));

    // Item 4 is COM5; choosing it saves the port index.
    Choose(combo, 4);
    QCOMPARE(s->w->Choices().portIndex, 4);
    QCOMPARE(At(s->File(), at::PortIndex), 4);

    // Each link button saves the record as soon as it is clicked.
    s->Get<QRadioButton>("useUsb")->click();
    QVERIFY(s->w->Choices().useUsb);
    QCOMPARE(At(s->File(), at::UseUsb), 1);
    s->Get<QRadioButton>("useSerial")->click();
    QVERIFY(!s->w->Choices().useUsb);
    QCOMPARE(At(s->File(), at::UseUsb), 0);
    // Returning to the serial link leaves the port combo usable.
    QVERIFY(combo->isEnabled());

    // A port past the sixteen offered, from the file, is shown as it is.
    QByteArray file = NewFile();
    // Index 20 lies past the sixteen items, yet the combo still shows COM21.
    file[at::PortIndex] = 20;
    auto far = Open(file);
    far->Tab(3);
    QCOMPARE(far->Get<QComboBox>("portCombo")->currentText(), QString("COM21"));
}

// --- List, closing, job host ---

void TestMainWindow::deleteWithoutSelection() {
    auto s = Open();
    auto* list = s->Get<QListWidget>("appList");
    auto* remove = s->Get<QPushButton>("delete");
    // Delete stays disabled until the list is filled and the controls are enabled.
    QVERIFY(!remove->isEnabled());
    // A current index of -1 leaves the list with no current row.
    s->w->Host().SetApplicationList({"Payment", "Loyalty"}, -1);
    // EnableControls turns on Delete now that the list has entries.
    s->w->Host().EnableControls();
    QCOMPARE(list->count(), 2);
    QVERIFY(remove->isEnabled());
    QCOMPARE(list->currentRow(), -1);
    // Delete with no row selected only reports in the status line and starts no job.
    remove->click();
    QCOMPARE(s->Status(), QString("No Application!"));
    QVERIFY(!s->w->JobRunning());
    QVERIFY(s->Get<QPushButton>("download")->isEnabled());

    // Choosing a row by hand is reflected in the window's current index.
    list->setCurrentRow(1);
    QCOMPARE(s->w->CurrentListIndex(), 1);
    // A tab change clears the status line.
    s->Tab(1);
    QCOMPARE(s->Status(), QString());
}

void TestMainWindow::listPositionFollowsOperator() {
    SilentTerminal terminal;
    QVERIFY(terminal.Ready());
    auto s = Open(std::nullopt, {}, terminal.Ports());
    auto* list = s->Get<QListWidget>("appList");
    auto* stop = s->Get<QPushButton>("stop");
    // Three entries are listed with none current; the operator then picks the last one.
    s->w->Host().SetApplicationList({"Payment", "Loyalty", "Top Up"}, -1);
    s->w->Host().EnableControls();
    list->setCurrentRow(2);
    QCOMPARE(s->w->CurrentListIndex(), 2);

    // An application download that is stopped keeps the position it started with.
    s->Get<QCheckBox>("serialCheck")->click();
    s->Get<QPushButton>("download")->click();
    QVERIFY(s->w->JobRunning());
    stop->click();
    QTRY_VERIFY_WITH_TIMEOUT(!s->w->JobRunning(), 15000);
    // Refresh comes back only once the job's finish has been handled, so it is polled.
    QTRY_VERIFY_WITH_TIMEOUT(s->Get<QPushButton>("refresh")->isEnabled(), 15000);
    // The stopped download leaves the list index at the row it started with.
    QCOMPARE(s->w->CurrentListIndex(), 2);

    // A later listing must not bring back the position of that earlier download.
    list->setCurrentRow(1);
    QCOMPARE(s->w->CurrentListIndex(), 1);
    QSignalSpy finished(s->w.get(), &ui::DorvanesDlg::JobFinished);
    // Refresh starts a listing job, which is then stopped.
    s->Get<QPushButton>("refresh")->click();
    QVERIFY(s->w->JobRunning());
    stop->click();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
    // After that listing the operator's last row is kept.
    QCOMPARE(s->w->CurrentListIndex(), 1);
}

void TestMainWindow::closeSavesChoices_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("close box") << false;
    QTest::newRow("escape") << true;
}

void TestMainWindow::closeSavesChoices() {
    QFETCH(bool, escape);
    auto s = Open();
    const QByteArray before = s->File();
    s->Get<QCheckBox>("deleteFiles")->click();
    s->Get<QCheckBox>("serialCheck")->click();
    // Eight digits reach serial1's maxLength.
    QTest::keyClicks(s->Get<QLineEdit>("serial1"), "12345678");
    // Boxes and texts reach the file only with the next save.
    QCOMPARE(s->File(), before);
    s->Tab(3);
    // A tab change alone does not save either.
    QCOMPARE(s->File(), before);
    if (escape)
        QTest::keyClick(s->w.get(), Qt::Key_Escape);
    else
        s->w->close();
    QVERIFY(!s->w->isVisible());
    const QByteArray saved = s->File();
    QCOMPARE(saved.size(), kFileSize);
    QCOMPARE(At(saved, at::LastTab), 3);
    QCOMPARE(At(saved, at::DeleteParamFiles), 1);
    QCOMPARE(At(saved, at::SerialEnabled), 1);
    // The nine-byte serial field holds the eight digits and their terminating zero.
    QCOMPARE(TextAt(saved, at::SerialPart1, 9), QString("12345678"));
}

void TestMainWindow::closeWhileJobRuns_data() {
    QTest::addColumn<bool>("destroy");  // the window deleted rather than closed
    QTest::newRow("close") << false;
    QTest::newRow("destroy") << true;
}

void TestMainWindow::closeWhileJobRuns() {
    QFETCH(bool, destroy);
    SilentTerminal terminal;
    QVERIFY(terminal.Ready());
    auto s = Open(std::nullopt, {}, terminal.Ports());
    // Refresh starts a listing job even with no rows selected.
    s->Get<QPushButton>("refresh")->click();
    QVERIFY(s->w->JobRunning());
    // Waiting for the handshake means the job is held at the silent terminal when the window goes.
    QTRY_VERIFY_WITH_TIMEOUT(s->Status().startsWith("Handshaking"), 15000);
    QVERIFY(s->w->JobRunning());

    // The clock times the close, so a window that waits on the blocked job fails the limit.
    QElapsedTimer clock;
    clock.start();
    if (destroy) {
        // The window is destroyed while its job is still running.
        s->w.reset();
    } else {
        s->w->close();
        // After close returns, the job is already over.
        QVERIFY(!s->w->JobRunning());
        QVERIFY(!s->w->isVisible());
    }
    // The elapsed time is printed on failure.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // Whatever the worker queued for the window arrives now, or never for a destroyed one.
    QTest::qWait(100);
    if (!destroy) {
        // Closing saves with the Application tab current.
        QCOMPARE(At(s->File(), at::LastTab), 0);
        // The window is destroyed only after the saved tab has been read.
        s->w.reset();
    }
    // Both paths leave a full-length record in the folder.
    QCOMPARE(s->File().size(), kFileSize);
}

void TestMainWindow::hostCallsReachGuiThread() {
    auto s = Open();
    QThread* const gui = QThread::currentThread();

    // Every widget change the job causes is seen where it happens.
    std::mutex seenMutex;
    std::vector<QThread*> seen;
    auto note = [&] {
        const std::lock_guard lock(seenMutex);
        seen.push_back(QThread::currentThread());
    };
    QObject watcher;  // gone before `seen`, taking the connections with it
    auto* status = s->Get<QLineEdit>("status");
    auto* progress = s->Get<QProgressBar>("progress");
    auto* list = s->Get<QListWidget>("appList");
    // A direct connection runs note on whichever thread emits the signal, so each entry in seen
    // shows where that change happened.
    connect(status, &QLineEdit::textChanged, &watcher, note, Qt::DirectConnection);
    connect(progress, &QProgressBar::valueChanged, &watcher, note, Qt::DirectConnection);
    connect(list->model(), &QAbstractItemModel::rowsInserted, &watcher, note, Qt::DirectConnection);
    connect(list, &QListWidget::currentRowChanged, &watcher, note, Qt::DirectConnection);

    QSignalSpy finished(s->w.get(), &ui::DorvanesDlg::JobFinished);
    // The worker writes this and the test thread reads it, so it is atomic.
    std::atomic<QThread*> worker{nullptr};
    // StartJob runs the given callable on the worker and reports whether it was started.
    const bool started = s->w->StartJob([&worker](const DownloadJob&, JobContext& context) {
        worker.store(QThread::currentThread());
        context.host.SetStatus("Listed from the worker");
        context.host.SetProgress(42);
        context.host.SetApplicationList({"Payment", "Loyalty", "Top Up"}, 1);
        // The controls are disabled and then enabled again, so the window ends with them enabled.
        context.host.DisableControls();
        context.host.ShowMessage("Remarks", "From the worker", MessageIcon::Information);
        context.host.EnableControls();
        // The window reports this value through JobFinished.
        return ResultCode{7};
    });
    QVERIFY(started);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
    QCOMPARE(finished.at(0).at(0).toInt(), 7);
    QVERIFY(!s->w->JobRunning());
    // The callable ran on a thread other than the GUI thread.
    QVERIFY(worker.load() != nullptr && worker.load() != gui);

    QCOMPARE(status->text(), QString("Listed from the worker"));
    QCOMPARE(progress->value(), 42);
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->item(2)->text(), QString("Top Up"));
    // SetApplicationList's second argument became the current row and the window's list index.
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(s->w->CurrentListIndex(), 1);
    {
        const std::lock_guard lock(s->messageMutex);
        QCOMPARE(s->messages, QStringList{"Remarks|From the worker"});
        QCOMPARE(s->messageThreads.size(), std::size_t{1});
        // The message was shown on the GUI thread even though the worker asked for it.
        QVERIFY(s->messageThreads[0] == gui);
        // The worker waited for the box to be closed.
        QVERIFY(s->jobRunningAtMessage[0]);
    }
    QVERIFY(s->Get<QPushButton>("download")->isEnabled());
    QVERIFY(!s->Get<QPushButton>("stop")->isEnabled());
    // The job's final EnableControls turned Delete on, now that the list has entries.
    QVERIFY(s->Get<QPushButton>("delete")->isEnabled());
    const std::lock_guard lock(seenMutex);
    // At least one watched signal fired, so the thread check below is not empty.
    QVERIFY(!seen.empty());
    for (QThread* thread : seen)
        QVERIFY(thread == gui);
}

// QTEST_MAIN creates the application object and runs the slots. The moc include is needed because
// the Q_OBJECT class is defined in this file.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
