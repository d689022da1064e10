/*
 * Builds a vertical strip of hand-painted tool buttons and, below them, a brush size section with
 * a preview dot, a slider and a number. A click travels from the button through a lambda to
 * whichever callback the panel holds at that moment; the click alone highlights nothing. The
 * highlight comes back from outside through updateActiveToolSelection, which also decides whether
 * the brush section is shown. Size changes take a similar path: the slider turns a pointer height
 * into a size from 1 to 60, then the preview, the number and the callback are updated in turn.
 * Texts are looked up when set, so refreshTexts has to run after a language change.
 */
#include "ui/center_tool_panel.h"

#include "common/utils/resource_paths.h"
#include "services/language_service.h"
#include "ui/segmentation_tool_palette.h"
#include "ui/tool_tip_look.h"

#include <QEnterEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// A bare "background: transparent;" reaches the tool tips these widgets open as well (they
// take the style sheet of the widget that shows them): a transparent tip on a window without
// a compositor is an empty black box.
const QString kTransparentWithToolTips =
    QStringLiteral("QWidget { background: transparent; }") + standalone::ui::toolTipStyleSheet();

// The id is both the key in the panel's hashes and the value handed to the click callback. The
// text key is kept, not the text, so that refreshTexts can look the tip up again.
struct ToolButtonData {
    QString id;
    QString iconFile;
    QString textKey;
};

// Gives the text as it stands at the time of the call; a widget that already took it keeps the old
// one until refreshTexts runs.
QString uiText(const QString& key)
{
    return services::LanguageService::instance().text(key);
}

// The order here is the order on screen, top to bottom. The ids must differ from those of
// buildSegmentationTools, because buttonForTool searches the measurement buttons first and would
// hide a segmentation tool of the same id.
QList<ToolButtonData> buildMeasurementTools()
{
    return {
        {QStringLiteral("length"), QStringLiteral("standalone_tool_length.svg"), QStringLiteral("tool.length")},
        {QStringLiteral("angle"), QStringLiteral("standalone_tool_angle.svg"), QStringLiteral("tool.angle")},
        {QStringLiteral("bidirectional"), QStringLiteral("tool_bidirectional.svg"), QStringLiteral("tool.bidirectional")},
        {QStringLiteral("elliptical"), QStringLiteral("standalone_tool_elliptical.svg"), QStringLiteral("tool.elliptical")},
        {QStringLiteral("rectangle"), QStringLiteral("standalone_tool_rectangle.svg"), QStringLiteral("tool.rectangle")},
        {QStringLiteral("circle"), QStringLiteral("standalone_tool_circle.svg"), QStringLiteral("tool.circle")},
        {QStringLiteral("spline-roi"), QStringLiteral("standalone_tool_spline_roi.svg"), QStringLiteral("tool.contour")},
        {QStringLiteral("arrow"), QStringLiteral("tool_arrow.svg"), QStringLiteral("tool.arrowAnnotation")},
    };
}

// These ids are repeated in updateActiveToolSelection, which shows the brush section for them. A
// new tool that uses the brush size has to be added in both places.
QList<ToolButtonData> buildSegmentationTools()
{
    return {
        {QStringLiteral("brush"), QStringLiteral("standalone_tool_brush.svg"), QStringLiteral("tool.planarBrush")},
        {QStringLiteral("sphere-brush"), QStringLiteral("standalone_tool_sphere_brush.svg"), QStringLiteral("tool.sphereBrush")},
        {QStringLiteral("eraser"), QStringLiteral("standalone_tool_eraser.svg"), QStringLiteral("tool.planarEraser")},
        {QStringLiteral("sphere-eraser"), QStringLiteral("standalone_tool_sphere_eraser.svg"), QStringLiteral("tool.sphereEraser")},
    };
}

QWidget* createSeparator(QWidget* parent)
{
    auto* separator = new QWidget(parent);
    separator->setFixedSize(24, 1);
    separator->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    separator->setAttribute(Qt::WA_StyledBackground);
    // A widget's own style sheet wins over that of its ancestors, so the line keeps its colour
    // inside containers that make every QWidget transparent.
    separator->setStyleSheet(QStringLiteral("background-color: rgba(122, 135, 148, 0.28);"));
    return separator;
}

