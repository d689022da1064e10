#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "services/metadata_service.h"
#include "services/providers/scaling_module_provider.h"
#include "library_fixture.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/pydicom_suv.h"
#include "support/python_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <vtkImageData.h>
#include <vtkType.h>

#include <cmath>
#include <ctime>

using data::dicom::loaders::ImageRequestIntent;
using render::cache::IImage;
using services::MetaDataService;
namespace test = velmora::test;

namespace {

class PetSuvEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hadZone = qEnvironmentVariableIsSet("TZ");
        oldZone = qgetenv("TZ");
        qputenv("TZ", "UTC");
        tzset();
        ASSERT_TRUE(dir.isValid());
        MetaDataService::instance().init();
    }

    void TearDown() override
    {
        MetaDataService::instance().rebuildStandaloneScaling({}, std::nullopt);
        render::cache::IImageCache::instance().removeImages(imageIds);
        for (const QString& id : std::as_const(imageIds))
            data::dicom::MetaDataManager::instance().remove(id);
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
        if (hadZone)
            qputenv("TZ", oldZone);
        else
            qunsetenv("TZ");
        tzset();
    }

    services::models::StudyDisplaySetGroup library(const std::vector<test::DicomFile>& files)
    {
        services::models::DisplaySet set;
        set.seriesInstanceUid = files.front().seriesInstanceUid;
        set.modality = QStringLiteral("PT");
        for (const test::DicomFile& file : files) {
            set.imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
            imageIds.append(set.imageIds.last());
        }
        services::models::StudyDisplaySetGroup group;
        group.studyInstanceUid = files.front().studyInstanceUid;
        group.displaySets = {set};
        return group;
    }

    static IImage load(const QString& imageId)
    {
        QFuture<IImage> future = render::cache::loadAndCacheIImage(imageId, ImageRequestIntent::Display);
        return test::resultOnceFinished(future, "the image load");
    }

    // Every pixel is stored value x slope x factor, as float; the window is the SUV one.
    static void expectSuvImage(const IImage& image, const test::DicomFile& file, double factor)
    {
        ASSERT_NE(image.imageData, nullptr);
        ASSERT_EQ(image.imageData->GetScalarType(), VTK_FLOAT);
        ASSERT_TRUE(image.prescale.applied);
        ASSERT_TRUE(image.prescale.parameters && image.prescale.parameters->suvFactor);
        EXPECT_DOUBLE_EQ(*image.prescale.parameters->suvFactor, factor);
        EXPECT_EQ(image.windowWidth, 6.0);
        EXPECT_EQ(image.windowCenter, 3.0);
        const auto* values = static_cast<const float*>(image.imageData->GetScalarPointer());
        int mismatches = 0;
        for (int row = 0; row < file.rows; ++row) {
            for (int column = 0; column < file.columns; ++column) {
                const double expected = double(file.valueAt(0, row, column)) * file.rescaleSlope * factor;
                const float actual = values[row * file.columns + column];
                if (std::abs(actual - expected) > std::max(1e-6, std::abs(expected) * 1e-6))
                    ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }

    QTemporaryDir dir;
    QList<QString> imageIds;

private:
    bool hadZone = false;
    QByteArray oldZone;
};

TEST_F(PetSuvEndToEndTest, BqmlSeriesIsShownInSuv)
{
    const auto files = test::writePetSeries(dir.filePath(QStringLiteral("bqml")), test::PetAttributes{}, 3);
    ASSERT_EQ(files.front().rescaleSlope, 0.5);
    MetaDataService::instance().rebuildStandaloneScaling({library(files)}, std::nullopt);

    // Injected 09:00, series at 10:00 before every acquisition: one hour of decay.
    const double factor = 70.0 * 1000.0 / (370e6 * std::exp2(-3600.0 / 6586.2));
    for (const test::DicomFile& file : files) {
        SCOPED_TRACE(file.path.toStdString());
        expectSuvImage(load(data::dicom::wadouri::buildFileImageId(file.path, 1)), file, factor);
    }
}

TEST_F(PetSuvEndToEndTest, PhilipsCountsSeriesUsesTheScaleFactor)
{
    const auto files =
        test::writePetSeries(dir.filePath(QStringLiteral("cnts")), test::petOptions(QStringLiteral("CNTS")).pet.value(), 2);
    MetaDataService::instance().rebuildStandaloneScaling({library(files)}, std::nullopt);
    expectSuvImage(load(data::dicom::wadouri::buildFileImageId(files.back().path, 1)), files.back(), 0.000123);
}

TEST_F(PetSuvEndToEndTest, ImagesDecodedBeforeTheRebuildAreDroppedByTheCaller)
{
    const auto files = test::writePetSeries(dir.filePath(QStringLiteral("early")), test::PetAttributes{}, 2);
    const auto group = library(files);
    const QString imageId = group.displaySets.first().imageIds.first();

    // Decoded before the library's scaling exists: modality values, attribute window.
    const IImage early = load(imageId);
    ASSERT_NE(early.imageData, nullptr);
    EXPECT_FALSE(early.prescale.parameters && early.prescale.parameters->suvFactor);
    EXPECT_NE(early.windowWidth, 6.0);

    const QSet<QString> recomputed = MetaDataService::instance().rebuildStandaloneScaling({group}, std::nullopt);
    ASSERT_TRUE(recomputed.contains(files.front().seriesInstanceUid));
    for (const auto& set : group.displaySets) {
        if (recomputed.contains(set.seriesInstanceUid))
            render::cache::IImageCache::instance().removeImages(set.imageIds);
    }

    const double factor = 70.0 * 1000.0 / (370e6 * std::exp2(-3600.0 / 6586.2));
    expectSuvImage(load(imageId), files.front(), factor);
}

// A PET series whose Series Instance UID files of another modality carry too (a screen capture, a
// CT slice), imported into a real library: the PET images are shown in SUV with the factor their
// own files give (pydicom), and the other images are not scaled.
class PetSuvLibraryTest : public test::LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        hadZone = qEnvironmentVariableIsSet("TZ");
        oldZone = qgetenv("TZ");
        qputenv("TZ", "UTC");
        tzset();
        MetaDataService::instance().init();
    }

    void TearDown() override
    {
        forget();
        if (hadZone)
            qputenv("TZ", oldZone);
        else
            qunsetenv("TZ");
        tzset();
        LibraryFixture::TearDown();
    }

    void forget()
    {
        MetaDataService::instance().rebuildStandaloneScaling({}, std::nullopt);
        render::cache::IImageCache::instance().removeImages(shown);
        for (const QString& id : std::as_const(shown))
            data::dicom::MetaDataManager::instance().remove(id);
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
        shown.clear();
    }

    // pydicom's reading of the stored copies: each one's modality, and the body-weight factor of
    // those that say PT.
    static QJsonObject pydicomReading(const QStringList& paths)
    {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     QStringList{QStringLiteral("-c"), QString::fromUtf8(test::kPydicomSuvFactor) + QStringLiteral(R"PY(
import json, sys, pydicom
paths = sys.argv[1:]
modalities = {p: str(pydicom.dcmread(p, stop_before_pixels=True).Modality) for p in paths}
print(json.dumps({"modality": modalities, "factor": suv_bw_factor([p for p in paths if modalities[p] == "PT"])}))
)PY")} + paths);
        if (!python.waitForFinished(60000) || python.exitCode() != 0) {
            ADD_FAILURE() << python.readAllStandardError().toStdString();
            return {};
        }
        return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    }

    QList<QString> shown;

private:
    bool hadZone = false;
    QByteArray oldZone;
};

