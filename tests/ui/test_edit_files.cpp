// The Edit Files tab's dialogs, the key generator and the parameter file editor, driven as an
// operator would on the offscreen platform; what they write is compared byte for byte with what
// dorvanes-cli writes for the same keys and records.
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/key_file.h"
#include "ui/create_key_dlg.h"
#include "ui/dorvanes_dlg.h"
#include "ui/edit_para_file.h"
#include "ui/flat_button.h"

namespace ui = dorvanes::ui;
using dorvanes::KeyRecord;

namespace {

// Acts on the next modal window once it is up (for about five seconds), then makes sure a dialog
// left open by a failed check does not hang the test.
void WhenModal(std::function<void(QWidget*)> act) {
    // The timer is parented to the application, so it outlives this call. It only fires once the
    // caller's next blocking call runs an event loop, such as the exec of the dialog the test is
    // about to open.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    // The counter is shared so that it stays the same across copies of the lambda that Qt holds.
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
        QWidget* modal = QApplication::activeModalWidget();
        // The counter grows only on ticks with no modal window. At one tick every 10 ms, 500 ticks
        // is the five-second limit.
        if (modal == nullptr && ++*tries < 500) return;
        // The timer stops before acting because `act` may open a nested modal whose event loop
        // would fire this timer again.
        timer->stop();
        timer->deleteLater();
        if (modal == nullptr) return;
        // The QPointer becomes null if `act` destroys the widget, so the check below never reaches
        // a deleted dialog.
        QPointer<QWidget> guard(modal);
        act(modal);
        // A dialog still visible here means `act` left it open, for example when a QVERIFY
        // returned early. Rejecting it ends its exec so the test goes on.
        if (auto* dialog = qobject_cast<QDialog*>(guard.data()); dialog && dialog->isVisible())
            dialog->reject();
    });
    timer->start();
}

// A file that cannot be opened reads as empty. Tests use this to compare a missing file with empty
// expected content.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A fixture that was not fully written would make every later comparison meaningless, so the
    // whole run stops instead.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Copies the format library's byte vector into a QByteArray so it can be compared with file
// contents.
QByteArray Bytes(const std::vector<std::uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// What dorvanes-cli leaves in `out` after `args`; empty when it failed.
QByteArray CliWrites(const QStringList& args, const QString& out) {
    // The program path comes from the DORVANES_CLI macro given to the build.
    QProcess cli;
    cli.start(DORVANES_CLI, args);
    // A run that times out after 60 s, crashes or exits non-zero logs its stderr and yields an
    // empty array. Callers check for that with QVERIFY(!cli.isEmpty()).
    if (!cli.waitForFinished(60000) || cli.exitStatus() != QProcess::NormalExit ||
        cli.exitCode() != 0) {
        qWarning("dorvanes-cli %s: %s", qPrintable(args.join(' ')),
                 cli.readAllStandardError().constData());
        return {};
    }
    // The result is the file at `out`, not the program's output streams.
    return ReadFile(out);
}

// 128-byte parameter records, each name and content zero-filled after its text.
QByteArray Records(const std::vector<std::pair<QByteArray, QByteArray>>& records) {
    QByteArray file;
    for (const auto& [name, content] : records) {
        // The name starts at byte 0 and the content at byte 8, so a name has 8 bytes and a content
        // 120. For {"P1", "value 1"}, bytes 0–1 are "P1", bytes 8–14 are "value 1" and the rest
        // are zero.
        QByteArray record(128, '\0');
        record.replace(0, name.size(), name);
        record.replace(8, content.size(), content);
        file += record;
    }
    return file;
}

// n records "P1".."Pn" with contents "value 1".."value n".
QByteArray Numbered(int n) {
    std::vector<std::pair<QByteArray, QByteArray>> records;
    for (int i = 1; i <= n; ++i)
        records.emplace_back("P" + QByteArray::number(i), "value " + QByteArray::number(i));
    return Records(records);
}

std::array<std::uint8_t, 8> KeyOf(int seed) {
    std::array<std::uint8_t, 8> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(seed * 16 + static_cast<int>(i) + 1);
    return key;
}

QString Hex(const std::array<std::uint8_t, 8>& key) {
    // Two hex digits per byte in key order, so KeyOf(1) becomes "1112131415161718".
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(key.data()), 8).toHex());
}

// Builds the expected key file bytes with the format library from an index-to-key map, so expected
// files do not depend on the dialog.
QByteArray KeyFile(const std::map<int, std::array<std::uint8_t, 8>>& keys) {
    std::map<int, KeyRecord> records;
    for (const auto& [index, key] : keys)
        records[index] = KeyRecord::Make(key, index);
    return Bytes(dorvanes::BuildKeyFile(records));
}

// The dialogs' file dialogs and message boxes, answered from lists and recorded.
struct Prompts {
    // Each open prompt takes the first entry. An empty list returns a null QString, which the
    // dialogs read as a cancel.
    QStringList opens;  // what the next open dialogs return; none left: cancelled
    QStringList saves;  // the same for save dialogs
    QList<bool> yes;    // the answers to the next questions; none left: No
    QStringList openFilters;
    QStringList saveRequests;  // "filter|extension"
    QStringList messages;      // "caption|text"
    QStringList questions;     // "caption|text"
    QList<QMessageBox::Icon> questionIcons;

    // The lambdas capture `this`, so the Prompts object must outlive every dialog given the
    // result.
    ui::FilePrompts Make() {
        ui::FilePrompts p;
        p.openFile = [this](const QString& filter) {
            openFilters << filter;
            // takeFirst consumes the answers in the order the test queued them.
            return opens.isEmpty() ? QString() : opens.takeFirst();
        };
        p.saveFile = [this](const QString& filter, const QString& extension) {
            saveRequests << filter + "|" + extension;
            return saves.isEmpty() ? QString() : saves.takeFirst();
        };
        // Message icons are not recorded; only questions keep theirs, in questionIcons.
        p.message = [this](const QString& caption, const QString& text, QMessageBox::Icon) {
            messages << caption + "|" + text;
        };
        p.askYesNo = [this](const QString& caption, const QString& text, QMessageBox::Icon icon,
                            QMessageBox::StandardButton) {
            questions << caption + "|" + text;
            questionIcons << icon;
            // The short-circuit takes an answer only when one is queued. An empty list answers No.
            return !yes.isEmpty() && yes.takeFirst();
        };
        return p;
    }
};

// The "caption|text" form in which Prompts records both messages and questions.
const QString kSaveQuestion = "Remarks|Save the modified content?";

// A key generator with recorded prompts, on screen.
struct KeyRig {
    // Declared before `dialog`, so it is built first and destroyed last, and outlives the lambdas
    // the dialog holds.
    Prompts prompts;
    ui::CreateKeyDlg dialog;

    KeyRig() {
        // Set before show, so no real file dialog or message box can appear.
        dialog.SetPrompts(prompts.Make());
        dialog.show();
        // The window must be active for the hasFocus checks and typed keys to reach the fields.
        dialog.activateWindow();
        (void)QTest::qWaitForWindowActive(&dialog);
    }
    template <class T = QLineEdit>
    T* Get(const char* name) {
        // Children are found by objectName. A missing one stops the run because no check could
        // continue.
        T* child = dialog.findChild<T*>(name);
        if (child == nullptr) qFatal("the key generator has no %s", name);
        return child;
    }
    QLineEdit* Index() { return Get("index"); }
    // Types the key into First and Second, and the index when one is given.
    void TypeKey(const QString& first, const QString& second, const QString& index = QString()) {
        // A default QString() is null and leaves the index as it is. An explicit "" is empty but
        // not null, so the field is cleared and nothing is typed.
        if (!index.isNull()) {
            Index()->clear();
            // keyClicks goes through the field's validator and length limit character by
            // character, as typing does.
            QTest::keyClicks(Index(), index);
        }
        QTest::keyClicks(Get("first"), first);
        QTest::keyClicks(Get("second"), second);
    }
    void Press(const char* button) { Get<QPushButton>(button)->click(); }
    // Adds a key as the operator does: typed twice, then Add.
    void AddKey(const std::array<std::uint8_t, 8>& key, int index) {
        // The same hex typed into both fields, so the pair always matches.
        TypeKey(Hex(key), Hex(key), QString::number(index));
        Press("add");
    }
};

