// The small dialogs and the flat button, driven as an operator would on the offscreen platform.
#include <QApplication>
#include <QFile>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/bytes.h"
#include "jobs/app_directory.h"
#include "ui/disp_app_info.h"
#include "ui/flat_button.h"
#include "ui/input_pwd.h"
#include "ui/select_pos_app.h"

using dorvanes::AppDirectory;
using dorvanes::TerminalFileEntry;
namespace ui = dorvanes::ui;

namespace {

// Copies the text's bytes with no terminator and no length check, so the destination must have
// room; bytes past the text keep whatever they held.
void PutText(std::uint8_t* dst, std::string_view text) {
    std::copy(text.begin(), text.end(), dst);
}

// Builds a file entry by hand: owner byte at raw[1], type byte at raw[2], name from raw[3] and the
// size at raw[20] through WriteU32Be. A name of up to 17 bytes fits before the size; a longer one
// would run into it.
TerminalFileEntry File(std::uint8_t owner, std::uint8_t type, std::string_view name,
                       std::uint32_t size) {
    TerminalFileEntry file;
    file.raw[1] = owner;
    file.raw[2] = type;
    PutText(file.raw.data() + 3, name);
    dorvanes::WriteU32Be(size, file.raw.data() + 20);
    return file;
}

// Directory entry `k` with its program file, window name and information-block name, listed as
// the next line.
void AddApp(AppDirectory& dir, std::size_t k, std::string_view program, std::string_view display,
            std::string_view infoName, std::uint8_t number) {
    // The program name starts the entry and the window name starts 17 bytes in; the dialogs read
    // these back from those same offsets.
    PutText(dir.sysParaEntry[k].data(), program);
    PutText(dir.sysParaEntry[k].data() + 17, display);
    PutText(dir.appInfoRecord[k].bytes.data(), infoName);
    // The tests give a file entry this number as its owner byte to tie that file to this
    // application, as with PAYMENT's number 3 and owner 3 below.
    dir.appInfoRecord[k].SetAppNumber(number);
    ++dir.appCount;
    // List line i maps to directory entry listEntries[i]. Lines are appended in call order,
    // whatever `k` is, so the calling order decides the list order.
    dir.listLines.emplace_back(display);
    dir.listEntries.push_back(static_cast<std::uint8_t>(k));
}

// Directory entries listed out of their own order, so list line and entry cannot be confused.
AppDirectory ThreeApps() {
    AppDirectory dir;
    AddApp(dir, 2, "PAYMENT", "Pay (window)", "Payment", 3);
    AddApp(dir, 0, "LOYALTY", "Loyal (window)", "Loyalty", 1);
    AddApp(dir, 1, "TOPUP", "Top (window)", "Top Up", 2);
    return dir;
}

// Acts on the next modal window once it is up (for about five seconds), then makes sure a dialog
// left open by a failed check does not hang the test.
void WhenModal(std::function<void(QWidget*)> act) {
    // Parented to the application rather than to a local, because the caller starts it and then
    // blocks in exec(); it must outlive the calling scope's stack frames until it deletes itself.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    // The count is shared so every copy of the lambda sees the same tally. Ticks of 10 ms up to
    // 500 give up after about five seconds.
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
        QWidget* modal = QApplication::activeModalWidget();
        // Keeps polling while no modal window is up. Once a modal appears, or the tries run out,
        // the timer stops for good, so `act` runs at most once.
        if (modal == nullptr && ++*tries < 500) return;
        timer->stop();
        timer->deleteLater();
        if (modal == nullptr) return;
        // `act` may close and even delete the dialog, so the pointer is guarded before it is
        // looked at again.
        QPointer<QWidget> guard(modal);
        act(modal);
        // Rejecting a dialog still showing makes exec() return even when `act` failed a check or
        // did not finish it. Otherwise the test would hang.
        if (auto* dialog = qobject_cast<QDialog*>(guard.data()); dialog && dialog->isVisible()) {
            dialog->reject();
        }
    });
    timer->start();
}

