#pragma once

// Shared set-up of the annotation tool tests on real viewports: viewports registered with the
// rendering engine and shown, a tool group built with ToolGroupManager, and pointer events sent
// through the engine's event target as the interactor style sends them.

#include "data/dicom/image_id.h"
#include "gl_test_support.h"
#include "render/annotation_test_support.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/angle_tool.h"
#include "render/tools/arrow_annotate_tool.h"
#include "render/tools/init.h"
#include "render/tools/length_tool.h"
#include "render/tools/state.h"
#include "render/tools/stateManagement/annotation_locking.h"
#include "render/tools/stateManagement/annotation_rendering_engine.h"
#include "render/tools/stateManagement/annotation_selection.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/annotation_visibility.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace velmora::test::annotationgl {

using Vec3 = std::array<double, 3>;

inline void registerAnnotationTools()
{
    auto& registry = ::render::tools::ToolRegistry::instance();
    registry.addTool<::render::tools::LengthTool>();
    registry.addTool<::render::tools::AngleTool>();
    registry.addTool<::render::tools::ArrowAnnotateTool>();
    ::render::tools::init();
}

inline void resetToolState()
{
    auto& state = ::render::tools::State::instance();
    state.setInteractingWithTool(false);
    state.setMultiPartToolActive(false);
    ::render::tools::stateManagement::removeAllAnnotations();
    ::render::tools::stateManagement::unlockAllAnnotations();
    ::render::tools::stateManagement::showAllAnnotations();
    ::render::tools::stateManagement::deselectAnnotation(QString());
}

// Runs the annotation render passes asked for so far.
inline void runRenderPasses()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// A tool group with the three annotation tools; `active` bound to {Primary, None}, the others passive.
class ToolGroupGuard {
public:
    ToolGroupGuard(const QString& id, const QString& active, const QList<QString>& viewportIds,
                   const QList<QString>& toolOrder = {QStringLiteral("Length"), QStringLiteral("Angle"),
                                                      QStringLiteral("ArrowAnnotate")})
        : groupId(id)
    {
        registerAnnotationTools();
        group = ::render::tools::ToolGroupManager::instance().createToolGroup(id);
        for (const QString& name : toolOrder)
            group->addTool(name);
        for (const QString& name : toolOrder) {
            if (name == active)
                group->setToolActive(name, {{::render::tools::MouseButton::Primary, ::render::tools::ModifierKey::None}});
            else
                group->setToolPassive(name);
        }
        for (const QString& viewportId : viewportIds) {
            group->addViewport(viewportId);
            ::render::tools::State::instance().addEnabledElement(viewportId);
        }
    }
    ~ToolGroupGuard() { ::render::tools::ToolGroupManager::instance().destroyToolGroup(groupId); }
    ToolGroupGuard(const ToolGroupGuard&) = delete;
    ToolGroupGuard& operator=(const ToolGroupGuard&) = delete;

    // Makes `name` the tool on {Primary, None} and every other tool of the group passive.
    void activateOnly(const QString& name) const
    {
        for (const QString& other : group->toolNames())
            group->setToolPassive(other);
        group->setToolActive(name, {{::render::tools::MouseButton::Primary, ::render::tools::ModifierKey::None}});
    }

    template <typename T>
    T* tool(const QString& name) const
    {
        return dynamic_cast<T*>(group->getTool(name));
    }

    QString groupId;
    ::render::tools::ToolGroup* group = nullptr;
};

// A viewport registered with the engine, shown on screen, deleted with the guard.
template <typename V>
class ShownViewport {
public:
    ShownViewport(const QString& id, RenderViewportType type, QSize size)
        : viewportId(id)
    {
        RenderingEngine::instance()->addViewport(id, type);
        viewport = dynamic_cast<V*>(RenderingEngine::instance()->getViewport(id));
        viewport->resize(size);
        shown = velmora::test::gl::showAndWait(*viewport);
    }
    ~ShownViewport()
    {
        ::render::tools::State::instance().removeEnabledElement(viewportId);
        RenderingEngine::instance()->removeViewport(viewportId);
        delete viewport;
    }
    ShownViewport(const ShownViewport&) = delete;
    ShownViewport& operator=(const ShownViewport&) = delete;

    V* operator->() const { return viewport; }
    V* get() const { return viewport; }

    QString viewportId;
    V* viewport = nullptr;
    bool shown = false;
};

using ShownStack = ShownViewport<StackViewport>;
using ShownVolume = ShownViewport<VolumeViewport>;

// A stack viewport made by the engine at the left of the window and `side` (the measurement
// panel), 288 pixels wide, at its right, as the main window places them.
inline StackViewport* addStackBeside(QWidget& window, QWidget* side, const QString& viewportId, QSize viewportSize)
{
    RenderingEngine::instance()->addViewport(viewportId, RenderViewportType::Stack);
    StackViewport* viewport = RenderingEngine::instance()->getStackViewport(viewportId);
    auto* layout = new QHBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(viewport, 1);
    side->setFixedWidth(288);
    layout->addWidget(side);
    window.resize(viewportSize.width() + 288, viewportSize.height());
    return viewport;
}

inline QString imageIdOf(const velmora::test::DicomFile& file, int frame = 1)
{
    return data::dicom::wadouri::buildFileImageId(file.path, frame);
}

inline bool showStackImage(StackViewport& viewport, const QString& imageId)
{
    viewport.setStack({imageId}, 0);
    return velmora::test::waitUntil([&] { return viewport.getRenderedImageId() == imageId; }, 20000);
}