// A parameter file editor with recorded prompts, on screen.
struct ParamRig {
    Prompts prompts;
    // Declared after `prompts` for the same lifetime reason as in KeyRig.
    ui::EditParaFile_1 dialog;

    ParamRig() {
        dialog.SetPrompts(prompts.Make());
        dialog.show();
        dialog.activateWindow();
        (void)QTest::qWaitForWindowActive(&dialog);
    }
    template <class T = QLineEdit>
    T* Get(const QString& name) {
        T* child = dialog.findChild<T*>(name);
        if (child == nullptr) qFatal("the editor has no %s", qPrintable(name));
        return child;
    }
    // `row` is the on-screen row, 0 to 9, not the record number. The record shown is Top() + row.
    QLineEdit* Name(int row) { return Get(QString("name%1").arg(row)); }
    QLineEdit* Content(int row) { return Get(QString("content%1").arg(row)); }
    QString Number(int row) { return Get<QLabel>(QString("number%1").arg(row))->text(); }
    QString Length(int row) { return Get<QLabel>(QString("length%1").arg(row))->text(); }
    QPushButton* Save() { return Get<QPushButton>("save"); }
    QScrollBar* Scroll() { return Get<QScrollBar>("scroll"); }
    void Open(const QString& path) {
        // The path is queued before the click so the open prompt returns it.
        prompts.opens << path;
        Get<QPushButton>("browse")->click();
    }
    // Replaces a field's text by typing, as the operator does.
    void Retype(QLineEdit* field, const QString& text) {
        // Select all, then Delete, then type: the field sees keystrokes, and an empty `text` just
        // deletes.
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    }
    void ScrollTo(int top) {
        // Moving the scroll bar must move the editor's first shown record with it, which the next
        // check confirms.
        Scroll()->setValue(top);
        QCOMPARE(dialog.Top(), top);
    }
    // A wheel turn of `delta` over the point `at` of the dialog.
    void Wheel(QPoint at, int delta, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
        // The angle delta is (0, delta). By Qt's convention a positive value is a turn away from
        // the user and 120 is one notch. The pixel delta stays zero.
        QWheelEvent event(at, dialog.mapToGlobal(at), QPoint(), QPoint(0, delta), buttons,
                          modifiers, Qt::NoScrollPhase, false);
        // Sent to the dialog itself rather than to the child under the point, so the dialog must
        // decide from the position whether it is over the rows.
        QApplication::sendEvent(&dialog, &event);
    }
    // The widget's centre in dialog coordinates, for use as a wheel position.
    QPoint CentreOf(QWidget* widget) { return widget->mapTo(&dialog, widget->rect().center()); }
};

}  // namespace

class TestEditFiles : public QObject {
    Q_OBJECT

  private slots:
    // Runs before each test function. The directory is created once for the whole test object, so
    // files from earlier tests stay in it.
    void init() { QVERIFY(dir_.isValid()); }

    // --- Key Generator ---
    void keyLook();
    void keyIndexField_data();
    void keyIndexField();
    void keyRefusals_data();
    void keyRefusals();
    void keyAddAndReplace();
    void keySaveAsWritesWhatTheCliWrites();
    void keySaveAsRefusals();
    void keyBrowseShowsSummaryAndAddsToTheFile();
    void keyBrowseFailureKeepsPathAndTable();
    void keyBrowseNotAKeyFileAsksBeforeOverwriting();
    void keyFileWithKeysPastOneHundredKeepsThem();
    void keyEnterNeverClosesAndExitAsks();
    void keyBrowseWhileModifiedAsks();

    // --- Parameter file editor ---
    void paramLook();
    void paramScroll_data();
    void paramScroll();
    void paramScrollKeepsModifiedAndSave();
    void paramWheel_data();
    void paramWheel();
    void paramTypingWritesTheShownRecord();
    void paramSaveWritesWhatTheCliWrites();
    void paramEmptiedNameRemovesOnlyThatRecord();
    void paramFiveHundredRecordsAskBeforeSaving();
    void paramFullWidthFieldsAreShownNotChanged();
    void paramBrowseFailuresKeepPathAndTable_data();
    void paramBrowseFailuresKeepPathAndTable();
    void paramExitAndBrowseAskFirst();

    // --- The real dialogs and the window ---
    void standardSaveDialogAddsExtensionAndConfirms();
    void standardQuestionOnExit();
    void windowOpensBothDialogsModally();

  private:
    // Every test file lives in the shared temporary directory, which is removed when the test
    // object is destroyed.
    QString Path(const QString& name) const { return dir_.filePath(name); }
    QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Key Generator

void TestEditFiles::keyLook() {
    KeyRig rig;
    QCOMPARE(rig.dialog.windowTitle(), QString("Key Generator"));
    // findChild returns the first group box, which must carry the file selector's title.
    QCOMPARE(rig.dialog.findChild<QGroupBox*>()->title(), QString(" Select File "));
    QStringList labels;
    for (QLabel* label : rig.dialog.findChildren<QLabel*>())
        labels << label->text();
    for (const char* text : {"Index No.:", "First:", "Second:"})
        QVERIFY2(labels.contains(text), text);
    const std::pair<const char*, const char*> buttons[] = {
        {"add", "Add"}, {"start", "&Start"}, {"saveAs", "S&ave as"}, {"exit", "E&xit"}};
    // Each button is checked by object name and text, including the & mnemonic.
    for (const auto& [name, text] : buttons) {
        auto* button = rig.Get<QPushButton>(name);
        QCOMPARE(button->text(), QString(text));
        // With neither default nor autoDefault, Enter cannot click any of them.
        // keyEnterNeverClosesAndExitAsks relies on this.
        QVERIFY(!button->isDefault() && !button->autoDefault());
    }
    for (const char* field : {"first", "second"}) {
        QCOMPARE(rig.Get(field)->echoMode(), QLineEdit::Password);
        // 16 hex digits are the 8 bytes of a key.
        QCOMPARE(rig.Get(field)->maxLength(), 16);
    }
    // Three characters are enough for indexes 1 to 100.
    QCOMPARE(rig.Index()->maxLength(), 3);
    QCOMPARE(rig.Index()->text(), QString("1"));
    QVERIFY(rig.Get("path")->isReadOnly());
    QVERIFY(rig.Get("path")->text().isEmpty());
    QVERIFY(rig.Get<ui::FlatButton>("browse")->isEnabled());
    // The dialog opens with the cursor in First.
    QVERIFY(rig.Get("first")->hasFocus());
}

void TestEditFiles::keyIndexField_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("pasted");  // set at once, as a paste does
    QTest::addColumn<QString>("shown");
    QTest::newRow("1") << "1" << false << "1";
    QTest::newRow("100") << "100" << false << "100";
    QTest::newRow("101 is emptied") << "101" << false << "";
    QTest::newRow("0 is emptied") << "0" << false << "";
    QTest::newRow("letters are emptied") << "ab" << false << "";
    // The leading '-' is refused on its own as it is typed, and the "5" after it is kept.
    QTest::newRow("a typed sign is emptied first") << "-5" << false << "5";
    // setText puts the whole string in at once, and QLineEdit does not run its validator on
    // setText.
    QTest::newRow("a pasted -5 stays") << "-5" << true << "-5";
    // The fourth character is stopped by the three-character limit, leaving "100".
    QTest::newRow("at most three characters") << "1000" << false << "100";
}

