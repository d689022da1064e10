// The stored report segmentation format and its restore onto series of a real library.

#include "segmentation_fixture.h"

#include "render/tools/stateManagement/annotation_state.h"
#include "services/segmentation_report_format.h"

#include <nlohmann/json.hpp>

#include <QPromise>

namespace {

using namespace velmora::test;

namespace report = services::segmentationReport;
using Json = nlohmann::json;
using Points = QList<std::array<double, 3>>;

// The text is read by nlohmann before the format code sees it, so a case with broken JSON syntax
// throws nlohmann's own exception here.
report::StoredSegmentation parse(const char* text)
{
    return report::parseStoredSegmentation(Json::parse(text));
}

// Gives the text of the std::runtime_error that parsing throws. nlohmann's exceptions do not
// derive from that type, so a typo in a case's JSON escapes and fails the test instead of passing
// for a refusal.
QString thrownBy(const char* text)
{
    try {
        parse(text);
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    // A marker no expected reason equals, so a missing throw shows up as a failed comparison.
    return QStringLiteral("<nothing thrown>");
}

TEST(ReportFormat, SegmentListAndTexts)
{
    // A label stored as a number is taken as its text, 7 becoming "7", and absent lists read as
    // empty.
    const auto bare = parse(R"({"segmentationId": "SEGMENTATION_1.2", "label": 7})");
    EXPECT_EQ(bare.segmentationId, QStringLiteral("SEGMENTATION_1.2"));
    EXPECT_EQ(bare.label, QStringLiteral("7"));
    EXPECT_TRUE(bare.segments.isEmpty());
    EXPECT_TRUE(bare.contours.isEmpty());

    // Of eight entries three stay: the indexes 1, 2.9 (cut to 2) and "3". Index 0, a negative or
    // missing index, and entries that are not objects are dropped without an error. An entry
    // without its own segmentationId takes the outer "S".
    const auto list = parse(R"({"segmentationId": "S", "segmentList": [
        {"label": "a", "segmentIndex": 1}, {"segmentIndex": 0}, {"segmentIndex": -2}, {"label": "none"},
        5, "x", {"segmentationId": "other", "segmentIndex": 2.9}, {"segmentIndex": "3"}]})");
    // Fatal on purpose: the checks below index into the list.
    ASSERT_EQ(list.segments.size(), 3);
    EXPECT_EQ(list.segments[0].segmentationId, QStringLiteral("S"));
    EXPECT_EQ(list.segments[0].label, QStringLiteral("a"));
    EXPECT_EQ(list.segments[1].segmentationId, QStringLiteral("other"));
    EXPECT_EQ(list.segments[1].segmentIndex, 2);
    EXPECT_EQ(list.segments[2].segmentIndex, 3);
    EXPECT_TRUE(list.segments[2].visible);

    // An object where the segment list should be an array counts as no list, and the contours
    // beside it are still read.
    const auto wrongKind = parse(R"({"segmentList": {"segmentIndex": 1}, "contours": [{"segmentIndex": 1}]})");
    EXPECT_TRUE(wrongKind.segments.isEmpty());
    EXPECT_EQ(wrongKind.contours.size(), 1);
}

TEST(ReportFormat, ContourFields)
{
    // A point needs three leading numbers: [4, 5], "t" and [1, "x", 3] are left out, while [6,
    // "7", 8, 9] gives 6, 7, 8 with the numeric text converted and the fourth value ignored. A bad
    // point is skipped, whereas a bad segmentIndex throws.
    const auto record = parse(R"({"contours": [
        {"polyline": [[1, 2, 3], [4, 5], "t", [6, "7", 8, 9], [1, "x", 3]],
         "childAnnotationUIDs": ["a", 12, 1.5, null, true, {"k": 1}]},
        {"childAnnotationUIDs": "a", "handles": [[0, 0, 1]]},
        42]})");
    // The bare 42 still makes a contour, unlike in segmentList, where 5 is dropped. It carries the
    // defaults checked at the end: no UID, index 0, closed, no points.
    ASSERT_EQ(record.contours.size(), 3);
    EXPECT_EQ(record.contours[0].polyline, (Points{{1, 2, 3}, {6, 7, 8}}));
    // Child UIDs that are not strings are kept as their JSON text, so the list keeps its length
    // and order.
    EXPECT_EQ(record.contours[0].childAnnotationUIDs,
              (QList<QString>{"a", "12", "1.5", "null", "true", R"({"k":1})"}));
    // A lone string is not taken as a list of one.
    EXPECT_TRUE(record.contours[1].childAnnotationUIDs.isEmpty());
    EXPECT_EQ(record.contours[1].handles, (Points{{0, 0, 1}}));
    const report::StoredContour& number = record.contours[2];
    EXPECT_TRUE(number.annotationUID.isEmpty());
    EXPECT_EQ(number.segmentIndex, 0);
    EXPECT_TRUE(number.closed);
    EXPECT_TRUE(number.polyline.isEmpty());
}

