/*
 * Builds and runs one cell of a viewport grid: a framed viewport with text blocks in its corners
 * and orientation markers over it. Image metadata and viewport state go into records that are
 * handed to the blocks, and showOverlayChange then hides what is switched off and places the rest,
 * shortening or dropping lines that lack room. An event filter on viewport, frame and content
 * widget turns moves into readouts, presses into click reports and drops into series reports.
 * buildFrame has to run before the other construction steps, and prepareViewport before
 * placeViewportInFrame, because each uses widgets made or stored earlier.
 */
#include "ui/viewport_cell_base.h"

#include "data/dicom/metadata/modules.h"
#include "render/core/events/render_events.h"
#include "render/core/image_data.h"
#include "render/core/viewport.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "ui/stack_viewport_frame_widget.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_orientation_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_segmentation_overlay.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QBoxLayout>
#include <QLabel>
#include <QHelpEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace viewport_cell {

// Turns a lower and upper bound into window width and centre, in that order;
// updateLeftTopOverlayVoi unpacks the pair by position. The absolute difference keeps the width
// positive when the bounds come swapped.
std::pair<double, double> windowOf(const render::core::VoiRange& range, int voiLutFunction)
{
    // Here the bounds are taken as they are: 0 to 255 gives width 255 and centre 127.5.
    if (voiLutFunction == 1)
        return {std::fabs(range.upper - range.lower), (range.lower + range.upper) * 0.5};
    // Here both bounds count as part of the window, so the width is one more than their distance:
    // 0 to 255 gives width 256 and centre 128, and -160 to 239 gives 400 and 40.
    return {std::fabs(range.upper - range.lower) + 1.0, (range.lower + range.upper + 1.0) * 0.5};
}

} // namespace viewport_cell

