/*
 * Implements the key generator dialog. Keys are typed as two hexadecimal halves with an index and
 * collected in table_. They are written through WriteKeyFile to path_, or to a file the operator
 * chooses. modified_ and the text in the key fields make up Unsaved(). Browse, Exit, Escape and
 * the close box all check Unsaved() before anything is dropped, and offer SaveAs. Start empties
 * everything without asking. All messages and file choices go through prompts_, which SetPrompts
 * can replace.
 */
#include "ui/create_key_dlg.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "ui/flat_button.h"

namespace dorvanes::ui {

namespace {

constexpr char kRemarks[] = "Remarks";
// The caption of the question before a key is replaced: the program's title.
constexpr char kProgramTitle[] = "Dorvanes";
// Both the save and the open prompts use this filter.
constexpr char kKeyFilter[] = "KEY FILE (*.key)";

QPushButton* MakeButton(const char* text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    // Enter never presses a button: it must not close the dialog over unsaved keys.
    button->setAutoDefault(false);
    // setAutoDefault alone is not enough, since a default button would still take Enter.
    button->setDefault(false);
    return button;
}

// The key halves are masked like passwords and limited to 16 hexadecimal digits each.
QLineEdit* MakeKeyField(const char* name) {
    auto* field = new QLineEdit;
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    field->setMaxLength(16);
    // Hexadecimal digits only: anything else would be stored as a digit nobody typed.
    field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Fa-f]*")), field));
    return field;
}

}  // namespace

CreateKeyDlg::CreateKeyDlg(QWidget* parent) : QDialog(parent), prompts_(StandardFilePrompts(this)) {
    setWindowTitle(QStringLiteral("Key Generator"));

    const SelectFileGroup file = BuildSelectFileGroup();
    pathEdit_ = file.path;
    browse_ = file.browse;

    // The index field takes at most three characters; OnIndexChanged decides which of them are
    // kept.
    index_ = new QLineEdit;
    index_->setObjectName(QStringLiteral("index"));
    index_->setMaxLength(3);
    first_ = MakeKeyField("first");
    second_ = MakeKeyField("second");
    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel(QStringLiteral("Index No.:")), 0, 0);
    fields->addWidget(index_, 0, 1, Qt::AlignLeft);
    fields->addWidget(new QLabel(QStringLiteral("First:")), 1, 0);
    fields->addWidget(first_, 1, 1);
    fields->addWidget(new QLabel(QStringLiteral("Second:")), 2, 0);
    fields->addWidget(second_, 2, 1);
    fields->setColumnStretch(1, 1);
    // The field is made as wide as four zeros plus 16 pixels, enough for a three-digit index and
    // the frame.
    index_->setFixedWidth(index_->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 16);

    add_ = MakeButton("Add", "add");
    start_ = MakeButton("&Start", "start");
    saveAs_ = MakeButton("S&ave as", "saveAs");
    exit_ = MakeButton("E&xit", "exit");
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {add_, start_, saveAs_, exit_})
        buttons->addWidget(b);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(file.group);
    layout->addLayout(fields);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    // This is connected before the index is set to "1" below, so even the starting text passes
    // OnIndexChanged.
    connect(index_, &QLineEdit::textChanged, this, &CreateKeyDlg::OnIndexChanged);
    connect(add_, &QPushButton::clicked, this, [this] { Add(); });
    connect(start_, &QPushButton::clicked, this, &CreateKeyDlg::Start);
    connect(saveAs_, &QPushButton::clicked, this, [this] { SaveAs(); });
    connect(browse_, &QPushButton::clicked, this, &CreateKeyDlg::Browse);
    // Exit goes to the reject override, which asks before unsaved keys are dropped.
    connect(exit_, &QPushButton::clicked, this, &CreateKeyDlg::reject);

    index_->setText(QStringLiteral("1"));
    first_->setFocus();
}

// A key typed but not yet added counts as unsaved even when the table itself is unchanged.
bool CreateKeyDlg::Unsaved() const {
    return modified_ || !first_->text().isEmpty() || !second_->text().isEmpty();
}

void CreateKeyDlg::Warn(const char* text) {
    prompts_.message(kRemarks, text, QMessageBox::Warning);
}

void CreateKeyDlg::OnIndexChanged(const QString& text) {
    // Text that KeyIndexFieldKeeps refuses empties the whole field, not just the last character
    // typed.
    if (!text.isEmpty() && !KeyIndexFieldKeeps(ToFileBytes(text))) index_->clear();
}

