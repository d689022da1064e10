// The 3D volume window on a volume whose ray cast takes far longer than a GUI turn on software GL
// (256 x 256 x 200 shorts): the GUI thread keeps answering while the volume's picture is drawn,
// the spinner stays until the picture is shown, and the picture is the volume; a preset and a drag
// with the mouse each bring a new picture. Nothing here is timed: the GUI's turns are counted while
// a picture is outstanding; the longest GUI pause is printed for the reader. A picture is waited
// for as long as it is being drawn: on a busy machine a software frame takes minutes.

#include "gl_test_support.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/events/render_events.h"
#include "render/core/volume_viewport_3d.h"
#include "render/core/vtk_host_widget.h"
#include "support/future_wait.h"
#include "support/gui_turns.h"
#include "support/render_fixtures.h"
#include "ui/volume_3d_viewport_widget.h"
#include "ui/volume_3d_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <vtkCamera.h>
#include <vtkImageData.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

using velmora::test::waitUntil;
using velmora::test::waitUntilWhileWorking;

namespace {

constexpr int kColumns = 256;
constexpr int kRows = 256;
constexpr int kSlices = 200;

// The voxels of a bone ball of radius 45 mm in water, centred on voxel (150, 128, 100): a run of
// bone per row, so that the 13 million voxels cost no call each.
std::vector<short> largeBall()
{
    std::vector<short> voxels(std::size_t(kColumns) * kRows * kSlices, 0);
    for (int k = 0; k < kSlices; ++k)
        for (int j = 0; j < kRows; ++j) {
            const double across = 45.0 * 45.0 - std::pow((j - 128) * 0.8, 2) - std::pow((k - 100) * 1.0, 2);
            if (across <= 0)
                continue;
            const double half = std::sqrt(across) / 0.8; // in voxels along the row
            const int first = std::max(0, int(std::floor(150 - half)) + 1);
            const int last = std::min(kColumns - 1, int(std::ceil(150 + half)) - 1);
            if (first <= last)
                std::fill_n(voxels.begin() + (std::size_t(k) * kRows + j) * kColumns + first, last - first + 1, short(1200));
        }
    return voxels;
}

// A bone ball in water, off the centre towards the patient's left, in a series volume of its own.
QString cacheLargeSeries()
{
    static const std::vector<short> ball = largeBall();
    const QString seriesId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    velmora::test::render::cacheShortVolume(render::cache::seriesVolumeId(seriesId), {kColumns, kRows, kSlices},
                                            {0.8, 0.8, 1.0}, ball);
    return seriesId;
}

// Paints of a widget while a condition holds: the spinner repaints only when the whole window can
// be put on screen, which a GUI thread sharing the rasteriser with the worker cannot do mid-frame.
class PaintsWhile : public QObject {
public:
    PaintsWhile(QWidget* widget, std::function<bool()> when)
        : condition(std::move(when))
    {
        widget->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && condition())
            ++count;
        return false;
    }

private:
    std::function<bool()> condition;
};

bool differs(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 30;
}

} // namespace

