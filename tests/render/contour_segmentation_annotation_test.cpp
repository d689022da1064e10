// The bridge between contour annotations and their segments, on the real annotation and
// segmentation stores.

#include "render/tools/stateManagement/annotation_locking.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/utilities/contourSegmentation/add_contour_segmentation_annotation.h"
#include "render/tools/utilities/contourSegmentation/convert_contour_segmentation.h"
#include "render/tools/utilities/contourSegmentation/is_contour_segmentation_annotation.h"
#include "render/tools/utilities/contourSegmentation/remove_contour_segmentation_annotation.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QRegularExpression>

namespace {

namespace seg = render::tools::stateManagement::segmentation;
namespace cs = render::tools::utilities::contourSegmentation;
namespace as = render::tools::stateManagement;
using Annotation = as::Annotation;

// A Qt message handler is a plain function pointer and cannot carry captures, so the captured text
// needs a home with static lifetime.
QStringList& capturedLines()
{
    static QStringList lines;
    return lines;
}

// The annotation store and the segmentation manager outlive a single test, so both are reset
// before and after each one. Locks are cleared separately from the annotations.
class ContourSegmentationAnnotation : public ::testing::Test {
protected:
    QtMessageHandler previous = nullptr;

    void SetUp() override
    {
        seg::SegmentationStateManager::instance().resetState();
        as::removeAllAnnotations();
        as::unlockAllAnnotations();
        seg::Segmentation segmentation = seg::helpers::createLabelmapSegmentation(QStringLiteral("S"), QStringLiteral("S"));
        // Segment 2 is added by hand; the tests also use segment 1, which the helper has to
        // supply. Index 7 stays free for the unknown-segment case.
        segmentation.segments.insert(2, seg::Segment{2, QStringLiteral("Two"), false, false, {}});
        seg::addSegmentations({segmentation}, true);
        // Cleared and hooked up last, so messages logged while the stores are being prepared do
        // not count as the test's own.
        capturedLines().clear();
        // The handler does not forward to the previous one, so Qt messages are only visible
        // through capturedLines() while a test runs.
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            capturedLines().append(text);
        });
    }
    void TearDown() override
    {
        // Put back before the clean-up, so messages from the resets go to the earlier handler and
        // not into the captured list.
        qInstallMessageHandler(previous);
        as::removeAllAnnotations();
        as::unlockAllAnnotations();
        seg::SegmentationStateManager::instance().resetState();
    }

    // Builds an annotation and puts it in the annotation store only; linking it to its segment is
    // left to each test. The points lie on a parabola at z = 4, so four points give (0,0), (1,1),
    // (2,4), (3,9).
    static std::shared_ptr<Annotation> contour(int points, std::optional<int> segmentIndex = 1)
    {
        auto annotation = std::make_shared<Annotation>();
        annotation->toolName = QStringLiteral("SplineContourSegmentationTool");
        annotation->frameOfReferenceUID = QStringLiteral("1.2.3");
        annotation->segmentationId = QStringLiteral("S");
        annotation->segmentIndex = segmentIndex;
        for (int p = 0; p < points; ++p)
            annotation->contourPolyline.append({double(p), double(p * p), 4.0});
        // Handles at every point and a filled statistics entry give the conversion test something
        // that must visibly change.
        annotation->handlePoints = annotation->contourPolyline;
        annotation->cachedStats.insert(QStringLiteral("view"), QVariantMap{{QStringLiteral("area"), 3.0}});
        as::addAnnotation(annotation, annotation->frameOfReferenceUID);
        return annotation;
    }

    static QList<QString> registered(int segmentIndex)
    {
        return seg::SegmentationStateManager::instance().getContourAnnotationUIDs(QStringLiteral("S"), segmentIndex);
    }
};

