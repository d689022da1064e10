/*
 * Adds an empty, open contour polyline to each annotation the base class creates, and passes on a
 * null result when the base creates none.
 */
#include "render/tools/contour_base_tool.h"

namespace render::tools {

ContourBaseTool::ContourBaseTool(ToolProps props)
    : AnnotationTool(std::move(props))
{
}

std::shared_ptr<stateManagement::Annotation>
ContourBaseTool::createAnnotation(const ToolEvent& event, const QList<std::array<double, 3>>& points) const
{
    auto annotation = AnnotationTool::createAnnotation(event, points);
    if (!annotation)
        return nullptr;
    annotation->contourPolyline.clear();
    annotation->contourClosed = false;
    return annotation;
}

} // namespace render::tools
