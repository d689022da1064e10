/*
 * Tests the provider that works out SUV scaling factors for PET images and answers them by image
 * id. It is fed in two ways: rebuildStandaloneScaling reads the files of a library's display sets
 * and calculates at once, while rebuildSeriesIndex takes image descriptions and leaves the
 * calculation to the first query. The provider, the metadata manager and the data set cache are
 * shared by the whole process, so the fixture clears them around each test. Besides the answers,
 * the tests look into the provider's own maps to tell an unknown image from one whose calculation
 * failed.
 */
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "services/providers/scaling_module_provider.h"
#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <ctime>

using data::dicom::ScalingModuleMetadata;
using services::models::DisplaySet;
using services::models::ImageDto;
using services::models::StudyDisplaySetGroup;
using services::providers::ScalingModuleProvider;
namespace test = velmora::test;

namespace {

constexpr char kScaling[] = "scalingModule";

// Factory PET defaults: 370 MBq, half-life 6586.2 s, injected 09:00, series 10:00,
// 70 kg, 1.75 m, male. Expected values are the formulas written out here.
double bodyWeightFactor(double decaySeconds, double weightKg = 70.0)
{
    // Weight in grams over the activity left after decay. For 3600 s, exp2(-0.5466) is about
    // 0.685, which leaves some 253 MBq, so 70000 g gives about 2.76e-4.
    return weightKg * 1000.0 / (370e6 * std::exp2(-decaySeconds / 6586.2));
}

class ScalingModuleProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An unset variable and an empty one must be told apart, so that TearDown can unset it
        // again instead of leaving it empty.
        hadZone = qEnvironmentVariableIsSet("TZ");
        oldZone = qgetenv("TZ");
        // Written times such as 093000 carry no zone, while the described injection time is in
        // epoch milliseconds. With UTC the two lie the expected 1800 s apart on every machine;
        // tzset makes the C library take up the change.
        qputenv("TZ", "UTC");
        tzset();
        // Comes after the zone was saved, since GoogleTest calls TearDown even when SetUp fails,
        // and TearDown restores from those fields.
        ASSERT_TRUE(dir.isValid());
        resetProvider();
    }

    void TearDown() override
    {
        // The observer goes first: a test's lambda captures local variables by reference and must
        // not be called after the test body has returned.
        data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting({});
        resetProvider();
        // Loaded data sets stay registered under their image ids beyond the test, so each id that
        // writeSeries handed out is removed.
        for (const QString& id : std::as_const(registeredIds))
            data::dicom::MetaDataManager::instance().remove(id);
        data::dicom::wadouri::DataSetCacheManager::instance().purge();
        if (hadZone)
            qputenv("TZ", oldZone);
        else
            qunsetenv("TZ");
        tzset();
    }

    static void resetProvider()
    {
        // Empties both feeds, because either one may have filled the index.
        ScalingModuleProvider::instance().rebuildSeriesIndex({});
        ScalingModuleProvider::instance().rebuildStandaloneScaling({}, std::nullopt);
    }

    // Writes a series and describes it as the library does: one "wadouri:" id per file.
    DisplaySet writeSeries(const QString& name, test::DicomImageOptions options, int slices = 3)
    {
        const QString folder = dir.filePath(name);
        // A new UID for each call keeps two series of one test from falling under the same key in
        // the provider.
        options.seriesInstanceUid = test::generateUid();
        // Slices are acquired one second apart: slice 2 gets "100002", that is 10:00:02. This lets
        // a test notice if the decay were counted to the slice's own time and not to the series
        // time.
        const auto files = test::writeDicomSeries(folder, options, slices, 0.0, name, [](int i, auto& slice) {
            slice.acquisitionTime = QStringLiteral("1000%1").arg(i, 2, 10, QLatin1Char('0'));
        });
        DisplaySet set;
        // The UIDs are taken from the written files, so the display set agrees with what the
        // provider reads. At least one slice is required for front().
        set.studyInstanceUid = files.front().studyInstanceUid;
        set.seriesInstanceUid = files.front().seriesInstanceUid;
        set.modality = options.modality;
        for (const auto& file : files) {
            set.imageIds.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
            registeredIds.append(set.imageIds.last());
        }
        return set;
    }

    // Wraps the sets in a single group. Its study UID is a fixed text that does not match the
    // sets; the tests look things up by series and image only.
    static QList<StudyDisplaySetGroup> library(const QList<DisplaySet>& sets)
    {
        StudyDisplaySetGroup group;
        group.studyInstanceUid = QStringLiteral("1.2.3");
        group.displaySets = sets;
        return {group};
    }

    // Gives nullopt both when the provider has no answer and when the answer holds another type of
    // module. The module is copied out, since the pointer leads into a local variable.
    static std::optional<ScalingModuleMetadata> scaling(const QString& imageId)
    {
        const auto answer = ScalingModuleProvider::instance().get(QString::fromLatin1(kScaling), imageId);
        if (!answer)
            return std::nullopt;
        const auto* module = std::get_if<ScalingModuleMetadata>(&*answer);
        return module ? std::optional<ScalingModuleMetadata>(*module) : std::nullopt;
    }

    // Tells whether a calculation was tried, not whether it succeeded: failed series are marked
    // too. The lock is taken because the test reads the provider's set directly.
    static bool calculated(const QString& seriesKey)
    {
        auto& provider = ScalingModuleProvider::instance();
        QWriteLocker locker(&provider.lock);
        return provider.calculatedSeries.contains(seriesKey);
    }

    QTemporaryDir dir;
    QList<QString> registeredIds;

