/*
 * Drives the 3D segmentation view, alone and inside its window, with volume requests that the
 * tests end by hand, then checks status texts, rows, surface actors and rendered pixels. A typical
 * test caches a cube of air under a fresh series id, registers a segmentation, hands sphere meshes
 * to the view and ends the pending request through ControlledVolumes, which also waits for the
 * mesh work that follows. The volume cache, the segmentation state, the language and the rendering
 * engine are shared by the whole process, so ids are new each time and a changed language is put
 * back.
 */
#include "common/utils/pool_tasks.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport_3d.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/language_service.h"
#include "support/render_fixtures.h"
#include "ui/segmentation_3d_window.h"
#include "ui/volume_3d_viewport_widget.h"

#include <gtest/gtest.h>

#include <vtkActor.h>
#include <vtkProperty.h>

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>
#include <memory>
#include <numbers>

#include "support/future_wait.h"

using render::cache::IImageVolume;
using render::polymorphicSegmentation::surface::SurfaceData;
using velmora::test::waitUntil;
namespace segmentation = render::tools::stateManagement::segmentation;

namespace {

// Looks the key up in the language applied at the moment of the call, so an expectation built with
// it follows a language switch.
QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

void settle()
{
    // Handling one event can queue another, hence the repeated passes. They do not wait for work
    // on other threads; delivered() waits for the pool first.
    for (int i = 0; i < 30; ++i)
        QCoreApplication::processEvents();
}

// A cube of air (64 voxels a side unless smaller will do) already in the volume cache under the
// series volume id of a new series.
QString cachedSeries(int side = 64)
{
    // A new id each time keeps a test from finding a volume that an earlier one left in the shared
    // cache.
    const QString seriesId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString cachedId = velmora::test::render::cacheTestVolume({{side, side, side}, {1.0, 1.0, 1.0}},
                                                                    [](int, int, int) { return -1000.0; });
    auto volume = render::cache::IImageVolumeCache::instance().getVolume(cachedId);
    // The fixture helper picks its own id, but the view asks for a volume by the id derived from
    // the series, so the volume is stored again under that one.
    volume->volumeId = render::cache::seriesVolumeId(seriesId);
    render::cache::IImageVolumeCache::instance().putVolume(*volume);
    return seriesId;
}

// A closed triangle mesh of a sphere, as the surface conversion hands it over.
SurfaceData sphere(int segmentIndex, std::array<double, 3> centre, double radius)
{
    // Builds 17 rings (0 to 16) of 24 points, 408 in all, from pole to pole. Points are numbered
    // ring by ring, so point s of ring r has the index r * 24 + s, which the triangle loop below
    // relies on.
    SurfaceData surface;
    surface.segmentIndex = segmentIndex;
    const int rings = 16;
    const int sectors = 24;
    for (int r = 0; r <= rings; ++r) {
        // Ring 0 and ring 16 shrink to the poles: their 24 points practically coincide, so one of
        // the two triangles in each cell there has no area. That is harmless to the outline and
        // keeps the indexing regular.
        const double theta = std::numbers::pi * r / rings;
        for (int s = 0; s < sectors; ++s) {
            const double phi = 2 * std::numbers::pi * s / sectors;
            surface.points << float(centre[0] + radius * std::sin(theta) * std::cos(phi))
                           << float(centre[1] + radius * std::sin(theta) * std::sin(phi))
                           << float(centre[2] + radius * std::cos(theta));
        }
    }
    // Splits each cell between two rings into two triangles, written as a point count followed by
    // the indices. For r = 0, s = 0 that gives 3, 0, 24, 1 and 3, 1, 24, 25. The corner order
    // makes the normals point outwards.
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < sectors; ++s) {
            const int a = r * sectors + s;
            // The modulo closes the seam: for s = 23 the neighbour is point 0 of the same ring,
            // not the first point of the next ring.
            const int b = r * sectors + (s + 1) % sectors;
            const int c = (r + 1) * sectors + s;
            const int d = (r + 1) * sectors + (s + 1) % sectors;
            surface.polys << 3 << a << c << b << 3 << b << c << d;
        }
    return surface;
}

