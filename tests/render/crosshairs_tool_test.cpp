// Canvas helpers of the crosshairs tool and its behaviour without linked viewports.
#include "render/tools/crosshairs_tool.h"

#include "render/tools/state.h"

#include <gtest/gtest.h>

namespace {

using render::tools::CrosshairsTool;
using render::tools::ToolEvent;
using render::tools::ToolProps;

// Gives each test a tool of its own, so a mode set in one test does not carry over into the next.
// The shared State singleton is not reset here.
CrosshairsTool makeTool()
{
    return CrosshairsTool(ToolProps{CrosshairsTool::toolName(), QStringLiteral("crosshairs-unit"), {}});
}

} // namespace

TEST(CrosshairsTool, PiecesLeaveAGapAroundTheCentreAndStopAtTheCanvas)
{
    const CrosshairsTool tool = makeTool();
    struct Case {
        QPointF centre;
        QPointF direction;
        QList<std::pair<QPointF, QPointF>> pieces;
    };
    // With the canvas at 100 by 80, a gap of 10 on both sides of the centre turns x = 50 into
    // pieces ending at 40 and starting at 60. For x = 5 the gap spans -5 to 15, so nothing remains
    // on the left.
    const Case cases[] = {
        {{50, 40}, {1, 0}, {{{0, 40}, {40, 40}}, {{60, 40}, {100, 40}}}},
        {{50, 40}, {0, 1}, {{{50, 0}, {50, 30}}, {{50, 50}, {50, 80}}}},
        // Closer than the gap to the left edge: only the right piece.
        {{5, 40}, {1, 0}, {{{15, 40}, {100, 40}}}},
        // Outside the canvas: nothing.
        {{-20, -20}, {1, 0}, {}},
    };
    for (const Case& c : cases) {
        const auto pieces = tool.clippedLineSegments(c.centre, c.direction, 100, 80);
        // An ASSERT, since the loop below indexes both lists with the same i.
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.centre.x();
        for (int i = 0; i < pieces.size(); ++i) {
            EXPECT_NEAR(pieces[i].first.x(), c.pieces[i].first.x(), 1e-9);
            EXPECT_NEAR(pieces[i].first.y(), c.pieces[i].first.y(), 1e-9);
            EXPECT_NEAR(pieces[i].second.x(), c.pieces[i].second.x(), 1e-9);
            EXPECT_NEAR(pieces[i].second.y(), c.pieces[i].second.y(), 1e-9);
        }
    }
}

TEST(CrosshairsTool, HandlePairsSegmentDistanceAndNames)
{
    const CrosshairsTool tool = makeTool();
    const QList<QPointF> four{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    // The partner sits half the list further on, wrapping round: index 1 pairs with 3, and index 2
    // with 4 mod 4 = 0. The handle asked for comes first in the result.
    EXPECT_EQ(tool.symmetricHandlePair(four, 1), (QList<QPointF>{{1, 0}, {3, 0}}));
    EXPECT_EQ(tool.symmetricHandlePair(four, 2), (QList<QPointF>{{2, 0}, {0, 0}}));
    EXPECT_EQ(tool.symmetricHandlePair({{0, 0}, {5, 5}}, 0), (QList<QPointF>{{0, 0}, {5, 5}}));
    // A lone handle is its own partner and is listed once, not twice.
    EXPECT_EQ(tool.symmetricHandlePair({{7, 7}}, 0), (QList<QPointF>{{7, 7}}));
    // An index on either side of the range, -1 or 4 for four handles, gives an empty list.
    EXPECT_TRUE(tool.symmetricHandlePair(four, -1).isEmpty());
    EXPECT_TRUE(tool.symmetricHandlePair(four, 4).isEmpty());

    // The limit is inclusive: a distance of exactly 6 still counts as near, 6.01 does not.
    EXPECT_TRUE(tool.isPointNearSegment({5, 6}, {0, 0}, {10, 0}, 6.0));
    EXPECT_FALSE(tool.isPointNearSegment({5, 6.01}, {0, 0}, {10, 0}, 6.0));
    // Distance is measured to the segment, not to the endless line through it: (17, 0) lies 7
    // beyond the end at (10, 0).
    EXPECT_FALSE(tool.isPointNearSegment({17, 0}, {0, 0}, {10, 0}, 6.0));
    // A segment of zero length acts as a point, here at distance sqrt(9 + 16) = 5.
    EXPECT_TRUE(tool.isPointNearSegment({3, 4}, {0, 0}, {0, 0}, 5.0));

    using Op = CrosshairsTool::Operation;
    EXPECT_EQ(tool.operationName(Op::None), "None");
    EXPECT_EQ(tool.operationName(Op::Drag), "Drag");
    EXPECT_EQ(tool.operationName(Op::DragAll), "DragAll");
    EXPECT_EQ(tool.operationName(Op::Rotate), "Rotate");
    EXPECT_EQ(tool.operationName(Op::Slab), "Slab");
    // A value outside the enumerators falls back to the name of None.
    EXPECT_EQ(tool.operationName(Op(9)), "None");
}

TEST(CrosshairsTool, WithoutLinkedViewportsNothingIsDrawnOrTaken)
{
    CrosshairsTool tool = makeTool();
    tool.setMode(render::tools::ToolMode::Passive);
    ToolEvent event;
    event.viewportId = QStringLiteral("mpr-1-1");
    event.currentPoints.canvas = QPointF(10, 10);
    EXPECT_FALSE(tool.renderAnnotation(event.viewportId));
    EXPECT_FALSE(tool.preMouseDownCallback(event));
    EXPECT_FALSE(tool.handleDerivedHover(event));
    EXPECT_EQ(tool.hoverCursorOperationName(event), "None");
    // The flag lives in a singleton shared by all tools, so it is checked as unset here before the
    // test sets it by hand.
    EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());
    // A release without a running interaction still clears the interacting flag.
    render::tools::State::instance().setInteractingWithTool(true);
    tool.mouseUpCallback(event);
    EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());
    // The Active press without a world point changes nothing.
    EXPECT_EQ(tool.addNewAnnotation(event, render::tools::InteractionType::Mouse), nullptr);
    // The press returned no annotation, so it must not leave the flag raised with no interaction
    // to end it.
    EXPECT_FALSE(render::tools::State::instance().isInteractingWithTool());
}
