// Spline regions and segment contours drawn with QTest mouse events on the VTK host widget of a
// stack viewport showing a generated anisotropic CT: the dashed preview and the segment colour
// checked on screen grabs, the closed region's area against python3's shoelace over the file's
// own in-plane millimetres, and its measurement record.
#include "uniform_ct_window.h"

#include "render/tools/spline_contour_segmentation_tool.h"
#include "render/tools/spline_roi_tool.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "support/spline_area_reference.h"

#include <gtest/gtest.h>

#include <QTest>

#include <cmath>

using namespace velmora::test::annotationgl;
namespace seg = render::tools::stateManagement::segmentation;

namespace {

// The first name is also passed to setUpWindow on its own, so the order matters.
const QList<QString> kTools{QStringLiteral("SplineROI"), QStringLiteral("SplineContourSegmentationTool")};
const QColor kPreview(0x9E, 0xA0, 0xCA);

// The preview and the segment colours are drawn solid: a closer match than thin lines need.
bool solidColourAround(const QImage& image, QPointF at, const QColor& colour, int radius = 2)
{
    return colourAround(image, at, colour, radius, 40);
}

// Opens a small CT window offering both spline tools, with segmentation state cleared before and
// after each test. Tests click in viewport coordinates, and screen() returns its picture in the
// same coordinates, so one point serves for the click, the overlay and the pixel check.
class SplineWidgets : public UniformCtWindowTest {
protected:
    void SetUp() override
    {
        auto& registry = ToolRegistry::instance();
        // Both tools are registered before setUpWindow is given their names.
        registry.addTool<SplineROITool>();
        registry.addTool<SplineContourSegmentationTool>();
        seg::SegmentationStateManager::instance().resetState();
        auto options = velmora::test::ctOptions();
        options.rows = 40;
        options.columns = 40;
        // With unequal spacing a pixel count cannot pass for an area: a block of 10 by 10 pixels
        // is 6 mm wide and 9 mm high, so 54 mm2.
        options.pixelSpacing = std::array<double, 2>{0.9, 0.6}; // rows 0.9 mm apart, columns 0.6 mm
        // Picks the stored value that gives 40 once the intercept is added: an intercept of -1024
        // would need 1064. The count must stay equal to rows times columns, and the options must
        // carry an intercept, as it is dereferenced.
        options.pixelValues.assign(size_t(40 * 40), int(std::lround(40.0 - *options.rescaleIntercept)));
        viewportId = QStringLiteral("stack-spline-1");
        // A fatal failure inside a helper returns only from that helper; the macro passes it on
        // and ends SetUp too. The viewport id has to be set before this call.
        ASSERT_NO_FATAL_FAILURE(setUpWindow(QStringLiteral("spline-widgets-g"), kTools.front(), kTools, options));
    }

    void TearDown() override
    {
        seg::SegmentationStateManager::instance().resetState();
        UniformCtWindowTest::TearDown();
    }

    // Renders, grabs the whole window and cuts out the viewport. The colour check sees the
    // uncropped grab, so it adds the viewport's origin: with origin (0, 30), point (80, 70) is
    // looked up at (80, 100). The full window is what gets saved. Callers test the returned crop
    // again, since a grab without the colour is returned as well.
    QImage screen(QPointF at, const QColor& colour, const QString& name)
    {
        runRenderPasses();
        const QPoint origin = viewport->mapTo(&window, QPoint(0, 0));
        QImage image =
            gl::grabFromScreen(window, [&](const QImage& grab) { return solidColourAround(grab, at + origin, colour); });
        gl::saveScreenshot(image, name);
        return image.copy(QRect(origin, viewport->size()));
    }
};

} // namespace

