// The MPR cells, their three-plane grid and the MPR page, on real viewports under Xvfb.

#include "gl_test_support.h"
#include "support/child_test.h"
#include "support/future_wait.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport.h"
#include "ui/center_playback_panel.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_orientation_overlay.h"
#include "services/language_service.h"
#include "ui/volume_viewport_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QPromise>
#include <QSlider>
#include <set>
#include <QUuid>

#include <vtkImageData.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

using render::cache::VolumeOrientation;
using SliceState = std::tuple<int, int, bool>;

namespace {

// An 8 x 8 x `slices` volume whose voxels hold their slice index, put in the volume cache.
QString cacheVolume(int slices)
{
    // VTK stores scalars with x running fastest, then y, then z, so one slice is 8 * 8 = 64
    // consecutive shorts and slice k starts at k * 64. Slice 3, for example, fills elements 192 to
    // 255 with the value 3.
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(8, 8, slices);
    image->SetSpacing(1.0, 1.0, 1.0);
    image->SetOrigin(0.0, 0.0, 0.0);
    image->AllocateScalars(VTK_SHORT, 1);
    auto* voxels = static_cast<short*>(image->GetScalarPointer());
    for (int k = 0; k < slices; ++k)
        for (int n = 0; n < 64; ++n)
            voxels[k * 64 + n] = short(k);
    render::cache::IImageVolume volume;
    // A fresh UUID per call keeps the id apart from volumes that earlier tests left in the shared
    // cache, so a cell cannot be handed an older volume of another depth.
    volume.volumeId = QStringLiteral("mprview:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    volume.imageData = image;
    // The geometry is written twice, in the vtkImageData and in these fields. Change both
    // together, or the record describes another volume than the voxels it carries.
    volume.dimensions = {8, 8, slices};
    volume.spacing = {1.0, 1.0, 1.0};
    volume.origin = {0.0, 0.0, 0.0};
    volume.direction = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Two bytes per short: 120 slices give 64 * 120 * 2 = 15360 bytes.
    volume.sizeInBytes = std::int64_t(64) * slices * 2;
    render::cache::IImageVolumeCache::instance().putVolume(volume);
    return volume.volumeId;
}

// Runs a fixed number of event-loop passes and does not wait for time to pass. That is enough for
// steps already queued; tests that depend on a timer or on rendering use waitUntil instead.
void settle(int turns = 4)
{
    for (int i = 0; i < turns; ++i)
        QApplication::processEvents();
}

// Clicks the middle of the widget. sendEvent delivers synchronously, so a callback the click
// triggers directly has run by the time this returns and the caller can check it without settling.
void pressOn(QWidget* widget)
{
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    // The buttons argument of a release holds what is still down afterwards, hence NoButton here,
    // while the press lists the left button in both places.
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// A missing overlay, a hidden one and one without a label all read as an empty string, so a
// comparison with an expected letter fails instead of crashing. isHidden looks at the widget's own
// state and not at whether its window is on screen.
QString markerText(QWidget* overlay)
{
    if (!overlay || overlay->isHidden())
        return QString();
    const QLabel* label = overlay->findChild<QLabel*>();
    return label ? label->text() : QString();
}

// The patient direction a screen direction faces, for axis-aligned cameras: L/R on x, P/A on y, H/F on z.
QString letterOf(const std::array<double, 3>& v)
{
    // Picks the component of largest magnitude and then its sign; on a tie the earlier axis stays.
    // {0, -1, 0} gives axis 1 and a negative sign, so "A"; {0, 0, 1} gives "H".
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (std::fabs(v[a]) > std::fabs(v[axis]))
            axis = a;
    static const char* positive[] = {"L", "P", "H"};
    static const char* negative[] = {"R", "A", "F"};
    return QString::fromLatin1(v[axis] > 0 ? positive[axis] : negative[axis]);
}

// Top and left markers from the camera: the top edge faces view-up, the left edge faces -(up x normal).
std::pair<QString, QString> expectedMarkers(const render::core::Camera& camera)
{
    // With up {0, -1, 0} and normal {0, 0, -1} the cross product is {1, 0, 0}: the right edge
    // faces L, so the left marker is "R" and the top marker "A".
    const auto& u = camera.viewUp;
    const auto& n = camera.viewPlaneNormal;
    const std::array<double, 3> right{u[1] * n[2] - u[2] * n[1], u[2] * n[0] - u[0] * n[2], u[0] * n[1] - u[1] * n[0]};
    return {letterOf(u), letterOf({-right[0], -right[1], -right[2]})};
}

// One cell without a grid around it, sized, shown and settled before the test body starts. Cells
// built here sit at row 1, column 1 whatever their orientation, so a test that needs several
// planes makes them one after another.
struct ShownCell {
    explicit ShownCell(QSize size, VolumeOrientation orientation = VolumeOrientation::Axial)
        : cell(1, 1, orientation, nullptr)
    {
        // The size is set before the cell is shown, so its first layout already has the size under
        // test.
        cell.resize(size);
        velmora::test::gl::showAndWait(cell);
        settle();
    }
    VolumeViewportWidget cell;
};

} // namespace

// Ties each cell to three things at once: its place in the ordered list, the id the rendering
// engine knows its viewport by, and the row and column a click on it reports.
TEST(MprCellGl, GridCellsRegisterTheirIdsAndReportClicksByPosition)
{
    MprGridView grid(nullptr);
    grid.resize(900, 600);
    ASSERT_TRUE(velmora::test::gl::showAndWait(grid));
    std::vector<std::pair<int, int>> clicks;
    grid.updateViewportClickedCallback([&](int row, int col) { clicks.emplace_back(row, col); });
    const QList<VolumeViewportWidget*> cells = grid.orderedVolumeViewportWidgets();
    ASSERT_EQ(cells.size(), 3);
    // The list order is axial, coronal, sagittal, which is not row by row: the coronal cell of row
    // 2 comes before the sagittal cell of column 2. The ids are built as row, then column.
    const std::vector<std::tuple<int, int, QString, VolumeOrientation>> expected{
        {1, 1, QStringLiteral("mpr-1-1"), VolumeOrientation::Axial},
        {2, 1, QStringLiteral("mpr-2-1"), VolumeOrientation::Coronal},
        {1, 2, QStringLiteral("mpr-1-2"), VolumeOrientation::Sagittal}};
    for (int i = 0; i < 3; ++i) {
        const auto& [row, col, id, orientation] = expected[size_t(i)];
        EXPECT_EQ(cells[i]->viewportId(), id);
        EXPECT_EQ(cells[i]->orientation(), orientation);
        // The engine must return the very object the cell draws with; an equal id on another
        // viewport would send engine-wide calls to the wrong plane.
        EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport(id), cells[i]->renderViewport());
        ASSERT_NE(cells[i]->renderViewport(), nullptr);
        pressOn(cells[i]->renderViewport());
        // Exactly one report per press and release. The count is asserted because back() on an
        // empty vector is undefined.
        ASSERT_EQ(clicks.size(), size_t(i + 1));
        EXPECT_EQ(clicks.back(), std::make_pair(row, col));
    }
    // The sagittal cell is as tall as the two left cells and their gap.
    EXPECT_EQ(cells[2]->height(), cells[0]->height() + cells[1]->height() + 6);
    // The sagittal cell spans both rows of the right column, so position (2, 2) has no cell of its
    // own and the lookup gives null.
    EXPECT_EQ(grid.findViewportWidgetByRowCol(2, 2), nullptr);
}

// Both loads are requested before the event loop runs, so the deferred step of the first one finds
// the cell already asking for the second volume. The depths of 10 and 20 slices tell the two apart
// in the slice count.
TEST(MprCellGl, OnlyTheNewestLoadOfATurnActs)
{
    const QString a = cacheVolume(10);
    const QString b = cacheVolume(20);
    ShownCell shown(QSize(300, 200));
    shown.cell.loadView(a);
    shown.cell.loadView(b);
    settle();
    EXPECT_EQ(shown.cell.volumeId(), b);
    EXPECT_EQ(shown.cell.renderViewport()->volumeId(), b) << "A's step found the id changed and did nothing";
    EXPECT_EQ(shown.cell.totalSliceCount(), 20);
}

// Covers the spinner's room and place before a load, and its absence after one. The loading state
// and the spinner widget are separate: in a frame that is too small the cell still counts as
// loading while the widget stays hidden.
TEST(MprCellGl, SpinnerCentresOnTheFrameUntilTheFirstLoad)
{
    {
        ShownCell small(QSize(44, 44));
        EXPECT_TRUE(small.cell.isLoadingVisible());
        EXPECT_TRUE(small.cell.loadingIndicatorWidget()->isHidden()) << "a 44-pixel frame has no room";
    }
    {
        // One pixel more than the 44-pixel spinner is enough to show it. The spare pixel halves to
        // 0 in whole numbers, so the spinner sits in the corner.
        ShownCell fits(QSize(45, 45));
        EXPECT_FALSE(fits.cell.loadingIndicatorWidget()->isHidden());
        EXPECT_EQ(fits.cell.loadingIndicatorWidget()->pos(), QPoint(0, 0));
    }
    ShownCell shown(QSize(300, 200));
    QWidget* spinner = shown.cell.loadingIndicatorWidget();
    EXPECT_FALSE(spinner->isHidden());
    // The expected corner is one pixel less on each axis than plain centring in the cell would
    // give: (300 - 44) / 2 = 128 and (200 - 44) / 2 = 78.
    EXPECT_EQ(spinner->geometry(), QRect(127, 77, 44, 44));
    shown.cell.loadView(cacheVolume(4));
    settle();
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_FALSE(shown.cell.isLoadingVisible());
    // A new size and a second volume together give the cell two occasions to lay the spinner out
    // again; it has to stay hidden through both.
    shown.cell.resize(400, 300);
    shown.cell.loadView(cacheVolume(5));
    settle();
    EXPECT_TRUE(spinner->isHidden()) << "never back after the first load";
}

TEST(MprCellGl, JumpsPlaybackAndTheirReportsOnA120SliceVolume)
{
    ShownCell shown(QSize(300, 300));
    std::vector<SliceState> reports;
    const auto record = [&](int index, int count, bool playing) { reports.emplace_back(index, count, playing); };

    // No volume yet: play starts nothing and reports the empty state.
    shown.cell.updatePlaybackSliceStateChangedCallback(record);
    // Setting the callback already reports once, as checked further down, so that report is
    // dropped to leave just the one from play.
    reports.clear();
    shown.cell.play(20);
    ASSERT_EQ(reports.size(), 1u);
    // The empty state is index -1, count 0, not playing. A listener must therefore not take the
    // index for a valid slice before looking at the count.
    EXPECT_EQ(reports.back(), SliceState(-1, 0, false));
    shown.cell.jumpToFirstSlice();
    EXPECT_EQ(shown.cell.currentSliceIndex(), -1);

    shown.cell.loadView(cacheVolume(120));
    settle();
    ASSERT_EQ(shown.cell.totalSliceCount(), 120);
    // Moves to a known slice first, so the report expected below has fixed numbers and does not
    // depend on where a load places the cell.
    shown.cell.jumpToSliceIndex(4);
    settle();
    reports.clear();
    shown.cell.updatePlaybackSliceStateChangedCallback(record);
    ASSERT_EQ(reports.size(), 1u) << "setting the callback reports at once";
    EXPECT_EQ(reports.back(), SliceState(4, 120, false));

    reports.clear();
    // A step of 0 leaves the index as it is, and an unchanged index is not reported.
    shown.cell.jumpSliceByOffset(0);
    EXPECT_TRUE(reports.empty());
    // A target past the end is clamped to the last slice, 120 - 1 = 119, and the report carries
    // the clamped index, not the 1000 asked for.
    shown.cell.jumpToSliceIndex(1000);
    EXPECT_EQ(shown.cell.currentSliceIndex(), 119);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), SliceState(119, 120, false));
    shown.cell.jumpSliceByOffset(1);
    EXPECT_EQ(shown.cell.currentSliceIndex(), 119) << "no wrap-around";
    shown.cell.jumpToFirstSlice();
    EXPECT_EQ(shown.cell.currentSliceIndex(), 0);
    shown.cell.jumpToLastSlice();
    EXPECT_EQ(shown.cell.currentSliceIndex(), 119);

    // Cine loops from the last slice to the first and reports every step as playing.
    reports.clear();
    // Playback starts on slice 119, so the first step has to loop to 0. Waiting for slice 1
    // afterwards proves that the cine went through 0 and kept running, where settle could return
    // before the timer fired.
    shown.cell.play(60);
    EXPECT_TRUE(shown.cell.isPlaying());
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::get<2>(reports.back()));
    EXPECT_TRUE(velmora::test::waitUntil([&] { return shown.cell.currentSliceIndex() == 1; }))
        << "cine never reached the second slice; at " << shown.cell.currentSliceIndex();
    bool sawFirst = false;
    // Looks through the collected reports, since the cine has already left slice 0 when the wait
    // ends. Each report must also carry the full count of 120.
    for (const SliceState& state : reports) {
        EXPECT_EQ(std::get<1>(state), 120);
        sawFirst = sawFirst || std::get<0>(state) == 0;
    }
    EXPECT_TRUE(sawFirst) << "the last slice is followed by the first";
    shown.cell.pause();
    EXPECT_FALSE(shown.cell.isPlaying());
    // Pausing sends a report of its own, so a listener such as a play button learns of the stop
    // without asking.
    EXPECT_FALSE(std::get<2>(reports.back()));
}

