// A thumbnail's offscreen render shares the GUI thread with the user's clicks: its window gets no
// native window of its own, its OpenGL set-up and its first frame each take a turn of the event
// loop of their own, and both wait while a hand is on the mouse.

#include "data/dicom/image_id.h"
#include "gl_test_support.h"
#include "render/cache/iimage_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/load_image_to_qimage_feature.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/user_input_watch.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

using namespace velmora::test::gl;
using velmora::test::waitUntil;

namespace {

// What a thumbnail request delivered.
struct Delivery {
    void request(render::core::LoadImageToQImageFeature& feature, const QString& imageId)
    {
        feature.requestImage(imageId, [this](const QImage& delivered) {
            ++calls;
            image = delivered;
        }, false);
    }
    int calls = 0;
    QImage image;
};

class OffscreenThumbnailTurns : public ::testing::Test {
protected:
    void TearDown() override
    {
        render::core::setUserInputQuietSpan(render::core::kUserInputQuietSpan);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A 64 x 64 CT image not in the image cache yet.
    QString freshImage(const QString& name) const
    {
        velmora::test::DicomImageOptions options = velmora::test::ctOptions();
        options.rows = options.columns = 64;
        return data::dicom::wadouri::buildFileImageId(
            velmora::test::writeDicomImage(directory.path(), name, options).path, 1);
    }

    // The offscreen viewport a request registered, or null.
    static StackViewport* offscreenViewportOf(const QString& imageId)
    {
        for (const QString& id : RenderingEngine::instance()->viewportIds()) {
            if (id.startsWith(QStringLiteral("renderGPUViewport-") + imageId + QStringLiteral("-")))
                return RenderingEngine::instance()->getStackViewport(id);
        }
        return nullptr;
    }

    QTemporaryDir directory;
};

TEST_F(OffscreenThumbnailTurns, SetUpAndFirstFrameTakeTurnsOfTheirOwnAfterTheRequest)
{
    render::core::setUserInputQuietSpan(std::chrono::milliseconds(0));
    const QString imageId = freshImage(QStringLiteral("turns.dcm"));
    render::core::LoadImageToQImageFeature feature(nullptr);
    Delivery delivery;
    // Held, or the image could be decoded before the request comes to draw and be drawn in it.
    std::optional<PoolHold> poolHold(std::in_place);
    delivery.request(feature, imageId);
    ASSERT_EQ(delivery.calls, 0) << "the image is not cached: it loads first";
    const QPointer<StackViewport> offscreen = offscreenViewportOf(imageId);
    ASSERT_TRUE(offscreen);
    const QPointer<QWidget> host = offscreen->window();
    ASSERT_NE(host.data(), static_cast<QWidget*>(offscreen.data()));
    EXPECT_EQ(host->windowHandle(), nullptr) << "the host window gets no native window";
    EXPECT_FALSE(offscreen->isGraphicsReady()) << "the request's own turn makes no OpenGL context";
    poolHold.reset();

    // Whether the viewport's graphics were set up when the event now being delivered began.
    bool readyAtEventStart = false;
    // Looked at until the delivery only: the viewport goes afterwards.
    EventProbe probe([&](QObject*, QEvent*) {
        if (delivery.calls == 0)
            readyAtEventStart = offscreen && offscreen->isGraphicsReady();
    });
    int drawn = 0;
    bool drawnOnGraphicsOfAnEarlierTurn = false;
    auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent& e) {
            if (offscreen && e.viewportId == offscreen->id() && e.imageId == imageId) {
                ++drawn;
                drawnOnGraphicsOfAnEarlierTurn = readyAtEventStart;
            }
        });

    ASSERT_TRUE(waitUntil([&] { return delivery.calls > 0; }, 20000));
    EXPECT_EQ(delivery.calls, 1);
    EXPECT_EQ(drawn, 1);
    EXPECT_TRUE(drawnOnGraphicsOfAnEarlierTurn) << "the set-up and the first frame shared a turn";
    ASSERT_FALSE(delivery.image.isNull());
    EXPECT_EQ(delivery.image.size(), QSize(70, 70));
    EXPECT_EQ(host->windowHandle(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(host.isNull());
}

TEST_F(OffscreenThumbnailTurns, FrameWaitsWhileAHandIsOnTheMouse)
{
    // A span of hours: input just now holds for as long as this test looks.
    render::core::setUserInputQuietSpan(std::chrono::hours(10));
    QWidget window;
    window.resize(200, 200);
    ASSERT_TRUE(showAndWait(window));
    QTest::mouseMove(&window, QPoint(50, 50));
    QTest::mouseMove(&window, QPoint(60, 60));

    const QString imageId = freshImage(QStringLiteral("held.dcm"));
    render::core::LoadImageToQImageFeature feature(nullptr);
    Delivery delivery;
    std::optional<PoolHold> poolHold(std::in_place);
    delivery.request(feature, imageId);
    const QPointer<StackViewport> offscreen = offscreenViewportOf(imageId);
    ASSERT_TRUE(offscreen);
    poolHold.reset();
    ASSERT_TRUE(waitUntil([&] { return bool(render::cache::IImageCache::instance().getImage(imageId)); }, 20000));
    // Decoded and handed over: the frame would be drawn at the next turns, but the hand was there.
    for (int turn = 0; turn < 20 && delivery.calls == 0; ++turn)
        QTest::qWait(20);
    ASSERT_EQ(delivery.calls, 0) << "drawn while the user was moving the mouse";
    EXPECT_FALSE(offscreen->isGraphicsReady()) << "set up while the user was moving the mouse";

    // The hand rests: the frame comes.
    render::core::setUserInputQuietSpan(std::chrono::milliseconds(0));
    ASSERT_TRUE(waitUntil([&] { return delivery.calls > 0; }, 20000));
    EXPECT_EQ(delivery.calls, 1);
    ASSERT_FALSE(delivery.image.isNull());
    EXPECT_EQ(delivery.image.size(), QSize(70, 70));
}

} // namespace
