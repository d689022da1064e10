// Segmentation service flows on a real library, real series, the real volume cache and the
// real segmentation state. Rows are read back with the sqlite3 tool.

#include "segmentation_fixture.h"

#include "render/tools/stateManagement/segmentation/add_segmentations.h"
#include "render/tools/stateManagement/segmentation/helpers/create_labelmap_segmentation.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <vtkImageData.h>
#include <vtkNew.h>

#include <functional>

namespace {

using namespace velmora::test;

using SegmentEntity = services::models::SegmentEntity;

// The stored segment list as the row must hold it, byte for byte.
QString segmentListText(const QString& segmentationId, const QList<std::pair<int, QString>>& segments)
{
    // The expected text is compact JSON with a fixed key order, so a row with other spacing or
    // order fails. Segment 1 of SEG_x reads {"label":"Label
    // 1","segmentIndex":1,"segmentationId":"SEG_x","visible":true}. The label is put in without
    // escaping and before the other arguments, so test labels must hold no quotes, backslashes or
    // percent markers.
    QStringList items;
    for (const auto& [index, label] : segments) {
        items.append(QStringLiteral("{\"label\":\"%1\",\"segmentIndex\":%2,\"segmentationId\":\"%3\",\"visible\":true}")
                         .arg(label)
                         .arg(index)
                         .arg(segmentationId));
    }
    // An empty segment list gives "[]".
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Gives each test a freshly imported CT series of four slices to create segmentations on. The
// tests compare three places that have to agree: the in-memory state, the database row and the
// list the service returns.
class SegmentationServiceTest : public SegmentationServiceFixture {
protected:
    // Filled by SetUp. Its image ids, series UID and study UID are what the tests expect to find
    // again in state and rows.
    services::models::DisplaySet series;

    void SetUp() override
    {
        SegmentationServiceFixture::SetUp();
        series = importSeries(writeCtSeries(source(QStringLiteral("ct")), 4));
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on
        // exactly four slices.
        ASSERT_EQ(series.imageIds.size(), 4);
    }

    // Waits until the clock has moved past the stored text, so a later write shows a later time.
    static void letClockPass(const QString& storedIsoTime)
    {
        const QDateTime stored = QDateTime::fromString(storedIsoTime, Qt::ISODateWithMs);
        // A fatal assertion returns from this helper alone; the calling test goes on with the
        // failure recorded.
        ASSERT_TRUE(stored.isValid()) << storedIsoTime.toStdString();
        // With a stored time ending in .500 the wait lasts until the clock is past .501. Text with
        // milliseconds written after that is strictly greater, which the updated_at checks need.
        ASSERT_TRUE(waitUntil([&] { return QDateTime::currentDateTime() > stored.addMSecs(1); }, 5000));
    }
};

// Checks the whole effect of one creation in turn: the id, the viewports, the zero labelmap, the
// row and the list. A second creation then shows how default labels count up and how the active
// segmentation changes.
TEST_F(SegmentationServiceTest, CreateShowsTheSegmentationWithSegmentOneActiveAndStoresItsRow)
{
    const QList<QString> viewports = {QStringLiteral("stack-1-1"), QStringLiteral("stack-1-2")};
    const QString id = createLocal(series, viewports);
    // The id is SEG_ followed by a lowercase UUID without braces. The anchors make any extra
    // character fail.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^SEG_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();

    for (const QString& viewport : viewports) {
        const auto active = state().getActiveSegmentation(viewport);
        ASSERT_TRUE(active.has_value()) << viewport.toStdString();
        EXPECT_EQ(active->segmentationId, id);
        EXPECT_TRUE(active->visible);
    }
    EXPECT_EQ(state().getActiveSegmentIndex(id), 1);
    const auto* labelmap = state().volumeLabelmapData(id);
    ASSERT_NE(labelmap, nullptr);
    // The labelmap volume goes under the segmentation's own id, while referencedVolumeId names the
    // image volume it was drawn for. Mixing the two up would break the match made when a view
    // takes the segmentation.
    EXPECT_EQ(labelmap->volumeId, id);
    EXPECT_EQ(labelmap->referencedVolumeId, volumeIdOf(series));
    // The test slices are 16 by 16 pixels and there are four of them, so the labelmap has 1024
    // voxels, all zero at first.
    EXPECT_EQ(labelmap->dimensions, (std::array<int, 3>{16, 16, 4}));
    EXPECT_EQ(labelmap->scalarData, QList<int>(16 * 16 * 4, 0));
    // One stack labelmap id per slice, built from the segmentation id and the image id. The lists
    // are compared in order, so the ids must follow the slice order of the series.
    QList<QString> expectedStackIds;
    for (const QString& imageId : series.imageIds)
        expectedStackIds.append(QStringLiteral("labelmap:%1:%2").arg(id, imageId));
    EXPECT_EQ(state().getLabelmapImageIds(id), expectedStackIds);

    EXPECT_EQ(segmentationColumn(id, QStringLiteral("segment_list_json")),
              segmentListText(id, {{1, QStringLiteral("Label 1")}}));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("label")), u"Segmentation 1");
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("series_instance_uid")), series.seriesInstanceUid);
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("study_instance_uid")), series.studyInstanceUid);
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("active_segment_index")), u"1");
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("visible")), u"1");
    // coalesce turns a NULL path into an empty text, so the check passes for NULL and for empty
    // alike.
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("length(coalesce(labelmap_path, ''))")), u"0");
    EXPECT_FALSE(QFile::exists(labelmapPath(id))) << "voxels reach the disk with the first edit";

    const auto list = service().segmentations();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].segmentationId, id);
    EXPECT_EQ(list[0].seriesId, series.seriesInstanceUid);
    EXPECT_EQ(list[0].label, u"Segmentation 1");
    ASSERT_EQ(list[0].segments.size(), 1);
    EXPECT_EQ(list[0].segments[0].label, u"Label 1");
    EXPECT_EQ(list[0].segments[0].segmentIndex, 1);

    // Without a viewport list the fixture's default is used, which includes stack-1-1: the last
    // check finds the new segmentation active there in place of the first.
    const QString second = createLocal(series);
    EXPECT_NE(second, id);
    EXPECT_EQ(segmentationColumn(second, QStringLiteral("label")), u"Segmentation 2");
    EXPECT_EQ(state().getActiveSegmentation(QStringLiteral("stack-1-1"))->segmentationId, second);
}