// World position of voxel (i, j) of the file's first frame from its position, orientation and
// spacing (spacing 1 on an axis whose pixel spacing is missing).
inline Vec3 voxelWorld(const velmora::test::DicomFile& file, double i, double j)
{
    const auto& iop = *file.imageOrientationPatient;
    const double columnSpacing = file.pixelSpacing ? (*file.pixelSpacing)[1] : 1.0;
    const double rowSpacing = file.pixelSpacing ? (*file.pixelSpacing)[0] : 1.0;
    const Vec3& p = file.framePositions[0];
    Vec3 world{};
    for (int r = 0; r < 3; ++r)
        world[r] = p[r] + iop[r] * i * columnSpacing + iop[3 + r] * j * rowSpacing;
    return world;
}

inline double distance(const Vec3& a, const Vec3& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Where the MPR view shows a bright bead near `bead`: the brightness-weighted centre, in canvas
// coordinates, of the frame's pixels within `radius` millimetres (measured along `along`, a unit
// vector in the plane) of where the view maps the bead. Nothing when no bead is seen there.
inline std::optional<QPointF> beadOnScreen(const VolumeViewport& view, const QImage& frame, const Vec3& bead,
                                           const Vec3& along, double radius = 8.0)
{
    const double toFrame = double(frame.width()) / view.width();
    const auto centre = view.worldToCanvas(bead);
    const auto edge =
        view.worldToCanvas({bead[0] + radius * along[0], bead[1] + radius * along[1], bead[2] + radius * along[2]});
    if (!centre || !edge)
        return std::nullopt;
    const double r = std::hypot(edge->x() - centre->x(), edge->y() - centre->y()) * toFrame;
    const QPointF c = *centre * toFrame;
    const auto inside = [&](int x, int y) { return frame.rect().contains(x, y) && std::hypot(x - c.x(), y - c.y()) <= r; };
    int darkest = 255;
    for (int y = int(c.y() - r); y <= int(c.y() + r); ++y)
        for (int x = int(c.x() - r); x <= int(c.x() + r); ++x)
            if (inside(x, y))
                darkest = std::min(darkest, qGray(frame.pixel(x, y)));
    double sx = 0.0, sy = 0.0, weight = 0.0;
    for (int y = int(c.y() - r); y <= int(c.y() + r); ++y)
        for (int x = int(c.x() - r); x <= int(c.x() + r); ++x)
            if (inside(x, y)) {
                const double w = qGray(frame.pixel(x, y)) - darkest;
                sx += w * (x + 0.5);
                sy += w * (y + 0.5);
                weight += w;
            }
    if (weight < 1000.0)
        return std::nullopt;
    return QPointF(sx / weight, sy / weight) / toFrame;
}

// Sends pointer events on the engine's target as the interactor style does: canvas points with
// the world point the viewport maps them to (or a given one), and the delta since the last event.
class Pointer {
public:
    enum class Kind { Down, Drag, Move, Up };

    void send(Kind kind, const QString& viewportId, QPointF canvas, std::optional<Vec3> world = std::nullopt,
              bool withoutWorld = false)
    {
        Viewport* viewport = RenderingEngine::instance()->getViewport(viewportId);
        if (!world && !withoutWorld && viewport)
            world = viewport->canvasToWorld(canvas);
        if (withoutWorld)
            world.reset();
        ::render::events::InteractionEventPoints current{canvas, world};
        ::render::events::InteractionEventPoints last = lastPoints.value(viewportId, current);
        ::render::events::InteractionEventPoints delta{canvas - last.canvas, std::nullopt};
        if (current.world && last.world)
            delta.world = Vec3{(*current.world)[0] - (*last.world)[0], (*current.world)[1] - (*last.world)[1],
                               (*current.world)[2] - (*last.world)[2]};
        if (kind == Kind::Down)
            start = current;
        auto fill = [&](::render::events::MouseEventBase& event) {
            event.viewportId = viewportId;
            event.mouseButton = ::render::events::MouseButton::Primary;
            event.modifierKey = ::render::events::ModifierKey::None;
            event.startPoints = start;
            event.lastPoints = last;
            event.currentPoints = current;
            event.deltaPoints = delta;
        };
        switch (kind) {
        case Kind::Down:
            dispatch<::render::events::MouseDownEvent>(fill);
            break;
        case Kind::Drag:
            dispatch<::render::events::MouseDragEvent>(fill);
            break;
        case Kind::Move:
            dispatch<::render::events::MouseMoveEvent>(fill);
            break;
        case Kind::Up:
            dispatch<::render::events::MouseUpEvent>(fill);
            break;
        }
        lastPoints.insert(viewportId, current);
    }

    void down(const QString& id, QPointF p) { send(Kind::Down, id, p); }
    void drag(const QString& id, QPointF p) { send(Kind::Drag, id, p); }
    void move(const QString& id, QPointF p) { send(Kind::Move, id, p); }
    void up(const QString& id, QPointF p) { send(Kind::Up, id, p); }
    void click(const QString& id, QPointF p)
    {
        down(id, p);
        up(id, p);
    }

private:
    template <typename Event, typename Fill>
    static void dispatch(const Fill& fill)
    {
        Event event;
        fill(event);
        RenderingEngine::instance()->eventTarget().dispatchEvent(event);
    }

    QHash<QString, ::render::events::InteractionEventPoints> lastPoints;
    ::render::events::InteractionEventPoints start;
};

} // namespace velmora::test::annotationgl
