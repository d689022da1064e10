// What the hand acts on, under a window manager (openbox, on an X server of the test's own) with
// the pointer and keys sent through the X test extension: the field the user clicked into keeps
// the typing, whatever the pointer crosses; a series dragged from the study list is shown, and
// highlighted, only where it is dropped.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/standalone_browser_window.h"
#include "bench/support/real_window.h"
#include "gl_test_support.h"
#include "on_screen.h"
#include "own_display.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/camera.h"
#include "render/core/stack_viewport.h"
#include "services/language_service.h"
#include "support/app_profile.h"
#include "support/controller_launch.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTreeView>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

using app::standalone::controllers::StandaloneAppController;
using velmora::test::gl::onScreen;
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
        // A second series, for the list to hold a row besides the shown one.
        const QString second = profile.path(QStringLiteral("mr"));
        ASSERT_EQ(velmora::test::writeDicomSeries(second, velmora::test::mrOptions(), 4, 3.0, QStringLiteral("mr")).size(), 4u);
        ASSERT_TRUE(velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({second}), 120000));
        controller = std::make_unique<StandaloneAppController>(qApp);
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(*controller)) << "the library read never came back";
        auto& main = controller->browserWindow();
        main.showMaximized();
        ASSERT_TRUE(waitUntil([&] {
            return main.isVisible() && main.windowHandle()->isExposed() && main.isMaximized()
                   && main.width() > main.screen()->availableGeometry().width() * 9 / 10;
        })) << "the window was never shown maximized";
        ASSERT_TRUE(waitUntil([&] { return !main.centerViewPanel()->getDefaultModeViewportSeriesId(1, 1).isEmpty(); }))
            << "the start showed no series";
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

// A row of the study list pressed and dragged away is no click on it: dropped where nothing takes
// it, the list still highlights the series the selected cell shows; dropped on a cell, the cell
// shows it and the list highlights it.
TEST_F(PointerAtRest, DISABLED_ASeriesDraggedFromTheListIsHighlightedOnlyWhereItIsDropped)
{
    auto& main = controller->browserWindow();
    auto* tree = main.findChild<QTreeView*>(QStringLiteral("studySeriesTree"));
    ASSERT_NE(tree, nullptr);
    controller->handleShortcutTriggered(services::SettingShortcutEvent::Layout12);
    StackViewportWidget* other = main.centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 2);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(waitUntil([&] { return other->isVisible() && other->renderViewport() && other->renderViewport()->width() > 0; }));
    controller->syncDefaultViewportSelection(1, 1, true);
    const QString shown = main.centerViewPanel()->getDefaultModeViewportSeriesId(1, 1);
    const QString besideBefore = main.centerViewPanel()->getDefaultModeViewportSeriesId(1, 2);
    const QModelIndex highlighted = tree->selectionModel()->currentIndex();
    ASSERT_TRUE(highlighted.isValid()) << "the list highlights no series";

    // The series row that is not highlighted.
    QModelIndex dragged;
    for (int group = 0; group < tree->model()->rowCount() && !dragged.isValid(); ++group) {
        const QModelIndex groupIndex = tree->model()->index(group, 0);
        for (int row = 0; row < tree->model()->rowCount(groupIndex); ++row) {
            const QModelIndex index = tree->model()->index(row, 0, groupIndex);
            if (index != highlighted) {
                dragged = index;
                break;
            }
        }
    }
    ASSERT_TRUE(dragged.isValid()) << "the list holds one series only";
    const QRect rowRect = tree->visualRect(dragged);
    const QPoint from = onScreen(tree->viewport(), QPoint(rowRect.left() + rowRect.width() / 3, rowRect.center().y()));
    // Where nothing takes a series: the list's own empty foot.
    const QPoint nowhere = onScreen(tree->viewport(), QPoint(tree->viewport()->width() / 2, tree->viewport()->height() - 10));
    ASSERT_GT(nowhere.y(), onScreen(tree->viewport(), tree->visualRect(dragged).bottomLeft()).y() + 20);

    // The press and a move that starts the drag; the rest of the way and the release from within
    // the drag's own event loop, once the drag runs (events sent before it began would reach the
    // list instead). The window system keeps a drag object a while after its end: the drag is the
    // one made after the press. True once the drag has ended.
    const auto dragTo = [&](const QPoint& to) {
        const QList<QDrag*> earlier = tree->findChildren<QDrag*>();
        screen.press(from.x(), from.y());
        screen.pointTo(from.x(), from.y() + 12);
        bool released = false;
        QTimer hand;
        QObject::connect(&hand, &QTimer::timeout, [&] {
            const QList<QDrag*> drags = tree->findChildren<QDrag*>();
            const bool running = std::any_of(drags.cbegin(), drags.cend(), [&](QDrag* drag) { return !earlier.contains(drag); });
            if (released || !running)
                return;
            for (int step = 1; step <= 8; ++step)
                screen.pointTo(from.x() + (to.x() - from.x()) * step / 8, from.y() + (to.y() - from.y()) * step / 8);
            screen.release();
            released = true;
        });
        hand.start(20);
        // The drag runs its own event loop inside this wait's: seen from here, it has ended.
        return waitUntil([&] { return released && QGuiApplication::mouseButtons() == Qt::NoButton; });
    };

    ASSERT_TRUE(dragTo(nowhere)) << "the drag never ended";
    EXPECT_EQ(main.centerViewPanel()->getDefaultModeViewportSeriesId(1, 1), shown);
    EXPECT_EQ(main.centerViewPanel()->getDefaultModeViewportSeriesId(1, 2), besideBefore) << "a drop on nothing showed the series";
    EXPECT_EQ(tree->selectionModel()->currentIndex(), highlighted)
        << "the list highlights a series no cell shows after a drag dropped on nothing";

    // Dropped on the selected cell: shown there and highlighted.
    ASSERT_TRUE(dragTo(onScreen(cell()))) << "the drag never ended";
    EXPECT_TRUE(waitUntil([&] { return main.centerViewPanel()->getDefaultModeViewportSeriesId(1, 1) != shown; }))
        << "the series dropped on the cell was not shown there";
    EXPECT_EQ(tree->selectionModel()->currentIndex(), QModelIndex(dragged)) << "the dropped series is not highlighted";
}

TEST(PointerAtRestGl, ASeriesDraggedFromTheListIsHighlightedOnlyWhereItIsDropped)
{
    velmora::test::gl::runOnADisplayOfItsOwn(
        QStringLiteral("PointerAtRest.DISABLED_ASeriesDraggedFromTheListIsHighlightedOnlyWhereItIsDropped"));
}

TEST(PointerAtRestGl, TypingInTheSearchFieldGoesOnWhileThePointerRestsOnAnImage)
{
    velmora::test::gl::runOnADisplayOfItsOwn(
        QStringLiteral("PointerAtRest.DISABLED_TypingInTheSearchFieldGoesOnWhileThePointerRestsOnAnImage"));
}

} // namespace