// Covers both ways a creation can fail: bad input, answered at once, and a volume build that fails
// later. Both carry their failure in the future rather than a plain false result.
TEST_F(SegmentationServiceTest, RefusedAndFailedCreationsStoreNothing)
{
    auto request = createRequest(series, {});
    const QFuture<bool> refused = service().addLocalSegmentation(request);
    // Input is checked before any work starts, so the future is already finished on return and
    // needs no wait.
    ASSERT_TRUE(refused.isFinished());
    EXPECT_EQ(failureText(refused), u"addLocalSegmentation: seriesId、volumeId、imageIds 和 viewportIds 不能为空");
    EXPECT_TRUE(state().getSegmentations().isEmpty());

    // A series whose files are gone: the volume build fails and its failure comes through.
    request = createRequest(series, {QStringLiteral("stack-1-1")});
    // A known id lets the test look for a leftover row afterwards. The separate volume id keeps a
    // volume cached for the real series from answering the request.
    request.segmentationId = QStringLiteral("SEG_missing-files");
    request.volumeId = QStringLiteral("mpr:missing");
    request.imageIds = {QStringLiteral("wadouri:file://") + root.filePath(QStringLiteral("nowhere.dcm"))};
    const QFuture<bool> failed = service().addLocalSegmentation(request);
    // This failure arises while the volume is being built, so the future has to be waited for
    // before its failure text is read.
    ASSERT_TRUE(waitForFuture(failed));
    EXPECT_FALSE(failureText(failed).isEmpty());
    // The fixture answers "<no row>" when the query matches nothing, which tells a missing row
    // from an empty column.
    EXPECT_EQ(segmentationColumn(request.segmentationId, QStringLiteral("segmentation_id")), u"<no row>");
}

// One step of the editing table: the call, its result, then the row and the list it leaves.
struct EditStep {
    const char* name;
    // Receives the id of the segmentation under test. A step may ignore it, as the one for an
    // unknown id does.
    std::function<bool(services::SegmentationService&, const QString&)> call;
    bool result;
    QList<std::pair<int, QString>> storedSegments;
    // Compared with the row and with the state, so a step that updates just one of them fails.
    int activeIndex;
    QString label;
    // Kept apart from storedSegments because hiding a segment shows in the list but not in the
    // row, where the expected text has visible as true throughout.
    QList<int> hiddenSegments; // as the segmentation list shows them
};

// Runs the edits as one chain on a single segmentation. Each step starts from what the step before
// it left, so inserting or moving a step changes the expectations of those after it.
TEST_F(SegmentationServiceTest, SegmentEditsUpdateStateRowAndList)
{
    const QString id = createLocal(series);
    const QString createdAt = segmentationColumn(id, QStringLiteral("created_at"));
    // Without this pause the edits could fall into the same millisecond as the creation, and
    // updated_at would not be greater than created_at.
    letClockPass(createdAt);

    const QString seg1 = QStringLiteral("Segmentation 1");
    // A refused step repeats the expectations of the step before it, which shows that the refusal
    // changed nothing. Selecting segment 9, for example, returns false and leaves segment 1
    // active. Adding a segment also makes it the active one, so the active index goes 1, 2, 3
    // before the selection sets it back to 1.
    const EditStep steps[] = {
        {"add segment 2", [](auto& s, const QString& i) { return s.addSegment(i); }, true,
         {{1, "Label 1"}, {2, "Label 2"}}, 2, seg1, {}},
        {"add segment 3", [](auto& s, const QString& i) { return s.addSegment(i); }, true,
         {{1, "Label 1"}, {2, "Label 2"}, {3, "Label 3"}}, 3, seg1, {}},
        {"rename segment 2 (trimmed)", [](auto& s, const QString& i) { return s.renameSegment(i, 2, "  Liver  "); },
         true, {{1, "Label 1"}, {2, "Liver"}, {3, "Label 3"}}, 3, seg1, {}},
        {"blank segment name refused", [](auto& s, const QString& i) { return s.renameSegment(i, 1, "   "); }, false,
         {{1, "Label 1"}, {2, "Liver"}, {3, "Label 3"}}, 3, seg1, {}},
        {"select segment 1", [](auto& s, const QString& i) { return s.setActiveSegment(i, 1); }, true,
         {{1, "Label 1"}, {2, "Liver"}, {3, "Label 3"}}, 1, seg1, {}},
        {"select a missing segment", [](auto& s, const QString& i) { return s.setActiveSegment(i, 9); }, false,
         {{1, "Label 1"}, {2, "Liver"}, {3, "Label 3"}}, 1, seg1, {}},
        {"hide segment 3", [](auto& s, const QString& i) { return s.setSegmentVisibility(i, 3, false); }, true,
         {{1, "Label 1"}, {2, "Liver"}, {3, "Label 3"}}, 1, seg1, {3}},
        {"hide the background refused", [](auto& s, const QString& i) { return s.setSegmentVisibility(i, 0, false); },
         false, {{1, "Label 1"}, {2, "Liver"}, {3, "Label 3"}}, 1, seg1, {3}},
        {"rename the segmentation", [](auto& s, const QString& i) { return s.renameSegmentation(i, " 肝脏 "); }, true,
         {{1, "Label 1"}, {2, "Liver"}, {3, "Label 3"}}, 1, QStringLiteral("肝脏"), {3}},
        {"add on an unknown id", [](auto& s, const QString&) { return s.addSegment("SEG_unknown"); }, false,
         {{1, "Label 1"}, {2, "Liver"}, {3, "Label 3"}}, 1, QStringLiteral("肝脏"), {3}},
    };
    for (const EditStep& step : steps) {
        // Puts the step name into each failure message, since all steps share the same assertions.
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.call(service(), id), step.result);
        EXPECT_EQ(segmentationColumn(id, QStringLiteral("segment_list_json")), segmentListText(id, step.storedSegments));
        EXPECT_EQ(segmentationColumn(id, QStringLiteral("active_segment_index")), QString::number(step.activeIndex));
        EXPECT_EQ(segmentationColumn(id, QStringLiteral("label")), step.label);
        EXPECT_EQ(state().getActiveSegmentIndex(id), step.activeIndex);
        const auto list = service().segmentations();
        // Also proves that the step on an unknown id did not create a second segmentation.
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0].label, step.label);
        ASSERT_EQ(list[0].segments.size(), step.storedSegments.size());
        for (const SegmentEntity& entry : list[0].segments)
            EXPECT_EQ(entry.visible, !step.hiddenSegments.contains(entry.segmentIndex)) << entry.segmentIndex;
    }
    // Edits rewrite the row but have to keep its creation time.
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("created_at")), createdAt);
    // The two times are compared as text. That orders them by time because both are written in the
    // same ISO form.
    EXPECT_GT(segmentationColumn(id, QStringLiteral("updated_at")), createdAt);
    // Position 1 in the list is segment 2: the entries come in index order, starting with segment
    // 1.
    EXPECT_EQ(service().segmentations()[0].segments[1].label, u"Liver");
}

