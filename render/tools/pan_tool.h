#pragma once

#include "render/tools/base_tool.h"

namespace render::tools {

// Moves the camera with the pointer, so the point under it stays under it.
class PanTool : public BaseTool {
public:
    explicit PanTool(ToolProps props);
    static QString toolName() { return QStringLiteral("Pan"); }

    bool preMouseDownCallback(const ToolEvent& event) override;
    // Takes the press when the viewport has a camera and the pointer a world position.
    bool mouseDownCallback(const ToolEvent& event) override;
    void mouseDragCallback(const ToolEvent& event) override;
    void mouseUpCallback(const ToolEvent& event) override;
};

} // namespace render::tools