TEST(ReportFormat, ClosedFlagAndRefusedKinds)
{
    struct Case {
        const char* closed;
        bool expected;
    };
    // 0.5 counts as false, so a number is not simply tested against zero. Text is compared without
    // its surrounding spaces or its case, and null gives the same true as an absent flag.
    const Case cases[] = {{"false", false}, {"0", false}, {"0.5", false}, {R"("0")", false}, {R"("  FALSE ")", false},
                          {"true", true},   {"7", true},  {R"("True")", true}, {"null", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closed);
        // The fragment is pasted in as raw JSON, which is why the string cases carry their own
        // quotes.
        const std::string text = std::string(R"({"contours": [{"closed": )") + c.closed + "}]}";
        EXPECT_EQ(parse(text.c_str()).contours[0].closed, c.expected);
    }
    EXPECT_EQ(thrownBy(R"({"contours": [{"closed": "yes"}]})"), QStringLiteral("布尔字段类型不合法"));
    EXPECT_EQ(thrownBy(R"({"contours": [{"closed": [1]}]})"), QStringLiteral("布尔字段类型不合法"));
    // Text must hold a whole number: "3.5" is refused although the plain number 2.9 is cut to 2
    // above. 1e300 is refused because no int can hold it, and true is not taken as 1.
    EXPECT_EQ(thrownBy(R"({"segmentList": [{"segmentIndex": "3.5"}]})"), QStringLiteral("数值字段类型不合法"));
    EXPECT_EQ(thrownBy(R"({"contours": [{"segmentIndex": 1e300}]})"), QStringLiteral("数值字段类型不合法"));
    EXPECT_EQ(thrownBy(R"({"contours": [{"segmentIndex": true}]})"), QStringLiteral("数值字段类型不合法"));
}

class ReportRestoreTest : public SegmentationServiceFixture {
protected:
    std::vector<DicomFile> files;
    services::models::DisplaySet series;

    void SetUp() override
    {
        SegmentationServiceFixture::SetUp();
        files = writeCtSeries(source(QStringLiteral("ct")), 3);
        series = importSeries(files);
    }
    void TearDown() override
    {
        // Annotations sit in a store reached through free functions, not in this fixture, so
        // contours left behind would be counted by the next test's getAllAnnotations().
        render::tools::stateManagement::removeAllAnnotations();
        SegmentationServiceFixture::TearDown();
    }

    Service::ReportRestoreDisplaySetInput displaySet(const QString& label = QStringLiteral("CT series")) const
    {
        // The label given here becomes the segmentation's label when the stored one has none.
        return {series.seriesInstanceUid, label, series.imageIds, volumeIdOf(series)};
    }

    // A contour object on the series' first image.
    Json contourJson(const QString& uid, const QString& parent, int segmentIndex, double z) const
    {
        // No "closed" and no "handles" are stored, so tests built on this contour also run through
        // the defaults for both.
        Json contour = {{"annotationUID", uid.toStdString()},
                        {"segmentIndex", segmentIndex},
                        {"referencedImageId", series.imageIds.front().toStdString()},
                        {"frameOfReferenceUID", files.front().frameOfReferenceUid.toStdString()},
                        {"polyline", Json::array({{-18, -28, z}, {-14, -28, z}, {-14, -24, z}})}};
        // A top-level contour has no parent key at all, rather than an empty one.
        if (!parent.isEmpty())
            contour["parentAnnotationUID"] = parent.toStdString();
        return contour;
    }

    // The restore finds the series by what follows the prefix, so this id binds a stored
    // segmentation to the imported series.
    QString segmentationIdOf() const { return QStringLiteral("SEGMENTATION_") + series.seriesInstanceUid; }

    int restore(const Json& document, const QList<Service::ReportRestoreDisplaySetInput>& sets)
    {
        return finish(service().restoreSegmentationsFromReportData(QString::fromStdString(document.dump()), sets));
    }
};