// A 32 by 32 button painted by hand from two flags, active and hovered. Each change of a flag
// rebuilds the tinted icon and asks for a repaint, so paintEvent only has to draw the finished
// pixmap.
class CenterToolButton : public QWidget {
public:
    CenterToolButton(ToolButtonData data, QWidget* parent)
        : QWidget(parent)
        , data(std::move(data))
    {
        // The parameter has the same name as the member and was moved from in the initialiser
        // list, so the body has to read the member through this->.
        setObjectName(QStringLiteral("centerToolButton-") + this->data.id);
        setFixedSize(32, 32);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setToolTip(uiText(this->data.textKey));
        rebuildIcon();
    }
    ~CenterToolButton() override = default;

    const ToolButtonData& toolData() const { return data; }
    bool isActive() const { return active; }
    // Does not call the click handler, so the panel can push a selection without it being reported
    // back as a click. An unchanged value returns early and saves the icon rebuild.
    void setActive(bool value)
    {
        if (active == value)
            return;
        active = value;
        rebuildIcon();
        update();
    }
    void setClickedHandler(std::function<void(const QString&)> handler) { clickedHandler = std::move(handler); }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The click counts on release and only while the pointer is still over the button, so a
        // press can be called off by dragging away.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clickedHandler)
            clickedHandler(data.id);
        QWidget::mouseReleaseEvent(event);
    }
    void enterEvent(QEnterEvent* event) override
    {
        hovered = true;
        rebuildIcon();
        update();
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override
    {
        hovered = false;
        rebuildIcon();
        update();
        QWidget::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Active goes before hovered: the chosen tool looks the same with the pointer on it or off
        // it.
        if (active) {
            QColor fill(QStringLiteral("#16D4E3"));
            fill.setAlpha(34);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 5, 5);
            QPen pen(QColor(QStringLiteral("#16D4E3")));
            pen.setCosmetic(true);
            pen.setWidth(1);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // A stroke is centred on the edge of its rectangle, hence one pixel less than the
            // fill: at 32 px the outline's outer edge lies at 30.5, within the fill's right edge
            // at 31.
            painter.drawRoundedRect(QRectF(1, 1, width() - 3, height() - 3), 5, 5);
            painter.setPen(Qt::NoPen);
        } else if (hovered) {
            painter.setBrush(QColor(255, 255, 255, 18));
            painter.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 5, 5);
        }
        if (!iconPixmap.isNull()) {
            // The pixmap's width and height count device pixels, while the painter works in
            // logical ones. At a ratio of 2 an icon 34 pixels wide counts as 17 and is drawn at x
            // = (32 - 17) / 2 = 7.
            const double ratio = std::max(1.0, iconPixmap.devicePixelRatio());
            const int w = std::max(1, static_cast<int>(std::lround(iconPixmap.width() / ratio)));
            const int h = std::max(1, static_cast<int>(std::lround(iconPixmap.height() / ratio)));
            painter.drawPixmap((width() - w) / 2, (height() - h) / 2, iconPixmap);
        }
    }

private:
    void rebuildIcon()
    {
        const QColor tint(active ? QStringLiteral("#16D4E3") : hovered ? QStringLiteral("#FFFFFF") : QStringLiteral("#C8D0D8"));
        const double r = std::max(1.0, devicePixelRatioF());
        // The icon is 17 logical pixels, rendered at the screen's ratio to stay sharp. At 1.5 that
        // is 25.5, rounded to 26 device pixels.
        const int s = std::max(1, static_cast<int>(std::lround(17 * r)));
        // Cleared first, so that an icon that can't be found or loaded leaves the button without a
        // picture, which paintEvent allows for, and not with one in the previous tint.
        iconPixmap = QPixmap();
        const QString path = common::utils::resolveIconPath(data.iconFile);
        if (path.isEmpty())
            return;
        const QPixmap source = QIcon(path).pixmap(QSize(s, s), QIcon::Normal, QIcon::Off);
        if (source.isNull())
            return;
        QPixmap tinted(s, s);
        tinted.fill(Qt::transparent);
        {
            // The inner block ends this painter before the pixmap is given its ratio and copied
            // below.
            QPainter painter(&tinted);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            QPixmap plain = source;
            plain.setDevicePixelRatio(1.0);
            painter.drawPixmap(0, 0, plain);
            // SourceIn keeps the alpha of what is already drawn and replaces its colour, so the
            // icon file's own colours don't matter, only its shape.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(tinted.rect(), tint);
        }
        // Set only after painting: until then the pixmap has a ratio of 1 and the coordinates
        // above are plain device pixels.
        tinted.setDevicePixelRatio(r);
        iconPixmap = tinted;
    }

    ToolButtonData data;
    bool hovered = false;
    bool active = false;
    QPixmap iconPixmap;
    std::function<void(const QString&)> clickedHandler;
};

