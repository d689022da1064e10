/*
 * Builds two tool groups, one for stack viewports and one for MPR volume viewports, and decides
 * which tool answers which mouse button in them. init() writes the annotation styles, registers
 * the tool classes, fills both groups and then listens for viewports being enabled or disabled,
 * which join or leave a group by type and id. Groups are looked up by id on each use instead of
 * being held. The pointer bindings and the scale overlay switch are kept here, because they are
 * needed again whenever the primary tool changes or a group is filled. Later calls change primary
 * tool, shortcuts, brush sizes, crosshairs and segmentations.
 */
#include "services/tool_service.h"

#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/tools/angle_tool.h"
#include "render/tools/arrow_annotate_tool.h"
#include "render/tools/bidirectional_tool.h"
#include "render/tools/circle_roi_tool.h"
#include "render/tools/crosshairs_tool.h"
#include "render/tools/elliptical_roi_tool.h"
#include "render/tools/init.h"
#include "render/tools/length_tool.h"
#include "render/tools/pan_tool.h"
#include "render/tools/rectangle_roi_tool.h"
#include "render/tools/scale_overlay_tool.h"
#include "render/tools/segmentation/brush_tool.h"
#include "render/tools/spline_contour_segmentation_tool.h"
#include "render/tools/spline_roi_tool.h"
#include "render/tools/stack_scroll_tool.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/stateManagement/config/tool_style.h"
#include "render/tools/stateManagement/segmentation/add_segmentation_representations_to_viewport.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segment_index.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"
#include "render/tools/window_level_tool.h"
#include "render/tools/zoom_tool.h"

#include <QDebug>

#include <cstdint>

