#include "ui/flat_button.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

// The icons live in a static library, whose resource registration the linker may drop.
static void RegisterIconResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(dorvanes_icons);
        return true;
    }();
    (void)registered;
}

namespace dorvanes::ui {

namespace {

// Room for the thin frame and a little air around the icon.
constexpr int kIconMargin = 4;

}  // namespace

FlatButton::FlatButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    // Moves without a pressed button must arrive too, to track the pointer.
    setMouseTracking(true);
}

void FlatButton::SetFlatIcon(const QIcon& in, const QIcon& out, int width, int height) {
    iconIn_ = in;
    iconOut_ = out.isNull() ? in : out;
    iconWidth_ = width;
    iconHeight_ = height;
    updateGeometry();
    repaint();
}

QSize FlatButton::sizeHint() const {
    return QSize(iconWidth_ + 2 * kIconMargin, iconHeight_ + 2 * kIconMargin);
}

void FlatButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    // A drag that started elsewhere does not light the button up.
    if (QGuiApplication::mouseButtons() & Qt::LeftButton) return;
    if (!mouseOver_) {
        mouseOver_ = true;
        update();
    }
}

void FlatButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    if (mouseOver_) {
        mouseOver_ = false;
        update();
    }
}

void FlatButton::mouseMoveEvent(QMouseEvent* event) {
    QPushButton::mouseMoveEvent(event);
    const bool leftDown = (event->buttons() & Qt::LeftButton) != 0;
    if (leftDown && !mouseOver_) return;
    const bool inside = rect().contains(event->position().toPoint());
    if (inside != mouseOver_) {
        mouseOver_ = inside;
        update();
    }
}

void FlatButton::focusOutEvent(QFocusEvent* event) {
    QPushButton::focusOutEvent(event);
    if (mouseOver_) {
        mouseOver_ = false;
        update();
    }
}

void FlatButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const QPalette& pal = palette();
    const bool enabled = isEnabled();
    const bool pressed = enabled && isDown();
    const bool hot = enabled && (mouseOver_ || pressed);
    const QRect r = rect();

    // No fill: the face behind the button shows through, so at rest only the icon is seen,
    // on a dialog or inside a group frame alike.

    if (pressed || hot) {
        // Sunken: shadow on the top and left edges; raised: the same lines with colours exchanged.
        const QColor topLeft = pal.color(pressed ? QPalette::Dark : QPalette::Light);
        const QColor bottomRight = pal.color(pressed ? QPalette::Light : QPalette::Dark);
        const int left = r.left();
        const int top = r.top();
        const int right = r.right();
        const int bottom = r.bottom();
        painter.setPen(topLeft);
        painter.drawLine(left, bottom, left, top);
        painter.drawLine(left, top, right, top);
        painter.setPen(bottomRight);
        painter.drawLine(left, bottom, right, bottom);
        painter.drawLine(right, bottom, right, top);
    }

    const QIcon& icon = hot ? iconIn_ : iconOut_;
    if (icon.isNull()) return;
    int x = r.left() + (r.width() - iconWidth_) / 2;
    int y = r.top() + (r.height() - iconHeight_) / 2;
    if (pressed) {
        ++x;
        ++y;
    }
    const QPixmap pixmap = icon.pixmap(QSize(iconWidth_, iconHeight_), devicePixelRatioF(),
                                       enabled ? QIcon::Normal : QIcon::Disabled);
    painter.drawPixmap(x, y, pixmap);
}

QIcon OpenFolderIcon() {
    RegisterIconResources();
    return QIcon(QStringLiteral(":/icons/folder-open-32.png"));
}

QIcon ProgramIcon() {
    RegisterIconResources();
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/dorvanes-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/dorvanes-22.png"), QSize(22, 22));
    icon.addFile(QStringLiteral(":/icons/dorvanes-32.png"), QSize(32, 32));
    return icon;
}

}  // namespace dorvanes::ui
