/*
 * Carries a worker's JobHost calls onto the thread of the GUI object. Calls that return nothing go
 * through Post, which runs the handler at once on the GUI thread or queues it on gui_. ShowMessage
 * and AskYesNo go through Ask, which also waits for the answer and gives up once the closing flag
 * is set. Bell, ShowMessage, EnableControls and AskYesNo skip their handler while closing.
 */
#include "ui/window_host.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QString>
#include <QWidget>
#include <QtGlobal>
#include <utility>

namespace dorvanes::ui {

WindowHost::WindowHost(QObject* gui, HostHandlers handlers)
    : gui_(gui), handlers_(std::move(handlers)) {}

void WindowHost::Post(std::function<void()> fn) {
    if (OnGuiThread()) {
        fn();
        return;
    }
    // The queued functor carries its own copies of the captured values, e.g. SetStatus's text.
    QMetaObject::invokeMethod(gui_, std::move(fn), Qt::QueuedConnection);
}

void WindowHost::SetStatus(const std::string& text) {
    // text is captured by value because the caller's string may be gone by the time a queued call
    // runs.
    Post([this, text] { handlers_.setStatus(text); });
}

void WindowHost::SetProgress(int percent) {
    Post([this, percent] { handlers_.setProgress(percent); });
}

void WindowHost::Bell() {
    Post([this] {
        if (!Closing() && handlers_.bell) handlers_.bell();
    });
}

void WindowHost::Note(const std::string& text) {
    // The desktop program's log is its standard error.
    qWarning("%s", text.c_str());
}

void WindowHost::ShowMessage(const std::string& caption, const std::string& text,
                             MessageIcon icon) {
    // Blocks the worker until the operator has closed the box, as a message box does.
    Ask<bool>([this, caption, text, icon] {
        if (!Closing()) handlers_.showMessage(caption, text, icon);
        return true;
    });
}

void WindowHost::DisableControls() {
    Post([this] { handlers_.disableControls(); });
}

void WindowHost::EnableControls() {
    Post([this] {
        if (!Closing()) handlers_.enableControls();
    });
}

void WindowHost::SetApplicationList(const std::vector<std::string>& lines, int selected) {
    Post([this, lines, selected] { handlers_.setApplicationList(lines, selected); });
}

bool WindowHost::AskYesNo(const std::string& caption, const std::string& question) {
    const auto answer = Ask<bool>([this, caption, question] {
        if (Closing()) return false;
        QMessageBox box(qobject_cast<QWidget*>(gui_));
        box.setWindowTitle(QString::fromStdString(caption));
        box.setText(QString::fromStdString(question));
        box.setIcon(QMessageBox::Question);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    });
    // nullopt, which is what closing returns by ending the wait early, counts as No.
    return answer.value_or(false);
}

}  // namespace dorvanes::ui