// Follows the selection through four cases: the initial one, the same cell again, another cell,
// and a position without a cell. Playback serves as the sign of whether a selection change paused
// the cells.
TEST(MprGridGl, SelectionPausesOnChangeAndOnlyTheSelectedCellReports)
{
    const QString volumeId = cacheVolume(30);
    MprGridView grid(nullptr);
    grid.resize(900, 600);
    ASSERT_TRUE(velmora::test::gl::showAndWait(grid));
    // No click has happened yet: a new grid starts with the axial cell selected, so playback and
    // slice jumps have a target from the beginning.
    EXPECT_TRUE(grid.hasSelection());
    EXPECT_EQ(grid.selectedViewportWidget(), grid.findViewportWidgetByRowCol(1, 1));
    EXPECT_TRUE(grid.findViewportWidgetByRowCol(1, 1)->isSelected());
    for (VolumeViewportWidget* cell : grid.orderedVolumeViewportWidgets())
        cell->loadView(volumeId);
    settle();
    std::vector<SliceState> reports;
    grid.updatePlaybackSliceStateChangedCallback(
        [&](int index, int count, bool playing) { reports.emplace_back(index, count, playing); });

    VolumeViewportWidget* axial = grid.findViewportWidgetByRowCol(1, 1);
    VolumeViewportWidget* coronal = grid.findViewportWidgetByRowCol(2, 1);
    VolumeViewportWidget* sagittal = grid.findViewportWidgetByRowCol(1, 2);
    // Plays the axial cell, which is the selected one, to have something that the next two
    // selections can leave running or stop.
    grid.playSelectedViewport(20);
    EXPECT_TRUE(axial->isPlaying());
    grid.selectViewport(1, 1);
    EXPECT_TRUE(axial->isPlaying()) << "re-selecting the selected cell pauses nothing";
    grid.selectViewport(2, 1);
    EXPECT_FALSE(axial->isPlaying()) << "a new selection pauses every cell first";
    EXPECT_TRUE(coronal->isSelected());
    EXPECT_FALSE(axial->isSelected());

    // Drops the reports of setup, playback and selection, so that an empty list below speaks for
    // the two jumps alone.
    reports.clear();
    axial->jumpToSliceIndex(3);
    sagittal->jumpToSliceIndex(2);
    EXPECT_TRUE(reports.empty()) << "other cells' reports are dropped";
    coronal->jumpToSliceIndex(1);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<0>(reports.back()), 1);

    // The coronal cell plays again so that the fallback can be seen as a real change of selection:
    // it moves from coronal to axial and must pause like any other.
    grid.playSelectedViewport(20);
    grid.selectViewport(3, 3);
    EXPECT_EQ(grid.selectedViewportWidget(), axial) << "a missing position selects the axial cell";
    EXPECT_FALSE(coronal->isPlaying());
}