void TestEditFiles::keyIndexField() {
    QFETCH(QString, typed);
    QFETCH(bool, pasted);
    QFETCH(QString, shown);
    KeyRig rig;
    rig.Index()->clear();
    if (pasted) {
        rig.Index()->setText(typed);
    } else {
        QTest::keyClicks(rig.Index(), typed);
    }
    QCOMPARE(rig.Index()->text(), shown);
}

void TestEditFiles::keyRefusals_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("index");  // pasted into the field
    QTest::addColumn<QString>("message");
    const QString key = "0123456789ABCDEF";
    // left(15) is one digit short of a full key.
    QTest::newRow("first short") << key.left(15) << key << "2"
                                 << "Length Error !";
    QTest::newRow("second short") << key << key.left(15) << "2"
                                  << "Length Error !";
    QTest::newRow("not the same") << key << "0123456789ABCDEE"
                                  << "2"
                                  << "Input Error !";
    QTest::newRow("same but for case") << key << key.toLower() << "2"
                                       << "Input Error !";
    // A letter that is not hexadecimal cannot be typed, so the key is one digit short.
    QTest::newRow("not hexadecimal") << "0123456789ABCDEG"
                                     << "0123456789ABCDEG"
                                     << "2"
                                     << "Length Error !";
    // "" is put into the index field, so the key is complete but has no index.
    QTest::newRow("no index") << key << key << ""
                              << "Input Error !";
    QTest::newRow("negative index") << key << key << "-5"
                                    << "Input Error !";
}

void TestEditFiles::keyRefusals() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, index);
    QFETCH(QString, message);
    KeyRig rig;
    // One key is already in the table, so `before` shows that a refused Add changes nothing.
    rig.AddKey(KeyOf(1), 1);
    const QByteArray before = Bytes(rig.dialog.Table().FileBytes());
    // No index is passed, so the index field is not typed into here; setText below fills it.
    rig.TypeKey(first, second);
    const QString typedFirst = rig.Get("first")->text();
    // setText places values typing could not give, such as "-5" or an empty field.
    rig.Index()->setText(index);
    rig.Press("add");
    // Exactly one message and no question: a refusal asks nothing.
    QCOMPARE(rig.prompts.messages, QStringList{"Remarks|" + message});
    QVERIFY(rig.prompts.questions.isEmpty());
    QCOMPARE(Bytes(rig.dialog.Table().FileBytes()), before);
    // The typed text stays so the operator can correct it.
    QCOMPARE(rig.Get("first")->text(), typedFirst);
    QCOMPARE(rig.Index()->text(), index);
}

void TestEditFiles::keyAddAndReplace() {
    KeyRig rig;
    rig.AddKey(KeyOf(1), 1);
    QCOMPARE(rig.dialog.Table().Count(), std::size_t{1});
    // After an Add, the index moves to the one after the key added: 1 becomes 2.
    QCOMPARE(rig.Index()->text(), QString("2"));  // the next index
    QVERIFY(rig.Get("first")->text().isEmpty() && rig.Get("second")->text().isEmpty());
    QVERIFY(rig.Get("first")->hasFocus());

    rig.AddKey(KeyOf(2), 100);
    // Index 100 is accepted, but the next one, 101, is past the field's range.
    QCOMPARE(rig.Index()->text(), QString());  // 101 is emptied at once

    // The same index again: No keeps the key and what was typed; Yes replaces, count unchanged.
    rig.TypeKey(Hex(KeyOf(3)), Hex(KeyOf(3)), "1");
    rig.Press("add");
    // The yes list is empty, so this first Add with index 1 is answered No.
    QCOMPARE(rig.prompts.questions, QStringList{"Dorvanes|The Key exist,update it!"});
    QCOMPARE(rig.prompts.questionIcons.front(), QMessageBox::NoIcon);
    // Records() is keyed by index, so at(1) is the key stored under index 1.
    QCOMPARE(rig.dialog.Table().Records().at(1).bytes, KeyRecord::Make(KeyOf(1), 1).bytes);
    QCOMPARE(rig.Get("first")->text(), Hex(KeyOf(3)));
    rig.prompts.yes << true;
    rig.Press("add");
    QCOMPARE(rig.dialog.Table().Records().at(1).bytes, KeyRecord::Make(KeyOf(3), 1).bytes);
    QCOMPARE(rig.dialog.Table().Count(), std::size_t{2});
    // After the replacement, the next index is again the one after 1.
    QCOMPARE(rig.Index()->text(), QString("2"));
    QVERIFY(rig.prompts.messages.isEmpty());

    // Start empties the table and resets the index. An emptied table does not count as unsaved.
    rig.Press("start");
    QCOMPARE(rig.dialog.Table().Count(), std::size_t{0});
    QCOMPARE(rig.Index()->text(), QString("1"));
    QVERIFY(!rig.dialog.Unsaved());
}

void TestEditFiles::keySaveAsWritesWhatTheCliWrites() {
    KeyRig rig;
    rig.AddKey(KeyOf(1), 1);
    // Lower case is the same key.
    rig.TypeKey(Hex(KeyOf(3)).toLower(), Hex(KeyOf(3)).toLower(), "3");
    rig.Press("add");
    // The third key is still in the fields: Save as adds it first.
    rig.TypeKey(Hex(KeyOf(5)), Hex(KeyOf(5)), "5");
    // No path is set yet, so Save as must ask for one with the queued answer.
    const QString path = Path("made.key");
    rig.prompts.saves << path;
    rig.Press("saveAs");
    // The save prompt gets the key file filter and the extension "key".
    QCOMPARE(rig.prompts.saveRequests, QStringList{"KEY FILE (*.key)|key"});
    QVERIFY(rig.prompts.messages.isEmpty());
    QCOMPARE(rig.Get("path")->text(), path);
    QVERIFY(!rig.dialog.Unsaved());

    const QString other = Path("cli.key");
    // The CLI is given the same three keys under the same indexes, written to a second file.
    const QByteArray cli = CliWrites({"keyfile", "create", other, "--key", "1=" + Hex(KeyOf(1)),
                                      "--key", "3=" + Hex(KeyOf(3)), "--key", "5=" + Hex(KeyOf(5))},
                                     other);
    QVERIFY(!cli.isEmpty());
    QCOMPARE(ReadFile(path), cli);
    QCOMPARE(cli.size(), 12 + 56);  // five records, two of them empty, padded to 56 bytes

    // A path already set is written again without a save dialog.
    rig.AddKey(KeyOf(2), 2);
    rig.Press("saveAs");
    // Still only the first save request: the second Save as used the known path.
    QCOMPARE(rig.prompts.saveRequests.size(), 1);
    // Key 2 now fills the gap and joins the three keys already written.
    QCOMPARE(ReadFile(path), KeyFile({{1, KeyOf(1)}, {2, KeyOf(2)}, {3, KeyOf(3)}, {5, KeyOf(5)}}));
}