// A segment hidden in the cell stays hidden in the views that take the segmentation afterwards
// (the three MPR cells, another cell), as the list goes on saying: the MPR cells drew it while
// the list's row showed the crossed eye. Through both ways a view takes a segmentation.
TEST_F(SegmentationServiceTest, ViewsTakingTheSegmentationLaterKeepTheSegmentsTheUserHid)
{
    const QString id = createLocal(series, {QStringLiteral("stack-1-1")});
    // Two additions to the default segment give segments 1, 2 and 3. Hiding the middle one leaves
    // a visible neighbour on either side, so hiding too much would show.
    ASSERT_TRUE(service().addSegment(id));
    ASSERT_TRUE(service().addSegment(id));
    ASSERT_TRUE(service().setSegmentVisibility(id, 2, false));

    const QList<QString> mpr = {QStringLiteral("mpr-1-1"), QStringLiteral("mpr-1-2"), QStringLiteral("mpr-2-1")};
    services::SegmentationService::ApplySegmentationInput input{id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds,
                                                      mpr};
    // First way: applying to the three MPR viewports, which also checks the volume and reports
    // through a future. The call below is the second way, which adds representations directly and
    // returns its result at once.
    const QFuture<bool> applied = service().applySegmentationToViewports(input, true);
    ASSERT_TRUE(waitForFuture(applied));
    ASSERT_TRUE(applied.result());
    ASSERT_TRUE(service().addSegmentationRepresentationsToViewports(id, {QStringLiteral("stack-1-2")}, false));

    // A segment counts as shown when the representation exists and is visible and the segment has
    // no state of its own or a visible one. A missing representation gives false, so the checks on
    // segments 1 and 3 also catch a view that did not receive the segmentation at all.
    const auto segmentShown = [&](const QString& viewportId, int segmentIndex, seg::SegmentationRepresentationType type) {
        const auto representation = state().getSegmentationRepresentation(viewportId, id, type);
        if (!representation)
            return false;
        const auto segment = representation->segmentStates.constFind(segmentIndex);
        return representation->visible && (segment == representation->segmentStates.cend() || segment->visible);
    };
    // stack-1-1 is left out here because it had the segmentation before the segment was hidden.
    for (const QString& viewportId : mpr + QList<QString>{QStringLiteral("stack-1-2")}) {
        SCOPED_TRACE(viewportId.toStdString());
        // Labelmap and contour keep separate segment states, so a segment hidden in one could
        // still be drawn by the other.
        for (const auto type : {seg::SegmentationRepresentationType::Labelmap, seg::SegmentationRepresentationType::Contour}) {
            EXPECT_TRUE(segmentShown(viewportId, 1, type));
            EXPECT_FALSE(segmentShown(viewportId, 2, type)) << "hidden by the user";
            EXPECT_TRUE(segmentShown(viewportId, 3, type));
        }
    }
    const auto list = service().segmentations();
    ASSERT_EQ(list.size(), 1);
    // The list has to agree with the views: segment 2 hidden, the others visible.
    for (const SegmentEntity& entry : list[0].segments)
        EXPECT_EQ(entry.visible, entry.segmentIndex != 2) << entry.segmentIndex;

    // Shown again: in every view at once.
    ASSERT_TRUE(service().setSegmentVisibility(id, 2, true));
    for (const QString& viewportId : mpr + QList<QString>{QStringLiteral("stack-1-1"), QStringLiteral("stack-1-2")})
        EXPECT_TRUE(segmentShown(viewportId, 2, seg::SegmentationRepresentationType::Labelmap)) << viewportId.toStdString();
}