// Pixels whose hue is within 10 degrees of the colour-table entry and that are clearly coloured.
int pixelsOfHue(const QImage& frame, int segmentIndex)
{
    // Colour table 0 has to exist before the lookup, and segmentIndex has to lie inside it,
    // because the result is dereferenced directly.
    segmentation::config::ensureDefaultColorLUT();
    const auto rgba = segmentation::config::getSegmentIndexColor(0, segmentIndex);
    // Hue is compared instead of the full colour because shading changes a surface's brightness
    // far more than its hue.
    const int hue = QColor::fromRgbF(float((*rgba)[0]), float((*rgba)[1]), float((*rgba)[2])).hsvHue();
    int count = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const QColor c(frame.pixel(x, y));
            // Grey pixels have no hue (Qt reports -1) and very dark ones have an unstable hue, so
            // both are dropped before the comparison.
            if (c.hsvSaturation() < 90 || c.value() < 40)
                continue;
            const int d = std::abs(c.hsvHue() - hue);
            // Hue is a circle of 360 degrees. For 355 and 3 the plain difference is 352, but the
            // shorter way round is 8, so the pixel counts.
            if (std::min(d, 360 - d) <= 10)
                ++count;
        }
    return count;
}

// Volume requests the test ends itself.
class ControlledVolumes {
public:
    // The returned function keeps a pointer to this object and must not be called after it is
    // gone. Each call leaves a started but unfinished promise under the volume id; a second
    // request for the same id replaces the first. The image ids are ignored.
    Segmentation3DViewportWidget::VolumeRequest request()
    {
        return [this](const QString& volumeId, const QList<QString>&) {
            // A QPromise can be moved but not copied; the shared pointer lets the hash hold it
            // while the function still returns its future.
            auto promise = std::make_shared<QPromise<IImageVolume>>();
            promise->start();
            promises.insert(volumeId, promise);
            return promise->future();
        };
    }
    // Ends the request of a series with the volume that cachedSeries() stored, then returns once
    // the view has had the chance to show it. The volume must still be in the cache.
    void succeed(const QString& seriesId)
    {
        const QString volumeId = render::cache::seriesVolumeId(seriesId);
        // Taking the promise out means a request is ended once; the destructor deals only with
        // those still in the hash.
        auto promise = promises.take(volumeId);
        ASSERT_TRUE(promise);
        promise->addResult(*render::cache::IImageVolumeCache::instance().getVolume(volumeId));
        promise->finish();
        delivered();
    }
    // Ends the request with an exception, which reaches the view through the future as a failed
    // read.
    void fail(const QString& seriesId)
    {
        auto promise = promises.take(render::cache::seriesVolumeId(seriesId));
        ASSERT_TRUE(promise);
        promise->setException(std::make_exception_ptr(std::runtime_error("no volume")));
        promise->finish();
        delivered();
    }
    // Requests a test left open are ended with an exception, so nothing keeps waiting on their
    // futures. The events this queues are run before the hash goes away.
    ~ControlledVolumes()
    {
        for (const auto& promise : promises) {
            promise->setException(std::make_exception_ptr(std::runtime_error("test over")));
            promise->finish();
        }
        settle();
    }

private:
    // The view makes its meshes on the pool once the volume is there, then shows them on the GUI
    // thread: both hops are over when the pool's steps are done and the queued steps have run.
    static void delivered()
    {
        ASSERT_TRUE(common::utils::waitForPoolSteps(120000)) << "the meshes were never made";
        settle();
    }

    // Open requests by volume id, not by series id; succeed() and fail() convert before they look
    // one up.
    QHash<QString, std::shared_ptr<QPromise<IImageVolume>>> promises;
};

// Registers a segmentation under a new id and returns that id, which the tests pass on with the
// surfaces. Indices and names are taken as given, so blank names reach the view unchanged.
QString addSegmentation(const QString& label, const QList<QPair<int, QString>>& segments)
{
    segmentation::Segmentation seg;
    seg.segmentationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    seg.label = label;
    for (const auto& [index, name] : segments) {
        segmentation::Segment segment;
        segment.segmentIndex = index;
        segment.label = name;
        // The map key and the segment's own index have to agree.
        seg.segments.insert(index, segment);
    }
    EXPECT_TRUE(segmentation::SegmentationStateManager::instance().addSegmentation(seg, true));
    return seg.segmentationId;
}