void TestEditFiles::keySaveAsRefusals() {
    KeyRig rig;
    // No keys in the table and none typed gives this refusal.
    rig.Press("saveAs");
    QCOMPARE(rig.prompts.messages, QStringList{"Remarks|Please Enter KEY!"});
    QVERIFY(rig.prompts.saveRequests.isEmpty());

    // A key half typed stops Save as before any file is chosen.
    rig.prompts.messages.clear();
    // Second holds 10 of 16 digits, so the key is checked and refused before any save dialog.
    rig.TypeKey(Hex(KeyOf(1)), Hex(KeyOf(1)).left(10));
    rig.Press("saveAs");
    QCOMPARE(rig.prompts.messages, QStringList{"Remarks|Length Error !"});
    QVERIFY(rig.prompts.saveRequests.isEmpty());

    // Cancelled, then a folder that is not there: nothing written, the keys still unsaved.
    rig.prompts.messages.clear();
    // Second is retyped in full; First still holds the key, so the pending key is complete.
    rig.Get("second")->clear();
    QTest::keyClicks(rig.Get("second"), Hex(KeyOf(1)));
    // No save answer is queued, so this save dialog is cancelled, which gives no message.
    rig.Press("saveAs");
    QCOMPARE(rig.prompts.saveRequests.size(), 1);
    QVERIFY(rig.prompts.messages.isEmpty());
    // The folder does not exist, so writing the file fails.
    rig.prompts.saves << Path("no-such-dir/k.key");
    rig.Press("saveAs");
    QCOMPARE(rig.prompts.messages, QStringList{"Remarks|Key file error !"});
    QVERIFY(rig.Get("path")->text().isEmpty());
    // The path is kept only after a successful write.
    QVERIFY(rig.dialog.Path().empty());
    QVERIFY(rig.dialog.Unsaved());
    // The pending key was taken into the table even though the write failed.
    QCOMPARE(rig.dialog.Table().Count(), std::size_t{1});
}

void TestEditFiles::keyBrowseShowsSummaryAndAddsToTheFile() {
    const QString path = Path("three.key");
    // Indexes 2, 5 and 7, with gaps, for the summary's index list.
    WriteFile(path, KeyFile({{2, KeyOf(2)}, {5, KeyOf(5)}, {7, KeyOf(7)}}));
    KeyRig rig;
    rig.prompts.opens << path;
    rig.Press("browse");
    QCOMPARE(rig.prompts.openFilters, QStringList{"KEY FILE (*.key)"});
    // 49 spaces, seven groups of seven, end the index line of the summary.
    const QString blanks = QString(7, ' ').repeated(7);
    QCOMPARE(rig.prompts.messages,
             QStringList{"KEY Info|Total: 3\n\nIndex No.:\n002, 005, 007 " + blanks});
    QCOMPARE(rig.Get("path")->text(), path);
    // The next index is the one after the highest read: 7 becomes 8.
    QCOMPARE(rig.Index()->text(), QString("8"));
    QVERIFY(rig.Index()->isEnabled());
    QVERIFY(!rig.dialog.Unsaved());

    // The index is not typed, so the key goes to the 8 shown.
    rig.TypeKey(Hex(KeyOf(8)), Hex(KeyOf(8)));
    rig.Press("saveAs");
    // The path from Browse is used, so no save dialog appears and nothing is asked.
    QVERIFY(rig.prompts.saveRequests.isEmpty());
    QVERIFY(rig.prompts.questions.isEmpty());
    QCOMPARE(ReadFile(path), KeyFile({{2, KeyOf(2)}, {5, KeyOf(5)}, {7, KeyOf(7)}, {8, KeyOf(8)}}));
}

void TestEditFiles::keyBrowseFailureKeepsPathAndTable() {
    const QString good = Path("good.key");
    WriteFile(good, KeyFile({{1, KeyOf(1)}}));
    // A valid one-record file grown to 2049 bytes with 'x' bytes, which Browse refuses.
    QByteArray big = KeyFile({{1, KeyOf(9)}});
    big.resize(2049, 'x');
    const QString tooBig = Path("big.key");
    WriteFile(tooBig, big);

    KeyRig rig;
    // Three open answers are queued: the good file, the oversized one and one that does not exist.
    rig.prompts.opens << good << tooBig << Path("missing.key");
    rig.Press("browse");
    // Clears the summary from the good file, so only the two failures are counted.
    rig.prompts.messages.clear();
    rig.Press("browse");
    rig.Press("browse");
    QCOMPARE(rig.prompts.messages,
             QStringList({"Remarks|Key file error !", "Remarks|Key file error !"}));
    // Both failures keep the path and the table from the good file.
    QCOMPARE(rig.Get("path")->text(), good);
    QCOMPARE(rig.dialog.Table().Indexes(), std::vector<int>{1});

    // Save as goes to the file that was read, never to the one that was refused.
    rig.AddKey(KeyOf(2), 2);
    rig.Press("saveAs");
    QCOMPARE(ReadFile(good), KeyFile({{1, KeyOf(1)}, {2, KeyOf(2)}}));
    QCOMPARE(ReadFile(tooBig), big);
}

void TestEditFiles::keyBrowseNotAKeyFileAsksBeforeOverwriting() {
    // A parameter file picked by mistake.
    const QString path = Path("terminal.env");
    // Three parameter records, 384 bytes, in place of a key file.
    const QByteArray env = Numbered(3);
    WriteFile(path, env);
    KeyRig rig;
    rig.prompts.opens << path;
    rig.Press("browse");
    // No message: the path is taken even though the file holds no keys.
    QVERIFY(rig.prompts.messages.isEmpty());
    // The index field is disabled and stays at 1.
    QVERIFY(!rig.Index()->isEnabled());
    QCOMPARE(rig.Index()->text(), QString("1"));
    QCOMPARE(rig.Get("path")->text(), path);

    rig.TypeKey(Hex(KeyOf(1)), Hex(KeyOf(1)));
    rig.Press("saveAs");
    // Save as asks before overwriting. The yes list is empty, so the answer is No.
    QCOMPARE(rig.prompts.questions,
             QStringList{"Remarks|" + path + " is not a key file.\nReplace it with the keys?"});
    QCOMPARE(rig.prompts.questionIcons.front(), QMessageBox::Warning);
    QVERIFY(rig.prompts.saveRequests.isEmpty());
    // Answering No leaves the file and the unsaved state untouched.
    QCOMPARE(ReadFile(path), env);
    QVERIFY(rig.dialog.Unsaved());

    rig.prompts.yes << true;
    rig.Press("saveAs");
    // Yes replaces the parameter file with a key file holding key 1.
    QCOMPARE(ReadFile(path), KeyFile({{1, KeyOf(1)}}));
    // Now a key file: written again without a question. The Index field stays disabled; the
    // next key goes to the index it shows.
    QVERIFY(!rig.Index()->isEnabled());
    QCOMPARE(rig.Index()->text(), QString("2"));
    rig.TypeKey(Hex(KeyOf(2)), Hex(KeyOf(2)));
    rig.Press("saveAs");
    // Still two questions: the third save asked nothing.
    QCOMPARE(rig.prompts.questions.size(), 2);
    QCOMPARE(ReadFile(path), KeyFile({{1, KeyOf(1)}, {2, KeyOf(2)}}));
}