// Draws the dot for the current brush size. Its size member hides QWidget::size(), which is why
// paintEvent calls that one by its qualified name. Whoever sets the member must also call
// update().
class BrushSizePreview : public QWidget {
public:
    explicit BrushSizePreview(QWidget* parent)
        : QWidget(parent)
    {
    }
    ~BrushSizePreview() override = default;
    // The same starting value stands in BrushSizeSlider and in the text of the size label. Nothing
    // synchronises the three before the first drag, so they have to be changed together.
    int size = 25;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        paintBrushSizePreview(painter, QWidget::size(), size);
    }
};

// Vertical slider with the smallest size at the top and the largest at the bottom. The handler is
// called for pointer input only; assigning value directly neither repaints nor reports.
class BrushSizeSlider : public QWidget {
public:
    explicit BrushSizeSlider(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("centerToolBrushSlider"));
    }
    ~BrushSizeSlider() override = default;
    int value = 25;
    std::function<void(int)> valueChangedHandler;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        // A press anywhere jumps straight to that place; the knob need not be hit first.
        applyPosition(event->position().y());
        QWidget::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (event->buttons() != Qt::NoButton)
            applyPosition(event->position().y());
        QWidget::mouseMoveEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double cx = width() * 0.5;
        const double bottom = height() - 7;
        painter.setPen(QPen(QColor(122, 135, 148, 90), 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(cx, 7), QPointF(cx, bottom));
        // The inverse of brushSizeForPosition, with the same margin of 7 at both ends; change the
        // two together or the knob drifts from the pointer. For size 25 at height 116: 7 + 24 / 59
        // * 102 = 48.5.
        const double knobY = 7 + (value - 1) / 59.0 * (height() - 14);
        painter.setPen(QPen(QColor(QStringLiteral("#16D4E3")), 5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(cx, 7), QPointF(cx, knobY));
        QColor knobPen(QStringLiteral("#16D4E3"));
        knobPen.setAlpha(190);
        painter.setPen(QPen(knobPen, 1.4));
        painter.setBrush(QColor(QStringLiteral("#D7DCE2")));
        painter.drawEllipse(QPointF(cx, knobY), 6.5, 6.5);
    }

private:
    void applyPosition(double y)
    {
        const int v = CenterToolPanel::brushSizeForPosition(y, height());
        // Many pointer positions round to the same size; only a real change repaints and reports,
        // so a drag does not flood the callback.
        if (v == value)
            return;
        value = v;
        update();
        if (valueChangedHandler)
            valueChangedHandler(v);
    }
};

} // namespace

// Maps the track between the 7 pixel margins linearly to 1..60. At height 116 the span is 102: y =
// 58 gives 1 + 59 * 51 / 102 = 30.5, rounded to 31. Positions above or below the track give 1 or
// 60.
int CenterToolPanel::brushSizeForPosition(double y, int height)
{
    // Keeps the divisor above zero for heights of 14 or less.
    const double span = std::max(1, height - 14);
    // std::clamp needs a lower bound that does not exceed the upper one, so the upper bound is
    // raised to 7 on very low widgets. At height 10 every y then becomes 7 and gives size 1.
    const double clampedY = std::clamp(y, 7.0, std::max(7.0, static_cast<double>(height - 7)));
    const double v = 1 + 59 * (clampedY - 7) / span;
    return std::clamp(static_cast<int>(std::lround(v)), 1, 60);
}

// Size 1 gives 2, size 25 gives 4.85 rounded to 5, and size 60 gives 9. The upper limit of 10
// therefore acts only on sizes beyond the slider's range.
int CenterToolPanel::brushPreviewRadius(int size)
{
    return std::clamp(static_cast<int>(std::lround((size - 1) / 59.0 * 7 + 2)), 2, 10);
}

