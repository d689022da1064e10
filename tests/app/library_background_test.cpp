// The controller's background work on a real library: the full prefetch with the caching
// progress the left panel receives, and the scaling rebuild with what it evicts.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "common/utils/work_pool.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/cache_budgets.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/volume_input.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "services/providers/scaling_module_provider.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"
#include "ui/study_series_list_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QPaintEvent>
#include <QTest>
#include <QTreeView>
#include <QStandardItemModel>
#include <QThreadPool>

#include <vtkImageData.h>

#include <atomic>
#include <memory>

#include "support/app_profile.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/test_paths.h"

using app::standalone::controllers::StandaloneAppController;
using services::models::DisplaySet;
using velmora::test::AppProfile;

namespace {

// Every caching percentage the left panel's rows receive, by series description.
class ProgressRecorder {
public:
    explicit ProgressRecorder(StandaloneLeftPanel& left)
        : model(left.seriesListWidget()->model)
    {
        // The model only announces changes: start every row from a value no report gives.
        std::function<void(const QModelIndex&)> reset = [&](const QModelIndex& parent) {
            for (int row = 0; row < model->rowCount(parent); ++row) {
                const QModelIndex index = model->index(row, 0, parent);
                if (index.data(DisplaySetRowRole).toBool())
                    model->setData(index, -1, CachedProgressRole);
                reset(index);
            }
        };
        reset(QModelIndex());
        connection = QObject::connect(model, &QAbstractItemModel::dataChanged,
                                      [this](const QModelIndex& from, const QModelIndex&, const QList<int>& roles) {
                                          if (!roles.isEmpty() && !roles.contains(CachedProgressRole))
                                              return;
                                          seen[from.data(SeriesDescriptionRole).toString()].append(
                                              from.data(CachedProgressRole).toInt());
                                      });
    }
    ~ProgressRecorder() { QObject::disconnect(connection); }

    QHash<QString, QList<int>> seen;

private:
    QStandardItemModel* model;
    QMetaObject::Connection connection;
};

bool importFolder(const QString& folder)
{
    const auto result = velmora::test::waitForFuture(
        services::standalone::StandaloneDicomImportService::instance().importPaths({folder}), 120000);
    return result;
}

void writeCt(const QString& folder, const QString& description, int slices, int seriesNumber, int size = 16)
{
    velmora::test::DicomImageOptions ct = velmora::test::ctOptions();
    ct.rows = size;
    ct.columns = size;
    ct.seriesDescription = description;
    ct.seriesNumber = seriesNumber;
    ct.studyInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.77");
    velmora::test::writeDicomSeries(folder, ct, slices);
}

QString filePathOf(const QString& imageId)
{
    return data::dicom::wadouri::parseImageId(imageId).filePath;
}

bool waitForAll100(const ProgressRecorder& recorder, const QStringList& series)
{
    return velmora::test::waitUntil(
        [&] {
            for (const QString& name : series) {
                const QList<int> values = recorder.seen.value(name);
                if (values.isEmpty() || values.last() != 100)
                    return false;
            }
            return true;
        },
        60000);
}

class LibraryBackgroundTest : public ::testing::Test {
protected:
    AppProfile profile;
    const render::cache::CacheBudgets budgetsBefore = render::cache::currentCacheBudgets();

    void SetUp() override
    {
        render::cache::IImageCache::instance().purgeCache();
        render::cache::IImageVolumeCache::instance().purgeCache();
    }
    // One study of three CT series of 3, 2 and 4 images, "First", "Second" and "Third".
    void importFirstSecondThird()
    {
        ASSERT_TRUE(profile.isValid());
        writeCt(profile.path(QStringLiteral("in/a")), QStringLiteral("First"), 3, 1);
        writeCt(profile.path(QStringLiteral("in/b")), QStringLiteral("Second"), 2, 2);
        writeCt(profile.path(QStringLiteral("in/c")), QStringLiteral("Third"), 4, 3);
        ASSERT_TRUE(importFolder(profile.path(QStringLiteral("in"))));
    }
    void TearDown() override
    {
        render::cache::IImageCache::instance().setMaxCacheSize(render::cache::IImageCache::kDefaultMaxCacheSize);
        render::cache::applyCacheBudgets(budgetsBefore);
        render::cache::IImageCache::instance().purgeCache();
        render::tools::stateManagement::removeAllAnnotations();
        data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting({});
    }
};

} // namespace

