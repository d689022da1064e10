/*
 * Draws a line annotation and measures it. The handle points are converted from world to index
 * positions in the viewport's image, and the length is computed from those with the image's
 * calibration. Asking for the text also writes to the annotation, because the result is cached on
 * it under the view reference id.
 */
#include "render/tools/length_tool.h"

#include "render/core/viewport.h"
#include "render/tools/drawing/draw_line.h"
#include "render/tools/utilities/get_calibrated_units.h"

#include <QVariantMap>

#include <cmath>

namespace render::tools {

QList<QString> getLengthTextLines(const std::shared_ptr<stateManagement::Annotation>& annotation,
                                  const Viewport* viewport)
{
    if (!annotation || !viewport || annotation->handlePoints.size() < 2)
        return {};
    const auto image = viewport->getImageData();
    if (!image || !image->worldToIndex)
        return {};
    QList<std::array<double, 3>> indexPoints;
    indexPoints.reserve(annotation->handlePoints.size());
    for (const auto& world : annotation->handlePoints) {
        const auto index = image->worldToIndex(world);
        // One point that cannot be converted voids the whole measurement, since the remaining
        // points would describe a different line.
        if (!index)
            return {};
        indexPoints.append(*index);
    }
    const auto scale = utilities::getCalibratedLengthUnitsAndScale(*image, indexPoints);
    const double length = calibratedIndexLength(scale, indexPoints);
    if (std::isnan(length))
        return {};
    // Tested before anything is stored, because the id is the key of the cached entry.
    const QString id = viewport->getViewReferenceId();
    if (id.isEmpty())
        return {};
    QVariantMap stats;
    stats.insert(QStringLiteral("length"), length);
    stats.insert(QStringLiteral("unit"), scale.units);
    // Replaces the entry of an earlier pass for this id and leaves the entries of other views
    // alone. The cache keeps the unrounded length; only the text is cut to two decimals, so
    // 12.3456 in "mm" reads "12.35 mm".
    annotation->cachedStats.insert(id, stats);
    return {QStringLiteral("%1 %2").arg(QString::number(length, 'f', 2), scale.units)};
}

LengthTool::LengthTool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

QList<std::array<double, 3>> LengthTool::initialPoints(const ToolEvent& event) const
{
    return twoPointsAtPointer(event);
}

void LengthTool::renderShape(Viewport* viewport, const QString&, const std::shared_ptr<Annotation>& annotation,
                             const QList<QPointF>& canvasPoints, const QVariant& color, const QVariant& lineWidth,
                             const QVariant& lineDash, const QVariant& shadow)
{
    // Both end points are read by position below, so a shorter list must leave here.
    if (canvasPoints.size() < 2)
        return;
    drawing::DrawLineOptions options{color, lineWidth, lineWidth, lineDash, shadow, 1.0};
    drawing::drawLine(viewport, annotation->annotationUID, QStringLiteral("1"), canvasPoints.at(0), canvasPoints.at(1),
                      options, QStringLiteral("%1-line").arg(annotation->annotationUID));
}

QList<QString> LengthTool::textLines(const std::shared_ptr<Annotation>& annotation, Viewport* viewport) const
{
    return getLengthTextLines(annotation, viewport);
}

bool LengthTool::isPointNearShape(const QList<QPointF>& canvasPoints, const QPointF& point, double proximity) const
{
    return isNearFirstSegment(canvasPoints, point, proximity);
}

} // namespace render::tools
