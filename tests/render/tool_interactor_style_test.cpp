// The interactor style on a real stack viewport: VTK callbacks become render input events on
// the engine's event target, with drag detection, release fallbacks and modifier tracking.
#include "annotation_test_support.h"

#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/tool_interactor_style.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QWindow>

#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>

#include <variant>
#include <vector>

using namespace render::events;
using velmora::test::annotation::EngineViewport;

namespace {

using AnyEvent = std::variant<MouseDownEvent, MouseDragEvent, MouseMoveEvent, MouseUpEvent, MouseWheelEvent,
                              KeyDownEvent, KeyUpEvent>;

// Sets what QGuiApplication reports as the held modifiers, the way a real key event does.
void setQtModifiers(Qt::KeyboardModifiers modifiers)
{
    static QWindow window;
    QTest::keyPress(&window, Qt::Key_F35, modifiers); // the last simulated event carries all modifiers
}

class InteractorStyle : public ::testing::Test {
protected:
    void SetUp() override
    {
        setQtModifiers(Qt::NoModifier);
        viewport = std::make_unique<EngineViewport>(QStringLiteral("stack-8-8"));
        ASSERT_NE(viewport->get(), nullptr);
        (*viewport)->installToolInteractorStyle();
        interactor = (*viewport)->interactor();
        ASSERT_NE(interactor, nullptr);
        (*viewport)->renderWindow()->SetSize(300, 200); // device pixels equal logical ones here
        style = ToolInteractorStyle::SafeDownCast(interactor->GetInteractorStyle());
        ASSERT_NE(style, nullptr);
        auto& target = RenderingEngine::instance()->eventTarget();
        record<MouseDownEvent>(target);
        record<MouseDragEvent>(target);
        record<MouseMoveEvent>(target);
        record<MouseUpEvent>(target);
        record<MouseWheelEvent>(target);
        record<KeyDownEvent>(target);
        record<KeyUpEvent>(target);
    }

    void TearDown() override
    {
        subscriptions.clear();
        viewport.reset();
        setQtModifiers(Qt::NoModifier);
    }

    template <typename T>
    void record(RenderEventTarget& target)
    {
        subscriptions.push_back(target.addEventListener<T>([this](const T& e) { events.emplace_back(e); }));
    }

    // Canvas position (top-left origin) to VTK's bottom-left event position.
    void pointerAt(double x, double y, const char* keySym = nullptr)
    {
        interactor->SetEventInformation(int(x), int(200 - y), 0, 0, 0, 0, keySym);
    }

    template <typename T>
    std::vector<T> only() const
    {
        std::vector<T> out;
        for (const AnyEvent& e : events)
            if (const T* t = std::get_if<T>(&e))
                out.push_back(*t);
        return out;
    }