// Lets the loads started so far finish and deliver, so anything that would still be queued is.
void settleBackgroundWork();

TEST_F(LibraryBackgroundTest, PrefetchReportsEveryFinishedLoadInOrder)
{
    ASSERT_TRUE(profile.isValid());
    writeCt(profile.path(QStringLiteral("in/three")), QStringLiteral("Three"), 3, 1);
    writeCt(profile.path(QStringLiteral("in/seven")), QStringLiteral("Seven"), 7, 2);
    ASSERT_TRUE(importFolder(profile.path(QStringLiteral("in"))));

    StandaloneAppController controller(qApp);
    controller.refreshStudyDisplaySetGroups();
    ASSERT_EQ(controller.libraryGroups().size(), 1);
    StandaloneLeftPanel& left = *controller.browserWindow().leftPanel();

    // A managed file gone after import: its load fails and still counts.
    const std::optional<DisplaySet> seven = controller.findDisplaySetBySeriesId(
        controller.libraryGroups().first().displaySets.at(1).seriesInstanceUid);
    ASSERT_TRUE(seven);
    ASSERT_EQ(seven->imageIds.size(), 7);
    ASSERT_TRUE(QFile::remove(filePathOf(seven->imageIds.at(4))));

    {
        ProgressRecorder recorder(left);
        controller.startDisplaySetFullPrefetch(std::nullopt);
        ASSERT_TRUE(waitForAll100(recorder, {QStringLiteral("Three"), QStringLiteral("Seven")}));
        EXPECT_EQ(recorder.seen.value(QStringLiteral("Three")), (QList<int>{0, 33, 66, 100}));
        EXPECT_EQ(recorder.seen.value(QStringLiteral("Seven")), (QList<int>{0, 14, 28, 42, 57, 71, 85, 100}));
    }

    // The same again: every image that loaded is cached and counts without a file read. (The first
    // prefetch's layouts of its series read headers on the pool: they end first.)
    settleBackgroundWork();
    std::atomic<int> reads{0};
    data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting([&](const QString&) { ++reads; });
    {
        ProgressRecorder recorder(left);
        controller.startDisplaySetFullPrefetch(QSet<QString>{controller.libraryGroups().first().displaySets.at(0).seriesInstanceUid});
        ASSERT_TRUE(waitForAll100(recorder, {QStringLiteral("Three")}));
        EXPECT_EQ(recorder.seen.value(QStringLiteral("Three")), (QList<int>{0, 33, 66, 100}));
        EXPECT_FALSE(recorder.seen.contains(QStringLiteral("Seven")));
    }
    EXPECT_EQ(reads.load(), 0);

    // An empty set reports and queues nothing.
    {
        ProgressRecorder recorder(left);
        controller.startDisplaySetFullPrefetch(QSet<QString>{});
        QCoreApplication::processEvents();
        EXPECT_TRUE(recorder.seen.isEmpty());
    }
    EXPECT_EQ(reads.load(), 0);
    data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting({}); // before `reads` goes
}

TEST_F(LibraryBackgroundTest, PrefetchQueuesWholeSeriesWhileTheyFitHalfTheImageCache)
{
    ASSERT_NO_FATAL_FAILURE(importFirstSecondThird());

    StandaloneAppController controller(qApp);
    controller.refreshStudyDisplaySetGroups();
    const QList<DisplaySet>& sets = controller.libraryGroups().first().displaySets;
    ASSERT_EQ(sets.size(), 3);
    // One decoded image's size, from the cache itself.
    auto first = render::cache::loadAndCacheIImage(sets.at(0).imageIds.first(),
                                                   data::dicom::loaders::ImageRequestIntent::Display);
    ASSERT_TRUE(velmora::test::waitForFuture(first));
    const std::int64_t imageBytes = first.result().sizeInBytes;
    ASSERT_GT(imageBytes, 0);
    render::cache::IImageCache::instance().purgeCache();
    // Half the cache holds the first two series (5 images) but not the third as well.
    render::cache::IImageCache::instance().setMaxCacheSize(2 * imageBytes * 7);

    ProgressRecorder recorder(*controller.browserWindow().leftPanel());
    controller.startDisplaySetFullPrefetch(std::nullopt);
    ASSERT_TRUE(waitForAll100(recorder, {QStringLiteral("First"), QStringLiteral("Second")}))
        << recorder.seen.value(QStringLiteral("First")).size() << " " << recorder.seen.size();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(recorder.seen.value(QStringLiteral("First")), (QList<int>{0, 33, 66, 100}));
    EXPECT_EQ(recorder.seen.value(QStringLiteral("Second")), (QList<int>{0, 50, 100}));
    EXPECT_FALSE(recorder.seen.contains(QStringLiteral("Third"))) << "what does not fit gets no report";
    EXPECT_FALSE(render::cache::IImageCache::instance().getImage(sets.at(2).imageIds.first()));
}

