// Tool cursors: the SVG cursor table, per-widget cursor state, and the cursor a tool group puts
// on its viewports as the primary tool and the held modifier change.
#include "annotation_test_support.h"

#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/tools/base_tool.h"
#include "render/tools/cursors/element_cursor.h"
#include "render/tools/cursors/svg_cursor.h"
#include "render/tools/init.h"
#include "render/tools/state.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/tool_registry.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QSvgRenderer>
#include <QWidget>

using namespace render::tools;
using velmora::test::annotation::EngineViewport;

namespace {

// Equals #1ad4ff in hex, the form the stroke check on the Length cursor looks for.
const QColor toolColour(26, 212, 255);

// Only a bitmap cursor carries a pixmap; for a standard shape such as the arrow the image is null.
QImage imageOf(const QCursor& cursor)
{
    return cursor.pixmap().toImage();
}

TEST(SvgCursors, TableEntriesParseAndUnknownNamesHaveNone)
{
    // Each name is tried with and without the pointer, since the two variants yield different SVG
    // text, and either could fail to parse on its own.
    const char* names[] = {"Pan", "Angle", "ArrowAnnotate", "Length", "Brush", "CrosshairsDrag", "Zoom",
                           "WindowLevel", "Bidirectional", "RectangleROI", "SphereBrush", "CircleROI",
                           "EllipticalROI"};
    for (const char* name : names) {
        for (bool withPointer : {false, true}) {
            const auto text = cursors::getDefinedSVGCursorText(QString::fromLatin1(name), withPointer, toolColour);
            ASSERT_TRUE(text.has_value()) << name;
            // Parsing the text directly separates a malformed SVG from a failure in turning it
            // into a cursor. A leftover {{color}} placeholder is checked on its own because it
            // need not make the SVG invalid.
            EXPECT_TRUE(QSvgRenderer(text->toUtf8()).isValid()) << name << " " << withPointer;
            EXPECT_FALSE(text->contains(QStringLiteral("{{color}}"))) << name;
            const auto cursor = cursors::getDefinedSVGCursor(QString::fromLatin1(name), withPointer, toolColour);
            ASSERT_TRUE(cursor.has_value()) << name;
            // Something is drawn in the tool colour.
            const QImage image = imageOf(*cursor);
            // Turns true at the first pixel with any opacity, and both loop conditions watch it,
            // so the scan ends there.
            bool tinted = false;
            for (int y = 0; y < image.height() && !tinted; ++y)
                for (int x = 0; x < image.width() && !tinted; ++x)
                    tinted = qAlpha(image.pixel(x, y)) > 0;
            EXPECT_TRUE(tinted) << name << " " << withPointer;
        }
    }
    // Names are matched by exact case: "length" finds nothing although "Length" does.
    for (const char* none : {"Eraser", "SphereEraser", "Crosshairs", "StackScroll", "length"})
        EXPECT_FALSE(cursors::getDefinedSVGCursor(QString::fromLatin1(none), true, toolColour).has_value()) << none;

    // Without the pointer the hot spot is the centre of the icon: (8, 8) for 16 x 16 here and (12,
    // 12) for the 24 x 24 drag cursor below.
    const auto length = cursors::getDefinedSVGCursor(QStringLiteral("Length"), false, toolColour);
    EXPECT_EQ(length->pixmap().size(), QSize(16, 16));
    EXPECT_EQ(length->hotSpot(), QPoint(8, 8));
    EXPECT_TRUE(cursors::getDefinedSVGCursorText(QStringLiteral("Length"), false, toolColour)
                    ->contains(QStringLiteral("stroke=\"#1ad4ff\"")));
    const auto drag = cursors::getDefinedSVGCursor(QStringLiteral("CrosshairsDrag"), false, QColor(255, 209, 102));
    EXPECT_EQ(drag->pixmap().size(), QSize(24, 24));
    EXPECT_EQ(drag->hotSpot(), QPoint(12, 12));
}

TEST(ElementCursor, HideSavesAndResetRestores)
{
    QWidget widget;
    cursors::resetElementCursor(&widget); // never hidden: no own cursor
    // Without this attribute a widget shows its parent's cursor. A reset with nothing remembered
    // must leave it unset, or the widget would stop inheriting.
    EXPECT_FALSE(widget.testAttribute(Qt::WA_SetCursor));

    cursors::initElementCursor(&widget, QCursor(Qt::CrossCursor));
    cursors::hideElementCursor(&widget);
    EXPECT_EQ(widget.cursor().shape(), Qt::BlankCursor);
    cursors::resetElementCursor(&widget);
    EXPECT_EQ(widget.cursor().shape(), Qt::CrossCursor);

    // Hiding twice keeps the cursor remembered by the first hide.
    cursors::hideElementCursor(&widget);
    // By now the widget shows the blank cursor. If this call saved the current cursor again, the
    // reset would restore the blank one and the pointer would stay invisible.
    cursors::hideElementCursor(&widget);
    EXPECT_EQ(widget.cursor().shape(), Qt::BlankCursor);
    cursors::resetElementCursor(&widget);
    EXPECT_EQ(widget.cursor().shape(), Qt::CrossCursor);
    cursors::initElementCursor(nullptr, QCursor(Qt::CrossCursor)); // ignored
}

// Adds no behaviour of its own, so a group can hold tools under real names while cursor changes
// come from the group alone.
class PlainTool : public BaseTool {
public:
    explicit PlainTool(ToolProps props)
        : BaseTool(std::move(props))
    {
    }
};

// Runs a real viewport and tool group on the process-wide singletons, with PlainTool behind four
// tool names. Because those singletons outlive each test, SetUp resets the interaction flag and
// TearDown removes the group.
class GroupCursors : public ::testing::Test {
protected:
    void SetUp() override
    {
        init();
        State::instance().setInteractingWithTool(false);
        // A later registration replaces an earlier one with the same name, so doing this after
        // init() makes the group build PlainTool whatever was registered before.
        for (const char* name : {"Length", "Zoom", "WindowLevel", "Brush"})
            ToolRegistry::instance().addToolFactory(QString::fromLatin1(name), [](ToolProps props) {
                return std::make_unique<PlainTool>(std::move(props));
            });
        viewport = std::make_unique<EngineViewport>(QStringLiteral("stack-7-7"));
        group = ToolGroupManager::instance().createToolGroup(QStringLiteral("cursor-group"));
        for (const char* name : {"Length", "Zoom", "WindowLevel", "Brush"})
            group->addTool(QString::fromLatin1(name));
        group->addViewport(viewport->id());
    }