// Reads the names in layout order. The stretch at the end of the layout is an item without a
// widget, so the inner test skips it.
QStringList rowNames(const Segmentation3DViewportWidget& view)
{
    QStringList names;
    for (int i = 0; i < view.segmentRowsLayout()->count(); ++i)
        if (const QWidget* row = view.segmentRowsLayout()->itemAt(i)->widget())
            names.append(row->findChild<QLabel*>(QStringLiteral("segmentName"))->text());
    return names;
}

// Takes a row position, not a segment index: with segments 1 and 2, row 1 belongs to segment 2. A
// position past the end or on the stretch gives nullptr.
QPushButton* rowEye(const Segmentation3DViewportWidget& view, int row)
{
    QLayoutItem* item = view.segmentRowsLayout()->itemAt(row);
    return item && item->widget() ? item->widget()->findChild<QPushButton*>(QStringLiteral("segmentEye")) : nullptr;
}

// Gives each test a shown view whose volume requests go to ControlledVolumes. The view is declared
// after the volumes and is therefore destroyed before them, so its request function does not
// outlive the object it points to.
class Segmentation3DViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view = std::make_unique<Segmentation3DViewportWidget>(nullptr);
        // Has to be set before the first surfaces arrive, or the view would not ask the controlled
        // source for its volume.
        view->updateVolumeRequest(volumes.request());
        view->resize(640, 480);
        // isVisible() is true for a child only while its parents are shown too, so the status and
        // spinner checks need a shown view.
        view->show();
        settle();
    }
    void TearDown() override
    {
        // The view goes while the volumes still exist; events queued by its destruction run right
        // after.
        view.reset();
        settle();
    }
    // The key's text; a failure's is followed by its reason's (a volume that could not be read).
    bool messageShown(const char* key) const
    {
        QString expected = text(key);
        if (QString::fromLatin1(key).endsWith(QStringLiteral(".loadFailed")))
            expected += QLatin1Char(' ') + text("volume.failure.unreadable");
        return view->statusLine()->isVisible() && view->statusLine()->text() == expected;
    }
    bool spinnerShown() const { return view->loadingSpinner()->isVisible(); }
    QStringList surfaceKeys() const { return view->volumeViewport()->surfaceActorKeys(); }

    ControlledVolumes volumes;
    std::unique_ptr<Segmentation3DViewportWidget> view;
};

} // namespace