// Every image id of the library, in library order.
QList<QString> libraryImageIds(const StandaloneAppController& controller);
void settleBackgroundWork();

// The scalars of a decoded image, as bytes.
QByteArray scalarBytes(const render::cache::IImage& image)
{
    vtkImageData* data = image.imageData;
    if (!data || !data->GetScalarPointer())
        return {};
    return QByteArray(static_cast<const char*>(data->GetScalarPointer()),
                      qsizetype(data->GetNumberOfPoints()) * data->GetScalarSize() * data->GetNumberOfScalarComponents());
}

// Caches set to a quarter of a library's decoded size: the prefetch takes what fits and stops
// there, no file frame is kept beside its image, and every image still opens, read again from
// its file with the same pixels.
TEST_F(LibraryBackgroundTest, SmallBudgetsHoldAndEveryImageStillOpensFromItsFile)
{
    ASSERT_TRUE(profile.isValid());
    const QStringList names{QStringLiteral("S1"), QStringLiteral("S2"), QStringLiteral("S3"), QStringLiteral("S4")};
    for (int i = 0; i < names.size(); ++i)
        writeCt(profile.path(QStringLiteral("in/%1").arg(i)), names.at(i), 6, i + 1, 96);
    ASSERT_TRUE(importFolder(profile.path(QStringLiteral("in"))));

    StandaloneAppController controller(qApp);
    controller.refreshStudyDisplaySetGroups();
    const QList<QString> library = libraryImageIds(controller);
    ASSERT_EQ(library.size(), 24);
    auto probe = render::cache::loadAndCacheIImage(library.first(), data::dicom::loaders::ImageRequestIntent::Display);
    ASSERT_TRUE(velmora::test::waitForFuture(probe));
    const std::int64_t imageBytes = probe.result().sizeInBytes;
    ASSERT_GT(imageBytes, 0);
    render::cache::IImageCache::instance().purgeCache();
    data::dicom::cache::Cache::instance().purgeCache();

    // The library is twice the image cache; the prefetch keeps to half of that: one series.
    const std::int64_t imageBudget = 12 * imageBytes;
    // Data sets of files are not kept either, so every read is a read of the file.
    render::cache::applyCacheBudgets({4 * imageBytes, 1, imageBudget, 0});

    ProgressRecorder recorder(*controller.browserWindow().leftPanel());
    controller.startDisplaySetFullPrefetch(std::nullopt);
    ASSERT_TRUE(waitForAll100(recorder, {QStringLiteral("S1")}));
    settleBackgroundWork();
    EXPECT_EQ(recorder.seen.value(QStringLiteral("S1")), (QList<int>{0, 16, 33, 50, 66, 83, 100}));
    for (const QString& name : names.mid(1))
        EXPECT_FALSE(recorder.seen.contains(name)) << name.toStdString() << " does not fit and shows no progress";
    EXPECT_EQ(render::cache::IImageCache::instance().getCacheSize(), 6 * imageBytes);
    EXPECT_EQ(data::dicom::cache::Cache::instance().getCacheSize(), 0) << "no frame is kept beside its image";

    // Every image opens; those beyond the cache come from their files again.
    std::atomic<int> reads{0};
    data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting([&](const QString&) { ++reads; });
    QHash<QString, QByteArray> firstPixels;
    for (int pass = 0; pass < 2; ++pass) {
        for (const QString& imageId : library) {
            auto image = render::cache::loadAndCacheIImage(imageId, data::dicom::loaders::ImageRequestIntent::Display);
            ASSERT_TRUE(velmora::test::waitForFuture(image)) << imageId.toStdString();
            const QByteArray pixels = scalarBytes(image.result());
            ASSERT_EQ(pixels.size(), imageBytes) << imageId.toStdString();
            if (pass == 0)
                firstPixels.insert(imageId, pixels);
            else
                EXPECT_EQ(pixels, firstPixels.value(imageId)) << imageId.toStdString();
            EXPECT_LE(render::cache::IImageCache::instance().getCacheSize(), imageBudget);
        }
    }
    settleBackgroundWork();
    // The first pass reads the three series the prefetch left out; the second reads everything
    // again, since the cache holds half the library and the order is least recently used.
    EXPECT_GE(reads.load(), 18 + 24);
    EXPECT_EQ(data::dicom::cache::Cache::instance().getCacheSize(), 0);
}