CenterToolPanel::CenterToolPanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("centerToolPanel"));
    // CenterViewPanel reads this width right after construction as the width of the open panel, so
    // it has to be set here.
    setFixedWidth(42);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setAttribute(Qt::WA_StyledBackground, false);
    setAutoFillBackground(false);
    // Matches the initial mode Hidden. An explicitly hidden child also stays hidden when its
    // parent is shown.
    hide();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 6, 4, 6);
    layout->setSpacing(0);
    addToolListView(layout);
}

// The buttons belong to their Qt parent and are deleted by the QWidget destructor, after this
// body. Clearing the hashes only forgets the pointers, and clearing the callbacks drops whatever
// they captured.
CenterToolPanel::~CenterToolPanel()
{
    segmentationBrushSizeChanged = nullptr;
    segmentationToolSelected = nullptr;
    measurementToolSelected = nullptr;
    measurementButtons.clear();
    segmentationButtons.clear();
}

void CenterToolPanel::addToolListView(QVBoxLayout* layout)
{
    if (!layout)
        return;
    auto* container = new QWidget(this);
    container->setStyleSheet(kTransparentWithToolTips);
    auto* list = new QVBoxLayout(container);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(5);
    addMeasurementToolButtons(list, container);
    list->addSpacing(4);
    list->addWidget(createSeparator(container), 0, Qt::AlignHCenter);
    list->addSpacing(4);
    addSegmentationToolButtons(list, container);
    // Takes up the spare height, so the tools stay together at the top of the tall strip.
    list->addStretch(1);
    layout->addWidget(container, 1);
}

// Meant to run once: a second call would add another set of buttons to the layout, while the hash
// would keep only the newer ones.
void CenterToolPanel::addMeasurementToolButtons(QVBoxLayout* layout, QWidget* parent)
{
    if (!layout || !parent)
        return;
    for (const ToolButtonData& tool : buildMeasurementTools()) {
        auto* button = new CenterToolButton(tool, parent);
        // Looks the callback up at click time through this, so it can be set, replaced or emptied
        // after the buttons are built.
        button->setClickedHandler([this](const QString& id) {
            if (measurementToolSelected)
                measurementToolSelected(id);
        });
        measurementButtons.insert(tool.id, button);
        layout->addWidget(button, 0, Qt::AlignHCenter);
    }
}

void CenterToolPanel::addSegmentationToolButtons(QVBoxLayout* layout, QWidget* parent)
{
    if (!layout || !parent)
        return;
    for (const ToolButtonData& tool : buildSegmentationTools()) {
        auto* button = new CenterToolButton(tool, parent);
        button->setClickedHandler([this](const QString& id) {
            if (segmentationToolSelected)
                segmentationToolSelected(id);
        });
        segmentationButtons.insert(tool.id, button);
        layout->addWidget(button, 0, Qt::AlignHCenter);
    }

    brushSectionWidget = new QWidget(parent);
    brushSectionWidget->setObjectName(QStringLiteral("centerToolBrushSection"));
    brushSectionWidget->setFixedWidth(32);
    brushSectionWidget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    brushSectionWidget->setStyleSheet(kTransparentWithToolTips);
    // Stays out of the layout until updateActiveToolSelection names a brush or an eraser.
    brushSectionWidget->hide();
    auto* section = new QVBoxLayout(brushSectionWidget);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(5);
    section->addSpacing(4);
    section->addWidget(createSeparator(brushSectionWidget), 0, Qt::AlignHCenter);
    section->addSpacing(4);

    auto* preview = new BrushSizePreview(brushSectionWidget);
    preview->setFixedSize(24, 24);
    brushPreviewWidget = preview;
    section->addWidget(preview, 0, Qt::AlignHCenter);

    auto* slider = new BrushSizeSlider(brushSectionWidget);
    slider->setFixedSize(32, 116);
    slider->setCursor(Qt::PointingHandCursor);
    brushSliderWidget = slider;
    section->addWidget(slider, 0, Qt::AlignHCenter);

    brushSizeLabel = new QLabel(QStringLiteral("25"), brushSectionWidget);
    brushSizeLabel->setObjectName(QStringLiteral("centerToolBrushSizeLabel"));
    brushSizeLabel->setFixedSize(32, 18);
    brushSizeLabel->setAlignment(Qt::AlignCenter);
    brushSizeLabel->setStyleSheet(
        QStringLiteral("QLabel { color: #D7DCE2; font-size: 10px; font-weight: 600; background: transparent; }"));
    section->addWidget(brushSizeLabel, 0, Qt::AlignHCenter);
    // Has to come after the preview and slider pointers are stored, because it skips the ones that
    // are still null.
    refreshBrushSizeTooltips();

    // The preview and the label are updated before the callback runs, so code called from there
    // already finds the panel showing the new size.
    slider->valueChangedHandler = [this, preview](int value) {
        preview->size = std::clamp(value, 1, 60);
        preview->update();
        if (brushSizeLabel)
            brushSizeLabel->setText(QString::number(value));
        if (segmentationBrushSizeChanged)
            segmentationBrushSizeChanged(value);
    };
    layout->addWidget(brushSectionWidget, 0, Qt::AlignHCenter);
}

