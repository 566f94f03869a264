// A push button drawn flat: only its icon at rest, a thin raised frame while the pointer is
// over it, a thin sunken frame (and the icon one pixel down and right) while it is pressed.
#pragma once

#include <QIcon>
#include <QPushButton>

namespace dorvanes::ui {

class FlatButton : public QPushButton {
    Q_OBJECT

  public:
    explicit FlatButton(QWidget* parent = nullptr);

    // `out` empty: `in` serves both states. Width and height place the icon; redraws at once.
    void SetFlatIcon(const QIcon& in, const QIcon& out = QIcon(), int width = 32, int height = 32);

    // True while the pointer counts as over the button.
    bool MouseOver() const { return mouseOver_; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    QIcon iconIn_;
    QIcon iconOut_;
    int iconWidth_ = 32;
    int iconHeight_ = 32;
    bool mouseOver_ = false;
};

// The open-folder icon of the browse buttons.
QIcon OpenFolderIcon();
// The program's icon (window, About box).
QIcon ProgramIcon();

}  // namespace dorvanes::ui