// Deletes from a list with gaps to show that indices are not renumbered, that the voxels go from
// both the volume and the stack copy, and that the lowest remaining index becomes active.
TEST_F(SegmentationServiceTest, DeletingSegmentThreeOfOneThreeFiveActivatesOneAndClearsItsVoxels)
{
    // Segments given in the request replace the default "Label 1", so this segmentation starts
    // with 1, 3 and 5.
    auto request = createRequest(series, {QStringLiteral("stack-1-1")});
    for (int index : {1, 3, 5})
        request.segments.append(SegmentEntity{QString(), QStringLiteral("S%1").arg(index), index, true, {}});
    const QString id = createLocal(request);
    const std::array<int, 3> dims = state().volumeLabelmapData(id)->dimensions;
    // One voxel for each segment, in different places, so clearing segment 3 can be told apart
    // from clearing a neighbour's voxels.
    const qsizetype a = voxelIndex(dims, 1, 2, 0), b = voxelIndex(dims, 3, 3, 2), c = voxelIndex(dims, 5, 6, 3);
    paint(id, {{a, 1}, {b, 3}, {c, 5}}, 3);
    // The stack labelmap of the third slice has voxels of its own. Writing a 3 into it directly
    // checks that the deletion clears this copy as well as the volume.
    const QString stackImage = state().getLabelmapImageIds(id).at(2);
    (*state().mutableStackLabelmapScalarData(id, stackImage))[7] = 3;
    // Lets the save started by the painting finish before the log is captured, so the save message
    // checked later belongs to the deletion.
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));

    LogCapture log;
    // Index 0 is the background and cannot be deleted.
    EXPECT_EQ(service().deleteSegment(id, 0).deleted, false);
    const auto result = service().deleteSegment(id, 3);
    EXPECT_TRUE(result.deleted);
    EXPECT_FALSE(result.segmentationDeleted);
    // Segments 1 and 5 remain, and the lower of them becomes active.
    EXPECT_EQ(result.activeSegmentIndex, 1);
    EXPECT_EQ(state().getActiveSegmentIndex(id), 1);
    // The segment leaves the list at once, but its voxels are cleared through a future. Reading
    // them before it finishes could still find the value 3.
    EXPECT_TRUE(resultOnceFinished(result.voxelsCleared, "the clearing of segment 3"));
    const QList<int>& voxels = *state().volumeLabelmapScalarData(id);
    EXPECT_EQ(voxels[a], 1);
    EXPECT_EQ(voxels[b], 0);
    EXPECT_EQ(voxels[c], 5);
    // Looks through the whole volume, not just at the painted voxel.
    EXPECT_EQ(voxels.count(3), 0);
    EXPECT_EQ(state().stackLabelmapScalarData(id, stackImage)->at(7), 0);
    // Segment 5 keeps its index. Renumbering it to 2 would part it from the voxels that hold the
    // value 5.
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("segment_list_json")),
              segmentListText(id, {{1, "S1"}, {5, "S5"}}));
    // The deletion starts a save of its own, which has to finish before its log message and the
    // stored path can be checked.
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_TRUE(log.contains(QStringLiteral("分割标签删除自动保存 完成")));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), labelmapPath(id));

    // The smallest one goes: the next one up becomes active.
    const auto second = service().deleteSegment(id, 1);
    EXPECT_EQ(second.activeSegmentIndex, 5);
    EXPECT_EQ(state().getActiveSegmentIndex(id), 5);
    EXPECT_TRUE(resultOnceFinished(second.voxelsCleared, "the clearing of segment 1"));
}

// Deleting the only segment has to end like deleting the segmentation: state, row and file all go,
// while a second segmentation on the same series stays untouched.
TEST_F(SegmentationServiceTest, DeletingTheLastSegmentRemovesSegmentationRowAndFile)
{
    const QString id = createLocal(series);
    const QString other = createLocal(series);
    // A painted voxel triggers the autosave that writes the labelmap file. Without it there would
    // be no file whose removal could be checked.
    paint(id, {{voxelIndex({16, 16, 4}, 2, 2, 1), 1}});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    const QString file = labelmapPath(id);
    ASSERT_TRUE(QFile::exists(file));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), file);

    EXPECT_FALSE(service().deleteSegmentation(QStringLiteral("SEG_not-there")));
    const auto result = service().deleteSegment(id, 1);
    EXPECT_TRUE(result.deleted);
    EXPECT_TRUE(result.segmentationDeleted);
    // 0 stands for no active segment, as none is left.
    EXPECT_EQ(result.activeSegmentIndex, 0);
    EXPECT_FALSE(service().hasSegmentation(id));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("segmentation_id")), u"<no row>");
    EXPECT_FALSE(QFile::exists(file));
    ASSERT_EQ(service().segmentations().size(), 1);
    EXPECT_EQ(service().segmentations()[0].segmentationId, other);
    EXPECT_EQ(segmentationColumn(other, QStringLiteral("segmentation_id")), other);
    EXPECT_TRUE(service().deleteSegmentation(other)) << "a segmentation never saved to a file";
}