void ClickRow(QListWidget* list, int row, bool twice) {
    // The centre of the item's rectangle in viewport coordinates. The clicks go to the viewport
    // because an item view takes its mouse events there.
    const QPoint at = list->visualItemRect(list->item(row)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    if (twice) {
        // As the window system delivers it: the second press arrives as the double click.
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
    }
}

QIcon SolidIcon(const QColor& colour) {
    // A solid 32 by 32 square, so any pixel inside the icon area tells which of the two icons was
    // painted.
    QPixmap pixmap(32, 32);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// Distinct colours for face, light edge, dark edge and the two icons, so each sampled pixel names
// the role that painted it.
const QColor kFace(10, 120, 30);
const QColor kLight(250, 250, 200);
const QColor kDark(60, 0, 90);
const QColor kIconIn(Qt::red);
const QColor kIconOut(Qt::blue);

QPalette TestPalette() {
    // Only the Window, Light and Dark roles are set. flatPainting expects Window as the face, and
    // Light and Dark as the two sides of a raised or sunken frame.
    QPalette palette;
    palette.setColor(QPalette::Window, kFace);
    palette.setColor(QPalette::Light, kLight);
    palette.setColor(QPalette::Dark, kDark);
    return palette;
}

void Hover(QWidget* widget) {
    // Sends the enter event straight to the widget instead of moving a pointer, which the
    // offscreen platform does not provide; this is what sets MouseOver.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(widget, &enter);
}

}  // namespace

// Each slot ending in _data fills rows that the slot of the same name without the suffix reads
// with QFETCH, once per row.
class TestDialogs : public QObject {
    Q_OBJECT

  private slots:
    // --- "Application Info" ---
    void formatFileSize_data();
    void formatFileSize();
    void appInfoFields_data();
    void appInfoFields();
    void appInfoFrame();
    void appInfoProgramSize_data();
    void appInfoProgramSize();
    void appInfoParameterFiles();
    void appInfoWithoutParameterFiles();
    void appInfoEntryPastDirectory();

    // --- "Download Parameter File" ---
    void ownerListFilled_data();
    void ownerListFilled();
    void askOwner_data();
    void askOwner();
    void askOwnerEmptyList();

    // --- Super password ---
    void passwordDialogLook();
    void passwordOkFollowsLength();
    void passwordAccepted_data();
    void passwordAccepted();
    void passwordCancelled_data();
    void passwordCancelled();
    void passwordTooShortKeepsDialog();
    void passwordKeepsToLatin1();

    // --- FlatButton ---
    void flatIconsLoad();
    void flatHoverAndFocus();
    void flatMouseMove_data();
    void flatMouseMove();
    void flatPainting_data();
    void flatPainting();
    void flatSingleIconServesBoth();
    void flatDrawsNoFocusRectangle();
};

// --- "Application Info" ---

void TestDialogs::formatFileSize_data() {
    // FormatFileSize reads the 32 bits as a signed number with comma thousands separators:
    // 0xFFFFFFFF shows as -1 and 0x80000000 as -2,147,483,648.
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QString>("shown");
    QTest::newRow("zero") << quint32{0} << "0";
    QTest::newRow("three digits") << quint32{999} << "999";
    QTest::newRow("four digits") << quint32{1000} << "1,000";
    QTest::newRow("one MiB") << quint32{1048576} << "1,048,576";
    QTest::newRow("largest positive") << quint32{0x7FFFFFFF} << "2,147,483,647";
    QTest::newRow("all bits set") << quint32{0xFFFFFFFF} << "-1";
    // static_cast<quint32>(-123) is 4294967173, so this row shows the unsigned value is read back
    // as signed before formatting.
    QTest::newRow("minus three digits") << static_cast<quint32>(-123) << "-123";
    QTest::newRow("minus four digits") << static_cast<quint32>(-1234) << "-1,234";
    QTest::newRow("most negative") << quint32{0x80000000} << "-2,147,483,648";
}

void TestDialogs::formatFileSize() {
    QFETCH(quint32, size);
    QFETCH(QString, shown);
    QCOMPARE(ui::FormatFileSize(size), shown);
}

void TestDialogs::appInfoFields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("shown");
    // The name fills its 32 bytes and the version its 16, each followed at once by the next field.
    QTest::newRow("name") << "appName"
                          << "App. Name:"
                          << "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    QTest::newRow("id") << "appId"
                        << "App. ID:"
                        << "PAY01";
    QTest::newRow("provider") << "provider"
                              << "Provider:"
                              << "Acme Bank";
    QTest::newRow("descriptor") << "descriptor"
                                << "Descriptor:"
                                << "Card payments";
    // Given as "20240131235958" through SetLoadTime below. The expected text splits it into date
    // and time with slashes and colons.
    QTest::newRow("load time") << "loadTime"
                               << "Load Time:"
                               << "2024/01/31 23:59:58";
    QTest::newRow("version") << "version"
                             << "Version:"
                             << "V1.02-2024-01-31";
    // 17 is the number passed to AddApp, shown in decimal.
    QTest::newRow("number") << "appNum"
                            << "App. Num:"
                            << "17";
    // The four address bytes {00,12,AB,CD} are shown in order as eight uppercase hex digits,
    // leading zeros kept.
    QTest::newRow("main address") << "mainAddr"
                                  << "Main Addr:"
                                  << "0012ABCD";
    QTest::newRow("event address") << "eventAddr"
                                   << "Event Addr:"
                                   << "FF000102";
    // Comes from the type-1 file named PAYAPP owned by 17, not from the parameter file listed
    // before it.
    QTest::newRow("program size") << "fileSize"
                                  << "File Size:"
                                  << "1,234,567";
}