// Every image id of the library, in library order.
QList<QString> libraryImageIds(const StandaloneAppController& controller)
{
    QList<QString> ids;
    for (const auto& group : controller.libraryGroups())
        for (const DisplaySet& set : group.displaySets)
            ids.append(set.imageIds);
    return ids;
}

// Lets the loads started so far finish and deliver, so anything that would still be queued is.
void settleBackgroundWork()
{
    for (int round = 0; round < 5; ++round) {
        common::utils::workPool()->waitForDone();
        velmora::test::runEventsFor(50);
    }
}

// A library is queued a few images per turn of the event loop, in library order, and the rows
// count exactly as when it was queued at once.
TEST_F(LibraryBackgroundTest, PrefetchQueuesTheLibraryInPartsInLibraryOrder)
{
    ASSERT_NO_FATAL_FAILURE(importFirstSecondThird());

    StandaloneAppController controller(qApp);
    controller.refreshStudyDisplaySetGroups();
    QList<QList<QString>> parts;
    controller.updatePrefetchPartsForTesting(2, [&](const QList<QString>& ids) { parts.append(ids); });
    ProgressRecorder recorder(*controller.browserWindow().leftPanel());
    controller.startDisplaySetFullPrefetch(std::nullopt);
    ASSERT_EQ(parts.size(), 1) << "only the first part is queued at once";
    EXPECT_EQ(recorder.seen.value(QStringLiteral("First")), QList<int>{0});
    EXPECT_FALSE(recorder.seen.contains(QStringLiteral("Second")));

    ASSERT_TRUE(waitForAll100(recorder, {QStringLiteral("First"), QStringLiteral("Second"), QStringLiteral("Third")}));
    QList<QString> queued;
    for (const QList<QString>& part : parts) {
        EXPECT_LE(part.size(), 2);
        queued.append(part);
    }
    EXPECT_EQ(queued, libraryImageIds(controller));
    EXPECT_EQ(recorder.seen.value(QStringLiteral("First")), (QList<int>{0, 33, 66, 100}));
    EXPECT_EQ(recorder.seen.value(QStringLiteral("Second")), (QList<int>{0, 50, 100}));
    EXPECT_EQ(recorder.seen.value(QStringLiteral("Third")), (QList<int>{0, 25, 50, 75, 100}));
}