// Checks the markers against letters worked out from the live camera, not against fixed ones. A
// wrong sense of rotation that moves the camera and markers together is thus not what this test
// looks for; markers that lag behind the camera are.
TEST(MprCellGl, FourQuarterTurnsBringTheViewBackAndTheMarkersFollowTheCamera)
{
    for (VolumeOrientation orientation :
         {VolumeOrientation::Axial, VolumeOrientation::Coronal, VolumeOrientation::Sagittal}) {
        SCOPED_TRACE(int(orientation));
        ShownCell shown(QSize(320, 320), orientation);
        shown.cell.loadView(cacheVolume(12));
        settle();
        VolumeViewport* viewport = shown.cell.renderViewport();
        // A copy, not a pointer, so the later turns and zooms leave the starting values untouched
        // for comparison.
        const render::core::Camera start = *viewport->getCamera();
        std::set<QString> tops;
        for (int turn = 1; turn <= 4; ++turn) {
            shown.cell.rotateClockwise90();
            const render::core::Camera camera = *viewport->getCamera();
            const auto [top, left] = expectedMarkers(camera);
            EXPECT_EQ(markerText(shown.cell.topOrientationOverlayWidget()), top) << "turn " << turn;
            EXPECT_EQ(markerText(shown.cell.leftOrientationOverlayWidget()), left) << "turn " << turn;
            tops.insert(top);
        }
        // A turn in the plane can bring four directions to the top. Four different letters in four
        // turns mean that no turn was skipped or doubled; two half turns, for instance, would
        // leave just two letters in the set.
        EXPECT_EQ(tops.size(), 4u) << "each quarter turn shows another direction at the top";
        // The tolerance of 1e-9 allows for the rounding that four successive rotations add to the
        // view-up vector.
        const render::core::Camera end = *viewport->getCamera();
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(end.viewUp[a], start.viewUp[a], 1e-9);

        // Reset brings the camera back after zoom and a turn, and keeps the window.
        shown.cell.zoomByFactor(2.0);
        // The parallel scale is half the visible height in world units, so zooming in by 2 halves
        // it: a scale of 10 becomes 5.
        EXPECT_NEAR(viewport->getCamera()->parallelScale, start.parallelScale / 2.0, 1e-9);
        // Factors of zero and below are ignored. Dividing the scale by them would give an infinite
        // or negative view height, so the scale must still be half the starting one.
        shown.cell.zoomByFactor(0.0);
        shown.cell.zoomByFactor(-1.0);
        EXPECT_NEAR(viewport->getCamera()->parallelScale, start.parallelScale / 2.0, 1e-9);
        // The view is now off in both zoom and rotation, and the window set next differs from the
        // loaded one, so the reset has two things to restore and one to leave alone.
        shown.cell.rotateClockwise90();
        viewport->setVOI({2.0, 9.0}, false);
        shown.cell.resetView();
        EXPECT_NEAR(viewport->getCamera()->parallelScale, start.parallelScale, 1e-9);
        EXPECT_NEAR(viewport->getCamera()->viewUp[0], start.viewUp[0], 1e-9);
        ASSERT_TRUE(viewport->getProperties().voiRange.has_value());
        EXPECT_DOUBLE_EQ(viewport->getProperties().voiRange->lower, 2.0);
        ASSERT_TRUE(shown.cell.leftBottomData().windowWidth.has_value()) << "the window line survives a full recompute";
        // The width counts both ends of the range: 9 - 2 + 1 = 8.
        EXPECT_DOUBLE_EQ(*shown.cell.leftBottomData().windowWidth, 8.0);
    }
}