namespace overlay_layout {

namespace {

// Lines a placement pass hid for want of room carry this property; the next pass shows them
// again before it measures, so a cell that grows gets them back.
const char* const kDroppedForRoom = "velmoraDroppedForRoom";
// A line the pass elided carries the text it had, the text it shows instead and the tool tip it
// had; the next pass puts the text back before it measures, unless the block has set a new one.
const char* const kWholeLine = "velmoraWholeLine";
const char* const kElidedLine = "velmoraElidedLine";
const char* const kToolTipBefore = "velmoraToolTipBefore";
// The tool tip set by the pass itself, kept so that undoElision can tell it from one the block has
// set since.
const char* const kToolTipSet = "velmoraToolTipSet";
// The object name is how a later pass finds the mark again, so no pointer to it has to be stored.
const char* const kMarkName = "velmoraHiddenLinesMark";
const QChar kEllipsis(0x2026);

// Text as the reader sees it, without markup. Eliding works on characters, so tags left in would
// be measured as text and could be cut in the middle.
QString plainTextOf(const QLabel* label)
{
    const QString text = label->text();
    const bool rich = label->textFormat() == Qt::RichText
                      || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    if (!rich)
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

void undoElision(QLabel* label)
{
    // The property doubles as the flag that this line was elided; without it the line is left as
    // it is.
    const QVariant elided = label->property(kElidedLine);
    if (!elided.isValid())
        return;
    // A block that set a new text meanwhile may have set its own tool tip too.
    if (label->text() == elided.toString())
        label->setText(label->property(kWholeLine).toString());
    // Checked apart from the text, so a block that changed one of the two keeps its own value
    // while the other is put back.
    if (label->toolTip() == label->property(kToolTipSet).toString())
        label->setToolTip(label->property(kToolTipBefore).toString());
    // An invalid variant removes a dynamic property, which makes a second call return early until
    // the line is elided again.
    for (const char* name : {kElidedLine, kWholeLine, kToolTipBefore, kToolTipSet})
        label->setProperty(name, QVariant());
}

// The block's last line that counts its hidden lines, made on first need in the block's own
// layout, styled and aligned like the line above it.
QLabel* markFor(QWidget* overlay, const QLabel* like)
{
    QLabel* mark = hiddenLinesMark(overlay);
    if (!mark) {
        mark = new QLabel(overlay);
        mark->setObjectName(QString::fromLatin1(kMarkName));
        mark->setTextFormat(Qt::PlainText);
        if (auto* box = qobject_cast<QBoxLayout*>(overlay->layout())) {
            // The mark is appended to the end of the layout with the alignment of the line it
            // imitates. The index is -1 when that line is not in this layout, and then the default
            // alignment is used.
            const int index = box->indexOf(const_cast<QLabel*>(like));
            box->addWidget(mark, 0, index >= 0 ? box->itemAt(index)->alignment() : Qt::Alignment());
        }
    }
    // Setting a style sheet makes Qt restyle the widget even if the text is the same, and this
    // runs again for each dropped line.
    if (mark->styleSheet() != like->styleSheet())
        mark->setStyleSheet(like->styleSheet());
    mark->setAlignment(like->alignment());
    return mark;
}

} // namespace

QLabel* hiddenLinesMark(const QWidget* overlay)
{
    // Restricted to direct children, like the line search in fitLines, so a label nested deeper in
    // the block cannot be taken for the mark.
    return overlay ? overlay->findChild<QLabel*>(QString::fromLatin1(kMarkName), Qt::FindDirectChildrenOnly) : nullptr;
}

bool hiddenForRoom(const QLabel* line)
{
    return line && line->property(kDroppedForRoom).toBool();
}

QString wholeText(const QLabel* line)
{
    if (!line)
        return QString();
    // A line shortened by its block or by the pass keeps its whole text as tool tip.
    return line->toolTip().isEmpty() ? plainTextOf(line) : line->toolTip();
}

// Fits a block into the given room in two stages: first lines too wide are elided, then lines are
// dropped from the bottom until the height fits. Each pass starts by undoing the previous one, so
// it may be repeated with any other size. A width of 0 or less means no limit on width. The first
// shown line is never dropped, so the block can end up larger than the room. The block is left at
// its new size, but moving it is up to the caller.
void fitLines(QWidget* overlay, int width, int height)
{
    QList<QLabel*> labels = overlay->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    QLabel* mark = hiddenLinesMark(overlay);
    // The mark is itself a label of the block; left in the list it would be measured, dropped and
    // counted like a line of text.
    labels.removeOne(mark);
    for (QLabel* label : labels) {
        undoElision(label);
        if (label->property(kDroppedForRoom).toBool()) {
            label->setProperty(kDroppedForRoom, false);
            // The block may have emptied this line while it was hidden, and an empty line must not
            // come back.
            label->setVisible(!label->text().isEmpty());
        }
    }
    if (mark)
        mark->hide();
    // Asks for isHidden rather than isVisible: the latter is false for every line while the cell
    // itself is not on screen, and the pass must work then too.
    const auto firstShown = std::find_if(labels.cbegin(), labels.cend(), [](const QLabel* l) { return !l->isHidden(); });
    const QLabel* first = firstShown == labels.cend() ? nullptr : *firstShown;
    const auto drop = [first](QLabel* label) {
        if (label == first)
            return false;
        label->setProperty(kDroppedForRoom, true);
        label->hide();
        return true;
    };
    int hidden = 0;
    // Rewrites the mark from scratch after each drop: the text gives the count, such as "… +3",
    // and the tool tip lists the whole texts of the hidden lines. Its style comes from the last
    // line still shown, which can change from one drop to the next.
    const auto showMark = [&] {
        QStringList lines;
        const QLabel* last = first;
        for (const QLabel* label : labels) {
            if (hiddenForRoom(label))
                lines.append(wholeText(label));
            else if (!label->isHidden())
                last = label;
        }
        QLabel* shown = markFor(overlay, last ? last : labels.constLast());
        shown->setText(QStringLiteral("%1 +%2").arg(kEllipsis).arg(hidden));
        shown->setToolTip(lines.join(QLatin1Char('\n')));
        shown->show();
    };
    // A label's size hint may round a pixel or two above the advance its line was elided to.
    constexpr int kRounding = 2;
    if (width > 0) {
        for (QLabel* label : labels) {
            if (label->isHidden() || label->sizeHint().width() <= width + kRounding)
                continue;
            // A font given by a style sheet takes effect when the widget is polished; measuring
            // before that could use the wrong font.
            label->ensurePolished();
            const QFontMetrics metrics(label->font());
            // Not even the mark fits: the line goes (the first one stays as it is).
            if (metrics.horizontalAdvance(kEllipsis) > width) {
                if (drop(label))
                    ++hidden;
                continue;
            }
            const QString whole = plainTextOf(label);
            const QString elided = metrics.elidedText(whole, Qt::ElideRight, width);
            // The hint can exceed the width through margins or indent although the text itself
            // fits; such a line is left alone.
            if (elided == whole)
                continue;
            const QString shown = label->textFormat() == Qt::PlainText ? elided : elided.toHtmlEscaped();
            // The raw text is stored, not its plain form, so that undoing the elision brings back
            // any markup.
            label->setProperty(kWholeLine, label->text());
            label->setProperty(kElidedLine, shown);
            label->setProperty(kToolTipBefore, label->toolTip());
            label->setProperty(kToolTipSet, whole);
            label->setText(shown);
            label->setToolTip(whole);
        }
    }
    // The mark takes up a line itself, so it has to be in place before the height is measured.
    if (hidden > 0)
        showMark();
    overlay->adjustSize();
    // Measures anew after each drop, since the mark needs room as well. With five lines of 16
    // pixels, no spacing and room for 64, dropping the fifth brings in the mark and the height
    // stays 80; dropping the fourth too leaves three lines and "… +2", which fit.
    for (auto it = labels.crbegin(); it != labels.crend() && overlay->sizeHint().height() > height; ++it) {
        if ((*it)->isHidden())
            continue;
        if (!drop(*it))
            break;
        ++hidden;
        showMark();
        overlay->adjustSize();
    }
    overlay->adjustSize();
}

} // namespace overlay_layout

namespace {

using viewport_cell::moduleOf;

const char* const kDisplaySetMimeType = "application/x-dicom-display-set";

// A drag is taken while it carries a series of the study list, on entering and on every move.
void acceptDisplaySetDrag(QDropEvent* event)
{
    if (!event)
        return;
    if (ViewportCellBase::parseDroppedSeriesId(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

// The unit of a PET readout value, from how the image was scaled: SUV, else the file's own unit.
QString petUnit(const std::optional<render::core::ImageScaling>& scaling)
{
    // The cases run from most to least specific. An applied scaling with a factor reads SUV;
    // otherwise the file's unit is used if it has one, whether or not scaling was applied. Without
    // a unit the value is unitless if scaled and raw if not.
    if (!scaling)
        return QStringLiteral("raw");
    if (scaling->applied && scaling->parameters && scaling->parameters->suvFactor)
        return QStringLiteral("SUV");
    if (scaling->parameters && !scaling->parameters->units.isEmpty())
        return scaling->parameters->units;
    return scaling->applied ? QStringLiteral("unitless") : QStringLiteral("raw");
}

// The readout of a world point: rounded voxel index inside the image and the value text.
struct Readout {
    std::array<int, 3> index{};
    QString valueText;
};

// Gives nothing when the point cannot be mapped or lies outside the image. An image without a
// value function still yields the index, with the value text left empty.
std::optional<Readout> readoutAt(const std::optional<std::array<double, 3>>& world,
                                 const std::optional<render::core::IImageData>& image)
{
    if (!world || !image || !image->worldToIndex)
        return std::nullopt;
    const std::optional<std::array<double, 3>> continuous = image->worldToIndex(*world);
    if (!continuous)
        return std::nullopt;
    // Compared as doubles first: a far-off or NaN index must not reach an int conversion.
    Readout readout;
    for (int axis = 0; axis < 3; ++axis) {
        // Voxels are centred on whole indices: in a row of 512, 511.4 becomes 511 and is accepted,
        // while 511.5 becomes 512 and is refused. The negated comparisons also refuse NaN, for
        // which every ordered comparison is false.
        const double rounded = std::round((*continuous)[axis]);
        if (!(rounded >= 0.0) || !(rounded < double(image->dimensions[axis])))
            return std::nullopt;
        readout.index[axis] = int(rounded);
    }
    if (image->getScalarValue) {
        const std::optional<double> value =
            image->getScalarValue(readout.index[0], readout.index[1], readout.index[2]);
        // A voxel without a usable value keeps its position readout; the value text just stays
        // empty.
        if (value && !std::isnan(*value)) {
            const QString number = QString::number(*value, 'f', 2);
            if (image->modality == QLatin1String("CT"))
                readout.valueText = QStringLiteral("Value: %1 %2").arg(number, QStringLiteral("HU"));
            else if (image->modality == QLatin1String("PT"))
                readout.valueText = QStringLiteral("Value: %1 %2").arg(number, petUnit(image->scaling));
            else
                readout.valueText = QStringLiteral("Value: %1").arg(number);
        }
    }
    return readout;
}

} // namespace

ViewportCellBase::ViewportCellBase(int row, int col, QString viewportId, int readoutWideFrom, int readoutNarrowWidth,
                                   QWidget* parent)
    : QWidget(parent)
    , gridRow(row)
    , gridColumn(col)
    , cellViewportId(std::move(viewportId))
    , readoutWideFrom(readoutWideFrom)
    , readoutNarrowWidth(readoutNarrowWidth)
{
    setAcceptDrops(true);
}

ViewportCellBase::~ViewportCellBase() = default;

// ---- construction steps ----

void ViewportCellBase::buildFrame()
{
    // Creates the nested widgets and their layouts but does not yet put the content widget or the
    // frame into a layout; finishWidgetTree does that once the viewport has its place.
    auto* cellLayout = new QHBoxLayout(this);
    cellLayout->setContentsMargins(0, 0, 0, 0);
    cellLayout->setSpacing(0);
    contentWidget = new QWidget(this);
    auto* contentLayout = new QVBoxLayout(contentWidget);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);
    frame = new StackViewportFrameWidget(contentWidget);
    frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
}

void ViewportCellBase::prepareViewport(Viewport* viewport)
{
    // A null viewport is accepted: the cell then keeps its frame and blocks, and the methods that
    // need a viewport check for it.
    cellViewport = viewport;
    if (!cellViewport)
        return;
    cellViewport->setAcceptDrops(true);
    // Without mouse tracking Qt sends moves only while a button is held, and the readout has to
    // follow a free pointer.
    cellViewport->setAttribute(Qt::WA_MouseTracking);
    cellViewport->installEventFilter(this);
}

void ViewportCellBase::placeViewportInFrame()
{
    if (!cellViewport)
        return;
    frameLayout->addWidget(cellViewport, 1);
    // Done after the viewport is added, which would otherwise lie over the frame's border.
    frame->raiseBorderOverlay();
}

void ViewportCellBase::finishWidgetTree()
{
    // The casts rely on buildFrame having given these widgets exactly these layout types; changing
    // a layout there means changing it here.
    static_cast<QVBoxLayout*>(contentWidget->layout())->addWidget(frame, 1);
    static_cast<QHBoxLayout*>(layout())->addWidget(contentWidget, 1);
    contentWidget->setAcceptDrops(true);
    frame->setAcceptDrops(true);
    contentWidget->installEventFilter(this);
    frame->installEventFilter(this);
}

void ViewportCellBase::createOverlays()
{
    leftTopOverlay = new StackViewportLeftTopOverlay(contentWidget);
    leftBottomOverlay = new StackViewportLeftBottomOverlay(contentWidget);
    rightTopOverlay = new StackViewportRightTopOverlay(contentWidget);
    topOrientationOverlay = new StackViewportTopOrientationOverlay(contentWidget);
    leftOrientationOverlay = new StackViewportLeftOrientationOverlay(contentWidget);
    segmentationOverlay = new StackViewportSegmentationOverlay(contentWidget);
    // When the pointer moves onto the clear button, brush cursors still drawn in the viewport are
    // taken away. The viewport is looked up at the time of the call, so it may be null here.
    segmentationOverlay->updateClearButtonHoverChangedCallback([this](bool hovered) {
        if (!hovered || !cellViewport)
            return;
        for (const char* tool : {"Brush", "SphereBrush", "Eraser", "SphereEraser"})
            cellViewport->removeBrushCursorActor(QString::fromLatin1(tool));
    });
    leftTopOverlay->raise();
    leftBottomOverlay->raise();
    rightTopOverlay->raise();
    topOrientationOverlay->raise();
    leftOrientationOverlay->raise();
    // Raised last, so the readout block lies above the other blocks where they overlap.
    segmentationOverlay->raise();
}

// ---- clicks, selection, segmentation overlay ----

void ViewportCellBase::updateViewportClickedCallback(std::function<void(int, int)> callback)
{
    viewportClickedCallback = std::move(callback);
}

// Reports the cell by its row and column in the grid, not by viewport id; without a callback the
// click is dropped.
void ViewportCellBase::notifyViewportClicked() const
{
    if (viewportClickedCallback)
        viewportClickedCallback(gridRow, gridColumn);
}

void ViewportCellBase::updateSelected(bool value)
{
    if (value == selected)
        return;
    selected = value;
    if (frame)
        frame->updateSelected(selected);
}

void ViewportCellBase::refreshTexts() const
{
    if (segmentationOverlay)
        segmentationOverlay->refreshTexts();
    if (leftBottomOverlay)
        leftBottomOverlay->refreshTexts();
}

void ViewportCellBase::updateSegmentationOverlay(const QString& text)
{
    if (segmentationOverlay)
        segmentationOverlay->update(text);
    // The new text can change the size of the block, and the series block above it ends where this
    // one begins.
    updateOverlayPositions();
}

// ---- drop target and event filter ----

QString ViewportCellBase::parseDroppedSeriesId(const QMimeData* mime)
{
    const QString format = QString::fromLatin1(kDisplaySetMimeType);
    if (!mime || !mime->hasFormat(format))
        return QString();
    // An empty result stands for no usable series. A payload of blanks trims to that too, so the
    // drag and drop handlers refuse it.
    return QString::fromUtf8(mime->data(format)).trimmed();
}

void ViewportCellBase::handleDragEnterEvent(QDragEnterEvent* event) const
{
    acceptDisplaySetDrag(event);
}

void ViewportCellBase::handleDragMoveEvent(QDragMoveEvent* event) const
{
    acceptDisplaySetDrag(event);
}

void ViewportCellBase::handleDropEvent(QDropEvent* event) const
{
    if (!event)
        return;
    const QString seriesId = parseDroppedSeriesId(event->mimeData());
    if (seriesId.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    reportDroppedSeries(seriesId);
}

// Sees the events of the viewport, the frame and the content widget before they do. Drag and drop
// events are consumed here, accepted or not, as is a tool tip request that found a text; moves,
// leaves and presses go on to the widget.
bool ViewportCellBase::eventFilter(QObject* watched, QEvent* event)
{
    if (!event)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
        handleDragEnterEvent(static_cast<QDragEnterEvent*>(event));
        return true;
    case QEvent::DragMove:
        handleDragMoveEvent(static_cast<QDragMoveEvent*>(event));
        return true;
    case QEvent::Drop:
        handleDropEvent(static_cast<QDropEvent*>(event));
        return true;
    case QEvent::MouseMove:
        if (cellViewport && watched == cellViewport)
            updateMouseReadout(static_cast<QMouseEvent*>(event));
        break;
    case QEvent::Leave:
        if (cellViewport && watched == cellViewport) {
            // Forgetting the position as well keeps refreshReadoutUnderPointer from bringing the
            // readout back after the pointer has left.
            pointerPosition.reset();
            clearMouseReadout();
        }
        break;
    case QEvent::ToolTip:
        // The corner blocks let the pointer through to the viewport, which asks here.
        if (contentWidget && (watched == cellViewport || watched == contentWidget)) {
            const auto* help = static_cast<QHelpEvent*>(event);
            // Mapped from global coordinates because the request may come from the viewport or the
            // content widget, whose origins can differ.
            const QString tip = overlayToolTipAt(contentWidget->mapFromGlobal(help->globalPos()));
            if (!tip.isEmpty()) {
                QToolTip::showText(help->globalPos(), tip, contentWidget);
                return true;
            }
        }
        break;
    case QEvent::MouseButtonPress:
        // Reported, never consumed: the press still reaches the viewport's interactor. A press the
        // frame ignores travels on to the content widget, also watched here: that copy (same time,
        // place and button, on an ancestor of the widget that reported) is not reported again.
        if (pressFilter.isNewPress(watched, static_cast<QMouseEvent*>(event)))
            notifyViewportClicked();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// Finds the tool tip of the line under a point given in content widget coordinates. Line geometry
// is relative to its block, hence the subtraction: with a block at (8, 8), the point (20, 30) is
// (12, 22) inside it. Lines without a tool tip are passed over, and the first match wins.
QString ViewportCellBase::overlayToolTipAt(const QPoint& inContent) const
{
    for (const QWidget* overlay : {static_cast<const QWidget*>(leftTopOverlay), static_cast<const QWidget*>(rightTopOverlay),
                                   static_cast<const QWidget*>(leftBottomOverlay)}) {
        if (!overlay || overlay->isHidden() || !overlay->geometry().contains(inContent))
            continue;
        for (const QLabel* line : overlay->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (!line->isHidden() && !line->toolTip().isEmpty() && line->geometry().contains(inContent - overlay->pos()))
                return line->toolTip();
    }
    return QString();
}

void ViewportCellBase::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateOverlayPositions();
}

bool ViewportCellBase::PressFilter::isNewPress(QObject* watched, const QMouseEvent* mouse)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    // All conditions have to hold. A widget does not count as its own ancestor, so a repeated
    // press on the same widget is new even with equal time and place.
    const bool propagated = lastReporter && widget && widget->isAncestorOf(lastReporter)
                            && lastTimestamp == mouse->timestamp() && lastGlobalPosition == mouse->globalPosition()
                            && lastButton == mouse->button();
    lastReporter = widget;
    lastTimestamp = mouse->timestamp();
    lastGlobalPosition = mouse->globalPosition();
    lastButton = mouse->button();
    return !propagated;
}

// ---- inversion and view commands ----

void ViewportCellBase::updateInvertPresentation(bool inverted)
{
    if (inverted == invertedPresentationFlag)
        return;
    // Stored before anything is restyled, so code called from here on already reads the new state.
    invertedPresentationFlag = inverted;
    if (leftTopOverlay)
        leftTopOverlay->updateInverted(inverted);
    if (leftBottomOverlay)
        leftBottomOverlay->updateInverted(inverted);
    if (rightTopOverlay)
        rightTopOverlay->updateInverted(inverted);
    if (topOrientationOverlay)
        topOrientationOverlay->updateInverted(inverted);
    if (leftOrientationOverlay)
        leftOrientationOverlay->updateInverted(inverted);
    if (segmentationOverlay)
        segmentationOverlay->updateInverted(inverted);
    // Restyling shows a block again; the switches keep hidden what they turn off.
    applyViewportOverlayVisibility();
    // Comes last, when the blocks have their new style and the switched-off ones are hidden again.
    afterInvertPresentationChanged();
}

void ViewportCellBase::handleVoiModified(const render::events::VoiModifiedEvent& event)
{
    // The window goes into the left bottom block. The inversion is passed on even when that block
    // does not exist.
    if (leftBottomOverlay)
        updateLeftTopOverlayVoi(event.range, event.voiLutFunction, event.imageVoiLut, event.colour);
    updateInvertPresentation(event.invert);
}

void ViewportCellBase::zoomByFactor(double factor)
{
    // Written as a negation so that NaN is refused together with zero and negative factors.
    if (!cellViewport || !(factor > 0.0))
        return;
    std::optional<render::core::Camera> camera = cellViewport->getCamera();
    if (!camera)
        return;
    // The parallel scale is the visible half height, so dividing enlarges: a factor of 2 takes a
    // scale of 200 to 100 and shows everything twice as large. The floor keeps repeated zooming
    // from reaching zero.
    camera->parallelScale = std::max(camera->parallelScale / factor, 1e-6);
    cellViewport->setCamera(*camera);
    cellViewport->refreshRenderWindow();
    updateLeftTopOverlayData();
}

void ViewportCellBase::rotateClockwise90()
{
    if (!cellViewport)
        return;
    cellViewport->rotateCameraViewUp(-90.0);
    refreshOverlaysAfterRotation();
    triggerAnnotationRender();
}

void ViewportCellBase::resetView()
{
    if (!cellViewport)
        return;
    resetViewState();
    updateOverlayData();
    triggerAnnotationRender();
}

// Expects a viewport to be present; resetView checks that before calling.
void ViewportCellBase::resetViewState()
{
    cellViewport->resetCamera();
}

void ViewportCellBase::triggerAnnotationRender() const
{
    render::tools::triggerAnnotationRenderForViewportIds({cellViewportId});
}

// ---- overlays: switches and placement ----

void ViewportCellBase::updateViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config)
{
    if (config == overlayVisibilityConfig)
        return;
    // Stored first because the placement triggered by updateOverlayData already reads it. The data
    // update comes before the hiding: blocks switched on are shown again by their data, since
    // applyViewportOverlayVisibility can only hide.
    overlayVisibilityConfig = config;
    updateOverlayData();
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

void ViewportCellBase::applyViewportOverlayVisibility()
{
    // Only hides: the overlays show themselves when their data changes.
    const StackViewportOverlayVisibilityConfig& c = overlayVisibilityConfig;
    const bool master = c.viewportOverlayVisible;
    if (leftTopOverlay && !(master && c.overlayPatientInfoVisible))
        leftTopOverlay->hide();
    if (leftBottomOverlay && !(master && c.overlayViewportStatusVisible))
        leftBottomOverlay->hide();
    if (rightTopOverlay && !(master && c.overlayStudyInfoVisible))
        rightTopOverlay->hide();
    if (topOrientationOverlay && !(master && c.overlayOrientationMarkerVisible))
        topOrientationOverlay->hide();
    if (leftOrientationOverlay && !(master && c.overlayOrientationMarkerVisible))
        leftOrientationOverlay->hide();
    // This block is not hidden as a whole; the position and value parts of its readout are
    // switched separately, each also subject to the master switch.
    if (segmentationOverlay)
        segmentationOverlay->updateReadoutVisibility(master && c.overlayMousePositionVisible,
                                                     master && c.overlayMouseValueVisible);
}

// Places the blocks in an order where each step uses the results of the ones before: markers,
// patient block, status block, readout, series block. Moving a step up would make it read sizes or
// positions from an earlier pass. Hidden blocks take no room.
void ViewportCellBase::updateOverlayPositions()
{
    if (!contentWidget)
        return;
    const int W = contentWidget->width();
    const int H = contentWidget->height();
    const auto shown = [](const QWidget* overlay) { return overlay && !overlay->isHidden(); };

    // The markers first: the corner blocks keep clear of them.
    int topMarkerWidth = 0;
    if (shown(topOrientationOverlay)) {
        topOrientationOverlay->adjustSize();
        topMarkerWidth = topOrientationOverlay->width();
        topOrientationOverlay->move(std::max(0, (W - topMarkerWidth) / 2), kOverlayInset);
    }
    std::optional<std::pair<int, int>> leftMarkerSpan; // top, bottom
    if (shown(leftOrientationOverlay)) {
        leftOrientationOverlay->adjustSize();
        const int top = std::max(0, (H - leftOrientationOverlay->height()) / 2);
        leftOrientationOverlay->move(kOverlayInset, top);
        leftMarkerSpan = std::pair{top, top + leftOrientationOverlay->height()};
    }

    // The patient block takes its side of the top marker.
    const int sideWidth = std::max(0, (W - topMarkerWidth) / 2 - kOverlayInset - kOverlayGap);
    // The left column is split at the left marker, or halved without one.
    const int leftTopEnd = leftMarkerSpan ? leftMarkerSpan->first - kOverlayGap : (H - kOverlayGap) / 2;
    // The two ends leave one gap between the upper and lower block. Without a marker, a height of
    // 600 and a gap of 10 would give 295 and 305.
    const int leftBottomStart = leftMarkerSpan ? leftMarkerSpan->second + kOverlayGap : (H + kOverlayGap) / 2;

    if (shown(leftTopOverlay)) {
        // The block gets its width limit first, so that it can shorten lines in its own way;
        // fitLines then deals with what is still too wide.
        leftTopOverlay->updateMaximumTextWidth(sideWidth);
        overlay_layout::fitLines(leftTopOverlay, sideWidth, leftTopEnd - kOverlayInset);
        leftTopOverlay->move(kOverlayInset, kOverlayInset);
    }
    if (shown(leftBottomOverlay)) {
        // A width of 0 switches off eliding, so status lines keep their full width and are dropped
        // only for lack of height. The position is computed afterwards because the block stands on
        // the bottom edge and its height has just changed.
        overlay_layout::fitLines(leftBottomOverlay, 0, H - kOverlayInset - leftBottomStart);
        leftBottomOverlay->move(kOverlayInset, std::max(0, H - leftBottomOverlay->height() - kOverlayInset));
    }
    // The readout block's top, where the series block has to end.
    int readoutTop = H;
    if (shown(segmentationOverlay)) {
        // The limit must be set before adjustSize, which respects it, and the position follows
        // from the resulting size.
        segmentationOverlay->setMaximumWidth(W > readoutWideFrom ? W / 2 : readoutNarrowWidth);
        segmentationOverlay->adjustSize();
        const int x = std::max(0, W - segmentationOverlay->width() - kOverlayInset);
        int y = std::max(0, H - segmentationOverlay->height() - kOverlayInset);
        // In a narrow cell it would run into the status block: it stands above that block.
        if (shown(leftBottomOverlay) && x < leftBottomOverlay->x() + leftBottomOverlay->width() + kOverlayGap)
            y = std::max(0, leftBottomOverlay->y() - kOverlayGap - segmentationOverlay->height());
        segmentationOverlay->move(x, y);
        readoutTop = y;
        segmentationOverlay->raise();
    }
    if (shown(rightTopOverlay)) {
        // The right half, and no more than the patient block leaves; lines the block does not
        // elide and that are wider are left out, the first one excepted.
        int width = std::max(0, W - W / 2 - kOverlayInset);
        if (shown(leftTopOverlay))
            width = std::min(width, std::max(0, W - 2 * kOverlayInset - leftTopOverlay->width() - kOverlayGap));
        rightTopOverlay->updateMaximumTextWidth(width);
        // A readoutTop still equal to H means that no readout block was placed, so the series
        // block may run down to the inset.
        const int end = readoutTop < H ? readoutTop - kOverlayGap : H - kOverlayInset;
        int top = kOverlayInset;
        overlay_layout::fitLines(rightTopOverlay, width, end - top);
        // Only the first line stands beside the top marker; one that would reach it puts the
        // block below the marker.
        const QList<QLabel*> lines = rightTopOverlay->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
        const auto first = std::find_if(lines.cbegin(), lines.cend(), [](const QLabel* l) { return !l->isHidden(); });
        // A line at the right edge has sideWidth plus one gap before it touches the marker, and
        // half of that gap may be used. With W 400, a marker of 20, an inset of 10 and a gap of 8,
        // sideWidth is 172 and a line of up to 176 stays beside the marker.
        if (topMarkerWidth > 0 && first != lines.cend() && (*first)->sizeHint().width() > sideWidth + kOverlayGap / 2) {
            top = kOverlayInset + topOrientationOverlay->height() + kOverlayGap;
            // Fitted again because starting lower leaves less height; the second pass first undoes
            // the first.
            overlay_layout::fitLines(rightTopOverlay, width, end - top);
        }
        rightTopOverlay->move(std::max(0, W - rightTopOverlay->width() - kOverlayInset), top);
    }
    placeCellWidgets(W, H);
}

void ViewportCellBase::scheduleOverlayPositionsUpdate()
{
    // Runs once control is back in the event loop. Passing this as context cancels the call if the
    // cell is destroyed before then.
    QTimer::singleShot(0, this, [this] { runScheduledOverlayPass(); });
}

// The common end of each block update. While updateOverlayData has a batch open it does nothing,
// and one call after the batch does the work for all blocks.
void ViewportCellBase::showOverlayChange()
{
    if (overlayChangesBatched)
        return;
    applyViewportOverlayVisibility();
    updateOverlayPositions();
}

// ---- overlays: corner texts and markers ----

void ViewportCellBase::updateOverlayData()
{
    // Runs on every image step: one placement pass for the four blocks, not one per block.
    const bool outermost = !overlayChangesBatched;
    {
        // The inner braces end the batch before showOverlayChange is called, which would otherwise
        // return at once. The rollback restores the previous value instead of false, so a nested
        // call does not end the outer batch.
        const QScopedValueRollback<bool> batch(overlayChangesBatched, true);
        updateLeftTopOverlayData();
        updateLeftBottomOverlayData();
        updateRightTopOverlayData();
        updateOrientationOverlayData();
    }
    if (outermost)
        showOverlayChange();
}

void ViewportCellBase::updateLeftTopOverlayData()
{
    if (!leftTopOverlay)
        return;
    // Starts from an empty record, so values whose module is missing for this image are cleared
    // instead of staying from the image before.
    StackViewportLeftTopOverlayData record;
    const QString imageId = currentImageId();
    if (const auto patient = moduleOf<data::dicom::PatientModuleMetadata>(imageId)) {
        record.patientName = patient->patientName;
        record.patientId = patient->patientID;
    }
    if (const auto study = moduleOf<data::dicom::PatientStudyModuleMetadata>(imageId)) {
        record.patientSex = study->patientSex;
        record.patientAge = study->patientAge;
    }
    leftTopOverlay->update(record);
    showOverlayChange();
}

void ViewportCellBase::updateLeftBottomOverlayData()
{
    if (!leftBottomOverlay)
        return;
    StackViewportLeftBottomOverlayData record;
    const QString imageId = currentImageId();
    fillLeftBottomWindow(record, imageId);
    if (const auto plane = moduleOf<data::dicom::ImagePlaneModuleMetadata>(imageId)) {
        // Rows and columns beyond int are nonsense; the block shows no matrix for them.
        const auto toInt = [](const std::optional<double>& value) -> std::optional<int> {
            // Checked before the conversion, because converting NaN or a double outside the range
            // of int is undefined behaviour. A value of 511.6 becomes 512.
            if (!value || !std::isfinite(*value) || std::fabs(*value) > 2147483647.0)
                return std::nullopt;
            return int(std::round(*value));
        };
        record.rows = toInt(plane->rows);
        record.columns = toInt(plane->columns);
        record.rowPixelSpacing = plane->rowPixelSpacing;
        record.columnPixelSpacing = plane->columnPixelSpacing;
    }
    if (const std::optional<double> zoom = shownZoom())
        record.zoomPercent = *zoom * 100.0;
    // Kept in the member because window and zoom changes later alter their own fields in it and
    // send the whole record again.
    leftBottomOverlayData = record;
    leftBottomOverlay->update(leftBottomOverlayData);
    showOverlayChange();
}

void ViewportCellBase::updateRightTopOverlayData()
{
    if (!rightTopOverlay)
        return;
    StackViewportRightTopOverlayData record;
    const QString imageId = currentImageId();
    fillRightTopPosition(record, imageId);
    if (const auto series = moduleOf<data::dicom::GeneralSeriesModuleMetadata>(imageId)) {
        record.modality = series->modality;
        record.seriesNumber = series->seriesNumber;
        record.seriesDescription = series->seriesDescription;
        record.seriesDateTime =
            overlay_text::seriesDateTime(series->seriesDate.value_or(QString()), series->seriesTime.value_or(QString()));
    }
    if (const auto plane = moduleOf<data::dicom::ImagePlaneModuleMetadata>(imageId)) {
        record.sliceThickness = plane->sliceThickness;
        record.sliceLocation = plane->sliceLocation;
    }
    rightTopOverlay->update(record);
    showOverlayChange();
}

void ViewportCellBase::updateOrientationOverlayData()
{
    StackViewportTopOrientationOverlayData top;
    StackViewportLeftOrientationOverlayData left;
    if (const std::optional<std::pair<QString, QString>> markers = orientationMarkers()) {
        top.orientation = markers->first;
        left.orientation = markers->second;
    }
    // With no markers available the empty records are sent all the same, which removes the letters
    // of the previous view.
    if (topOrientationOverlay)
        topOrientationOverlay->update(top);
    if (leftOrientationOverlay)
        leftOrientationOverlay->update(left);
    showOverlayChange();
}

// Gives nothing for a cell that shows no zoom percentage, so callers need no check of their own.
// The result is a factor; callers multiply by 100, so 1.25 is shown as 125.
std::optional<double> ViewportCellBase::shownZoom() const
{
    if (!cellViewport || !showsZoomPercent())
        return std::nullopt;
    return cellViewport->getZoom();
}

void ViewportCellBase::updateLeftTopOverlayVoi(const render::core::VoiRange& range, int voiLutFunction,
                                               bool imageVoiLut, bool colour)
{
    if (!leftBottomOverlay)
        return;
    // Colour images are shown without window values, so those of an earlier greyscale image have
    // to be cleared.
    if (colour) {
        leftBottomOverlayData.windowWidth.reset();
        leftBottomOverlayData.windowCenter.reset();
    } else {
        std::tie(leftBottomOverlayData.windowWidth, leftBottomOverlayData.windowCenter) =
            viewport_cell::windowOf(range, voiLutFunction);
    }
    leftBottomOverlayData.imageVoiLut = imageVoiLut && !colour;
    if (const std::optional<double> zoom = shownZoom())
        leftBottomOverlayData.zoomPercent = *zoom * 100.0;
    leftBottomOverlay->update(leftBottomOverlayData);
    showOverlayChange();
}

void ViewportCellBase::updateLeftTopOverlayZoom()
{
    if (!leftBottomOverlay)
        return;
    const std::optional<double> zoom = shownZoom();
    // Without a zoom the last record stays as it is and no placement is needed.
    if (!zoom)
        return;
    leftBottomOverlayData.zoomPercent = *zoom * 100.0;
    leftBottomOverlay->update(leftBottomOverlayData);
    showOverlayChange();
}

// ---- pointer readout ----

void ViewportCellBase::updateMouseReadout(const QMouseEvent* event)
{
    if (!event)
        return;
    // Remembered even if no readout results, so that refreshReadoutUnderPointer can try the same
    // spot again without a mouse move.
    pointerPosition = event->position();
    updateMouseReadoutAt(event->position());
}

void ViewportCellBase::updateMouseReadoutAt(const QPointF& position)
{
    if (!cellViewport || !segmentationOverlay)
        return;
    const std::optional<Readout> readout =
        readoutAt(cellViewport->canvasToWorld(position), cellViewport->getImageData());
    if (!readout) {
        // Off the image, the old position and value must not stay on screen.
        clearMouseReadout();
        return;
    }
    segmentationOverlay->updateReadout(readoutPositionText(readout->index), readout->valueText);
    const StackViewportOverlayVisibilityConfig& c = overlayVisibilityConfig;
    const bool master = c.viewportOverlayVisible;
    segmentationOverlay->updateReadoutVisibility(master && c.overlayMousePositionVisible,
                                                 master && c.overlayMouseValueVisible);
    updateOverlayPositions();
}

void ViewportCellBase::refreshReadoutUnderPointer()
{
    if (pointerPosition)
        updateMouseReadoutAt(*pointerPosition);
}

// Empties the texts but leaves pointerPosition alone: a pointer resting outside the image can get
// a readout again on the next refresh.
void ViewportCellBase::clearMouseReadout()
{
    if (!segmentationOverlay)
        return;
    segmentationOverlay->updateReadout(QString(), QString());
    updateOverlayPositions();
}
