/*
 * Enters a finished contour annotation into the contour data of the segment it names, then carries
 * the segment's lock over to it. The input is checked first, then the segmentation state decides,
 * and each of the three outcomes writes one log line.
 */
#include "render/tools/utilities/contourSegmentation/add_contour_segmentation_annotation.h"

#include "render/tools/stateManagement/annotation_locking.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QDebug>

namespace render::tools::utilities::contourSegmentation {

bool addContourSegmentationAnnotation(const std::shared_ptr<stateManagement::Annotation>& annotation)
{
    // The null test must come first because the others dereference the pointer. It also guards the
    // optional segmentIndex, which is dereferenced below.
    if (!annotation || !annotation->parentAnnotationUID.isEmpty() || annotation->segmentationId.isEmpty()
        || !annotation->segmentIndex) {
        qInfo().noquote() << "轮廓注册失败:" << "reason=invalid_annotation"
                          << (annotation ? QStringLiteral("annotationExists=true") : QStringLiteral("annotationExists=false"));
        return false;
    }
    auto& manager = stateManagement::segmentation::SegmentationStateManager::instance();
    const QString segmentationId = annotation->segmentationId;
    const int segmentIndex = *annotation->segmentIndex;
    const QString uid = annotation->annotationUID;
    if (!manager.addContourAnnotation(segmentationId, segmentIndex, uid, false)) {
        qInfo().noquote() << "轮廓注册失败:" << "reason=state_rejected" << ("segmentationId=" + segmentationId)
                          << ("segmentIndex=" + QString::number(segmentIndex)) << ("annotationUID=" + uid);
        return false;
    }
    qInfo().noquote() << "轮廓注册成功:" << ("segmentationId=" + segmentationId)
                      << ("segmentIndex=" + QString::number(segmentIndex)) << ("annotationUID=" + uid);
    // Reached once the state has accepted the contour, so a refused one is not locked here. An
    // unlocked segment leaves the annotation's own lock as it was.
    if (manager.getLockedSegmentIndices(segmentationId).contains(segmentIndex))
        stateManagement::setAnnotationLocked(uid, true);
    return true;
}

} // namespace render::tools::utilities::contourSegmentation