void TestDialogs::appInfoFields() {
    QFETCH(QString, field);
    QFETCH(QString, label);
    QFETCH(QString, shown);

    AppDirectory dir;
    // An empty information name, so every field below comes from the bytes written next and not
    // from AddApp.
    AddApp(dir, 4, "PAYAPP", "Payment", "", 17);
    auto& bytes = dir.appInfoRecord[4].bytes;
    // Record layout as written here: name at 0 (32 bytes), id at 32, version at 48 (16 bytes),
    // provider at 64, descriptor at 96.
    PutText(bytes.data(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    PutText(bytes.data() + 32, "PAY01");
    PutText(bytes.data() + 48, "V1.02-2024-01-31");
    PutText(bytes.data() + 64, "Acme Bank");
    PutText(bytes.data() + 96, "Card payments");
    dir.appInfoRecord[4].SetLoadTime("20240131235958");
    const std::uint8_t mainAddr[4] = {0x00, 0x12, 0xAB, 0xCD};
    const std::uint8_t eventAddr[4] = {0xFF, 0x00, 0x01, 0x02};
    dir.appInfoRecord[4].SetMainAddress(mainAddr);
    dir.appInfoRecord[4].SetEventAddress(eventAddr);
    // The parameter file comes first, so taking the first entry of owner 17 would give 55 instead
    // of 1,234,567.
    dir.fileEntries = {File(17, 4, "PAYAPP.PAR", 55), File(17, 1, "PAYAPP", 1234567)};

    // The second argument is the directory entry, not a list line: entry 4 exists only here, and
    // the list has a single line.
    ui::DispAppInfo dialog(dir, 4);
    auto* edit = dialog.findChild<QLineEdit*>(field);
    QVERIFY(edit != nullptr);
    QCOMPARE(edit->text(), shown);
    QVERIFY(edit->isReadOnly());
    auto* form = dialog.findChild<QFormLayout*>();
    QVERIFY(form != nullptr);
    // The caption is looked up through the form layout, so a right text on the wrong row fails.
    auto* caption = qobject_cast<QLabel*>(form->labelForField(edit));
    QVERIFY(caption != nullptr);
    QCOMPARE(caption->text(), label);
}

void TestDialogs::appInfoFrame() {
    AppDirectory dir = ThreeApps();
    ui::DispAppInfo dialog(dir, 0);
    QCOMPARE(dialog.windowTitle(), QString("Application Info"));
    QStringList groups;
    for (auto* group : dialog.findChildren<QGroupBox*>())
        groups << group->title();
    groups.sort();
    // Titles are sorted first because findChildren gives no order the test relies on. The spaces
    // around each title are part of the expected text.
    QCOMPARE(groups, QStringList({" Content ", " Parameter Files List "}));
    auto* paramSize = dialog.findChild<QLineEdit*>("paramSize");
    QVERIFY(paramSize != nullptr && paramSize->isReadOnly());

    auto* ok = dialog.findChild<QPushButton*>("okButton");
    QVERIFY(ok != nullptr);
    QCOMPARE(ok->text(), QString("Ok"));
    bool seen = false;
    // Armed before exec() because exec() blocks; the click happens from the timer inside the
    // dialog's own event loop.
    WhenModal([&](QWidget* modal) {
        seen = modal == &dialog;
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    // Only the Ok click can give Accepted: the guard in WhenModal rejects a dialog left open.
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QVERIFY(seen);
}

void TestDialogs::appInfoProgramSize_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<QString>("shown");
    QTest::newRow("one MiB") << true << quint32{1048576} << "1,048,576";
    QTest::newRow("empty file") << true << quint32{0} << "0";
    QTest::newRow("all bits set") << true << quint32{0xFFFFFFFF} << "-1";
    QTest::newRow("missing") << false << quint32{0} << "0";
}

void TestDialogs::appInfoProgramSize() {
    QFETCH(bool, present);
    QFETCH(quint32, size);
    QFETCH(QString, shown);

    AppDirectory dir = ThreeApps();
    // Names that merely start like the program's, and another program's file, must not count.
    dir.fileEntries = {File(1, 1, "LOYALTY", 777), File(3, 1, "PAYMENTS", 888),
                       File(3, 1, "PAYMEN", 999)};
    if (present) {
        dir.fileEntries.push_back(File(3, 1, "PAYMENT", size));
        dir.fileEntries.push_back(File(3, 1, "PAYMENT", 4242));  // only the first counts
    }
    // Entry 2 is PAYMENT, number 3. In the missing row no file matches, and the field shows "0".
    ui::DispAppInfo dialog(dir, 2);
    auto* edit = dialog.findChild<QLineEdit*>("fileSize");
    QVERIFY(edit != nullptr);
    QCOMPARE(edit->text(), shown);
}

void TestDialogs::appInfoParameterFiles() {
    AppDirectory dir = ThreeApps();
    // As shown here, owner-3 files of types 4 and 200 are listed in directory order; type 1 (the
    // program) and type 3 are not, and neither are other owners' files.
    dir.fileEntries = {
        File(3, 1, "PAYMENT", 100),      // the program itself
        File(3, 3, "PAYLOG", 200),       // type 3: not a parameter file
        File(3, 4, "PAY.PAR", 1048576),  // first parameter file
        File(1, 4, "LOYAL.PAR", 300),    // another application's
        File(3, 200, "PAY2.PAR", 0),     //
        File(0, 9, "SYSTEM.PAR", 400),   // the system's
        File(3, 4, "PAY3.PAR", 1234),    //
    };
    ui::DispAppInfo dialog(dir, 2);
    // Shown and exposed, so mouse clicks on the list land on real item rectangles.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* list = dialog.findChild<QListWidget*>("paramList");
    auto* size = dialog.findChild<QLineEdit*>("paramSize");
    QVERIFY(list != nullptr && size != nullptr);

    QStringList names;
    for (int i = 0; i < list->count(); ++i)
        names << list->item(i)->text();
    QCOMPARE(names, QStringList({"PAY.PAR", "PAY2.PAR", "PAY3.PAR"}));
    // The first parameter file starts selected, and its size is shown before any input.
    QCOMPARE(list->selectedItems().size(), 1);
    QCOMPARE(list->row(list->selectedItems().first()), 0);
    QCOMPARE(size->text(), QString("1,048,576"));

    // The size follows the selection, whether by mouse or by keyboard.
    ClickRow(list, 2, false);
    QCOMPARE(size->text(), QString("1,234"));
    // Row 1 is PAY2.PAR, whose size 0 shows as "0", telling it apart from an empty field.
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(list->row(list->selectedItems().first()), 1);
    QCOMPARE(size->text(), QString("0"));
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(size->text(), QString("1,048,576"));
}

void TestDialogs::appInfoWithoutParameterFiles() {
    AppDirectory dir = ThreeApps();
    dir.fileEntries = {File(3, 1, "PAYMENT", 100), File(3, 2, "PAYDATA", 50),
                       File(1, 5, "LOYAL.PAR", 300)};
    ui::DispAppInfo dialog(dir, 2);
    auto* list = dialog.findChild<QListWidget*>("paramList");
    auto* size = dialog.findChild<QLineEdit*>("paramSize");
    QVERIFY(list != nullptr && size != nullptr);
    QCOMPARE(list->count(), 0);
    // With no parameter files the size field is empty text, not "0"; the program size is still
    // found (100).
    QCOMPARE(size->text(), QString());
    QCOMPARE(dialog.findChild<QLineEdit*>("fileSize")->text(), QString("100"));
}

void TestDialogs::appInfoEntryPastDirectory() {
    // A stale index shows an empty dialog instead of reading past the directory.
    AppDirectory dir = ThreeApps();
    // System-owned files, one a nameless program file, must still yield no program size or
    // parameter list for an entry past the directory.
    dir.fileEntries = {File(0, 9, "SYSTEM.PAR", 400), File(0, 1, "", 5)};
    // 200 is past every entry ThreeApps fills.
    ui::DispAppInfo dialog(dir, 200);
    QCOMPARE(dialog.findChild<QLineEdit*>("appName")->text(), QString());
    QCOMPARE(dialog.findChild<QLineEdit*>("fileSize")->text(), QString("0"));
    QCOMPARE(dialog.findChild<QListWidget*>("paramList")->count(), 0);
}

// --- "Download Parameter File" ---

void TestDialogs::ownerListFilled_data() {
    QTest::addColumn<int>("currentListIndex");
    QTest::addColumn<int>("selected");
    QTest::newRow("first") << 0 << 0;
    QTest::newRow("last") << 2 << 2;
    QTest::newRow("just past the list") << 3 << 0;
    QTest::newRow("far past the list") << 7 << 0;
    QTest::newRow("none selected") << -1 << 0;
}

void TestDialogs::ownerListFilled() {
    QFETCH(int, currentListIndex);
    QFETCH(int, selected);

    const AppDirectory dir = ThreeApps();
    // Unlike DispAppInfo, this dialog takes a list line; the names come from each line's entry
    // through listEntries.
    ui::SelectPosApp dialog(dir, currentListIndex);
    QCOMPARE(dialog.windowTitle(), QString("Download Parameter File"));
    QStringList texts;
    for (auto* label : dialog.findChildren<QLabel*>())
        texts << label->text();
    QVERIFY(texts.contains("Which application does the parameter file belong to?"));

    auto* list = dialog.findChild<QListWidget*>("appList");
    QVERIFY(list != nullptr);
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QStringList names;
    for (int i = 0; i < list->count(); ++i)
        names << list->item(i)->text();
    // Information-block names in list order, not the window's names nor entry order.
    QCOMPARE(names, QStringList({"Payment", "Loyalty", "Top Up"}));
    // SelectedIndex reports the list line selected when the dialog opens.
    QCOMPARE(dialog.SelectedIndex(), selected);
    QCOMPARE(dialog.findChild<QPushButton*>("okButton")->text(), QString("&Ok"));
    QCOMPARE(dialog.findChild<QPushButton*>("cancelButton")->text(), QString("&Cancel"));
}

void TestDialogs::askOwner_data() {
    QTest::addColumn<int>("currentListIndex");
    QTest::addColumn<int>("clickRow");  // -1: no click
    QTest::addColumn<QString>("finish");
    QTest::addColumn<int>("answer");  // -1: nullopt
    QTest::newRow("ok on the preselected line") << 1 << -1 << "ok" << 1;
    QTest::newRow("ok after a click") << 0 << 2 << "ok" << 2;
    QTest::newRow("ok with the index past the list") << 7 << -1 << "ok" << 0;
    QTest::newRow("double click") << 0 << 2 << "double" << 2;
    QTest::newRow("cancel after a click") << 0 << 2 << "cancel" << -1;
    QTest::newRow("escape") << 2 << -1 << "escape" << -1;
}

void TestDialogs::askOwner() {
    QFETCH(int, currentListIndex);
    QFETCH(int, clickRow);
    QFETCH(QString, finish);
    QFETCH(int, answer);

    const AppDirectory dir = ThreeApps();
    bool acted = false;
    WhenModal([&](QWidget* modal) {
        auto* list = modal->findChild<QListWidget*>("appList");
        // Skips dialogs that are not this one. `acted` then stays false, the guard rejects the
        // dialog, and the check below fails.
        if (list == nullptr) return;
        acted = true;
        // A double click does its own first click in ClickRow, so the single click is skipped for
        // it.
        if (clickRow >= 0 && finish != "double") ClickRow(list, clickRow, false);
        if (finish == "ok")
            QTest::mouseClick(modal->findChild<QPushButton*>("okButton"), Qt::LeftButton);
        if (finish == "cancel") {
            QTest::mouseClick(modal->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
        }
        if (finish == "escape") QTest::keyClick(list, Qt::Key_Escape);
        if (finish == "double") ClickRow(list, clickRow, true);
    });
    // AskOwnerApplication runs the dialog modally with no parent; WhenModal acts inside that run.
    const std::optional<int> got = ui::AskOwnerApplication(dir, currentListIndex, nullptr);
    QVERIFY(acted);
    QCOMPARE(got.value_or(-1), answer);
    // Both checks are needed: value_or alone cannot tell a returned -1 from nullopt.
    QCOMPARE(got.has_value(), answer >= 0);
}

void TestDialogs::askOwnerEmptyList() {
    // An empty directory gives an empty list, so even Ok has no line to answer with.
    const AppDirectory dir;
    bool acted = false;
    WhenModal([&](QWidget* modal) {
        acted = true;
        QTest::mouseClick(modal->findChild<QPushButton*>("okButton"), Qt::LeftButton);
    });
    QCOMPARE(ui::AskOwnerApplication(dir, 0, nullptr), std::optional<int>());
    QVERIFY(acted);
}

// --- Super password ---

void TestDialogs::passwordDialogLook() {
    ui::InputPwd dialog;
    QCOMPARE(dialog.windowTitle(), QString("Please Enter Super Password"));
    // The title bar offers no close button, so Cancel and Escape are the only ways out.
    QVERIFY(!(dialog.windowFlags() & Qt::WindowCloseButtonHint));
    auto* edit = dialog.findChild<QLineEdit*>("passwordEdit");
    auto* ok = dialog.findChild<QPushButton*>("okButton");
    auto* cancel = dialog.findChild<QPushButton*>("cancelButton");
    QVERIFY(edit != nullptr && ok != nullptr && cancel != nullptr);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    // At most 8 characters; with Password echo mode nothing typed is shown.
    QCOMPARE(edit->maxLength(), 8);
    QCOMPARE(ok->text(), QString("&Ok"));
    QCOMPARE(cancel->text(), QString("&Cancel"));
    QVERIFY(ok->isDefault());
    // Ok starts disabled because the field starts empty.
    QVERIFY(!ok->isEnabled());
}

void TestDialogs::passwordOkFollowsLength() {
    ui::InputPwd dialog;
    dialog.show();
    auto* edit = dialog.findChild<QLineEdit*>("passwordEdit");
    auto* ok = dialog.findChild<QPushButton*>("okButton");
    // Ok stays off at three characters, turns on at the fourth and goes off again after Backspace.
    QTest::keyClicks(edit, "abc");
    QCOMPARE(edit->text(), QString("abc"));
    QVERIFY(!ok->isEnabled());
    QTest::keyClick(edit, 'd');
    QVERIFY(ok->isEnabled());
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QString("abc"));
    QVERIFY(!ok->isEnabled());
    // Return on the disabled default button neither closes nor complains.
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    // No warning box came up; the dialog itself was only shown, not run modally.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void TestDialogs::passwordAccepted_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("finish");
    QTest::addColumn<QString>("password");
    QTest::newRow("four characters") << "abcd"
                                     << "click"
                                     << "abcd";
    QTest::newRow("eight characters") << "Ab1 #x9!"
                                      << "click"
                                      << "Ab1 #x9!";
    // The ninth character is dropped by the length limit, not refused at Ok.
    QTest::newRow("ninth not taken") << "123456789"
                                     << "click"
                                     << "12345678";
    // Return triggers the default Ok button, once four or more characters have enabled it.
    QTest::newRow("return key") << "97531"
                                << "return"
                                << "97531";
}

void TestDialogs::passwordAccepted() {
    QFETCH(QString, typed);
    QFETCH(QString, finish);
    QFETCH(QString, password);

    bool acted = false;
    WhenModal([&](QWidget* modal) {
        auto* edit = modal->findChild<QLineEdit*>("passwordEdit");
        if (edit == nullptr) return;
        acted = true;
        QTest::keyClicks(edit, typed);
        if (finish == "click") {
            QTest::mouseClick(modal->findChild<QPushButton*>("okButton"), Qt::LeftButton);
        } else {
            QTest::keyClick(edit, Qt::Key_Return);
        }
    });
    // Returns nullopt when cancelled, otherwise the typed text as bytes.
    const std::optional<std::string> got = ui::AskSuperPassword(nullptr);
    QVERIFY(acted);
    QVERIFY(got.has_value());
    QCOMPARE(QString::fromStdString(*got), password);
}

void TestDialogs::passwordCancelled_data() {
    QTest::addColumn<QString>("finish");
    QTest::newRow("cancel button") << "cancel";
    QTest::newRow("escape") << "escape";
}

void TestDialogs::passwordCancelled() {
    QFETCH(QString, finish);

    bool acted = false;
    WhenModal([&](QWidget* modal) {
        auto* edit = modal->findChild<QLineEdit*>("passwordEdit");
        if (edit == nullptr) return;
        acted = true;
        QTest::keyClicks(edit, "secret12");
        if (finish == "cancel") {
            QTest::mouseClick(modal->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
        } else {
            QTest::keyClick(edit, Qt::Key_Escape);
        }
        // Still open means neither way closed it; the guard rejects it, so say so here.
        QVERIFY(!modal->isVisible());
    });
    QCOMPARE(ui::AskSuperPassword(nullptr), std::optional<std::string>());
    QVERIFY(acted);
}

void TestDialogs::passwordTooShortKeepsDialog() {
    ui::InputPwd dialog;
    dialog.show();
    // Three characters leave Ok disabled, so accept() is called directly below to reach the length
    // check behind the button.
    QTest::keyClicks(dialog.findChild<QLineEdit*>("passwordEdit"), "abc");

    QString text;
    QString caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // The warning box is modal inside accept(); the handler records its text, caption and icon and
    // closes it.
    WhenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) return;
        text = box->text();
        caption = box->windowTitle();
        icon = box->icon();
        box->accept();
    });
    // accept() runs the check, shows the warning and returns without closing.
    dialog.accept();

    QCOMPARE(text, QString("Password should longer than 4 characters!"));
    QCOMPARE(caption, QString("ERROR"));
    QCOMPARE(icon, QMessageBox::Warning);
    QVERIFY(dialog.isVisible());
    // The result stays Rejected and Result() stays empty, so a short password is never handed out.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(dialog.Result().isEmpty());
}

void TestDialogs::passwordKeepsToLatin1() {
    // One byte per character: what Latin-1 cannot hold is refused as it is typed.
    bool acted = false;
    WhenModal([&](QWidget* modal) {
        auto* edit = modal->findChild<QLineEdit*>("passwordEdit");
        if (edit == nullptr) return;
        acted = true;
        // Key events carry the text directly. The euro sign and the CJK character fall outside
        // Latin-1 and are refused; é is inside and kept.
        for (const QString& piece : {QString("ab"), QString::fromUtf8("\u20ac"), QString("cd"),
                                     QString::fromUtf8("\u00e9"), QString::fromUtf8("\u4e2d")}) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, piece);
            QApplication::sendEvent(edit, &press);
        }
        QCOMPARE(edit->text(), QString::fromUtf8("abcd\u00e9"));
        QTest::mouseClick(modal->findChild<QPushButton*>("okButton"), Qt::LeftButton);
    });
    const std::optional<std::string> got = ui::AskSuperPassword(nullptr);
    QVERIFY(acted);
    // é comes back as the single Latin-1 byte 0xE9, one byte per character.
    QCOMPARE(got, std::optional<std::string>("abcd\xE9"));
}

