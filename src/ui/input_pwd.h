// The super password dialog: collects 4 to 8 characters, masked; judges nothing itself.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

class QLineEdit;
class QPushButton;

namespace dorvanes::ui {

class InputPwd : public QDialog {
    Q_OBJECT

  public:
    explicit InputPwd(QWidget* parent = nullptr);

    // The accepted text; empty unless the dialog closed with OK.
    QString Result() const { return result_; }

    void accept() override;

  private:
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QString result_;
};

// Runs the dialog modally: the password, or nullopt on Cancel.
std::optional<std::string> AskSuperPassword(QWidget* parent);

}  // namespace dorvanes::ui