private:
    bool hadZone = false;
    QByteArray oldZone;
};

TEST_F(ScalingModuleProviderTest, LibraryRebuildGivesEveryPetImageItsFactors)
{
    const DisplaySet pet = writeSeries(QStringLiteral("pet"), test::petOptions());
    // nullopt as the second argument means no restriction to changed series. The result names the
    // series that were calculated in this run.
    const QSet<QString> recomputed =
        ScalingModuleProvider::instance().rebuildStandaloneScaling(library({pet}), std::nullopt);
    EXPECT_EQ(recomputed, QSet<QString>{pet.seriesInstanceUid});
    EXPECT_TRUE(calculated(pet.seriesInstanceUid));

    // One over the activity left, in 1/Bq. The factors below are this term times a body measure.
    const double decay = 1.0 / (370e6 * std::exp2(-3600.0 / 6586.2));
    const double w = 70.0, h = 1.75;
    for (const QString& id : pet.imageIds) {
        SCOPED_TRACE(id.toStdString());
        const auto module = scaling(id);
        ASSERT_TRUE(module.has_value());
        ASSERT_TRUE(module->suvBodyWeightFactor.has_value());
        // All slices are checked against 3600 s although their acquisition times differ by
        // seconds. Using 3602 s would shift the value by about 6e-8, far beyond the tolerance.
        EXPECT_NEAR(*module->suvBodyWeightFactor, bodyWeightFactor(3600.0), 1e-15);
        ASSERT_TRUE(module->suvBodySurfaceAreaFactor && module->suvLeanBodyMassJamesFactor
                    && module->suvLeanBodyMassJanmahasatianFactor);
        // Body surface in square centimetres, hence the height in centimetres: about 18,480 for 70
        // kg and 175 cm.
        EXPECT_NEAR(*module->suvBodySurfaceAreaFactor,
                    decay * 71.84 * std::pow(w, 0.425) * std::pow(h * 100, 0.725), 1e-12);
        // 70 / 175 is 0.4, so the lean mass is 77 - 120 * 0.16 = 57.8 kg; the factor 1000 turns it
        // into grams.
        EXPECT_NEAR(*module->suvLeanBodyMassJamesFactor,
                    decay * 1000 * (1.10 * w - 120 * std::pow(w / (h * 100), 2)), 1e-12);
        // Here the height stays in metres: 70 / 1.75² is about 22.86, which gives a lean mass of
        // about 55.9 kg.
        EXPECT_NEAR(*module->suvLeanBodyMassJanmahasatianFactor,
                    decay * 1000 * 9270 * w / (6680 + 216 * w / (h * h)), 1e-12);
        // The file's data set now answers other questions without another read.
        EXPECT_NE(data::dicom::MetaDataManager::instance().get(id), nullptr);
    }
    // A known image gets no answer for another module name, and an id that was never indexed gets
    // none for this one.
    EXPECT_FALSE(ScalingModuleProvider::instance().get(QStringLiteral("imagePlaneModule"), pet.imageIds.first()));
    EXPECT_FALSE(scaling(QStringLiteral("wadouri:file:///nowhere.dcm?frame=1")));
}

