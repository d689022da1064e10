/*
 * Builds a small palette of segmentation tool buttons together with a slider, a preview dot and a
 * number for the brush size. A click runs from the button through a lambda to the palette's tool
 * callback; the highlight does not follow from the click but from updateActiveToolSelection.
 * Slider moves and outside calls meet in updateBrushSize, which clamps the size and brings the
 * three controls in line. The palette publishes its layout mode as a dynamic property before it
 * creates the buttons, which look it up through their parents. The show animation runs towards the
 * anchor, so the anchor has to be given first.
 */
#include "ui/segmentation_tool_palette.h"

#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/center_tool_panel.h"
#include "ui/svg_icon.h"

#include <QEnterEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// The slider's range and clampBrushSize share these limits, so what one accepts the other accepts
// too.
constexpr int kMinBrushSize = 1;
constexpr int kMaxBrushSize = 60;
constexpr int kAnimationMs = 180;
constexpr int kDropPixels = 10;
// The palette sets this property on itself and the buttons read it from their ancestors, so a
// button learns the mode without knowing the palette's type.
const char* const kModeProperty = "segmentationToolPaletteMode";

QString text(const QString& key)
{
    return services::LanguageService::instance().text(key);
}

// Out-of-range sizes are moved to the nearest limit rather than refused: 0 becomes 1 and 75
// becomes 60.
int clampBrushSize(int size)
{
    return std::clamp(size, kMinBrushSize, kMaxBrushSize);
}

} // namespace

// Draws around the centre of an area of the given size at the painter's origin, so it needs no
// widget. The painter keeps the changed pen, brush and render hint afterwards.
void paintBrushSizePreview(QPainter& painter, const QSize& size, int brushSize)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(size.width() / 2, size.height() / 2);
    // A 24 x 24 area gives 24 / 2 - 1.5 = 10.5; the inset keeps the 1.2 wide ring and its soft
    // edge inside the area.
    const double ringRadius = std::min(size.width(), size.height()) / 2 - 1.5;
    QPen ring(QColor(22, 212, 227, 150), 1.2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, ringRadius, ringRadius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(22, 212, 227, 160));
    const int radius = CenterToolPanel::brushPreviewRadius(brushSize);
    painter.drawEllipse(centre, radius, radius);
}

// ---- BrushSizePreviewWidget ----------------------------------------------------------------------

BrushSizePreviewWidget::BrushSizePreviewWidget(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(24, 24);
    refreshTexts();
}

void BrushSizePreviewWidget::updateBrushSize(int size)
{
    brushSize = clampBrushSize(size);
    update();
}

void BrushSizePreviewWidget::refreshTexts()
{
    setToolTip(text(QStringLiteral("tool.brushSize")));
}

void BrushSizePreviewWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintBrushSizePreview(painter, size(), brushSize);
}

// ---- SegmentationToolButton ----------------------------------------------------------------------

SegmentationToolButton::SegmentationToolButton(const SegmentationToolButtonData& data, QWidget* parent)
    : QWidget(parent)
    , data(data)
{
    // The side is fixed once, here, so the mode property has to be on an ancestor before the
    // button is created.
    const int side = inPanelMode() ? 34 : 30;
    setFixedSize(side, side);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    refreshTexts();
    rebuildIcon();
}

// The nearest ancestor that carries the property decides. In panel mode the layout later moves the
// button into a plain row widget without it; the walk passes that widget and still reaches the
// palette. With no such ancestor the button takes the smaller, floating measures.
bool SegmentationToolButton::inPanelMode() const
{
    for (const QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        const QVariant mode = w->property(kModeProperty);
        if (mode.isValid())
            return mode.toString() == u"panel";
    }
    return false;
}

void SegmentationToolButton::updateClickedCallback(std::function<void(const QString&)> callback)
{
    clickedCallback = std::move(callback);
}

void SegmentationToolButton::updateSelected(bool value)
{
    // An unchanged state returns early, which spares tinting the icon again when the palette
    // refreshes its whole row.
    if (selected == value)
        return;
    selected = value;
    rebuildIcon();
    update();
}

void SegmentationToolButton::refreshTexts()
{
    setToolTip(text(data.textKey));
}

// The colour is baked into the pixmap, so a change of selected or hovered shows up only after a
// rebuild, and the flag must be set before the call. Selected wins over hovered.
void SegmentationToolButton::rebuildIcon()
{
    const QColor colour(selected ? QStringLiteral("#16D4E3") : hovered ? QStringLiteral("#FFFFFF")
                                                                        : QStringLiteral("#C8D0D8"));
    const int side = inPanelMode() ? 19 : 17;
    iconPixmap = tintIcon(common::utils::resolveIconPath(data.iconPath), QSize(side, side), colour,
                          std::max(devicePixelRatioF(), 1.0));
}