// What is left to queue is dropped when the whole library is prefetched again (the new prefetch
// queues it), when the library is cleared and when the controller goes.
TEST_F(LibraryBackgroundTest, PrefetchPartsStopOnANewPrefetchAClearAndTheControllersEnd)
{
    ASSERT_TRUE(profile.isValid());
    writeCt(profile.path(QStringLiteral("in/a")), QStringLiteral("First"), 3, 1);
    writeCt(profile.path(QStringLiteral("in/b")), QStringLiteral("Second"), 2, 2);
    ASSERT_TRUE(importFolder(profile.path(QStringLiteral("in"))));

    enum class Stop { Again, Clear, ControllerGone };
    for (const Stop stop : {Stop::Again, Stop::Clear, Stop::ControllerGone}) {
        SCOPED_TRACE(static_cast<int>(stop));
        render::cache::IImageCache::instance().purgeCache();
        auto controller = std::make_unique<StandaloneAppController>(qApp);
        controller->refreshStudyDisplaySetGroups();
        const QList<QString> library = libraryImageIds(*controller);
        ASSERT_EQ(library.size(), 5);
        QList<QList<QString>> parts;
        controller->updatePrefetchPartsForTesting(1, [&](const QList<QString>& ids) { parts.append(ids); });
        controller->startDisplaySetFullPrefetch(std::nullopt);
        ASSERT_EQ(parts.size(), 1);
        switch (stop) {
        case Stop::Again: {
            ProgressRecorder recorder(*controller->browserWindow().leftPanel());
            controller->startDisplaySetFullPrefetch(std::nullopt);
            // The first prefetch's one load still counts for its own row state, so "First" may end
            // on that prefetch's lower figure; "Second" is the second prefetch's alone.
            ASSERT_TRUE(waitForAll100(recorder, {QStringLiteral("Second")}));
            settleBackgroundWork();
            // The first prefetch's one part, then the second prefetch's, the library once.
            ASSERT_EQ(parts.size(), 1 + library.size());
            QList<QString> again;
            for (qsizetype i = 1; i < parts.size(); ++i)
                again.append(parts.at(i));
            EXPECT_EQ(again, library);
            EXPECT_EQ(recorder.seen.value(QStringLiteral("Second")), (QList<int>{0, 50, 100}));
            break;
        }
        case Stop::Clear:
            controller->resetStandaloneRuntimeAfterStorageCleared();
            settleBackgroundWork();
            EXPECT_EQ(parts.size(), 1);
            break;
        case Stop::ControllerGone:
            controller.reset();
            settleBackgroundWork();
            EXPECT_EQ(parts.size(), 1);
            break;
        }
    }
}

// A series deleted while the prefetch reads it, a part of the library queued: its delete goes
// through on the pool, the prefetch goes on over the gone files, then the delete comes back. The
// series left still report to 100, and no decoded image or frame of the deleted series is kept.
TEST_F(LibraryBackgroundTest, ASeriesDeletedWhileThePrefetchReadsItLeavesNothingCachedAndNoRowStuck)
{
    ASSERT_NO_FATAL_FAILURE(importFirstSecondThird());

    StandaloneAppController controller(qApp);
    controller.refreshStudyDisplaySetGroups();
    QList<QList<QString>> parts;
    controller.updatePrefetchPartsForTesting(1, [&](const QList<QString>& ids) { parts.append(ids); });
    ProgressRecorder recorder(*controller.browserWindow().leftPanel());
    const DisplaySet first = controller.libraryGroups().first().displaySets.at(0);
    ASSERT_EQ(first.seriesDescription, QStringLiteral("First"));
    controller.startDisplaySetFullPrefetch(std::nullopt);
    ASSERT_EQ(parts.size(), 1);
    ASSERT_TRUE(first.imageIds.contains(parts.first().first()));

    controller.handleDisplaySetDeleteClicked(first);
    services::standalone::StandaloneDicomImportService::instance().runInLibraryOrder([] { return true; }).waitForFinished();
    ASSERT_FALSE(QFile::exists(filePathOf(first.imageIds.first())));
    ASSERT_TRUE(controller.findDisplaySetBySeriesId(first.seriesInstanceUid).has_value()) << "the delete came back already";
    ASSERT_TRUE(velmora::test::waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000));
    ASSERT_TRUE(waitForAll100(recorder, {QStringLiteral("Second"), QStringLiteral("Third")}));
    settleBackgroundWork();

    ASSERT_FALSE(controller.findDisplaySetBySeriesId(first.seriesInstanceUid).has_value());
    for (const QString& imageId : first.imageIds) {
        EXPECT_FALSE(render::cache::IImageCache::instance().containsImage(imageId)) << imageId.toStdString();
        EXPECT_FALSE(data::dicom::cache::Cache::instance().getImage(imageId).has_value()) << imageId.toStdString();
    }
    for (const QString& name : {QStringLiteral("Second"), QStringLiteral("Third")})
        EXPECT_EQ(recorder.seen.value(name).last(), 100) << name.toStdString();
    for (const QString& imageId : libraryImageIds(controller))
        EXPECT_TRUE(render::cache::IImageCache::instance().containsImage(imageId)) << imageId.toStdString();
}