TEST_F(ReportRestoreTest, OuterContourWithTwoHolesOnceOnly)
{
    // The outer contour lists no children. Its two come from the holes' parentAnnotationUID, in
    // the order they are stored.
    const Json document = Json::array({{{"segmentationId", segmentationIdOf().toStdString()},
                                        {"contours", Json::array({contourJson("outer", "", 1, 10),
                                                                  contourJson("hole-a", "outer", 1, 10),
                                                                  contourJson("hole-b", "outer", 1, 10)})}}});
    EXPECT_EQ(restore(document, {displaySet()}), 1);
    namespace as = render::tools::stateManagement;
    ASSERT_EQ(as::getAllAnnotations().size(), 3);
    const auto outer = as::getAnnotation(QStringLiteral("outer"));
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->childAnnotationUIDs, (QList<QString>{"hole-a", "hole-b"}));
    EXPECT_EQ(outer->toolName, QStringLiteral("SplineContourSegmentationTool"));
    // With no stored handles, the polyline's own points serve as handles.
    EXPECT_EQ(outer->handlePoints, outer->contourPolyline);
    EXPECT_EQ(as::getAnnotation(QStringLiteral("hole-a"))->parentAnnotationUID, QStringLiteral("outer"));
    // Only the outer contour is registered for the segment; the holes are reached through it.
    EXPECT_EQ(state().getContourAnnotationUIDs(segmentationIdOf(), 1), QList<QString>{"outer"});

    const auto* labelmap = state().volumeLabelmapData(segmentationIdOf());
    ASSERT_NE(labelmap, nullptr);
    EXPECT_EQ(labelmap->referencedVolumeId, volumeIdOf(series));
    EXPECT_EQ(state().getSegmentation(segmentationIdOf())->label, QStringLiteral("CT series"));
    EXPECT_EQ(state().getActiveSegmentIndex(segmentationIdOf()), 1);

    // The same document again restores nothing and adds no second copy of the annotations.
    EXPECT_EQ(restore(document, {displaySet()}), 0);
    EXPECT_EQ(as::getAllAnnotations().size(), 3);
    // A restored report segmentation gets no row in the library's table.
    EXPECT_EQ(sqliteValue(QStringLiteral("SELECT COUNT(*) FROM standalone_segmentations;")), QStringLiteral("0"));
}

TEST_F(ReportRestoreTest, BadStoredSegmentationsAreRefusedAloneWithALogLine)
{
    const QString id = segmentationIdOf();
    Json badClosed = contourJson("c1", "", 1, 10);
    badClosed["closed"] = "yes";
    Json hugeIndex = contourJson("c2", "", 1, 10);
    hugeIndex["segmentIndex"] = 1e300;
    // Six entries, of which only the last can be restored. The good one comes last so that each
    // refusal before it must leave the loop running.
    const Json document = Json::array({
        {{"segmentationId", "SEGMENTATION_../../x"}, {"contours", Json::array({contourJson("c0", "", 1, 10)})}},
        {{"segmentationId", "bad-closed"}, {"contours", Json::array({badClosed})}},
        {{"segmentationId", "huge"}, {"contours", Json::array({hugeIndex})}},
        {{"segmentationId", "SEGMENTATION_"}, {"contours", Json::array({contourJson("c3", "", 1, 10)})}},
        {{"segmentationId", id.toLower().replace(QStringLiteral("segmentation_"), QStringLiteral("segmentation_")).toStdString()},
         {"contours", Json::array({contourJson("c4", "", 1, 10)})}},
        {{"segmentationId", id.toStdString()},
         {"label", "Kept"},
         {"contours", Json::array({contourJson("good", "", 1, 10), contourJson("two", "", 2, 10)})}},
    });
    // Has to exist before the restore, whose log lines it collects.
    LogCapture log;
    EXPECT_EQ(restore(document, {displaySet()}), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("报告分割恢复跳过：分割 ID 不合法 segmentationId=SEGMENTATION_../../x")));
    // The logged index is the entry's place in the array counted from 0, so the second entry is
    // index=1.
    EXPECT_TRUE(log.contains(QStringLiteral("报告分割解析失败: index=1 segmentationId=bad-closed reason=布尔字段类型不合法")));
    EXPECT_TRUE(log.contains(QStringLiteral("报告分割解析失败: index=2 segmentationId=huge reason=数值字段类型不合法")));
    // A bare prefix leaves an empty series id, which matches no display set.
    EXPECT_TRUE(log.contains(QStringLiteral("报告分割恢复跳过：未找到匹配序列 segmentationId=SEGMENTATION_ seriesId=")));
    // The prefix is matched with its case, so the lower-case id finds no series.
    EXPECT_TRUE(log.contains(QStringLiteral("报告分割恢复跳过：未找到匹配序列 segmentationId=segmentation_")));
    EXPECT_EQ(state().getSegmentations().size(), 1);
    // A stored label wins over the display set's "CT series".
    EXPECT_EQ(state().getSegmentation(id)->label, QStringLiteral("Kept"));
    // Segment 2 is not a segment of the new segmentation: an annotation, not registered.
    EXPECT_NE(render::tools::stateManagement::getAnnotation(QStringLiteral("two")), nullptr);
    EXPECT_TRUE(state().getContourAnnotationUIDs(id, 2).isEmpty());
}