// --- FlatButton ---

void TestDialogs::flatIconsLoad() {
    const QIcon folder = ui::OpenFolderIcon();
    // The folder icon comes from the compiled-in resources; its existence is checked at this path.
    QVERIFY(QFile::exists(":/icons/folder-open-32.png"));
    const QPixmap pixmap = folder.pixmap(32, 32);
    QVERIFY(!pixmap.isNull());
    QCOMPARE(pixmap.size(), QSize(32, 32));

    const QIcon program = ui::ProgramIcon();
    // At each size the program icon must render at that size with at least one pixel not fully
    // transparent.
    for (const int side : {16, 22, 32}) {
        const QImage image = program.pixmap(side, side).toImage();
        QVERIFY2(!image.isNull(), qPrintable(QString::number(side)));
        QCOMPARE(image.size(), QSize(side, side));
        bool opaque = false;
        for (int y = 0; y < side && !opaque; ++y) {
            for (int x = 0; x < side && !opaque; ++x)
                opaque = qAlpha(image.pixel(x, y)) > 0;
        }
        QVERIFY2(opaque, qPrintable(QString::number(side)));
    }
}

void TestDialogs::flatHoverAndFocus() {
    ui::FlatButton button;
    QVERIFY(!button.MouseOver());
    Hover(&button);
    QVERIFY(button.MouseOver());
    // Leaving clears MouseOver, and so does losing focus while the pointer is still over it.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    QVERIFY(!button.MouseOver());

    Hover(&button);
    QFocusEvent focusOut(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&button, &focusOut);
    QVERIFY(!button.MouseOver());

    // Still a push button: a click reaches whoever listens.
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&clicks] { ++clicks; });
    // Sized so the click at (20, 20) lands inside the button.
    button.resize(40, 40);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(clicks, 1);
}