TEST(Volume3DResponsiveGl, ALargeVolumeIsDrawnOffTheGuiThreadWhileTheWindowAnswers)
{
    const QString series = cacheLargeSeries();
    Volume3DWindow window(nullptr);
    // Smaller than the window opens: its three pictures are cast in software ray by ray, and at this
    // size each still lasts far longer than the turns and repaints counted while it is drawn.
    window.resize(640, 500);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    Volume3DViewportWidget* view = window.viewportWidget();
    VolumeViewport3D* viewport = view->volumeViewport();
    ASSERT_NE(viewport, nullptr);

    int frames = 0;
    bool spinnerAtFirstFrame = false;
    auto rendered = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent&) {
            if (++frames == 1)
                spinnerAtFirstFrame = view->loadingSpinner()->isVisible();
        });

    // Turns of the GUI thread taken while the viewport waits for a picture, seen every 5 ms: a
    // timer of no interval would keep the GUI thread busy, taking the core the picture is drawn on.
    velmora::test::GuiTurns turns(5, [viewport] { return viewport->isFramePending(); });
    PaintsWhile spinnerPaints(view->loadingSpinner(), [viewport] { return viewport->isFrameBeingDrawn(); });
    window.updateVolumeData(series, {QStringLiteral("cached:unused")});
    ASSERT_TRUE(waitUntil([&] { return viewport->volumeActor() != nullptr; }, 30000)) << "the volume never came";
    ASSERT_TRUE(viewport->drawsVolumeOffThread()) << "this machine's OpenGL draws on other threads; the viewport did not";
    EXPECT_TRUE(view->loadingSpinner()->isVisible()) << "the spinner went before the picture came";
    ASSERT_TRUE(waitUntilWhileWorking([&] { return !view->loadingSpinner()->isVisible(); }))
        << "the spinner never went";
    EXPECT_FALSE(viewport->isFramePending());
    EXPECT_EQ(frames, 1);
    EXPECT_TRUE(spinnerAtFirstFrame) << "the spinner must cover the window until the picture is shown";
    EXPECT_GE(turns.counted, 5) << "the GUI thread did not answer while the picture was drawn";
    EXPECT_GE(spinnerPaints.count, 3) << "the window was not repainted while the picture was drawn";
    EXPECT_TRUE(view->statusLine()->isHidden());
    std::printf("3D window opened on %dx%dx%d: %d GUI turns and %d spinner paints while the first picture was "
                "drawn, longest GUI pause %lld ms\n",
                kColumns, kRows, kSlices, turns.counted, spinnerPaints.count, static_cast<long long>(turns.longest));

    // The picture is the volume: the ball (left of the centre as seen from the front) is drawn
    // over the background, which shows in the corner.
    const QImage first = viewport->grabFramebuffer();
    velmora::test::gl::saveScreenshot(window.grab().toImage(), QStringLiteral("volume_3d_large_first"));
    const QPoint corner(5, 5);
    const QPoint ball(first.width() / 2, first.height() / 2);
    const QRgb background = first.pixel(corner);
    EXPECT_LT(qGray(background), 20);
    EXPECT_TRUE(differs(first.pixel(ball), background)) << "no volume at the centre of the picture";

    // A preset draws a new picture; the GUI answers meanwhile.
    const int framesBefore = frames;
    const int turnsBefore = turns.counted;
    view->presetSelector()->setCurrentText(QStringLiteral("CT-MIP"));
    EXPECT_TRUE(viewport->isFramePending());
    ASSERT_TRUE(waitUntilWhileWorking([&] { return frames > framesBefore && !viewport->isFramePending(); }));
    EXPECT_GT(turns.counted, turnsBefore);
    const QImage mip = viewport->grabFramebuffer();
    EXPECT_TRUE(differs(mip.pixel(ball), first.pixel(ball))) << "the preset's picture did not come";
    EXPECT_EQ(mip.pixel(corner), background);

    // A drag turns the camera at once; its picture follows.
    const double* before = viewport->renderer()->GetActiveCamera()->GetPosition();
    const std::array<double, 3> positionBefore{before[0], before[1], before[2]};
    const int framesBeforeDrag = frames;
    // While the turned picture is drawn the window keeps being repainted, as it is while the user
    // works in it: the repaints must reach the screen during the worker's draw, not after it.
    QWidget* panel = view->presetSelector();
    PaintsWhile panelPaints(panel, [viewport] { return viewport->isFrameBeingDrawn(); });
    QTimer repaint;
    repaint.setInterval(10);
    QObject::connect(&repaint, &QTimer::timeout, panel, [panel] { panel->update(); });
    repaint.start();
    const QPoint start = viewport->rect().center();
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, start);
    for (int step = 1; step <= 8; ++step)
        QTest::mouseMove(viewport, start + QPoint(step * 20, 0));
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, start + QPoint(160, 0));
    const double* after = viewport->renderer()->GetActiveCamera()->GetPosition();
    EXPECT_GT(std::hypot(after[0] - positionBefore[0], after[1] - positionBefore[1], after[2] - positionBefore[2]), 1.0)
        << "the drag did not turn the camera";
    EXPECT_TRUE(viewport->isFramePending());
    ASSERT_TRUE(waitUntilWhileWorking([&] { return frames > framesBeforeDrag && !viewport->isFramePending(); }));
    repaint.stop();
    EXPECT_GE(panelPaints.count, 3) << "the window was not repainted while the turned picture was drawn";
    std::printf("%d repaints of the preset selector while the turned picture was drawn\n", panelPaints.count);
    const QImage turned = viewport->grabFramebuffer();
    int changed = 0;
    for (int y = 0; y < turned.height(); y += 4)
        for (int x = 0; x < turned.width(); x += 4)
            changed += differs(turned.pixel(x, y), mip.pixel(x, y)) ? 1 : 0;
    EXPECT_GT(changed, 50) << "the turned camera's picture did not come";
    velmora::test::gl::saveScreenshot(window.grab().toImage(), QStringLiteral("volume_3d_large_turned"));

    render::cache::IImageVolumeCache::instance().removeVolumes({render::cache::seriesVolumeId(series)});
}