TEST_F(ReportRestoreTest, AFailedVolumeBuildCountsZeroWhileOthersGoOn)
{
    const auto second = importSeries(writeCtSeries(source(QStringLiteral("second")), 3, QStringLiteral("b")));
    Service::ReportRestoreDisplaySetInput broken = displaySet();
    // Without a volume id the first series' volume cannot be built, which makes its restore fail.
    broken.volumeId.clear();
    // The empty label here, with none stored either, leads to the fallback "Report Segmentation"
    // checked below.
    const Service::ReportRestoreDisplaySetInput good{second.seriesInstanceUid, QString(), second.imageIds,
                                                     volumeIdOf(second)};
    Json secondContour = contourJson("s1", "", 1, 10);
    // contourJson() names an image of the first series, so the reference is moved to the second.
    secondContour["referencedImageId"] = second.imageIds.front().toStdString();
    const Json document = Json::array({
        {{"segmentationId", segmentationIdOf().toStdString()}, {"contours", Json::array({contourJson("f1", "", 1, 10)})}},
        {{"segmentationId", ("SEGMENTATION_" + second.seriesInstanceUid).toStdString()},
         {"contours", Json::array({secondContour})}},
    });
    LogCapture log;
    EXPECT_EQ(restore(document, {broken, good}), 1);
    // The match stops at "reason=", leaving the wording of the failure open.
    EXPECT_TRUE(log.contains(QStringLiteral("报告分割恢复失败: segmentationId=%1 reason=").arg(segmentationIdOf())));
    EXPECT_EQ(state().getSegmentation(QStringLiteral("SEGMENTATION_") + second.seriesInstanceUid)->label,
              QStringLiteral("Report Segmentation"));
}

TEST_F(ReportRestoreTest, ACancelledVolumeBuildCountsZero)
{
    QPromise<render::cache::IImageVolume> build;
    build.start();
    QFuture<render::cache::IImageVolume> running = build.future();
    // The cache holds a build that is still running, so the restore waits on it instead of
    // starting its own.
    render::cache::IImageVolumeCache::instance().putVolumeLoadObject(volumeIdOf(series), running);
    const Json document = Json::array(
        {{{"segmentationId", segmentationIdOf().toStdString()}, {"contours", Json::array({contourJson("x", "", 1, 10)})}}});
    const QFuture<int> restored =
        service().restoreSegmentationsFromReportData(QString::fromStdString(document.dump()), {displaySet()});
    // Cancelled only after the restore was asked for, so the cancellation meets a restore already
    // waiting.
    running.cancel();
    // Cancelling a QFuture does not finish it; without this the waiting restore would never be
    // woken.
    build.finish();
    EXPECT_EQ(finish(restored), 0);
    EXPECT_FALSE(state().hasSegmentation(segmentationIdOf()));
}

TEST_F(ReportRestoreTest, NothingUsableGivesZeroAtOnce)
{
    // Empty and blank text, an object instead of an array, an entry with neither segments nor
    // contours, and broken JSON.
    for (const char* text : {"", "   ", "{\"a\": 1}", "[{\"segmentationId\": \"x\"}]", "[not json"}) {
        SCOPED_TRACE(text);
        const QFuture<int> future = service().restoreSegmentationsFromReportData(QString::fromUtf8(text), {displaySet()});
        // Checked before result(), which would block on an unfinished future. Broken JSON must
        // give 0 too, since a stored exception would be rethrown there.
        EXPECT_TRUE(future.isFinished());
        EXPECT_EQ(future.result(), 0);
    }
}

} // namespace