QPixmap SegmentationToolButton::tintIcon(const QString& path, const QSize& size, const QColor& color,
                                         double devicePixelRatio)
{
    return app::standalone::ui::tintedIconPixmap(path, size, color, devicePixelRatio);
}

void SegmentationToolButton::mouseReleaseEvent(QMouseEvent* event)
{
    // The click counts on release and only inside the button, so dragging off before letting go
    // cancels it. The button reports its id and leaves its own selected state alone.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clickedCallback)
        clickedCallback(data.id);
    QWidget::mouseReleaseEvent(event);
}

void SegmentationToolButton::enterEvent(QEnterEvent* event)
{
    hovered = true;
    rebuildIcon();
    update();
    QWidget::enterEvent(event);
}

void SegmentationToolButton::leaveEvent(QEvent* event)
{
    hovered = false;
    rebuildIcon();
    update();
    QWidget::leaveEvent(event);
}

void SegmentationToolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (selected) {
        painter.setBrush(QColor(22, 212, 227, 34));
        painter.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 5, 5);
        painter.setPen(QPen(QColor(QStringLiteral("#16D4E3")), 1));
        painter.setBrush(Qt::NoBrush);
        // One pixel smaller than the fill because of the pen's width: in a 30 pixel button the
        // fill ends at 29 while the outline runs along 28 and reaches 28.5.
        painter.drawRoundedRect(QRectF(1, 1, width() - 3, height() - 3), 5, 5);
    } else if (hovered) {
        painter.setBrush(QColor(255, 255, 255, 18));
        painter.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 5, 5);
    }
    if (iconPixmap.isNull())
        return;
    // Pixmap sizes count device pixels while painting uses logical ones. A pixmap 38 pixels wide
    // with ratio 2 is drawn 19 wide, and in a 34 pixel button it starts at (34 - 19) / 2 = 7.
    const double ratio = std::max(iconPixmap.devicePixelRatio(), 1.0);
    const int w = std::max(1, static_cast<int>(std::lround(iconPixmap.width() / ratio)));
    const int h = std::max(1, static_cast<int>(std::lround(iconPixmap.height() / ratio)));
    painter.drawPixmap(QRect((width() - w) / 2, (height() - h) / 2, w, h), iconPixmap);
}

// ---- SegmentationToolPalette ---------------------------------------------------------------------

const QList<SegmentationToolButtonData>& SegmentationToolPalette::tools()
{
    // The order here is the order of the buttons. The first string of an entry is the id that the
    // tool callback receives.
    static const QList<SegmentationToolButtonData> list{
        {QStringLiteral("brush"), QStringLiteral("standalone_tool_brush.svg"), QStringLiteral("tool.planarBrush")},
        {QStringLiteral("sphere-brush"), QStringLiteral("standalone_tool_sphere_brush.svg"),
         QStringLiteral("tool.sphereBrush")},
        {QStringLiteral("eraser"), QStringLiteral("standalone_tool_eraser.svg"), QStringLiteral("tool.planarEraser")},
        {QStringLiteral("sphere-eraser"), QStringLiteral("standalone_tool_sphere_eraser.svg"),
         QStringLiteral("tool.sphereEraser")},
    };
    return list;
}

SegmentationToolPalette::SegmentationToolPalette(QWidget* parent)
    : SegmentationToolPalette(SegmentationToolPaletteMode::Floating, parent)
{
}