// The window line shows the window a volume is drawn with from its first picture, before any VOI
// change: the series' own window when its middle image has one, else the one of its values' range.
TEST(MprCellGl, TheWindowLineShowsTheVolumesWindowFromTheFirstPicture)
{
    // Each pair is width first, then centre. The empty case stands for a series whose middle image
    // brings no window.
    const std::optional<std::pair<double, double>> ownWindows[] = {std::make_pair(6.0, 3.0), std::nullopt};
    for (const auto& own : ownWindows) {
        SCOPED_TRACE(own ? "the series' own window" : "no window of its own");
        const QString volumeId = cacheVolume(12);
        if (own) {
            // Works on a copy of the cached record and puts it back under the same id before the
            // cell loads it, so the cell meets the volume with its window already in place.
            render::cache::IImageVolume volume = *render::cache::IImageVolumeCache::instance().getVolume(volumeId);
            render::cache::ImageDisplayDefaults defaults;
            defaults.windowWidth = own->first;
            defaults.windowCenter = own->second;
            volume.middleImageDisplay = defaults;
            render::cache::IImageVolumeCache::instance().putVolume(volume);
        }
        ShownCell shown(QSize(300, 300));
        shown.cell.loadView(volumeId);
        // Waits for the viewport to have image data, because its properties are read next without
        // any window change by the test.
        ASSERT_TRUE(velmora::test::waitUntil([&] { return shown.cell.renderViewport()->getImageData().has_value(); }));
        settle();
        const std::optional<render::core::VoiRange> drawn = shown.cell.renderViewport()->getProperties().voiRange;
        ASSERT_TRUE(drawn.has_value());
        // Turns the drawn range back into width and centre. A window of width 6 and centre 3 is
        // drawn as 0 to 5: 5 - 0 + 1 = 6, and (0 + 5 + 1) * 0.5 = 3.
        const double width = std::fabs(drawn->upper - drawn->lower) + 1.0;
        const double centre = (drawn->lower + drawn->upper + 1.0) * 0.5;
        if (own) {
            EXPECT_DOUBLE_EQ(width, own->first);
            EXPECT_DOUBLE_EQ(centre, own->second);
        } else {
            // Voxels 0 to 11: the lowest black, the highest white.
            EXPECT_LE(drawn->lower, 0.0);
            // Only bounds are checked, not exact ends: the range may reach beyond the voxel values
            // as long as it covers them.
            EXPECT_GE(drawn->upper, 11.0);
        }
        ASSERT_TRUE(shown.cell.leftBottomData().windowWidth.has_value()) << "no window line after the load";
        // The overlay has to agree with the range really drawn, in both cases, so the expected
        // numbers come from the viewport and not from the table above.
        EXPECT_DOUBLE_EQ(*shown.cell.leftBottomData().windowWidth, width);
        EXPECT_DOUBLE_EQ(*shown.cell.leftBottomData().windowCenter, centre);
    }
}

// Two states have to change together: the viewport inverts the picture, and the cell switches its
// overlay presentation. Going back to false shows that the argument sets the state and that
// neither part stays behind.
TEST(MprCellGl, InvertFlipsThePlaneAndTheOverlayStyleOnce)
{
    ShownCell shown(QSize(300, 300));
    shown.cell.loadView(cacheVolume(6));
    settle();
    shown.cell.updateInvert(true);
    EXPECT_TRUE(shown.cell.renderViewport()->isInverted());
    EXPECT_TRUE(shown.cell.invertedPresentation());
    shown.cell.updateInvert(false);
    EXPECT_FALSE(shown.cell.renderViewport()->isInverted());
    EXPECT_FALSE(shown.cell.invertedPresentation());
}

// ---- the MPR page with volume futures the test controls -----------------------------------------

namespace {

// An MPR page whose volume requests end when the test says so. The page's request callback stores
// a promise under the volume id and returns its future; arrive and fail later complete that
// promise. Tests can thus finish requests in any order, or after the page has moved on.
struct ControlledPage {
    ControlledPage()
    {
        page.resize(900, 600);
        page.updateVolumeRequest([this](const QString& volumeId, const QList<QString>&) {
            // QPromise can be moved but not copied, so a shared pointer lets the map and the
            // completing method both hold it. Dropping the last holder of an unfinished promise
            // would cancel its future.
            auto promise = std::make_shared<QPromise<render::cache::IImageVolume>>();
            promise->start();
            // Keyed by volume id, so a second request for the same series replaces the first
            // promise, and arrive or fail then reaches just the newer one.
            promises[volumeId] = promise;
            return promise->future();
        });
        page.updateVolumeLoadFailedCallback([this](const QString& seriesId, const QString&) { failures << seriesId; });
        velmora::test::gl::showAndWait(page);
    }

    // Puts a volume of `slices` slices under the series' id in the cache and finishes its request.
    void arrive(const QString& seriesId, int slices,
                const std::function<void(render::cache::IImageVolume&)>& edit = {})
    {
        // The same mapping from series to volume id that the page's request used; with another id
        // the lookup in promises below would throw.
        const QString volumeId = render::cache::seriesVolumeId(seriesId);
        const QString cached = cacheVolume(slices);
        // cacheVolume stores the volume under a random id, so a copy is taken and renamed. The
        // entry under the random id remains in the cache beside it.
        render::cache::IImageVolume volume = *render::cache::IImageVolumeCache::instance().getVolume(cached);
        volume.volumeId = volumeId;
        // The edit comes before both the cache and the promise get the volume, so the two carry
        // the same notice fields.
        if (edit)
            edit(volume);
        // Cached before the promise finishes, because the cells load by volume id and a handler
        // that runs on completion must be able to find it.
        render::cache::IImageVolumeCache::instance().putVolume(volume);
        auto promise = promises.at(volumeId);
        promise->addResult(volume);
        promise->finish();
        settle(6);
    }

    void fail(const QString& seriesId)
    {
        // Nothing is put in the cache here: the page sees a request that ended with an exception
        // and no volume to fall back on.
        auto promise = promises.at(render::cache::seriesVolumeId(seriesId));
        promise->setException(std::make_exception_ptr(std::runtime_error("slices of two sizes")));
        promise->finish();
        settle(6);
    }

    QString shownVolume() const
    {
        // Reads what the axial viewport holds, not what its widget was asked to load. After
        // leaving the mode there is no grid, and the answer is empty.
        if (!page.grid())
            return QString();
        VolumeViewport* viewport = page.grid()->findViewportWidgetByRowCol(1, 1)->renderViewport();
        return viewport ? viewport->volumeId() : QString();
    }

    MprModeView page{nullptr};
    std::map<QString, std::shared_ptr<QPromise<render::cache::IImageVolume>>> promises;
    QStringList failures;
};

QString uniqueSeries(const char* name)
{
    // The readable prefix helps in failure messages; the UUID keeps the volume ids of different
    // tests apart in the shared cache.
    return QStringLiteral("%1.%2").arg(QLatin1String(name), QUuid::createUuid().toString(QUuid::WithoutBraces));
}

} // namespace