// Two requests overlap and end in either order, with success or failure. Whatever the older one
// does, the view must end up with the outcome of the newer one.
TEST_F(Segmentation3DViewTest, RequestsShowOnlyTheNewestResultOrFailure)
{
    EXPECT_TRUE(messageShown("segmentation3d.status.notLoadedSurface"));
    const QString segId = addSegmentation(QStringLiteral("Liver"), {{1, QStringLiteral("Left")}});
    // The list must not be empty, since the view turns such a request down; the id itself is not
    // used by the controlled source.
    const QList<QString> images{QStringLiteral("unused:1")};

    // newerFirst sets which request ends first; the two other flags set whether each one ends with
    // an exception.
    struct Case {
        const char* name;
        bool newerFirst;
        bool olderFails;
        bool newerFails;
    };
    const Case cases[] = {
        {"older succeeds last", true, false, false},
        {"older fails last", true, true, false},
        {"older succeeds first", false, false, false},
        {"older fails first", false, true, false},
        {"newer fails after older success", false, false, true},
        {"newer fails, older fails later", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Eight voxels a side are enough here: only ids, keys and texts are checked, not pixels.
        const QString a = cachedSeries(8);
        const QString b = cachedSeries(8);
        view->updateSegmentationSurfaceData(a, images, segId, {sphere(1, {16, 32, 32}, 6)});
        EXPECT_TRUE(spinnerShown());
        // The older request carries segment 1 and the newer one segment 2, so the actor key and
        // the row list tell which request won.
        view->updateSegmentationSurfaceData(b, images, segId, {sphere(2, {48, 32, 32}, 6)});
        auto finish = [&](const QString& series, bool fails) { fails ? volumes.fail(series) : volumes.succeed(series); };
        if (c.newerFirst) {
            finish(b, c.newerFails);
            finish(a, c.olderFails);
        } else {
            finish(a, c.olderFails);
            finish(b, c.newerFails);
        }
        // A failure of the newer request is reported even when the older one succeeded before it;
        // an older result must not hide it.
        if (c.newerFails) {
            EXPECT_TRUE(messageShown("segmentation3d.status.loadFailed"));
        } else {
            EXPECT_FALSE(view->statusLine()->isVisible());
            EXPECT_FALSE(spinnerShown());
            EXPECT_EQ(view->volumeViewport()->volumeId(), render::cache::seriesVolumeId(b));
            EXPECT_EQ(surfaceKeys(), QStringList{VolumeViewport3D::surfaceActorKey(segId, 2)});
        }
        // Holds in the failing cases as well: the rows belong to the newest request, not to the
        // last volume that arrived.
        EXPECT_EQ(view->rows(), QList<int>{2});
        // All rounds use the same segmentation and segment 2, so an actor left from this round
        // would satisfy the key check of the next one.
        view->volumeViewport()->clearSegmentationSurfaces(QString());
    }
}

// The meshes are made on the pool after the volume arrives: a view closed for good meanwhile never
// sees them, and nothing they hold outlives the process's checks.
TEST_F(Segmentation3DViewTest, AViewDestroyedWhileItsMeshesAreMadeIsLeftAlone)
{
    const QString series = cachedSeries();
    const QString segId = addSegmentation(QStringLiteral("Spleen"), {{1, QStringLiteral("Spleen")}});
    QList<SurfaceData> surfaces;
    // Centres at x = 10, 18 and so on up to 50 with a radius of 4: six neighbouring spheres that
    // touch but do not overlap.
    for (int n = 0; n < 6; ++n)
        surfaces.append(sphere(n + 1, {10.0 + 8 * n, 32, 32}, 4));
    view->updateSegmentationSurfaceData(series, {QStringLiteral("unused:1")}, segId, surfaces);
    // Copied now because the view cannot be asked once it is destroyed.
    const QString viewportId = view->id();
    view.reset();
    EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport3D(viewportId), nullptr);
    // The volume arrives only after the view has gone. The late result must neither touch the
    // destroyed view nor bring its viewport back, which the next check confirms.
    volumes.succeed(series);
    EXPECT_EQ(RenderingEngine::instance()->getVolumeViewport3D(viewportId), nullptr);
}

