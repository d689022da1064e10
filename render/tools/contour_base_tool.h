#pragma once

#include "render/tools/annotation_tool.h"

namespace render::tools {

// Base of the tools whose annotations are contours: besides their handle points they carry a
// world polyline and a closed flag, both empty when created. Not registered as a tool.
class ContourBaseTool : public AnnotationTool {
public:
    explicit ContourBaseTool(ToolProps props);

    std::shared_ptr<Annotation> createAnnotation(const ToolEvent& event,
                                                 const QList<std::array<double, 3>>& points) const override;
};

} // namespace render::tools
