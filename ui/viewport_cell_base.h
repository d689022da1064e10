#pragma once

#include "data/dicom/metadata/metadata_registry.h"
#include "render/core/camera.h"
#include "render/core/view_records.h"
#include "ui/stack_viewport_overlay_data.h"

#include <QDebug>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QMouseEvent;
class QVBoxLayout;
class StackViewportFrameWidget;
class StackViewportLeftBottomOverlay;
class StackViewportLeftOrientationOverlay;
class StackViewportLeftTopOverlay;
class StackViewportRightTopOverlay;
class StackViewportSegmentationOverlay;
class StackViewportTopOrientationOverlay;
class Viewport;

namespace render::events {
struct VoiModifiedEvent;
}

namespace viewport_cell {

// A module of an image, or nothing. Providers may throw for an image whose file has gone (they
// read it on demand); for the overlays that is a missing module like any other.
template <typename T>
std::optional<T> moduleOf(const QString& imageId)
{
    if (imageId.isEmpty())
        return std::nullopt;
    try {
        return data::dicom::MetaData::instance().get<T>(imageId);
    } catch (const std::exception& error) {
        qWarning().noquote() << QStringLiteral("视口单元读取元数据失败") << QStringLiteral("imageId=") + imageId
                             << QStringLiteral("reason=") + QString::fromUtf8(error.what());
        return std::nullopt;
    }
}

// Window width and centre of a VOI range, in the relations of its VOI LUT Function (1: LINEAR_EXACT,
// anything else the DICOM linear ones).
std::pair<double, double> windowOf(const render::core::VoiRange& range, int voiLutFunction = 0);

} // namespace viewport_cell

class QLabel;

// How a placement pass fits a corner block's lines into the room its cell leaves.
namespace overlay_layout {

// Lines wider than `width` are elided at the right with "…" and keep their whole text as tool
// tip; a line is hidden only when not even "…" fits, or, from the last line up, while the block
// is taller than `height`. A block keeps its first line, and hidden lines are counted on a last
// line "… +N" whose tool tip lists them. A width of 0 sets no limit. Then sizes the block.
void fitLines(QWidget* overlay, int width, int height);

// The last line of a block that counts its hidden lines; null while none is hidden.
QLabel* hiddenLinesMark(const QWidget* overlay);
// True when the last pass hid the line for want of room.
bool hiddenForRoom(const QLabel* line);
// A line's whole text as plain text, also when it is shown elided.
QString wholeText(const QLabel* line);

} // namespace overlay_layout

// What a stack cell and an MPR cell do alike: a render viewport in a rounded frame inside a
// content widget, six overlays over it with their switches and placement, the drop target for
// study-list series, selection and click reports, the pointer readout, the overlays' inverted
// style and the camera commands. The cells build it step by step in their constructors and
// answer, through the hooks below, where their viewports differ. GUI thread only.
class ViewportCellBase : public QWidget {
public:
    ~ViewportCellBase() override;

    int row() const { return gridRow; }
    int col() const { return gridColumn; }
    const QString& viewportId() const { return cellViewportId; }

    void updateViewportClickedCallback(std::function<void(int, int)> callback);
    void notifyViewportClicked() const;
    void updateSelected(bool selected);
    bool isSelected() const { return selected; }
    virtual void refreshTexts() const;
    void updateSegmentationOverlay(const QString& text);

    static QString parseDroppedSeriesId(const QMimeData* mime);
    void handleDragEnterEvent(QDragEnterEvent* event) const;
    void handleDragMoveEvent(QDragMoveEvent* event) const;
    void handleDropEvent(QDropEvent* event) const;

    // The image id on screen; empty without one.
    virtual QString currentImageId() const = 0;

    void updateInvertPresentation(bool inverted);
    bool invertedPresentation() const { return invertedPresentationFlag; }

    // View commands.
    void zoomByFactor(double factor);
    void rotateClockwise90();
    void resetView();

    // Overlays.
    void updateViewportOverlayVisibility(const StackViewportOverlayVisibilityConfig& config);
    void applyViewportOverlayVisibility();
    void updateOverlayPositions();
    void scheduleOverlayPositionsUpdate();
    void updateLeftTopOverlayData();
    void updateLeftBottomOverlayData();
    void updateRightTopOverlayData();
    void updateOrientationOverlayData();
    // A colour picture shows no window line: no window is drawn on it.
    void updateLeftTopOverlayVoi(const render::core::VoiRange& range, int voiLutFunction, bool imageVoiLut,
                                 bool colour = false);
    void updateLeftTopOverlayZoom();
    void updateMouseReadout(const QMouseEvent* event);
    void updateMouseReadoutAt(const QPointF& position);
    void clearMouseReadout();
    const StackViewportLeftBottomOverlayData& leftBottomData() const { return leftBottomOverlayData; }

    // The cell's parts, for its owner's layout checks and for inspection.
    StackViewportFrameWidget* frameWidget() const { return frame; }
    QWidget* content() const { return contentWidget; }
    StackViewportLeftTopOverlay* leftTopOverlayWidget() const { return leftTopOverlay; }
    StackViewportLeftBottomOverlay* leftBottomOverlayWidget() const { return leftBottomOverlay; }
    StackViewportRightTopOverlay* rightTopOverlayWidget() const { return rightTopOverlay; }
    StackViewportTopOrientationOverlay* topOrientationOverlayWidget() const { return topOrientationOverlay; }
    StackViewportLeftOrientationOverlay* leftOrientationOverlayWidget() const { return leftOrientationOverlay; }
    StackViewportSegmentationOverlay* segmentationOverlayWidget() const { return segmentationOverlay; }