void TestEditFiles::keyFileWithKeysPastOneHundredKeepsThem() {
    std::map<int, std::array<std::uint8_t, 8>> keys;
    // 150 keys go past the index field's range of 1 to 100.
    for (int index = 1; index <= 150; ++index)
        keys[index] = KeyOf(index);
    const QString path = Path("many.key");
    WriteFile(path, KeyFile(keys));
    KeyRig rig;
    rig.prompts.opens << path;
    rig.Press("browse");
    QCOMPARE(rig.dialog.Table().Count(), std::size_t{150});
    QVERIFY(rig.prompts.messages.front().startsWith("KEY Info|Total: 150\n\n"));
    // The next index, 151, cannot be shown, so the field is empty.
    QCOMPARE(rig.Index()->text(), QString());  // 151 is past the field's range

    // Index 3 already exists, so the Add below asks, and this Yes replaces it.
    rig.prompts.yes << true;
    rig.AddKey(KeyOf(200), 3);
    // Saved to the path from Browse, with KeyOf(200) now at index 3.
    rig.Press("saveAs");
    keys[3] = KeyOf(200);
    QCOMPARE(ReadFile(path), KeyFile(keys));

    // Two hundred keys, the most a key file carries: no key is added, not even a replacement.
    for (int index = 151; index <= 200; ++index)
        keys[index] = KeyOf(index);
    WriteFile(path, KeyFile(keys));
    // The last save left nothing unsaved, so Browse asks nothing before reading the 200-key file.
    rig.prompts.opens << path;
    rig.Press("browse");
    // Clears the summary so that only the refusal is compared.
    rig.prompts.messages.clear();
    // Index 7 already exists, yet the limit message comes first and no replacement question is
    // asked.
    rig.AddKey(KeyOf(7), 7);
    QCOMPARE(rig.prompts.messages, QStringList{"Remarks|No Exceed 200 ."});
    QCOMPARE(rig.Get("first")->text(), Hex(KeyOf(7)));
    // The table still matches the 200-key file read.
    QCOMPARE(Bytes(rig.dialog.Table().FileBytes()), KeyFile(keys));
}

void TestEditFiles::keyEnterNeverClosesAndExitAsks() {
    {
        KeyRig rig;
        rig.TypeKey(Hex(KeyOf(1)), Hex(KeyOf(1)));
        // Return in each input field must neither add the key nor close the dialog.
        for (const char* name : {"first", "second", "index"})
            QTest::keyClick(rig.Get(name), Qt::Key_Return);
        rig.Get<QPushButton>("exit")->setFocus();
        // Enter on the focused Exit button must not click it.
        QTest::keyClick(rig.Get<QPushButton>("exit"), Qt::Key_Enter);
        // Return on the dialog itself must not close it, because no button is a default.
        QTest::keyClick(&rig.dialog, Qt::Key_Return);
        QVERIFY(rig.dialog.isVisible());
        QVERIFY(rig.prompts.questions.isEmpty());
        QCOMPARE(rig.dialog.Table().Count(), std::size_t{0});

        // A key typed but not added is unsaved work too. Yes, then the save dialog cancelled:
        // the dialog and the key stay.
        rig.prompts.yes << true;
        rig.Press("exit");
        QCOMPARE(rig.prompts.questions, QStringList{kSaveQuestion});
        QCOMPARE(rig.prompts.questionIcons.front(), QMessageBox::Question);
        QVERIFY(rig.dialog.isVisible());
        // The typed key went into the table on the way to the cancelled save.
        QCOMPARE(rig.dialog.Table().Count(), std::size_t{1});
        // No closes without writing.
        rig.Press("exit");
        QVERIFY(!rig.dialog.isVisible());
    }
    {
        // Escape is Exit too; Yes with a file chosen saves and closes.
        KeyRig rig;
        rig.AddKey(KeyOf(4), 4);
        rig.prompts.yes << true;
        rig.prompts.saves << Path("escape.key");
        // Escape takes the same path as Exit: the question, Yes, then a save to the queued file.
        QTest::keyClick(&rig.dialog, Qt::Key_Escape);
        QVERIFY(!rig.dialog.isVisible());
        QCOMPARE(ReadFile(Path("escape.key")), KeyFile({{4, KeyOf(4)}}));
    }
    {
        // A fresh dialog has nothing typed and nothing added.
        KeyRig rig;  // nothing typed: Exit asks nothing
        rig.Press("exit");
        QVERIFY(!rig.dialog.isVisible());
        QVERIFY(rig.prompts.questions.isEmpty());
    }
}

void TestEditFiles::keyBrowseWhileModifiedAsks() {
    const QString other = Path("other.key");
    WriteFile(other, KeyFile({{9, KeyOf(9)}}));
    KeyRig rig;
    rig.AddKey(KeyOf(1), 1);
    // Yes, then the save dialog cancelled: no file dialog for opening, the table kept.
    rig.prompts.yes << true;
    rig.Press("browse");
    QCOMPARE(rig.prompts.questions, QStringList{kSaveQuestion});
    // No open prompt was shown.
    QVERIFY(rig.prompts.openFilters.isEmpty());
    QCOMPARE(rig.dialog.Table().Indexes(), std::vector<int>{1});
    // No: the other file replaces the table.
    rig.prompts.opens << other;
    rig.Press("browse");
    QCOMPARE(rig.dialog.Table().Indexes(), std::vector<int>{9});
}

// ---------------------------------------------------------------------------------------------
// Parameter file editor

void TestEditFiles::paramLook() {
    ParamRig rig;
    QCOMPARE(rig.dialog.windowTitle(), QString("Edit Parameter File"));
    QCOMPARE(rig.dialog.findChild<QGroupBox*>()->title(), QString(" Select File "));
    QStringList labels;
    for (QLabel* label : rig.dialog.findChildren<QLabel*>())
        labels << label->text();
    for (const char* text : {"No.", "Name", "Content", "Length"})
        QVERIFY2(labels.contains(text), text);
    // Ten visible rows, numbered 1 to 10 before any scrolling.
    for (int k = 0; k < 10; ++k) {
        QCOMPARE(rig.Number(k), QString::number(k + 1));
        // 7 and 119 are one less than the 8-byte name and 120-byte content of a record, as laid
        // out in Records.
        QCOMPARE(rig.Name(k)->maxLength(), 7);
        QCOMPARE(rig.Content(k)->maxLength(), 119);
        QVERIFY(rig.Name(k)->text().isEmpty() && rig.Length(k).isEmpty());
    }
    QCOMPARE(rig.Scroll()->minimum(), 1);
    // Top rows run from 1 to 490, so the last row shows at most record 499.
    QCOMPARE(rig.Scroll()->maximum(), 490);
    QCOMPARE(rig.Scroll()->value(), 1);
    QCOMPARE(rig.Scroll()->singleStep(), 1);
    // A page is 30 records, not the ten rows shown.
    QCOMPARE(rig.Scroll()->pageStep(), 30);
    QCOMPARE(rig.Save()->text(), QString("&Save"));
    QCOMPARE(rig.Get<QPushButton>("exit")->text(), QString("E&xit"));
    QVERIFY(!rig.Save()->isEnabled());
    QVERIFY(!rig.Save()->autoDefault() && !rig.Get<QPushButton>("exit")->autoDefault());
    QVERIFY(rig.Get("path")->isReadOnly());
}

