/*
 * Swaps an annotation for a copy with a fresh identity under the default contour tool name. The
 * old one leaves the segment data and the annotation state before the copy enters both.
 */
#include "render/tools/utilities/contourSegmentation/convert_contour_segmentation.h"

#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/utilities/contourSegmentation/add_contour_segmentation_annotation.h"
#include "render/tools/utilities/contourSegmentation/remove_contour_segmentation_annotation.h"

#include <QUuid>

namespace render::tools::utilities::contourSegmentation {

const QString kDefaultContourSegToolName = QStringLiteral("PlanarFreehandContourSegmentationTool");

std::shared_ptr<stateManagement::Annotation>
convertContourSegmentationAnnotation(const std::shared_ptr<stateManagement::Annotation>& annotation)
{
    if (!annotation || annotation->contourPolyline.size() < 3)
        return nullptr;
    // Both removals go by the old UID. The caller's shared pointer keeps the object alive for the
    // copy below.
    removeContourSegmentationAnnotation(annotation);
    stateManagement::removeAnnotation(annotation->annotationUID);

    auto converted = std::make_shared<stateManagement::Annotation>(*annotation);
    converted->annotationUID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    converted->toolName = kDefaultContourSegToolName;
    converted->highlighted = true;
    // Cleared before registration, which locks the copy again if its segment is locked.
    converted->isLocked = false;
    converted->invalidated = true;
    converted->cachedStats.clear();
    // The size check at the top guarantees that first and last exist.
    converted->handlePoints = {converted->contourPolyline.first(), converted->contourPolyline.last()};
    // Annotations are filed under their frame of reference.
    stateManagement::addAnnotation(converted, converted->frameOfReferenceUID);
    addContourSegmentationAnnotation(converted);
    return converted;
}

} // namespace render::tools::utilities::contourSegmentation