void TestDialogs::flatMouseMove_data() {
    QTest::addColumn<bool>("overBefore");
    QTest::addColumn<bool>("leftDown");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<bool>("overAfter");
    QTest::newRow("move inside marks") << false << false << QPoint(10, 10) << true;
    // A move with the left button held does not mark a button that was not already under the
    // pointer.
    QTest::newRow("drag from elsewhere ignored") << false << true << QPoint(10, 10) << false;
    QTest::newRow("move inside keeps") << true << false << QPoint(10, 10) << true;
    QTest::newRow("move out clears") << true << false << QPoint(50, 10) << false;
    // Dragging out still clears it.
    QTest::newRow("drag out clears") << true << true << QPoint(10, -1) << false;
    // On a 40 by 40 button pixels 0 to 39 are inside, so 39 counts and 40 does not.
    QTest::newRow("edge pixel is inside") << true << false << QPoint(39, 39) << true;
    QTest::newRow("one past the edge is out") << true << false << QPoint(40, 39) << false;
}

void TestDialogs::flatMouseMove() {
    QFETCH(bool, overBefore);
    QFETCH(bool, leftDown);
    QFETCH(QPoint, pos);
    QFETCH(bool, overAfter);

    ui::FlatButton button;
    button.resize(40, 40);
    if (overBefore) Hover(&button);
    QCOMPARE(button.MouseOver(), overBefore);
    const Qt::MouseButtons buttons = leftDown ? Qt::LeftButton : Qt::NoButton;
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), QPointF(pos), Qt::NoButton, buttons,
                     Qt::NoModifier);
    QApplication::sendEvent(&button, &move);
    QCOMPARE(button.MouseOver(), overAfter);
}

