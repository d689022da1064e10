// What the keys act on while the real pointer only passes over the images, under a window manager
// (openbox, on an X server of the test's own) with the pointer and keys sent through the X test
// extension: the field the user clicked into keeps the typing, whatever the pointer crosses.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/standalone_browser_window.h"
#include "bench/support/real_window.h"
#include "gl_test_support.h"
#include "own_display.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/camera.h"
#include "render/core/stack_viewport.h"
#include "services/language_service.h"
#include "support/app_profile.h"
#include "support/controller_launch.h"
#include "support/future_wait.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <memory>
#include <optional>

namespace {

using app::standalone::controllers::StandaloneAppController;
using velmora::test::waitUntil;

// The pointer moves and key releases the program gets from the window system, and which widget
// got them, seen before any of its own filters.
class HandWatch : public QObject {
public:
    HandWatch() { qApp->installEventFilter(this); }
    ~HandWatch() override { qApp->removeEventFilter(this); }
    QPoint lastMove;
    QObject* lastMoveTarget = nullptr;
    int keyReleases = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!watched->isWidgetType())
            return false;
        if (event->type() == QEvent::MouseMove) {
            lastMove = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
            lastMoveTarget = watched;
        } else if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
            ++keyReleases;
        }
        return false;
    }
};

class PointerAtRest : public ::testing::Test {
protected:
    velmora::bench::Screen screen;
    std::optional<velmora::bench::WindowManager> windowManager;
    velmora::test::AppProfile profile;
    std::unique_ptr<StandaloneAppController> controller;

    void SetUp() override
    {
        windowManager.emplace(screen);
        ASSERT_TRUE(windowManager->isRunning()) << "no window manager on the display";
        ASSERT_TRUE(profile.isValid());
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
        ASSERT_EQ(velmora::test::importSmallCtSeries(profile, 6).size(), 6u) << "the series was not imported";
        controller = std::make_unique<StandaloneAppController>(qApp);
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(*controller)) << "the library read never came back";
        const services::models::DisplaySet series = velmora::test::lastLibrarySeries(*controller);
        auto& main = controller->browserWindow();
        main.showMaximized();
        ASSERT_TRUE(waitUntil([&] {
            return main.isVisible() && main.windowHandle()->isExposed() && main.isMaximized()
                   && main.width() > main.screen()->availableGeometry().width() * 9 / 10;
        })) << "the window was never shown maximized";
        ASSERT_TRUE(waitUntil([&] {
            return main.centerViewPanel()->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid;
        }));
        controller->syncDefaultViewportSelection(1, 1, true);
        const QPoint free = onScreen(&main, QPoint(4, main.height() - 4));
        screen.click(free.x(), free.y());
        ASSERT_TRUE(waitUntil([&] { return main.isActiveWindow() && screen.activeWindow() == main.winId(); }))
            << "the main window never became active";
    }

    void TearDown() override
    {
        controller.reset();
        render::cache::IImageVolumeCache::instance().purgeCache();
    }

    StackViewportWidget* cell() const
    {
        return controller->browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    }

    // A place of a widget on the screen, by its window's own geometry: Qt's native window can keep
    // the position it had before openbox placed it, and mapToGlobal goes by that.
    static QPoint onScreen(const QWidget* widget, const QPoint& inWidget)
    {
        const QWidget* window = widget->window();
        return window->geometry().topLeft() + widget->mapTo(window, inWidget);
    }
    static QPoint onScreen(const QWidget* widget) { return onScreen(widget, widget->rect().center()); }

    // The real pointer moved onto a widget's centre, once a move there reached the widget.
    bool pointOnto(HandWatch& watch, QWidget* widget)
    {
        const QPoint place = onScreen(widget);
        return waitUntil([&] {
            if (watch.lastMove == place && watch.lastMoveTarget == widget)
                return true;
            screen.pointTo(place.x() + 1, place.y());
            screen.pointTo(place.x(), place.y());
            return false;
        });
    }

    // One key pressed and let go, once the program got its release.
    bool type(HandWatch& watch, const char* key)
    {
        const int before = watch.keyReleases;
        return screen.key(key) && waitUntil([&] { return watch.keyReleases > before; });
    }
};

// Clicked into the study list's search field, the user types; the pointer, moved out of the way,
// comes to rest over the image; typing goes on. The letters go into the field, and "r" (the view
// reset's key elsewhere) is a letter of the search, not a reset of the image under the pointer.
TEST_F(PointerAtRest, DISABLED_TypingInTheSearchFieldGoesOnWhileThePointerRestsOnAnImage)
{
    HandWatch watch;
    auto* search = controller->browserWindow().findChild<QLineEdit*>(QStringLiteral("standaloneSeriesSearchEdit"));
    ASSERT_NE(search, nullptr);
    StackViewportWidget* shown = cell();
    ASSERT_NE(shown, nullptr);
    StackViewport* viewport = shown->renderViewport();
    ASSERT_NE(viewport, nullptr);
    // A view the reset would undo.
    controller->handleShortcutTriggered(services::SettingShortcutEvent::Rotate90);
    const std::optional<render::core::Camera> turned = viewport->getCamera();
    ASSERT_TRUE(turned.has_value());

    // The keyboard on the image first, where a click puts it.
    const QPoint image = onScreen(viewport);
    screen.click(image.x(), image.y());
    ASSERT_TRUE(waitUntil([&] { return viewport->hasFocus(); })) << "a click on the image gave it no focus";
    const QPoint field = onScreen(search);
    screen.click(field.x(), field.y());
    ASSERT_TRUE(waitUntil([&] { return search->hasFocus(); })) << "the click gave the search field no focus";
    ASSERT_TRUE(type(watch, "b"));
    ASSERT_EQ(search->text(), QStringLiteral("b"));

    ASSERT_TRUE(pointOnto(watch, viewport)) << "the pointer never reached the image";
    ASSERT_TRUE(type(watch, "r"));
    ASSERT_TRUE(type(watch, "a"));
    EXPECT_EQ(search->text(), QStringLiteral("bra")) << "the typing left the field the hand clicked into";
    EXPECT_TRUE(search->hasFocus()) << "the pointer passing over the image took the keyboard";
    const std::optional<render::core::Camera> after = viewport->getCamera();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(render::core::sameCamera(*after, *turned)) << "a letter typed for the search reset the image";

    // A click on the image is what moves the keyboard there.
    screen.click(image.x(), image.y());
    EXPECT_TRUE(waitUntil([&] { return viewport->hasFocus(); })) << "a click on the image left the keyboard in the field";
}

TEST(PointerAtRestGl, TypingInTheSearchFieldGoesOnWhileThePointerRestsOnAnImage)
{
    velmora::test::gl::runOnADisplayOfItsOwn(
        QStringLiteral("PointerAtRest.DISABLED_TypingInTheSearchFieldGoesOnWhileThePointerRestsOnAnImage"));
}

} // namespace
