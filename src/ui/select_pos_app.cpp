/*
 * Asks which listed application a parameter file belongs to. The constructor fills a
 * single-selection list with one line per entry of dir.listEntries, each entry an index into
 * dir.appInfoRecord, and preselects a line. Double-clicking a line or pressing OK accepts.
 * AskOwnerApplication runs the dialog modally and returns the selected line's row, which is a
 * position in listEntries, not an index into appInfoRecord.
 */
#include "ui/select_pos_app.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

namespace dorvanes::ui {

SelectPosApp::SelectPosApp(const AppDirectory& dir, int currentListIndex, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Download Parameter File"));

    auto* question =
        new QLabel(QStringLiteral("Which application does the parameter file belong to?"));

    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("appList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    for (const std::uint8_t entry : dir.listEntries) {
        // A line whose entry lies past the directory keeps its place, but with no name.
        const std::string name =
            entry < dir.appInfoRecord.size() ? dir.appInfoRecord[entry].Name() : std::string();
        // fromLatin1 with an explicit size turns each byte into one character, so the name is not
        // cut short at an embedded NUL byte.
        list_->addItem(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    }
    // Out of range either way (none selected is -1) means the first line.
    const int count = list_->count();
    // E.g. with three lines, 2 stays 2, while 5 or -1 become 0.
    const int line = currentListIndex >= 0 && currentListIndex < count ? currentListIndex : 0;
    // An empty list gets no current row, so SelectedIndex() returns -1.
    if (count > 0) list_->setCurrentRow(line);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);

    auto* buttons = new QDialogButtonBox;
    auto* ok = buttons->addButton(QStringLiteral("&Ok"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    auto* cancel = buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(question);
    layout->addWidget(list_);
    layout->addWidget(buttons);
}

int SelectPosApp::SelectedIndex() const {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    // Reads the selection rather than the current row; with single selection at most one item is
    // selected, and setCurrentRow in the constructor selects the line it makes current.
    return selected.isEmpty() ? -1 : list_->row(selected.first());
}

std::optional<int> AskOwnerApplication(const AppDirectory& dir, int currentListIndex,
                                       QWidget* parent) {
    SelectPosApp dialog(dir, currentListIndex, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const int line = dialog.SelectedIndex();
    // OK with nothing selected, as on an empty list, is treated like Cancel.
    if (line < 0) return std::nullopt;
    return line;
}

}  // namespace dorvanes::ui
