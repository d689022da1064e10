// What the hand meets after a modal dialog closes, under a window manager (openbox, on an X server
// of the test's own) with the real pointer moved through the X test extension: the segmentation
// list holds still for a pointer resting on it when the label-map file dialog closes; a press where
// a click closed a dialog (on its control, or on the close button of its frame) acts on nothing
// until the pointer moves, and one after a dialog closed by a key acts at once, where it lands.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/controllers/standalone_app_controller_messages.h"
#include "app/standalone/standalone_browser_window.h"
#include "bench/support/real_window.h"
#include "gl_test_support.h"
#include "on_screen.h"
#include "own_display.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/rendering_engine.h"
#include "render/core/viewport.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"
#include "services/python_runner.h"
#include "ui/center_tool_panel.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "services/segmentation_service.h"
#include "support/app_profile.h"
#include "support/controller_launch.h"
#include "support/future_wait.h"
#include "ui/center_view_panel.h"
#include "ui/segmentation_list_delegate.h"
#include "ui/standalone_dicom_tag_dialog.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_right_panel.h"
#include "ui/standalone_segmentation_panel_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QStyleHints>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QProcess>
#include <QThread>
#include <QMainWindow>
#include <QWindow>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace seg = render::tools::stateManagement::segmentation;
using app::standalone::controllers::StandaloneAppController;
using Service = services::SegmentationService;
using velmora::test::waitUntil;

// Left button releases and pointer moves as the program gets them from the window system, seen
// before any of its own filters.
class PointerWatch : public QObject {
public:
    PointerWatch() { qApp->installEventFilter(this); }
    ~PointerWatch() override { qApp->removeEventFilter(this); }
    int releases = 0;
    QPoint lastMove;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched->isWidgetType()) {
            if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                ++releases;
            if (event->type() == QEvent::MouseMove)
                lastMove = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        }
        return false;
    }
};

// Presses and double-clicks, enters and leaves as one widget gets them, after every filter of the
// program, and the pointer moves it got before the first press.
class ViewWatch : public QObject {
public:
    explicit ViewWatch(QWidget* widget)
        : watched(widget)
    {
        widget->installEventFilter(this);
    }
    ~ViewWatch() override
    {
        if (watched)
            watched->removeEventFilter(this);
    }
    int presses = 0;
    int enters = 0;
    int leaves = 0;
    int movesBeforePress = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            ++presses;
        enters += event->type() == QEvent::Enter;
        leaves += event->type() == QEvent::Leave;
        if (event->type() == QEvent::MouseMove && presses == 0)
            ++movesBeforePress;
        return false;
    }

private:
    QPointer<QWidget> watched;
};

// The main window maximised under openbox, a CT series in cell (1, 1), the segmentation tab open.
class DialogsUnderWindowManager : public ::testing::Test {
protected:
    velmora::bench::Screen screen;
    std::optional<velmora::bench::WindowManager> windowManager;
    velmora::test::AppProfile profile;
    std::unique_ptr<StandaloneAppController> controller;
    QStringList messages;
    QString savePath;

    void SetUp() override
    {
        windowManager.emplace(screen);
        ASSERT_TRUE(windowManager->isRunning()) << "no window manager on the display";
        ASSERT_TRUE(profile.isValid());
        services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
        seg::SegmentationStateManager::instance().resetState();
        ASSERT_EQ(velmora::test::importSmallCtSeries(profile, 12).size(), 12u) << "the series was not imported";
        useSeam(true);
        controller = std::make_unique<StandaloneAppController>(qApp);
        ASSERT_TRUE(velmora::test::launchAndReadLibrary(*controller)) << "the library read never came back";
        const services::models::DisplaySet series = velmora::test::lastLibrarySeries(*controller);
        auto& main = controller->browserWindow();
        main.showMaximized();
        ASSERT_TRUE(waitUntil([&] { return main.isVisible() && main.windowHandle()->isExposed(); }));
        ASSERT_TRUE(waitUntil([&] {
            return main.centerViewPanel()->getDefaultModeViewportSeriesId(1, 1) == series.seriesInstanceUid;
        }));
        controller->syncDefaultViewportSelection(1, 1, true);
        // The user works in the main window: a click on it, as the window manager sees one.
        const QPoint free = main.mapToGlobal(QPoint(4, main.height() - 4));
        screen.click(free.x(), free.y());
        ASSERT_TRUE(waitUntil([&] { return main.isActiveWindow() && screen.activeWindow() == main.winId(); }))
            << "the main window never became active";
        main.rightPanel()->selectSegmentationTab();
    }

    void TearDown() override
    {
        controller.reset();
        EXPECT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        app::standalone::controllers::setStandaloneDialogSeam({});
        seg::SegmentationStateManager::instance().resetState();
        render::cache::IImageVolumeCache::instance().purgeCache();
    }

    // Messages and the export's target answered by the test; questions answered too, or shown as
    // the program shows them, and the file to open always chosen in the program's file dialog.
    void useSeam(bool answerQuestions)
    {
        app::standalone::controllers::StandaloneDialogSeam seam;
        seam.showMessage = [this](app::standalone::ui::StandaloneMessageDialogType, const QString& title, const QString& text) {
            messages.append(title + QStringLiteral(": ") + text);
        };
        seam.chooseSaveFilePath = [this](const QString&, const QString&) { return savePath; };
        if (answerQuestions)
            seam.confirm = [](const QString&, const QString&) { return true; };
        app::standalone::controllers::setStandaloneDialogSeam(seam);
    }

    StandaloneSegmentationPanelView* panel() const
    {
        return controller->browserWindow().rightPanel()->segmentationPanelView();
    }
    QListView* list() const { return panel()->cardList(); }
    static QStringList ids()
    {
        QStringList out;
        for (const auto& entity : Service::instance().segmentations())
            out.append(entity.segmentationId);
        return out;
    }
    QModelIndex indexOf(const QString& id) const { return list()->model()->index(panel()->cardRow(id), 0); }
    SegmentationCardRects rectsOf(const QString& id) const
    {
        const QModelIndex index = indexOf(id);
        return SegmentationListDelegate::buildRects(SegmentationListDelegate::cardRect(list()->visualRect(index)),
                                                    SegmentationListDelegate::previewOf(index),
                                                    SegmentationListDelegate::cardStateOf(index));
    }

