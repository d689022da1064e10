#include "render/tools/stateManagement/frame_of_reference_specific_annotation_manager.h"

#include <gtest/gtest.h>

#include <memory>

using render::tools::stateManagement::Annotation;
using render::tools::stateManagement::FrameOfReferenceSpecificAnnotationManager;

namespace {

std::shared_ptr<Annotation> record(const QString& uid, const QString& tool, const QString& frameOfReference = {})
{
    auto annotation = std::make_shared<Annotation>();
    annotation->annotationUID = uid;
    annotation->toolName = tool;
    annotation->frameOfReferenceUID = frameOfReference;
    return annotation;
}

QList<QString> uidsOf(const QList<std::shared_ptr<Annotation>>& list)
{
    QList<QString> uids;
    for (const auto& a : list)
        uids.append(a ? a->annotationUID : QStringLiteral("<null>"));
    return uids;
}

class AnnotationManager : public ::testing::Test {
protected:
    FrameOfReferenceSpecificAnnotationManager manager{QStringLiteral("DEFAULT")};
};

} // namespace

TEST(AnnotationRecord, StartsWithTheDocumentedInitialValues)
{
    const Annotation a;
    EXPECT_TRUE(a.annotationUID.isEmpty());
    EXPECT_TRUE(a.isVisible);
    EXPECT_FALSE(a.highlighted || a.isLocked || a.invalidated || a.isSelected || a.contourClosed);
    EXPECT_FALSE(a.activeHandleIndex || a.sliceIndex || a.referencePlane || a.viewPlaneNormal || a.segmentIndex);
    EXPECT_FALSE(a.textBox.hasMoved);
    EXPECT_EQ(a.textBox.worldBoundingBox.bottomRight, (std::array<double, 3>{0, 0, 0}));
    EXPECT_TRUE(a.handlePoints.isEmpty() && a.cachedStats.isEmpty());
}

TEST_F(AnnotationManager, RefusesRecordsWithoutToolNameOrKey)
{
    manager.addAnnotation(nullptr, QStringLiteral("G"));
    manager.addAnnotation(record("a", ""), QStringLiteral("G"));
    manager.addAnnotation(record("b", "Length"), QString()); // no key and no frame of reference
    EXPECT_TRUE(manager.getAllAnnotations().isEmpty());
    EXPECT_EQ(manager.uid(), QStringLiteral("DEFAULT"));
    EXPECT_EQ(manager.getGroupKey(QStringLiteral("x")), QStringLiteral("x"));
}

TEST_F(AnnotationManager, FilesUnderTheGivenKeyElseTheFrameOfReference)
{
    manager.addAnnotation(record("a", "Length", "FOR-1"), QString());
    manager.addAnnotation(record("b", "Length", "FOR-1"), QStringLiteral("other"));
    EXPECT_EQ(uidsOf(manager.getAnnotations("FOR-1", "Length")), QList<QString>{"a"});
    EXPECT_EQ(uidsOf(manager.getAnnotations("other", "Length")), QList<QString>{"b"});
    EXPECT_TRUE(manager.getAnnotations("", "Length").isEmpty());
    EXPECT_TRUE(manager.getAnnotations("FOR-1", "Angle").isEmpty());
}

TEST_F(AnnotationManager, EmptyToolNameJoinsAllToolsEachInAddingOrder)
{
    manager.addAnnotation(record("l1", "Length"), "G");
    manager.addAnnotation(record("a1", "Angle"), "G");
    manager.addAnnotation(record("l2", "Length"), "G");
    manager.addAnnotation(record("a2", "Angle"), "G");
    const QList<QString> all = uidsOf(manager.getAnnotations("G", ""));
    ASSERT_EQ(all.size(), 4);
    EXPECT_LT(all.indexOf("l1"), all.indexOf("l2"));
    EXPECT_LT(all.indexOf("a1"), all.indexOf("a2"));
    EXPECT_EQ(manager.getNumberOfAnnotations("G", ""), 4);
    EXPECT_EQ(manager.getNumberOfAnnotations("G", "Angle"), 2);
}