void TestDialogs::flatPainting_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("hover");
    QTest::addColumn<bool>("down");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("frame");  // none, raised, sunken
    QTest::addColumn<QString>("icon");   // in, out, grey
    QTest::addColumn<QPoint>("iconAt");
    // A 32-pixel icon in 40 pixels sits at (40-32)/2 = 4. Pressing shifts it one pixel right and
    // down to (5, 5).
    QTest::newRow("rest") << QSize(40, 40) << false << false << true << "none"
                          << "out" << QPoint(4, 4);
    QTest::newRow("hover") << QSize(40, 40) << true << false << true << "raised"
                           << "in" << QPoint(4, 4);
    QTest::newRow("pressed") << QSize(40, 40) << true << true << true << "sunken"
                             << "in" << QPoint(5, 5);
    QTest::newRow("pressed, pointer gone") << QSize(40, 40) << false << true << true << "sunken"
                                           << "in" << QPoint(5, 5);
    // 41 by 37 gives (41-32)/2 = 4 and (37-32)/2 = 2: halves are rounded down.
    QTest::newRow("odd size centres down") << QSize(41, 37) << true << false << true << "raised"
                                           << "in" << QPoint(4, 2);
    // Disabled: no frame even under the pointer, and a greyed icon.
    QTest::newRow("disabled under the pointer") << QSize(40, 40) << true << false << false << "none"
                                                << "grey" << QPoint(4, 4);
}