// Follows a segmentation that starts as a record without voxels or series: an autosave is skipped,
// preparing it binds it to the series, and from then on only its own volume is accepted.
TEST_F(SegmentationServiceTest, BindingAShellGivesAZeroLabelmapAndOneStackImagePerSlice)
{
    const QString id = QStringLiteral("SEG_shell");
    seg::addSegmentations({seg::helpers::createLabelmapSegmentation(id, QStringLiteral("Shell"))}, false);
    // Confirms the starting point: a bare record has no volume labelmap yet.
    ASSERT_EQ(state().volumeLabelmapData(id), nullptr);

    LogCapture log;
    // Asking for an autosave with nothing to save is no error. The request is dropped with a log
    // message.
    service().requestAutosavePlaceholder({id, QStringLiteral("stack-1-1"), QStringLiteral("Brush"), 1});
    EXPECT_TRUE(log.contains(QStringLiteral("分割自动保存跳过：当前分割没有可保存的 Volume labelmap")));

    // Preparing allocates the zero labelmap, ties it to the series volume, makes the stack images
    // and stores the row.
    const QFuture<bool> prepared = service().prepareSegmentationVolumeData(
        {id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds});
    ASSERT_TRUE(waitForFuture(prepared));
    EXPECT_TRUE(data::dicom::futures::takeResult(prepared));
    const auto* labelmap = state().volumeLabelmapData(id);
    ASSERT_NE(labelmap, nullptr);
    EXPECT_EQ(labelmap->referencedVolumeId, volumeIdOf(series));
    EXPECT_EQ(labelmap->scalarData, QList<int>(16 * 16 * 4, 0));
    const QList<QString> stackIds = state().getLabelmapImageIds(id);
    ASSERT_EQ(stackIds.size(), series.imageIds.size());
    // The ids follow the slice order, and each stack image holds a single slice, 256 pixels.
    for (qsizetype i = 0; i < stackIds.size(); ++i) {
        EXPECT_EQ(stackIds[i], QStringLiteral("labelmap:%1:%2").arg(id, series.imageIds[i]));
        EXPECT_EQ(state().stackLabelmapScalarData(id, stackIds[i])->size(), 16 * 16);
    }
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("label")), u"Shell");
    EXPECT_EQ(service().segmentations()[0].seriesId, series.seriesInstanceUid);

    // Bound to its own volume: shown at once; another series' volume is refused.
    const QFuture<bool> applied =
        service().applySegmentationToViewports({id, series.seriesInstanceUid, volumeIdOf(series), series.imageIds,
                                                {QStringLiteral("mpr-axial")}},
                                               true);
    // The segmentation is already bound to this volume, so nothing has to be loaded and the future
    // comes back finished.
    ASSERT_TRUE(applied.isFinished());
    EXPECT_TRUE(applied.result());
    EXPECT_EQ(state().getActiveSegmentation(QStringLiteral("mpr-axial"))->segmentationId, id);
    // The target volume id differs from the referenced one. The answer is a plain false with a log
    // message, not a failed future.
    const QFuture<bool> elsewhere = service().applySegmentationToViewports(
        {id, QStringLiteral("1.2.3"), QStringLiteral("mpr:1.2.3"), series.imageIds, {QStringLiteral("stack-2-2")}}, true);
    ASSERT_TRUE(elsewhere.isFinished());
    EXPECT_FALSE(elsewhere.result());
    EXPECT_TRUE(log.contains(QStringLiteral("应用分割失败：分割参考 volume 与当前视图不一致 segmentationId=SEG_shell "
                                            "referencedVolumeId=%1 targetVolumeId=mpr:1.2.3")
                                 .arg(volumeIdOf(series))));
    // The refusal comes before a representation is added, so the viewport stays empty.
    EXPECT_TRUE(state().getSegmentationRepresentations(QStringLiteral("stack-2-2")).isEmpty());
    EXPECT_FALSE(service().applySegmentationToViewports({id, {}, volumeIdOf(series), series.imageIds, {QString()}}, true)
                     .result());
}

// A cached volume of the given size, as the volume cache answers for its id.
void putSyntheticVolume(const QString& volumeId, const std::array<int, 3>& dimensions)
{
    // Put straight into the cache under the given id, so the service finds the volume without
    // loading files. One image id is made per slice, such as synthetic:synthetic:120:0 for the
    // first slice of synthetic:120.
    render::cache::IImageVolume volume;
    volume.volumeId = volumeId;
    for (int k = 0; k < dimensions[2]; ++k)
        volume.imageIds.append(QStringLiteral("synthetic:%1:%2").arg(volumeId).arg(k));
    vtkNew<vtkImageData> image;
    image->SetDimensions(dimensions[0], dimensions[1], dimensions[2]);
    // The scalars are allocated but not set. The tests use the size of this volume, so its voxel
    // values must not be relied on.
    image->AllocateScalars(VTK_UNSIGNED_CHAR, 1);
    volume.imageData = image.GetPointer();
    volume.dimensions = {dimensions[0], dimensions[1], dimensions[2]};
    // One byte per voxel. The cast comes first so that the product is computed in 64 bits; 512 x
    // 512 x 120 gives 31457280.
    volume.sizeInBytes = std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2];
    render::cache::IImageVolumeCache::instance().putVolume(volume);
}