    // The segmentation that came since `before`.
    static QString madeSince(const QStringList& before)
    {
        QString made;
        for (const QString& id : ids()) {
            if (!before.contains(id))
                made = id;
        }
        return made;
    }
    QMap<QString, QRect> cardPlaces() const
    {
        QMap<QString, QRect> places;
        for (const QString& id : ids())
            places.insert(id, list()->visualRect(indexOf(id)));
        return places;
    }
    void expectUnmoved(const QMap<QString, QRect>& places, const char* when = "") const
    {
        for (auto it = places.cbegin(); it != places.cend(); ++it)
            EXPECT_EQ(list()->visualRect(indexOf(it.key())), it.value()) << "a card moved under the pointer " << when;
    }
    bool inView(const QString& id) const { return list()->viewport()->rect().contains(list()->visualRect(indexOf(id))); }
    // The list scrolled to its top; the place of its first card's "Add label", on the screen.
    QPoint topCardPlace() const
    {
        list()->verticalScrollBar()->setValue(0);
        const QString top = SegmentationListDelegate::previewOf(list()->model()->index(0, 0)).segmentationId;
        return list()->viewport()->mapToGlobal(rectsOf(top).addSegmentRect.center());
    }
    // The new card at the foot of the held list, out of view; once the real pointer goes away, the
    // list closes up and shows it.
    void expectShownOnceThePointerLeaves(const QString& made, const QPoint& away)
    {
        EXPECT_EQ(panel()->cardRow(made), list()->model()->rowCount() - 1) << "the new card is not at the foot";
        EXPECT_FALSE(inView(made)) << "the foot of the list is in view";
        ASSERT_TRUE(pointTo(away));
        EXPECT_TRUE(waitUntil([&] { return inView(made); })) << "the new card stayed out of view";
        EXPECT_FALSE(panel()->isLayoutHeld());
    }
    // Cards made until the list scrolls, so that a card can be out of view.
    void fillTheList()
    {
        while (list()->verticalScrollBar()->maximum() == 0 && ids().size() < 12)
            ASSERT_FALSE(create(7).isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
        ASSERT_GT(list()->verticalScrollBar()->maximum(), 0) << "the list fits: nothing can be out of view";
    }

    // "+" with its question answered; the new segmentation with segments up to `segments`.
    QString create(int segments)
    {
        const QStringList before = ids();
        // "+" takes clicks once the work before has ended.
        if (!waitUntil([&] { return panel()->createSegmentationButton()->isEnabled(); }))
            return {};
        QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
        if (!waitUntil([&] { return ids().size() > before.size(); }))
            return {};
        const QString made = madeSince(before);
        for (int segment = 1; segment < segments; ++segment)
            controller->handleAddSegmentClicked(made);
        waitUntil([&] { return !panel()->isProcessing() && panel()->createSegmentationButton()->isEnabled(); });
        return made;
    }

    // The segmentation exported as a label map (one voxel labelled) to import again.
    QString labelMapFile(const QString& id, const QString& name)
    {
        QList<int>* voxels = seg::SegmentationStateManager::instance().mutableVolumeLabelmapScalarData(id);
        if (!voxels || voxels->size() < 8)
            return {};
        (*voxels)[7] = 1;
        seg::SegmentationStateManager::instance().triggerSegmentationDataModified(id, {}, 1);
        QDir().mkpath(profile.path(QStringLiteral("maps")));
        savePath = profile.path(QStringLiteral("maps")) + u'/' + name;
        controller->handleExportSegmentationClicked(id);
        waitUntil([&] { return QFile::exists(savePath) && !panel()->isProcessing(); });
        return QFile::exists(savePath) ? savePath : QString();
    }

    // The real pointer to a place of the screen, once the program knows it is there.
    bool pointTo(const QPoint& global)
    {
        screen.pointTo(global.x(), global.y());
        if (!waitUntil([&] { return QCursor::pos() == global; }))
            return false;
        // The server answered where the pointer is after every event it sent before: one pass of
        // the event loop hands those to the windows.
        QCoreApplication::processEvents();
        return true;
    }

    // Waits until a widget got the pointer's move to the place. A move the server sent before the
    // window manager had the dialog there went to the main window, which the dialog blocks, so no
    // widget saw it: the hand moves again.
    bool movedOnto(const PointerWatch& watch, const QPoint& place)
    {
        return movedOnto(watch, [&] { return place; });
    }

    // The same for a place that can still move (a window the window manager is placing).
    bool movedOnto(const PointerWatch& watch, const std::function<QPoint()>& place)
    {
        return waitUntil([&] {
            const QPoint at = place();
            if (watch.lastMove == at)
                return true;
            screen.pointTo(at.x() + 1, at.y());
            screen.pointTo(at.x(), at.y());
            return false;
        });
    }

    // Where the centre of a control of a new window lies on the screen, by the window's own geometry.
    static QPoint onScreen(const QWidget* control) { return velmora::test::gl::onScreen(control); }

    // Runs `answer` on the program's modal dialog of the type once it is on the screen.
    template <typename Dialog>
    static void whenShown(const std::function<bool(Dialog*)>& ready, const std::function<void(Dialog*)>& answer,
                          std::shared_ptr<bool> over)
    {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (*over)
            return;
        if (!dialog || !dialog->windowHandle() || !dialog->windowHandle()->isExposed() || !ready(dialog)) {
            QTimer::singleShot(10, qApp, [=] { whenShown<Dialog>(ready, answer, over); });
            return;
        }
        *over = true;
        const QPointer<Dialog> shown(dialog);
        answer(dialog);
        // A failed answer leaves no dialog open for the test to wait on.
        if (shown && shown->isVisible())
            shown->reject();
    }

    // The question's OK is on the screen.
    static bool questionShown(QDialog* dialog)
    {
        auto* button = dialog->findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton"));
        return button && button->isVisible();
    }

    // "+" through the program's own question: `beforeOk` runs on it once it shows, then OK is
    // clicked. The new segmentation, or empty.
    QString createThroughTheQuestion(const std::function<void(QDialog*)>& beforeOk)
    {
        useSeam(false);
        const QStringList before = ids();
        bool answered = false;
        const auto over = std::make_shared<bool>(false);
        whenShown<QDialog>(
            questionShown,
            [&](QDialog* dialog) {
                beforeOk(dialog);
                if (HasFatalFailure())
                    return;
                dialog->findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton"))->click();
                answered = !dialog->isVisible();
            },
            over);
        QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
        *over = true;
        EXPECT_TRUE(answered) << "OK did not close the question";
        if (!answered || !waitUntil([&] { return ids().size() == before.size() + 1 && !panel()->isProcessing(); }))
            return {};
        return madeSince(before);
    }
};

// The label map's path typed into the file dialog and Return pressed, the real pointer come to
// rest on the list while the dialog was open (beside it, and with the dialog laid over the list):
// no card moves under the pointer; the new card lands at the foot, out of view, and is scrolled
// into view once the pointer leaves the list.
TEST_F(DialogsUnderWindowManager, DISABLED_TheListHoldsStillForThePointerRestingOnItWhenTheFileDialogCloses)
{
    QString first;
    while (list()->verticalScrollBar()->maximum() == 0 && ids().size() < 12) {
        const QString made = create(7);
        ASSERT_FALSE(made.isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
        if (first.isEmpty())
            first = made;
    }
    ASSERT_GT(list()->verticalScrollBar()->maximum(), 0) << "the list fits: nothing can be out of view";
    const QString file = labelMapFile(first, QStringLiteral("resting.nii"));
    ASSERT_FALSE(file.isEmpty()) << "no label map to import";
    messages.clear();
    QWidget* viewport = list()->viewport();

    struct Round {
        bool byTheMenu;   // else by the entry's action
        bool overTheList; // else where the window manager put it
        bool restOnEntry; // the pointer left where the menu's entry was (over the list)
    };
    for (const Round& round : {Round{true, false, true}, Round{true, false, false}, Round{true, true, false},
                               Round{false, false, false}}) {
        const bool byTheMenu = round.byTheMenu;
        const bool overTheList = round.overTheList;
        SCOPED_TRACE(std::string(byTheMenu ? "opened by clicks on the menu" : "opened by the entry's action")
                     + (overTheList ? ", the dialog laid over the list" : ", the dialog where the window manager put it")
                     + (round.restOnEntry ? ", the pointer resting where the entry was" : ""));
        // Away from the list, the list scrolled to its top.
        const QPoint away = controller->browserWindow().centerViewPanel()->mapToGlobal(QPoint(40, 40));
        ASSERT_TRUE(pointTo(away));
        ASSERT_TRUE(waitUntil([&] { return !panel()->isProcessing(); }));
        list()->verticalScrollBar()->setValue(0);
        const QString top = SegmentationListDelegate::previewOf(list()->model()->index(0, 0)).segmentationId;
        QPoint rest = viewport->mapToGlobal(rectsOf(top).addSegmentRect.center());
        const QStringList before = ids();
        messages.clear();
        QMap<QString, QRect> places;
        bool answered = false;
        const auto over = std::make_shared<bool>(false);
        whenShown<QFileDialog>(
            [](QFileDialog* dialog) {
                auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                return edit && edit->isVisible();
            },
            [&](QFileDialog* dialog) {
                if (overTheList) {
                    dialog->move(dialog->pos() + rest - dialog->frameGeometry().center());
                    ASSERT_TRUE(waitUntil([&] { return dialog->frameGeometry().contains(rest); }))
                        << "the window manager kept the dialog off the list";
                } else {
                    ASSERT_FALSE(dialog->frameGeometry().contains(rest)) << "the window manager put the dialog over the list";
                }
                if (!round.restOnEntry)
                    ASSERT_TRUE(pointTo(rest)) << "the pointer never came to the list";
                places = cardPlaces();
                auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                QTest::keyClicks(edit, file);
                QTest::keyClick(edit, Qt::Key_Return);
                answered = !dialog->isVisible();
            },
            over);
        if (byTheMenu) {
            // "⋯" and its entry clicked by the real pointer; the dialog comes from the entry's click.
            QToolButton* more = panel()->menuButton();
            const QPoint button = more->mapToGlobal(more->rect().center());
            screen.click(button.x(), button.y());
            QMenu* menu = more->findChild<QMenu*>();
            ASSERT_NE(menu, nullptr);
            ASSERT_TRUE(waitUntil([&] { return menu->isVisible() && menu->windowHandle()->isExposed(); }))
                << "the menu never opened";
            const QPoint entry = menu->geometry().topLeft() + menu->actionGeometry(panel()->importAction()).center();
            if (round.restOnEntry) {
                ASSERT_TRUE(viewport->rect().contains(viewport->mapFromGlobal(entry))) << "the entry is not over the list";
                rest = entry;
            }
            screen.click(entry.x(), entry.y());
            ASSERT_TRUE(waitUntil([&] { return answered || *over; })) << "the file dialog never came";
        } else {
            panel()->importAction()->trigger();
        }
        ASSERT_TRUE(waitUntil([&] { return *over && !QApplication::activeModalWidget(); }));
        *over = true;
        ASSERT_TRUE(answered) << "Return did not take the typed path";
        ASSERT_TRUE(waitUntil([&] { return ids().size() == before.size() + 1 && !panel()->isProcessing(); }))
            << "nothing imported: " << messages.join('\n').toStdString();
        const QString imported = madeSince(before);
        expectUnmoved(places);
        expectShownOnceThePointerLeaves(imported, away);
        EXPECT_EQ(panel()->cardRow(imported), 0) << "the closed-up list does not give the new card first";
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// "+"'s question where the window manager put it (not over the list), the real pointer come to rest
// on the list while it was open, OK pressed without the pointer: the new card (the active one)
// waits at the foot of the list, out of view, with no card moved. One real move off the list, and
// the list closes up with the new card in view.
TEST_F(DialogsUnderWindowManager, DISABLED_ANewCardMadeUnderARestingPointerComesIntoViewWhenThePointerLeaves)
{
    fillTheList();
    const QPoint away = controller->browserWindow().centerViewPanel()->mapToGlobal(QPoint(40, 40));
    ASSERT_TRUE(pointTo(away));
    ASSERT_TRUE(waitUntil([&] { return !panel()->isPointerOverList() && !panel()->isLayoutHeld(); }));
    const QPoint rest = topCardPlace();
    messages.clear();
    QMap<QString, QRect> places;
    const QString made = createThroughTheQuestion([&](QDialog* dialog) {
        ASSERT_FALSE(dialog->frameGeometry().contains(rest)) << "the window manager put the question over the list";
        // Over the question first, as a hand that went to read it.
        ASSERT_TRUE(pointTo(dialog->geometry().center()));
        ASSERT_TRUE(pointTo(rest)) << "the pointer never came to the list";
        places = cardPlaces();
    });
    ASSERT_FALSE(made.isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
    EXPECT_TRUE(panel()->isPointerOverList()) << "the list never learnt that the pointer rests on it";
    expectUnmoved(places);
    expectShownOnceThePointerLeaves(made, away);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// The real pointer rests on a long list, and another program takes the pointer (a grab, as a popup
// or a screen tool does) and lets it go: the list hears a leave and an enter, yet the pointer never
// moved. No card moves, whether the new card ("+") came before the grab or during it; it waits at
// the foot until a real move takes the pointer off the list, and then comes into view.
TEST_F(DialogsUnderWindowManager, DISABLED_TheListHoldsStillWhileAnotherProgramHoldsThePointer)
{
    fillTheList();
    QWidget* viewport = list()->viewport();
    const QPoint away = controller->browserWindow().centerViewPanel()->mapToGlobal(QPoint(40, 40));
    // The other program's window: small, far from the list and the pointer.
    const QPoint corner = controller->browserWindow().centerViewPanel()->mapToGlobal(QPoint(120, 120));
    for (const bool cardDuringGrab : {false, true}) {
        SCOPED_TRACE(cardDuringGrab ? "the new card came while the pointer was taken"
                                    : "the new card came before the pointer was taken");
        ASSERT_TRUE(pointTo(away));
        ASSERT_TRUE(waitUntil([&] { return !panel()->isPointerOverList() && !panel()->isLayoutHeld(); }));
        ASSERT_TRUE(pointTo(topCardPlace()));
        ASSERT_TRUE(waitUntil([&] { return panel()->isPointerOverList(); })) << "the list never had the pointer";
        const QMap<QString, QRect> places = cardPlaces();
        ViewWatch crossings(viewport);
        const unsigned long other = screen.openWindow({corner.x(), corner.y(), 24, 24});
        const auto closeOther = qScopeGuard([&] {
            screen.ungrabPointer();
            screen.closeWindow(other);
        });
        QString made;
        if (!cardDuringGrab)
            made = create(7);
        ASSERT_TRUE(screen.grabPointer(other)) << "the server gave the pointer to no one";
        ASSERT_TRUE(waitUntil([&] { return crossings.leaves > 0; })) << "the list never heard the pointer taken";
        if (cardDuringGrab)
            made = create(7);
        ASSERT_FALSE(made.isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
        QCoreApplication::processEvents();
        expectUnmoved(places, "while another program held it");
        screen.ungrabPointer();
        ASSERT_TRUE(waitUntil([&] { return crossings.enters > 0; })) << "the list never heard the pointer given back";
        QCoreApplication::processEvents();
        expectUnmoved(places, "once it was given back");
        EXPECT_TRUE(panel()->isPointerOverList()) << "the list takes a pointer that never moved to be gone";
        expectShownOnceThePointerLeaves(made, away);
        EXPECT_EQ(panel()->cardRow(made), 0) << "the closed-up list does not give the new card first";
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// "+"'s question laid over the list, the real pointer resting on it there, and a window of another
// program comes over that place just before OK closes the question, as the window manager's frame
// of the closed question can stay there for a moment: no window of ours under the pointer then
// says nothing of whether the pointer is on the list. The new card waits at the foot, no card
// moved, until the window system tells: the window goes and the pointer rests on the list; or the
// pointer moves from it onto another part of the main window, and the list closes up with the new
// card in view.
TEST_F(DialogsUnderWindowManager, DISABLED_TheListHoldsStillWhileAnotherWindowLiesOverItAsAQuestionCloses)
{
    fillTheList();
    QWidget* viewport = list()->viewport();
    const QPoint away = controller->browserWindow().centerViewPanel()->mapToGlobal(QPoint(40, 40));
    for (const bool coverGoesFirst : {true, false}) {
        SCOPED_TRACE(coverGoesFirst ? "the other window goes, then the pointer" : "the pointer goes, the other window stays");
        ASSERT_TRUE(pointTo(away));
        ASSERT_TRUE(waitUntil([&] { return !panel()->isPointerOverList() && !panel()->isLayoutHeld(); }));
        const QPoint rest = topCardPlace();
        const QMap<QString, QRect> places = cardPlaces();
        unsigned long other = 0;
        const auto closeOther = qScopeGuard([&] {
            if (other)
                screen.closeWindow(other);
        });
        const QString made = createThroughTheQuestion([&](QDialog* dialog) {
            dialog->move(dialog->pos() + rest - dialog->frameGeometry().center());
            ASSERT_TRUE(waitUntil([&] {
                QWidget* under = QApplication::widgetAt(rest);
                return under && under->window() == dialog;
            })) << "the question never lay over the list";
            ASSERT_TRUE(pointTo(rest));
            other = screen.openWindow({rest.x() - 60, rest.y() - 40, 120, 80});
            ASSERT_TRUE(waitUntil([&] { return !QApplication::widgetAt(rest); })) << "the other window never came";
        });
        ASSERT_FALSE(made.isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
        QCoreApplication::processEvents();
        expectUnmoved(places, "with the other window over it");
        if (coverGoesFirst) {
            screen.closeWindow(std::exchange(other, 0));
            ASSERT_TRUE(waitUntil([&] { return QApplication::widgetAt(rest) == viewport; }));
            QCoreApplication::processEvents();
            expectUnmoved(places, "once the other window went");
            EXPECT_TRUE(panel()->isPointerOverList()) << "the list takes the pointer resting on it to be gone";
        }
        expectShownOnceThePointerLeaves(made, away);
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// "+"'s question laid over a card's toggle, the real pointer resting there, closed by Escape: the
// hand never aimed at the question there, and a real click at the same place acts on the toggle.
TEST_F(DialogsUnderWindowManager, DISABLED_AClickWhereTheQuestionClosedByEscapeRestedActsAtOnce)
{
    const QString id = create(7);
    ASSERT_FALSE(id.isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
    ASSERT_FALSE(rectsOf(id).toggleRect.isNull()) << "the card has no toggle";
    const QPoint place = list()->viewport()->mapToGlobal(rectsOf(id).toggleRect.center());
    const auto expanded = [&] { return indexOf(id).data(CardExpandedRole).toBool(); };
    const bool wasExpanded = expanded();
    useSeam(false);
    const QStringList before = ids();
    PointerWatch watch;
    bool closed = false;
    const auto over = std::make_shared<bool>(false);
    whenShown<QDialog>(
        questionShown,
        [&](QDialog* dialog) {
            dialog->move(dialog->pos() + place - dialog->frameGeometry().center());
            ASSERT_TRUE(waitUntil([&] {
                QWidget* under = QApplication::widgetAt(place);
                return under && under->window() == dialog;
            })) << "the question never lay over the toggle";
            ASSERT_TRUE(pointTo(place));
            ASSERT_TRUE(movedOnto(watch, place)) << "the question never had the pointer";
            QTest::keyClick(dialog, Qt::Key_Escape);
            closed = !dialog->isVisible();
        },
        over);
    QTest::mouseClick(panel()->createSegmentationButton(), Qt::LeftButton);
    *over = true;
    ASSERT_TRUE(closed) << "Escape did not close the question";
    ASSERT_EQ(ids(), before) << "Escape made a segmentation";

    const auto click = [&] {
        const int released = watch.releases;
        screen.click(place.x(), place.y());
        return waitUntil([&] { return watch.releases > released; });
    };
    ASSERT_TRUE(click()) << "the click never reached the program";
    EXPECT_TRUE(waitUntil([&] { return expanded() != wasExpanded; })) << "a click after Escape did not act";
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// How a dialog was closed, by the real pointer or by real keys.
enum class ClosedBy { Ok, Return, Escape, AltF4 };

const char* nameOf(ClosedBy way)
{
    switch (way) {
    case ClosedBy::Ok:
        return "a click on its OK";
    case ClosedBy::Return:
        return "Return";
    case ClosedBy::Escape:
        return "Escape";
    case ClosedBy::AltF4:
        return "Alt+F4";
    }
    return "";
}

// A click is aimed at a dialog's control only when the pointer gave it there: a dialog closed by a
// key (the window manager's Alt+F4 too) leaves the place under a pointer that merely rested on it
// to what lies there now.
bool closedByThePointer(ClosedBy way)
{
    return way == ClosedBy::Ok;
}

// The labelled voxels of a segmentation's stored file, read with nibabel: how many, and their mean
// place in the patient's (DICOM) coordinates from the file's own affine.
struct StoredPaint {
    int voxels = 0;
    std::array<double, 3> centre{};
};

std::optional<StoredPaint> storedPaint(const QString& segmentationId)
{
    QProcess read;
    read.start(velmora::test::debianPython(),
               {QStringLiteral("-c"),
                QStringLiteral("import nibabel, numpy, sys\n"
                               "image = nibabel.load(sys.argv[1])\n"
                               "at = numpy.argwhere(numpy.asanyarray(image.dataobj) != 0)\n"
                               "ras = nibabel.affines.apply_affine(image.affine, at).mean(axis=0) if len(at) else [0, 0, 0]\n"
                               "print(len(at), -ras[0], -ras[1], ras[2])"),
                Service::persistentLabelmapPathForSegmentation(segmentationId)});
    if (!read.waitForFinished(120000) || read.exitCode() != 0)
        return std::nullopt;
    const QStringList words = QString::fromUtf8(read.readAllStandardOutput()).simplified().split(u' ');
    if (words.size() != 4)
        return std::nullopt;
    return StoredPaint{words[0].toInt(), {words[1].toDouble(), words[2].toDouble(), words[3].toDouble()}};
}

class ClicksAfterADialog : public DialogsUnderWindowManager {
protected:
    // Busy processes beside the program for as long as the test runs.
    static constexpr int kBusyProcesses = 3;
    std::vector<std::unique_ptr<QProcess>> load;

    void SetUp() override
    {
        DialogsUnderWindowManager::SetUp();
        if (HasFatalFailure())
            return;
        for (int i = 0; i < kBusyProcesses; ++i) {
            auto busy = std::make_unique<QProcess>();
            busy->setStandardOutputFile(QProcess::nullDevice());
            // Bounded by itself too, should the test end without its tear-down.
            busy->start(QStringLiteral("timeout"), {QStringLiteral("900"), QStringLiteral("yes")});
            ASSERT_TRUE(busy->waitForStarted(10000));
            load.push_back(std::move(busy));
        }
    }

    void TearDown() override
    {
        // Asked to end, so that `timeout` ends its `yes` too.
        for (auto& busy : load) {
            busy->terminate();
            if (!busy->waitForFinished(10000))
                busy->kill();
        }
        DialogsUnderWindowManager::TearDown();
    }

    // Closes the dialog the way named; `control` is where its OK is.
    void close(QDialog* dialog, ClosedBy way, const QPoint& control)
    {
        switch (way) {
        case ClosedBy::Ok:
            screen.click(control.x(), control.y());
            break;
        case ClosedBy::Return:
            ASSERT_TRUE(screen.key("Return"));
            break;
        case ClosedBy::Escape:
            ASSERT_TRUE(screen.key("Escape"));
            break;
        case ClosedBy::AltF4:
            ASSERT_TRUE(screen.key("Alt_L+F4"));
            break;
        }
        ASSERT_TRUE(waitUntil([&] { return !dialog->isVisible(); })) << nameOf(way) << " did not close the dialog";
    }

    // "+" clicked by the real pointer, its question laid so that OK lies at the place (or left where
    // it came, the place then taken from it), the pointer resting there, closed the way named.
    void askAndClose(PointerWatch& watch, QPoint& place, ClosedBy way, bool whereShown)
    {
        bool closed = false;
        const auto over = std::make_shared<bool>(false);
        whenShown<QDialog>(
            [](QDialog* dialog) {
                auto* button = dialog->findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton"));
                return button && button->isVisible();
            },
            [&](QDialog* dialog) {
                auto* button = dialog->findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton"));
                const auto control = [&] { return onScreen(button); };
                const auto putControlAtPlace = [&] { dialog->move(dialog->pos() + place - control()); };
                if (whereShown)
                    place = control();
                else
                    putControlAtPlace();
                // Where Qt has it once the window manager moved it (a window manager that places the
                // window as it maps it may undo a move made before: made again); a click that misses
                // it leaves the question open, which the test tells.
                ASSERT_TRUE(waitUntil([&] {
                    if (control() == place)
                        return true;
                    if (!whereShown)
                        putControlAtPlace();
                    return false;
                })) << "OK never lay where it was put";
                // Left where it came, the window manager may still place it after it showed: the
                // place follows OK until a move there reached the question.
                const auto target = [&] {
                    if (whereShown)
                        place = control();
                    return place;
                };
                ASSERT_TRUE(pointTo(target()));
                ASSERT_TRUE(movedOnto(watch, target)) << "the question never had the pointer";
                close(dialog, way, place);
                closed = !dialog->isVisible();
            },
            over);
        // "+" clicked by the real pointer.
        ASSERT_TRUE(waitUntil([&] { return panel()->createSegmentationButton()->isEnabled(); }));
        const QPoint plus = shownCentreOf(panel()->createSegmentationButton());
        ASSERT_FALSE(plus.isNull()) << "\"+\" is not shown";
        screen.click(plus.x(), plus.y());
        ASSERT_TRUE(waitUntil([&] { return *over && !QApplication::activeModalWidget(); })) << "the question never came";
        *over = true;
        ASSERT_TRUE(closed) << "the question did not close";
    }

    // The centre of the widget on the screen once the window shows the widget there and the layout
    // holds it there from one turn of the event loop to the next (a panel just shown may move it);
    // a null point when it never does.
    static QPoint shownCentreOf(QWidget* widget)
    {
        QPoint centre;
        std::optional<QPoint> before;
        const bool shown = waitUntil([&] {
            centre = widget->mapToGlobal(widget->rect().center());
            QWidget* under = widget->isVisible() ? QApplication::widgetAt(centre) : nullptr;
            const bool there = under && (under == widget || widget->isAncestorOf(under));
            const bool held = there && before == centre;
            before = there ? std::optional<QPoint>(centre) : std::nullopt;
            return held;
        });
        return shown ? centre : QPoint();
    }

    // The real click at the place, returned once the program has its release.
    bool clickAt(PointerWatch& watch, const QPoint& place)
    {
        const int released = watch.releases;
        screen.click(place.x(), place.y());
        return waitUntil([&] { return watch.releases > released; });
    }

    // The real pointer away from the place and back, once the program has seen both moves.
    bool awayAndBack(PointerWatch& watch, const QPoint& place)
    {
        const QPoint away = place + QPoint(8, 0);
        screen.pointTo(away.x(), away.y());
        if (!waitUntil([&] { return watch.lastMove == away; }))
            return false;
        screen.pointTo(place.x(), place.y());
        return waitUntil([&] { return watch.lastMove == place; });
    }
};

// "+"'s question (drawn without a window manager's frame), its OK over the image, the brush chosen:
// closed by a click on OK, the clicks at the same place after a pause, the pointer still and nudged
// by a pixel, paint nothing (nor reach the image) until the pointer has moved away; closed by a key
// (Return, Escape, the window manager's Alt+F4) with the pointer resting there, the first click,
// with no move before it, paints as it would had no question come. Every paint is a whole disc
// centred where the pointer is, read back from the stored label map with nibabel, as large as one
// painted after a move. Once where the program put the question, else laid so OK is over another
// part of the image. Busy processes beside the program.
TEST_F(ClicksAfterADialog, DISABLED_AClickAfterTheQuestionOverTheImageActsAsTheHandMeantIt)
{
    QWidget* brushButton =
        controller->browserWindow().centerViewPanel()->toolPanelWidget()->buttonForTool(QStringLiteral("brush"));
    ASSERT_NE(brushButton, nullptr);
    ASSERT_FALSE(create(1).isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
    PointerWatch watch;
    ASSERT_TRUE(clickAt(watch, brushButton->mapToGlobal(brushButton->rect().center())));
    ASSERT_TRUE(waitUntil([] {
        auto* group = render::tools::ToolGroupManager::instance().getToolGroupForViewport(QStringLiteral("stack-1-1"));
        return group && group->getActivePrimaryMouseButtonTool() == QStringLiteral("Brush");
    })) << "the brush was not chosen";
    // A brush small beside the image (21.6 x 32 mm), so that a disc shows where it lies.
    constexpr double kRadius = 2.0;
    render::tools::utilities::segmentation::setBrushSizeForToolGroup(QStringLiteral("default"), int(kRadius));
    const auto restoreBrush = qScopeGuard(
        [] { render::tools::utilities::segmentation::clearBrushSizeForToolGroup(QStringLiteral("default")); });
    auto* viewport = RenderingEngine::instance()->getViewport(QStringLiteral("stack-1-1"));
    ASSERT_NE(viewport, nullptr);
    // A disc of the radius on the image's 0.6 x 0.8 mm pixels.
    const int discVoxels = int(M_PI * kRadius * kRadius / (0.6 * 0.8));
    struct Case {
        ClosedBy way;
        int pauseMs;     // the hand's pause before the click
        bool whereShown; // the question where the program and the window manager put it
    };
    const Case cases[] = {{ClosedBy::Ok, 600, true},      {ClosedBy::Ok, 2000, false},   {ClosedBy::Return, 600, false},
                          {ClosedBy::Escape, 600, false}, {ClosedBy::AltF4, 1000, false}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("closed by ") + nameOf(c.way) + ", clicked again after " + std::to_string(c.pauseMs)
                     + " ms" + (c.whereShown ? ", the question where it came" : ""));
        QPoint place = viewport->mapToGlobal(
            QPoint(viewport->width() / 2 - 90 + 60 * (round % 4), viewport->height() / 2 - 60 + 80 * (round / 4)));
        ++round;
        const bool made = c.way == ClosedBy::Ok || c.way == ClosedBy::Return;
        if (!made) {
            // The click paints into a segmentation of its own, empty before it.
            useSeam(true);
            ASSERT_FALSE(create(1).isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
        }
        useSeam(false);
        const QStringList before = ids();
        ASSERT_NO_FATAL_FAILURE(askAndClose(watch, place, c.way, c.whereShown));
        ASSERT_TRUE(waitUntil([&] { return ids().size() == before.size() + (made ? 1 : 0) && !panel()->isProcessing(); }))
            << (made ? "no segmentation was made" : "a segmentation was made");
        const auto active = [] {
            const auto shown = seg::SegmentationStateManager::instance().getActiveSegmentation(QStringLiteral("stack-1-1"));
            return shown ? shown->segmentationId : QString();
        };
        if (made)
            ASSERT_TRUE(waitUntil([&] { return !before.contains(active()); })) << "the new segmentation is not shown";
        {
            QMainWindow& window = controller->browserWindow();
            ASSERT_EQ(window.childAt(window.mapFromGlobal(place)), viewport) << "the place is not over the image";
        }
        const QString id = active();
        ASSERT_FALSE(id.isEmpty());
        const auto voxels = [&] {
            const QList<int>* map = seg::SegmentationStateManager::instance().volumeLabelmapScalarData(id);
            return map ? map->size() - map->count(0) : -1;
        };
        ASSERT_EQ(voxels(), 0) << "the segmentation to paint into holds paint already";
        // Where the image under the place lies in the patient.
        const auto pointed = viewport->canvasToWorld(QPointF(viewport->mapFromGlobal(place)));
        ASSERT_TRUE(pointed.has_value());
        ViewWatch view(viewport);
        QTest::qWait(c.pauseMs);
        ASSERT_TRUE(clickAt(watch, place)) << "the click never reached the program";
        if (closedByThePointer(c.way)) {
            ASSERT_TRUE(clickAt(watch, place + QPoint(1, 0)));
            QCoreApplication::processEvents();
            EXPECT_EQ(view.presses, 0) << "a press where OK was reached the image";
            EXPECT_EQ(voxels(), 0) << "a click where OK was painted";
            ASSERT_TRUE(awayAndBack(watch, place));
            ASSERT_TRUE(clickAt(watch, place));
        }
        EXPECT_EQ(view.presses, 1) << "the click the hand meant did not reach the image";
        if (!closedByThePointer(c.way))
            EXPECT_EQ(view.movesBeforePress, 0) << "the image had a pointer move before the press";
        ASSERT_TRUE(waitUntil([&] { return voxels() > 0; })) << "the click the hand meant painted nothing";
        ASSERT_TRUE(Service::instance().waitForLabelmapSaves(60000));
        const auto stored = storedPaint(id);
        ASSERT_TRUE(stored.has_value()) << "nibabel read no label map";
        EXPECT_EQ(stored->voxels, voxels()) << "the stored file holds other paint than the cell";
        EXPECT_NEAR(stored->voxels, discVoxels, discVoxels / 5) << "no whole disc of the brush's radius was painted";
        // Within a pixel (0.8 mm) of the pointer in the image's plane, on the slice shown.
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(stored->centre[axis], (*pointed)[axis], 0.8) << "the disc lies off the pointer along axis " << axis;
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

// "View DICOM Tags" clicked by the real pointer, its (modeless) dialog laid over the button under
// the resting pointer: closed by Escape, a click where the pointer rests, and one after a nudge of
// 2 px, each open the dialog again; closed by a click on its OK lying over the button, a click at
// the same place acts on nothing until the pointer has moved away and back. Closed by the window
// manager's close button on its frame, laid over the image with the brush chosen: a click where
// that button was paints nothing until the pointer has moved away and back. Busy processes beside
// the program.
TEST_F(ClicksAfterADialog, DISABLED_TheTagButtonAnswersEveryClickTheHandMeans)
{
    using app::standalone::ui::StandaloneDicomTagDialog;
    const QString segmentation = create(1);
    ASSERT_FALSE(segmentation.isEmpty()) << "\"+\" made nothing: " << messages.join('\n').toStdString();
    PointerWatch watch;
    QWidget* brushButton =
        controller->browserWindow().centerViewPanel()->toolPanelWidget()->buttonForTool(QStringLiteral("brush"));
    ASSERT_NE(brushButton, nullptr);
    ASSERT_TRUE(clickAt(watch, brushButton->mapToGlobal(brushButton->rect().center())));
    ASSERT_TRUE(waitUntil([] {
        auto* group = render::tools::ToolGroupManager::instance().getToolGroupForViewport(QStringLiteral("stack-1-1"));
        return group && group->getActivePrimaryMouseButtonTool() == QStringLiteral("Brush");
    })) << "the brush was not chosen";
    StandaloneRightPanel* right = controller->browserWindow().rightPanel();
    right->selectTab(StandaloneRightPanel::kInfoTab);
    QPushButton* button = right->infoPanelView()->dicomTagsButton();
    ASSERT_NE(button, nullptr);
    const QPoint place = shownCentreOf(button);
    ASSERT_FALSE(place.isNull()) << "the button is not shown";
    const auto shown = []() -> StandaloneDicomTagDialog* {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = dynamic_cast<StandaloneDicomTagDialog*>(widget);
            if (dialog && dialog->isVisible() && dialog->windowHandle() && dialog->windowHandle()->isExposed())
                return dialog;
        }
        return nullptr;
    };
    // The dialog opened by a click at `click`, laid so that the point `at` gives of it lies at
    // `target`, the pointer resting there and the dialog taking the keys.
    const auto openOver = [&](const QPoint& click, const std::function<QPoint(QDialog*)>& at,
                              const QPoint& target) -> QPointer<QDialog> {
        if (!clickAt(watch, click)) {
            ADD_FAILURE() << "the click never reached the program";
            return nullptr;
        }
        if (!waitUntil([&] { return shown() != nullptr; })) {
            ADD_FAILURE() << "no dialog came";
            return nullptr;
        }
        QElapsedTimer sinceClick;
        sinceClick.start();
        QPointer<QDialog> dialog(shown());
        const auto lay = [&] { dialog->move(dialog->pos() + target - at(dialog)); };
        lay();
        if (!waitUntil([&] {
                if (!dialog || at(dialog) == target)
                    return true;
                lay();
                return false;
            })
            || !dialog) {
            ADD_FAILURE() << "the dialog never lay where it was put";
            return nullptr;
        }
        if (!pointTo(target)) {
            ADD_FAILURE() << "the pointer never came to the dialog";
            return nullptr;
        }
        if (!waitUntil([&] { return dialog && dialog->isActiveWindow(); })) {
            ADD_FAILURE() << "the dialog never took the keys";
            return nullptr;
        }
        // The hand's pause before it clicks on the dialog: a press within the double-click time
        // would be the opening click's second, which the dialog does not take.
        QTest::qWait(std::max<int>(0, QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100 - int(sinceClick.elapsed())));
        return dialog;
    };
    const auto centre = [](QDialog* dialog) { return dialog->frameGeometry().center(); };
    const auto ok = [](QDialog* dialog) {
        QPushButton* okButton = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        return onScreen(okButton);
    };

    // Closed for the program and gone from the screen at the point: under load the window manager
    // can keep the closed dialog's frame there for a moment, and a click then goes to the frame.
    const auto goneFrom = [&](const QPoint& at) {
        return waitUntil([&] {
            QWidget* under = QApplication::widgetAt(at);
            return !shown() && under && under->window() == &controller->browserWindow();
        });
    };

    // Closed by Escape: the click where the pointer rests, then one nudged by 2 px, open it again.
    QPointer<QDialog> dialog = openOver(place, centre, place);
    ASSERT_TRUE(dialog) << "the first click opened no dialog over the button";
    for (const QPoint& nudge : {QPoint(0, 0), QPoint(2, 0)}) {
        SCOPED_TRACE("closed by Escape, clicked again " + std::string(nudge.isNull() ? "where the pointer rests" : "2 px on"));
        ASSERT_TRUE(waitUntil([&] { return watch.lastMove == place; })) << "the dialog never had the pointer";
        ASSERT_TRUE(screen.key("Escape"));
        ASSERT_TRUE(goneFrom(place + nudge)) << "Escape did not close the dialog";
        dialog = openOver(place + nudge, centre, place);
        ASSERT_TRUE(dialog) << "the click the hand meant opened nothing";
    }

    // Closed by a click on its OK over the button: the click at the same place acts on nothing.
    {
        SCOPED_TRACE("closed by a click on its OK");
        ASSERT_TRUE(screen.key("Escape"));
        ASSERT_TRUE(waitUntil([&] { return !shown(); }));
        dialog = openOver(place, ok, place);
        ASSERT_TRUE(dialog) << "no dialog with its OK over the button";
        ASSERT_TRUE(clickAt(watch, place));
        ASSERT_TRUE(goneFrom(place)) << "OK did not close the dialog";
        ViewWatch presses(button);
        ASSERT_TRUE(clickAt(watch, place)) << "the click never reached the program";
        QCoreApplication::processEvents();
        EXPECT_EQ(presses.presses, 0) << "a press where OK was reached the button";
        EXPECT_EQ(shown(), nullptr) << "a press where OK was opened the dialog";
        ASSERT_TRUE(awayAndBack(watch, place));
        ASSERT_TRUE(clickAt(watch, place));
        EXPECT_EQ(presses.presses, 1) << "a click once the pointer moved did not reach the button";
        EXPECT_TRUE(waitUntil([&] { return shown() != nullptr; })) << "a click once the pointer moved opened nothing";
    }

    // Closed by the close button on its frame, laid over the image: the click there paints nothing.
    {
        SCOPED_TRACE("closed by the window manager's close button over the image");
        ASSERT_TRUE(screen.key("Escape"));
        ASSERT_TRUE(waitUntil([&] { return !shown(); }));
        auto* viewport = RenderingEngine::instance()->getViewport(QStringLiteral("stack-1-1"));
        ASSERT_NE(viewport, nullptr);
        const QPoint image = viewport->mapToGlobal(QPoint(viewport->width() / 2, viewport->height() / 2));
        const auto closeButton = [this](QDialog* shownDialog) {
            const auto rect = screen.frameCloseButtonOf(shownDialog->winId());
            return rect.valid() ? QPoint(rect.centreX(), rect.centreY()) : QPoint();
        };
        dialog = openOver(place, closeButton, image);
        ASSERT_TRUE(dialog) << "no dialog with the close button of its frame over the image";
        // The frame is the window manager's: the program sees neither the press nor the release.
        screen.click(image.x(), image.y());
        ASSERT_TRUE(goneFrom(image)) << "the close button did not close the dialog";
        QMainWindow& window = controller->browserWindow();
        ASSERT_EQ(window.childAt(window.mapFromGlobal(image)), viewport) << "the place is not over the image";
        const auto voxels = [&] {
            const QList<int>* map = seg::SegmentationStateManager::instance().volumeLabelmapScalarData(segmentation);
            return map ? map->size() - map->count(0) : -1;
        };
        ASSERT_EQ(voxels(), 0);
        ViewWatch view(viewport);
        ASSERT_TRUE(clickAt(watch, image)) << "the click never reached the program";
        ASSERT_TRUE(clickAt(watch, image + QPoint(1, 0)));
        QCoreApplication::processEvents();
        EXPECT_EQ(view.presses, 0) << "a press where the close button was reached the image";
        EXPECT_EQ(voxels(), 0) << "a press where the close button was painted";
        ASSERT_TRUE(awayAndBack(watch, image));
        ASSERT_TRUE(clickAt(watch, image));
        EXPECT_EQ(view.presses, 1) << "a click once the pointer moved did not reach the image";
        EXPECT_TRUE(waitUntil([&] { return voxels() > 0; })) << "a click once the pointer moved painted nothing";
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
}

TEST(DialogsUnderWindowManagerGl, TheListHoldsStillForThePointerRestingOnItWhenTheFileDialogCloses)
{
    velmora::test::gl::runOnADisplayOfItsOwn(QStringLiteral(
        "DialogsUnderWindowManager.DISABLED_TheListHoldsStillForThePointerRestingOnItWhenTheFileDialogCloses"));
}

TEST(DialogsUnderWindowManagerGl, ANewCardMadeUnderARestingPointerComesIntoViewWhenThePointerLeaves)
{
    velmora::test::gl::runOnADisplayOfItsOwn(QStringLiteral(
        "DialogsUnderWindowManager.DISABLED_ANewCardMadeUnderARestingPointerComesIntoViewWhenThePointerLeaves"));
}

TEST(DialogsUnderWindowManagerGl, TheListHoldsStillWhileAnotherProgramHoldsThePointer)
{
    velmora::test::gl::runOnADisplayOfItsOwn(
        QStringLiteral("DialogsUnderWindowManager.DISABLED_TheListHoldsStillWhileAnotherProgramHoldsThePointer"));
}

TEST(DialogsUnderWindowManagerGl, TheListHoldsStillWhileAnotherWindowLiesOverItAsAQuestionCloses)
{
    velmora::test::gl::runOnADisplayOfItsOwn(QStringLiteral(
        "DialogsUnderWindowManager.DISABLED_TheListHoldsStillWhileAnotherWindowLiesOverItAsAQuestionCloses"));
}

TEST(DialogsUnderWindowManagerGl, AClickWhereTheQuestionClosedByEscapeRestedActsAtOnce)
{
    velmora::test::gl::runOnADisplayOfItsOwn(QStringLiteral(
        "DialogsUnderWindowManager.DISABLED_AClickWhereTheQuestionClosedByEscapeRestedActsAtOnce"));
}

} // namespace

namespace {
TEST(DialogsUnderWindowManagerGl, AClickAfterTheQuestionOverTheImageActsAsTheHandMeantIt)
{
    velmora::test::gl::runOnADisplayOfItsOwn(
        QStringLiteral("ClicksAfterADialog.DISABLED_AClickAfterTheQuestionOverTheImageActsAsTheHandMeantIt"));
}

TEST(DialogsUnderWindowManagerGl, TheTagButtonAnswersEveryClickTheHandMeans)
{
    velmora::test::gl::runOnADisplayOfItsOwn(
        QStringLiteral("ClicksAfterADialog.DISABLED_TheTagButtonAnswersEveryClickTheHandMeans"));
}
} // namespace