// Checks the fit twice: by geometry, projecting the slice's corners through the camera, and by
// looking at the bright border in a screen grab. The unequal spacing matters, since a fit that
// took voxels for square would get the 24 by 16 slice wrong.
TEST(MprCellGl, FitShowsEveryRowAndColumnOfTheSlice)
{
    // 24 columns of 1.5 mm by 16 rows of 1 mm, 3 slices; the outermost rows and columns bright.
    const int columns = 24, rows = 16, slices = 3;
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(columns, rows, slices);
    image->SetSpacing(1.5, 1.0, 1.0);
    image->SetOrigin(0.0, 0.0, 0.0);
    image->AllocateScalars(VTK_SHORT, 1);
    auto* voxels = static_cast<short*>(image->GetScalarPointer());
    // The pointer walks the voxels in storage order, x fastest, so the loops must stay nested with
    // i innermost for the border to land on the outer rows and columns.
    for (int k = 0; k < slices; ++k)
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < columns; ++i)
                *voxels++ = short(i == 0 || j == 0 || i == columns - 1 || j == rows - 1 ? 1000 : 0);
    render::cache::IImageVolume volume;
    volume.volumeId = QStringLiteral("mprfit:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    volume.imageData = image;
    volume.dimensions = {columns, rows, slices};
    volume.spacing = {1.5, 1.0, 1.0};
    volume.origin = {0.0, 0.0, 0.0};
    volume.direction = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    volume.sizeInBytes = std::int64_t(columns) * rows * slices * 2;
    render::cache::IImageVolumeCache::instance().putVolume(volume);

    // A square, a wide and a tall cell. The slice covers 36 by 16 mm, a ratio of 2.25 to 1, while
    // the cells have 1, 2.1 and about 0.48 to 1.
    for (const QSize size : {QSize(300, 300), QSize(420, 200), QSize(200, 420)}) {
        SCOPED_TRACE(testing::Message() << size.width() << " x " << size.height());
        ShownCell shown(size);
        shown.cell.loadView(volume.volumeId);
        settle(8);
        VolumeViewport* viewport = shown.cell.renderViewport();
        ASSERT_EQ(viewport->getNumberOfSlices(), slices);
        // A fixed window from 0 to 1000 makes the inside black and the border white, which the
        // grey limits of 50 and 120 below rely on.
        viewport->setProperties({render::core::VoiRange{0, 1000}, 0, std::nullopt}, true);
        viewport->refreshRenderWindow();
        settle();
        // The slice as drawn, out to its outer voxel centres, on the canvas.
        const render::core::Camera camera = *viewport->getCamera();
        const auto& u = camera.viewUp;
        const auto& n = camera.viewPlaneNormal;
        const std::array<double, 3> right{u[1] * n[2] - u[2] * n[1], u[2] * n[0] - u[0] * n[2], u[0] * n[1] - u[1] * n[0]};
        // The parallel scale is half the view height in millimetres: 300 pixels at a scale of 18
        // give 300 / 36, about 8.3 pixels per millimetre.
        const double perMillimetre = viewport->height() / (2.0 * camera.parallelScale);
        // Projects a point by its offset from the focal point along the right and up vectors. The
        // vertical part is subtracted because canvas y grows downwards. The fixed z of 1.0 is the
        // middle of the three slices; depth along the normal does not shift a point in a parallel
        // projection.
        const auto canvasOf = [&](double x, double y) {
            const std::array<double, 3> d{x - camera.focalPoint[0], y - camera.focalPoint[1], 1.0 - camera.focalPoint[2]};
            return QPointF(viewport->width() / 2.0 + (d[0] * right[0] + d[1] * right[1] + d[2] * right[2]) * perMillimetre,
                           viewport->height() / 2.0 - (d[0] * u[0] + d[1] * u[1] + d[2] * u[2]) * perMillimetre);
        };
        // Spans the outer voxel centres, 23 * 1.5 = 34.5 mm by 15 mm. The camera may turn the
        // first corner into any of the four, so the rectangle is normalized before its sides are
        // used.
        const QRectF slice = QRectF(canvasOf(0.0, 0.0), canvasOf(1.5 * (columns - 1), rows - 1.0)).normalized();
        // Whole, and as large as the cell allows on one axis.
        EXPECT_GE(slice.left(), -1.0);
        EXPECT_GE(slice.top(), -1.0);
        EXPECT_LE(slice.right(), viewport->width() + 1.0);
        EXPECT_LE(slice.bottom(), viewport->height() + 1.0);
        // Rules out a picture that is whole but too small. Fitting the full 36 mm into a view 300
        // pixels wide would leave the outer centres 0.75 mm, about 6 pixels, from the edge and
        // fail this check.
        EXPECT_TRUE(std::min(std::abs(slice.left()), std::abs(viewport->width() - slice.right())) <= 1.0
                    || std::min(std::abs(slice.top()), std::abs(viewport->height() - slice.bottom())) <= 1.0)
            << "slice " << slice.left() << ", " << slice.top() << " to " << slice.right() << ", " << slice.bottom();
        // The bright outer rows and columns are on screen, a pixel and a half inside each edge (the
        // outer voxels show half their width, fading towards their neighbours).
        const QPoint origin = viewport->mapTo(&shown.cell, QPoint(0, 0));
        const QPointF middle = slice.center();
        // In the narrowest view, some 200 pixels for 34.5 mm, a 1 mm row is about 5.8 pixels high.
        // A probe 1.5 pixels in keeps about 1 - 1.5 / 5.8 = 0.74 of the brightness with linear
        // fading, a grey near 189, well above the limit of 120.
        const std::vector<QPointF> probes{{slice.left() + 1.5, middle.y()}, {slice.right() - 1.5, middle.y()},
                                          {middle.x(), slice.top() + 1.5}, {middle.x(), slice.bottom() - 1.5}};
        // Probes are in viewport coordinates while the grab covers the cell, so the viewport's
        // origin is added, here and in the checks below.
        const auto allBright = [&](const QImage& screen) {
            return std::all_of(probes.cbegin(), probes.cend(), [&](const QPointF& p) {
                return velmora::test::gl::greyAt(screen, origin.x() + qRound(p.x()), origin.y() + qRound(p.y())) > 120;
            });
        };
        const QImage screen = velmora::test::gl::grabFromScreen(shown.cell, allBright);
        velmora::test::gl::saveScreenshot(screen, QStringLiteral("mpr_fit_%1x%2").arg(size.width()).arg(size.height()));
        // Repeats the limit for each probe so that a failure names the edge that is missing, which
        // the combined condition cannot do.
        for (const QPointF& p : probes)
            EXPECT_GT(velmora::test::gl::greyAt(screen, origin.x() + qRound(p.x()), origin.y() + qRound(p.y())), 120)
                << "edge at " << p.x() << ", " << p.y() << " not shown; slice " << slice.left() << ", " << slice.top()
                << " to " << slice.right() << ", " << slice.bottom();
        // The middle of the slice stays dark: the probes saw the edges, not a bright image.
        EXPECT_LT(velmora::test::gl::greyAt(screen, origin.x() + int(middle.x()), origin.y() + int(middle.y())), 50);
    }
    // The cache outlives the test, so the volume is taken out once the cells that showed it are
    // gone.
    render::cache::IImageVolumeCache::instance().removeVolumes({volume.volumeId});
}

// Runs both arrival orders. When the newest volume comes first, the late older one must not
// replace it; when the older one comes first, it must not stay in the planes.
TEST(MprModeViewGl, OnlyTheLatestUpdateLoadsWhateverOrderTheVolumesArriveIn)
{
    for (bool newestFirst : {false, true}) {
        SCOPED_TRACE(newestFirst);
        ControlledPage p;
        const QString a = uniqueSeries("a");
        const QString b = uniqueSeries("b");
        p.page.updateMprData(a, {QStringLiteral("a:1")});
        p.page.updateMprData(b, {QStringLiteral("b:1")});
        if (newestFirst) {
            p.arrive(b, 7);
            p.arrive(a, 5);
        } else {
            p.arrive(a, 5);
            p.arrive(b, 7);
        }
        EXPECT_EQ(p.shownVolume(), render::cache::seriesVolumeId(b));
        for (VolumeViewportWidget* cell : p.page.grid()->orderedVolumeViewportWidgets())
            EXPECT_EQ(cell->volumeId(), render::cache::seriesVolumeId(b));
    }
}