// (library, series set) -> what the rebuild touches.
TEST_F(LibraryBackgroundTest, ScalingRebuildEvictsWhatTheProviderRecomputed)
{
    ASSERT_TRUE(profile.isValid());
    velmora::test::PetAttributes pet;
    const auto ptFiles = velmora::test::writePetSeries(profile.path(QStringLiteral("in/pt")), pet, 2);
    velmora::test::DicomImageOptions nm = velmora::test::nmReconTomoOptions(1);
    nm.seriesDescription = QStringLiteral("NM");
    velmora::test::writeDicomImage(profile.path(QStringLiteral("in/nm")), QStringLiteral("nm.dcm"), nm);
    writeCt(profile.path(QStringLiteral("in/ct")), QStringLiteral("CT"), 2, 5);
    ASSERT_TRUE(importFolder(profile.path(QStringLiteral("in"))));

    StandaloneAppController controller(qApp);
    controller.refreshStudyDisplaySetGroups();
    // Let the start-up rebuild finish first.
    bool settled = false;
    controller.runAfterScalingRebuild([&] { settled = true; });
    ASSERT_TRUE(velmora::test::waitUntil([&] { return settled; }, 60000));

    QHash<QString, DisplaySet> byModality;
    for (const auto& group : controller.libraryGroups())
        for (const DisplaySet& displaySet : group.displaySets)
            byModality.insert(displaySet.modality.trimmed().toUpper(), displaySet);
    ASSERT_TRUE(byModality.contains(QStringLiteral("PT")));
    ASSERT_TRUE(byModality.contains(QStringLiteral("NM")));
    ASSERT_TRUE(byModality.contains(QStringLiteral("CT")));
    const DisplaySet pt = byModality.value(QStringLiteral("PT"));
    const DisplaySet ct = byModality.value(QStringLiteral("CT"));
    const DisplaySet nmSet = byModality.value(QStringLiteral("NM"));

    struct Case {
        const char* name;
        std::optional<QSet<QString>> series;
        bool ptEvicted;
    };
    const QList<Case> cases{
        {"CT only", QSet<QString>{ct.seriesInstanceUid}, false},
        {"empty set", QSet<QString>{}, false},
        {"changed PT series", QSet<QString>{pt.seriesInstanceUid}, true},
        {"NM series", QSet<QString>{nmSet.seriesInstanceUid}, false},
        {"whole library", std::nullopt, true},
    };
    namespace sm = render::tools::stateManagement;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything cached, a volume build registered per series, an ellipse on a PT and a CT image.
        QList<QString> all = pt.imageIds + ct.imageIds + nmSet.imageIds;
        auto futures = render::cache::loadAndCacheIImages(all, data::dicom::loaders::ImageRequestIntent::Display);
        for (const auto& future : futures)
            ASSERT_TRUE(velmora::test::waitForFuture(future));
        for (const DisplaySet* set : {&pt, &ct, &nmSet})
            render::cache::IImageVolumeCache::instance().putVolumeLoadObject(
                render::cache::seriesVolumeId(set->seriesInstanceUid),
                QtFuture::makeReadyFuture(render::cache::IImageVolume{}));
        sm::removeAllAnnotations();
        auto makeEllipse = [](const QString& imageId) {
            auto annotation = std::make_shared<sm::Annotation>();
            annotation->toolName = QStringLiteral("EllipticalROI");
            annotation->frameOfReferenceUID = QStringLiteral("1.2.3");
            annotation->referencedImageId = imageId;
            annotation->cachedStats.insert(QStringLiteral("imageId:") + imageId, QVariantMap{{"mean", 1.0}});
            sm::addAnnotation(annotation, QStringLiteral("1.2.3"));
            return annotation;
        };
        const auto onPt = makeEllipse(pt.imageIds.first());
        const auto onCt = makeEllipse(ct.imageIds.first());

        controller.rebuildStandaloneScalingAndInvalidate(c.series);
        bool done = false;
        controller.runAfterScalingRebuild([&] { done = true; });
        ASSERT_TRUE(velmora::test::waitUntil([&] { return done; }, 60000));

        auto& images = render::cache::IImageCache::instance();
        auto& volumes = render::cache::IImageVolumeCache::instance();
        for (const QString& id : pt.imageIds)
            EXPECT_EQ(images.getImage(id).has_value(), !c.ptEvicted) << qPrintable(id);
        for (const QString& id : ct.imageIds + nmSet.imageIds)
            EXPECT_TRUE(images.getImage(id).has_value()) << qPrintable(id);
        EXPECT_EQ(volumes.getVolumeLoadObject(render::cache::seriesVolumeId(pt.seriesInstanceUid)).has_value(),
                  !c.ptEvicted);
        EXPECT_TRUE(volumes.getVolumeLoadObject(render::cache::seriesVolumeId(ct.seriesInstanceUid)).has_value());
        EXPECT_TRUE(volumes.getVolumeLoadObject(render::cache::seriesVolumeId(nmSet.seriesInstanceUid)).has_value());
        EXPECT_EQ(onPt->invalidated, c.ptEvicted);
        EXPECT_EQ(onPt->cachedStats.contains(QStringLiteral("imageId:") + pt.imageIds.first()), !c.ptEvicted);
        EXPECT_FALSE(onCt->invalidated);
        EXPECT_TRUE(onCt->cachedStats.contains(QStringLiteral("imageId:") + ct.imageIds.first()));
        // The PET series has its factors whatever the set was.
        QReadLocker locker(&services::providers::ScalingModuleProvider::instance().lock);
        EXPECT_TRUE(services::providers::ScalingModuleProvider::instance().scalingByImageId.contains(pt.imageIds.first()));
        render::cache::IImageVolumeCache::instance().purgeCache();
    }
}