// An imported labelmap has voxels but no reference volume, so its dimensions decide where it fits.
// A volume one slice larger has to be refused without side effects, and the matching one then
// binds it and saves it.
TEST_F(SegmentationServiceTest, UnboundLabelmapIsRefusedByAVolumeOfAnotherSizeAndBindsToItsOwn)
{
    const QString id = QStringLiteral("SEG_imported");
    seg::addSegmentations({seg::helpers::createLabelmapSegmentation(id, QStringLiteral("Imported"))}, false);
    // The empty text is the referenced volume id: the labelmap has a size and voxels but is not
    // bound yet.
    ASSERT_TRUE(state().ensureVolumeLabelmap(id, id, QString(), {512, 512, 120}));
    // Lies in the last slice, index 119 of 120, so a copy cut short at the end would lose it.
    const qsizetype painted = voxelIndex({512, 512, 120}, 300, 200, 119);
    (*state().mutableVolumeLabelmapScalarData(id))[painted] = 1;
    putSyntheticVolume(QStringLiteral("synthetic:121"), {512, 512, 121});
    putSyntheticVolume(QStringLiteral("synthetic:120"), {512, 512, 120});
    // A single image id that matches no slice. Both volumes are already cached under their ids, so
    // this list does not have to describe them.
    const QList<QString> anyIds = {QStringLiteral("synthetic:any")};

    LogCapture log;
    const QFuture<bool> refused = service().applySegmentationToViewports(
        {id, series.seriesInstanceUid, QStringLiteral("synthetic:121"), anyIds, {QStringLiteral("stack-1-1")}}, true);
    ASSERT_TRUE(waitForFuture(refused));
    EXPECT_FALSE(refused.result());
    EXPECT_TRUE(log.contains(QStringLiteral("应用 NIfTI 分割失败：labelmap 维度与当前 volume 不一致 segmentationId=SEG_imported "
                                            "labelmap=512,512,120 volume=512,512,121")));
    // The refused attempt must leave the reference empty. Otherwise the next call would be checked
    // against the wrong volume and fail too.
    EXPECT_TRUE(state().volumeLabelmapData(id)->referencedVolumeId.isEmpty());
    EXPECT_TRUE(state().getSegmentationRepresentations(QStringLiteral("stack-1-1")).isEmpty());

    const QFuture<bool> bound = service().applySegmentationToViewports(
        {id, series.seriesInstanceUid, QStringLiteral("synthetic:120"), anyIds, {QStringLiteral("stack-1-1")}}, true);
    ASSERT_TRUE(waitForFuture(bound));
    EXPECT_TRUE(bound.result());
    EXPECT_EQ(state().volumeLabelmapData(id)->referencedVolumeId, u"synthetic:120");
    // Binding keeps the imported voxels instead of starting from zeros.
    EXPECT_EQ(state().volumeLabelmapScalarData(id)->at(painted), 1);
    // 120 stack images although the call passed one image id: they come from the slices of the
    // cached volume.
    EXPECT_EQ(state().getLabelmapImageIds(id).size(), 120);
    // Binding starts a save. The limit is twice that of the other tests because this labelmap has
    // over 31 million voxels.
    ASSERT_TRUE(service().waitForLabelmapSaves(120000));
    EXPECT_TRUE(log.contains(QStringLiteral("导入分割绑定后持久化保存 完成 segmentationId=SEG_imported")));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), labelmapPath(id));

    const QFuture<bool> again = service().prepareSegmentationVolumeData(
        {id, series.seriesInstanceUid, QStringLiteral("synthetic:120"), anyIds});
    // Already bound to this volume, so preparing it again has nothing left to do and finishes at
    // once.
    ASSERT_TRUE(again.isFinished());
    EXPECT_TRUE(again.result());
}

// The row is written in two ways: the autosave records the file path, and edits to names and
// segments save metadata. The second must not wipe what the first stored.
TEST_F(SegmentationServiceTest, AutosaveRecordsThePathAndMetadataSavesNeverClearIt)
{
    const QString id = createLocal(series);
    const QString createdAt = segmentationColumn(id, QStringLiteral("created_at"));
    letClockPass(createdAt);
    LogCapture log;
    paint(id, {{voxelIndex({16, 16, 4}, 4, 5, 2), 1}});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    // The viewport and tool named in the message come from the fixture's paint call, which stands
    // in for a brush stroke.
    EXPECT_TRUE(log.contains(QStringLiteral("分割自动保存触发：准备保存当前 labelmap segmentationId=%1 viewportId=stack-1-1 "
                                            "toolName=CircularBrush segmentIndex=1")
                                 .arg(id)));
    EXPECT_TRUE(log.contains(
        QStringLiteral("分割自动保存完成 segmentationId=%1 path=%2 metadataUpdated=true").arg(id, labelmapPath(id))));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), labelmapPath(id));
    EXPECT_GT(segmentationColumn(id, QStringLiteral("updated_at")), createdAt);

    // Both edits rewrite the row without touching voxels. A save that wrote an empty path would
    // lose the link to the labelmap file, although the file is still there.
    ASSERT_TRUE(service().renameSegmentation(id, QStringLiteral("Renamed")));
    ASSERT_TRUE(service().addSegment(id));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("labelmap_path")), labelmapPath(id));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("created_at")), createdAt);
    // After a finished save nothing may remain under the temporary name.
    EXPECT_FALSE(QFile::exists(services::segmentationExport::temporaryLabelmapPath(labelmapPath(id))));
}

// A row belongs to a series, so a segmentation without one can be edited in memory but is written
// neither to a file nor to the database.
TEST_F(SegmentationServiceTest, SegmentationWithoutSeriesIsNotAutosaved)
{
    const QString id = QStringLiteral("SEG_no-series");
    seg::addSegmentations({seg::helpers::createLabelmapSegmentation(id, QStringLiteral("Loose"))}, false);
    // The labelmap has voxels and a reference volume, so the missing series is the only thing that
    // stops the save.
    ASSERT_TRUE(state().ensureVolumeLabelmap(id, id, volumeIdOf(series), {16, 16, 4}));
    LogCapture log;
    paint(id, {{3, 1}});
    ASSERT_TRUE(service().waitForLabelmapSaves(60000));
    EXPECT_TRUE(log.contains(QStringLiteral("分割自动保存跳过：当前分割没有所属序列 segmentationId=SEG_no-series")));
    EXPECT_FALSE(QFile::exists(labelmapPath(id)));
    EXPECT_FALSE(service().renameSegmentation(QStringLiteral("SEG_absent"), QStringLiteral("x")));
    // The rename succeeds because it changes the state. Only the saving of the metadata is
    // skipped, with a log message.
    ASSERT_TRUE(service().renameSegmentation(id, QStringLiteral("Named")));
    EXPECT_TRUE(log.contains(QStringLiteral("单机分割元数据保存跳过：未找到所属序列 segmentationId=SEG_no-series")));
    EXPECT_EQ(segmentationColumn(id, QStringLiteral("segmentation_id")), u"<no row>");
}