TEST_F(SplineWidgets, ClickedSplineClosesWithItsAreaAndBecomesAMeasurementRecord)
{
    using services::MeasurementService;
    using services::standalone::StandaloneDicomDatabase;
    // The path is set before init so that the library is created in the test's own directory, and
    // the measurement service starts only once the database is open.
    StandaloneDicomDatabase::instance().setDatabasePath(directory.filePath(QStringLiteral("library.sqlite")));
    ASSERT_TRUE(StandaloneDicomDatabase::instance().init());
    MeasurementService::instance().init();
    // Counts completion events, so that closing the spline is seen to be reported exactly once.
    int completed = 0;
    auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<AnnotationCompletedEvent>(
        [&](const AnnotationCompletedEvent&) { ++completed; });

    activate(QStringLiteral("SplineROI"));
    const QPoint a(90, 80), b(260, 100), c(190, 250);
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, a);
    hover(QPoint(170, 90));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, b);
    // Ctrl and Alt presses while drawing add nothing.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, QPoint(300, 280));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::AltModifier, QPoint(300, 280));
    const auto splines = sm::getAnnotations(QStringLiteral("SplineROI"), viewport->getFrameOfReferenceUID());
    ASSERT_EQ(splines.size(), 1);
    const auto spline = splines.front();
    // Four clicks were made so far, but only the two without a modifier became control points.
    EXPECT_EQ(spline->handlePoints.size(), 2);

    // The dashed preview runs from the last point to the pointer.
    const QPoint pointer(300, 230);
    hover(pointer);
    runRenderPasses();
    const auto& polylines = viewport->overlay()->polylines();
    const auto preview = polylines.constFind(spline->annotationUID + QStringLiteral("-spline-preview"));
    ASSERT_NE(preview, polylines.constEnd());
    // Also guards the fixed index 33 used below.
    ASSERT_EQ(preview->points.size(), 44);
    // Within the pixel the interactor reports the pointer in.
    EXPECT_NEAR(preview->points.back().x(), pointer.x(), 1.0);
    EXPECT_NEAR(preview->points.back().y(), pointer.y(), 1.0);
    // Halfway along the segment from the last point to the pointer.
    const QPointF onPreview = preview->points[33];
    const QImage previewShot = screen(onPreview, kPreview, QStringLiteral("spline_roi_preview"));
    EXPECT_TRUE(solidColourAround(previewShot, onPreview, kPreview));

    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ShiftModifier, c);
    EXPECT_EQ(spline->handlePoints.size(), 3) << "a Shift press adds a point";
    hover(a + QPoint(4, 3));
    // This click lands 5 pixels from the first point (4 across, 3 down), near enough to close the
    // spline. The handle count staying at 3 shows that it closed the outline instead of adding a
    // fourth point.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, a + QPoint(4, 3));
    hover(QPoint(5, 300));
    runRenderPasses();
    QCoreApplication::processEvents();

    EXPECT_EQ(spline->handlePoints.size(), 3);
    // Three control points make three spans once closed, so 60 points are 20 for each span.
    EXPECT_EQ(spline->contourPolyline.size(), 60);
    EXPECT_TRUE(spline->cachedStats.value(QStringLiteral("splineClosed")).toBool());
    EXPECT_EQ(completed, 1);
    // After closing, the tool must have let go of the pointer, or later clicks would still count
    // as part of this drawing.
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
    EXPECT_FALSE(State::instance().isInteractingWithTool());

    // python3: shoelace over the sampled spline through the control points in the file's own
    // in-plane millimetres (along its row and column directions from its position).
    const auto& iop = *file.imageOrientationPatient;
    QList<QPointF> inPlane;
    // Takes each point relative to the first frame's position and projects it on the two in-plane
    // directions by dot product. With directions (1, 0, 0) and (0, 1, 0) and position (-10, -20,
    // 5), the point (2, 4, 5) becomes (12, 24). The directions have unit length, so the results
    // stay in millimetres.
    for (const Vec3& p : spline->handlePoints) {
        const Vec3 d{p[0] - file.framePositions[0][0], p[1] - file.framePositions[0][1], p[2] - file.framePositions[0][2]};
        inPlane.append(QPointF(d[0] * iop[0] + d[1] * iop[1] + d[2] * iop[2], d[0] * iop[3] + d[1] * iop[4] + d[2] * iop[5]));
    }
    const auto reference = velmora::test::pythonClosedSplineArea(inPlane);
    ASSERT_TRUE(reference);
    const double expected = *reference;
    // Rules out a collapsed outline, for which the comparisons below would prove little.
    ASSERT_GT(expected, 50.0);
    const auto& texts = viewport->overlay()->texts();
    const auto text = texts.constFind(spline->annotationUID + QStringLiteral("-text-1"));
    ASSERT_NE(text, texts.constEnd());
    EXPECT_EQ(text->lines, QList<QString>{QStringLiteral("Area: %1 mm2").arg(expected, 0, 'f', 2)});

    // A copy of the list, so records[0] stays valid while the service removes its own entry
    // further down.
    const auto records = MeasurementService::instance().data().records;
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].annotationData.toolName, QStringLiteral("SplineROI"));
    EXPECT_TRUE(records[0].annotationData.contourClosed);
    ASSERT_TRUE(records[0].annotationData.cachedStat.area);
    // The tolerance is relative: for an area of 1000 mm2 the record may differ by 0.001 mm2, much
    // tighter than the two decimals of the text.
    EXPECT_NEAR(*records[0].annotationData.cachedStat.area, expected, expected * 1e-6);
    EXPECT_EQ(records[0].annotationData.cachedStat.areaUnit, QStringLiteral("mm2"));
    MeasurementService::instance().deleteMeasurement(records[0].id);
    // Runs queued work from the deletion while the database path is still set; the path is changed
    // only afterwards.
    QCoreApplication::processEvents();
    StandaloneDicomDatabase::instance().setDatabasePath(QString());
}

