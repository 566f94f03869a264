// "Application Info": one installed application's information block, its program file's size
// and the parameter files that belong to it, from the last listing (never the terminal).
#pragma once

#include <QDialog>
#include <cstddef>
#include <vector>

#include "jobs/app_directory.h"

class QLineEdit;
class QListWidget;

namespace dorvanes::ui {

class DispAppInfo : public QDialog {
    Q_OBJECT

  public:
    // `entry` is the application's index in the directory (not its list line).
    DispAppInfo(const AppDirectory& dir, std::size_t entry, QWidget* parent = nullptr);

  private:
    void ShowParamSize(int row);

    std::vector<TerminalFileEntry> paramFiles_;
    QListWidget* paramList_ = nullptr;
    QLineEdit* paramSize_ = nullptr;
};

// A file size as the dialog shows it: signed decimal with "," between groups of three digits.
QString FormatFileSize(std::uint32_t size);

}  // namespace dorvanes::ui