SegmentationToolPalette::SegmentationToolPalette(SegmentationToolPaletteMode mode, QWidget* parent)
    : QWidget(parent)
    , mode(mode)
{
    setAttribute(Qt::WA_StyledBackground, false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const bool panel = mode == SegmentationToolPaletteMode::Panel;
    // Must come before addToolButton, since the buttons read the mode in their constructors.
    setProperty(kModeProperty, panel ? QStringLiteral("panel") : QStringLiteral("floating"));
    if (panel)
        setFixedWidth(240);

    opacityEffect = new QGraphicsOpacityEffect(this);
    opacityEffect->setOpacity(1.0);
    // The widget takes ownership of the effect here, and the animation below drives the effect's
    // opacity property.
    setGraphicsEffect(opacityEffect);
    opacityAnimation = new QPropertyAnimation(opacityEffect, "opacity", this);
    opacityAnimation->setDuration(kAnimationMs);
    opacityAnimation->setEasingCurve(QEasingCurve::OutCubic);
    positionAnimation = new QPropertyAnimation(this, "pos", this);
    positionAnimation->setDuration(kAnimationMs);
    // OutBack runs a little past the end value and then settles on it, so the palette overshoots
    // its anchor slightly.
    positionAnimation->setEasingCurve(QEasingCurve::OutBack);

    if (panel) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(7, 6, 7, 6);
        column->setSpacing(6);
        rootLayout = column;
        auto* toolRow = new QWidget(this);
        toolRow->setStyleSheet(QStringLiteral("background: transparent;"));
        toolLayout = new QHBoxLayout(toolRow);
        toolLayout->setContentsMargins(0, 0, 0, 0);
        toolLayout->setSpacing(4);
        column->addWidget(toolRow, 0);
        auto* brushRow = new QWidget(this);
        brushRow->setStyleSheet(QStringLiteral("background: transparent;"));
        brushLayout = new QHBoxLayout(brushRow);
        brushLayout->setContentsMargins(0, 0, 0, 0);
        brushLayout->setSpacing(7);
        column->addWidget(brushRow, 0);
    } else {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(7, 4, 7, 4);
        row->setSpacing(3);
        // The three pointers name the same row here, so tools, separator and brush controls line
        // up in the order in which they are added below.
        rootLayout = row;
        toolLayout = row;
        brushLayout = row;
    }

    for (const SegmentationToolButtonData& data : tools())
        addToolButton(data);
    addSeparator();
    addBrushSizeControl();
    // Comes after the controls exist, so that they all show the starting size; no callback can be
    // set yet at this point.
    updateBrushSize(25, false);
}

void SegmentationToolPalette::addToolButton(const SegmentationToolButtonData& data)
{
    if (!toolLayout)
        return;
    auto* button = new SegmentationToolButton(data, this);
    // The callback is looked up at click time, so it may be set or replaced after the buttons are
    // built.
    button->updateClickedCallback([this](const QString& id) {
        if (toolSelectedCallback)
            toolSelectedCallback(id);
    });
    toolButtons.append(button);
    toolLayout->addWidget(button, 0, Qt::AlignLeft | Qt::AlignVCenter);
}

void SegmentationToolPalette::addSeparator()
{
    if (!toolLayout)
        return;
    auto* separator = new QFrame(this);
    separator->setFixedSize(1, 22);
    separator->setStyleSheet(QStringLiteral("background-color: rgba(122, 135, 148, 0.28); border: none;"));
    if (mode == SegmentationToolPaletteMode::Panel) {
        toolLayout->addSpacing(4);
        toolLayout->addWidget(separator, 0, Qt::AlignVCenter);
        // The stretch takes up the spare width, which keeps the tools together on the left.
        toolLayout->addStretch(1);
    } else {
        toolLayout->addSpacing(3);
        toolLayout->addWidget(separator, 0, Qt::AlignVCenter);
        toolLayout->addSpacing(3);
    }
}

void SegmentationToolPalette::addBrushSizeControl()
{
    if (!brushLayout)
        return;
    brushSizePreview = new BrushSizePreviewWidget(this);
    brushLayout->addWidget(brushSizePreview, 0, Qt::AlignVCenter);

    brushSizeSlider = new QSlider(Qt::Horizontal, this);
    // Set before the signal is connected: raising the minimum to 1 moves the slider off its
    // initial 0, and that change should not reach updateBrushSize.
    brushSizeSlider->setRange(kMinBrushSize, kMaxBrushSize);
    if (mode == SegmentationToolPaletteMode::Panel) {
        // With no minimum of its own the slider gives way and fills what the fixed-width panel
        // leaves it.
        brushSizeSlider->setMinimumWidth(0);
        brushSizeSlider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        brushSizeSlider->setFixedWidth(86);
    }
    brushSizeSlider->setFixedHeight(24);
    brushSizeSlider->setCursor(Qt::PointingHandCursor);
    brushSizeSlider->setToolTip(text(QStringLiteral("tool.brushSize")));
    brushSizeSlider->setStyleSheet(QStringLiteral(
        "QSlider { background: transparent; }"
        "QSlider::groove:horizontal {  height: 3px;  border-radius: 1px;  background: rgba(122, 135, 148, 0.35);}"
        "QSlider::sub-page:horizontal {  height: 3px;  border-radius: 1px;  background: #16D4E3;}"
        "QSlider::handle:horizontal {  width: 12px;  height: 12px;  margin: -5px 0;  border-radius: 6px;  "
        "background: #D7DCE2;  border: 1px solid rgba(22, 212, 227, 0.72);}"));
    connect(brushSizeSlider, &QSlider::valueChanged, this, [this](int value) { updateBrushSize(value, true); });
    brushLayout->addWidget(brushSizeSlider, 1, Qt::AlignVCenter);

    brushSizeValueLabel = new QLabel(this);
    brushSizeValueLabel->setFixedWidth(24);
    brushSizeValueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    brushSizeValueLabel->setStyleSheet(
        QStringLiteral("QLabel {  color: #D7DCE2;  font-size: 10px;  background: transparent;}"));
    rootLayout->addWidget(brushSizeValueLabel, 0, Qt::AlignVCenter);
}

