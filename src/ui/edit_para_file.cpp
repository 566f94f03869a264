/*
 * Edits a table of parameter records through ten rows of fields that show the records from `top_`
 * onwards; the scroll bar and the mouse wheel move that window, and each move goes through
 * ScrollTo and Redraw. Typing goes into `table_` through OnNameEdited and OnContentEdited, which
 * undo any text a record refuses. A change that is kept sets `modified_`, which enables Save.
 * Browse and closing first offer to save through OfferToSave, and every dialog goes through
 * `prompts_`, so tests can replace them.
 */
#include "ui/edit_para_file.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QValidator>
#include <QWheelEvent>
#include <algorithm>
#include <cstdlib>

#include "ui/flat_button.h"

namespace dorvanes::ui {

namespace {

constexpr char kRemarks[] = "Remarks";
constexpr char kEnvFilter[] = "ENV FILE (*.env)";
constexpr int kNameLimit = static_cast<int>(kParamNameSize) - 1;
constexpr int kContentLimit = static_cast<int>(kParamContentSize) - 1;
// Qt's angleDelta reports 120 for one standard wheel notch.
constexpr int kWheelNotch = 120;
// A click in the scroll bar's trough moves 30 records, not a screen of ten.
constexpr int kPageRows = 30;

// One character a byte: what cannot be written as one byte cannot be typed.
class ByteTextValidator : public QValidator {
  public:
    using QValidator::QValidator;
    // A single character above 0xFF rejects the whole input, so such a keystroke or paste is
    // refused. This keeps the fields within what ToFileBytes can convert.
    State validate(QString& input, int&) const override {
        for (const QChar c : input)
            if (c.unicode() > 0xFF) return Invalid;
        return Acceptable;
    }
};

// The validator is parented to the field, so it is deleted with it.
QLineEdit* MakeField(QWidget* parent, int limit, const QString& name) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setMaxLength(limit);
    field->setValidator(new ByteTextValidator(field));
    return field;
}

QPushButton* MakeButton(const char* text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    // Enter in a field never presses a button, least of all Exit.
    button->setAutoDefault(false);
    return button;
}

// Shows a field's text whole, also a name or content from a file that fills its field.
void ShowField(QLineEdit* field, const QString& text, int limit) {
    // setText cuts text to maxLength, so the limit is raised to fit a longer name or content read
    // from a file. For example, a limit of 8 and a 12-character text give a max length of 12.
    field->setMaxLength(std::max(limit, static_cast<int>(text.size())));
    field->setText(text);
}

}  // namespace