TEST_F(PetSuvLibraryTest, PetImagesKeepTheirSuvBesideImagesOfAnotherModalityInTheirSeries)
{
    QString error;
    const std::optional<QByteArray> listing =
        test::runPythonFixture(QStringLiteral("pet_series_with_strays.py"), source(), &error);
    ASSERT_TRUE(listing) << error.toStdString();
    const QJsonObject names = QJsonDocument::fromJson(*listing).object();
    QStringList pet;
    for (const QJsonValue& name : names.value(QStringLiteral("pet")).toArray())
        pet.append(source(name.toString()));
    ASSERT_EQ(pet.size(), 3);
    const QString capture = source(QStringLiteral("stray_sc.dcm"));
    const QString ct = source(QStringLiteral("stray_ct.dcm"));

    const std::pair<const char*, QStringList> cases[] = {
        {"a secondary capture", {capture}},
        {"a CT slice", {ct}},
        {"both", {capture, ct}},
    };
    for (const auto& [what, others] : cases) {
        SCOPED_TRACE(what);
        forget();
        ASSERT_TRUE(finish(Import::instance().clearAllLocalData()).success);
        // The others first: the series' own row is then the last PET file's, and says PT.
        ASSERT_EQ(importNow(others).importedFileCount, others.size());
        const services::standalone::StandaloneDicomImportResult result = importNow(pet);
        ASSERT_EQ(result.importedFileCount, pet.size());
        ASSERT_EQ(seriesCount(result.studyDisplaySetGroups), 1);
        const services::models::DisplaySet& series = result.studyDisplaySetGroups.front().displaySets.front();
        ASSERT_EQ(series.modality, QStringLiteral("PT"));
        ASSERT_EQ(series.imageIds.size(), pet.size() + others.size());
        shown = series.imageIds;

        QStringList stored;
        for (const QString& id : series.imageIds)
            stored.append(data::dicom::wadouri::parseImageId(id).filePath);
        const QJsonObject reading = pydicomReading(stored);
        const double factor = reading.value(QStringLiteral("factor")).toDouble();
        ASSERT_GT(factor, 0.0);

        MetaDataService::instance().rebuildStandaloneScaling(result.studyDisplaySetGroups, std::nullopt);
        int petShown = 0;
        for (const QString& id : series.imageIds) {
            const QString path = data::dicom::wadouri::parseImageId(id).filePath;
            SCOPED_TRACE(path.toStdString());
            const IImage image = test::resultOnceFinished(
                render::cache::loadAndCacheIImage(id, ImageRequestIntent::Display), "the image load");
            ASSERT_NE(image.imageData, nullptr);
            const bool suv = image.prescale.parameters && image.prescale.parameters->suvFactor;
            if (reading.value(QStringLiteral("modality")).toObject().value(path).toString() == QLatin1String("PT")) {
                ++petShown;
                ASSERT_TRUE(suv) << "a PET image shown without SUV";
                EXPECT_NEAR(*image.prescale.parameters->suvFactor, factor, factor * 1e-9);
            } else {
                EXPECT_FALSE(suv) << "an image of another modality scaled to SUV";
            }
        }
        EXPECT_EQ(petShown, pet.size());
    }
}

} // namespace