TEST_F(AnnotationManager, DuplicateEntriesAreCountedAndRemovedOneAtATime)
{
    const auto a = record("a", "Length");
    manager.addAnnotation(a, "G");
    manager.addAnnotation(a, "G");
    EXPECT_EQ(manager.getNumberOfAnnotations("G", "Length"), 2);
    manager.removeAnnotation("a");
    EXPECT_EQ(manager.getNumberOfAnnotations("G", "Length"), 1);
    EXPECT_EQ(manager.getAnnotation("a"), a);
    manager.removeAnnotation("a");
    EXPECT_EQ(manager.getAnnotation("a"), nullptr);
    EXPECT_TRUE(manager.getAnnotations("G", "").isEmpty());
}

TEST_F(AnnotationManager, OneRemovalLeavesEveryGroupAndDropsEmptiedEntries)
{
    const auto a = record("a", "Length");
    manager.addAnnotation(a, "G1");
    manager.addAnnotation(a, "G2");
    manager.addAnnotation(record("b", "Angle"), "G2");
    manager.removeAnnotation("a");
    EXPECT_TRUE(manager.getAnnotations("G1", "").isEmpty());
    EXPECT_TRUE(manager.getAnnotations("G2", "Length").isEmpty());
    EXPECT_EQ(uidsOf(manager.getAnnotations("G2", "")), QList<QString>{"b"});
    EXPECT_EQ(manager.getAllAnnotations().size(), 1);
}

TEST_F(AnnotationManager, EmptyUidIsNeverFoundOrRemoved)
{
    manager.addAnnotation(record("", "Length"), "G");
    EXPECT_EQ(manager.getAnnotation(""), nullptr);
    manager.removeAnnotation("");
    EXPECT_EQ(manager.getNumberOfAnnotations("G", "Length"), 1);
}

TEST_F(AnnotationManager, RemoveAnnotationsTakesOneToolOrTheWholeGroup)
{
    manager.addAnnotation(record("l1", "Length"), "G");
    manager.addAnnotation(record("a1", "Angle"), "G");
    manager.addAnnotation(record("l2", "Length"), "H");
    EXPECT_EQ(uidsOf(manager.removeAnnotations("G", "Length")), QList<QString>{"l1"});
    EXPECT_EQ(uidsOf(manager.getAllAnnotations()).size(), 2);
    EXPECT_EQ(uidsOf(manager.removeAnnotations("G", "")), QList<QString>{"a1"});
    EXPECT_EQ(uidsOf(manager.getAllAnnotations()), QList<QString>{"l2"});
}

TEST_F(AnnotationManager, RemoveAllReturnsWhatWasHeld)
{
    EXPECT_TRUE(manager.removeAllAnnotations().isEmpty());
    manager.addAnnotation(record("a", "Length"), "G");
    manager.addAnnotation(record("b", "Angle"), "H");
    EXPECT_EQ(manager.removeAllAnnotations().size(), 2);
    EXPECT_TRUE(manager.getAllAnnotations().isEmpty());
}

TEST_F(AnnotationManager, LookupByUidFollowsRecordsChangedInPlaceAndRemovals)
{
    auto a = record(QStringLiteral("a"), QStringLiteral("Length"), QStringLiteral("for"));
    auto b = record(QString(), QStringLiteral("Length"), QStringLiteral("for"));
    manager.addAnnotation(a, {});
    manager.addAnnotation(b, {});
    EXPECT_EQ(manager.getAnnotation(QStringLiteral("a")), a);

    // A UID given or changed after the record was stored.
    b->annotationUID = QStringLiteral("b");
    EXPECT_EQ(manager.getAnnotation(QStringLiteral("b")), b);
    a->annotationUID = QStringLiteral("a2");
    EXPECT_EQ(manager.getAnnotation(QStringLiteral("a")), nullptr);
    EXPECT_EQ(manager.getAnnotation(QStringLiteral("a2")), a);

    // A removed record is not found; a new record may take its UID.
    manager.removeAnnotation(QStringLiteral("b"));
    EXPECT_EQ(manager.getAnnotation(QStringLiteral("b")), nullptr);
    auto again = record(QStringLiteral("b"), QStringLiteral("Angle"), QStringLiteral("for"));
    manager.addAnnotation(again, {});
    EXPECT_EQ(manager.getAnnotation(QStringLiteral("b")), again);
    manager.removeAllAnnotations();
    EXPECT_EQ(manager.getAnnotation(QStringLiteral("b")), nullptr);
    EXPECT_EQ(manager.getAnnotation(QStringLiteral("a2")), nullptr);
}
