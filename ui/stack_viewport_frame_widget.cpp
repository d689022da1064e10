/*
 * Paints a grid cell's rounded dark panel, with the outline and corners left to a child widget
 * stacked above whatever else the frame holds. The frame keeps the selected and visible state and
 * passes each change on to that child, skipping calls that change nothing. No layout manages the
 * child, so resizing must refit and raise it by hand.
 */
#include "ui/stack_viewport_frame_widget.h"

#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

namespace {

const QColor kViewportBackgroundColor(QStringLiteral("#090B10"));
const QColor kDefaultBorderColor(QStringLiteral("#242A30"));
const QColor kSelectedBorderColor(QStringLiteral("#20D7E5"));
const QColor kCornerColor(QStringLiteral("#111418")); // the dark palette's window background
constexpr double kRadius = 8.0;

class StackViewportBorderOverlay : public QWidget {
public:
    explicit StackViewportBorderOverlay(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAutoFillBackground(false);
    }
    ~StackViewportBorderOverlay() override = default;

    bool selected = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int s = selected ? 1 : 0;
        // Unselected, the pen is 1 wide and the inset 0.5; selected, 2 and 1.0. In a selected cell
        // 200 wide the path runs from 1 to 199 and the stroke covers 0 to 200.
        const double inset = (s + 1) * 0.5; // half the pen: the stroke stays inside
        QPainterPath outline;
        outline.addRoundedRect(QRectF(inset, inset, width() - 2 * inset, height() - 2 * inset), kRadius, kRadius);
        QPainterPath whole;
        whole.addRect(QRectF(0, 0, width(), height()));
        // Fills only what lies outside the outline, hiding the viewport's square corners. It comes
        // before the stroke, which would otherwise lose its outer half.
        painter.fillPath(whole.subtracted(outline), kCornerColor);
        QPen pen(selected ? kSelectedBorderColor : kDefaultBorderColor, s + 1, Qt::SolidLine);
        pen.setCosmetic(true);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(outline);
    }
};

} // namespace

StackViewportFrameWidget::StackViewportFrameWidget(QWidget* parent)
    : QWidget(parent)
{
    setAutoFillBackground(false);
    // Owned by this frame as its child. The methods below use the pointer unchecked, so it has to
    // exist from here on.
    borderOverlay = new StackViewportBorderOverlay(this);
    updateBorderOverlayGeometry();
    borderOverlay->raise();
}

StackViewportFrameWidget::~StackViewportFrameWidget() = default;

void StackViewportFrameWidget::updateSelected(bool value)
{
    if (value == selected)
        return;
    selected = value;
    // The cast holds because only the constructor assigns this pointer, and it creates exactly
    // this type.
    if (auto* overlay = static_cast<StackViewportBorderOverlay*>(borderOverlay)) {
        if (overlay->selected != value) {
            overlay->selected = value;
            overlay->update();
        }
        // update() merely queues a paint; repaint() draws before returning.
        overlay->repaint();
    }
    update();
}

void StackViewportFrameWidget::updateBorderVisible(bool visible)
{
    if (visible == borderVisible)
        return;
    borderVisible = visible;
    borderOverlay->setVisible(visible);
}

void StackViewportFrameWidget::raiseBorderOverlay() const
{
    // Qt stacks a newly added child above its siblings, so a viewport placed later covers the
    // outline until this is called.
    borderOverlay->raise();
}

void StackViewportFrameWidget::updateBorderOverlayGeometry() const
{
    borderOverlay->setGeometry(0, 0, width(), height());
}

void StackViewportFrameWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kViewportBackgroundColor);
    painter.drawRoundedRect(QRectF(0, 0, width(), height()), kRadius, kRadius);
}

void StackViewportFrameWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateBorderOverlayGeometry();
    borderOverlay->raise();
}