void TestDialogs::flatPainting() {
    QFETCH(QSize, size);
    QFETCH(bool, hover);
    QFETCH(bool, down);
    QFETCH(bool, enabled);
    QFETCH(QString, frame);
    QFETCH(QString, icon);
    QFETCH(QPoint, iconAt);

    ui::FlatButton button;
    button.setPalette(TestPalette());
    button.SetFlatIcon(SolidIcon(kIconIn), SolidIcon(kIconOut));
    button.resize(size);
    // Hover goes first, then down and enabled. The check below shows MouseOver is kept through
    // disabling.
    if (hover) Hover(&button);
    button.setDown(down);
    button.setEnabled(enabled);
    QCOMPARE(button.MouseOver(), hover);
    // grab() renders the widget to a pixmap whether or not it is shown.
    const QImage image = button.grab().toImage();
    QCOMPARE(image.size(), size);
    auto at = [&image](int x, int y) { return image.pixelColor(x, y); };

    const int right = size.width() - 1;
    const int bottom = size.height() - 1;
    QColor topLeft = kFace;
    QColor bottomRight = kFace;
    // The top and left edges take one colour, the right and bottom edges the other. The top-right
    // and bottom-left corners belong to the bottom-right colour.
    if (frame == "raised") {
        topLeft = kLight;
        bottomRight = kDark;
    } else if (frame == "sunken") {
        topLeft = kDark;
        bottomRight = kLight;
    }
    QCOMPARE(at(0, 0), topLeft);
    QCOMPARE(at(right / 2, 0), topLeft);
    QCOMPARE(at(0, bottom / 2), topLeft);
    QCOMPARE(at(right, bottom), bottomRight);
    QCOMPARE(at(right / 2, bottom), bottomRight);
    QCOMPARE(at(right, bottom / 2), bottomRight);
    QCOMPARE(at(right, 0), bottomRight);
    QCOMPARE(at(0, bottom), bottomRight);
    // Inside the frame, around the icon: the face colour.
    QCOMPARE(at(1, 1), kFace);
    // The pixel just before the icon's square and the one just past its 32 by 32 extent are face
    // colour, pinning the icon to exactly iconAt.
    QCOMPARE(at(iconAt.x() - 1, iconAt.y() - 1), kFace);
    QCOMPARE(at(iconAt.x() + 32, iconAt.y() + 32), kFace);

    const QColor first = at(iconAt.x(), iconAt.y());
    const QColor last = at(iconAt.x() + 31, iconAt.y() + 31);
    // Equal first and last pixels show the whole square was painted at iconAt with one colour.
    QCOMPARE(first, last);
    if (icon == "grey") {
        // Grey must differ from both icons and from the face, so a missing or undimmed icon fails.
        QVERIFY(first != kIconIn && first != kIconOut && first != kFace);
    } else {
        QCOMPARE(first, icon == "in" ? kIconIn : kIconOut);
    }
}

