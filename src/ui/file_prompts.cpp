/*
 * Builds the Qt-backed FilePrompts used by default, the shared Select File group, and the
 * one-character-a-byte conversions between file bytes and QString.
 */
#include "ui/file_prompts.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "ui/flat_button.h"

namespace dorvanes::ui {

SelectFileGroup BuildSelectFileGroup() {
    // The layout puts the path and the button inside the group; the caller places the group.
    SelectFileGroup g{new QGroupBox(QStringLiteral(" Select File ")), new QLineEdit,
                      new FlatButton};
    g.path->setObjectName(QStringLiteral("path"));
    g.path->setReadOnly(true);
    g.browse->setObjectName(QStringLiteral("browse"));
    g.browse->SetFlatIcon(OpenFolderIcon());
    // Enter in a field does not press browse.
    g.browse->setAutoDefault(false);
    auto* row = new QHBoxLayout(g.group);
    row->addWidget(g.path, 1);
    row->addWidget(g.browse);
    return g;
}

FilePrompts StandardFilePrompts(QWidget* parent) {
    FilePrompts prompts;
    prompts.openFile = [parent](const QString& filter) {
        // Qt returns an empty string when the dialog is cancelled.
        return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
    };
    prompts.saveFile = [parent](const QString& filter, const QString& extension) {
        // A dialog object, rather than the static call, so the default suffix and overwrite option
        // can be set.
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter(filter);
        // The dialog adds it before it asks about overwriting, so the name it asks about is the
        // name written.
        dialog.setDefaultSuffix(extension);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
        if (dialog.exec() != QDialog::Accepted) return QString();
        const QStringList chosen = dialog.selectedFiles();
        return chosen.isEmpty() ? QString() : chosen.front();
    };
    prompts.message = [parent](const QString& caption, const QString& text,
                               QMessageBox::Icon icon) {
        QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
        box.exec();
    };
    prompts.askYesNo = [parent](const QString& caption, const QString& text, QMessageBox::Icon icon,
                                QMessageBox::StandardButton defaultButton) {
        QMessageBox box(icon, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
        // The caller chooses which answer Enter gives.
        box.setDefaultButton(defaultButton);
        return box.exec() == QMessageBox::Yes;
    };
    return prompts;
}

QString FromFileBytes(const std::string& bytes) {
    // Each byte becomes the character of the same value (0 to 255), so no byte is lost.
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string ToFileBytes(const QString& text) {
    // Qt turns characters above 0xFF into '?'; the editor's validator keeps its fields within
    // range.
    return text.toLatin1().toStdString();
}

}  // namespace dorvanes::ui
