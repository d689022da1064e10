/*
 * Backs a viewport cell with free functions that take its overlays, records or camera as
 * arguments; between calls, only PressFilter keeps state. Drag events are reduced to a series id,
 * which decides whether the drag is taken. An image id goes through moduleOf into the corner
 * records, where a missing module leaves its fields as they were. A world point becomes a voxel
 * index and value text in readoutAt, which showReadout can hand to the readout block. Placement
 * skips hidden overlays, so visibility has to be settled before placeOverlays runs, and a block
 * shown later needs another placement pass.
 */
#include "ui/viewport_cell_support.h"

#include "data/dicom/metadata/modules.h"
#include "render/tools/utilities/orientation/get_orientation_string_lps.h"
#include "render/tools/utilities/orientation/invert_orientation_string_lps.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_orientation_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_segmentation_overlay.h"

#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>

#include <algorithm>
#include <tuple>
#include <cmath>

namespace viewport_cell {

namespace {

const char* const kDisplaySetMimeType = "application/x-dicom-display-set";

// The unit of a PET readout value, from how the image was scaled.
QString petUnit(const std::optional<render::core::ImageScaling>& scaling)
{
    // No scaling record, or one that was not applied, means the value is still as stored, so no
    // unit is claimed for it.
    if (!scaling)
        return QStringLiteral("raw");
    if (!scaling->applied)
        return QStringLiteral("raw");
    // SUV needs both an applied scaling and a SUV factor among its parameters; an applied scaling
    // without that factor falls through to "unitless".
    if (scaling->parameters && scaling->parameters->suvFactor)
        return QStringLiteral("SUV");
    return QStringLiteral("unitless");
}

} // namespace

QString parseDroppedSeriesId(const QMimeData* mime)
{
    const QString format = QString::fromLatin1(kDisplaySetMimeType);
    if (!mime || !mime->hasFormat(format))
        return QString();
    // A payload of nothing but white space trims to an empty id, which acceptDisplaySetDrag
    // refuses just like a foreign format.
    return QString::fromUtf8(mime->data(format)).trimmed();
}

// Qt derives its drag-enter and drag-move events from QDropEvent, so this one function can serve
// entering, moving and dropping.
void acceptDisplaySetDrag(QDropEvent* event)
{
    if (!event)
        return;
    if (parseDroppedSeriesId(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

// Each block needs the master switch and its own switch. Blocks are only hidden here, so turning a
// switch back on brings nothing back by itself. The segmentation overlay stays as it is and gets
// its two line switches instead.
void applyOverlayVisibility(const Overlays& o, const StackViewportOverlayVisibilityConfig& c)
{
    const bool master = c.viewportOverlayVisible;
    if (o.leftTop && !(master && c.overlayPatientInfoVisible))
        o.leftTop->hide();
    if (o.leftBottom && !(master && c.overlayViewportStatusVisible))
        o.leftBottom->hide();
    if (o.rightTop && !(master && c.overlayStudyInfoVisible))
        o.rightTop->hide();
    if (o.topOrientation && !(master && c.overlayOrientationMarkerVisible))
        o.topOrientation->hide();
    if (o.leftOrientation && !(master && c.overlayOrientationMarkerVisible))
        o.leftOrientation->hide();
    if (o.segmentation)
        o.segmentation->updateReadoutVisibility(master && c.overlayMousePositionVisible,
                                                master && c.overlayMouseValueVisible);
}

void placeOverlays(const Overlays& o, int W, int H, int readoutWideFrom, int readoutNarrowWidth)
{
    // isHidden is true only after an explicit hide, whereas isVisible is also false while a parent
    // is not shown yet; testing isHidden lets the blocks be placed before the cell first appears.
    if (o.leftTop && !o.leftTop->isHidden()) {
        o.leftTop->adjustSize();
        o.leftTop->move(14, 14);
    }
    if (o.leftBottom && !o.leftBottom->isHidden()) {
        o.leftBottom->adjustSize();
        // Sizes are adjusted before moving because the position depends on them: with H = 400 and
        // a block 60 high, y is 400 - 60 - 14 = 326. The lower bound of 0 keeps the top of a block
        // taller than its cell in sight.
        o.leftBottom->move(14, std::max(0, H - o.leftBottom->height() - 14));
    }
    if (o.rightTop && !o.rightTop->isHidden()) {
        // The text limit must be set before adjustSize, or the block would take its size from
        // unlimited lines. W = 500 gives 500 - 250 - 14 = 236, which keeps the text in the right
        // half.
        o.rightTop->updateMaximumTextWidth(std::max(0, W - W / 2 - 14));
        o.rightTop->adjustSize();
        o.rightTop->move(std::max(0, W - o.rightTop->width() - 14), 14);
    }
    if (o.topOrientation && !o.topOrientation->isHidden()) {
        o.topOrientation->adjustSize();
        o.topOrientation->move(std::max(0, (W - o.topOrientation->width()) / 2), 14);
    }
    if (o.leftOrientation && !o.leftOrientation->isHidden()) {
        o.leftOrientation->adjustSize();
        o.leftOrientation->move(14, std::max(0, (H - o.leftOrientation->height()) / 2));
    }
    if (o.segmentation && !o.segmentation->isHidden()) {
        // The comparison is strict: a cell exactly readoutWideFrom wide still gets the narrow
        // width.
        o.segmentation->setMaximumWidth(W > readoutWideFrom ? W / 2 : readoutNarrowWidth);
        o.segmentation->adjustSize();
        o.segmentation->move(std::max(0, W - o.segmentation->width() - 14),
                             std::max(0, H - o.segmentation->height() - 14));
        // Raised last, so the readout stays on top where blocks overlap in a small cell.
        o.segmentation->raise();
    }
}

void applyInvertedStyle(const Overlays& o, bool inverted)
{
    if (o.leftTop)
        o.leftTop->updateInverted(inverted);
    if (o.leftBottom)
        o.leftBottom->updateInverted(inverted);
    if (o.rightTop)
        o.rightTop->updateInverted(inverted);
    if (o.topOrientation)
        o.topOrientation->updateInverted(inverted);
    if (o.leftOrientation)
        o.leftOrientation->updateInverted(inverted);
    if (o.segmentation)
        o.segmentation->updateInverted(inverted);
}

void showReadout(StackViewportSegmentationOverlay* overlay, const QString& positionText, const QString& valueText,
                 const StackViewportOverlayVisibilityConfig& config)
{
    if (!overlay)
        return;
    // The text is handed over even while its line is switched off; the switches follow so that
    // they have the last word on what shows.
    overlay->updateReadout(positionText, valueText);
    const bool master = config.viewportOverlayVisible;
    overlay->updateReadoutVisibility(master && config.overlayMousePositionVisible,
                                     master && config.overlayMouseValueVisible);
}

// Starts from a fresh record, so nothing of a previous patient can remain when the image id is
// empty or a module is missing. The two modules are read independently, and one may fill its
// fields without the other.
StackViewportLeftTopOverlayData leftTopRecord(const QString& imageId)
{
    StackViewportLeftTopOverlayData record;
    if (imageId.isEmpty())
        return record;
    if (const auto patient = moduleOf<data::dicom::PatientModuleMetadata>(imageId)) {
        record.patientName = patient->patientName;
        record.patientId = patient->patientID;
    }
    if (const auto study = moduleOf<data::dicom::PatientStudyModuleMetadata>(imageId)) {
        record.patientSex = study->patientSex;
        record.patientAge = study->patientAge;
    }
    return record;
}

void fillRightTopFromImage(StackViewportRightTopOverlayData& record, const QString& imageId)
{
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
}

void fillLeftBottomPlane(StackViewportLeftBottomOverlayData& record, const QString& imageId)
{
    const auto plane = moduleOf<data::dicom::ImagePlaneModuleMetadata>(imageId);
    if (!plane)
        return;
    // Rows and columns beyond int are nonsense; the block shows no matrix for them.
    const auto toInt = [](const std::optional<double>& value) -> std::optional<int> {
        // The range is checked before the conversion because casting a non-finite or too large
        // double to int is undefined behaviour.
        if (!value || !std::isfinite(*value) || std::fabs(*value) > 2147483647.0)
            return std::nullopt;
        return int(std::round(*value));
    };
    record.rows = toInt(plane->rows);
    record.columns = toInt(plane->columns);
    record.rowPixelSpacing = plane->rowPixelSpacing;
    record.columnPixelSpacing = plane->columnPixelSpacing;
}

void showWindowAndZoom(StackViewportLeftBottomOverlay* overlay, StackViewportLeftBottomOverlayData& record,
                       const std::optional<render::core::VoiRange>& range, std::optional<double> zoom)
{
    if (!overlay)
        return;
    // A missing range or zoom keeps the value already in the record, so a camera change can pass
    // the zoom alone. A factor of 1.5 is stored as 150.
    if (range)
        std::tie(record.windowWidth, record.windowCenter) = windowOf(*range);
    if (zoom)
        record.zoomPercent = *zoom * 100.0;
    overlay->update(record);
}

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
        const double rounded = std::round((*continuous)[axis]);
        // The negated comparisons also reject NaN, for which every comparison is false. With
        // dimension 512, 511.4 rounds to 511 and is kept, 511.5 rounds to 512 and is refused; -0.4
        // rounds to index 0.
        if (!(rounded >= 0.0) || !(rounded < double(image->dimensions[axis])))
            return std::nullopt;
        readout.index[axis] = int(rounded);
    }
    if (image->getScalarValue) {
        const std::optional<double> value =
            image->getScalarValue(readout.index[0], readout.index[1], readout.index[2]);
        // Without a usable value the index is still returned, with empty value text. A CT value of
        // 41.256 reads "Value: 41.26 HU".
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

std::pair<QString, QString> markersOfCamera(const render::core::Camera& camera)
{
    namespace orientation = render::tools::utilities::orientation;
    const auto& n = camera.viewPlaneNormal;
    const auto& u = camera.viewUp;
    // Quarter turns leave noise (cos 90 degrees is not exactly 0), which would add letters.
    const auto clean = [](double value) {
        const double nearest = std::round(value);
        return std::fabs(value - nearest) < 1e-9 ? nearest : value;
    };
    const std::array<double, 3> down{clean(-u[0]), clean(-u[1]), clean(-u[2])};
    // Screen right is viewUp x viewPlaneNormal. For up (0,-1,0) and normal (0,0,-1) that gives
    // (1,0,0), patient left, while down is (0,1,0), posterior. Inverting both strings yields A at
    // the top and R at the left.
    const std::array<double, 3> right{clean(u[1] * n[2] - u[2] * n[1]), clean(u[2] * n[0] - u[0] * n[2]),
                                      clean(u[0] * n[1] - u[1] * n[0])};
    return {orientation::invertOrientationStringLPS(orientation::getOrientationStringLPS(down)),
            orientation::invertOrientationStringLPS(orientation::getOrientationStringLPS(right))};
}

bool PressFilter::isNewPress(QObject* watched, const QMouseEvent* mouse)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    // A copy reaches an ancestor of the last reporter with the same timestamp, position and
    // button. isAncestorOf is false for the widget itself, so a second press on the same widget
    // counts as new. The QPointer turns null when the last reporter is deleted, and the next press
    // is then new as well.
    const bool propagated = lastReporter && widget && widget->isAncestorOf(lastReporter)
                            && lastTimestamp == mouse->timestamp() && lastGlobalPosition == mouse->globalPosition()
                            && lastButton == mouse->button();
    // Stored for copies too, so a press climbing from child to parent to grandparent is compared
    // with the widget just below at each step.
    lastReporter = widget;
    lastTimestamp = mouse->timestamp();
    lastGlobalPosition = mouse->globalPosition();
    lastButton = mouse->button();
    return !propagated;
}

} // namespace viewport_cell
