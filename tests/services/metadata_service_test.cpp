/*
 * Exercises the path from described images to answered metadata queries: a series list goes into
 * the scaling index and, through a future, into the data-set store, and the tests then query both
 * by image id. The service, the scaling provider and the store are process-wide singletons, so
 * whatever one test leaves behind is visible to the next. The fixture therefore clears them after
 * each test and pins the time zone during it. The cases cover provider registration, an empty
 * series list, a normal run and a mapping that throws halfway.
 */
#include "data/dicom/metadata/metadata_manager.h"
#include "services/metadata_service.h"
#include "services/providers/scaling_module_provider.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

using services::MetaDataService;
using services::models::ImageDto;
using services::providers::ScalingModuleProvider;

namespace {

// Builds a complete PET image in which only the storage URL varies, so differences between test
// images come from their ids or from fields a test overrides afterwards.
ImageDto describedPet(const QString& storageUrl)
{
    ImageDto image;
    image.modality = QStringLiteral("PT");
    image.storageUrl = storageUrl;
    image.rows = 512;
    image.columns = 256;
    image.samplesPerPixel = 1;
    image.bitsAllocated = 16;
    image.bitsStored = 16;
    // Bits are numbered from zero, so 16 stored bits put the highest one at 15.
    image.highBit = 15;
    image.photometricInterpretation = QStringLiteral("MONOCHROME2");
    image.correctedImage = {QStringLiteral("DECY"), QStringLiteral("ATTN")};
    image.units = QStringLiteral("GML");
    image.patientWeight = 60;
    // Dates and times are packed as decimal digits: 20240102 with 100000 reads as 2 January 2024,
    // 10:00:00.
    image.seriesDate = 20240102;
    image.seriesTime = 100000;
    image.acquisitionDate = 20240102;
    image.acquisitionTime = 100000;
    services::models::RadiopharmaceuticalInformationDto info;
    info.radionuclideHalfLife = 6586.2;
    info.radionuclideTotalDose = 370e6;
    // Milliseconds since the epoch, exactly one hour before the 10:00:00 series and acquisition
    // times when those are read as UTC.
    info.radiopharmaceuticalStartTime = 1704186000000.0; // 09:00 UTC
    image.radiopharmaceuticalInformation = {info};
    return image;
}

services::SeriesImagesData describedSeries(const QString& uid, const QList<ImageDto>& images)
{
    services::SeriesImagesData series;
    series.seriesInstanceUID = uid;
    series.images = images;
    return series;
}

class MetaDataServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Recorded separately because qgetenv returns an empty array both for an unset variable
        // and for one set to nothing.
        hadZone = qEnvironmentVariableIsSet("TZ");
        oldZone = qgetenv("TZ");
        qputenv("TZ", "UTC");
        // The C library caches the zone, so it must reread TZ after the change.
        tzset();
    }
    void TearDown() override
    {
        ScalingModuleProvider::instance().rebuildSeriesIndex({});
        // Lists the ids the tests use with the store; a test that stores a new id must add it
        // here, or its data set outlives the test.
        for (const char* id : {"wadors:store/a", "wadors:store/b", "wadors:store/c", "wadors:store/d"})
            data::dicom::MetaDataManager::instance().remove(QString::fromLatin1(id));
        if (hadZone)
            qputenv("TZ", oldZone);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool hadZone = false;
    QByteArray oldZone;
};

// Runs before any other test of this program registers the scaling provider (each
// test also runs in a process of its own under ctest).
TEST_F(MetaDataServiceTest, InitRegistersTheScalingProviderForScalingQueries)
{
    auto& service = MetaDataService::instance();
    ScalingModuleProvider::instance().rebuildSeriesIndex(
        {describedSeries(QStringLiteral("1.2.5"), {describedPet(QStringLiteral("store/a"))})});
    const QString id = QStringLiteral("wadors:store/a");
    // The data-set providers never answer this type, so nothing does before init.
    EXPECT_FALSE(service.get(QStringLiteral("scalingModule"), id).has_value());

    service.init();
    // The second call checks that repeating init leaves the scaling query answerable.
    service.init();
    const auto answer = service.get(QStringLiteral("scalingModule"), id);
    ASSERT_TRUE(answer.has_value());
    // The answer is an optional around a variant, so get_if yields null if another metadata type
    // was returned.
    const auto* scaling = std::get_if<data::dicom::ScalingModuleMetadata>(&*answer);
    ASSERT_NE(scaling, nullptr);
    EXPECT_EQ(scaling->suvBodyWeightFactor, 1.0); // GML
    EXPECT_FALSE(service.get(QStringLiteral("scalingModule"), QStringLiteral("wadors:store/unknown")));
}

