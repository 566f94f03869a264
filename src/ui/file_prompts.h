// The file dialogs and message boxes of the key generator and the parameter editor, replaceable
// so tests need no real dialog.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>
#include <string>

class QGroupBox;
class QLineEdit;
class QWidget;

namespace dorvanes::ui {

class FlatButton;

struct FilePrompts {
    // An existing file to open; empty when cancelled.
    std::function<QString(const QString& filter)> openFile;
    // A file to write: `extension` is added to a name without one, and overwriting an existing
    // file is confirmed first. Empty when cancelled.
    std::function<QString(const QString& filter, const QString& extension)> saveFile;
    // A message box with an OK button.
    std::function<void(const QString& caption, const QString& text, QMessageBox::Icon icon)>
        message;
    // A Yes/No question; true for Yes.
    std::function<bool(const QString& caption, const QString& text, QMessageBox::Icon icon,
                       QMessageBox::StandardButton defaultButton)>
        askYesNo;
};

// Qt's file dialogs and message boxes, over `parent`.
FilePrompts StandardFilePrompts(QWidget* parent);

// The " Select File " group both editors open with: the read-only path and the flat browse
// button ("path" and "browse" to the tests).
struct SelectFileGroup {
    QGroupBox* group;
    QLineEdit* path;
    FlatButton* browse;
};
SelectFileGroup BuildSelectFileGroup();

// Text from a file's bytes, one character a byte, and back.
QString FromFileBytes(const std::string& bytes);
std::string ToFileBytes(const QString& text);

}  // namespace dorvanes::ui
