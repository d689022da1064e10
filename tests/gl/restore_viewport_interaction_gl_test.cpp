#include "app/standalone/controllers/standalone_app_controller.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"

#include <gtest/gtest.h>

#include <QTest>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWidget>

#include "support/app_profile.h"
#include "support/future_wait.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::AppProfile;
using velmora::test::waitUntil;

namespace {

// Counts the mouse moves a widget receives and the buttons they carry.
class MoveCounter : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseMove) {
            ++moves;
            auto* move = static_cast<QMouseEvent*>(event);
            lastButtons = move->buttons();
            lastLocal = move->position().toPoint();
        }
        return false;
    }
    int moves = 0;
    Qt::MouseButtons lastButtons = Qt::NoButton;
    QPoint lastLocal;
};

} // namespace

TEST(RestoreViewportInteraction, FocusAndOneSyntheticMoveWhenThePointerRestsOverTheViewport)
{
    AppProfile profile;
    const QString id = QStringLiteral("stack-restore-1");
    RenderingEngine::instance()->addViewport(id, RenderViewportType::Stack);
    QWidget* viewport = RenderingEngine::instance()->getViewport(id);
    ASSERT_NE(viewport, nullptr);
    QWidget host;
    viewport->setParent(&host);
    viewport->setGeometry(0, 0, 200, 150);
    viewport->setFocusPolicy(Qt::StrongFocus);
    host.resize(200, 150);
    host.show();
    host.activateWindow();
    QApplication::setActiveWindow(&host);
    QWidget other(&host);
    other.setFocusPolicy(Qt::StrongFocus);
    other.setGeometry(0, 0, 1, 1);
    other.setFocus();
    QApplication::processEvents();

    MoveCounter counter;
    viewport->installEventFilter(&counter);
    StandaloneAppController controller(qApp);
    // Focus goes only to a widget of the active window; activation reaches us from the X server later.
    host.activateWindow();
    QApplication::setActiveWindow(&host);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host, velmora::test::kShortestStateDeadlineMs)) << "the window never became active";

    // The server's own motion event for the warp comes first; only the synthetic one is counted.
    QCursor::setPos(viewport->mapToGlobal(QPoint(40, 30)));
    velmora::test::happensWithin([&counter] { return counter.moves > 0; }, 2000); // when it comes at all
    QApplication::processEvents();
    counter.moves = 0;
    controller.restoreViewportInteractionAfterModal(id);
    EXPECT_EQ(counter.moves, 0) << "runs on the next loop turn";
    QApplication::processEvents();
    EXPECT_EQ(counter.moves, 1);
    EXPECT_EQ(counter.lastButtons, Qt::NoButton);
    EXPECT_EQ(counter.lastLocal, viewport->mapFromGlobal(QCursor::pos()));
    EXPECT_TRUE(viewport->hasFocus());

    // Pointer outside: focus, no move. Blank and unknown ids do nothing.
    counter.moves = 0;
    other.setFocus();
    QCursor::setPos(viewport->mapToGlobal(QPoint(500, 500)));
    QApplication::processEvents();
    counter.moves = 0;
    controller.restoreViewportInteractionAfterModal(id);
    controller.restoreViewportInteractionAfterModal(QString());
    controller.restoreViewportInteractionAfterModal(QStringLiteral("no-such-viewport"));
    QApplication::processEvents();
    EXPECT_EQ(counter.moves, 0);
    EXPECT_TRUE(viewport->hasFocus());

    // A viewport removed before the turn is not touched.
    QCursor::setPos(viewport->mapToGlobal(QPoint(40, 30)));
    velmora::test::happensWithin([&counter] { return counter.moves > 0; }, 2000); // when it comes at all
    QApplication::processEvents();
    counter.moves = 0;
    controller.restoreViewportInteractionAfterModal(id);
    RenderingEngine::instance()->removeViewport(id);
    QApplication::processEvents();
    EXPECT_EQ(counter.moves, 0);
    viewport->removeEventFilter(&counter);
}