void TestEditFiles::paramScroll_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("top");
    // The slider actions are stored as ints for the data table and cast back when triggered.
    const int down = QAbstractSlider::SliderSingleStepAdd;
    const int up = QAbstractSlider::SliderSingleStepSub;
    const int pageDown = QAbstractSlider::SliderPageStepAdd;
    const int pageUp = QAbstractSlider::SliderPageStepSub;
    QTest::newRow("line down") << 1 << down << 2;
    QTest::newRow("line up stops at 1") << 1 << up << 1;
    QTest::newRow("line down stops at 490") << 490 << down << 490;
    // 455 + 30 = 485.
    QTest::newRow("page down from 455") << 455 << pageDown << 485;
    // 460 + 30 = 490, the maximum.
    QTest::newRow("page down from 460") << 460 << pageDown << 490;
    // 100 − 30 = 70.
    QTest::newRow("page up from 100") << 100 << pageUp << 70;
    // 30 − 30 = 0, which stops at the minimum of 1.
    QTest::newRow("page up from 30") << 30 << pageUp << 1;
    QTest::newRow("page up from 31") << 31 << pageUp << 1;
}

void TestEditFiles::paramScroll() {
    QFETCH(int, from);
    QFETCH(int, action);
    QFETCH(int, top);
    const QString path = Path("full.env");
    // 500 named records, so every row at every top shows a name to check.
    WriteFile(path, Numbered(500));
    ParamRig rig;
    rig.Open(path);
    rig.ScrollTo(from);
    // triggerAction acts as a click on the scroll bar's arrows or track would.
    rig.Scroll()->triggerAction(static_cast<QAbstractSlider::SliderAction>(action));
    QCOMPARE(rig.dialog.Top(), top);
    for (int k = 0; k < 10; ++k) {
        QCOMPARE(rig.Number(k), QString::number(top + k));
        QCOMPARE(rig.Name(k)->text(), "P" + QString::number(top + k));
    }
    // Scrolling puts the cursor in the first row's name.
    QVERIFY(rig.Name(0)->hasFocus());
    QVERIFY(!rig.Save()->isEnabled());
    // Scrolling alone does not count as a change.
    QVERIFY(!rig.dialog.Modified());
}

void TestEditFiles::paramScrollKeepsModifiedAndSave() {
    ParamRig rig;
    rig.ScrollTo(490);
    QCOMPARE(rig.Number(9), QString("499"));  // record 500 is never shown
    // Row 9 at top 490 is record 499, which is Table()[498] because the table counts from zero.
    QTest::keyClicks(rig.Name(9), "LAST");
    QVERIFY(rig.Save()->isEnabled());
    rig.ScrollTo(1);
    // A page down from 1 goes to 31, taking the edited record off screen.
    rig.Scroll()->triggerAction(QAbstractSlider::SliderPageStepAdd);
    QVERIFY(rig.Save()->isEnabled());
    QVERIFY(rig.dialog.Modified());
    QCOMPARE(rig.dialog.Table()[498].Name(), std::string("LAST"));
    rig.ScrollTo(490);
    // Scrolling back shows the edit kept in the table.
    QCOMPARE(rig.Name(9)->text(), QString("LAST"));
}

void TestEditFiles::paramWheel_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("overRows");
    QTest::addColumn<int>("top");
    const int none = Qt::NoButton;
    const int plain = Qt::NoModifier;
    // One notch away moves up one record, but the top is already at 1.
    QTest::newRow("one notch away at 1") << 1 << 120 << none << plain << true << 1;
    // −240 is two notches toward the user: down two, from 10 to 12.
    QTest::newRow("two notches toward") << 10 << -240 << none << plain << true << 12;
    // 360 is three notches away: up three, from 10 to 7.
    QTest::newRow("three notches away") << 10 << 360 << none << plain << true << 7;
    // 600 is five notches away: 3 − 5 stops at 1.
    QTest::newRow("away past 1") << 3 << 600 << none << plain << true << 1;
    // 489 + 2 stops at 490.
    QTest::newRow("toward past 490") << 489 << -240 << none << plain << true << 490;
    // Less than one notch does not move.
    QTest::newRow("less than a notch") << 10 << -100 << none << plain << true << 10;
    QTest::newRow("middle button held")
        << 10 << -120 << int(Qt::MiddleButton) << plain << true << 11;
    QTest::newRow("left button held") << 10 << -120 << int(Qt::LeftButton) << plain << true << 10;
    QTest::newRow("middle and left")
        << 10 << -120 << int(Qt::MiddleButton | Qt::LeftButton) << plain << true << 10;
    // A held Control or Shift stops the wheel from scrolling.
    QTest::newRow("control held") << 10 << -120 << none << int(Qt::ControlModifier) << true << 10;
    QTest::newRow("shift held") << 10 << -120 << none << int(Qt::ShiftModifier) << true << 10;
    // Outside the rows, over the path field, the wheel does nothing.
    QTest::newRow("outside the rows") << 10 << -120 << none << plain << false << 10;
}