// A managed file replaced by a malformed one: its load fails with a reason, its series still
// reaches 100, the other images load, and the library keeps every row and file.
TEST_F(LibraryBackgroundTest, MalformedManagedFileFailsClearlyAndStopsNothing)
{
    ASSERT_TRUE(profile.isValid());
    writeCt(profile.path(QStringLiteral("in/three")), QStringLiteral("Three"), 3, 1);
    writeCt(profile.path(QStringLiteral("in/two")), QStringLiteral("Two"), 2, 2);
    ASSERT_TRUE(importFolder(profile.path(QStringLiteral("in"))));

    StandaloneAppController controller(qApp);
    controller.refreshStudyDisplaySetGroups();
    const QList<DisplaySet> sets = controller.libraryGroups().first().displaySets;
    ASSERT_EQ(sets.size(), 2);
    const QString broken = sets.at(0).imageIds.at(1);
    const QString managed = filePathOf(broken);
    const QString malformed =
        velmora::test::testDataDir() + QStringLiteral("/malformed/crash-imagehelper-197-6f927e62.dcm");
    ASSERT_TRUE(QFile::remove(managed) && QFile::copy(malformed, managed));

    ProgressRecorder recorder(*controller.browserWindow().leftPanel());
    controller.startDisplaySetFullPrefetch(std::nullopt);
    ASSERT_TRUE(waitForAll100(recorder, {QStringLiteral("Three"), QStringLiteral("Two")}));
    EXPECT_EQ(recorder.seen.value(QStringLiteral("Three")), (QList<int>{0, 33, 66, 100}));
    EXPECT_EQ(recorder.seen.value(QStringLiteral("Two")), (QList<int>{0, 50, 100}));
    auto& images = render::cache::IImageCache::instance();
    EXPECT_FALSE(images.getImage(broken).has_value());
    for (const DisplaySet& set : sets) {
        for (const QString& id : set.imageIds) {
            if (id != broken) {
                EXPECT_TRUE(images.getImage(id).has_value()) << qPrintable(id);
            }
        }
    }

    // The error names the file and what is wrong with it.
    QString reason;
    auto again = render::cache::loadAndCacheIImage(broken, data::dicom::loaders::ImageRequestIntent::Display);
    // The load completes through the event loop: turn it until the future is done.
    velmora::test::waitUntil([&] { return again.isFinished(); }, 60000);
    const std::exception_ptr failure = data::dicom::futures::failureOf(again);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        reason = QString::fromUtf8(error.what());
    }
    EXPECT_TRUE(reason.contains(managed)) << reason.toStdString();
    EXPECT_GT(reason.size(), managed.size() + 20) << "a reason beside the path: " << reason.toStdString();

    // Nothing lost: the library lists every image and the file stays where it was.
    controller.refreshStudyDisplaySetGroups();
    EXPECT_EQ(controller.libraryGroups().first().displaySets.at(0).imageIds.size(), 3);
    EXPECT_TRUE(QFile::exists(managed));
}

