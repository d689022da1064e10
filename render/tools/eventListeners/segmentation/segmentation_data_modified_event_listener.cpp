/*
 * Brings a segmentation's label-map overlays up to date after its voxels changed, then asks for a
 * render of that segmentation. The state manager supplies the viewports and their representations,
 * the event supplies the segmentation id and the modified slices. All of this runs on the
 * application's thread; a call from another thread queues the work there and returns before
 * anything is updated.
 */
#include "render/tools/eventListeners/segmentation/segmentation_event_listeners.h"

#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/displayTools/labelmap/labelmap_display.h"
#include "render/tools/stateManagement/segmentation/segmentation_rendering_engine.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QThread>

namespace render::tools::eventListeners::segmentation {

namespace {

bool labelmapTraceEnabled()
{
    // Read once, at the first call: setting the variable later in the run has no effect, and even
    // an empty value turns the trace on.
    static const bool enabled = qEnvironmentVariableIsSet("DICOM_LABELMAP_TRACE");
    return enabled;
}

} // namespace

void segmentationDataModifiedEventListener(const seg::SegmentationDataModifiedEvent& event)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() != application->thread()) {
        // The lambda holds its own copy of the event, because the caller's reference may be gone
        // by the time the queue runs it.
        QMetaObject::invokeMethod(
            application, [event] { segmentationDataModifiedEventListener(event); }, Qt::QueuedConnection);
        return;
    }
    auto& manager = seg::SegmentationStateManager::instance();
    const QList<QString> viewportIds = manager.getViewportIdsWithSegmentation(event.segmentationId);
    if (labelmapTraceEnabled())
        QMessageLogger().info() << "分割数据修改事件:" << "segmentationId=" << event.segmentationId
                                << "viewportCount=" << viewportIds.size()
                                << "modifiedSlices=" << event.modifiedSlices.size();
    RenderingEngine* engine = RenderingEngine::instance();
    for (const QString& viewportId : viewportIds) {
        Viewport* viewport = engine ? engine->getViewport(viewportId) : nullptr;
        if (!viewport)
            continue;
        for (const seg::SegmentationRepresentation& representation :
             manager.getSegmentationRepresentations(viewportId)) {
            // A viewport can also show other segmentations or other representation types; those
            // take no voxel update here.
            if (representation.segmentationId == event.segmentationId
                && representation.type == seg::SegmentationRepresentationType::Labelmap)
                displayTools::labelmap::updateRepresentationData(*viewport, representation, event.modifiedSlices);
        }
    }
    seg::SegmentationRenderingEngine::instance().renderSegmentation(event.segmentationId);
}

} // namespace render::tools::eventListeners::segmentation