TEST_F(ScalingModuleProviderTest, PhilipsCountsUseThePrivateScaleFactor)
{
    const DisplaySet pet = writeSeries(QStringLiteral("cnts"), test::petOptions(QStringLiteral("CNTS")));
    ScalingModuleProvider::instance().rebuildStandaloneScaling(library({pet}), std::nullopt);
    const auto module = scaling(pet.imageIds.at(1));
    ASSERT_TRUE(module && module->suvBodyWeightFactor);
    // The factor is used as it is, with neither weight nor decay applied; the usual formula would
    // give about 2.76e-4 for this patient.
    EXPECT_DOUBLE_EQ(*module->suvBodyWeightFactor, 0.000123);
}

TEST_F(ScalingModuleProviderTest, ZeroPatientSizeGivesOnlyTheBodyWeightFactor)
{
    test::DicomImageOptions options = test::petOptions();
    // Zero stands for a size that was written but cannot be used. The James formula divides by the
    // height, and the surface formula would come out as 0, so both factors have to be absent and
    // not merely odd.
    options.patientSize = 0.0;
    const DisplaySet pet = writeSeries(QStringLiteral("nosize"), options);
    ScalingModuleProvider::instance().rebuildStandaloneScaling(library({pet}), std::nullopt);
    const auto module = scaling(pet.imageIds.first());
    ASSERT_TRUE(module && module->suvBodyWeightFactor);
    EXPECT_TRUE(std::isfinite(*module->suvBodyWeightFactor));
    EXPECT_FALSE(module->suvBodySurfaceAreaFactor);
    EXPECT_FALSE(module->suvLeanBodyMassJamesFactor);
}

TEST_F(ScalingModuleProviderTest, OnlyPtWrittenExactlyIsIndexed)
{
    // The files are real PET files; only the modality text of the display set is changed, which
    // shows that this text decides and is neither trimmed nor compared without case.
    DisplaySet lower = writeSeries(QStringLiteral("lower"), test::petOptions());
    lower.modality = QStringLiteral("pt");
    DisplaySet padded = writeSeries(QStringLiteral("padded"), test::petOptions());
    padded.modality = QStringLiteral(" PT");
    const DisplaySet ct = writeSeries(QStringLiteral("ct"), test::ctOptions());
    const QSet<QString> recomputed =
        ScalingModuleProvider::instance().rebuildStandaloneScaling(library({lower, padded, ct}), std::nullopt);
    EXPECT_TRUE(recomputed.isEmpty());
    EXPECT_FALSE(scaling(lower.imageIds.first()));
    EXPECT_FALSE(scaling(padded.imageIds.first()));
    EXPECT_FALSE(scaling(ct.imageIds.first()));
    // The images are missing from the index altogether, not just left without factors.
    EXPECT_TRUE(ScalingModuleProvider::instance().imageEntries.isEmpty());
}

