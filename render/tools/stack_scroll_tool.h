#pragma once

#include "render/tools/base_tool.h"

#include <optional>
#include <utility>

namespace render::tools {

// Steps through the images of a stack or the slices of an MPR view with the wheel. A step in an
// MPR cell "mpr-<row>-<column>" is announced with MprViewportActiveSliceChangedEvent.
class StackScrollTool : public BaseTool {
public:
    explicit StackScrollTool(ToolProps props);
    static QString toolName() { return QStringLiteral("StackScroll"); }

    void mouseWheelCallback(const ToolEvent& event) override;

    // Row and column of an id "mpr-<a>-<b>" with decimal a, b > 0 that fit an int; else empty.
    static std::optional<std::pair<int, int>> parseMprViewportCell(const QString& viewportId);
};

} // namespace render::tools
