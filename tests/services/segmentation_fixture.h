#pragma once

// Segmentation service tests: a private library (see LibraryFixture) holding series made at
// test time, an empty segmentation state and empty render caches, the shell's autosave
// listener on the engine's event target, and readers that do not share the service's code:
// the sqlite3 tool for rows and Debian's python3 with nibabel and pydicom for files.

#include "library_fixture.h"
#include "python_runner.h"
#include "standalone_database_fixture.h"

#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/rendering_engine.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "services/segmentation_export.h"
#include "services/segmentation_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "support/test_paths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmora::test {

namespace seg = ::render::tools::stateManagement::segmentation;

struct ScriptResult {
    int exitCode = -1;
    QString output;
};

// Runs the independent NIfTI checker with a JSON request; its output explains a failure.
inline ScriptResult runNiftiCheck(const QJsonObject& request, const QString& workFolder)
{
    const QString requestPath = workFolder + QStringLiteral("/nifti-check-request.json");
    QFile file(requestPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {-1, QStringLiteral("cannot write request")};
    file.write(QJsonDocument(request).toJson());
    file.close();
    const PythonRun run =
        runPythonScript(sourceDir() + QStringLiteral("/tests/services/nifti_labelmap_check.py"), {requestPath});
    if (!run.ran)
        return {-1, QStringLiteral("checker failed or timed out")};
    return {run.exitCode, QString::fromUtf8(run.output + run.errors)};
}

// Series whose voxel grids lie in the patient in different ways, for placement checks: five
// slices each (write them with writeDicomSeries(folder, options, 5, 0.0, name, perSlice)).
struct PlacedSeriesCase {
    const char* name;
    DicomImageOptions options;
    std::function<void(int, DicomImageOptions&)> perSlice;
};

inline std::vector<PlacedSeriesCase> placedSeriesCases()
{
    DicomImageOptions axial = ctOptions();
    axial.columns = 20;
    axial.rows = 12;
    DicomImageOptions oblique = obliqueCtOptions();
    oblique.columns = 14;
    oblique.rows = 18;
    DicomImageOptions flipped = ctOptions();
    flipped.columns = 10;
    flipped.rows = 16;
    flipped.imageOrientationPatient = std::array<double, 6>{-1, 0, 0, 0, 1, 0};
    // Columns run anterior to posterior, rows head to foot: RAS order takes the slices first.
    DicomImageOptions sagittal = ctOptions();
    sagittal.columns = 12;
    sagittal.rows = 10;
    sagittal.imageOrientationPatient = std::array<double, 6>{0, 1, 0, 0, 0, -1};
    return {
        {"axial", axial, {}},
        {"oblique", oblique, {}},
        // Stored from the highest position down.
        {"flipped", flipped,
         [](int i, DicomImageOptions& o) { o.imagePositionPatient = std::array<double, 3>{15.0, -8.0, 40.0 - 3.0 * i}; }},
        {"sagittal", sagittal, {}},
    };
}

class SegmentationServiceFixture : public LibraryFixture {
protected:
    using Service = services::SegmentationService;

    ::render::events::RenderEventTarget::Subscription autosaveListener;

    void SetUp() override
    {
        LibraryFixture::SetUp();
        resetStores();
        // What the application shell does at start-up.
        autosaveListener = RenderingEngine::instance()->eventTarget().addEventListener<seg::SegmentationEditCompletedEvent>(
            [](const seg::SegmentationEditCompletedEvent& event) { services::handleSegmentationEditCompleted(event); });
    }

    void TearDown() override
    {
        autosaveListener.release();
        EXPECT_TRUE(service().waitForLabelmapSaves(120000));
        resetStores();
        LibraryFixture::TearDown();
    }

    static void resetStores()
    {
        seg::SegmentationStateManager::instance().resetState();
        ::render::cache::IImageVolumeCache::instance().purgeCache();
        ::render::cache::IImageCache::instance().purgeCache();
    }

    static Service& service() { return Service::instance(); }
    static seg::SegmentationStateManager& state() { return seg::SegmentationStateManager::instance(); }

    // Imports the files into the library and gives the series' display set.
    services::models::DisplaySet importSeries(const std::vector<DicomFile>& files)
    {
        QList<QString> paths;
        for (const DicomFile& file : files)
            paths.append(file.path);
        importNow(paths);
        const auto groups = Database::instance().loadStudyDisplaySetGroups();
        const services::models::DisplaySet* found = findSeries(groups, files.front().seriesInstanceUid);
        EXPECT_NE(found, nullptr);
        return found ? *found : services::models::DisplaySet{};
    }

    // The series' volume, built through the volume cache; an empty one (and a test failure) when
    // the build never finished.
    static ::render::cache::IImageVolume builtVolume(const services::models::DisplaySet& displaySet)
    {
        const QFuture<::render::cache::IImageVolume> built =
            ::render::cache::createAndCacheVolume(volumeIdOf(displaySet), displaySet.imageIds);
        EXPECT_TRUE(waitForFuture(built)) << "the volume build never finished";
        return built.isFinished() && built.resultCount() > 0 ? built.result() : ::render::cache::IImageVolume();
    }

    static QString volumeIdOf(const services::models::DisplaySet& displaySet)
    {
        return ::render::cache::seriesVolumeId(displaySet.seriesInstanceUid);
    }

    static Service::AddSegmentationInput createRequest(const services::models::DisplaySet& displaySet,
                                                       const QList<QString>& viewportIds)
    {
        Service::AddSegmentationInput input;
        input.seriesId = displaySet.seriesInstanceUid;
        input.volumeId = volumeIdOf(displaySet);
        input.imageIds = displaySet.imageIds;
        input.viewportIds = viewportIds;
        return input;
    }

    // Creates a local segmentation and gives its id (the newest segmentation of the state).
    QString createLocal(const services::models::DisplaySet& displaySet,
                        const QList<QString>& viewportIds = {QStringLiteral("stack-1-1")})
    {
        return createLocal(createRequest(displaySet, viewportIds));
    }

    QString createLocal(const Service::AddSegmentationInput& request)
    {
        const QSet<QString> before = segmentationIds();
        const QFuture<bool> future = service().addLocalSegmentation(request);
        EXPECT_TRUE(resultOnceFinished(future, "the local segmentation"));
        const QSet<QString> added = segmentationIds() - before;
        EXPECT_EQ(added.size(), 1);
        return added.isEmpty() ? QString() : *added.begin();
    }

    static QSet<QString> segmentationIds()
    {
        QSet<QString> ids;
        for (const seg::Segmentation& segmentation : state().getSegmentations())
            ids.insert(segmentation.segmentationId);
        return ids;
    }

    // Writes voxels through the state's writable buffer, then reports the stroke as the brush
    // does: the data-modified notice and one edit-completed event.
    static void paint(const QString& segmentationId, const QList<std::pair<qsizetype, int>>& voxels,
                      int segmentIndex = 1)
    {
        QList<int>* buffer = state().mutableVolumeLabelmapScalarData(segmentationId);
        ASSERT_NE(buffer, nullptr);
        for (const auto& [position, value] : voxels)
            (*buffer)[position] = value;
        state().triggerSegmentationDataModified(segmentationId, {}, segmentIndex);
        RenderingEngine::instance()->eventTarget().dispatchEvent(seg::SegmentationEditCompletedEvent{
            segmentationId, QStringLiteral("stack-1-1"), QStringLiteral("CircularBrush"), segmentIndex});
    }

    static qsizetype voxelIndex(const std::array<int, 3>& dimensions, int x, int y, int z)
    {
        return qsizetype(x) + qsizetype(dimensions[0]) * (qsizetype(y) + qsizetype(dimensions[1]) * qsizetype(z));
    }

    QString libraryFile() const { return root.filePath(QStringLiteral("library.sqlite")); }

    // One value read with the sqlite3 tool; "<no row>" when the query gives no line.
    QString sqliteValue(const QString& sql) const
    {
        QProcess process;
        // The library may be writing from a save thread: wait for its lock as the program does.
        process.start(QStringLiteral("sqlite3"), {QStringLiteral("-cmd"), QStringLiteral(".timeout 10000"), libraryFile(), sql});
        if (!process.waitForFinished(60000))
            return QStringLiteral("<timed out>");
        QByteArray out = process.readAllStandardOutput();
        if (out.endsWith('\n'))
            out.chop(1);
        return out.isEmpty() ? QStringLiteral("<no row>") : QString::fromUtf8(out);
    }

    QString segmentationColumn(const QString& segmentationId, const QString& column) const
    {
        // Ids are made by the service or the test; never user text.
        return sqliteValue(QStringLiteral("SELECT %1 FROM standalone_segmentations WHERE segmentation_id = '%2';")
                               .arg(column, segmentationId));
    }

    static QString labelmapPath(const QString& segmentationId)
    {
        return Service::persistentLabelmapPathForSegmentation(segmentationId);
    }
};

} // namespace velmora::test
