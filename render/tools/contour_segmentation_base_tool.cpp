/*
 * Ties contours to segments by extending the contour base's creation, registration, cancelling,
 * styling and filtering steps. Creation stamps the contour with a segmentation id and segment
 * index, and the later steps look these up again in the segmentation state manager instead of
 * caching what they find. A flag raised during a render pass lets the filter tell drawing from
 * interaction. The base step runs first everywhere except in cancelling, where the segment link is
 * taken away before the base acts.
 */
#include "render/tools/contour_segmentation_base_tool.h"

#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/utilities/contourSegmentation/add_contour_segmentation_annotation.h"
#include "render/tools/utilities/contourSegmentation/is_contour_segmentation_annotation.h"
#include "render/tools/utilities/contourSegmentation/remove_contour_segmentation_annotation.h"

#include <algorithm>
#include <cmath>

namespace render::tools {

namespace {

namespace seg = stateManagement::segmentation;
namespace cs = utilities::contourSegmentation;

// Asks about this one viewport: the same segmentation may be shown as contours in one viewport and
// not in another.
bool hasContourRepresentation(const QString& viewportId, const QString& segmentationId)
{
    return seg::SegmentationStateManager::instance()
        .getSegmentationRepresentation(viewportId, segmentationId, seg::SegmentationRepresentationType::Contour)
        .has_value();
}

} // namespace

QString segmentColorText(const std::array<double, 4>& color)
{
    // The clamp is needed at the top of the range: a channel of 0.5 gives 128, but 1.0 gives 256
    // and is brought down to 255.
    const auto channel = [](double value) { return std::clamp<long>(std::lround(256.0 * value), 0, 255); };
    const double alpha = std::clamp(color[3], 0.0, 1.0);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(channel(color[0]))
        .arg(channel(color[1]))
        .arg(channel(color[2]))
        .arg(alpha, 0, 'g', 3);
}

ContourSegmentationBaseTool::ContourSegmentationBaseTool(ToolProps props)
    : ContourBaseTool(std::move(props))
{
}

bool ContourSegmentationBaseTool::isContourSegmentationTool() const { return true; }

bool ContourSegmentationBaseTool::renderAnnotation(const QString& viewportId)
{
    // A contour is drawn wherever it lies, in the style colour where its segmentation is not
    // shown as contours; only interaction is limited to contour representations.
    drawingPass = true;
    // The flag has to be up for the whole base pass and down again afterwards. While it is up,
    // filterInteractableAnnotationsForViewport returns the base's list unreduced; left up, it
    // would also offer contours for interaction where their segmentation is not shown.
    const bool drawn = ContourBaseTool::renderAnnotation(viewportId);
    drawingPass = false;
    return drawn;
}

std::shared_ptr<stateManagement::Annotation>
ContourSegmentationBaseTool::createAnnotation(const ToolEvent& event, const QList<std::array<double, 3>>& points) const
{
    auto annotation = ContourBaseTool::createAnnotation(event, points);
    if (!annotation || !isContourSegmentationTool())
        return annotation;
    const auto& manager = seg::SegmentationStateManager::instance();
    const auto representation = manager.getActiveSegmentation(event.viewportId);
    // Without an active segmentation that holds contour data, or without an active segment,
    // creation is refused with null. No contour lacking a segment comes out of this path.
    if (!representation || !manager.hasContourData(representation->segmentationId))
        return nullptr;
    const auto segmentIndex = manager.getActiveSegmentIndex(representation->segmentationId);
    if (!segmentIndex)
        return nullptr;
    annotation->segmentationId = representation->segmentationId;
    annotation->segmentIndex = segmentIndex;
    return annotation;
}

QString ContourSegmentationBaseTool::addAnnotation(const std::shared_ptr<Annotation>& annotation,
                                                   const QString& groupKey)
{
    const QString uid = ContourBaseTool::addAnnotation(annotation, groupKey);
    // Registration waits for the base to return a uid, so an annotation the base did not take is
    // never linked to a segment.
    if (isContourSegmentationTool() && !uid.isEmpty() && cs::isContourSegmentationAnnotation(annotation))
        cs::addContourSegmentationAnnotation(annotation);
    return uid;
}

void ContourSegmentationBaseTool::cancelAnnotation(const std::shared_ptr<Annotation>& annotation)
{
    // Reverses addAnnotation: the segment lets go of the contour before the base cancels it.
    if (isContourSegmentationTool() && cs::isContourSegmentationAnnotation(annotation))
        cs::removeContourSegmentationAnnotation(annotation);
    ContourBaseTool::cancelAnnotation(annotation);
}

QVariant ContourSegmentationBaseTool::annotationStyleProperty(const QString& key, const StyleSpecifier& specifier,
                                                              AnnotationStyleState state, ToolMode mode,
                                                              const std::shared_ptr<Annotation>& annotation) const
{
    const QVariant base = ContourBaseTool::annotationStyleProperty(key, specifier, state, mode, annotation);
    // Only the two colour keys depend on the segment; line width, dash and the other style keys
    // keep the base's value.
    if (!isContourSegmentationTool() || (key != QLatin1String("color") && key != QLatin1String("textBoxColor")) ||
        !cs::isContourSegmentationAnnotation(annotation))
        return base;
    const auto representation = seg::SegmentationStateManager::instance().getSegmentationRepresentation(
        specifier.viewportId, annotation->segmentationId, seg::SegmentationRepresentationType::Contour);
    if (!representation)
        return base;
    const auto color = seg::config::getSegmentIndexColor(representation->colorLUTIndex, *annotation->segmentIndex);
    // A segment with no entry in the colour table falls back to the style colour, so the contour
    // still has a colour to be drawn in.
    if (!color)
        return base;
    return segmentColorText(*color);
}

QList<std::shared_ptr<stateManagement::Annotation>> ContourSegmentationBaseTool::filterInteractableAnnotationsForViewport(
    const QString& viewportId, const QList<std::shared_ptr<Annotation>>& annotations) const
{
    const auto base = ContourBaseTool::filterInteractableAnnotationsForViewport(viewportId, annotations);
    if (!isContourSegmentationTool() || base.isEmpty() || drawingPass)
        return base;
    const auto& manager = seg::SegmentationStateManager::instance();
    // Keeps the base's order and drops null entries. A contour is left out in one case only: its
    // segmentation still exists but has no contour representation in this viewport.
    QList<std::shared_ptr<Annotation>> kept;
    kept.reserve(base.size());
    for (const auto& annotation : base) {
        if (!annotation)
            continue;
        // A contour whose segmentation was removed stays editable as a plain spline.
        if (annotation->segmentationId.isEmpty() || !manager.hasSegmentation(annotation->segmentationId) ||
            hasContourRepresentation(viewportId, annotation->segmentationId))
            kept.append(annotation);
    }
    return kept;
}

} // namespace render::tools
