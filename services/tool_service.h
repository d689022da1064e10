#pragma once

#include "render/core/events/render_event_target.h"
#include "services/imaging_pointer_tool_binding_config.h"

#include <QList>
#include <QString>

namespace render::tools {
class ToolGroup;
}

namespace services {

// Configures the tool framework for the application and is the only code that changes tool
// modes and bindings: builds the tool groups "default" (stack viewports) and "mpr" (the MPR
// viewports), routes enabled viewports into them, and sets the primary tool, the pointer
// shortcuts, the scale overlay, the MPR crosshairs and the brush size. GUI thread only.
class ToolService {
public:
    static ToolService& instance();

    static QString defaultToolGroupId() { return QStringLiteral("default"); }
    static QString mprToolGroupId() { return QStringLiteral("mpr"); }

    // Starts the framework's listeners, sets the default styles, registers the tools, builds both
    // groups and subscribes the viewport routing. Does nothing once it has completed; viewports
    // enabled before it join no group.
    void init();
    bool isInitialized() const { return initialized; }

    // Makes the tool the primary (left-button) tool of both groups; true when either group has it.
    bool setPrimaryTool(const QString& toolName) const;
    // Replaces the pointer shortcuts and applies them to both groups.
    void applyImagingPointerShortcutItems(const QList<ImagingPointerToolBindingConfig>& bindings) const;
    QList<ImagingPointerToolBindingConfig> currentImagingPointerBindings() const { return pointerBindings; }
    void updateDefaultScaleOverlayVisible(bool visible) const;
    bool isScaleOverlayVisible() const { return scaleOverlayVisible; }
    // Brush size of the stack viewports' group; at least 1 is stored.
    void updateDefaultBrushSize(int size) const;
    // Brush size of the MPR viewports' group; at least 1 is stored.
    void updateMprBrushSize(int size) const;
    // Shows (Passive) or hides (Disabled) the crosshairs of the MPR group; false without it.
    bool setMprCrosshairsEnabled(bool enabled) const;
    // Makes sure a label-map segmentation exists and is shown and active in the viewport.
    bool ensureLabelmapSegmentationForViewport(const QString& viewportId, const QString& segmentationId,
                                               const QString& label) const;

    bool setPrimaryToolForGroup(render::tools::ToolGroup* group, const QString& toolName) const;
    void applyCurrentImagingPointerBindings(render::tools::ToolGroup* group) const;
    void addCommonToolsToGroup(render::tools::ToolGroup* group, bool applyPointerBindings) const;
    void addDefaultOnlyToolsToGroup(render::tools::ToolGroup* group) const;
    void addMprContourSegmentationToolsToGroup(render::tools::ToolGroup* group) const;
    void applyScaleOverlayVisible(render::tools::ToolGroup* group, bool visible) const;
    bool setupDefaultToolGroup() const;
    bool setupMprToolGroup() const;
    void addViewportToDefaultToolGroup(const QString& viewportId) const;
    void addViewportToMprToolGroup(const QString& viewportId) const;
    void removeViewportFromDefaultToolGroup(const QString& viewportId) const;
    void removeViewportFromMprToolGroup(const QString& viewportId) const;
    void addViewportToMatchedToolGroup(const QString& viewportId) const;
    void removeViewportFromMatchedToolGroup(const QString& viewportId) const;
    // The eleven annotation style values of init, written over the default style's global part.
    void writeDefaultStyles() const;

    ToolService(const ToolService&) = delete;
    ToolService& operator=(const ToolService&) = delete;

private:
    ToolService() = default;
    ~ToolService() = default;

    void registerTools() const;

    bool initialized = false;
    mutable QList<ImagingPointerToolBindingConfig> pointerBindings;
    mutable bool scaleOverlayVisible = false;
    render::events::RenderEventTarget::Subscription viewportEnabledSubscription;
    render::events::RenderEventTarget::Subscription viewportDisabledSubscription;
};

} // namespace services
