#pragma once

#include "render/core/view_records.h"
#include "render/tools/base_tool.h"

#include <optional>

namespace render::tools {

// Changes the VOI range: right widens the window, down raises its centre; on SUV-scaled PET
// images vertical motion moves only the upper bound.
class WindowLevelTool : public BaseTool {
public:
    explicit WindowLevelTool(ToolProps props);
    static QString toolName() { return QStringLiteral("WindowLevel"); }

    // Takes the press when the viewport holds a VOI range.
    bool mouseDownCallback(const ToolEvent& event) override;
    void mouseDragCallback(const ToolEvent& event) override;
    void mouseUpCallback(const ToolEvent& event) override;

    // The DICOM linear relations; voiLutFunction 1 is LINEAR_EXACT, anything else LINEAR.
    // Empty when the result is not a range with lower < upper.
    static std::optional<render::core::VoiRange> linearWindowLevel(const render::core::VoiRange& range,
                                                                   int voiLutFunction, double dx, double dy);
    static std::optional<render::core::VoiRange> petWindowLevel(const render::core::VoiRange& range, double dy,
                                                                double canvasHeight);
};

} // namespace render::tools