void SegmentationToolPalette::updateToolSelectedCallback(std::function<void(const QString&)> callback)
{
    toolSelectedCallback = std::move(callback);
}

void SegmentationToolPalette::updateBrushSizeChangedCallback(std::function<void(int)> callback)
{
    brushSizeChangedCallback = std::move(callback);
}

void SegmentationToolPalette::updateActiveToolSelection(const QString& toolId)
{
    // An id that belongs to no button clears the selection, so the palette shows no highlight
    // while some other tool is active.
    const QString next = containsTool(toolId) ? toolId : QString();
    if (next == activeToolId)
        return;
    activeToolId = next;
    refreshToolButtonSelection();
}

void SegmentationToolPalette::refreshToolButtonSelection() const
{
    for (SegmentationToolButton* button : toolButtons)
        button->updateSelected(!activeToolId.isEmpty() && button->id() == activeToolId);
}

bool SegmentationToolPalette::containsTool(const QString& toolId) const
{
    return std::any_of(toolButtons.begin(), toolButtons.end(),
                       [&toolId](const SegmentationToolButton* button) { return button->id() == toolId; });
}

void SegmentationToolPalette::updateBrushSize(int size, bool notify)
{
    brushSize = clampBrushSize(size);
    if (brushSizePreview)
        brushSizePreview->updateBrushSize(brushSize);
    if (brushSizeValueLabel)
        brushSizeValueLabel->setText(QString::number(brushSize));
    // Setting the slider emits valueChanged, whose handler enters this method again. By then the
    // slider already holds the clamped value, so this test fails and the recursion ends after one
    // step.
    if (brushSizeSlider && brushSizeSlider->value() != brushSize)
        brushSizeSlider->setValue(brushSize);
    if (notify && brushSizeChangedCallback)
        brushSizeChangedCallback(brushSize);
}

void SegmentationToolPalette::updateAnchorPosition(const QPoint& position)
{
    anchorPosition = position;
    // A running animation would overwrite the move at its next step and carry the palette back to
    // the old anchor.
    if (positionAnimation && positionAnimation->state() == QAbstractAnimation::Running)
        positionAnimation->stop();
    move(anchorPosition);
}

// Restarts both animations from the beginning, even if they are still running. It does not make
// the widget visible itself, and it ends at the last position given to updateAnchorPosition.
void SegmentationToolPalette::playShowAnimation()
{
    if (opacityAnimation && opacityEffect) {
        opacityAnimation->stop();
        opacityEffect->setOpacity(0.0);
        opacityAnimation->setStartValue(0.0);
        opacityAnimation->setEndValue(1.0);
        opacityAnimation->start();
    }
    if (positionAnimation) {
        positionAnimation->stop();
        // With an anchor at y = 100 the palette starts at 90 and drops to 100 within 180 ms while
        // it fades in.
        move(anchorPosition.x(), anchorPosition.y() - kDropPixels);
        positionAnimation->setStartValue(pos());
        positionAnimation->setEndValue(anchorPosition);
        positionAnimation->start();
    }
}

// Tool tips hold a copy of the text, so after a change of language they stay as they were until
// this is called.
void SegmentationToolPalette::refreshTexts() const
{
    for (SegmentationToolButton* button : toolButtons)
        button->refreshTexts();
    if (brushSizePreview)
        brushSizePreview->refreshTexts();
    if (brushSizeSlider)
        brushSizeSlider->setToolTip(text(QStringLiteral("tool.brushSize")));
}

void SegmentationToolPalette::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(89, 103, 116, 90), 1));
    painter.setBrush(QColor(19, 24, 29, 232));
    // The extra pixel taken off keeps the outline on the right and bottom edges within the widget.
    painter.drawRoundedRect(QRectF(0, 0, width() - 1, height() - 1), 6, 6, Qt::AbsoluteSize);
}