TEST_F(ScalingModuleProviderTest, LaterDisplaySetOfTheSameSeriesReplacesTheList)
{
    const DisplaySet pet = writeSeries(QStringLiteral("pet"), test::petOptions());
    DisplaySet firstTwo = pet;
    firstTwo.imageIds = pet.imageIds.mid(0, 2);
    DisplaySet lastOne = pet;
    // The blanks around the UID are trimmed, so both display sets fall under one key and the
    // second list takes the place of the first.
    lastOne.seriesInstanceUid = QStringLiteral("  ") + pet.seriesInstanceUid + QStringLiteral(" ");
    lastOne.imageIds = pet.imageIds.mid(2);
    ScalingModuleProvider::instance().rebuildStandaloneScaling(library({firstTwo, lastOne}), std::nullopt);

    EXPECT_EQ(ScalingModuleProvider::instance().seriesImageIds.value(pet.seriesInstanceUid), lastOne.imageIds);
    EXPECT_TRUE(scaling(pet.imageIds.at(2)));
    // Still indexed from the first display set, but not in the series' list.
    EXPECT_TRUE(ScalingModuleProvider::instance().imageEntries.contains(pet.imageIds.at(0)));
    EXPECT_FALSE(scaling(pet.imageIds.at(0)));
}

TEST_F(ScalingModuleProviderTest, SeriesThatCannotBeCalculatedGetNoFactorsButAreMarked)
{
    DisplaySet withEmptyId = writeSeries(QStringLiteral("gap"), test::petOptions());
    // One empty id in the list is enough to leave the whole series without factors, its readable
    // images included.
    withEmptyId.imageIds.insert(1, QString());

    test::DicomImageOptions noSequence = test::petOptions();
    // Removes the Radiopharmaceutical Information Sequence, which holds the dose, half-life and
    // injection time.
    noSequence.removedTags.push_back(gdcm::Tag(0x0054, 0x0016));
    const DisplaySet withoutRadiopharmaceutical = writeSeries(QStringLiteral("noseq"), noSequence);

    test::DicomImageOptions noWeight = test::petOptions();
    noWeight.patientWeight.reset();
    const DisplaySet withoutWeight = writeSeries(QStringLiteral("noweight"), noWeight);

    DisplaySet missingFile = writeSeries(QStringLiteral("missing"), test::petOptions());
    // Only the last of three files is deleted, yet the loop below expects no factors for the first
    // two either.
    ASSERT_TRUE(QFile::remove(data::dicom::wadouri::parseImageId(missingFile.imageIds.last()).filePath));

    const auto sets = QList<DisplaySet>{withEmptyId, withoutRadiopharmaceutical, withoutWeight, missingFile};
    const QSet<QString> recomputed =
        ScalingModuleProvider::instance().rebuildStandaloneScaling(library(sets), std::nullopt);
    // Failed series are reported as well, so the result means "calculated again", not "has
    // factors".
    EXPECT_EQ(recomputed.size(), 4);
    for (const DisplaySet& set : sets) {
        SCOPED_TRACE(set.seriesInstanceUid.toStdString());
        EXPECT_TRUE(calculated(set.seriesInstanceUid));
        for (const QString& id : set.imageIds) {
            if (!id.isEmpty()) {
                EXPECT_FALSE(scaling(id));
            }
        }
    }
    EXPECT_TRUE(ScalingModuleProvider::instance().imageEntries.contains(withEmptyId.imageIds.first()));
}