namespace services {

namespace {

using render::tools::ModifierKey;
using render::tools::MouseButton;
using render::tools::ToolBinding;
using render::tools::ToolConfiguration;
using render::tools::ToolGroup;
using render::tools::ToolGroupManager;
using render::tools::ToolMode;

// Marks a volume viewport as part of the MPR view. Joining and leaving both test it, so ids given
// to MPR viewports must start with it exactly, case included.
const QString kMprViewportPrefix = QStringLiteral("mpr-");
// Starting size for both groups; afterwards their brush sizes are changed separately.
constexpr int kInitialBrushSize = 25;
// The plain left button without a modifier. The tool holding it is the group's primary tool, so
// taking it away from a tool also ends that tool's role as primary.
constexpr ToolBinding kPrimaryBinding{MouseButton::Primary, ModifierKey::None};
// The zoom's own button in every group the service builds.
constexpr ToolBinding kZoomDrag{MouseButton::Secondary, ModifierKey::None};

// In force from init() until applyImagingPointerShortcutItems() replaces the list. The three
// entries share the left button and differ only by modifier, so none of them collides with the
// plain left drag of the primary tool.
QList<ImagingPointerToolBindingConfig> defaultPointerBindings()
{
    // The modifier comes before the button here, the reverse of ToolBinding. Both are plain
    // integers, so the compiler would not notice them being swapped.
    return {{QStringLiteral("WindowLevel"), true, std::int32_t(ModifierKey::Ctrl), std::int32_t(MouseButton::Primary)},
            {QStringLiteral("Pan"), true, std::int32_t(ModifierKey::Alt), std::int32_t(MouseButton::Primary)},
            {QStringLiteral("Zoom"), true, std::int32_t(ModifierKey::Shift), std::int32_t(MouseButton::Primary)}};
}

// Works on a copy of the default styles and overwrites only the listed keys of its global part, so
// other style settings survive. Running it again gives the same result.
void writeStyles()
{
    // Values are stored as strings, the numeric ones included: a line width is the text "2", not
    // the number 2.
    static const std::pair<const char*, const char*> styles[] = {
        {"color", "rgba(255, 112, 112, 1)"},
        {"colorHighlighted", "rgba(26, 212, 255, 1)"},
        {"colorLocked", "rgba(255, 152, 77, 1)"},
        {"colorSelected", "rgba(26, 212, 255, 1)"},
        {"textBoxColor", "rgba(255, 112, 112, 1)"},
        {"textBoxColorHighlighted", "rgba(26, 212, 255, 1)"},
        {"textBoxColorLocked", "rgba(255, 152, 77, 1)"},
        {"textBoxColorSelected", "rgba(26, 212, 255, 1)"},
        {"textBoxFontSize", "14px"},
        {"lineWidth", "2"},
        {"handleRadius", "6"},
    };
    auto& store = render::tools::stateManagement::config::toolStyle();
    render::tools::ToolStyleConfig config = store.getDefaultToolStyles();
    for (const auto& [key, value] : styles)
        config.global.insert(QString::fromLatin1(key), QVariant(QString::fromUtf8(value)));
    store.setDefaultToolStyles(config);
}

// The result may be null, for instance before init() has created the groups, so callers must test
// it or pass it to a helper that does.
ToolGroup* findGroup(const QString& groupId)
{
    return ToolGroupManager::instance().getToolGroup(groupId);
}

// Accepts null, and asks for a redraw of the viewports that are in the group at this moment.
void rerenderGroup(const ToolGroup* group)
{
    if (group)
        render::tools::triggerAnnotationRenderForViewportIds(group->viewportIds());
}

// The tool has to be in the group before its mode can be set, hence the order of the two calls.
void addPassive(ToolGroup* group, const QString& name, const ToolConfiguration& configuration = {})
{
    group->addTool(name, configuration);
    group->setToolPassive(name);
}

} // namespace

ToolService& ToolService::instance()
{
    static ToolService service;
    return service;
}

void ToolService::writeDefaultStyles() const
{
    writeStyles();
}

// Runs before the groups are built, since they refer to tools by name. A tool added to a group
// below needs its class registered here as well.
void ToolService::registerTools() const
{
    // In the order of the tool table.
    auto& registry = render::tools::ToolRegistry::instance();
    registry.addTool<render::tools::AngleTool>();
    registry.addTool<render::tools::ArrowAnnotateTool>();
    registry.addTool<render::tools::BidirectionalTool>();
    registry.addTool<render::tools::CircleROITool>();
    registry.addTool<render::tools::CrosshairsTool>();
    registry.addTool<render::tools::EllipticalROITool>();
    registry.addTool<render::tools::LengthTool>();
    registry.addTool<render::tools::PanTool>();
    registry.addTool<render::tools::RectangleROITool>();
    registry.addTool<render::tools::ScaleOverlayTool>();
    registry.addTool<render::tools::SplineContourSegmentationTool>();
    registry.addTool<render::tools::SplineROITool>();
    registry.addTool<render::tools::StackScrollTool>();
    registry.addTool<render::tools::WindowLevelTool>();
    registry.addTool<render::tools::ZoomTool>();
    render::tools::registerBrushTool();
}

void ToolService::init()
{
    // A second call after a complete run does nothing, so bindings changed since then are not put
    // back to the defaults.
    if (initialized)
        return;
    // Overwrites whatever list was held, so saved shortcuts have to be applied after init(), not
    // before. The scale overlay switch is not reset here, and a value set earlier is used when the
    // default group is filled.
    pointerBindings = defaultPointerBindings();
    render::tools::init();
    writeStyles();
    registerTools();
    if (!setupDefaultToolGroup() || !setupMprToolGroup())
        return;
    // The brush size belongs to a group and is set by group id, so both groups must exist by now.
    render::tools::utilities::segmentation::setBrushSizeForToolGroup(defaultToolGroupId(), kInitialBrushSize);
    render::tools::utilities::segmentation::setBrushSizeForToolGroup(mprToolGroupId(), kInitialBrushSize);

    // Subscribing comes after the groups are built, so that a viewport enabled from now on finds
    // its group. Viewports enabled earlier are not picked up here. The handlers capture this,
    // which stays valid because the service is a static object.
    auto& target = RenderingEngine::instance()->eventTarget();
    viewportEnabledSubscription.release();
    viewportEnabledSubscription = target.addEventListener<render::events::ViewportEnabledEvent>(
        [this](const render::events::ViewportEnabledEvent& event) { addViewportToMatchedToolGroup(event.viewportId); });
    viewportDisabledSubscription.release();
    viewportDisabledSubscription = target.addEventListener<render::events::ViewportDisabledEvent>(
        [this](const render::events::ViewportDisabledEvent& event) {
            removeViewportFromMatchedToolGroup(event.viewportId);
        });
    // Set last: a run that returned early because a group could not be created leaves it false,
    // and the next call starts again from the top.
    initialized = true;
}

bool ToolService::setupDefaultToolGroup() const
{
    ToolGroup* group = ToolGroupManager::instance().createToolGroup(defaultToolGroupId());
    if (!group)
        return false;
    // With true, the pointer bindings are applied as the last step of filling in the common tools,
    // once WindowLevel, Pan and Zoom are in the group.
    addCommonToolsToGroup(group, true);
    addDefaultOnlyToolsToGroup(group);
    return true;
}

bool ToolService::setupMprToolGroup() const
{
    ToolGroup* group = ToolGroupManager::instance().createToolGroup(mprToolGroupId());
    if (!group)
        return false;
    // False defers the pointer bindings to the end of this method, so they are still applied only
    // once while the group is built.
    addCommonToolsToGroup(group, false);
    addMprContourSegmentationToolsToGroup(group);
    group->addTool(QStringLiteral("Crosshairs"));
    // Present but off from the start; setMprCrosshairsEnabled() only switches the mode and returns
    // false if the tool was never added.
    group->setToolDisabled(QStringLiteral("Crosshairs"));
    applyCurrentImagingPointerBindings(group);
    return true;
}

// Leaves a group with Length on the left button, Zoom on the right and StackScroll on the wheel.
// The other tools are passive until a pointer binding or setPrimaryToolForGroup() gives them a
// button.
void ToolService::addCommonToolsToGroup(ToolGroup* group, bool applyPointerBindings) const
{
    if (!group)
        return;
    for (const char* name : {"Bidirectional", "EllipticalROI", "CircleROI", "RectangleROI", "ArrowAnnotate", "Angle",
                             "WindowLevel", "Pan"})
        addPassive(group, QString::fromLatin1(name));
    group->addTool(QStringLiteral("Zoom"));
    group->setToolActive(QStringLiteral("Zoom"), {kZoomDrag});
    group->addTool(QStringLiteral("StackScroll"));
    group->setToolActive(QStringLiteral("StackScroll"), {{MouseButton::Wheel, ModifierKey::None}});
    group->addTool(QStringLiteral("Length"));
    // Makes Length the first primary tool. This must precede the pointer bindings, which ask the
    // group for its primary tool to decide who keeps the plain left drag.
    group->setToolActive(QStringLiteral("Length"), {kPrimaryBinding});
    // Four instances of the one brush class, using the group's brush size.
    for (const QString& name : render::tools::addBrushToolInstancesToToolGroup(*group))
        group->setToolPassive(name);
    if (applyPointerBindings)
        applyCurrentImagingPointerBindings(group);
}

void ToolService::addMprContourSegmentationToolsToGroup(ToolGroup* group) const
{
    if (!group)
        return;
    addPassive(group, QStringLiteral("SplineROI"));
    addPassive(group, QStringLiteral("SplineContourSegmentationTool"));
}

void ToolService::addDefaultOnlyToolsToGroup(ToolGroup* group) const
{
    if (!group)
        return;
    addMprContourSegmentationToolsToGroup(group);
    group->addTool(QStringLiteral("ScaleOverlay"));
    // Uses the remembered switch, so a visibility chosen before the group existed takes effect
    // now.
    applyScaleOverlayVisible(group, scaleOverlayVisible);
}

void ToolService::applyScaleOverlayVisible(ToolGroup* group, bool visible) const
{
    // Does nothing for a group without the tool, such as the MPR group, which never receives
    // ScaleOverlay.
    if (!group || !group->getTool(QStringLiteral("ScaleOverlay")))
        return;
    if (visible)
        group->setToolPassive(QStringLiteral("ScaleOverlay"));
    else
        group->setToolDisabled(QStringLiteral("ScaleOverlay"));
}

// Rebuilds the complete binding list of the tools named in pointerBindings. With the default list
// and Length as primary, Zoom gets Shift+left and plain right, and WindowLevel gets Ctrl+left. If
// WindowLevel is primary, it gets Ctrl+left and plain left. Tools that the list does not name are
// not touched.
void ToolService::applyCurrentImagingPointerBindings(ToolGroup* group) const
{
    if (!group)
        return;
    for (const ImagingPointerToolBindingConfig& entry : pointerBindings) {
        // Entries for tools the group lacks are skipped, so one list can serve both groups, and
        // this must run after the tools have been added.
        if (entry.toolName.isEmpty() || !group->getTool(entry.toolName))
            continue;
        // A disabled entry starts from an empty list: Zoom then ends up with the right button
        // alone, and a tool that is neither Zoom nor primary is handed no bindings.
        QList<ToolBinding> bindings;
        if (entry.enabled)
            bindings.append(ToolBinding{MouseButton(entry.mouseButton), ModifierKey(entry.modifierKey)});
        // The right button zooms whatever the items say: an item always carries a modifier, so
        // none of them is this binding, and replacing the zoom's bindings must not drop it.
        if (entry.toolName == QLatin1String("Zoom") && !bindings.contains(kZoomDrag))
            bindings.append(kZoomDrag);
        // The primary tool keeps the plain left drag: replacing its bindings whole would leave
        // the group without a primary tool while the toolbar still shows it.
        if (group->getActivePrimaryMouseButtonTool() == entry.toolName && !bindings.contains(kPrimaryBinding))
            bindings.append(kPrimaryBinding);
        // The list replaces the old one instead of adding to it, so a shortcut moved from Ctrl to
        // Alt does not keep answering to Ctrl.
        group->replaceToolActiveBindings(entry.toolName, bindings);
    }
}

// Moves the plain left button from the current primary tool to toolName. Returns true without
// changing anything if that tool already has it, and false if the group is null, lacks the tool or
// refuses the activation.
bool ToolService::setPrimaryToolForGroup(ToolGroup* group, const QString& toolName) const
{
    if (!group)
        return false;
    // Only the presence of the variable counts, so setting it to 0 also turns the tracing on.
    const bool tracing = qEnvironmentVariableIsSet("DICOM_BRUSH_TRACE");
    if (!group->getTool(toolName)) {
        if (tracing)
            qInfo() << "BRUSH_DIAG 主工具切换失败: 工具组缺少工具" << "groupId=" << group->id() << "toolName=" << toolName;
        return false;
    }
    const QString previous = group->getActivePrimaryMouseButtonTool();
    if (previous == toolName) {
        if (tracing)
            qInfo() << "BRUSH_DIAG 主工具切换跳过: 已是当前主工具" << "groupId=" << group->id() << "toolName=" << toolName;
        return true;
    }
    if (!previous.isEmpty()) {
        // Must come before the bindings are applied again: while the old tool is still primary,
        // applyCurrentImagingPointerBindings() would hand it the plain left drag once more. Going
        // from WindowLevel to Length, WindowLevel first turns passive, then regains Ctrl+left
        // only, and Length then takes the plain left button.
        group->setToolPassive(previous);
        // Gives a pointer-shortcut tool that was primary its shortcut back.
        for (const QString& groupId : {defaultToolGroupId(), mprToolGroupId()})
            applyCurrentImagingPointerBindings(findGroup(groupId));
    }
    const bool success = group->setToolActive(toolName, {kPrimaryBinding});
    if (tracing)
        qInfo() << "BRUSH_DIAG 主工具切换" << "groupId=" << group->id() << "from=" << previous << "to=" << toolName
                << "success=" << (success ? QStringLiteral("true") : QStringLiteral("false"))
                << "viewportCount=" << group->viewportIds().size();
    return success;
}

// Switches both groups, so that stack and MPR viewports follow the same choice. True means at
// least one group now has the tool as primary; a tool known to one group only still counts as
// success.
bool ToolService::setPrimaryTool(const QString& toolName) const
{
    if (toolName.isEmpty())
        return false;
    bool anySucceeded = false;
    for (const QString& groupId : {defaultToolGroupId(), mprToolGroupId()}) {
        // The call stands to the left of || on purpose. The other way round, a success in the
        // default group would short-circuit the expression and the MPR group would never be
        // switched.
        if (ToolGroup* group = findGroup(groupId))
            anySucceeded = setPrimaryToolForGroup(group, toolName) || anySucceeded;
    }
    return anySucceeded;
}

void ToolService::applyImagingPointerShortcutItems(const QList<ImagingPointerToolBindingConfig>& bindings) const
{
    // The list is kept, not just applied, because a later change of primary tool restores
    // shortcuts from it. To remove a shortcut, pass its entry with enabled false; a tool merely
    // left out of the list is not visited and keeps what it had.
    pointerBindings = bindings;
    applyCurrentImagingPointerBindings(findGroup(defaultToolGroupId()));
    applyCurrentImagingPointerBindings(findGroup(mprToolGroupId()));
}

void ToolService::updateDefaultScaleOverlayVisible(bool visible) const
{
    // Stored before the group is looked up, so the choice is not lost when the group does not
    // exist yet.
    scaleOverlayVisible = visible;
    ToolGroup* group = findGroup(defaultToolGroupId());
    if (!group)
        return;
    applyScaleOverlayVisible(group, visible);
    rerenderGroup(group);
}

// Affects the default group only; the MPR group keeps its own size. The value is passed on without
// a range check here.
void ToolService::updateDefaultBrushSize(int size) const
{
    render::tools::utilities::segmentation::setBrushSizeForToolGroup(defaultToolGroupId(), size);
}

void ToolService::updateMprBrushSize(int size) const
{
    render::tools::utilities::segmentation::setBrushSizeForToolGroup(mprToolGroupId(), size);
}

// Enabled means passive, not active: the crosshairs take no mouse button from the primary tool.
// The result is what the mode change reported, and false also when the group or the tool is
// absent.
bool ToolService::setMprCrosshairsEnabled(bool enabled) const
{
    ToolGroup* group = findGroup(mprToolGroupId());
    const QString name = QStringLiteral("Crosshairs");
    if (!group || !group->getTool(name))
        return false;
    const bool changed = enabled ? group->setToolPassive(name) : group->setToolDisabled(name);
    // Switching off redraws even when no change was reported, so that crosshairs still on screen
    // are cleared. Switching on redraws only if the mode change succeeded.
    if (changed || !enabled)
        rerenderGroup(group);
    return changed;
}

void ToolService::addViewportToDefaultToolGroup(const QString& viewportId) const
{
    if (ToolGroup* group = findGroup(defaultToolGroupId()))
        group->addViewport(viewportId);
}

void ToolService::addViewportToMprToolGroup(const QString& viewportId) const
{
    ToolGroup* group = findGroup(mprToolGroupId());
    if (!group) {
        qDebug() << "MPR_SCROLL_TRACE toolgroup_add_skip" << "viewportId=" << viewportId << "reason=no_mpr_group";
        return;
    }
    group->addViewport(viewportId);
    qDebug() << "MPR_SCROLL_TRACE toolgroup_add" << "viewportId=" << viewportId << "groupId=" << group->id()
             << "viewportCount=" << group->viewportIds().size();
    // With crosshairs already on, a newcomer affects the whole group, so its viewports are redrawn
    // together, not just the one added. The options are null when the group has no such tool.
    const render::tools::ToolOptions* crosshairs = group->getToolOptions(QStringLiteral("Crosshairs"));
    if (crosshairs && crosshairs->mode != ToolMode::Disabled)
        rerenderGroup(group);
}

void ToolService::removeViewportFromDefaultToolGroup(const QString& viewportId) const
{
    if (ToolGroup* group = findGroup(defaultToolGroupId()))
        group->removeViewport(viewportId);
}

void ToolService::removeViewportFromMprToolGroup(const QString& viewportId) const
{
    if (ToolGroup* group = findGroup(mprToolGroupId()))
        group->removeViewport(viewportId);
}

void ToolService::addViewportToMatchedToolGroup(const QString& viewportId) const
{
    // The type is asked from the engine by id; an id it does not know yields no value and joins no
    // group.
    const std::optional<RenderViewportType> type = RenderingEngine::instance()->getViewportType(viewportId);
    if (!type)
        return;
    // Stack viewports go to the default group whatever their id. A volume viewport needs the
    // prefix: "mpr-axial" joins the MPR group, while a volume viewport named "volume-1" joins
    // neither and gets no tools from here.
    if (*type == RenderViewportType::Stack)
        addViewportToDefaultToolGroup(viewportId);
    else if (*type == RenderViewportType::Volume && viewportId.startsWith(kMprViewportPrefix))
        addViewportToMprToolGroup(viewportId);
}

void ToolService::removeViewportFromMatchedToolGroup(const QString& viewportId) const
{
    // Decides by id alone, without asking the engine for the type. This matches the way viewports
    // join as long as stack viewport ids do not begin with the prefix.
    if (viewportId.startsWith(kMprViewportPrefix))
        removeViewportFromMprToolGroup(viewportId);
    else
        removeViewportFromDefaultToolGroup(viewportId);
}

// Can be called repeatedly, and for several viewports sharing one segmentation: the segmentation
// is created on the first call only, while the viewport part runs on each successful call. Returns
// false for an empty id, an unknown viewport, or one that is neither stack nor volume.
bool ToolService::ensureLabelmapSegmentationForViewport(const QString& viewportId, const QString& segmentationId,
                                                        const QString& label) const
{
    namespace segmentation = render::tools::stateManagement::segmentation;
    if (viewportId.isEmpty() || segmentationId.isEmpty())
        return false;
    const std::optional<RenderViewportType> type = RenderingEngine::instance()->getViewportType(viewportId);
    if (!type || (*type != RenderViewportType::Stack && *type != RenderViewportType::Volume))
        return false;
    auto& manager = segmentation::SegmentationStateManager::instance();
    if (!manager.hasSegmentation(segmentationId)) {
        // The label counts only at creation; a later call with another label does not rename an
        // existing segmentation.
        const auto created = segmentation::helpers::createLabelmapSegmentation(
            segmentationId, label.isEmpty() ? QStringLiteral("Segmentation") : label);
        if (!manager.addSegmentation(created, false))
            return false;
        // Gives a new segmentation a segment to draw into. It stays inside the creation branch so
        // that a later call does not undo a segment chosen since.
        segmentation::segmentIndex::setActiveSegmentIndex(segmentationId, 1, true);
    }
    // Contour and labelmap are two representations of the same segmentation id, so the viewport
    // can show it in both forms.
    segmentation::addContourRepresentationToViewport(viewportId, segmentationId, 0, false);
    segmentation::addLabelmapRepresentationToViewport(viewportId, segmentationId, 0, false);
    // The active segmentation is set per viewport, so other viewports keep theirs.
    manager.setActiveSegmentation(viewportId, segmentationId, false);
    return true;
}

} // namespace services