// Covers how rows and names are derived, what a request with a missing part leaves untouched, and
// how the status line follows the language.
TEST_F(Segmentation3DViewTest, RowsNamesEmptyRequestsAndLanguage)
{
    const QString series = cachedSeries();
    // Three naming cases: a label of blanks only, a name with blanks around it, and a segment
    // without a name.
    const QString segId = addSegmentation(QStringLiteral("  "), {{1, QStringLiteral(" Kidney ")}, {3, QString()}});
    const QList<QString> images{QStringLiteral("unused:1")};
    SurfaceData late = sphere(3, {40, 32, 32}, 5);
    view->updateSegmentationSurfaceData(series, images, segId,
                                        {sphere(3, {16, 32, 32}, 5), sphere(1, {30, 30, 30}, 4), late, sphere(0, {8, 8, 8}, 3)});
    // Four surfaces with the indices 3, 1, 3 and 0 give two rows: sorted, index 3 once, and index
    // 0 left out.
    EXPECT_EQ(view->rows(), QList<int>({1, 3}));
    EXPECT_EQ(view->subtitle()->text(), segId) << "a blank label shows the id";
    EXPECT_EQ(view->segmentLabelForIndex(1), QStringLiteral("Kidney"));
    EXPECT_EQ(view->segmentLabelForIndex(3), QStringLiteral("Label #3"));
    EXPECT_EQ(view->segmentPanelTitle()->text(), QStringLiteral("Details  2 labels"));
    volumes.succeed(series);
    QStringList keys = surfaceKeys();
    // Sorted because the order in which the viewport lists its actors is not part of what is
    // checked.
    keys.sort();
    EXPECT_EQ(keys, QStringList({VolumeViewport3D::surfaceActorKey(segId, 1), VolumeViewport3D::surfaceActorKey(segId, 3)}));
    // The later surface of index 3 replaced the earlier one: its bounds are those of the sphere at x = 40.
    double bounds[6];
    view->volumeViewport()->surfaceActor(VolumeViewport3D::surfaceActorKey(segId, 3))->GetBounds(bounds);
    // The x bounds of the later sphere are 35 and 45, so their middle is 40; the earlier one, from
    // 11 to 21, would give 16.
    EXPECT_NEAR((bounds[0] + bounds[1]) / 2, 40.0, 0.5);

    // Empty requests keep everything.
    for (int i = 0; i < 4; ++i) {
        // Each round empties one argument: the series, the images, the segmentation id, then the
        // surfaces. Only the status line may change; actors and rows stay.
        view->updateSegmentationSurfaceData(i == 0 ? QString() : series, i == 1 ? QList<QString>() : images,
                                            i == 2 ? QString() : segId, i == 3 ? SegmentSurfaceList() : SegmentSurfaceList{late});
        EXPECT_TRUE(messageShown("segmentation3d.status.emptySurface"));
        EXPECT_EQ(surfaceKeys().size(), 2);
        EXPECT_EQ(view->rows(), QList<int>({1, 3}));
    }

    // A failure text follows the language; a spinner stays a spinner.
    auto& language = services::LanguageService::instance();
    // The language service is shared by the process, so the setting is kept here and restored at
    // the end for the tests that follow.
    const QString before = language.configuredLanguage();
    const QString second = cachedSeries();
    view->updateSegmentationSurfaceData(second, images, segId, {late});
    volumes.fail(second);
    const QString english = view->statusLine()->text();
    language.applyConfiguredLanguage(QStringLiteral("de"));
    view->refreshTexts();
    EXPECT_TRUE(messageShown("segmentation3d.status.loadFailed"));
    // Without this check the test would also pass if the switch had left the text as it was.
    EXPECT_NE(view->statusLine()->text(), english);
    // The same series is asked for again after its failure, which opens a new request. Refreshing
    // the texts during loading must not bring the old failure back in place of the spinner. The
    // request stays open until the ControlledVolumes destructor ends it.
    view->updateSegmentationSurfaceData(second, images, segId, {late});
    view->refreshTexts();
    EXPECT_TRUE(spinnerShown());
    EXPECT_FALSE(view->statusLine()->isVisible());
    language.applyConfiguredLanguage(before);
    view->refreshTexts();
}

// Feeds the view input it cannot match or draw as usual: an id the state does not know, an index
// past the colour table, a damaged mesh, and names that contain markup.
TEST_F(Segmentation3DViewTest, UnknownSegmentationOutOfTableIndicesBadMeshesAndMarkup)
{
    const QString series = cachedSeries();
    const QList<QString> images{QStringLiteral("unused:1")};
    SurfaceData broken = sphere(2, {32, 32, 32}, 5);
    // The sphere has points 0 to 407, so 99999 and -4 point at nothing. The valid triangles before
    // this cell still have to yield an actor.
    broken.polys << 3 << 0 << 99999 << -4;
    SurfaceData beyond = sphere(4000, {20, 20, 20}, 4);
    // A marker text: an unknown segmentation must leave the subtitle alone, and this makes any
    // change visible.
    view->subtitle()->setText(QStringLiteral("before"));
    view->updateSegmentationSurfaceData(series, images, QStringLiteral("not-in-state"), {broken, beyond});
    EXPECT_EQ(view->subtitle()->text(), QStringLiteral("before"));
    EXPECT_EQ(view->rows(), QList<int>({2, 4000}));
    EXPECT_EQ(view->segmentLabelForIndex(2), QStringLiteral("Label #2"));
    volumes.succeed(series);
    EXPECT_EQ(surfaceKeys().size(), 2);
    // Beyond colour table 0 the surface is red, and so is its swatch.
    EXPECT_EQ(Segmentation3DViewportWidget::colorForSegmentIndex(4000), QStringLiteral("#FF0000"));
    double rgb[3];
    view->volumeViewport()->surfaceActor(VolumeViewport3D::surfaceActorKey(QStringLiteral("not-in-state"), 4000))
        ->GetProperty()
        ->GetColor(rgb);
    // The actor's colour comes as fractions from 0 to 1. QColor::name() writes lower-case hex,
    // hence toUpper() before the comparison with the swatch.
    EXPECT_EQ(QColor::fromRgbF(float(rgb[0]), float(rgb[1]), float(rgb[2])).name().toUpper(), QStringLiteral("#FF0000"));
    EXPECT_EQ(Segmentation3DViewportWidget::colorForSegmentIndex(0), QStringLiteral("#FFFFFF"));

    // Markup in names stays text.
    const QString markup = QStringLiteral("<b>bold</b><img src=\"x.png\">");
    const QString segId = addSegmentation(markup, {{2, markup}});
    const QString next = cachedSeries();
    view->updateSegmentationSurfaceData(next, images, segId, {sphere(2, {32, 32, 32}, 5)});
    EXPECT_EQ(view->subtitle()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->subtitle()->text(), markup);
    settle();
    const QStringList names = rowNames(*view);
    // Exactly one row: the rows 2 and 4000 of the earlier request must be gone.
    ASSERT_EQ(names, QStringList{markup});
    const auto labels = view->segmentPanel()->findChildren<QLabel*>(QStringLiteral("segmentName"));
    for (const QLabel* label : labels)
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    volumes.succeed(next);
}

