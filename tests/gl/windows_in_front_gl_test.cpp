// The 3D windows under a window manager (openbox, on an X server of the test's own): each opens in
// front of the maximised main window the user was working in, and is the active window, read from
// the window manager's own lists on the root window.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "bench/support/real_window.h"
#include "gl_test_support.h"
#include "own_display.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/segmentation_service.h"
#include "support/app_profile.h"
#include "support/child_test.h"
#include "support/controller_launch.h"
#include "support/future_wait.h"
#include "ui/segmentation_3d_window.h"
#include "ui/volume_3d_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QScopeGuard>

#include <algorithm>
#include <string>

namespace {

namespace seg = render::tools::stateManagement::segmentation;

// The check runs in a child on an X server of its own: the window manager and the click it gives
// would otherwise reach the windows of the tests that run beside it on the shared display.
TEST(WindowsInFrontGl, The3DWindowsOpenInFrontOfTheMainWindowUnderAWindowManager)
{
    velmora::test::gl::runOnADisplayOfItsOwn(QStringLiteral("WindowsInFrontGl.DISABLED_OnADisplayOfItsOwn"));
}

TEST(WindowsInFrontGl, DISABLED_OnADisplayOfItsOwn)
{
    velmora::bench::Screen screen;
    QProcess windowManager;
    if (!screen.hasWindowManager()) {
        windowManager.start(QStringLiteral("openbox"), {});
        ASSERT_TRUE(windowManager.waitForStarted(10000)) << "openbox (a test package) did not start";
        ASSERT_TRUE(velmora::test::waitUntil([&] { return screen.hasWindowManager(); }, 20000))
            << "openbox never took the display";
    }
    const auto stopWindowManager = qScopeGuard([&] {
        if (windowManager.state() != QProcess::NotRunning) {
            windowManager.terminate();
            windowManager.waitForFinished(10000);
        }
    });

    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    seg::SegmentationStateManager::instance().resetState();
    QStringList messages;
    velmora::test::recordDialogMessages(messages);
    ASSERT_EQ(velmora::test::importSmallCtSeries(profile, 12).size(), 12u) << "the series was not imported";

    {
        app::standalone::controllers::StandaloneAppController controller(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        const services::models::DisplaySet series = velmora::test::lastLibrarySeries(controller);
        QWidget& main = controller.browserWindow();
        main.showMaximized();
        // The user works in the main window: a click on it, as the window manager sees one (it
        // refuses a window's own request to take the focus back).
        const auto workInMain = [&] {
            const QPoint free = main.mapToGlobal(QPoint(4, main.height() - 4));
            screen.click(free.x(), free.y());
            return velmora::test::waitUntil([&] { return main.isActiveWindow() && screen.activeWindow() == main.winId(); },
                                            20000);
        };
        ASSERT_TRUE(velmora::test::waitUntil([&] { return main.isVisible() && main.windowHandle()->isExposed(); }, 20000));
        ASSERT_TRUE(workInMain()) << "the main window never became active";

        // Above the main window in the stack and active, as the window manager has it.
        std::string seen;
        const auto inFront = [&](QWidget* window) {
            const std::vector<unsigned long> stack = screen.clientStacking();
            const auto top = std::find(stack.begin(), stack.end(), window->winId());
            const auto below = std::find(stack.begin(), stack.end(), main.winId());
            const unsigned long active = screen.activeWindow();
            seen = "stack positions: window " + std::to_string(top - stack.begin()) + ", main "
                   + std::to_string(below - stack.begin()) + " of " + std::to_string(stack.size())
                   + (active == window->winId() ? ", active" : ", not active");
            return top != stack.end() && below != stack.end() && top > below && active == window->winId();
        };

        controller.handleVolume3DClicked();
        Volume3DWindow* volume = nullptr;
        EXPECT_TRUE(velmora::test::waitUntil(
            [&] {
                const auto windows = main.findChildren<Volume3DWindow*>();
                volume = windows.isEmpty() ? nullptr : windows.front();
                return volume && volume->isVisible() && inFront(volume);
            },
            30000))
            << "the 3D window: " << seen;

        // Back in the main window, the 3D window closed.
        ASSERT_NE(volume, nullptr);
        volume->close();
        ASSERT_TRUE(workInMain()) << "the main window never became active again";
        const QString segmentationId = QStringLiteral("SEG_front");
        ASSERT_TRUE(velmora::test::createLocalSegmentation(series, segmentationId));
        QList<int>* voxels = seg::SegmentationStateManager::instance().mutableVolumeLabelmapScalarData(segmentationId);
        ASSERT_NE(voxels, nullptr);
        for (int i = 0; i < 27; ++i)
            (*voxels)[voxels->size() / 2 + (i % 3) + 36 * ((i / 3) % 3) + 36 * 40 * (i / 9)] = 1;
        seg::SegmentationStateManager::instance().triggerSegmentationDataModified(segmentationId, {}, std::nullopt);
        controller.handleShowSegmentation3DClicked(segmentationId);
        EXPECT_TRUE(velmora::test::waitUntil(
            [&] {
                Segmentation3DWindow* window = controller.segmentation3DView();
                return window && window->isVisible() && !controller.isSegmentation3DOpening(segmentationId)
                       && inFront(window);
            },
            60000))
            << "the segmentation 3D window: " << seen;
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
    app::standalone::controllers::setStandaloneDialogSeam({});
    services::SegmentationService::instance().waitForLabelmapSaves(60000);
    seg::SegmentationStateManager::instance().resetState();
    render::cache::IImageVolumeCache::instance().purgeCache();
}

} // namespace