TEST_F(SplineWidgets, SegmentContourIsDrawnInItsSegmentsColour)
{
    auto& manager = seg::SegmentationStateManager::instance();
    // The same table index goes into the representation and into the expected colour below, so
    // both refer to one set of colours.
    const int table = seg::config::ensureDefaultColorLUT();
    auto segmentation = seg::helpers::createLabelmapSegmentation(QStringLiteral("seg-gl"), QStringLiteral("Seg"));
    // Segment 2 is added and then made active, so a contour that fell back to segment 1 would fail
    // the checks on index and colour.
    segmentation.segments.insert(2, seg::Segment{2, QStringLiteral("Two"), false, false, {}});
    ASSERT_TRUE(manager.addSegmentation(segmentation, true));
    ASSERT_TRUE(manager.setActiveSegmentIndex(QStringLiteral("seg-gl"), 2, true));
    ASSERT_TRUE(manager.addSegmentationRepresentation(viewportId, QStringLiteral("seg-gl"),
                                                      seg::SegmentationRepresentationType::Contour, table, true));
    ASSERT_TRUE(manager.setActiveSegmentation(viewportId, QStringLiteral("seg-gl"), true));

    activate(QStringLiteral("SplineContourSegmentationTool"));
    const QList<QPoint> clicks{{80, 70}, {280, 90}, {250, 260}, {90, 240}};
    for (const QPoint& p : clicks) {
        hover(p);
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, p);
    }
    // Clicking exactly on the first point closes the contour, so the four clicks before it remain
    // its control points.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, clicks.front());
    hover(QPoint(5, 300));
    const auto contours =
        sm::getAnnotations(QStringLiteral("SplineContourSegmentationTool"), viewport->getFrameOfReferenceUID());
    ASSERT_EQ(contours.size(), 1);
    // The active segment must reach both sides: the annotation carries index 2, and the manager
    // lists that annotation, and no other, under segment 2.
    EXPECT_EQ(contours.front()->segmentIndex, std::optional<int>(2));
    EXPECT_EQ(manager.getContourAnnotationUIDs(QStringLiteral("seg-gl"), 2),
              QList<QString>{contours.front()->annotationUID});

    const auto colour = *seg::config::getSegmentIndexColor(table, 2);
    // Turns colour fractions into bytes: 0.5 gives 128, while 1.0 gives 256 and is clamped to 255.
    // The lookup above is dereferenced unchecked, so the table must hold a colour for segment 2.
    const QColor expected(std::clamp(int(std::lround(256 * colour[0])), 0, 255),
                          std::clamp(int(std::lround(256 * colour[1])), 0, 255),
                          std::clamp(int(std::lround(256 * colour[2])), 0, 255));
    // The spline passes through its control points.
    const QPointF probe = clicks[1];
    const QImage shot = screen(probe, expected, QStringLiteral("spline_contour_segment_colour"));
    // The radius is 3 here instead of the default 2, which leaves one more pixel for the line to
    // lie beside the clicked point.
    EXPECT_TRUE(solidColourAround(shot, probe, expected, 3));
    EXPECT_TRUE(viewport->overlay()->texts().isEmpty()) << "no area text";
}