// A volume that is not the plain stack of its series' images says so in one line above the planes,
// in the user's language; a plain one, or a newer request, shows none.
TEST(MprModeViewGl, ANoticeLineSaysHowTheVolumeDiffersFromItsSeriesStack)
{
    // The same label is followed through a waiting request, a volume that differs, a language
    // change, a newer request and a plain volume.
    ControlledPage p;
    QLabel* notice = p.page.volumeNoticeLine();
    ASSERT_NE(notice, nullptr);
    auto& language = services::LanguageService::instance();
    // A lambda and not a stored string, because the text has to be looked up again after the
    // language changes.
    const auto expected = [&] {
        return language.text(QStringLiteral("volume.notice.uneven")) + QLatin1Char(' ')
               + language.countText(QStringLiteral("volume.notice.leftOut"), 1);
    };
    const QString a = uniqueSeries("a");
    p.page.updateMprData(a, {QStringLiteral("a:1")});
    EXPECT_FALSE(notice->isVisible());
    // Each field brings its own sentence: resampled the one about uneven spacing, leftOutImages
    // the count. No particular reason is given for the left-out image, so it falls under the
    // general wording.
    p.arrive(a, 5, [](render::cache::IImageVolume& volume) {
        volume.resampled = true;
        volume.leftOutImages = 1;
    });
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), expected());
    // The comparison above would also hold if both sides showed the same wrong text; this literal
    // makes sure that the sentence was found and its count filled in.
    EXPECT_TRUE(notice->text().contains(QStringLiteral("1 image of"))) << notice->text().toStdString();
    EXPECT_LE(notice->height(), 2 * notice->fontMetrics().height() + 16) << "more than one line";
    velmora::test::gl::saveScreenshot(p.page.grab().toImage(), QStringLiteral("mpr_volume_notice"));
    language.applyConfiguredLanguage(QStringLiteral("fr"));
    // The line already on screen is rebuilt by this call from the state the page kept; no new
    // volume arrives here.
    p.page.refreshTexts();
    EXPECT_EQ(notice->text(), expected());
    EXPECT_TRUE(notice->text().contains(QStringLiteral("1 image de"))) << notice->text().toStdString();
    // The language service is shared by the whole process, so English is restored for later tests.
    // The checks before this are EXPECTs, which do not leave the test early on failure.
    language.applyConfiguredLanguage(QStringLiteral("en"));
    p.page.refreshTexts();

    const QString b = uniqueSeries("b");
    p.page.updateMprData(b, {QStringLiteral("b:1")});
    EXPECT_FALSE(notice->isVisible()) << "the notice of the earlier series stays";
    p.arrive(b, 5);
    EXPECT_FALSE(notice->isVisible());
}

// The notice line says where along the slices images are missing, and counts each reason an image
// is left out on its own: no place of its own, far from the rest, another modality or echo, the others.
TEST(MprModeViewGl, TheNoticeLineSaysWhereImagesAreMissingAndWhyEachIsLeftOut)
{
    ControlledPage p;
    QLabel* notice = p.page.volumeNoticeLine();
    ASSERT_NE(notice, nullptr);
    auto& language = services::LanguageService::instance();
    // The order of the sentences is part of what is checked: spacing, missing stretches, then the
    // reasons from unplaced to echo, and the remainder last.
    const auto expected = [&] {
        return language.text(QStringLiteral("volume.notice.uneven")) + QLatin1Char(' ')
               + language.text(QStringLiteral("volume.notice.missing")).arg(QStringLiteral("49.0–70.0, 120.5–300.0"))
               + QLatin1Char(' ') + language.countText(QStringLiteral("volume.notice.leftOutUnplaced"), 1)
               + QLatin1Char(' ') + language.countText(QStringLiteral("volume.notice.leftOutFar"), 2)
               + QLatin1Char(' ') + language.countText(QStringLiteral("volume.notice.leftOutModality"), 1)
               + QLatin1Char(' ') + language.countText(QStringLiteral("volume.notice.leftOutEcho"), 2)
               + QLatin1Char(' ') + language.countText(QStringLiteral("volume.notice.leftOut"), 1);
    };
    const QString a = uniqueSeries("a");
    p.page.updateMprData(a, {QStringLiteral("a:1")});
    p.arrive(a, 5, [](render::cache::IImageVolume& volume) {
        volume.resampled = true;
        // Each stretch is a pair of start and end, shown with one decimal even for whole numbers:
        // 49.0 to 70.0, then 120.5 to 300.0, joined by a comma.
        volume.missingStretches = {{49.0, 70.0}, {120.5, 300.0}};
        // The total includes the reasons counted below: 1 unplaced + 2 far + 1 modality + 2 echo =
        // 6, so 7 - 6 = 1 image is left for the general sentence.
        volume.leftOutImages = 7;
        volume.leftOutUnplaced = 1;
        volume.leftOutFar = 2;
        volume.leftOutIdentity.modality = 1;
        volume.leftOutIdentity.echo = 2;
    });
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), expected());
    EXPECT_TRUE(notice->text().contains(QStringLiteral("No images along the slice normal at 49.0–70.0, 120.5–300.0 mm")))
        << notice->text().toStdString();
    EXPECT_TRUE(notice->text().contains(QStringLiteral("1 image of this series does not say where it lies")))
        << notice->text().toStdString();
    EXPECT_TRUE(notice->text().contains(QStringLiteral("2 images of this series lie too far"))) << notice->text().toStdString();
    EXPECT_TRUE(notice->text().contains(QStringLiteral("1 image of this series is of another modality and is not in")))
        << notice->text().toStdString();
    EXPECT_TRUE(notice->text().contains(QStringLiteral("2 images of this series belong to another echo and are not in")))
        << notice->text().toStdString();
    // A long notice wraps: it never asks the page (and so the window) for the width of its one line.
    EXPECT_LT(p.page.minimumSizeHint().width(), notice->fontMetrics().horizontalAdvance(notice->text()));
    language.applyConfiguredLanguage(QStringLiteral("de"));
    p.page.refreshTexts();
    EXPECT_EQ(notice->text(), expected());
    EXPECT_TRUE(notice->text().contains(QStringLiteral("Keine Bilder"))) << notice->text().toStdString();
    language.applyConfiguredLanguage(QStringLiteral("en"));
    p.page.refreshTexts();
}