namespace {

// Paint events of the tree's viewport that touch one row, and whether any reached beyond it.
class RowPaintCounter : public QObject {
public:
    RowPaintCounter(QTreeView* tree, const QPersistentModelIndex& row)
        : tree(tree)
        , row(row)
    {
        tree->viewport()->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && row.isValid()) {
            const QRect rowRect = tree->visualRect(row);
            const QRect painted = static_cast<QPaintEvent*>(event)->rect();
            if (painted.intersects(rowRect)) {
                ++paints;
                paintedPercent = row.data(CachedProgressRole).toInt();
                if (!rowRect.contains(painted))
                    ++beyondRow;
            }
        }
        return false;
    }

    int paints = 0;
    int beyondRow = 0;
    int paintedPercent = -1; // the row's percentage at its latest paint

private:
    QTreeView* tree;
    QPersistentModelIndex row;
};

} // namespace

// A prefetch of 300 images hands every percentage to the list at once, but its row's badge is
// repainted only on the tree's coalescing ticks (driven here by the test instead of its timer),
// and only in the row's own rectangle.
TEST_F(LibraryBackgroundTest, APrefetchRepaintsItsBadgeOnlyOnCoalescingTicks)
{
    ASSERT_TRUE(profile.isValid());
    writeCt(profile.path(QStringLiteral("in/long")), QStringLiteral("Long"), 300, 1, 8);
    ASSERT_TRUE(importFolder(profile.path(QStringLiteral("in"))));

    StandaloneAppController controller(qApp);
    controller.refreshStudyDisplaySetGroups();
    StandaloneLeftPanel& left = *controller.browserWindow().leftPanel();
    StudySeriesListWidget* list = left.seriesListWidget();
    list->setCachedProgressRepaintIntervalForTesting(24 * 3600 * 1000);
    controller.browserWindow().resize(1280, 800);
    controller.browserWindow().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller.browserWindow(), velmora::test::kShortestStateDeadlineMs));

    QPersistentModelIndex row;
    std::function<void(const QModelIndex&)> find = [&](const QModelIndex& parent) {
        for (int r = 0; r < list->model->rowCount(parent); ++r) {
            const QModelIndex index = list->model->index(r, 0, parent);
            if (index.data(DisplaySetRowRole).toBool() && index.data(SeriesDescriptionRole).toString() == "Long")
                row = index;
            find(index);
        }
    };
    find(QModelIndex());
    ASSERT_TRUE(row.isValid());
    ASSERT_TRUE(list->treeView->visualRect(row).isValid()) << "the row is on screen";

    ProgressRecorder recorder(left);
    list->flushCachedProgressRepaints();
    velmora::test::runEventsFor(100);
    RowPaintCounter counter(list->treeView, row);

    controller.startDisplaySetFullPrefetch(std::nullopt);
    int ticks = 0;
    int tickedAt = -1;
    const auto tick = [&] {
        list->flushCachedProgressRepaints();
        ++ticks;
    };
    ASSERT_TRUE(velmora::test::waitUntil([&] {
        const QList<int> seen = recorder.seen.value(QStringLiteral("Long"));
        if (!seen.isEmpty() && seen.last() >= tickedAt + 10) {
            tick();
            tickedAt = seen.last();
        }
        return !seen.isEmpty() && seen.last() == 100;
    }));
    tick();
    ASSERT_TRUE(velmora::test::waitUntil([&] { return counter.paintedPercent == 100; }))
        << "the row is painted with its last percentage";

    QList<int> expected;
    for (int percent = 0; percent <= 100; ++percent)
        expected.append(percent);
    EXPECT_EQ(recorder.seen.value(QStringLiteral("Long")), expected) << "every percentage reaches the list";
    // A tick repaints at most once; the thumbnail may arrive meanwhile and repaint the row once more.
    EXPECT_LE(counter.paints, ticks + 1) << "paints of the row for 300 images";
    EXPECT_EQ(counter.beyondRow, 0) << "a badge repaint stays inside its row";
}