// Pins the panel's size in its compact and expanded forms, and the behaviour of a list that is too
// long for it.
TEST_F(Segmentation3DViewTest, PanelGeometryRowsAndScrolling)
{
    struct Case {
        int height;
        int panelHeight;
    };
    // The middle height gives 40 percent of the view. The same share would be 120 and 360 for the
    // others, so the panel stays taller than that in a low view and stops growing sooner in a high
    // one.
    for (const Case c : {Case{300, 156}, Case{500, 200}, Case{900, 280}}) {
        view->resize(640, c.height);
        settle();
        EXPECT_EQ(view->segmentPanel()->height(), c.panelHeight) << c.height;
        EXPECT_EQ(view->segmentPanel()->width(), 260);
    }

    QList<QPair<int, QString>> segments;
    SegmentSurfaceList surfaces;
    const QString longName(200, QLatin1Char('n'));
    // Only the rows matter here, so the 40 spheres share one place and the volume request is never
    // answered by the test. Segment 1 gets the name that is too long.
    for (int i = 1; i <= 40; ++i) {
        segments.append({i, i == 1 ? longName : QStringLiteral("S%1").arg(i)});
        surfaces.append(sphere(i, {32, 32, 32}, 2));
    }
    const QString segId = addSegmentation(QStringLiteral("Many"), segments);
    const QString series = cachedSeries();
    view->resize(640, 800);
    view->updateSegmentationSurfaceData(series, {QStringLiteral("unused:1")}, segId, surfaces);
    view->updateSegmentationDetailExpanded(true);
    settle();
    // Expanded, the panel keeps 16 pixels to the right, top and bottom: x is 640 - 286 - 16 = 338
    // and the height 800 - 32 = 768.
    EXPECT_EQ(view->segmentPanel()->geometry(), QRect(640 - 286 - 16, 16, 286, 768));
    EXPECT_EQ(view->expandButton()->text(), QStringLiteral("Less"));
    EXPECT_GE(view->expandButton()->minimumWidth(), 36);

    EXPECT_EQ(view->segmentRowsLayout()->count(), 41) << "40 rows and a stretch";
    EXPECT_EQ(view->segmentRowsLayout()->spacing(), 6);
    const QWidget* first = view->segmentRowsLayout()->itemAt(0)->widget();
    const QWidget* second = view->segmentRowsLayout()->itemAt(1)->widget();
    EXPECT_EQ(first->height(), 32);
    // Row height 32 plus spacing 6.
    EXPECT_EQ(second->y() - first->y(), 38);
    const QScrollArea* scroll = view->segmentScrollArea();
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // 40 rows need 40 * 32 + 39 * 6 = 1514 pixels, more than the 768 of the whole panel, so the
    // bar has to appear.
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_EQ(scroll->verticalScrollBar()->width(), 6);
    const QLabel* name = first->findChild<QLabel*>(QStringLiteral("segmentName"));
    // The label must be narrower than its full text: a long name may not widen the row beyond the
    // scroll area, and the tooltip carries the whole name instead.
    EXPECT_LT(name->width(), name->fontMetrics().horizontalAdvance(longName));
    EXPECT_LE(first->width(), scroll->viewport()->width());
    EXPECT_TRUE(name->toolTip().contains(longName));

    view->updateSegmentationDetailExpanded(false);
    settle();
    EXPECT_EQ(view->segmentPanel()->size(), QSize(260, 280));
}