TEST_F(ScalingModuleProviderTest, ChangedSeriesOnlyAreRecomputed)
{
    const DisplaySet pet = writeSeries(QStringLiteral("pet"), test::petOptions());
    const DisplaySet ct = writeSeries(QStringLiteral("ct"), test::ctOptions());
    auto& provider = ScalingModuleProvider::instance();
    provider.rebuildStandaloneScaling(library({pet, ct}), std::nullopt);
    ASSERT_TRUE(scaling(pet.imageIds.first()));

    // Without its files the series could not be recomputed: keeping factors shows it was not.
    for (const QString& id : pet.imageIds) {
        // File, registered metadata and cached data set all have to go; if one were left, a
        // recalculation could still succeed from it and the test would prove nothing.
        QFile::remove(data::dicom::wadouri::parseImageId(id).filePath);
        data::dicom::MetaDataManager::instance().remove(id);
    }
    data::dicom::wadouri::DataSetCacheManager::instance().purge();

    // Neither entry is an indexed PET series: one is CT, the other unknown. So nothing is
    // calculated, nothing is marked, and the PET series keeps its earlier factors.
    const QSet<QString> changed{ct.seriesInstanceUid, QStringLiteral("1.2.999")};
    EXPECT_TRUE(provider.rebuildStandaloneScaling(library({pet, ct}), changed).isEmpty());
    EXPECT_TRUE(scaling(pet.imageIds.first()));
    EXPECT_FALSE(calculated(ct.seriesInstanceUid));
    EXPECT_FALSE(calculated(QStringLiteral("1.2.999")));

    // Without the restriction the PET series is tried again. Its files are gone, so it is reported
    // but loses the factors it had.
    EXPECT_EQ(provider.rebuildStandaloneScaling(library({pet, ct}), std::nullopt),
              QSet<QString>{pet.seriesInstanceUid});
    EXPECT_FALSE(scaling(pet.imageIds.first()));

    // An empty library forgets everything.
    provider.rebuildStandaloneScaling({}, std::nullopt);
    EXPECT_TRUE(provider.imageEntries.isEmpty());
    EXPECT_TRUE(provider.scalingByImageId.isEmpty());
}

TEST_F(ScalingModuleProviderTest, QueryDuringTheRebuildAnswersNothingAndTheRebuildReportsTheSeries)
{
    const DisplaySet pet = writeSeries(QStringLiteral("pet"), test::petOptions());
    auto& provider = ScalingModuleProvider::instance();

    // A frame decoder asking while the rebuild reads the series' files.
    std::optional<bool> answeredDuringRebuild;
    // The query runs from inside the file reading, so the rebuild has to let it through at that
    // moment instead of making it wait. Only the first read is recorded.
    data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting([&](const QString&) {
        if (!answeredDuringRebuild)
            answeredDuringRebuild = scaling(pet.imageIds.first()).has_value();
    });
    const QSet<QString> recomputed = provider.rebuildStandaloneScaling(library({pet}), std::nullopt);
    data::dicom::wadouri::DataSetCacheManager::setReadObserverForTesting({});

    // Fails if the observer was never called, in which case the check below would say nothing
    // about the rebuild.
    ASSERT_TRUE(answeredDuringRebuild.has_value());
    EXPECT_FALSE(*answeredDuringRebuild);
    // Whatever was decoded meanwhile has no SUV: the rebuild names the series to drop.
    EXPECT_TRUE(recomputed.contains(pet.seriesInstanceUid));
    EXPECT_TRUE(scaling(pet.imageIds.first()));
}

// Describes a PET image with a weight of 80 kg and no patient size, so only the body weight factor
// can be expected. The acquisition time may be given as written digits or as epoch milliseconds.
ImageDto describedPetImage(const QString& storageUrl, long long acquisitionTime)
{
    ImageDto image;
    image.modality = QStringLiteral("PT");
    image.storageUrl = storageUrl;
    image.seriesInstanceUID = QStringLiteral("1.2.840.99.1");
    image.correctedImage = {QStringLiteral("ATTN"), QStringLiteral("DECY")};
    image.units = QStringLiteral("BQML");
    image.decayCorrection = QStringLiteral("START");
    image.patientWeight = 80;
    image.seriesDate = 20240102;
    image.seriesTime = 93000; // written digits: 09:30:00
    image.acquisitionDate = 20240102;
    image.acquisitionTime = acquisitionTime;
    services::models::RadiopharmaceuticalInformationDto info;
    info.radionuclideHalfLife = 6586.2;
    info.radionuclideTotalDose = 370e6;
    info.radiopharmaceuticalStartDateTime = 1704186000000.0; // 2024-01-02 09:00:00 UTC
    image.radiopharmaceuticalInformation = {info};
    image.patientSex = QStringLiteral(" F ");
    return image;
}

