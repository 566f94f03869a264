// What a worker may ask of whoever shows the job: the window, the console, or a test recorder.
// Workers never touch a widget; every call here may come from the worker thread.
#pragma once

#include <string>
#include <vector>

namespace dorvanes {

enum class MessageIcon { None, Information, Warning, Error };

class JobHost {
  public:
    virtual ~JobHost() = default;

    // Replaces the whole status line.
    virtual void SetStatus(const std::string& text) = 0;
    // The current job's progress in percent (0-100), or -1 when there is none to show.
    virtual void SetProgress(int percent) = 0;
    // A message box; blocks the worker until the operator has closed it.
    virtual void ShowMessage(const std::string& caption, const std::string& text,
                             MessageIcon icon) = 0;
    // Job controls: running (Download, Refresh, Delete, tabs, model buttons off; Stop on) or idle.
    virtual void DisableControls() = 0;
    virtual void EnableControls() = 0;
    // A line for whoever keeps a log (stderr on the console and for the window); not shown to
    // the operator in a box.
    virtual void Note(const std::string& /*text*/) {}
    // Rings the bell once (the window's beep, or the terminal's on a console); nothing where there
    // is none.
    virtual void Bell() {}
    // Refills the application list with these lines and selects one (-1: none).
    virtual void SetApplicationList(const std::vector<std::string>& /*lines*/, int /*selected*/) {}
    // A question the operator answers Yes or No; blocks the worker until then. Where no one can
    // answer (a script, a window that is closing), the answer is No.
    virtual bool AskYesNo(const std::string& /*caption*/, const std::string& /*question*/) {
        return false;
    }
};

}  // namespace dorvanes