// Covers three smaller contracts: how default labels are chosen, what the list shows for
// incomplete records, and when a segmentation counts as having voxels.
TEST_F(SegmentationServiceTest, ListNamesAndVoxelQueries)
{
    EXPECT_TRUE(service().segmentations().isEmpty());

    // Names in use: labels, or fallback labels of segmentations without one; exact comparison.
    seg::Segmentation unnamed = seg::helpers::createLabelmapSegmentation(QStringLiteral("SEG_a"), QStringLiteral("Segmentation 1"));
    // Clears the label but leaves the fallback label, which still takes the name "Segmentation 1".
    unnamed.label.clear();
    seg::addSegmentations({unnamed,
                           seg::helpers::createLabelmapSegmentation(QStringLiteral("SEG_b"), QStringLiteral("Segmentation 3")),
                           seg::helpers::createLabelmapSegmentation(QStringLiteral("SEG_c"), QStringLiteral("segmentation 2"))},
                          false);
    const QString created = createLocal(series);
    // "Segmentation 1" is taken by a fallback label and "Segmentation 3" by a label. The lowercase
    // "segmentation 2" does not count as the same name, so 2 is the first free number.
    EXPECT_EQ(segmentationColumn(created, QStringLiteral("label")), u"Segmentation 2");
    auto request = createRequest(series, {QStringLiteral("stack-1-1")});
    request.label = QStringLiteral("Segmentation 3");
    // A label given by the caller is used as it is, even though SEG_b already has it.
    EXPECT_EQ(segmentationColumn(createLocal(request), QStringLiteral("label")), u"Segmentation 3");

    // An unknown id gives a default entity instead of ending the test, so the checks on its fields
    // have to catch it.
    const auto entityOf = [](const QString& id) {
        for (const auto& entity : service().segmentations())
            if (entity.segmentationId == id)
                return entity;
        return services::models::SegmentationEntity{};
    };
    EXPECT_EQ(entityOf(QStringLiteral("SEG_a")).label, u"Segmentation 1") << "listed under its fallback label";
    EXPECT_TRUE(entityOf(QStringLiteral("SEG_a")).visible) << "shown nowhere, listed as visible";
    EXPECT_TRUE(entityOf(QStringLiteral("SEG_a")).seriesId.isEmpty());

    // Cached volumes: both parts or none.
    const struct {
        // Each case holds the two cached parts and whether a volume should come out: complete,
        // without a unit, and with a value that is no number.
        QVariant value;
        QVariant unit;
        bool present;
    } volumes[] = {{12.5, QStringLiteral("mm³"), true}, {12.5, QVariant(), false}, {QStringLiteral("n/a"), QStringLiteral("mm³"), false}};
    for (const auto& v : volumes) {
        // Works on a copy of the record and writes it back through the state, as a change to the
        // copy alone would not reach the list.
        seg::Segmentation record = *state().getSegmentation(QStringLiteral("SEG_b"));
        // The record's segments are keyed by segment index, so this is segment 1. The returned
        // list is positional, which is why the same segment is read at position 0 below.
        record.segments[1].cachedStats = {{QStringLiteral("volumeValue"), v.value}, {QStringLiteral("volumeUnit"), v.unit}};
        ASSERT_TRUE(state().updateSegmentation(record, false));
        const auto segment = entityOf(QStringLiteral("SEG_b")).segments.at(0);
        ASSERT_EQ(segment.volume.has_value(), v.present) << v.value.toString().toStdString();
        if (v.present) {
            EXPECT_EQ(segment.volume->value, 12.5);
            EXPECT_EQ(segment.volume->unit, u"mm³");
        }
    }

    EXPECT_FALSE(service().hasVolumeLabelmapData(QStringLiteral("SEG_a")));
    EXPECT_FALSE(service().hasNonZeroVolumeLabelmapData(QStringLiteral("SEG_a")));
    // A labelmap full of zeros counts as data here, but not for the non-zero query.
    EXPECT_TRUE(service().hasVolumeLabelmapData(created));
    EXPECT_FALSE(service().hasNonZeroVolumeLabelmapData(created));
    (*state().mutableVolumeLabelmapScalarData(created))[5] = -4;
    // A negative value does not count as painted: the query looks for values above zero.
    EXPECT_FALSE(service().hasNonZeroVolumeLabelmapData(created));
    (*state().mutableVolumeLabelmapScalarData(created))[6] = 1;
    EXPECT_TRUE(service().hasNonZeroVolumeLabelmapData(created));
}