TEST_F(ContourSegmentationAnnotation, RegistersOuterContoursAndRefusesHolesAndStrays)
{
    const auto outer = contour(4);
    EXPECT_TRUE(cs::isContourSegmentationAnnotation(outer));
    EXPECT_TRUE(cs::addContourSegmentationAnnotation(outer));
    EXPECT_EQ(registered(1), QList<QString>{outer->annotationUID});
    EXPECT_TRUE(capturedLines().last().startsWith(QStringLiteral("轮廓注册成功: segmentationId=S segmentIndex=1 annotationUID=")))
        << capturedLines().last().toStdString();

    const auto hole = contour(4);
    // A parent UID is what makes this contour a hole. Its segment and points are otherwise as
    // valid as those of the outer contour.
    hole->parentAnnotationUID = outer->annotationUID;
    EXPECT_FALSE(cs::addContourSegmentationAnnotation(hole));
    EXPECT_EQ(capturedLines().last(), QStringLiteral("轮廓注册失败: reason=invalid_annotation annotationExists=true"));
    EXPECT_FALSE(cs::addContourSegmentationAnnotation(nullptr));
    // Null is refused with the same reason as a hole; only annotationExists tells the two apart in
    // the log.
    EXPECT_EQ(capturedLines().last(), QStringLiteral("轮廓注册失败: reason=invalid_annotation annotationExists=false"));

    const auto loose = contour(4, std::nullopt);
    EXPECT_FALSE(cs::isContourSegmentationAnnotation(loose));
    EXPECT_FALSE(cs::addContourSegmentationAnnotation(loose));
    EXPECT_FALSE(cs::removeContourSegmentationAnnotation(loose));

    // The annotation is well formed but S has no segment 7, so the refusal comes from the
    // segmentation state and is logged as state_rejected instead of invalid_annotation.
    const auto unknownSegment = contour(4, 7);
    EXPECT_FALSE(cs::addContourSegmentationAnnotation(unknownSegment));
    EXPECT_TRUE(capturedLines().last().startsWith(QStringLiteral("轮廓注册失败: reason=state_rejected segmentationId=S segmentIndex=7")));

    EXPECT_TRUE(cs::removeContourSegmentationAnnotation(outer));
    EXPECT_TRUE(registered(1).isEmpty());
    // Removal reports whether a registration was really dropped, so repeating it gives false.
    EXPECT_FALSE(cs::removeContourSegmentationAnnotation(outer));
}

TEST_F(ContourSegmentationAnnotation, AContourOfALockedSegmentIsLocked)
{
    // The segment is locked before the contour exists, so the lock has to be picked up at
    // registration.
    ASSERT_TRUE(seg::SegmentationStateManager::instance().setSegmentLocked(QStringLiteral("S"), 2, true, true));
    const auto annotation = contour(4, 2);
    EXPECT_TRUE(cs::addContourSegmentationAnnotation(annotation));
    EXPECT_TRUE(as::isAnnotationLocked(annotation->annotationUID));
    // The lock shows in two places, the lookup by UID and the flag on the annotation, and they
    // must agree.
    EXPECT_TRUE(annotation->isLocked);
}

TEST_F(ContourSegmentationAnnotation, ConversionNeedsThreePointsAndGivesANewRegisteredIdentity)
{
    const auto shortOne = contour(2);
    ASSERT_TRUE(cs::addContourSegmentationAnnotation(shortOne));
    EXPECT_EQ(cs::convertContourSegmentationAnnotation(shortOne), nullptr);
    // A refused conversion must leave the original untouched in both the annotation store and the
    // segment's list.
    EXPECT_EQ(as::getAnnotation(shortOne->annotationUID), shortOne);
    EXPECT_EQ(registered(1), QList<QString>{shortOne->annotationUID});

    const auto old = contour(5);
    ASSERT_TRUE(cs::addContourSegmentationAnnotation(old));
    const auto converted = cs::convertContourSegmentationAnnotation(old);
    ASSERT_NE(converted, nullptr);
    // The old annotation has left the store, but the test's shared pointer keeps it alive, so its
    // points can still be compared below.
    EXPECT_EQ(as::getAnnotation(old->annotationUID), nullptr);
    EXPECT_EQ(as::getAnnotation(converted->annotationUID), converted);
    EXPECT_NE(converted->annotationUID, old->annotationUID);
    // The new UID is a lowercase UUID without braces: 32 hex digits and four hyphens make 36
    // characters.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f-]{36}$")).match(converted->annotationUID).hasMatch())
        << converted->annotationUID.toStdString();
    EXPECT_EQ(converted->toolName, QStringLiteral("PlanarFreehandContourSegmentationTool"));
    // Five handles shrink to the two ends of the line, (0,0,4) and (4,16,4), while the polyline
    // itself is kept whole.
    EXPECT_EQ(converted->handlePoints, (QList<std::array<double, 3>>{old->contourPolyline.first(), old->contourPolyline.last()}));
    EXPECT_TRUE(converted->cachedStats.isEmpty());
    EXPECT_TRUE(converted->highlighted);
    EXPECT_TRUE(converted->invalidated);
    EXPECT_EQ(converted->contourPolyline, old->contourPolyline);
    // The order counts: the old UID is gone and the new one follows the short contour, which was
    // registered first.
    EXPECT_EQ(registered(1), (QList<QString>{shortOne->annotationUID, converted->annotationUID}));
}

} // namespace
