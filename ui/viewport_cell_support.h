#pragma once

// What the MPR cell takes from outside itself: the drop payload, the overlay switches and
// placement, the corner records read from an image's metadata, the pointer readout and the
// orientation markers of a camera.

#include "render/core/camera.h"
#include "render/core/image_data.h"
#include "ui/stack_viewport_overlay_data.h"
#include "ui/viewport_cell_base.h"

#include <QDebug>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <exception>
#include <optional>
#include <utility>

class QDropEvent;
class QMimeData;
class QMouseEvent;
class StackViewportLeftBottomOverlay;
class StackViewportLeftOrientationOverlay;
class StackViewportLeftTopOverlay;
class StackViewportRightTopOverlay;
class StackViewportSegmentationOverlay;
class StackViewportTopOrientationOverlay;

namespace viewport_cell {

// The series id a study-list drag carries, trimmed; empty for anything else.
QString parseDroppedSeriesId(const QMimeData* mime);
// A drag is taken while it carries a series of the study list, on entering and on every move.
void acceptDisplaySetDrag(QDropEvent* event);

// The six overlays of a cell; any may be null.
struct Overlays {
    StackViewportLeftTopOverlay* leftTop = nullptr;
    StackViewportLeftBottomOverlay* leftBottom = nullptr;
    StackViewportRightTopOverlay* rightTop = nullptr;
    StackViewportTopOrientationOverlay* topOrientation = nullptr;
    StackViewportLeftOrientationOverlay* leftOrientation = nullptr;
    StackViewportSegmentationOverlay* segmentation = nullptr;
};

// Hides the blocks a switch turns off (the overlays show themselves when their data changes) and
// sets the readout lines' visibility.
void applyOverlayVisibility(const Overlays& overlays, const StackViewportOverlayVisibilityConfig& config);
// Places the shown overlays in a content area of W x H. The readout block may use half the width
// above `readoutWideFrom` pixels, else `readoutNarrowWidth`.
void placeOverlays(const Overlays& overlays, int W, int H, int readoutWideFrom, int readoutNarrowWidth);
// Every overlay's inverted (light background) style.
void applyInvertedStyle(const Overlays& overlays, bool inverted);

// Patient block of an image.
StackViewportLeftTopOverlayData leftTopRecord(const QString& imageId);
// Series fields and slice geometry of the top-right block; the image position is the caller's.
void fillRightTopFromImage(StackViewportRightTopOverlayData& record, const QString& imageId);
// Matrix and spacing of the bottom-left block.
void fillLeftBottomPlane(StackViewportLeftBottomOverlayData& record, const QString& imageId);
// The bottom-left record after a VOI change or a camera change: the window (when given) and the
// zoom percent (zoom factor x 100, when known) go into the record, and the record to the block.
void showWindowAndZoom(StackViewportLeftBottomOverlay* overlay, StackViewportLeftBottomOverlayData& record,
                       const std::optional<render::core::VoiRange>& range, std::optional<double> zoom);

// The readout of a world point: rounded voxel index inside the image and the value text.
struct Readout {
    std::array<int, 3> index{};
    QString valueText;
};
std::optional<Readout> readoutAt(const std::optional<std::array<double, 3>>& world,
                                 const std::optional<render::core::IImageData>& image);

// Hands the readout texts to the bottom-right block, each line shown as the switches allow.
void showReadout(StackViewportSegmentationOverlay* overlay, const QString& positionText, const QString& valueText,
                 const StackViewportOverlayVisibilityConfig& config);

// Top and left markers of a camera: the patient directions facing up and left on screen.
std::pair<QString, QString> markersOfCamera(const render::core::Camera& camera);

// Tells a mouse press from its copies that Qt passes on to the parents of the widget that ignored
// it: a cell watches several nested widgets and reports each press once.
class PressFilter {
public:
    bool isNewPress(QObject* watched, const QMouseEvent* mouse);

private:
    QPointer<QWidget> lastReporter;
    quint64 lastTimestamp = 0;
    QPointF lastGlobalPosition;
    Qt::MouseButton lastButton = Qt::NoButton;
};

} // namespace viewport_cell