// The order of steps matters: first the table-full check, then CheckKeyEntry, which either builds
// the entry or fills message, then a Yes/No question before an existing index is replaced. Only
// after these does the store happen. Storing index 7 clears both halves and proposes "8"; that
// text passes OnIndexChanged and is emptied if refused.
bool CreateKeyDlg::Add() {
    if (table_.Full()) {
        Warn(kKeyCountLimitText);
        return false;
    }
    std::string message;
    const auto entry = CheckKeyEntry(ToFileBytes(first_->text()), ToFileBytes(second_->text()),
                                     ToFileBytes(index_->text()), message);
    if (!entry) {
        prompts_.message(kRemarks, QString::fromStdString(message), QMessageBox::Warning);
        return false;
    }
    if (table_.Has(entry->index) &&
        !prompts_.askYesNo(kProgramTitle, kKeyExistsText, QMessageBox::NoIcon, QMessageBox::Yes))
        return false;
    table_.Store(*entry);
    modified_ = true;
    first_->clear();
    second_->clear();
    first_->setFocus();
    index_->setText(QString::number(entry->index + 1));
    return true;
}

// Nothing is asked here: the table, the path and the fields are dropped, so the next Save as asks
// for a new file.
void CreateKeyDlg::Start() {
    table_.Clear();
    modified_ = false;
    index_->setText(QStringLiteral("1"));
    path_.clear();
    pathEdit_->clear();
    first_->clear();
    second_->clear();
}

// A file that is there and is not a key file is overwritten only when the operator says so.
bool CreateKeyDlg::MayReplace(const std::string& path) {
    if (!QFileInfo::exists(FromFileBytes(path))) return true;
    KeyFileContents contents;
    std::string message;
    // An existing file that reads as a key file with its magic is replaced without a question; any
    // other file needs a Yes, and No is the default.
    if (ReadKeyFileForEditing(path, contents, message) && contents.hasMagic) return true;
    return prompts_.askYesNo(
        kRemarks,
        FromFileBytes(path) + QStringLiteral(" is not a key file.\nReplace it with the keys?"),
        QMessageBox::Warning, QMessageBox::No);
}

bool CreateKeyDlg::SaveAs() {
    // Keys still in the fields are added first; when Add stops, nothing is saved.
    if ((!first_->text().isEmpty() || !second_->text().isEmpty()) && !Add()) return false;
    if (table_.Count() == 0) {
        Warn(kKeyMissingText);
        return false;
    }
    std::string path = path_;
    // A path known from an earlier save or open is reused; only without one is the operator asked
    // for a file.
    if (path.empty()) {
        // The save dialog has asked before overwriting a file.
        path = ToFileBytes(prompts_.saveFile(kKeyFilter, QStringLiteral("key")));
        if (path.empty()) return false;
    } else if (!MayReplace(path)) {
        return false;
    }
    std::string message;
    // A failed write leaves path_ and modified_ as they were, so Unsaved() still reports the keys.
    if (!WriteKeyFile(path, table_.Records(), message)) {
        Warn(kKeyFileErrorText);
        return false;
    }
    path_ = path;
    pathEdit_->setText(FromFileBytes(path_));
    modified_ = false;
    return true;
}

// Answering No to the question drops the unsaved keys and continues. Answering Yes and then
// failing to save stops the open.
void CreateKeyDlg::Browse() {
    if (Unsaved() &&
        prompts_.askYesNo(kRemarks, QStringLiteral("Save the modified content?"),
                          QMessageBox::Question, QMessageBox::Yes) &&
        !SaveAs())
        return;
    const std::string path = ToFileBytes(prompts_.openFile(kKeyFilter));
    if (path.empty()) return;
    KeyFileContents contents;
    std::string message;
    // A file that could not be read changes nothing, the path included, so a later Save as
    // cannot write over it.
    if (!ReadKeyFileForEditing(path, contents, message)) {
        Warn(kKeyFileErrorText);
        return;
    }
    table_ = KeyTable(std::move(contents.keys));
    modified_ = false;
    // The index can only be edited in a file with the magic; in other files the index comes from
    // nextIndex alone.
    index_->setEnabled(contents.hasMagic);
    first_->clear();
    second_->clear();
    path_ = path;
    pathEdit_->setText(FromFileBytes(path_));
    index_->setText(QString::number(contents.nextIndex));
    if (contents.hasMagic) {
        prompts_.message(QStringLiteral("KEY Info"),
                         QString::fromStdString(KeyInfoSummary(table_.Indexes())),
                         QMessageBox::NoIcon);
    }
}

// The dialog stays open only when the operator asked to save and the save failed; No closes it
// without saving.
void CreateKeyDlg::reject() {
    if (Unsaved() &&
        prompts_.askYesNo(kRemarks, QStringLiteral("Save the modified content?"),
                          QMessageBox::Question, QMessageBox::Yes) &&
        !SaveAs())
        return;
    QDialog::reject();
}

}  // namespace dorvanes::ui
