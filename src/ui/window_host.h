// The window's side of the job host: every call a worker makes is carried onto the GUI thread,
// so no widget is ever touched from a worker.
#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/job_host.h"

namespace dorvanes::ui {

// What the window does for each host call; each runs on the GUI thread only.
struct HostHandlers {
    std::function<void(const std::string&)> setStatus;
    std::function<void(int)> setProgress;
    std::function<void(const std::string&, const std::string&, MessageIcon)> showMessage;
    std::function<void()> disableControls;
    std::function<void()> enableControls;
    std::function<void(const std::vector<std::string>&, int)> setApplicationList;
    std::function<void()> bell;  // one ring; none set: silent
};

class WindowHost : public JobHost {
  public:
    // `gui` is the object whose thread runs the handlers (the window).
    WindowHost(QObject* gui, HostHandlers handlers);

    void SetStatus(const std::string& text) override;
    void SetProgress(int percent) override;
    void Bell() override;
    void Note(const std::string& text) override;
    void ShowMessage(const std::string& caption, const std::string& text,
                     MessageIcon icon) override;
    void DisableControls() override;
    void EnableControls() override;
    void SetApplicationList(const std::vector<std::string>& lines, int selected) override;
    // A Yes/No message box over the window; No when the window is closing.
    bool AskYesNo(const std::string& caption, const std::string& question) override;

    // Runs `ask` on the GUI thread and waits for its answer; nullopt when the window starts
    // closing before the answer came (the dialog is then never shown).
    template <class T>
    std::optional<T> Ask(std::function<T()> ask);

    // The job's closing flag: while it is set, waiting requests give up and handlers that open
    // dialogs are skipped.
    void WatchClosing(const std::atomic<bool>& closing) { closing_ = &closing; }
    bool Closing() const { return closing_ != nullptr && closing_->load(); }

    bool OnGuiThread() const { return QThread::currentThread() == gui_->thread(); }

  private:
    // Runs `fn` on the GUI thread: at once when already there, else queued (dropped if the
    // window is gone by then).
    void Post(std::function<void()> fn);

    QObject* gui_;
    HostHandlers handlers_;
    const std::atomic<bool>* closing_ = nullptr;
};

template <class T>
std::optional<T> WindowHost::Ask(std::function<T()> ask) {
    if (OnGuiThread()) return ask();
    auto answer = std::make_shared<std::promise<T>>();
    std::future<T> future = answer->get_future();
    Post([answer, ask = std::move(ask)] { answer->set_value(ask()); });
    // The worker waits; a window that is closing joins it, so the wait must end by itself.
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        if (Closing()) return std::nullopt;
    }
    return future.get();
}

}  // namespace dorvanes::ui
