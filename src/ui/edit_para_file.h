// The parameter file editor: a table of 500 records shown ten rows at a time, with a scroll bar,
// opened from and saved to ".env" files.
#pragma once

#include <QDialog>
#include <array>
#include <string>

#include "formats/param_file.h"
#include "ui/file_prompts.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollBar;
class QWheelEvent;
class QWidget;

namespace dorvanes::ui {

class FlatButton;

inline constexpr int kParamRows = 10;
inline constexpr int kParamTopMax = 490;  // the last row then shows record 499

class EditParaFile_1 : public QDialog {
    Q_OBJECT

  public:
    explicit EditParaFile_1(QWidget* parent = nullptr);

    void SetPrompts(FilePrompts prompts) { prompts_ = std::move(prompts); }

    const ParamTable& Table() const { return table_; }
    int Top() const { return top_; }
    bool Modified() const { return modified_; }
    const std::string& Path() const { return path_; }

    // Exit, the close box and Escape: unsaved changes are offered for saving first.
    void reject() override;

  protected:
    void wheelEvent(QWheelEvent* event) override;

  private:
    struct Row {
        QLabel* number = nullptr;
        QLineEdit* name = nullptr;
        QLineEdit* content = nullptr;
        QLabel* length = nullptr;
    };

    QWidget* BuildRows();
    void Redraw();
    void ScrollTo(int top);
    void OnNameEdited(int row, const QString& text);
    void OnContentEdited(int row, const QString& text);
    void SetModified(bool modified);
    bool Save();         // true when there was nothing to save or the file was written
    bool OfferToSave();  // false when the operator wants to save and it did not happen
    void Browse();

    FilePrompts prompts_;
    ParamTable table_ = EmptyParamTable();
    int top_ = 1;
    bool modified_ = false;
    std::string path_;

    QLineEdit* pathEdit_ = nullptr;
    FlatButton* browse_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* exit_ = nullptr;
    QScrollBar* scroll_ = nullptr;
    QWidget* rowsArea_ = nullptr;
    std::array<Row, kParamRows> rows_{};
};

}  // namespace dorvanes::ui