// The page holds the library prefetch back from the request of a series until its three planes have
// rendered: each plane draws its first picture of the volume while the prefetch still waits, and the
// prefetch goes on right after. A failed volume and a page left for the grid let it go too; a stale
// request's answer does not, and a newer request holds it on its own.
TEST(MprModeViewGl, ThePrefetchWaitsFromTheRequestUntilTheThreePlanesHaveRendered)
{
    ControlledPage p;
    // The pause is shared by the process. Starting from a released state is a precondition:
    // otherwise the checks below could not tell this page's hold from an older one.
    ASSERT_FALSE(render::cache::areBackgroundLoadsPaused());
    const QString a = uniqueSeries("a");
    // Per viewport id, whether background loads were paused at the first render of this volume.
    // try_emplace ignores later renders, which may well happen after the release.
    std::map<QString, bool> pausedAtFirstRender;
    auto rendered = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
        [&](const render::events::ImageRenderedEvent& event) {
            // The listener hears the renders of other viewports and volumes too, so both are
            // filtered out by comparing the volume the viewport holds now.
            const VolumeViewport* viewport = RenderingEngine::instance()->getVolumeViewport(event.viewportId);
            if (viewport && viewport->volumeId() == render::cache::seriesVolumeId(a))
                pausedAtFirstRender.try_emplace(event.viewportId, render::cache::areBackgroundLoadsPaused());
        });
    p.page.updateMprData(a, {QStringLiteral("a:1")});
    EXPECT_TRUE(p.page.isHoldingBackgroundLoads());
    EXPECT_TRUE(render::cache::areBackgroundLoadsPaused());
    settle(6);
    EXPECT_TRUE(render::cache::areBackgroundLoadsPaused()) << "let go before the volume came";
    p.arrive(a, 5);
    // The release depends on the planes' rendering, which a fixed number of event passes may not
    // reach, so this waits for it.
    ASSERT_TRUE(velmora::test::waitUntil([] { return !render::cache::areBackgroundLoadsPaused(); }))
        << "the prefetch still waits after the planes were shown";
    EXPECT_FALSE(p.page.isHoldingBackgroundLoads());
    // Comparing the whole map also catches a plane that did not render: its entry would be
    // missing.
    EXPECT_EQ(pausedAtFirstRender, (std::map<QString, bool>{{QStringLiteral("mpr-1-1"), true},
                                                            {QStringLiteral("mpr-1-2"), true},
                                                            {QStringLiteral("mpr-2-1"), true}}));

    const QString failed = uniqueSeries("failed");
    p.page.updateMprData(failed, {QStringLiteral("failed:1")});
    EXPECT_TRUE(render::cache::areBackgroundLoadsPaused());
    // With no volume there is nothing to render, so the hold must end with the failure itself; it
    // is checked directly after, without a wait.
    p.fail(failed);
    EXPECT_FALSE(render::cache::areBackgroundLoadsPaused()) << "a failed volume still holds the prefetch";

    const QString stale = uniqueSeries("stale");
    const QString newest = uniqueSeries("newest");
    p.page.updateMprData(stale, {QStringLiteral("stale:1")});
    p.page.updateMprData(newest, {QStringLiteral("newest:1")});
    // The stale answer arrives while the newer request still waits. If it released the hold, the
    // prefetch would compete with the load the user is waiting for.
    p.arrive(stale, 5);
    EXPECT_TRUE(render::cache::areBackgroundLoadsPaused()) << "the stale volume let the prefetch go";
    p.arrive(newest, 5);
    ASSERT_TRUE(velmora::test::waitUntil([] { return !render::cache::areBackgroundLoadsPaused(); }));

    const QString left = uniqueSeries("left");
    p.page.updateMprData(left, {QStringLiteral("left:1")});
    // Leaving the mode ends the hold at once, although the request is still open. Its late answer
    // must not start a new hold, which the last check shows.
    p.page.unloadMprViewportsForModeExit();
    EXPECT_FALSE(render::cache::areBackgroundLoadsPaused()) << "the page was left for the grid";
    p.arrive(left, 5);
    EXPECT_FALSE(render::cache::areBackgroundLoadsPaused());
}

// The test still holds the promise, so the request can finish after the page has dropped its grid.
// The answer must neither build a new grid nor register the three viewport ids again.
TEST(MprModeViewGl, AResultAfterModeExitLoadsNothing)
{
    ControlledPage p;
    const QString a = uniqueSeries("a");
    p.page.updateMprData(a, {QStringLiteral("a:1")});
    p.page.unloadMprViewportsForModeExit();
    EXPECT_EQ(p.page.grid(), nullptr);
    p.arrive(a, 5);
    EXPECT_EQ(p.page.grid(), nullptr);
    for (const QString& id : {QStringLiteral("mpr-1-1"), QStringLiteral("mpr-2-1"), QStringLiteral("mpr-1-2")})
        EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport(id), nullptr) << "ids given back at exit";
}

// Inversion belongs to the request, not to the page as a whole: each update starts without it, and
// a toggle made while waiting is applied to the planes when the volume comes.
TEST(MprModeViewGl, InvertStartsOffPerUpdateAndAToggleWhilePendingSurvivesTheLoad)
{
    ControlledPage p;
    const QString a = uniqueSeries("a");
    p.page.updateMprData(a, {QStringLiteral("a:1")});
    // The volume has not arrived yet, so the page has to remember the toggle and apply it to
    // planes that have no picture so far.
    p.page.toggleInvertForAllViewports();
    EXPECT_TRUE(p.page.isInvertAll());
    p.arrive(a, 5);
    for (VolumeViewportWidget* cell : p.page.grid()->orderedVolumeViewportWidgets()) {
        EXPECT_TRUE(cell->renderViewport()->isInverted()) << cell->viewportId().toStdString();
        EXPECT_TRUE(cell->invertedPresentation());
    }
    const QString b = uniqueSeries("b");
    p.page.updateMprData(b, {QStringLiteral("b:1")});
    // Already off before the second volume arrives, so the reset comes with the update and not
    // with the load.
    EXPECT_FALSE(p.page.isInvertAll());
    p.arrive(b, 5);
    for (VolumeViewportWidget* cell : p.page.grid()->orderedVolumeViewportWidgets())
        EXPECT_FALSE(cell->renderViewport()->isInverted());
}

TEST(MprModeViewGl, AFailedVolumeStopsTheSpinnersAndIsReportedOnceForTheCurrentRequest)
{
    ControlledPage p;
    const QString a = uniqueSeries("a");
    const QString b = uniqueSeries("b");
    p.page.updateMprData(a, {QStringLiteral("a:1")});
    p.page.updateMprData(b, {QStringLiteral("b:1")});
    p.fail(a);
    EXPECT_TRUE(p.failures.isEmpty()) << "a stale request's failure is not the user's concern";
    p.fail(b);
    // Comparing the whole list checks the series, that it was reported once, and that the earlier
    // failure did not slip in later.
    EXPECT_EQ(p.failures, QStringList{b});
    for (VolumeViewportWidget* cell : p.page.grid()->orderedVolumeViewportWidgets()) {
        // Both are checked because a cell can count as loading while its spinner is hidden, as
        // happens in a very small frame.
        EXPECT_FALSE(cell->isLoadingVisible());
        EXPECT_TRUE(cell->loadingIndicatorWidget()->isHidden());
    }
}