void TestDialogs::flatSingleIconServesBoth() {
    ui::FlatButton button;
    button.setPalette(TestPalette());
    // With one icon given, it serves both at rest and under the pointer; (20, 20) lies inside the
    // icon square at 4 to 35.
    button.SetFlatIcon(SolidIcon(kIconIn));
    button.resize(40, 40);
    QCOMPARE(button.grab().toImage().pixelColor(20, 20), kIconIn);
    Hover(&button);
    QCOMPARE(button.grab().toImage().pixelColor(20, 20), kIconIn);
}

void TestDialogs::flatDrawsNoFocusRectangle() {
    QWidget window;
    // Owned by the window and destroyed with it.
    auto* button = new ui::FlatButton(&window);
    button->setPalette(TestPalette());
    button->SetFlatIcon(ui::OpenFolderIcon());
    button->setGeometry(0, 0, 40, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage plain = button->grab().toImage();
    // The window is activated so setFocus takes effect; QTRY_VERIFY waits until focus arrives.
    window.activateWindow();
    button->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(button->hasFocus());
    // The image with focus must match the one without, pixel for pixel: no focus rectangle is
    // drawn.
    QCOMPARE(button->grab().toImage(), plain);
}

// QTEST_MAIN builds the application object and runs every private slot, each data slot before its
// test.
QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