EditParaFile_1::EditParaFile_1(QWidget* parent)
    : QDialog(parent), prompts_(StandardFilePrompts(this)) {
    setWindowTitle(QStringLiteral("Edit Parameter File"));

    const SelectFileGroup file = BuildSelectFileGroup();
    pathEdit_ = file.path;
    browse_ = file.browse;

    scroll_ = new QScrollBar(Qt::Vertical);
    scroll_->setObjectName(QStringLiteral("scroll"));
    // The value is the 1-based number of the record in the first row; at 490 the ten rows show
    // records 490 to 499.
    scroll_->setRange(1, kParamTopMax);
    scroll_->setSingleStep(1);
    scroll_->setPageStep(kPageRows);
    auto* table = new QHBoxLayout;
    table->addWidget(BuildRows(), 1);
    table->addWidget(scroll_);

    save_ = MakeButton("&Save", "save");
    exit_ = MakeButton("E&xit", "exit");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(save_);
    buttons->addWidget(exit_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(file.group);
    layout->addLayout(table);
    layout->addLayout(buttons);
    setMinimumWidth(640);

    // ScrollTo sets the value back with signals blocked, so this connection does not fire again.
    connect(scroll_, &QScrollBar::valueChanged, this, &EditParaFile_1::ScrollTo);
    connect(browse_, &QPushButton::clicked, this, &EditParaFile_1::Browse);
    // Save's result is dropped; Save has already reported any failure through its prompts.
    connect(save_, &QPushButton::clicked, this, [this] { Save(); });
    // Exit goes through the overridden reject, so unsaved edits are offered for saving.
    connect(exit_, &QPushButton::clicked, this, &EditParaFile_1::reject);

    // Both need `rows_` and `save_`, so they must run after BuildRows and MakeButton.
    Redraw();
    SetModified(false);
}

QWidget* EditParaFile_1::BuildRows() {
    rowsArea_ = new QWidget;
    auto* grid = new QGridLayout(rowsArea_);
    grid->setContentsMargins(0, 0, 0, 0);
    const char* headers[] = {"No.", "Name", "Content", "Length"};
    for (int column = 0; column < 4; ++column)
        grid->addWidget(new QLabel(headers[column], rowsArea_), 0, column);
    // Eight wide letters plus 12 pixels for the frame. The name column is fixed, and the content
    // column takes the stretch.
    const int nameWidth =
        rowsArea_->fontMetrics().horizontalAdvance(QStringLiteral("MMMMMMMM")) + 12;
    // Record row k sits in grid row k + 1 because row 0 holds the headers; wheelEvent's cell
    // rectangle depends on this.
    for (int k = 0; k < kParamRows; ++k) {
        Row& row = rows_[static_cast<std::size_t>(k)];
        row.number = new QLabel(rowsArea_);
        row.number->setObjectName(QStringLiteral("number%1").arg(k));
        row.name = MakeField(rowsArea_, kNameLimit, QStringLiteral("name%1").arg(k));
        row.name->setFixedWidth(nameWidth);
        row.content = MakeField(rowsArea_, kContentLimit, QStringLiteral("content%1").arg(k));
        row.length = new QLabel(rowsArea_);
        row.length->setObjectName(QStringLiteral("length%1").arg(k));
        // Room for four digits keeps the column from changing width as lengths change.
        row.length->setMinimumWidth(rowsArea_->fontMetrics().horizontalAdvance("0000"));
        grid->addWidget(row.number, k + 1, 0);
        grid->addWidget(row.name, k + 1, 1);
        grid->addWidget(row.content, k + 1, 2);
        grid->addWidget(row.length, k + 1, 3);
        // Only the operator's edits count; what Redraw shows never writes a record.
        connect(row.name, &QLineEdit::textEdited, this,
                [this, k](const QString& text) { OnNameEdited(k, text); });
        connect(row.content, &QLineEdit::textEdited, this,
                [this, k](const QString& text) { OnContentEdited(k, text); });
    }
    grid->setColumnStretch(2, 1);
    return rowsArea_;
}

// Row k shows record `top_` + k, which is table index `top_` + k - 1. At top 490, row 9 shows
// record 499, index 498. The length is the character count, which is also the byte count; it stays
// blank for empty content.
void EditParaFile_1::Redraw() {
    for (int k = 0; k < kParamRows; ++k) {
        const Row& row = rows_[static_cast<std::size_t>(k)];
        const int number = top_ + k;
        const ParamRecord& record = table_[static_cast<std::size_t>(number - 1)];
        const QString content = FromFileBytes(record.Content());
        row.number->setText(QString::number(number));
        ShowField(row.name, FromFileBytes(record.Name()), kNameLimit);
        ShowField(row.content, content, kContentLimit);
        row.length->setText(content.isEmpty() ? QString() : QString::number(content.size()));
    }
}

void EditParaFile_1::ScrollTo(int top) {
    // For example, going up five notches from top 3 gives -2, which clamps to 1.
    top_ = std::clamp(top, 1, kParamTopMax);
    {
        const QSignalBlocker quiet(scroll_);
        scroll_->setValue(top_);
    }
    Redraw();
    // Focus always returns to the first row's name field.
    rows_[0].name->setFocus();
}

void EditParaFile_1::OnNameEdited(int row, const QString& text) {
    QLineEdit* field = rows_[static_cast<std::size_t>(row)].name;
    // The same index rule as Redraw: the row number is offset by the record shown in the first
    // row.
    ParamRecord& record = table_[static_cast<std::size_t>(top_ - 1 + row)];
    if (!record.SetName(ToFileBytes(text))) {
        // Still longer than a name may be: the field keeps what the record holds.
        const int cursor = field->cursorPosition();
        field->setText(FromFileBytes(record.Name()));
        // setText moves the cursor to the end, so it is put back where the operator was typing.
        field->setCursorPosition(cursor);
        return;
    }
    // This undoes ShowField's widening, so a too-long name loaded from a file can only shrink
    // until it fits.
    field->setMaxLength(kNameLimit);
    SetModified(true);
}

void EditParaFile_1::OnContentEdited(int row, const QString& text) {
    const Row& shown = rows_[static_cast<std::size_t>(row)];
    ParamRecord& record = table_[static_cast<std::size_t>(top_ - 1 + row)];
    if (!record.SetContent(ToFileBytes(text))) {
        const int cursor = shown.content->cursorPosition();
        shown.content->setText(FromFileBytes(record.Content()));
        shown.content->setCursorPosition(cursor);
        return;
    }
    shown.content->setMaxLength(kContentLimit);
    // The length label follows the accepted text without a full Redraw.
    shown.length->setText(text.isEmpty() ? QString() : QString::number(text.size()));
    SetModified(true);
}

void EditParaFile_1::SetModified(bool modified) {
    modified_ = modified;
    save_->setEnabled(modified);
}

bool EditParaFile_1::Save() {
    // With nothing edited, no file is written and callers go on.
    if (!modified_) return true;
    // The optional result is a 0-based index, so the message shows it plus one. If the operator
    // answers No, nothing is written and the table stays modified.
    if (const auto unsaved = FirstUnsavedRecord(table_)) {
        const QString text =
            QStringLiteral(
                "A parameter file holds at most %1 records: record %2 (\"%3\") and any named "
                "record after it will not be saved.\nSave the first %1 records?")
                .arg(kParamMaxWriteRecords)
                .arg(*unsaved + 1)
                .arg(FromFileBytes(table_[*unsaved].Name()));
        if (!prompts_.askYesNo(kRemarks, text, QMessageBox::Warning, QMessageBox::No)) return false;
    }
    std::string path = path_;
    // If there is no file yet, a name is asked for; cancelling leaves the table modified.
    if (path.empty()) {
        path = ToFileBytes(prompts_.saveFile(kEnvFilter, QStringLiteral("env")));
        if (path.empty()) return false;
    }
    std::string message;
    // If writing fails, `path_` and the modified state stay as they were.
    if (!WriteParamFile(path, table_, message)) {
        prompts_.message(kRemarks, FromFileBytes(message), QMessageBox::Warning);
        return false;
    }
    // The table as the file now holds it: records without a name gone, the later ones moved up.
    ParseParamFile(SerializeParamTable(table_), table_, message);
    // The path is adopted only after a successful write.
    path_ = path;
    pathEdit_->setText(FromFileBytes(path_));
    Redraw();
    SetModified(false);
    return true;
}

// Answering No returns true, so the caller goes on and the edits are lost. Answering Yes returns
// Save's result, so a cancelled or failed save stops the caller.
bool EditParaFile_1::OfferToSave() {
    if (!modified_) return true;
    if (!prompts_.askYesNo(kRemarks, QStringLiteral("Save the modified content?"),
                           QMessageBox::Question, QMessageBox::Yes))
        return true;
    return Save();
}

void EditParaFile_1::Browse() {
    // If the operator wanted to save and it did not happen, no file dialog opens.
    if (!OfferToSave()) return;
    const std::string path = ToFileBytes(prompts_.openFile(kEnvFilter));
    if (path.empty()) return;
    ParamTable loaded;
    std::string message;
    // A file that could not be read changes nothing, the path included, so Save cannot then
    // write over a file that is not a parameter file.
    if (!ReadParamFile(path, loaded, message)) {
        prompts_.message(kRemarks, FromFileBytes(message), QMessageBox::Warning);
        return;
    }
    table_ = std::move(loaded);
    path_ = path;
    pathEdit_->setText(FromFileBytes(path_));
    // Shows the new table from record 1 and redraws it; the modified state is cleared after this
    // because the table matches the file.
    ScrollTo(1);
    SetModified(false);
}

void EditParaFile_1::reject() {
    // The dialog stays open when a wanted save did not happen.
    if (!OfferToSave()) return;
    QDialog::reject();
}

void EditParaFile_1::wheelEvent(QWheelEvent* event) {
    const Qt::MouseButtons held = event->buttons();
    // Only a plain wheel scrolls records, with the middle button allowed to be held.
    const bool free =
        event->modifiers() == Qt::NoModifier && (held == Qt::NoButton || held == Qt::MiddleButton);
    auto* grid = static_cast<QGridLayout*>(rowsArea_->layout());
    // The rectangle spans the record rows from the first row's No. cell to the last row's Length
    // cell; the header row is outside it.
    const QRect rows = grid->cellRect(1, 0).united(grid->cellRect(kParamRows, 3));
    const QPoint at = rowsArea_->mapFrom(this, event->position().toPoint());
    if (!free || !rows.contains(at, true)) {
        QDialog::wheelEvent(event);
        return;
    }
    const int delta = event->angleDelta().y();
    // Integer division drops part notches. A delta of 240 gives two steps, and a delta of 60 gives
    // none, although ScrollTo still redraws.
    const int steps = std::abs(delta) / kWheelNotch;
    // Away from the operator moves towards record 1.
    ScrollTo(delta > 0 ? top_ - steps : top_ + steps);
    // Accepted so the event goes no further.
    event->accept();
}

}  // namespace dorvanes::ui