// Only shows or hides the strip. The width is left to the caller, which lets CenterViewPanel slide
// it open and shut.
void CenterToolPanel::updateMode(CenterToolPanelMode newMode)
{
    mode = newMode;
    setVisible(static_cast<int>(newMode) != 0);
}

void CenterToolPanel::updateMeasurementToolSelectedCallback(std::function<void(const QString&)> callback)
{
    measurementToolSelected = std::move(callback);
}

void CenterToolPanel::updateSegmentationToolSelectedCallback(std::function<void(const QString&)> callback)
{
    segmentationToolSelected = std::move(callback);
}

// Setting the callback does not report the current size; the first call comes with the first
// change on the slider.
void CenterToolPanel::updateSegmentationBrushSizeChangedCallback(std::function<void(int)> callback)
{
    segmentationBrushSizeChanged = std::move(callback);
}

// Exactly the buttons whose key equals the id are lit, and the others are switched off. An id that
// matches no button clears the highlight and hides the brush section. No callback is called. The
// cast holds because the hashes are filled with CenterToolButton objects only.
void CenterToolPanel::updateActiveToolSelection(const QString& toolId) const
{
    for (const auto* hash : {&measurementButtons, &segmentationButtons})
        for (auto it = hash->constBegin(); it != hash->constEnd(); ++it)
            static_cast<CenterToolButton*>(it.value())->setActive(it.key() == toolId);
    if (brushSectionWidget) {
        const bool brush = toolId == u"brush" || toolId == u"sphere-brush" || toolId == u"eraser"
            || toolId == u"sphere-eraser";
        // While the strip itself is hidden this only records the wish; the section appears
        // together with the strip.
        brushSectionWidget->setVisible(brush);
    }
}

void CenterToolPanel::refreshTexts() const
{
    for (const auto* hash : {&measurementButtons, &segmentationButtons})
        for (QWidget* button : *hash)
            button->setToolTip(uiText(static_cast<CenterToolButton*>(button)->toolData().textKey));
    refreshBrushSizeTooltips();
}

void CenterToolPanel::refreshBrushSizeTooltips() const
{
    const QString tip = uiText(QStringLiteral("tool.brushSize"));
    if (brushPreviewWidget)
        brushPreviewWidget->setToolTip(tip);
    if (brushSliderWidget)
        brushSliderWidget->setToolTip(tip);
}

// Null for an unknown id, since value() of a hash of pointers gives a null pointer for a missing
// key. The panel keeps ownership of the button.
QWidget* CenterToolPanel::buttonForTool(const QString& toolId) const
{
    if (QWidget* button = measurementButtons.value(toolId))
        return button;
    return segmentationButtons.value(toolId);
}

bool CenterToolPanel::isToolShownActive(const QString& toolId) const
{
    const auto* button = static_cast<const CenterToolButton*>(buttonForTool(toolId));
    return button && button->isActive();
}

// Paints the rounded background by hand; the container above it is transparent, so the colour
// shows between the buttons.
void CenterToolPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#1A1E21")));
    painter.drawRoundedRect(QRectF(0, 0, width() - 1, height() - 1), 8, 8);
}