// Checks the link in both directions: the cell's slice updates the bar's label, and the bar's
// slider moves the cell.
TEST(MprModeViewGl, TheBarFollowsTheSelectedCellWhileShown)
{
    ControlledPage p;
    CenterPlaybackPanel bar(nullptr);
    p.page.updatePlaybackPanel(&bar);
    p.page.updateCinePlaybackVisible(true);
    const QString a = uniqueSeries("a");
    p.page.updateMprData(a, {QStringLiteral("a:1")});
    p.arrive(a, 9);
    const int shown = p.page.grid()->selectedViewportSliceIndex();
    ASSERT_GE(shown, 0);
    // Indices start at 0 and the label at 1, so index 6 of 9 slices reads "7 / 9".
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("%1 / 9").arg(shown + 1));
    p.page.jumpSelectedViewportToSliceIndex(6);
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("7 / 9"));
    // The slider works with the zero-based index, unlike the label: value 2 selects the third
    // slice.
    bar.frameSliderWidget()->setValue(2);
    EXPECT_EQ(p.page.grid()->selectedViewportSliceIndex(), 2);
    p.page.unloadMprViewportsForModeExit();
    // Leaving the mode empties the bar as well, so it does not go on showing the position of a
    // cell that is gone.
    EXPECT_EQ(bar.frameLabelWidget()->text(), QStringLiteral("0 / 0"));
}

namespace {

bool insideScaledChild()
{
    // Only the presence of the variable counts, not its value. It marks the process that the scale
    // factor test starts.
    return qEnvironmentVariableIsSet("VELMORA_MPR_SCALED_CHILD");
}

// The snapshot of a shown grid at the screen's device pixel ratio: ratio times the logical size,
// transparent gaps of 6 logical pixels, no border or selection frame, the selection back after.
void checkBorderlessSnapshot(const QString& screenshotName)
{
    // The helper returns void because ASSERT macros need that; a failed one leaves this helper and
    // not the calling test. Taking the 6-pixel gap from 606 by 406 leaves 600 by 400, which two
    // columns and two rows can share without a remainder.
    MprGridView grid(nullptr);
    grid.resize(606, 406);
    ASSERT_TRUE(velmora::test::gl::showAndWait(grid));
    const QString volumeId = cacheVolume(8);
    for (VolumeViewportWidget* cell : grid.orderedVolumeViewportWidgets())
        cell->loadView(volumeId);
    settle();
    const QPixmap snapshot = grid.grabMprAreaSnapshotWithoutViewportBorders();
    ASSERT_FALSE(snapshot.isNull());
    const qreal ratio = grid.devicePixelRatioF();
    EXPECT_DOUBLE_EQ(snapshot.devicePixelRatio(), ratio);
    // The snapshot is sized in device pixels: 606 by 406 at ratio 2 gives 1212 by 812.
    EXPECT_EQ(snapshot.size(), grid.size() * ratio);
    const QImage image = snapshot.toImage();
    VolumeViewportWidget* axial = grid.findViewportWidgetByRowCol(1, 1);
    // Positions in the image are device pixels while widget sizes are logical, so each is
    // multiplied by the ratio; at ratio 2 the gap is 12 pixels wide.
    const int gap = int(6 * ratio);
    const int columnGapStart = int(axial->width() * ratio);
    const int rowGapStart = int(axial->height() * ratio);
    // A quarter of the image height lies inside the upper left cell, so this row crosses the
    // column gap without touching the row gap.
    const int midY = image.height() / 4;
    const int midX = int(axial->width() * ratio / 2);
    for (int x = columnGapStart; x < columnGapStart + gap; ++x)
        EXPECT_EQ(qAlpha(image.pixel(x, midY)), 0) << "column gap at " << x;
    for (int y = rowGapStart; y < rowGapStart + gap; ++y)
        EXPECT_EQ(qAlpha(image.pixel(midX, y)), 0) << "row gap at " << y;
    EXPECT_EQ(qAlpha(image.pixel(columnGapStart - 1, midY)), 255) << "the cells stay as grabbed";
    EXPECT_EQ(qAlpha(image.pixel(columnGapStart + gap, midY)), 255);
    // No selection frame: the axial cell's edge is not the selection colour.
    for (int x = 0; x < int(3 * ratio); ++x) {
        // The selection colour is recognised by high green and blue with low red. Three logical
        // pixels from the left edge are searched.
        const QColor edge = image.pixelColor(x, midY);
        EXPECT_FALSE(edge.green() > 150 && edge.blue() > 150 && edge.red() < 100) << "frame at " << x;
    }
    velmora::test::gl::saveScreenshot(image, screenshotName);
    EXPECT_TRUE(axial->isSelected()) << "the selection is back on screen";
    // A grid without any area gives a null pixmap, which callers have to expect.
    MprGridView empty(nullptr);
    empty.resize(0, 0);
    EXPECT_TRUE(empty.grabMprAreaSnapshotWithoutViewportBorders().isNull());
}

} // namespace

TEST(MprGridGl, SnapshotLeavesTheGapsTransparentAndPutsTheSelectionBack)
{
    if (insideScaledChild())
        GTEST_SKIP() << "this is the child";
    checkBorderlessSnapshot(QStringLiteral("mpr_grid_snapshot"));
}

// Device pixel ratio 2: Qt fixes the ratio at start-up, so this runs in a child process.
TEST(MprGridGl, SnapshotAtScaleFactorTwoInAChildProcess)
{
    // Without this the child, which runs the same executable, could start children of its own.
    if (insideScaledChild())
        GTEST_SKIP() << "this is the child";
    QProcess child;
    // setProcessEnvironment replaces the child's whole environment, so it starts from a copy of
    // this one; the child needs the display and library settings too.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    environment.insert(QStringLiteral("VELMORA_MPR_SCALED_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same test executable again, with arguments that select the scaled test.
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("MprGridGlScaledChild.*")));
    ASSERT_TRUE(child.waitForFinished(300000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code alone is not enough: a run in which no test matched, or the test was skipped,
    // ends with 0 as well but does not print that one test passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
}

// The DISABLED_ prefix keeps the test out of ordinary runs, and the check of the variable skips it
// when it is started by hand without the parent.
TEST(MprGridGlScaledChild, DISABLED_SnapshotAtRatioTwo)
{
    if (!insideScaledChild())
        GTEST_SKIP() << "runs in a child process at scale factor 2";
    // Makes sure that the scale factor took effect; at ratio 1 the helper would pass while testing
    // nothing new.
    ASSERT_DOUBLE_EQ(qApp->devicePixelRatio(), 2.0);
    checkBorderlessSnapshot(QStringLiteral("mpr_grid_snapshot_ratio2"));
}

// Changing the inversion updates the overlays' style, and such an update must not bring back a
// block that the visibility settings hide.
TEST(MprCellGl, AnInversionChangeKeepsTheBlocksTheSwitchesTurnedOff)
{
    ShownCell shown(QSize(400, 300));
    shown.cell.loadView(cacheVolume(6));
    settle();
    StackViewportOverlayVisibilityConfig config;
    // Just one switch is turned off, so the left bottom block serves as the counterpart that has
    // to stay visible.
    config.overlayStudyInfoVisible = false;
    shown.cell.updateViewportOverlayVisibility(config);
    ASSERT_TRUE(shown.cell.rightTopOverlayWidget()->isHidden());
    shown.cell.updateInvert(true);
    EXPECT_TRUE(shown.cell.rightTopOverlayWidget()->isHidden());
    EXPECT_FALSE(shown.cell.leftBottomOverlayWidget()->isHidden()) << "the other blocks still show";
}