// Uses the real window without the fixture and judges visibility by counting rendered pixels of
// each segment's hue.
TEST(Segmentation3DWindow, SurfacesInTheirColoursFollowTheEyes)
{
    Segmentation3DWindow window(nullptr);
    EXPECT_EQ(window.windowTitle(), text("window.segmentation3d.title"));
    EXPECT_EQ(window.size(), QSize(960, 760));
    EXPECT_EQ(window.centralWidget(), window.viewportWidget());
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::Window));
    Segmentation3DViewportWidget* view = window.viewportWidget();
    // Ids count from 1 in their own sequence, beside the 3D volume views'.
    const Volume3DViewportWidget volumeView(nullptr);
    Segmentation3DViewportWidget second(nullptr);
    // The counter runs on through the process, so the first number depends on earlier tests. Only
    // the step from one view to the next is fixed, and the volume view created in between must not
    // use one up.
    const int number = view->id().section(QLatin1Char('-'), -1).toInt();
    EXPECT_EQ(view->id(), QStringLiteral("standalone-segmentation-3d-%1").arg(number));
    EXPECT_EQ(second.id(), QStringLiteral("standalone-segmentation-3d-%1").arg(number + 1));
    EXPECT_TRUE(volumeView.id().startsWith(QStringLiteral("standalone-volume-3d-")));

    window.show();
    const QString segId = addSegmentation(QStringLiteral("Two spheres"), {{1, QStringLiteral("First")}, {2, QStringLiteral("Second")}});
    const QString series = cachedSeries();
    // Declared after the window, so it is destroyed first and its final events run while the view
    // still exists.
    ControlledVolumes volumes;
    view->updateVolumeRequest(volumes.request());
    window.refreshTexts();
    window.updateSegmentationSurfaceData(series, {QStringLiteral("unused:1")}, segId,
                                         {sphere(1, {18, 32, 32}, 10), sphere(2, {46, 32, 32}, 10)});
    // Hidden while the volume loads: stays hidden when the surfaces arrive.
    view->updateSingleSegmentationSurfaceVisible(2, false);
    volumes.succeed(series);
    ASSERT_FALSE(view->loadingSpinner()->isVisible());
    settle();

    // Renders explicitly and runs the queued events before the framebuffer is read, so the image
    // shows the latest visibility.
    auto frame = [&] {
        view->volumeViewport()->render();
        settle();
        return view->volumeViewport()->grabFramebuffer();
    };
    QImage shown = frame();
    EXPECT_GT(pixelsOfHue(shown, 1), 200);
    EXPECT_EQ(pixelsOfHue(shown, 2), 0) << "segment 2 was hidden while loading";
    // One hidden segment is enough to make the button offer showing all of them.
    EXPECT_FALSE(view->allShown());
    EXPECT_EQ(view->showAllButton()->toolTip(), QStringLiteral("Show all labels"));

    view->showAllButton()->click();
    shown = frame();
    EXPECT_GT(pixelsOfHue(shown, 1), 200);
    EXPECT_GT(pixelsOfHue(shown, 2), 200);
    EXPECT_EQ(view->showAllButton()->toolTip(), QStringLiteral("Hide all labels"));

    // The eye of segment 2 (second row) hides its hue.
    QPushButton* eye = rowEye(*view, 1);
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(eye->toolTip(), QStringLiteral("Hide this label"));
    eye->click();
    settle();
    shown = frame();
    EXPECT_GT(pixelsOfHue(shown, 1), 200);
    EXPECT_EQ(pixelsOfHue(shown, 2), 0);
    EXPECT_EQ(view->showAllButton()->toolTip(), QStringLiteral("Show all labels"));
    // The row is looked up again rather than reusing the pointer, so the check holds even if the
    // click rebuilt the rows.
    EXPECT_EQ(rowEye(*view, 1)->toolTip(), QStringLiteral("Show this label"));

    view->showAllButton()->click();
    settle();
    shown = frame();
    EXPECT_GT(pixelsOfHue(shown, 2), 200);
    // The picture is written only when the variable names a folder; otherwise nothing is saved.
    const QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (!dir.isEmpty())
        window.grab().save(dir + QStringLiteral("/segmentation_3d_window.png"));
}
