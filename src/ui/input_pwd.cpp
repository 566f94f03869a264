/*
 * Builds the masked password dialog and the helper that runs it. The constructor enables OK only
 * once at least kMinLength characters are typed. accept() checks the length again, stores the text
 * in result_, and only then closes. AskSuperPassword runs the dialog with exec() and turns the
 * stored text into a Latin-1 std::string; any outcome but Accepted gives nullopt.
 */
#include "ui/input_pwd.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace dorvanes::ui {

namespace {

constexpr int kMinLength = 4;
constexpr int kMaxLength = 8;

}  // namespace

InputPwd::InputPwd(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle(QStringLiteral("Please Enter Super Password"));

    edit_ = new QLineEdit;
    edit_->setObjectName(QStringLiteral("passwordEdit"));
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setMaxLength(kMaxLength);
    // The terminal takes one byte per character: only printable Latin-1 survives that unchanged.
    edit_->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[\\x{20}-\\x{7E}\\x{A0}-\\x{FF}]*")), edit_));

    auto* buttons = new QDialogButtonBox;
    ok_ = buttons->addButton(QStringLiteral("&Ok"), QDialogButtonBox::AcceptRole);
    ok_->setObjectName(QStringLiteral("okButton"));
    ok_->setDefault(true);
    ok_->setEnabled(false);
    auto* cancel = buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &InputPwd::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Tracks every edit, so with kMaxLength capping input the enabled range is 4 to 8 characters;
    // e.g. three typed characters leave OK greyed out.
    connect(edit_, &QLineEdit::textChanged, this,
            [this](const QString& text) { ok_->setEnabled(text.size() >= kMinLength); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(edit_);
    layout->addWidget(buttons);
    // Wide enough that the title can be read in the window's frame.
    setMinimumWidth(320);
    edit_->setFocus();
}

// Reached through the button box's accepted signal, including Enter on the default OK button. The
// second length check shows a warning and leaves the dialog open when fewer than four characters
// are present, so result_ only ever holds accepted text.
void InputPwd::accept() {
    const QString text = edit_->text();
    if (text.size() < kMinLength) {
        QMessageBox::warning(this, QStringLiteral("ERROR"),
                             QStringLiteral("Password should longer than 4 characters!"));
        return;
    }
    result_ = text;
    QDialog::accept();
}

std::optional<std::string> AskSuperPassword(QWidget* parent) {
    InputPwd dialog(parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // toLatin1 maps each character to one byte, which the validator's character range keeps exact;
    // e.g. "abcd" gives a 4-byte string.
    return dialog.Result().toLatin1().toStdString();
}

}  // namespace dorvanes::ui