TEST_F(ScalingModuleProviderTest, DescribedSeriesAreCalculatedOnTheFirstQuery)
{
    services::SeriesImagesData series;
    series.seriesInstanceUID = QStringLiteral(" 1.2.840.99.1 ");
    // The first address has no scheme and the second already has one; both must end up with
    // exactly one "wadors:" in front.
    series.images = {describedPetImage(QStringLiteral("store/a"), 93500),
                     describedPetImage(QStringLiteral("wadors:store/b"), 1704188400000LL)}; // 09:40 as epoch ms
    // Two images that must stay out of the index: one with another modality, one with no address
    // to build an id from.
    ImageDto ct = describedPetImage(QStringLiteral("store/ct"), 93500);
    ct.modality = QStringLiteral("CT");
    ImageDto noUrl = describedPetImage(QString(), 93500);
    series.images.append(ct);
    series.images.append(noUrl);

    auto& provider = ScalingModuleProvider::instance();
    provider.rebuildSeriesIndex({series});
    EXPECT_EQ(provider.seriesImageIds.value(QStringLiteral("1.2.840.99.1")),
              (QList<QString>{QStringLiteral("wadors:store/a"), QStringLiteral("wadors:store/b")}));
    EXPECT_FALSE(provider.imageEntries.contains(QStringLiteral("wadors:store/ct")));
    // Indexing alone calculates nothing; the query below sets it off for the whole series.
    EXPECT_FALSE(calculated(QStringLiteral("1.2.840.99.1")));

    // Scan at the series time 09:30, injection 09:00.
    const auto module = scaling(QStringLiteral("wadors:store/b"));
    ASSERT_TRUE(module && module->suvBodyWeightFactor);
    // Decay is counted from 09:00 to the series time 09:30, not to the acquisitions at 09:35 and
    // 09:40. For 80 kg this gives about 2.61e-4.
    EXPECT_NEAR(*module->suvBodyWeightFactor, bodyWeightFactor(1800.0, 80.0), 1e-15);
    EXPECT_FALSE(module->suvBodySurfaceAreaFactor); // no size
    EXPECT_TRUE(calculated(QStringLiteral("1.2.840.99.1")));

    // A new index forgets the factors.
    provider.rebuildSeriesIndex({});
    EXPECT_FALSE(scaling(QStringLiteral("wadors:store/b")));
}

TEST_F(ScalingModuleProviderTest, DescribedSeriesKeysAndFailures)
{
    services::SeriesImagesData blank;
    blank.datasetIndex = 7;
    blank.seriesInstanceUID = QStringLiteral("  ");
    blank.images = {describedPetImage(QStringLiteral("store/x"), 93500)};
    // The image's own UID is blank too, so neither place offers a name and the key has to be built
    // from the dataset index.
    blank.images[0].seriesInstanceUID = QStringLiteral(" ");
    blank.images[0].radiopharmaceuticalInformation.clear();

    auto& provider = ScalingModuleProvider::instance();
    provider.rebuildSeriesIndex({blank});
    // The key is read from the image's entry, because only its beginning is fixed by this test.
    const QString key = provider.imageEntries.value(QStringLiteral("wadors:store/x")).seriesKey;
    EXPECT_TRUE(key.startsWith(QStringLiteral("dataset:7:index:"))) << key.toStdString();

    // Without radiopharmaceutical data the first query fails quietly, and so do later ones.
    EXPECT_FALSE(scaling(QStringLiteral("wadors:store/x")));
    // The failed attempt is recorded under the substitute key just as it would be under a real
    // UID.
    EXPECT_TRUE(calculated(key));
    EXPECT_FALSE(scaling(QStringLiteral("wadors:store/x")));
}

} // namespace
