// "Download Parameter File": which installed application a parameter file belongs to.
#pragma once

#include <QDialog>
#include <optional>

#include "jobs/app_directory.h"

class QListWidget;

namespace dorvanes::ui {

class SelectPosApp : public QDialog {
    Q_OBJECT

  public:
    // Lists every listed application's name; selects `currentListIndex`, or the first line when
    // it is not below the number listed.
    SelectPosApp(const AppDirectory& dir, int currentListIndex, QWidget* parent = nullptr);

    // The selected list line, -1 when none.
    int SelectedIndex() const;

  private:
    QListWidget* list_ = nullptr;
};

// Runs the dialog modally: the chosen list position, or nullopt on Cancel (or OK on an empty
// list).
std::optional<int> AskOwnerApplication(const AppDirectory& dir, int currentListIndex,
                                       QWidget* parent);

}  // namespace dorvanes::ui