    void TearDown() override
    {
        // The group goes first, while the viewport it lists still exists. It also has to go
        // because createToolGroup returns an existing group for a known id, which would carry
        // tools and bindings into the next test.
        ToolGroupManager::instance().destroyToolGroup(QStringLiteral("cursor-group"));
        viewport.reset();
    }

    // Compares standard cursors by shape and bitmap cursors by their pixels. Shape alone would not
    // do, since all bitmap cursors share Qt::BitmapCursor and Length would then equal Zoom.
    bool showsCursorOf(const QString& toolName) const
    {
        // The star opens the unique_ptr; the arrow is EngineViewport's own operator and leads to
        // the widget.
        const QCursor shown = (*viewport)->cursor();
        const QCursor expected = group->getCursorForToolName(toolName);
        if (expected.shape() != Qt::BitmapCursor)
            return shown.shape() == expected.shape();
        return shown.shape() == Qt::BitmapCursor && imageOf(shown) == imageOf(expected);
    }

    std::unique_ptr<EngineViewport> viewport;
    // Owned by ToolGroupManager and invalid once TearDown has destroyed the group.
    ToolGroup* group = nullptr;
};

TEST_F(GroupCursors, PrimaryToolCursorFollowsModesAndModifierKeys)
{
    group->setToolActive(QStringLiteral("Length"), {ToolBinding{MouseButton::Primary, ModifierKey::None}});
    EXPECT_TRUE(showsCursorOf(QStringLiteral("Length")));
    // Shows that the comparison really tells two bitmap cursors apart, on which the later checks
    // rest.
    EXPECT_FALSE(showsCursorOf(QStringLiteral("Zoom")));

    // Shift held over the viewport shows the cursor of the tool a Shift press would start.
    group->setToolActive(QStringLiteral("Zoom"), {ToolBinding{MouseButton::Primary, ModifierKey::Shift}});
    auto& target = RenderingEngine::instance()->eventTarget();
    // The event carries the modifier that is now in force, so the key-up below sends None to
    // return to the plain binding.
    target.dispatchEvent(render::events::KeyDownEvent{viewport->id(), render::events::ModifierKey::Shift});
    EXPECT_TRUE(showsCursorOf(QStringLiteral("Zoom")));
    target.dispatchEvent(render::events::KeyUpEvent{viewport->id(), render::events::ModifierKey::None});
    EXPECT_TRUE(showsCursorOf(QStringLiteral("Length")));
    // Control has no binding: the plain primary tool's cursor stays.
    target.dispatchEvent(render::events::KeyDownEvent{viewport->id(), render::events::ModifierKey::Ctrl});
    EXPECT_TRUE(showsCursorOf(QStringLiteral("Length")));

    // Demoting the primary tool leaves the arrow.
    group->setToolPassive(QStringLiteral("Length"));
    EXPECT_EQ((*viewport)->cursor().shape(), Qt::ArrowCursor);

    // A brush over a viewport without an image gets the arrow, not the blank cursor.
    group->setToolActive(QStringLiteral("Brush"), {ToolBinding{MouseButton::Primary, ModifierKey::None}});
    EXPECT_EQ((*viewport)->cursor().shape(), Qt::ArrowCursor);
    // The group still reports the blank cursor for Brush; the arrow is chosen only when the cursor
    // is put on a viewport without an image.
    EXPECT_EQ(group->getCursorForToolName(QStringLiteral("Brush")).shape(), Qt::BlankCursor);

    // Replacing WindowLevel's bindings after it became primary without the primary one clears it.
    group->setToolActive(QStringLiteral("WindowLevel"), {ToolBinding{MouseButton::Primary, ModifierKey::None}});
    EXPECT_TRUE(showsCursorOf(QStringLiteral("WindowLevel")));
    group->replaceToolActiveBindings(QStringLiteral("WindowLevel"),
                                     {ToolBinding{MouseButton::Primary, ModifierKey::Ctrl}});
    // Only a primary-button binding without a modifier makes a tool the primary one, so Ctrl +
    // primary does not count here.
    EXPECT_EQ(group->getActivePrimaryMouseButtonTool(), "");
    EXPECT_EQ((*viewport)->cursor().shape(), Qt::ArrowCursor);
}

} // namespace