// The two creations differ in id prefix, label and stack images but share their checks and
// activation, so one table drives both. The part after the loop repeats a creation with an id
// given by the caller.
TEST_F(SegmentationServiceTest, StackAndVolumeCreationMakeTheirOwnIdsAndLabels)
{
    const struct {
        const char* name;
        std::function<QFuture<bool>(const Service::AddSegmentationInput&)> create;
        QString prefix;
        QString label;
        bool stackImages;
    } cases[] = {
        {"stack", [](const auto& r) { return service().addStackSegmentation(r); }, QStringLiteral("stack"),
         QStringLiteral("Stack Segmentation"), true},
        {"volume", [](const auto& r) { return service().addVolumeSegmentation(r); }, QStringLiteral("volume"),
         QStringLiteral("Volume Segmentation"), false},
    };
    // Both cases target stack-2-1, so after the loop the volume segmentation is the active one
    // there. The last checks of the test build on that.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QFuture<bool> refused = c.create(createRequest(series, {}));
        ASSERT_TRUE(refused.isFinished());
        // Takes the first word of the label for the function name in the message: "Stack
        // Segmentation" has its space at 5, so "S" and the four characters "tack" give
        // addStackSegmentation.
        EXPECT_EQ(failureText(refused), QStringLiteral("add%1Segmentation: volumeId、imageIds 和 viewportIds 不能为空")
                                            .arg(c.label.left(1) + c.label.mid(1, c.label.indexOf(u' ') - 1)));

        // The future returns only success, not the new id, so the id is found by comparing the ids
        // before and after.
        const QSet<QString> before = segmentationIds();
        const QFuture<bool> created = c.create(createRequest(series, {QStringLiteral("stack-2-1")}));
        ASSERT_TRUE(waitForFuture(created));
        ASSERT_TRUE(created.result());
        const QSet<QString> added = segmentationIds() - before;
        ASSERT_EQ(added.size(), 1);
        const QString id = *added.begin();
        // The prefix is followed by exactly 13 digits, as in stack-segmentation:1718000000000.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1-segmentation:\\d{13}$").arg(c.prefix)).match(id).hasMatch())
            << id.toStdString();
        EXPECT_EQ(state().getSegmentation(id)->label, c.label);
        // The stack creation makes one labelmap image per slice, the volume creation none.
        EXPECT_EQ(state().getLabelmapImageIds(id).size(), c.stackImages ? 4 : 0);
        EXPECT_EQ(state().getActiveSegmentation(QStringLiteral("stack-2-1"))->segmentationId, id);
        EXPECT_EQ(state().getActiveSegmentIndex(id), 1);
        EXPECT_EQ(segmentationColumn(id, QStringLiteral("segmentation_id")), u"<no row>") << "its caller stores it";
    }

    // The same id again: label and segments change, the voxels stay.
    auto request = createRequest(series, {QStringLiteral("stack-1-1")});
    request.segmentationId = QStringLiteral("SEG_again");
    ASSERT_TRUE(waitForFuture(service().addStackSegmentation(request)));
    (*state().mutableVolumeLabelmapScalarData(request.segmentationId))[9] = 1;
    request.label = QStringLiteral("Again");
    // Names only segment 2, while the first call made segment 1. Both are there afterwards, so a
    // repeated creation adds to the segments instead of replacing them.
    request.segments = {SegmentEntity{request.segmentationId, QStringLiteral("Kidney"), 2, true, {}}};
    const QFuture<bool> repeated = service().addStackSegmentation(request);
    ASSERT_TRUE(waitForFuture(repeated));
    EXPECT_TRUE(repeated.result());
    const auto record = *state().getSegmentation(request.segmentationId);
    EXPECT_EQ(record.label, u"Again");
    EXPECT_EQ(record.segments.keys().size(), 2);
    EXPECT_EQ(record.segments.value(2).label, u"Kidney");
    // The voxel set between the two calls is still there, so the repeated creation did not
    // allocate a new zero labelmap.
    EXPECT_EQ(state().volumeLabelmapScalarData(request.segmentationId)->at(9), 1);

    // Added without activation: the viewport keeps its active segmentation.
    EXPECT_TRUE(service().addSegmentationRepresentationsToViewports(QStringLiteral("SEG_again"), {QStringLiteral("stack-2-1")}, false));
    EXPECT_NE(state().getActiveSegmentation(QStringLiteral("stack-2-1"))->segmentationId, u"SEG_again");
    EXPECT_FALSE(service().addSegmentationRepresentationsToViewports(QStringLiteral("SEG_none"), {QStringLiteral("stack-2-1")}, true));
}

// The build can succeed and the volume still be missing from the cache when the creation step
// looks it up. That has to end in a false result, not in a segmentation without a volume.
TEST_F(SegmentationServiceTest, AVolumeNoLongerCachedForTheCreationStepGivesFalse)
{
    auto& volumes = render::cache::IImageVolumeCache::instance();
    // A limit below the volume's size: the build delivers the volume but the cache keeps none.
    volumes.setMaxCacheSize(16);
    // The series volume has 1024 voxels, far more than the limit of 16 bytes, so the cache cannot
    // keep it.
    const QFuture<bool> created = service().addStackSegmentation(createRequest(series, {QStringLiteral("stack-1-1")}));
    ASSERT_TRUE(waitForFuture(created));
    // The cache is a single instance shared by the process, so the limit is put back before the
    // result is checked; a low limit left behind would break later tests.
    volumes.setMaxCacheSize(render::cache::IImageVolumeCache::kDefaultMaxCacheSize);
    EXPECT_FALSE(created.result());
}

// Labelmap files are named after the segmentation id. Ids with separators, spaces, double dots or
// too many characters get another name, so the file stays in the folder whatever the id is.
TEST_F(SegmentationServiceTest, IdsThatAreNoSafeFileNameAreHashedInsideTheSegmentationsFolder)
{
    // Also makes sure that the tests write below their own temporary root.
    const QString folder = services::standalone::StandaloneDicomImportService::instance().segmentationLabelmapDir();
    EXPECT_TRUE(folder.startsWith(root.path())) << folder.toStdString();
    // The colon of generated stack ids is accepted in a name. "x..y" is replaced because of its
    // double dots, and the id of 201 letters because of its length, as its characters are all
    // plain.
    const struct {
        QString id;
        bool keptAsName;
    } cases[] = {
        {QStringLiteral("SEG_0b1c2d3e-aaaa-4bbb-8ccc-0123456789ab"), true},
        {QStringLiteral("stack-segmentation:1718000000000"), true},
        {QStringLiteral("../../outside"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("name with spaces"), false},
        {QStringLiteral("x..y"), false},
        {QString(200 + 1, QLatin1Char('a')), false},
    };
    QSet<QString> names;
    for (const auto& c : cases) {
        const QString path = labelmapPath(c.id);
        // Holds for the ids that are replaced too: "../../outside" must not lead out of the
        // folder.
        EXPECT_EQ(QFileInfo(path).absolutePath(), folder) << c.id.toStdString();
        EXPECT_EQ(QFileInfo(path).fileName() == c.id + QStringLiteral(".nii.gz"), c.keptAsName) << c.id.toStdString();
        names.insert(QFileInfo(path).fileName());
    }
    // Two ids with the same name would overwrite each other's file, so the seven cases must give
    // seven names.
    EXPECT_EQ(names.size(), qsizetype(std::size(cases)));
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // An empty id has no file, so the path is empty instead of naming a bare ".nii.gz".
    EXPECT_TRUE(labelmapPath(QString()).isEmpty());
}

} // namespace