    std::unique_ptr<EngineViewport> viewport;
    vtkGenericRenderWindowInteractor* interactor = nullptr;
    ToolInteractorStyle* style = nullptr;
    std::vector<RenderEventTarget::Subscription> subscriptions;
    std::vector<AnyEvent> events;
};

TEST_F(InteractorStyle, DragStartsBeyondThreePixelsAlongEitherAxisAndKeepsThePressAsStart)
{
    pointerAt(100, 50);
    style->OnLeftButtonDown();
    ASSERT_EQ(only<MouseDownEvent>().size(), 1u);
    const MouseDownEvent down = only<MouseDownEvent>()[0];
    EXPECT_EQ(down.viewportId, "stack-8-8");
    EXPECT_EQ(down.mouseButton, MouseButton::Primary);
    EXPECT_EQ(down.currentPoints.canvas, QPointF(100, 50));
    EXPECT_EQ(down.deltaPoints.canvas, QPointF(0, 0));

    events.clear();
    pointerAt(103, 50);
    style->OnMouseMove();
    EXPECT_TRUE(events.empty()); // within the threshold: neither drag nor move
    pointerAt(104, 50);
    style->OnMouseMove();
    ASSERT_EQ(only<MouseDragEvent>().size(), 1u);
    MouseDragEvent drag = only<MouseDragEvent>()[0];
    EXPECT_EQ(drag.lastPoints.canvas, QPointF(100, 50));
    EXPECT_EQ(drag.deltaPoints.canvas, QPointF(4, 0));
    pointerAt(110, 60);
    style->OnMouseMove();
    drag = only<MouseDragEvent>()[1];
    EXPECT_EQ(drag.startPoints.canvas, QPointF(100, 50));
    EXPECT_EQ(drag.lastPoints.canvas, QPointF(104, 50));
    EXPECT_EQ(drag.deltaPoints.canvas, QPointF(6, 10));

    events.clear();
    style->OnLeftButtonUp();
    ASSERT_EQ(only<MouseUpEvent>().size(), 1u);
    EXPECT_EQ(only<MouseUpEvent>()[0].startPoints.canvas, QPointF(100, 50));
    EXPECT_EQ(only<MouseUpEvent>()[0].lastPoints.canvas, QPointF(110, 60));
    ASSERT_EQ(only<MouseMoveEvent>().size(), 1u); // synthetic hover at the release position
    EXPECT_EQ(only<MouseMoveEvent>()[0].modifierKey, ModifierKey::None);

    // The slack is a square, the same in every direction: a diagonal of 3 and 3 is still a click,
    // 4 px along one axis a drag.
    events.clear();
    pointerAt(50, 50);
    style->OnRightButtonDown();
    for (const auto& [x, y] : {std::pair{53, 53}, std::pair{47, 53}, std::pair{52, 47}}) {
        pointerAt(x, y);
        style->OnMouseMove();
    }
    EXPECT_TRUE(only<MouseDragEvent>().empty());
    pointerAt(54, 51);
    style->OnMouseMove();
    ASSERT_EQ(only<MouseDragEvent>().size(), 1u);
    EXPECT_EQ(only<MouseDragEvent>()[0].mouseButton, MouseButton::Secondary);
}

TEST_F(InteractorStyle, ReleaseFallsBackToStoredPointsAndEndsTheGesture)
{
    // A release without a press: all three positions equal, zero delta, then a synthetic move.
    pointerAt(30, 40);
    style->OnLeftButtonUp();
    ASSERT_EQ(only<MouseUpEvent>().size(), 1u);
    const MouseUpEvent up = only<MouseUpEvent>()[0];
    EXPECT_EQ(up.startPoints.canvas, QPointF(30, 40));
    EXPECT_EQ(up.lastPoints.canvas, QPointF(30, 40));
    EXPECT_EQ(up.deltaPoints.canvas, QPointF(0, 0));
    EXPECT_EQ(only<MouseMoveEvent>().size(), 1u);

    // Left press, right press, right release: the right release ends the gesture; later motion
    // with the left button held is a plain move.
    events.clear();
    pointerAt(10, 10);
    style->OnLeftButtonDown();
    style->OnRightButtonDown();
    style->OnRightButtonUp();
    EXPECT_EQ(only<MouseUpEvent>().back().mouseButton, MouseButton::Secondary);
    events.clear();
    pointerAt(60, 60);
    style->OnMouseMove();
    EXPECT_TRUE(only<MouseDragEvent>().empty());
    ASSERT_FALSE(only<MouseMoveEvent>().empty()); // the first idle move also announces the modifier
    EXPECT_EQ(only<MouseMoveEvent>().back().currentPoints.canvas, QPointF(60, 60));

    // After a drag, a release whose points cannot be formed uses the last drag position.
    events.clear();
    pointerAt(100, 100);
    style->OnLeftButtonDown();
    pointerAt(120, 100);
    style->OnMouseMove();
    style->setViewportId(QStringLiteral("no-such-viewport"));
    style->OnLeftButtonUp();
    ASSERT_EQ(only<MouseUpEvent>().size(), 1u);
    EXPECT_EQ(only<MouseUpEvent>()[0].currentPoints.canvas, QPointF(120, 100));
    EXPECT_EQ(only<MouseUpEvent>()[0].viewportId, "no-such-viewport");
    EXPECT_TRUE(only<MouseMoveEvent>().empty()); // the synthetic move has no points either
    style->setViewportId(QStringLiteral("stack-8-8"));
}

TEST_F(InteractorStyle, WheelMiddleButtonAndCharacterKeys)
{
    pointerAt(20, 20);
    style->OnMouseWheelForward();
    style->OnMouseWheelBackward();
    const auto wheels = only<MouseWheelEvent>();
    ASSERT_EQ(wheels.size(), 2u);
    EXPECT_EQ(wheels[0].wheelDelta, -1);
    EXPECT_EQ(wheels[1].wheelDelta, 1);
    EXPECT_EQ(wheels[0].mouseButton, MouseButton::Wheel);
    events.clear();
    style->OnMiddleButtonDown();
    style->OnMiddleButtonUp();
    style->OnChar();
    EXPECT_TRUE(events.empty());
}

TEST_F(InteractorStyle, ModifierTrackingFollowsKeyPhasesAndEnterLeave)
{
    struct Case {
        const char* name;
        Qt::KeyboardModifiers held; // what Qt reports during the key event
        const char* keySym;
        bool press;
        ModifierKey expected;
    };
    const Case cases[] = {
        {"Shift pressed while Control held", Qt::ControlModifier, "Shift_L", true, ModifierKey::Ctrl},
        {"Control released while Shift held", Qt::ControlModifier | Qt::ShiftModifier, "Control_L", false,
         ModifierKey::Shift},
        {"Shift released while Alt held", Qt::ShiftModifier | Qt::AltModifier, "Shift_R", false, ModifierKey::Alt},
        {"Alt pressed alone", Qt::NoModifier, "Alt_L", true, ModifierKey::Alt},
        {"letter pressed with Shift", Qt::ShiftModifier, "a", true, ModifierKey::Shift},
        {"letter released without modifier", Qt::NoModifier, "a", false, ModifierKey::None},
    };
    for (const Case& c : cases) {
        events.clear();
        setQtModifiers(c.held);
        pointerAt(40, 40, c.keySym);
        if (c.press)
            style->OnKeyPress();
        else
            style->OnKeyRelease();
        if (c.press) {
            ASSERT_EQ(only<KeyDownEvent>().size(), 1u) << c.name;
            EXPECT_EQ(only<KeyDownEvent>()[0].modifierKey, c.expected) << c.name;
        } else {
            ASSERT_EQ(only<KeyUpEvent>().size(), 1u) << c.name;
            EXPECT_EQ(only<KeyUpEvent>()[0].modifierKey, c.expected) << c.name;
        }
        ASSERT_EQ(only<MouseMoveEvent>().size(), 1u) << c.name; // hover re-evaluated with the new state
        EXPECT_EQ(only<MouseMoveEvent>()[0].modifierKey, c.expected) << c.name;
    }

    // Enter always announces the state once after a leave; moving without a change sends no key event.
    setQtModifiers(Qt::NoModifier);
    pointerAt(40, 40);
    style->OnLeave();
    events.clear();
    style->OnEnter();
    ASSERT_EQ(only<KeyDownEvent>().size(), 1u);
    EXPECT_EQ(only<KeyDownEvent>()[0].modifierKey, ModifierKey::None);
    events.clear();
    style->OnMouseMove();
    EXPECT_TRUE(only<KeyDownEvent>().empty());
    EXPECT_EQ(only<MouseMoveEvent>().size(), 1u);

    // Holding Shift now: the next hover move announces it first.
    setQtModifiers(Qt::ShiftModifier);
    events.clear();
    style->OnMouseMove();
    ASSERT_EQ(only<KeyDownEvent>().size(), 1u);
    EXPECT_EQ(only<KeyDownEvent>()[0].modifierKey, ModifierKey::Shift);
    EXPECT_EQ(only<MouseMoveEvent>().back().modifierKey, ModifierKey::Shift);

    // A press with a modifier carries it.
    events.clear();
    style->OnLeftButtonDown();
    EXPECT_EQ(only<MouseDownEvent>()[0].modifierKey, ModifierKey::Shift);
    style->OnLeftButtonUp();
}

} // namespace