    // The whole text of a shortened or hidden corner line under a point of the content widget,
    // shown as the tool tip there; empty elsewhere.
    QString overlayToolTipAt(const QPoint& inContent) const;

    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    // The readout block may use half the width above `readoutWideFrom` pixels, else
    // `readoutNarrowWidth`.
    ViewportCellBase(int row, int col, QString viewportId, int readoutWideFrom, int readoutNarrowWidth,
                     QWidget* parent);

    void resizeEvent(QResizeEvent* event) override;

    // Construction steps, in this order; the cell does its own work between them.
    // The cell's, the content widget's and the frame's layouts.
    void buildFrame();
    // The engine's viewport (or null): takes drops, tracks the mouse, filtered by this cell.
    void prepareViewport(Viewport* viewport);
    // The viewport into the frame, under the frame's border.
    void placeViewportInFrame();
    // The frame into the content widget and that into the cell; both take drops and are filtered.
    void finishWidgetTree();
    // The six overlays, children of the content widget, raised in their order.
    void createOverlays();

    // The four overlay records: top-left, bottom-left, top-right, orientation.
    void updateOverlayData();
    void triggerAnnotationRender() const;
    // A VOI change of the viewport: window and zoom into the bottom-left block, then the style.
    void handleVoiModified(const render::events::VoiModifiedEvent& event);
    // The readout of a still pointer follows the image a render has just shown.
    void refreshReadoutUnderPointer();

    // Hooks: where the stack and the MPR viewport answer differently.
    virtual void reportDroppedSeries(const QString& seriesId) const = 0;
    virtual void fillLeftBottomWindow(StackViewportLeftBottomOverlayData& record, const QString& imageId) const = 0;
    // Image number and count (and what else the cell's viewport knows) of the top-right block.
    virtual void fillRightTopPosition(StackViewportRightTopOverlayData& record, const QString& imageId) = 0;
    // Top and left markers, or none.
    virtual std::optional<std::pair<QString, QString>> orientationMarkers() const = 0;
    virtual QString readoutPositionText(const std::array<int, 3>& index) const = 0;
    virtual bool showsZoomPercent() const { return true; }
    // The cell's own widgets over the content, after the overlays are placed in W x H.
    virtual void placeCellWidgets(int /*W*/, int /*H*/) {}
    virtual void runScheduledOverlayPass() { updateOverlayPositions(); }
    virtual void afterInvertPresentationChanged() {}
    virtual void refreshOverlaysAfterRotation() { updateOverlayData(); }
    // The state resetView brings back before the overlays are filled again; the camera by default.
    virtual void resetViewState();

    const int gridRow;
    const int gridColumn;
    const QString cellViewportId;
    Viewport* cellViewport = nullptr;
    // The pointer's place over the viewport while it is inside, for the readout after a render.
    std::optional<QPointF> pointerPosition;
    QWidget* contentWidget = nullptr;
    StackViewportFrameWidget* frame = nullptr;
    StackViewportLeftTopOverlay* leftTopOverlay = nullptr;
    StackViewportLeftBottomOverlay* leftBottomOverlay = nullptr;
    StackViewportRightTopOverlay* rightTopOverlay = nullptr;
    StackViewportTopOrientationOverlay* topOrientationOverlay = nullptr;
    StackViewportLeftOrientationOverlay* leftOrientationOverlay = nullptr;
    StackViewportSegmentationOverlay* segmentationOverlay = nullptr;
    StackViewportOverlayVisibilityConfig overlayVisibilityConfig;
    StackViewportLeftBottomOverlayData leftBottomOverlayData;
    bool selected = false;
    bool invertedPresentationFlag = false;
    std::function<void(int, int)> viewportClickedCallback;

private:
    // Tells a mouse press from its copies that Qt passes on to the parents of the widget that
    // ignored it: the cell watches several nested widgets and reports each press once.
    class PressFilter {
    public:
        bool isNewPress(QObject* watched, const QMouseEvent* mouse);

    private:
        QPointer<QWidget> lastReporter;
        quint64 lastTimestamp = 0;
        QPointF lastGlobalPosition;
        Qt::MouseButton lastButton = Qt::NoButton;
    };

    // The zoom factor the bottom-left block shows, when it shows one.
    std::optional<double> shownZoom() const;
    // After an overlay's data changed: the switches hide what they turn off, the rest is placed.
    void showOverlayChange();
    // Set while updateOverlayData fills the blocks: it places them once at its end.
    bool overlayChangesBatched = false;

    // Corner blocks and markers stand this far from the cell's edges and this far apart.
    static constexpr int kOverlayInset = 14;
    static constexpr int kOverlayGap = 6;
    const int readoutWideFrom;
    const int readoutNarrowWidth;
    QVBoxLayout* frameLayout = nullptr;
    PressFilter pressFilter;
};