TEST_F(MetaDataServiceTest, EmptyFeatureFinishesAndEmptiesTheIndex)
{
    ScalingModuleProvider::instance().rebuildSeriesIndex(
        {describedSeries(QStringLiteral("1.2.5"), {describedPet(QStringLiteral("store/a"))})});
    // The index was filled just above, so finding it empty afterwards proves that an empty list
    // replaces old entries instead of being skipped.
    QFuture<void> future = MetaDataService::instance().buildMetaDataFeature({});
    ASSERT_TRUE(velmora::test::waitForFuture(future));
    EXPECT_NO_THROW(future.waitForFinished());
    EXPECT_TRUE(ScalingModuleProvider::instance().imageEntries.isEmpty());
}

TEST_F(MetaDataServiceTest, FeatureStoresEveryDescribedImageAsADataSet)
{
    auto& service = MetaDataService::instance();
    service.init();
    // Three URL forms: bare, already prefixed, and null. The first two must end up under a single
    // "wadors:" prefix, and the null one must not be stored.
    const QList<services::SeriesImagesData> series{
        describedSeries(QStringLiteral("1.2.5"),
                        {describedPet(QStringLiteral("store/a")), describedPet(QStringLiteral("wadors:store/b")),
                         describedPet(QString())})};
    QFuture<void> future = service.buildMetaDataFeature(series);
    // Indexed for scaling at once, before the pool has mapped anything.
    EXPECT_TRUE(ScalingModuleProvider::instance().imageEntries.contains(QStringLiteral("wadors:store/b")));
    ASSERT_TRUE(velmora::test::waitForFuture(future));
    // waitForFinished rethrows an exception carried by the future, so this also checks that no
    // mapping failed.
    EXPECT_NO_THROW(future.waitForFinished());

    auto& store = data::dicom::MetaDataManager::instance();
    EXPECT_NE(store.get(QStringLiteral("wadors:store/a")), nullptr);
    EXPECT_NE(store.get(QStringLiteral("wadors:store/b")), nullptr);
    // This is the key a null URL would get if the prefix were added blindly; the next check
    // catches a doubled prefix in the same way.
    EXPECT_EQ(store.get(QStringLiteral("wadors:")), nullptr);
    EXPECT_EQ(store.get(QStringLiteral("wadors:wadors:store/b")), nullptr);

    // The data-set providers read the mapped attributes as they were described.
    const auto pixel = data::dicom::MetaData::instance().get<data::dicom::ImagePixelModuleMetadata>(
        QStringLiteral("wadors:store/a"));
    ASSERT_TRUE(pixel.has_value());
    // Rows and columns differ in the fixture (512 and 256), so swapping them would fail here.
    EXPECT_EQ(pixel->rows, 512.0);
    EXPECT_EQ(pixel->columns, 256.0);
    EXPECT_EQ(pixel->bitsAllocated, 16.0);
    const auto scaling = data::dicom::MetaData::instance().get<data::dicom::ScalingModuleMetadata>(
        QStringLiteral("wadors:store/b"));
    ASSERT_TRUE(scaling.has_value());
    EXPECT_EQ(scaling->suvBodyWeightFactor, 1.0);
}

TEST_F(MetaDataServiceTest, MappingFailureStopsTheFeatureAndTravelsInTheFuture)
{
    ImageDto broken = describedPet(QStringLiteral("store/b"));
    // Not valid UTF-8 inside a JSON object: writing it as JSON text throws.
    broken.paletteColorLookupTableUID = nlohmann::json::object({{"uid", std::string("\xff\xfe")}});
    // The broken image sits in the middle: "a" comes before it, "c" follows in the same series and
    // "d" is in the next one. Only "a" may be stored, which shows that the failure ends the whole
    // run and not just its own series, while earlier results stay.
    const QList<services::SeriesImagesData> series{
        describedSeries(QStringLiteral("1.2.5"), {describedPet(QStringLiteral("store/a")), broken,
                                                  describedPet(QStringLiteral("store/c"))}),
        describedSeries(QStringLiteral("1.2.6"), {describedPet(QStringLiteral("store/d"))})};

    QFuture<void> future = MetaDataService::instance().buildMetaDataFeature(series);
    ASSERT_TRUE(velmora::test::waitForFuture(future));
    EXPECT_THROW(future.waitForFinished(), std::exception);

    auto& store = data::dicom::MetaDataManager::instance();
    EXPECT_NE(store.get(QStringLiteral("wadors:store/a")), nullptr);
    EXPECT_EQ(store.get(QStringLiteral("wadors:store/b")), nullptr);
    EXPECT_EQ(store.get(QStringLiteral("wadors:store/c")), nullptr);
    EXPECT_EQ(store.get(QStringLiteral("wadors:store/d")), nullptr);
}

} // namespace