void TestEditFiles::paramWheel() {
    QFETCH(int, from);
    QFETCH(int, delta);
    QFETCH(int, buttons);
    QFETCH(int, modifiers);
    QFETCH(bool, overRows);
    QFETCH(int, top);
    ParamRig rig;
    rig.ScrollTo(from);
    // Focus is moved away first, so a scroll's move of focus to the first name can be seen.
    rig.Get<QPushButton>("exit")->setFocus();
    // Row 4's content field is inside the rows. The path field is outside them.
    const QPoint at = overRows ? rig.CentreOf(rig.Content(4)) : rig.CentreOf(rig.Get("path"));
    // The data table holds buttons and modifiers as ints, so they are wrapped back into their flag
    // types.
    rig.Wheel(at, delta, Qt::MouseButtons(buttons), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(rig.dialog.Top(), top);
    QCOMPARE(rig.Scroll()->value(), top);
    QCOMPARE(rig.Number(0), QString::number(top));
    // Focus moves only when the top changed.
    if (top != from) QVERIFY(rig.Name(0)->hasFocus());
    // A wheel scroll is not an edit.
    QVERIFY(!rig.Save()->isEnabled());
}

void TestEditFiles::paramTypingWritesTheShownRecord() {
    ParamRig rig;
    // Top 20, so row 2 shows record 22, which is Table()[21].
    rig.ScrollTo(20);
    QTest::keyClicks(rig.Name(2), "TERMID");
    QTest::keyClicks(rig.Content(2), "12345678");
    // The length label counts the content's characters.
    QCOMPARE(rig.Length(2), QString("8"));
    QVERIFY(rig.Save()->isEnabled());
    QCOMPARE(rig.dialog.Table()[21].Name(), std::string("TERMID"));
    QCOMPARE(rig.dialog.Table()[21].Content(), std::string("12345678"));
    // Deleting the content empties its length; the field holds at most its limit.
    rig.Retype(rig.Content(2), "");
    QCOMPARE(rig.Length(2), QString());
    // Eight characters typed into a field limited to seven: the last one is dropped.
    QTest::keyClicks(rig.Name(3), "EIGHTCHR");
    QCOMPARE(rig.Name(3)->text(), QString("EIGHTCH"));
    QCOMPARE(rig.dialog.Table()[22].Name(), std::string("EIGHTCH"));
}

void TestEditFiles::paramSaveWritesWhatTheCliWrites() {
    ParamRig rig;
    QTest::keyClicks(rig.Name(0), "TERMID");
    QTest::keyClicks(rig.Content(0), "12345678");
    QTest::keyClicks(rig.Name(1), "MERCH");
    QTest::keyClicks(rig.Content(1), "Corner shop");
    // A name with no content.
    QTest::keyClicks(rig.Name(2), "TIP");
    const QString path = Path("made.env");
    rig.prompts.saves << path;
    // No path is set yet, so Save asks for one with the queued answer.
    rig.Save()->click();
    QCOMPARE(rig.prompts.saveRequests, QStringList{"ENV FILE (*.env)|env"});
    QVERIFY(rig.prompts.messages.isEmpty());
    QVERIFY(!rig.Save()->isEnabled());
    QCOMPARE(rig.Get("path")->text(), path);

    const QString other = Path("cli.env");
    const QByteArray cli =
        CliWrites({"param", "set", other, "TERMID=12345678", "MERCH=Corner shop", "TIP="}, other);
    QVERIFY(!cli.isEmpty());
    QCOMPARE(ReadFile(path), cli);

    // Reopened and shortened: written again to the same path, the deleted text gone from the
    // record as `param set` leaves it.
    ParamRig again;
    again.Open(path);
    QCOMPARE(again.Content(1)->text(), QString("Corner shop"));
    QCOMPARE(again.Length(1), QString("11"));
    // Opening a file is not a change, so Save stays disabled.
    QVERIFY(!again.Save()->isEnabled());
    again.Retype(again.Content(1), "Bar");
    again.Save()->click();
    // The path from Open is used, so no save dialog appears.
    QVERIFY(again.prompts.saveRequests.isEmpty());
    // `other` still holds the CLI's earlier three records, so only MERCH changes there.
    QCOMPARE(ReadFile(path), CliWrites({"param", "set", other, "MERCH=Bar"}, other));
    QCOMPARE(ReadFile(path), Records({{"TERMID", "12345678"}, {"MERCH", "Bar"}, {"TIP", ""}}));
}

void TestEditFiles::paramEmptiedNameRemovesOnlyThatRecord() {
    const QString path = Path("five.env");
    const QString other = Path("five-cli.env");
    WriteFile(path, Numbered(5));
    // A twin of the file, for the CLI to delete from.
    WriteFile(other, Numbered(5));
    ParamRig rig;
    rig.Open(path);
    // Emptying row 1's name, P2, removes that record.
    rig.Retype(rig.Name(1), "");
    rig.Save()->click();
    QCOMPARE(ReadFile(path), CliWrites({"param", "delete", other, "P2"}, other));
    // Five records less one leaves four of 128 bytes.
    QCOMPARE(ReadFile(path).size(), 4 * 128);
    // The editor shows the file as saved: the later records moved up.
    QCOMPARE(rig.Name(1)->text(), QString("P3"));
    // Five records shifted into four leave the fifth row empty.
    QCOMPARE(rig.Name(4)->text(), QString());
}

void TestEditFiles::paramFiveHundredRecordsAskBeforeSaving() {
    const QString path = Path("full.env");
    // 500 records, one more than the editor can show.
    const QByteArray full = Numbered(500);
    WriteFile(path, full);
    ParamRig rig;
    rig.Open(path);
    rig.Retype(rig.Content(0), "changed");
    rig.Save()->click();
    // Saving would drop record 500, so the editor asks first and names that record.
    QCOMPARE(rig.prompts.questions.size(), 1);
    QVERIFY2(rig.prompts.questions.front().contains("record 500 (\"P500\")"),
             qPrintable(rig.prompts.questions.front()));
    QCOMPARE(rig.prompts.questionIcons.front(), QMessageBox::Warning);
    // No was the answer, because the yes list was empty.
    QCOMPARE(ReadFile(path), full);  // No: nothing written
    QVERIFY(rig.Save()->isEnabled());

    rig.prompts.yes << true;
    rig.Save()->click();
    const QByteArray saved = ReadFile(path);
    // With Yes, 499 records are written and record 500 is left out.
    QCOMPARE(saved.size(), 499 * 128);
    QCOMPARE(saved.left(128), Records({{"P1", "changed"}}));
    // Records 2 to 499 are written as they were read.
    QCOMPARE(saved.mid(128), full.mid(128, 498 * 128));
}

void TestEditFiles::paramFullWidthFieldsAreShownNotChanged() {
    // Record 1 fills both fields, without terminators; record 2 has bytes behind its terminator.
    QByteArray file = QByteArray(128, 'A') + Records({{"P2", "two"}});
    // Byte 50 of record 2's content lies after "two" and its zero byte.
    file[128 + 8 + 50] = 'Z';
    const QString path = Path("wide.env");
    WriteFile(path, file);
    ParamRig rig;
    rig.Open(path);
    QCOMPARE(rig.Name(0)->text(), QString(8, 'A'));
    QCOMPARE(rig.Content(0)->text(), QString(120, 'A'));
    // The length is the full 120 bytes of content.
    QCOMPARE(rig.Length(0), QString("120"));
    QVERIFY(!rig.Save()->isEnabled());
    rig.ScrollTo(200);
    // Scrolling away and back reloads the rows from the table.
    rig.ScrollTo(1);
    QCOMPARE(rig.Name(0)->text(), QString(8, 'A'));

    // An edit that keeps the name at eight characters is not taken; shortening it is.
    rig.Name(0)->setFocus();
    // Selecting the last character and typing over it keeps eight characters.
    rig.Name(0)->setSelection(7, 1);
    QTest::keyClicks(rig.Name(0), "B");
    QCOMPARE(rig.Name(0)->text(), QString(8, 'A'));
    QVERIFY(!rig.dialog.Modified());
    // Backspace at the end makes seven, which is taken, and the limit is seven again.
    rig.Name(0)->setCursorPosition(8);
    QTest::keyClick(rig.Name(0), Qt::Key_Backspace);
    QCOMPARE(rig.Name(0)->text(), QString(7, 'A'));
    QCOMPARE(rig.Name(0)->maxLength(), 7);
    QVERIFY(rig.dialog.Modified());
    // At seven characters, a further one is refused.
    QTest::keyClicks(rig.Name(0), "B");  // seven is the limit again
    QCOMPARE(rig.Name(0)->text(), QString(7, 'A'));

    // Saving keeps record 1's content and record 2 as they were read.
    rig.Save()->click();
    QByteArray expected = file;
    // Only the name's eighth byte changes, to zero. Record 1's content and the 'Z' in record 2
    // stay.
    expected[7] = '\0';
    QCOMPARE(ReadFile(path), expected);
}

void TestEditFiles::paramBrowseFailuresKeepPathAndTable_data() {
    QTest::addColumn<QByteArray>("content");  // empty: no such file
    QTest::addColumn<QString>("message");     // "PATH" stands for the file's path
    QByteArray odd = Numbered(1);
    // 130 bytes is not a whole number of 128-byte records.
    odd.resize(130);
    QTest::newRow("130 bytes") << odd << "File Format Error!";
    // One more record than the editor accepts.
    QTest::newRow("501 records") << Numbered(501) << "File Format Error!";
    QTest::newRow("missing") << QByteArray() << "PATH could not be created";
}

void TestEditFiles::paramBrowseFailuresKeepPathAndTable() {
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    const QString good = Path("good.env");
    WriteFile(good, Numbered(2));
    const QString bad = Path("bad.env");
    // The directory is shared across data rows, so an earlier row's file is removed first.
    QFile::remove(bad);
    if (!content.isEmpty()) WriteFile(bad, content);

    ParamRig rig;
    rig.Open(good);
    rig.Retype(rig.Content(0), "edited");
    // No to the save question, so the edit stays in the table while the other file is tried.
    rig.prompts.yes << false;  // not saved before opening the other file
    rig.Open(bad);
    // "PATH" in the expected message becomes the failed file's path.
    QCOMPARE(rig.prompts.messages, QStringList{"Remarks|" + message.replace("PATH", bad)});
    QCOMPARE(rig.Get("path")->text(), good);
    QCOMPARE(rig.Content(0)->text(), QString("edited"));
    QVERIFY(rig.Save()->isEnabled());

    rig.Save()->click();
    QCOMPARE(ReadFile(good), Records({{"P1", "edited"}, {"P2", "value 2"}}));
    // A file never created reads as empty, which matches the empty content of the "missing" row.
    QCOMPARE(ReadFile(bad), content);
    QCOMPARE(QFile::exists(bad), !content.isEmpty());
}

void TestEditFiles::paramExitAndBrowseAskFirst() {
    const QString other = Path("other.env");
    WriteFile(other, Numbered(3));
    {
        ParamRig rig;
        QTest::keyClicks(rig.Name(0), "A");
        // Return in a field does not close the editor.
        QTest::keyClick(rig.Name(0), Qt::Key_Return);
        QVERIFY(rig.dialog.isVisible());
        // Yes, the save dialog cancelled: the dialog and the table stay.
        rig.prompts.yes << true;
        // No save path is queued, so the save dialog is cancelled.
        rig.Get<QPushButton>("exit")->click();
        QCOMPARE(rig.prompts.questions, QStringList{kSaveQuestion});
        QVERIFY(rig.dialog.isVisible());
        // Yes, the file cannot be created: the message, and the dialog stays.
        rig.prompts.yes << true;
        // The queued path lies in a folder that does not exist.
        rig.prompts.saves << Path("no-dir/x.env");
        rig.Get<QPushButton>("exit")->click();
        QCOMPARE(rig.prompts.messages,
                 QStringList{"Remarks|" + Path("no-dir/x.env") + " could not be created"});
        QVERIFY(rig.dialog.isVisible());
        // Browse while modified asks first; Yes and a cancelled save keep the table.
        rig.prompts.yes << true;
        rig.prompts.opens << other;
        // Yes leads to a cancelled save, so Browse stops before its open prompt, although a path
        // is queued.
        rig.Get<QPushButton>("browse")->click();
        QVERIFY(rig.prompts.openFilters.isEmpty());
        QCOMPARE(rig.Name(0)->text(), QString("A"));
        // No opens the other file.
        rig.Get<QPushButton>("browse")->click();
        QCOMPARE(rig.prompts.openFilters, QStringList{"ENV FILE (*.env)"});
        QCOMPARE(rig.Name(0)->text(), QString("P1"));
        // Four questions: two at Exit and two at Browse.
        QCOMPARE(rig.prompts.questions.size(), 4);
        // Not modified: Exit closes at once.
        rig.Get<QPushButton>("exit")->click();
        QVERIFY(!rig.dialog.isVisible());
        QCOMPARE(rig.prompts.questions.size(), 4);
    }
    {
        // Escape with Yes and a file: saved, then closed.
        ParamRig rig;
        QTest::keyClicks(rig.Name(0), "B");
        rig.prompts.yes << true;
        rig.prompts.saves << Path("escape.env");
        QTest::keyClick(&rig.dialog, Qt::Key_Escape);
        QVERIFY(!rig.dialog.isVisible());
        // Only the named record is written, with empty content.
        QCOMPARE(ReadFile(Path("escape.env")), Records({{"B", ""}}));
    }
}

// ---------------------------------------------------------------------------------------------
// The real dialogs and the window

void TestEditFiles::standardSaveDialogAddsExtensionAndConfirms() {
    // A folder of its own: the file dialog, which reads folders in the background, has no other
    // file it could select in place of the typed name.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The real prompts, with no parent, opening Qt's own file dialog.
    auto save = ui::StandardFilePrompts(nullptr).saveFile;
    // As typed into its name field (selectFile leaves a focused field as it is).
    auto typeName = [&folder](QFileDialog* dialog, const QString& name) {
        dialog->setDirectory(folder.path());
        // The name field is found by the object name Qt's widget-based file dialog gives it.
        auto* field = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(field != nullptr);
        field->setText(name);
        // accept is virtual, so this reaches QFileDialog's, which adds the suffix and checks for
        // overwriting.
        static_cast<QDialog*>(dialog)->accept();  // the file dialog's own accept
    };

    // Registered before save() blocks in the dialog's exec, so the poll finds the dialog once it
    // is up.
    WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        QCOMPARE(dialog->nameFilters(), QStringList{"ENV FILE (*.env)"});
        QCOMPARE(dialog->defaultSuffix(), QString("env"));
        QVERIFY(!dialog->testOption(QFileDialog::DontConfirmOverwrite));
        typeName(dialog, "fresh");
    });
    // "fresh" with the default suffix "env" added.
    QCOMPARE(save("ENV FILE (*.env)", "env"), folder.filePath("fresh.env"));

    // An existing file: the dialog asks, and No keeps the dialog (then cancelled).
    const QString existing = folder.filePath("kept.env");
    WriteFile(existing, Numbered(1));
    QString question;
    WhenModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog != nullptr);
        // Registered before typeName, so it polls while the overwrite question is up inside
        // accept.
        WhenModal([&](QWidget* box) {
            auto* asked = qobject_cast<QMessageBox*>(box);
            QVERIFY(asked != nullptr);
            question = asked->text();
            // No returns to the file dialog, which the outer WhenModal then rejects, so save()
            // returns empty.
            asked->button(QMessageBox::No)->click();
        });
        typeName(dialog, "kept");
    });
    QVERIFY(save("ENV FILE (*.env)", "env").isEmpty());
    QVERIFY2(question.contains("kept.env"), qPrintable(question));
    QCOMPARE(ReadFile(existing), Numbered(1));
}