// A main window that holds a VTK view, as the viewer's does (so it is put on screen as the
// viewer's is), answers a hover while the 3D window's worker is in the middle of a software ray
// cast: each hover's repaint is painted and flushed before the frame is done, and the event loop
// turns meanwhile.
TEST(Volume3DResponsiveGl, OnSoftwareGlTheMainWindowAnswersAHoverWhileThePictureIsDrawn)
{
    QWidget mainWindow;
    mainWindow.resize(400, 300);
    auto* layout = new QVBoxLayout(&mainWindow);
    auto* button = new QPushButton(QStringLiteral("Settings"), &mainWindow);
    button->setAttribute(Qt::WA_Hover);
    layout->addWidget(button);
    layout->addWidget(new render::core::VtkHostWidget(&mainWindow), 1);
    ASSERT_TRUE(velmora::test::gl::showAndWait(mainWindow));
    PaintsWhile buttonPaints(button, [] { return true; });

    const QString series = cacheLargeSeries();
    Volume3DWindow window(nullptr);
    // As small as the other test's: the picture still lasts far longer than the hovers.
    window.resize(640, 500);
    window.move(mainWindow.geometry().right() + 20, 0);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    VolumeViewport3D* viewport = window.viewportWidget()->volumeViewport();
    velmora::test::GuiTurns turns(5, [viewport] { return viewport->isFrameBeingDrawn(); });
    window.updateVolumeData(series, {QStringLiteral("cached:unused")});
    ASSERT_TRUE(waitUntilWhileWorking([&] { return viewport->isFrameBeingDrawn(); }))
        << "the worker never began the picture";

    // Hovers on and off the button, each waited for until its repaint has been painted.
    int answered = 0;
    for (int hover = 0; hover < 6 && viewport->isFrameBeingDrawn(); ++hover) {
        const int paintsBefore = buttonPaints.count;
        QTest::mouseMove(hover % 2 == 0 ? static_cast<QWidget*>(button) : &mainWindow,
                         hover % 2 == 0 ? button->rect().center() : QPoint(2, mainWindow.height() - 2));
        if (hover % 2 == 0) {
            QEvent enter(QEvent::Enter);
            QApplication::sendEvent(button, &enter);
        }
        button->update();
        ASSERT_TRUE(waitUntilWhileWorking([&] { return buttonPaints.count > paintsBefore; }));
        answered += viewport->isFrameBeingDrawn() ? 1 : 0;
    }
    // The hovers may all be answered within a few turns; the loop goes on turning while it lasts.
    waitUntilWhileWorking([&] { return turns.counted >= 3 || !viewport->isFrameBeingDrawn(); });
    const int turnsWhileDrawn = turns.counted;
    ASSERT_TRUE(waitUntilWhileWorking([&] { return !viewport->isFramePending(); }));
    std::printf("while the 3D picture was drawn: %d of 6 hovers answered, %d GUI turns\n", answered, turnsWhileDrawn);
    EXPECT_GE(answered, 3) << "the main window did not answer while the picture was drawn";
    EXPECT_GE(turnsWhileDrawn, 3);
    render::cache::IImageVolumeCache::instance().removeVolumes({render::cache::seriesVolumeId(series)});
}

// Where the worker is not used (none allowed, as on a platform without threaded OpenGL, or
// surfaces drawn inside the visible volume), the volume is drawn on the GUI thread at once, as
// before: the frame is announced by render() itself and the picture holds the volume.
TEST(Volume3DResponsiveGl, WithoutTheWorkerTheVolumeIsDrawnAtOnceOnTheGuiThread)
{
    struct Case {
        const char* name;
        bool workerAllowed;
        bool surface;
    };
    const Case cases[] = {{"no worker", false, false}, {"surface in the volume", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeViewport3D::setDrawingOffThreadAllowed(c.workerAllowed);
        VolumeViewport3D viewport(QStringLiteral("standalone-volume-3d-fallback"), nullptr);
        viewport.resize(300, 300);
        ASSERT_TRUE(velmora::test::gl::showAndWait(viewport));
        int frames = 0;
        auto rendered = viewport.eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [&](const render::events::ImageRenderedEvent&) { ++frames; });

        const QString volumeId = QStringLiteral("fallback:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
        velmora::test::render::cacheShortVolume(volumeId, {64, 64, 64}, {1.0, 1.0, 1.0}, [](int i, int j, int k) {
            return short(std::hypot(i - 32.0, j - 32.0, k - 32.0) < 20.0 ? 1200 : -1000);
        });

        viewport.setVolumes({{volumeId}});
        // The volume alone went to the worker, if there is one; its picture is let come first.
        ASSERT_TRUE(waitUntilWhileWorking([&] { return !viewport.isFramePending(); }));
        if (c.surface) {
            render::polymorphicSegmentation::surface::SurfaceData corner;
            corner.segmentIndex = 1;
            corner.points = {0, 0, 0, 2, 0, 0, 0, 0, 2};
            corner.polys = {3, 0, 1, 2};
            viewport.addOrUpdateSegmentationSurface(QStringLiteral("seg"), corner, {1.0, 0.0, 0.0, 1.0});
        }
        frames = 0;
        viewport.render();
        EXPECT_EQ(frames, 1) << "the frame is announced by render() itself";
        EXPECT_FALSE(viewport.isFramePending());
        EXPECT_EQ(viewport.drawsVolumeOffThread(), c.workerAllowed);
        const QImage picture = viewport.grabFramebuffer();
        EXPECT_GT(qGray(picture.pixel(picture.width() / 2, picture.height() / 2)), 60) << "no volume in the picture";
        EXPECT_LT(qGray(picture.pixel(3, 3)), 20);
        render::cache::IImageVolumeCache::instance().removeVolumes({volumeId});
    }
    VolumeViewport3D::setDrawingOffThreadAllowed(true);
}
