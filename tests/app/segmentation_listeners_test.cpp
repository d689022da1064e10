/*
 * Checks when a rejected segmentation tool action makes the controller ask for its
 * missing-segmentation message. A controller subclass with a hand-moved clock records each request
 * instead of showing a dialog, and a scoped guard puts a real stack viewport into the shared
 * rendering engine for the rejections to name. Two tests call the handler directly to pin down the
 * 1500 ms window and the inputs that are ignored; the last sends the event through the engine's
 * event target.
 */
#include "app/standalone/controllers/standalone_app_controller.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <memory>

#include "support/app_profile.h"

using app::standalone::controllers::StandaloneAppController;
using render::tools::stateManagement::segmentation::SegmentationToolActionRejectedEvent;
using velmora::test::AppProfile;

namespace {

// Records the message requests the rejection rule makes; the message itself is the segmentation
// flow's business.
class RecordingController : public StandaloneAppController {
public:
    RecordingController()
        : StandaloneAppController(qApp)
    {
        // The lambda reads nowMs at each call, so a test moves time by changing the field and
        // never has to sleep.
        updateCurrentTimeSource([this] { return nowMs; });
    }
    void showMissingActiveSegmentationDialogAfterInputSettles(const QString& viewportId, int attempts) override
    {
        requests.append({viewportId, attempts});
    }
    qint64 nowMs = 1'000'000;
    QList<QPair<QString, int>> requests;
};

// Keeps a stack viewport registered under the given id for one scope. Declare it before the
// controller, so that it is destroyed after it.
class StackViewportGuard {
public:
    explicit StackViewportGuard(const QString& id)
        : id(id)
    {
        RenderingEngine::instance()->addViewport(id, RenderViewportType::Stack);
    }
    ~StackViewportGuard()
    {
        // Looked up again by id, so a viewport already gone from the engine is skipped; it is
        // unregistered before the widget is deleted.
        if (QWidget* viewport = RenderingEngine::instance()->getViewport(id)) {
            RenderingEngine::instance()->removeViewport(id);
            delete viewport;
        }
    }
    QString id;
};

// The default reason, 0, is the one that leads to a request; a test passes another value to be
// ignored.
SegmentationToolActionRejectedEvent rejection(const QString& viewportId, int reason = 0)
{
    return {viewportId, QStringLiteral("Brush"), reason};
}

} // namespace

TEST(SegmentationRejectionRule, ThrottlesMessagesByFifteenHundredMilliseconds)
{
    AppProfile profile;
    StackViewportGuard viewport(QStringLiteral("stack-rejection-1"));
    ASSERT_NE(RenderingEngine::instance()->getViewport(viewport.id), nullptr);

    struct Case {
        const char* name;
        qint64 gapMs;
        int expectedRequests;
    };
    const Case cases[] = {
        {"1000 ms apart", 1000, 1},
        {"1499 ms apart", 1499, 1},
        {"1500 ms apart", 1500, 2},
        {"2000 ms apart", 2000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller for each case, so no throttle window carries over from the case before.
        RecordingController controller;
        controller.handleSegmentationToolActionRejected(rejection(viewport.id));
        controller.nowMs += c.gapMs;
        controller.handleSegmentationToolActionRejected(rejection(viewport.id));
        EXPECT_EQ(controller.requests.size(), c.expectedRequests);
        for (const auto& request : controller.requests) {
            EXPECT_EQ(request.first, viewport.id);
            EXPECT_EQ(request.second, 60);
        }
    }
}

TEST(SegmentationRejectionRule, IgnoresOtherReasonsAndBlankIdsAndStartsTheWindowForUnknownViewports)
{
    AppProfile profile;
    StackViewportGuard viewport(QStringLiteral("stack-rejection-2"));
    RecordingController controller;

    controller.handleSegmentationToolActionRejected(rejection(viewport.id, 1));
    controller.handleSegmentationToolActionRejected(rejection(QString()));
    EXPECT_TRUE(controller.requests.isEmpty());
    // Neither started the window: a real rejection right after is handled.
    controller.handleSegmentationToolActionRejected(rejection(viewport.id));
    EXPECT_EQ(controller.requests.size(), 1);

    // Well past the window of the handled rejection, so the missing request below comes from the
    // unknown id, not from throttling.
    controller.nowMs += 5000;
    controller.handleSegmentationToolActionRejected(rejection(QStringLiteral("no-such-viewport")));
    EXPECT_EQ(controller.requests.size(), 1);
    // Now 6000 ms after the last request but 1000 ms after the unknown viewport's rejection: still
    // throttled. The 500 ms added below make it 1500, and the next one is handled.
    controller.nowMs += 1000;
    controller.handleSegmentationToolActionRejected(rejection(viewport.id));
    EXPECT_EQ(controller.requests.size(), 1) << "the unknown viewport's rejection started the window";
    controller.nowMs += 500;
    controller.handleSegmentationToolActionRejected(rejection(viewport.id));
    EXPECT_EQ(controller.requests.size(), 2);
}

TEST(SegmentationRejectionRule, ListenerIsReachedThroughTheEngineEvents)
{
    AppProfile profile;
    StackViewportGuard viewport(QStringLiteral("stack-rejection-3"));
    RecordingController controller;
    controller.registerRenderEventListeners();
    RenderingEngine::instance()->eventTarget().dispatchEvent(rejection(viewport.id));
    EXPECT_EQ(controller.requests.size(), 1);
}
