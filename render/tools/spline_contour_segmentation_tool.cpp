/*
 * Keeps one listener for completed cuts and merges while the spline tool is enabled, passive or
 * active, and converts the affected contour when the configuration asks for it. Each mode change
 * runs the base class first and then replaces or drops the listener.
 */
#include "render/tools/spline_contour_segmentation_tool.h"

#include "render/core/rendering_engine.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/utilities/contourSegmentation/convert_contour_segmentation.h"

namespace render::tools {

SplineContourSegmentationTool::SplineContourSegmentationTool(ToolProps props)
    : SplineROITool(std::move(props))
{
    mutableConfiguration().showText = false;
}

SplineContourSegmentationTool::~SplineContourSegmentationTool()
{
    // The listener captures this, so it must be gone before the object is.
    removeListeners();
}

void SplineContourSegmentationTool::onSetToolActive()
{
    SplineROITool::onSetToolActive();
    initializeListeners();
}

void SplineContourSegmentationTool::onSetToolEnabled()
{
    SplineROITool::onSetToolEnabled();
    initializeListeners();
}

void SplineContourSegmentationTool::onSetToolPassive()
{
    SplineROITool::onSetToolPassive();
    initializeListeners();
}

void SplineContourSegmentationTool::onSetToolDisabled()
{
    SplineROITool::onSetToolDisabled();
    removeListeners();
}

void SplineContourSegmentationTool::initializeListeners()
{
    // Released first, so repeated mode changes never stack up listeners and a missing engine
    // leaves none.
    removeListeners();
    auto* engine = RenderingEngine::instance();
    if (!engine)
        return;
    cutMergeSubscription = engine->eventTarget().addEventListener<AnnotationCutMergeProcessCompletedEvent>(
        [this](const AnnotationCutMergeProcessCompletedEvent& event) { annotationCutMergeCompleted(event); });
}

void SplineContourSegmentationTool::removeListeners()
{
    cutMergeSubscription.release();
}

void SplineContourSegmentationTool::annotationCutMergeCompleted(const AnnotationCutMergeProcessCompletedEvent& event) const
{
    // Events reach this tool for any annotation; those of other tools, null ones and those without
    // the conversion setting are ignored.
    const auto& annotation = event.annotation;
    if (!annotation || annotation->toolName != currentToolName() || !configuration().convertAfterCutMerge)
        return;
    // Each tool group's instance listens; the first converts and the old contour leaves the state.
    if (stateManagement::getAnnotation(annotation->annotationUID) != annotation)
        return;
    utilities::contourSegmentation::convertContourSegmentationAnnotation(annotation);
}

} // namespace render::tools
