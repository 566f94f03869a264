// The key generator: keys typed twice and bound to an index, kept in a table, saved as an
// encrypted key file; an existing key file can be opened and added to.
#pragma once

#include <QDialog>
#include <string>

#include "formats/key_file.h"
#include "ui/file_prompts.h"

class QLineEdit;
class QPushButton;

namespace dorvanes::ui {

class FlatButton;

class CreateKeyDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CreateKeyDlg(QWidget* parent = nullptr);

    void SetPrompts(FilePrompts prompts) { prompts_ = std::move(prompts); }

    const KeyTable& Table() const { return table_; }
    const std::string& Path() const { return path_; }
    // Keys added since the table was last opened or saved, or a key still in the key fields.
    bool Unsaved() const;

    // Exit, the close box and Escape: ask before unsaved keys are dropped.
    void reject() override;

  private:
    bool Add();  // false when it stopped
    void Start();
    bool SaveAs();  // true when the file was written
    void Browse();
    void OnIndexChanged(const QString& text);
    bool MayReplace(const std::string& path);
    void Warn(const char* text);

    FilePrompts prompts_;
    KeyTable table_;
    std::string path_;
    bool modified_ = false;

    QLineEdit* pathEdit_ = nullptr;
    FlatButton* browse_ = nullptr;
    QLineEdit* index_ = nullptr;
    QLineEdit* first_ = nullptr;
    QLineEdit* second_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* saveAs_ = nullptr;
    QPushButton* exit_ = nullptr;
};

}  // namespace dorvanes::ui