void TestEditFiles::standardQuestionOnExit() {
    // SetPrompts is not called, so the editor uses Qt's message boxes.
    ui::EditParaFile_1 dialog;  // Qt's own message boxes
    dialog.show();
    // Typing a name marks the editor modified, so Exit must ask.
    QTest::keyClicks(dialog.findChild<QLineEdit*>("name0"), "X");
    QString text, caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QAbstractButton* byDefault = nullptr;
    WhenModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box != nullptr);
        text = box->text();
        caption = box->windowTitle();
        icon = box->icon();
        byDefault = box->defaultButton();
        QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
        // No closes the editor without saving.
        box->button(QMessageBox::No)->click();
    });
    dialog.findChild<QPushButton*>("exit")->click();
    QCOMPARE(text, QString("Save the modified content?"));
    QCOMPARE(caption, QString("Remarks"));
    QCOMPARE(icon, QMessageBox::Question);
    QVERIFY(byDefault != nullptr);
    QVERIFY(!dialog.isVisible());
}

void TestEditFiles::windowOpensBothDialogsModally() {
    // The window gets the test directory as its first option.
    ui::DorvanesDlg window(ui::WindowOptions{dir_.path().toStdString(), {}, {}});
    window.show();
    // Switches to the fifth tab, where both buttons must be enabled and visible.
    window.findChild<QTabBar*>("tabs")->setCurrentIndex(4);
    const std::pair<const char*, const char*> buttons[] = {
        {"createKeyFile", "Key Generator"}, {"editParamFile", "Edit Parameter File"}};
    for (const auto& [button, title] : buttons) {
        auto* open = window.findChild<QPushButton*>(button);
        QVERIFY(open->isEnabled());
        QVERIFY(open->isVisible());
        QString seen;
        bool modal = false;
        WhenModal([&](QWidget* dialog) {
            seen = dialog->windowTitle();
            // Modal and parented to the main window.
            modal = dialog->isModal() && dialog->parentWidget() == &window;
        });
        // click blocks in the dialog's exec until WhenModal rejects it.
        open->click();
        QCOMPARE(seen, QString(title));
        QVERIFY(modal);
    }
}

// QTEST_MAIN creates the QApplication and runs every private slot. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestEditFiles)
#include "test_edit_files.moc"
