/*
 * Checks the metadata records that the MetaData registry returns for an image id. The answers come
 * either from a data set registered in MetaDataManager or, for "wadouri:" file ids, from a file
 * read through DataSetCacheManager. The suite writes its DICOM files once into a shared temporary
 * directory; a test turns one into an id with idOf, or registers a hand-built data set under a
 * fresh id, and then calls query to get the typed record. Manager and cache outlive the single
 * test, so tests use ids and files of their own or undo what they changed.
 */
#include "data/dicom/image_id.h"
#include "data/dicom/metadata/dataset_providers.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"

#include "support/dicom_factory.h"

#include <gtest/gtest.h>

#include <QAtomicInt>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

#include <QFile>

#include <gdcmDataSet.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

using namespace data::dicom;
using data::dicom::wadouri::DataSetCacheManager;
namespace factory = velmora::test;

namespace {

// Files shared by every test of this suite, written once.
struct Files {
    // The directory is deleted together with this object, so the paths held by the file entries
    // are valid just as long as the Files instance lives.
    QTemporaryDir dir;
    factory::DicomFile ct, oblique, enhanced, nm, nmGated, nmPlain, pet, petHalfLifeOnly, petEmptyItem, mono1,
        rgb, rgbPlanar, implicit, spacingOnly, bare, cine;
};

// Null outside the run of the MetadataProvidersTest suite. Tests that do not use that fixture must
// not touch it.
Files* files = nullptr;

// Frame numbers start at 1, so frame 3 of a file belongs to index 2 of its framePositions.
QString idOf(const factory::DicomFile& file, int frame = 1)
{
    return wadouri::buildFileImageId(file.path, frame);
}

// Gives the key the data set cache uses for a file. It has no frame part, so the ids of all frames
// of one file lead to the same cache entry.
QString urlOf(const factory::DicomFile& file)
{
    return wadouri::parseImageId(idOf(file)).url;
}

// Derives the module key from the record type, asks the registry and copies the record out of the
// variant. No answer, or a variant holding another type, throws, so a test cannot go on with a
// default-constructed record by mistake. Exceptions from reading a file pass through unchanged.
template <typename T>
T query(const QString& imageId)
{
    const auto answer = MetaData::instance().get(QString::fromLatin1(moduleTypeKey<T>()), imageId);
    if (!answer)
        throw std::runtime_error("no answer");
    const T* record = std::get_if<T>(&*answer);
    if (!record)
        throw std::runtime_error("answer holds another record");
    // Returned by value because record points into the local answer, which ends with this
    // function.
    return *record;
}

std::shared_ptr<const gdcm::DataSet> emptyDataSet()
{
    return std::make_shared<const gdcm::DataSet>();
}

// Builds a data set from loose elements. Replace overwrites an element with the same tag, so of
// two elements with one tag the later wins; the order does not matter otherwise, as gdcm keeps a
// data set sorted by tag.
std::shared_ptr<const gdcm::DataSet> dataSetWith(const std::vector<gdcm::DataElement>& elements)
{
    auto dataSet = std::make_shared<gdcm::DataSet>();
    for (const auto& element : elements)
        dataSet->Replace(element);
    return dataSet;
}

// A fresh id for a data set registered directly in the metadata manager.
QString registered(const QString& scheme, std::shared_ptr<const gdcm::DataSet> dataSet, const QString& tail = {})
{
    // The counter runs across all tests of the process, because registered entries stay in the
    // manager. The first call with "wadors:" and no tail gives an id ending in
    // "/instances/1/frames/1", the next one "/instances/2/frames/1".
    static int counter = 0;
    const QString id = scheme + QStringLiteral("http://127.0.0.1/studies/1/series/2/instances/%1%2")
                                    .arg(++counter)
                                    .arg(tail.isEmpty() ? QStringLiteral("/frames/1") : tail);
    MetaDataManager::instance().add(id, std::move(dataSet));
    return id;
}

using Numbers = std::vector<double>;

// Compares an optional list in three steps: presence, length, then the values within the
// tolerance. An expected nullopt demands that the actual list is absent, which is not the same as
// empty.
void expectNumbers(const OptionalNumberList& actual, const std::optional<Numbers>& expected, const char* what,
                   double tolerance = 1e-9)
{
    // A failed ASSERT leaves this helper but not the calling test, so the caller goes on to its
    // next check. It also protects the dereferences below.
    ASSERT_EQ(expected.has_value(), actual.has_value()) << what;
    if (!expected)
        return;
    ASSERT_EQ(expected->size(), actual->size()) << what;
    for (std::size_t i = 0; i < expected->size(); ++i)
        EXPECT_NEAR((*expected)[i], (*actual)[i], tolerance) << what << " value " << i;
}

// Turns the fixed-size arrays of the factory into the vector form that expectNumbers takes: three
// values for a position, six for an orientation.
Numbers toNumbers(const std::array<double, 3>& values)
{
    return Numbers(values.begin(), values.end());
}

Numbers toNumbers(const std::array<double, 6>& values)
{
    return Numbers(values.begin(), values.end());
}

class MetadataProvidersTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Each file differs from the factory's options
    // in a few values, and the expected rows of the tests below depend on exactly these settings.
    static void SetUpTestSuite()
    {
        files = new Files;
        ASSERT_TRUE(files->dir.isValid());
        const QString dir = files->dir.path();

        auto ct = factory::ctOptions();
        // Instance 3 and series 5 differ from the value 1 that other files show, so a record
        // filled with a constant or from the wrong file would be noticed.
        ct.instanceNumber = 3;
        ct.seriesNumber = 5;
        files->ct = factory::writeDicomImage(dir, "ct.dcm", ct);

        auto oblique = factory::obliqueCtOptions();
        oblique.instanceNumber = 4;
        files->oblique = factory::writeDicomImage(dir, "oblique.dcm", oblique);

        files->enhanced = factory::writeDicomImage(dir, "enhanced.dcm", factory::enhancedCtOptions(4));

        files->nm = factory::writeDicomImage(dir, "nm.dcm", factory::nmReconTomoOptions(4));
        // Uses a position and an orientation unlike those of nm.dcm, so that a test can tell that
        // the geometry was read from this file and is not a fixed axial plane.
        auto gated = factory::nmReconTomoOptions(2);
        gated.imageType = {QStringLiteral("DERIVED"), QStringLiteral("PRIMARY"), QStringLiteral("RECON GATED TOMO")};
        gated.imagePositionPatient = std::array<double, 3>{1, 2, 3};
        gated.imageOrientationPatient = std::array<double, 6>{0, 1, 0, 0, 0, -1};
        files->nmGated = factory::writeDicomImage(dir, "nm_gated.dcm", gated);
        // Has two image type values and no third one, which leaves the sub-type absent and makes
        // the file count as not reconstructable.
        auto nmPlain = factory::nmReconTomoOptions(2);
        nmPlain.imageType = {QStringLiteral("DERIVED"), QStringLiteral("PRIMARY")};
        files->nmPlain = factory::writeDicomImage(dir, "nm_plain.dcm", nmPlain);

        auto pet = factory::petOptions();
        pet.instanceNumber = 9;
        pet.pet->frameReferenceTime = 1234.5;
        // Actual Frame Duration is IS; written by hand with its dictionary VR.
        pet.extraElements.push_back(factory::textElement(0x0018, 0x1242, "IS", "180000"));
        pet.pet->correctedImage = QStringLiteral("DECY\\ATTN");
        pet.pet->radiopharmaceuticalStartDateTime = QStringLiteral("20240102090000");
        files->pet = factory::writeDicomImage(dir, "pet.dcm", pet);
        // Starts again from petOptions, so the changes made to pet above are not carried over.
        // With name, start time and dose removed, the half-life is the one attribute the tests
        // still find in the radiopharmaceutical item.
        auto halfLife = factory::petOptions();
        halfLife.pet->radiopharmaceutical.clear();
        halfLife.pet->radiopharmaceuticalStartTime.reset();
        halfLife.pet->radionuclideTotalDose.reset();
        files->petHalfLifeOnly = factory::writeDicomImage(dir, "pet_half_life.dcm", halfLife);
        // Drops the half-life as well. The item itself stays in the file but holds none of the
        // attributes that are looked up, which is a different case from a file without the item.
        auto emptyItem = halfLife;
        emptyItem.pet->radionuclideHalfLife.reset();
        files->petEmptyItem = factory::writeDicomImage(dir, "pet_empty_item.dcm", emptyItem);

        files->mono1 = factory::writeDicomImage(dir, "mono1.dcm", factory::monochrome1Options());
        files->rgb = factory::writeDicomImage(dir, "rgb.dcm", factory::rgbOptions(0));
        files->rgbPlanar = factory::writeDicomImage(dir, "rgb_planar.dcm", factory::rgbOptions(1));

        auto implicit = factory::ctOptions();
        implicit.transferSyntaxUid = QString::fromLatin1(factory::ts::ImplicitVrLittleEndian);
        // 20 rows by 24 columns: the other files tested for their pixel module are square, where
        // swapped rows and columns would go unseen.
        implicit.rows = 20;
        implicit.columns = 24;
        implicit.instanceNumber = 11;
        files->implicit = factory::writeDicomImage(dir, "implicit.dcm", implicit);

        // Keeps the pixel spacing but has no position or orientation. The bare file below lacks
        // the spacing too, so the two separate a partly known plane from a wholly unknown one.
        auto spacingOnly = factory::ctOptions();
        spacingOnly.imagePositionPatient.reset();
        spacingOnly.imageOrientationPatient.reset();
        spacingOnly.pixelSpacing = std::array<double, 2>{0.5, 0.5};
        files->spacingOnly = factory::writeDicomImage(dir, "spacing_only.dcm", spacingOnly);
        auto bare = spacingOnly;
        bare.pixelSpacing.reset();
        files->bare = factory::writeDicomImage(dir, "bare.dcm", bare);

        auto cine = factory::multiFrameOptions(3);
        cine.extraElements.push_back(factory::textElement(0x0018, 0x0040, "IS", "30"));
        files->cine = factory::writeDicomImage(dir, "cine.dcm", cine);
    }

    // Deleting the object removes the temporary directory with all files in it. The pointer is
    // cleared so that nothing can follow it to the deleted object.
    static void TearDownTestSuite()
    {
        delete files;
        files = nullptr;
    }
};

// Values that cannot place an image are not passed on as a place: a position not finite or
// kilometres away is the default one and says so, as are axes that span no plane; a pixel spacing
// of 0, below 0, of 1e-9 mm or of 1e308 mm is absent (the image is measured in pixels).
TEST(ImagePlaneValues, ValuesThatPlaceNothingAreTheDefaultsAndSaySo)
{
    // This test does not belong to the fixture, so the shared files may not exist yet or any more;
    // it writes into a directory of its own.
    QTemporaryDir dir;
    // The three values are kept as text and written as they stand, because "nan" or "1e308" has to
    // reach the parser in the form a file would hold. The flags are the expected outcome.
    struct Row {
        const char* name;
        const char* position;
        const char* orientation;
        const char* spacing;
        bool positionAssumed;
        bool orientationAssumed;
        bool spacingKept;
    };
    // A backslash separates the values of one DICOM element. 1000000 mm, one kilometre, is still
    // kept as a position, while 1e308 is a finite number and yet is refused, so being finite is
    // not the whole condition. Each row spoils one attribute and leaves the other two usable,
    // which shows that they are judged separately.
    const Row rows[] = {
        {"usable", "-20\\-30\\10", "1\\0\\0\\0\\1\\0", "0.8\\0.6", false, false, true},
        {"position 1e308", "1e308\\1e308\\1e308", "1\\0\\0\\0\\1\\0", "0.8\\0.6", true, false, true},
        {"position -1e308", "0\\-1e308\\0", "1\\0\\0\\0\\1\\0", "0.8\\0.6", true, false, true},
        {"position nan", "nan\\nan\\nan", "1\\0\\0\\0\\1\\0", "0.8\\0.6", true, false, true},
        {"position inf", "inf\\0\\0", "1\\0\\0\\0\\1\\0", "0.8\\0.6", true, false, true},
        {"position a kilometre away", "0\\0\\1000000", "1\\0\\0\\0\\1\\0", "0.8\\0.6", false, false, true},
        {"orientation zero", "-20\\-30\\10", "0\\0\\0\\0\\0\\0", "0.8\\0.6", false, true, true},
        {"orientation nan", "-20\\-30\\10", "nan\\nan\\nan\\nan\\nan\\nan", "0.8\\0.6", false, true, true},
        {"spacing 0", "-20\\-30\\10", "1\\0\\0\\0\\1\\0", "0\\0", false, false, false},
        {"spacing negative", "-20\\-30\\10", "1\\0\\0\\0\\1\\0", "-1\\-1", false, false, false},
        {"spacing 1e-9", "-20\\-30\\10", "1\\0\\0\\0\\1\\0", "1e-9\\1e-9", false, false, false},
        {"spacing 1e308", "-20\\-30\\10", "1\\0\\0\\0\\1\\0", "1e308\\1e308", false, false, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto options = factory::ctOptions();
        // The typed options are cleared first, so that the text elements added below are the
        // source of these three tags.
        options.imagePositionPatient.reset();
        options.imageOrientationPatient.reset();
        options.pixelSpacing.reset();
        options.extraElements.push_back(factory::textElement(0x0020, 0x0032, "DS", row.position));
        options.extraElements.push_back(factory::textElement(0x0020, 0x0037, "DS", row.orientation));
        options.extraElements.push_back(factory::textElement(0x0028, 0x0030, "DS", row.spacing));
        // A new name per row gives a new cache key; with one shared name, later rows could be
        // answered from the entry of an earlier file.
        const factory::DicomFile file = factory::writeDicomImage(dir.path(), QStringLiteral("extreme%1.dcm").arg(n++), options);
        const auto plane = query<ImagePlaneModuleMetadata>(idOf(file));
        EXPECT_EQ(plane.positionAssumed, row.positionAssumed);
        EXPECT_EQ(plane.orientationAssumed, row.orientationAssumed);
        EXPECT_EQ(plane.pixelSpacing.has_value(), row.spacingKept);
        // Checked for the defaulted rows too: the position is present with three values even when
        // the file's own was refused, and this guards the dereference in the loop below.
        ASSERT_TRUE(plane.imagePositionPatient && plane.imagePositionPatient->size() == 3);
        for (const double v : *plane.imagePositionPatient)
            EXPECT_TRUE(std::isfinite(v));
        if (row.positionAssumed)
            EXPECT_EQ(*plane.imagePositionPatient, std::vector<double>({0.0, 0.0, 0.0}));
        // NAN as the fallback makes an absent row spacing fail as well. It must be present and
        // finite even in the rows where pixelSpacing itself is dropped.
        EXPECT_TRUE(std::isfinite(plane.rowPixelSpacing.value_or(NAN)));
    }
}

// ---------------------------------------------------------------------------------------------
// Module records per file.

TEST_F(MetadataProvidersTest, StudySeriesImageAndPatientModulesOfEveryKindOfFile)
{
    struct Row {
        const char* name;
        const factory::DicomFile* file;
        const char* modality;
        double instanceNumber;
        double seriesNumber;
    };
    // The rows point into the shared Files object, which exists only once the suite has been set
    // up; the table is therefore a local of the test and must not become a static one.
    const Row rows[] = {
        {"CT", &files->ct, "CT", 3, 5},
        {"oblique", &files->oblique, "CT", 4, 1},
        {"enhanced", &files->enhanced, "CT", 1, 1},
        {"NM", &files->nm, "NM", 1, 1},
        {"PET", &files->pet, "PT", 9, 1},
        {"MONOCHROME1", &files->mono1, "CR", 1, 1},
        {"RGB", &files->rgb, "OT", 1, 1},
        {"implicit VR", &files->implicit, "CT", 11, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString id = idOf(*row.file);

        const auto series = query<GeneralSeriesModuleMetadata>(id);
        // The text "<absent>" and the number -1 are values no file here holds, so a missing
        // attribute fails the comparison and can be recognised in the message.
        EXPECT_EQ(row.modality, series.modality.value_or("<absent>"));
        EXPECT_EQ(row.file->seriesInstanceUid, series.seriesInstanceUID.value_or("<absent>"));
        EXPECT_EQ(row.file->studyInstanceUid, series.studyInstanceUID.value_or("<absent>"));
        EXPECT_EQ(row.seriesNumber, series.seriesNumber.value_or(-1));
        EXPECT_EQ("20240102", series.seriesDate.value_or("<absent>"));
        EXPECT_EQ("100000", series.acquisitionTime.value_or("<absent>"));

        const auto study = query<GeneralStudyModuleMetadata>(id);
        EXPECT_EQ("Factory study", study.studyDescription.value_or("<absent>"));
        EXPECT_EQ("101500", study.studyTime.value_or("<absent>"));
        EXPECT_FALSE(study.accessionNumber);

        const auto image = query<GeneralImageModuleMetadata>(id);
        EXPECT_EQ(row.file->sopInstanceUid, image.sopInstanceUID.value_or("<absent>"));
        EXPECT_EQ(row.instanceNumber, image.instanceNumber.value_or(-1));
        EXPECT_FALSE(image.lossyImageCompression);

        const auto sop = query<SopCommonModuleMetadata>(id);
        EXPECT_EQ(row.file->sopInstanceUid, sop.sopInstanceUID.value_or("<absent>"));
        // The rows cover several kinds of image with different SOP classes, so just the common
        // root of the storage classes is compared.
        EXPECT_TRUE(sop.sopClassUID && sop.sopClassUID->startsWith("1.2.840.10008.5.1.4.1.1."));

        const auto patient = query<PatientModuleMetadata>(id);
        EXPECT_EQ("Test^Patient", patient.patientName.value_or("<absent>"));
        EXPECT_EQ("VM0001", patient.patientID.value_or("<absent>"));

        const auto patientStudy = query<PatientStudyModuleMetadata>(id);
        // Age is the one value here that is not a plain number in the file: the unit letter is
        // dropped and the leading zero has no effect, so 045Y becomes 45.
        EXPECT_EQ(45.0, patientStudy.patientAge.value_or(-1)); // "045Y"
        EXPECT_EQ(1.75, patientStudy.patientSize.value_or(-1));
        EXPECT_EQ(70.0, patientStudy.patientWeight.value_or(-1));
        EXPECT_EQ("M", patientStudy.patientSex.value_or("<absent>"));
    }
}

TEST_F(MetadataProvidersTest, ImagePixelModule)
{
    // planar is optional because a planar configuration is expected for the colour files alone. 0
    // means the samples of a pixel lie together and 1 means one plane after another.
    struct Row {
        const char* name;
        const factory::DicomFile* file;
        double samples;
        const char* photometric;
        double rows, columns, allocated, stored, highBit, representation;
        std::optional<double> planar;
    };
    // highBit is one less than the stored bits, for example 12 stored bits and high bit 11 in the
    // MONOCHROME1 file, whose pixels still occupy 16 allocated bits.
    const Row rows[] = {
        {"CT", &files->ct, 1, "MONOCHROME2", 16, 16, 16, 16, 15, 1, std::nullopt},
        {"MONOCHROME1", &files->mono1, 1, "MONOCHROME1", 16, 16, 16, 12, 11, 0, std::nullopt},
        {"RGB", &files->rgb, 3, "RGB", 16, 16, 8, 8, 7, 0, 0.0},
        {"RGB planes", &files->rgbPlanar, 3, "RGB", 16, 16, 8, 8, 7, 0, 1.0},
        {"implicit VR", &files->implicit, 1, "MONOCHROME2", 20, 24, 16, 16, 15, 1, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto pixel = query<ImagePixelModuleMetadata>(idOf(*row.file));
        EXPECT_EQ(row.samples, pixel.samplesPerPixel.value_or(-1));
        EXPECT_EQ(row.photometric, pixel.photometricInterpretation.value_or("<absent>"));
        EXPECT_EQ(row.rows, pixel.rows.value_or(-1));
        EXPECT_EQ(row.columns, pixel.columns.value_or(-1));
        EXPECT_EQ(row.allocated, pixel.bitsAllocated.value_or(-1));
        EXPECT_EQ(row.stored, pixel.bitsStored.value_or(-1));
        EXPECT_EQ(row.highBit, pixel.highBit.value_or(-1));
        EXPECT_EQ(row.representation, pixel.pixelRepresentation.value_or(-1));
        // Compares the optionals themselves, so that a present 0 for RGB and an absent value for a
        // grey image are not taken for the same thing.
        EXPECT_EQ(row.planar, pixel.planarConfiguration);
        EXPECT_FALSE(pixel.pixelAspectRatio);
        EXPECT_FALSE(pixel.redPaletteColorLookupTableDescriptor);
        EXPECT_FALSE(pixel.bluePaletteColorLookupTableData);
    }
}

TEST_F(MetadataProvidersTest, ImagePixelModulePaletteDescriptorsAndAspectRatio)
{
    // Descriptors for red and green are given and blue is left out, which shows that each colour
    // is filled from its own tag and that one missing channel does not drop the others.
    const QString id = registered(
        QStringLiteral("wadors:"),
        dataSetWith({factory::usElement(0x0028, 0x1101, {256, 0, 16}), factory::usElement(0x0028, 0x1102, {256, 0, 16}),
                     factory::textElement(0x0028, 0x0034, "IS", "4\\3")}));
    const auto pixel = query<ImagePixelModuleMetadata>(id);
    expectNumbers(pixel.redPaletteColorLookupTableDescriptor, Numbers{256, 0, 16}, "red descriptor");
    expectNumbers(pixel.greenPaletteColorLookupTableDescriptor, Numbers{256, 0, 16}, "green descriptor");
    EXPECT_FALSE(pixel.bluePaletteColorLookupTableDescriptor);
    // The element holds 4\3 but the record keeps its first value alone.
    EXPECT_EQ("4", pixel.pixelAspectRatio.value_or("<absent>"));
}

TEST_F(MetadataProvidersTest, VoiAndModalityLutModules)
{
    // Window centre and width are lists because a file may offer several windows; rescale values
    // are single. An empty optional means that the attribute must be absent from the record.
    struct Row {
        const char* name;
        const factory::DicomFile* file;
        std::optional<Numbers> center, width;
        std::optional<double> intercept, slope;
        std::optional<QString> type;
    };
    // The PET intercept of 0.0 is a value that is present, unlike the nullopt of the MONOCHROME1
    // file. The comparison of whole optionals below keeps the two apart.
    const Row rows[] = {
        {"CT", &files->ct, Numbers{40}, Numbers{400}, -1024.0, 1.0, QStringLiteral("HU")},
        {"implicit VR", &files->implicit, Numbers{40}, Numbers{400}, -1024.0, 1.0, QStringLiteral("HU")},
        {"MONOCHROME1", &files->mono1, Numbers{2048}, Numbers{4096}, std::nullopt, std::nullopt, std::nullopt},
        {"PET", &files->pet, Numbers{5000}, Numbers{10000}, 0.0, 0.5, std::nullopt},
        // Window and rescale live in the functional groups only: nothing at the top level.
        {"enhanced", &files->enhanced, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString id = idOf(*row.file);
        const auto voi = query<VoiLutModuleMetadata>(id);
        expectNumbers(voi.windowCenter, row.center, "windowCenter");
        expectNumbers(voi.windowWidth, row.width, "windowWidth");
        EXPECT_FALSE(voi.voiLUTFunction);
        const auto modality = query<ModalityLutModuleMetadata>(id);
        EXPECT_EQ(row.intercept, modality.rescaleIntercept);
        EXPECT_EQ(row.slope, modality.rescaleSlope);
        EXPECT_EQ(row.type, modality.rescaleType);
    }

    // Two windows in one data set: centres and widths belong together by index, so 40 goes with
    // 400 and 300 with 1500.
    const QString multi = registered(QStringLiteral("wadors:"),
                                     dataSetWith({factory::textElement(0x0028, 0x1050, "DS", "40\\300"),
                                                  factory::textElement(0x0028, 0x1051, "DS", "400\\1500"),
                                                  factory::textElement(0x0028, 0x1056, "CS", "SIGMOID")}));
    const auto voi = query<VoiLutModuleMetadata>(multi);
    expectNumbers(voi.windowCenter, Numbers{40, 300}, "windowCenter");
    expectNumbers(voi.windowWidth, Numbers{400, 1500}, "windowWidth");
    EXPECT_EQ("SIGMOID", voi.voiLUTFunction.value_or("<absent>"));
}

TEST_F(MetadataProvidersTest, ImagePlaneModule)
{
    const Numbers axial{1, 0, 0, 0, 1, 0};
    const auto& enhanced = files->enhanced;
    // imageId is a finished id and not a file pointer, since the same data set is queried under
    // both schemes. usingDefaults is the expected usingDefaultValues flag, which depends on the
    // scheme as well as on the data.
    struct Row {
        const char* name;
        QString imageId;
        Numbers orientation;
        Numbers position;
        std::optional<Numbers> pixelSpacing;
        double rowSpacing, columnSpacing;
        std::optional<double> sliceThickness;
        bool usingDefaults;
    };
    // Loads the file and registers its data set under a "wadors:" id, so that the same content can
    // be queried without a wadouri frame number.
    const QString bareWadors = registered(QStringLiteral("wadors:"),
                                          DataSetCacheManager::instance().load(urlOf(files->bare))->dataSet);
    // Returns the pin taken by load, so that this test leaves no entry pinned in the cache. The
    // manager has its own share of the data set and does not need it.
    DataSetCacheManager::instance().unload(urlOf(files->bare));
    const QString spacingOnlyWadors = registered(
        QStringLiteral("wadors:"), DataSetCacheManager::instance().load(urlOf(files->spacingOnly))->dataSet);
    DataSetCacheManager::instance().unload(urlOf(files->spacingOnly));

    const Row rows[] = {
        {"CT", idOf(files->ct), axial, {-20, -30, 10}, Numbers{0.8, 0.6}, 0.8, 0.6, 2.5, false},
        {"implicit VR", idOf(files->implicit), axial, {-20, -30, 10}, Numbers{0.8, 0.6}, 0.8, 0.6, 2.5, false},
        {"oblique", idOf(files->oblique), toNumbers(*files->oblique.imageOrientationPatient), {-20, -30, 10},
         Numbers{0.8, 0.6}, 0.8, 0.6, 2.5, false},
        // Frames of an enhanced file: per-frame position, shared orientation and pixel measures.
        {"enhanced frame 1", idOf(enhanced, 1), axial, toNumbers(enhanced.framePositions[0]), Numbers{0.8, 0.6}, 0.8,
         0.6, 2.5, false},
        {"enhanced frame 3", idOf(enhanced, 3), axial, toNumbers(enhanced.framePositions[2]), Numbers{0.8, 0.6}, 0.8,
         0.6, 2.5, false},
        // Reconstructed NM: no top-level geometry, taken from the detector information item.
        {"NM RECON TOMO", idOf(files->nm, 2), axial, {-20, -30, 10}, Numbers{4, 4}, 4, 4, 4.0, false},
        {"NM RECON GATED TOMO", idOf(files->nmGated), {0, 1, 0, 0, 0, -1}, {1, 2, 3}, Numbers{4, 4}, 4, 4, 4.0,
         false},
        {"NM not reconstructed", idOf(files->nmPlain), axial, {0, 0, 0}, Numbers{4, 4}, 4, 4, 4.0, false},
        // A "wadouri:" frame falls back to the default plane without calling it a default ...
        {"spacing only, wadouri", idOf(files->spacingOnly), axial, {0, 0, 0}, Numbers{0.5, 0.5}, 0.5, 0.5, 2.5,
         false},
        // ... an id without a wadouri frame number does.
        {"spacing only, wadors", spacingOnlyWadors, axial, {0, 0, 0}, Numbers{0.5, 0.5}, 0.5, 0.5, 2.5, true},
        {"bare, wadouri", idOf(files->bare), axial, {0, 0, 0}, std::nullopt, 1, 1, 2.5, true},
        {"bare, wadors", bareWadors, axial, {0, 0, 0}, std::nullopt, 1, 1, 2.5, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto plane = query<ImagePlaneModuleMetadata>(row.imageId);
        expectNumbers(plane.imageOrientationPatient, row.orientation, "imageOrientationPatient", 1e-6);
        // The first three of the six orientation values are the row direction and the last three
        // the column direction. The gated file's 0,1,0,0,0,-1 splits into 0,1,0 and 0,0,-1.
        expectNumbers(plane.rowCosines, Numbers(row.orientation.begin(), row.orientation.begin() + 3), "rowCosines",
                      1e-6);
        expectNumbers(plane.columnCosines, Numbers(row.orientation.begin() + 3, row.orientation.end()),
                      "columnCosines", 1e-6);
        expectNumbers(plane.imagePositionPatient, row.position, "imagePositionPatient", 1e-6);
        expectNumbers(plane.pixelSpacing, row.pixelSpacing, "pixelSpacing");
        // Pixel spacing lists the row spacing first: 0.8\0.6 gives 0.8 for rows and 0.6 for
        // columns. When pixelSpacing is absent, as in the bare files, both single values are 1.
        EXPECT_EQ(row.rowSpacing, plane.rowPixelSpacing.value_or(-1));
        EXPECT_EQ(row.columnSpacing, plane.columnPixelSpacing.value_or(-1));
        EXPECT_EQ(row.sliceThickness, plane.sliceThickness);
        EXPECT_EQ(row.usingDefaults, plane.usingDefaultValues);
    }

    // Which values are the file's own and which the defaults, whatever the id's scheme.
    for (const auto& [name, imageId, assumed] :
         {std::tuple{"CT", idOf(files->ct), false}, std::tuple{"enhanced frame 3", idOf(enhanced, 3), false},
          std::tuple{"spacing only, wadouri", idOf(files->spacingOnly), true},
          std::tuple{"bare, wadors", bareWadors, true}}) {
        SCOPED_TRACE(name);
        const auto plane = query<ImagePlaneModuleMetadata>(imageId);
        // These flags are stricter than usingDefaultValues. The spacing-only file under its
        // wadouri id has usingDefaultValues false in the table above, yet its position and
        // orientation are both reported as assumed here.
        EXPECT_EQ(plane.positionAssumed, assumed);
        EXPECT_EQ(plane.orientationAssumed, assumed);
    }

    const auto ct = query<ImagePlaneModuleMetadata>(idOf(files->ct));
    EXPECT_EQ(files->ct.frameOfReferenceUid, ct.frameOfReferenceUID.value_or("<absent>"));
    EXPECT_EQ(16.0, ct.rows.value_or(-1));
    EXPECT_EQ(16.0, ct.columns.value_or(-1));
    EXPECT_FALSE(ct.sliceLocation);
}

TEST_F(MetadataProvidersTest, ImagePlaneFrameFunctionalGroupsPerFrameBeforeShared)
{
    // Frame 2 carries its own pixel measures and orientation; frame 1 only a position.
    const auto item = [](std::vector<gdcm::DataElement> elements) {
        // Replace sorts the elements in by tag, so callers may list them in any order.
        gdcm::DataSet dataSet;
        for (auto& element : elements)
            dataSet.Replace(element);
        return dataSet;
    };
    // Makes the pixel measures sequence, with spacing and slice thickness in one item. The shared
    // group and frame 2 both use it, with different numbers.
    const auto measures = [&](const char* spacing, const char* thickness) {
        return factory::sequenceElement(0x0028, 0x9110, {item({factory::textElement(0x0028, 0x0030, "DS", spacing),
                                                              factory::textElement(0x0018, 0x0050, "DS", thickness)})});
    };
    // All sources use different numbers, so a result names its origin: thickness 3 comes from this
    // shared group, 1.5 from frame 2 and 10 from the top level.
    const gdcm::DataSet shared =
        item({measures("0.7\\0.7", "3"),
              factory::sequenceElement(0x0020, 0x9116,
                                       {item({factory::textElement(0x0020, 0x0037, "DS", "1\\0\\0\\0\\0\\-1")})})});
    const gdcm::DataSet frame1 = item({factory::sequenceElement(
        0x0020, 0x9113, {item({factory::textElement(0x0020, 0x0032, "DS", "1\\2\\3")})})});
    const gdcm::DataSet frame2 = item({measures("0.25\\0.5", "1.5"),
                                       factory::sequenceElement(0x0020, 0x9116,
                                                                {item({factory::textElement(
                                                                    0x0020, 0x0037, "DS", "0\\1\\0\\0\\0\\-1")})})});
    // The top level has a position and a thickness but neither orientation nor spacing. That makes
    // it the last resort for frame 2's position, and it leaves the "wadors:" query at the end
    // without a complete plane.
    const auto dataSet = dataSetWith({factory::sequenceElement(0x5200, 0x9229, {shared}),
                                      factory::sequenceElement(0x5200, 0x9230, {frame1, frame2}),
                                      factory::textElement(0x0020, 0x0032, "DS", "9\\9\\9"),
                                      factory::textElement(0x0018, 0x0050, "DS", "10")});
    const QString base = QStringLiteral("wadouri:file:///velmora/registered-enhanced.dcm");
    // One data set is registered under three frame ids, and the number in the id selects the
    // per-frame item, with frame 1 meaning the first. No file has to exist at this path, since a
    // registered data set is used before any file is read.
    MetaDataManager::instance().add(base + "?frame=1", dataSet);
    MetaDataManager::instance().add(base + "?frame=2", dataSet);
    MetaDataManager::instance().add(base + "?frame=3", dataSet);
    const QString wadors = registered(QStringLiteral("wadors:"), dataSet);

    const auto first = query<ImagePlaneModuleMetadata>(base + "?frame=1");
    expectNumbers(first.imagePositionPatient, Numbers{1, 2, 3}, "frame 1 position");
    // The per-frame item of frame 1 has no orientation and no measures, so these come from the
    // shared group although its position was its own.
    expectNumbers(first.imageOrientationPatient, Numbers{1, 0, 0, 0, 0, -1}, "frame 1 orientation");
    expectNumbers(first.pixelSpacing, Numbers{0.7, 0.7}, "frame 1 spacing");
    EXPECT_EQ(3.0, first.sliceThickness.value_or(-1));

    const auto second = query<ImagePlaneModuleMetadata>(base + "?frame=2");
    // Neither frame 2's item nor the shared group holds a position, which leaves the top-level
    // 9\9\9. The choice is made per attribute: orientation and spacing still come from the frame
    // itself.
    expectNumbers(second.imagePositionPatient, Numbers{9, 9, 9}, "frame 2 position (top level)");
    expectNumbers(second.imageOrientationPatient, Numbers{0, 1, 0, 0, 0, -1}, "frame 2 orientation");
    expectNumbers(second.pixelSpacing, Numbers{0.25, 0.5}, "frame 2 spacing");
    EXPECT_EQ(0.25, second.rowPixelSpacing.value_or(-1));
    EXPECT_EQ(0.5, second.columnPixelSpacing.value_or(-1));
    EXPECT_EQ(1.5, second.sliceThickness.value_or(-1));

    // No third per-frame item: the shared group answers.
    const auto third = query<ImagePlaneModuleMetadata>(base + "?frame=3");
    expectNumbers(third.imageOrientationPatient, Numbers{1, 0, 0, 0, 0, -1}, "frame 3 orientation");
    expectNumbers(third.pixelSpacing, Numbers{0.7, 0.7}, "frame 3 spacing");

    // Without a wadouri frame number the functional groups are not consulted.
    const auto top = query<ImagePlaneModuleMetadata>(wadors);
    expectNumbers(top.imagePositionPatient, Numbers{9, 9, 9}, "wadors position");
    EXPECT_EQ(10.0, top.sliceThickness.value_or(-1));
    EXPECT_FALSE(top.pixelSpacing);
    // Orientation and spacing are missing at the top level and the functional groups were skipped,
    // so defaults had to fill in although the position is real.
    EXPECT_TRUE(top.usingDefaultValues);
}

TEST_F(MetadataProvidersTest, NmMultiframeGeometryModule)
{
    // orientation and position are optional here, unlike in the image plane table: this record
    // reports what the file holds and puts no default plane in its place.
    struct Row {
        const char* name;
        const factory::DicomFile* file;
        const char* modality;
        std::optional<QString> imageType, imageSubType;
        bool reconstructable;
        std::optional<Numbers> orientation, position;
        std::optional<double> frames, spacingBetween;
    };
    const Numbers axial{1, 0, 0, 0, 1, 0};
    // The type is the first image type value and the sub-type the third, so DERIVED\PRIMARY\RECON
    // GATED TOMO gives DERIVED and RECON GATED TOMO. With two values there is no sub-type. The CT
    // row shows that the record is also filled for other modalities, with reconstructable false.
    const Row rows[] = {
        {"NM RECON TOMO", &files->nm, "NM", QStringLiteral("DERIVED"), QStringLiteral("RECON TOMO"), true, axial,
         Numbers{-20, -30, 10}, 4.0, 4.0},
        {"NM RECON GATED TOMO", &files->nmGated, "NM", QStringLiteral("DERIVED"), QStringLiteral("RECON GATED TOMO"),
         true, Numbers{0, 1, 0, 0, 0, -1}, Numbers{1, 2, 3}, 2.0, 4.0},
        {"NM without sub-type", &files->nmPlain, "NM", QStringLiteral("DERIVED"), std::nullopt, false, std::nullopt,
         std::nullopt, 2.0, 4.0},
        {"CT", &files->ct, "CT", QStringLiteral("ORIGINAL"), QStringLiteral("AXIAL"), false, axial,
         Numbers{-20, -30, 10}, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto nm = query<NMMultiframeGeometryModuleMetadata>(idOf(*row.file));
        EXPECT_EQ(row.modality, nm.modality.value_or("<absent>"));
        EXPECT_EQ(row.imageType, nm.imageType);
        EXPECT_EQ(row.imageSubType, nm.imageSubType);
        EXPECT_EQ(row.reconstructable, nm.isNMReconstructable);
        expectNumbers(nm.imageOrientationPatient, row.orientation, "orientation");
        expectNumbers(nm.imagePositionPatient, row.position, "position");
        EXPECT_EQ(row.frames, nm.numberOfFrames);
        EXPECT_EQ(row.spacingBetween, nm.spacingBetweenSlices);
    }
}

TEST_F(MetadataProvidersTest, PetModules)
{
    const QString id = idOf(files->pet);
    const auto isotope = query<PetIsotopeModuleMetadata>(id);
    // Stops the test before the dereferences below if the item was not found.
    ASSERT_TRUE(isotope.radiopharmaceuticalInfo);
    EXPECT_EQ("090000", isotope.radiopharmaceuticalInfo->radiopharmaceuticalStartTime.value_or("<absent>"));
    EXPECT_EQ("20240102090000", isotope.radiopharmaceuticalInfo->radiopharmaceuticalStartDateTime.value_or("<absent>"));
    EXPECT_EQ(370000000.0, isotope.radiopharmaceuticalInfo->radionuclideTotalDose.value_or(-1));
    EXPECT_EQ(6586.2, isotope.radiopharmaceuticalInfo->radionuclideHalfLife.value_or(-1));

    const auto series = query<PetSeriesModuleMetadata>(id);
    // Both values are kept with their backslash, whereas the pixel aspect ratio of the image pixel
    // module keeps just the first.
    EXPECT_EQ("DECY\\ATTN", series.correctedImage.value_or("<absent>"));
    EXPECT_EQ("BQML", series.units.value_or("<absent>"));
    EXPECT_EQ("START", series.decayCorrection.value_or("<absent>"));

    const auto image = query<PetImageModuleMetadata>(id);
    EXPECT_EQ(1234.5, image.frameReferenceTime.value_or(-1));
    EXPECT_EQ(180000.0, image.actualFrameDuration.value_or(-1));

    // An item whose attributes are all missing still makes the record present.
    const auto empty = query<PetIsotopeModuleMetadata>(idOf(files->petEmptyItem));
    ASSERT_TRUE(empty.radiopharmaceuticalInfo);
    EXPECT_FALSE(empty.radiopharmaceuticalInfo->radiopharmaceuticalStartTime);
    EXPECT_FALSE(empty.radiopharmaceuticalInfo->radionuclideHalfLife);

    const QString ct = idOf(files->ct);
    // The record is still returned for a CT, but its info is absent as a whole. For the empty item
    // above the info is present with absent members, and callers can tell the two cases apart.
    EXPECT_FALSE(query<PetIsotopeModuleMetadata>(ct).radiopharmaceuticalInfo);
    const auto ctSeries = query<PetSeriesModuleMetadata>(ct);
    // The members are optionals, so the expression is true as soon as one of them is present, and
    // a single check covers them all.
    EXPECT_FALSE(ctSeries.correctedImage || ctSeries.units || ctSeries.decayCorrection);
    const auto ctImage = query<PetImageModuleMetadata>(ct);
    EXPECT_FALSE(ctImage.frameReferenceTime || ctImage.actualFrameDuration);
}

TEST_F(MetadataProvidersTest, MultiframeCineTransferSyntaxAndOverlayModules)
{
    // cineRate is text and frames a number, which is how the records hold them; "30" would not
    // match a numeric 30.
    struct Row {
        const char* name;
        const factory::DicomFile* file;
        std::optional<double> frames;
        std::optional<QString> cineRate;
        const char* transferSyntax;
    };
    const Row rows[] = {
        {"CT", &files->ct, std::nullopt, std::nullopt, factory::ts::ExplicitVrLittleEndian},
        {"implicit VR", &files->implicit, std::nullopt, std::nullopt, factory::ts::ImplicitVrLittleEndian},
        {"enhanced", &files->enhanced, 4.0, std::nullopt, factory::ts::ExplicitVrLittleEndian},
        {"cine", &files->cine, 3.0, QStringLiteral("30"), factory::ts::ExplicitVrLittleEndian},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString id = idOf(*row.file);
        const auto multiframe = query<MultiframeModuleMetadata>(id);
        // A file without a frame count gives an absent value and not 1, so users of the record
        // must handle single-frame images themselves.
        EXPECT_EQ(row.frames, multiframe.numberOfFrames);
        // Stays absent even for the enhanced file, which does have functional groups; frame
        // geometry has to be taken from the image plane record.
        EXPECT_FALSE(multiframe.perFrameFunctionalGroups);
        EXPECT_FALSE(multiframe.sharedFunctionalGroups);
        const auto cine = query<CineModuleMetadata>(id);
        EXPECT_EQ(row.frames, cine.numberOfFrames);
        EXPECT_EQ(row.cineRate, cine.cineRate);
        EXPECT_EQ(row.transferSyntax, query<TransferSyntaxMetadata>(id).transferSyntaxUID.value_or("<absent>"));
        EXPECT_TRUE(query<OverlayPlaneModuleMetadata>(id).values.isEmpty());
    }

    // (0002,0010) wins over the recorded (0008,3002) when a data set holds both.
    const QString both = registered(QStringLiteral("wadors:"),
                                    dataSetWith({factory::textElement(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.5"),
                                                 factory::textElement(0x0008, 0x3002, "UI", "1.2.840.10008.1.2")}));
    EXPECT_EQ("1.2.840.10008.1.2.5", query<TransferSyntaxMetadata>(both).transferSyntaxUID.value_or("<absent>"));
    // With neither tag present the record is returned with an absent UID. query would throw if
    // there were no answer at all.
    EXPECT_FALSE(query<TransferSyntaxMetadata>(registered(QStringLiteral("wadors:"), emptyDataSet())).transferSyntaxUID);
}

TEST_F(MetadataProvidersTest, ImageUrlModule)
{
    // Sets just the recorded transfer syntax (0008,3002). That is the single input needed to
    // decide between video and still image here.
    const auto withSyntax = [](const char* uid) {
        return dataSetWith({factory::textElement(0x0008, 0x3002, "UI", uid)});
    };
    struct Row {
        const char* name;
        QString imageId;
        bool isVideo;
        QString thumbnailEnd, renderedEnd;
    };
    const QString video = registered(QStringLiteral("wadors:"), withSyntax("1.2.840.10008.1.2.4.102"), "/frames/1");
    const QString videoLast = registered(QStringLiteral("wadors:"), withSyntax("1.2.840.10008.1.2.4.203"), "/frames/1");
    const QString still = registered(QStringLiteral("wadors:"), withSyntax("1.2.840.10008.1.2.4.50"), "/frames/1");
    const QString none = registered(QStringLiteral("wadors:"), emptyDataSet(), "/frames/1");
    // For a video the rendered URL names the whole instance, while a still image names the frame:
    // "/rendered" against "/rendered/1". The thumbnail URL carries the frame number in both cases.
    const Row rows[] = {
        {"video", video, true, "/thumbnail/1", "/rendered"},
        {"last video syntax", videoLast, true, "/thumbnail/1", "/rendered"},
        {"JPEG baseline", still, false, "/thumbnail/1", "/rendered/1"},
        {"no transfer syntax", none, false, "/thumbnail/1", "/rendered/1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto url = query<ImageUrlModuleMetadata>(row.imageId);
        // Seven characters are the length of "wadors:". Cutting the rest at "/frames/" leaves the
        // instance URL, so an id ending in "/instances/5/frames/1" has a stem ending in
        // "/instances/5".
        const QString locator = row.imageId.mid(7);
        const QString stem = locator.left(locator.indexOf("/frames/"));
        EXPECT_EQ(row.isVideo, url.isVideo);
        EXPECT_EQ(stem + row.thumbnailEnd, url.thumbnail.value_or("<absent>"));
        EXPECT_EQ(stem + row.renderedEnd, url.rendered.value_or("<absent>"));
    }

    // A file id has no "/frames/": both URLs are the id itself.
    const QString id = idOf(files->ct);
    const auto file = query<ImageUrlModuleMetadata>(id);
    EXPECT_FALSE(file.isVideo);
    EXPECT_EQ(id, file.thumbnail.value_or("<absent>"));
    EXPECT_EQ(id, file.rendered.value_or("<absent>"));
}

// ---------------------------------------------------------------------------------------------
// Providers and resolution.

TEST_F(MetadataProvidersTest, EachProviderAnswersOnlyItsSchemeAndNeverTheScalingModule)
{
    // The providers are called directly here, without the registry, so that a refusal can be
    // assigned to one of them; through the registry another provider might answer instead.
    const auto wadors = providers::createWadorsMetaDataProvider();
    const auto wadouri = providers::createWadouriMetaDataProvider();
    const QString wadorsId = registered(QStringLiteral("wadors:"), emptyDataSet());
    const QString wadouriId = idOf(files->ct);
    const QString plane = QStringLiteral("imagePlaneModule");

    EXPECT_TRUE(wadors(plane, wadorsId));
    EXPECT_FALSE(wadors(plane, wadouriId));
    EXPECT_TRUE(wadouri(plane, wadouriId));
    EXPECT_FALSE(wadouri(plane, wadorsId));
    // Even a "wadouri:" id registered in the manager is declined by the other scheme.
    MetaDataManager::instance().add(QStringLiteral("wadouri:file:///velmora/other-scheme.dcm?frame=1"), emptyDataSet());
    EXPECT_FALSE(wadors(plane, QStringLiteral("wadouri:file:///velmora/other-scheme.dcm?frame=1")));

    // "ImagePlaneModule" differs from the valid key in its first letter alone, so keys are
    // compared with their case. An unknown key gives an empty answer and not an exception.
    for (const QString& key : {QStringLiteral("scalingModule"), QStringLiteral("ImagePlaneModule"),
                               QStringLiteral("unknownModule")}) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(wadors(key, wadorsId));
        EXPECT_FALSE(wadouri(key, wadouriId));
        EXPECT_FALSE(MetaData::instance().get(key, wadouriId));
    }
    // Without the scaling provider registered nothing answers "scalingModule".
    EXPECT_FALSE(MetaData::instance().get<ScalingModuleMetadata>(wadouriId));

    // Every other key is answered, with the record at its variant index.
    for (std::size_t index = 0; index < moduleTypeKeys.size(); ++index) {
        const QString key = QString::fromLatin1(moduleTypeKeys[index]);
        if (key == QLatin1String("scalingModule"))
            continue;
        SCOPED_TRACE(key.toStdString());
        const auto answer = wadouri(key, wadouriId);
        ASSERT_TRUE(answer);
        EXPECT_EQ(index, answer->index());
    }
}

TEST_F(MetadataProvidersTest, WadorsIdIsAnsweredOnlyWhileTheManagerHoldsItsDataSet)
{
    // The id is written out because it has to be queried before anything is registered under it,
    // which the registered helper cannot do.
    const QString id = QStringLiteral("wadors:http://127.0.0.1/studies/9/series/9/instances/9/frames/1");
    EXPECT_FALSE(MetaData::instance().get(QStringLiteral("overlayPlaneModule"), id));
    MetaDataManager::instance().add(id, emptyDataSet());
    const auto overlay = MetaData::instance().get(QStringLiteral("overlayPlaneModule"), id);
    ASSERT_TRUE(overlay);
    // 13 is the position of the overlay record in the variant. The number has to be changed when
    // an alternative is inserted before it.
    EXPECT_EQ(13u, overlay->index());
    MetaDataManager::instance().remove(id);
    EXPECT_FALSE(MetaData::instance().get(QStringLiteral("overlayPlaneModule"), id));
}

TEST_F(MetadataProvidersTest, RegisteredDataSetIsPreferredOverTheFile)
{
    auto options = factory::ctOptions();
    // File and manager hold different patient names, so the name in the answer shows which of the
    // two was used.
    options.patientName = QStringLiteral("From^File");
    const auto file = factory::writeDicomImage(files->dir.path(), "registered_first.dcm", options);
    const QString id = idOf(file);
    MetaDataManager::instance().add(
        id, dataSetWith({factory::textElement(0x0010, 0x0010, "PN", "From^Manager")}));

    // Atomic because a read runs on the thread whose query triggers it, and the observer is called
    // there.
    QAtomicInt reads;
    DataSetCacheManager::setReadObserverForTesting([&reads](const QString&) { reads.ref(); });
    EXPECT_EQ("From^Manager", query<PatientModuleMetadata>(id).patientName.value_or("<absent>"));
    // Another frame of the same file is not registered: that one reads the file.
    EXPECT_EQ("From^File", query<PatientModuleMetadata>(idOf(file, 2)).patientName.value_or("<absent>"));
    // The observer refers to a local variable and has to be removed before the test returns, or a
    // read in a later test would write to a dead object.
    DataSetCacheManager::setReadObserverForTesting({});
    // The first query must not open the file even though it exists; the single read belongs to
    // frame 2.
    EXPECT_EQ(1, reads.loadRelaxed());
}

TEST_F(MetadataProvidersTest, UnregisteredWadouriIdIsReadThroughTheCacheAndLeavesThePinCountAsItWas)
{
    auto& cache = DataSetCacheManager::instance();
    const auto file = factory::writeDicomImage(files->dir.path(), "pins.dcm", factory::ctOptions());
    const QString id = idOf(file, 1);
    const QString url = urlOf(file);
    // Makes sure the queries below really take the path through the cache; a registered data set
    // would answer without touching it.
    ASSERT_FALSE(MetaDataManager::instance().get(id));

    // Not cached: the query reads the file on the calling thread and keeps it cached, unpinned.
    QThread* readingThread = nullptr;
    DataSetCacheManager::setReadObserverForTesting([&readingThread](const QString&) {
        readingThread = QThread::currentThread();
    });
    EXPECT_EQ(16.0, query<ImagePixelModuleMetadata>(id).rows.value_or(-1));
    DataSetCacheManager::setReadObserverForTesting({});
    EXPECT_EQ(QThread::currentThread(), readingThread);
    EXPECT_TRUE(cache.isLoaded(url));
    EXPECT_FALSE(MetaDataManager::instance().get(id)); // not registered by the query
    // purge drops unpinned entries and keeps pinned ones, so an entry that is still loaded
    // afterwards reveals a pin that was not returned.
    cache.purge();
    EXPECT_FALSE(cache.isLoaded(url)) << "the query left a pin behind";

    // Pinned once by someone else: after the query exactly that one pin remains.
    ASSERT_TRUE(cache.load(url));
    EXPECT_EQ(16.0, query<ImagePixelModuleMetadata>(id).rows.value_or(-1));
    // Frame 2 has the same cache key as frame 1. The two queries must together leave the count at
    // one, neither raising it nor using up the pin taken above.
    EXPECT_EQ(16.0, query<ImagePixelModuleMetadata>(idOf(file, 2)).rows.value_or(-1));
    cache.purge();
    EXPECT_TRUE(cache.isLoaded(url)) << "the query released a pin it did not take";
    // Gives back the test's own pin. If purge does not remove the entry now, one of the queries
    // has kept another.
    cache.unload(url);
    cache.purge();
    EXPECT_FALSE(cache.isLoaded(url)) << "the query left a pin behind";
}

TEST_F(MetadataProvidersTest, UnreadableFileFailsTheQueryAndLeavesNothingCached)
{
    // The id is well formed and merely the file does not exist, so the provider accepts it and the
    // failure comes from reading.
    const QString missing = wadouri::buildFileImageId(files->dir.filePath("missing.dcm"), 1);
    try {
        MetaData::instance().get(QStringLiteral("imagePlaneModule"), missing);
        // Reached only when get returns normally, which would mean that the read error was
        // swallowed.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        // The message has to name the file, as it is the caller's one hint to what could not be
        // read.
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains("missing.dcm")) << error.what();
    }
    // A failed read must not leave an entry behind that a later query would take for a loaded
    // file.
    EXPECT_FALSE(DataSetCacheManager::instance().isLoaded(wadouri::parseImageId(missing).url));

    QFile garbage(files->dir.filePath("garbage.dcm"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    // 512 bytes are enough to reach past the 128-byte preamble, but they hold no "DICM" mark after
    // it, so the failure is due to the content and not to an empty file.
    garbage.write(QByteArray(512, 'x'));
    // Closing writes out Qt's buffer, so the reader finds all 512 bytes on disk.
    garbage.close();
    const QString bad = wadouri::buildFileImageId(garbage.fileName(), 1);
    EXPECT_THROW(MetaData::instance().get(QStringLiteral("patientModule"), bad), std::runtime_error);
    // A typed query surfaces the same failure.
    EXPECT_THROW(MetaData::instance().get<PatientModuleMetadata>(bad), std::runtime_error);

    // Not a file id at all: no answer, no error.
    EXPECT_FALSE(MetaData::instance().get(QStringLiteral("patientModule"), QStringLiteral("wadouri:http://x/a.dcm")));
}

TEST_F(MetadataProvidersTest, ConcurrentQueriesForOneUnreadFileReadItOnce)
{
    const auto file = factory::writeDicomImage(files->dir.path(), "concurrent.dcm", factory::multiFrameOptions(4));
    QAtomicInt reads;
    DataSetCacheManager::setReadObserverForTesting([&reads](const QString&) {
        reads.ref();
        QThread::msleep(50); // keep the read open so the other queries join it
    });
    QList<QFuture<double>> answers;
    for (int frame = 1; frame <= 4; ++frame) {
        // The id is built on this thread and copied into the task, so the workers share no objects
        // of the test apart from the read counter.
        answers.append(QtConcurrent::run([id = idOf(file, frame)] {
            return query<MultiframeModuleMetadata>(id).numberOfFrames.value_or(-1);
        }));
    }
    // A fifth query, running beside the four workers on the test's own thread. It may start the
    // read or join one that is already open.
    const double onGuiThread = query<MultiframeModuleMetadata>(idOf(file, 1)).numberOfFrames.value_or(-1);
    // Waiting for all results comes before the observer is removed, since a worker's read could
    // still call it and count in the local variable.
    for (auto& answer : answers)
        EXPECT_EQ(4.0, answer.result());
    DataSetCacheManager::setReadObserverForTesting({});
    EXPECT_EQ(4.0, onGuiThread);
    // Holds for each timing: a query that comes during the read joins it, and one that comes later
    // finds the entry cached.
    EXPECT_EQ(1, reads.loadRelaxed());
    // The entry goes away at once, so none of the five queries has left it pinned.
    DataSetCacheManager::instance().purge();
    EXPECT_FALSE(DataSetCacheManager::instance().isLoaded(urlOf(file)));
}

// The fallback reads files up to their pixel data only; what it answers is what the whole
// file's data set answers, for every kind of file.
TEST_F(MetadataProvidersTest, HeaderFallbackAnswersAsTheWholeFileDoes)
{
    auto& cache = DataSetCacheManager::instance();
    const std::pair<const char*, const factory::DicomFile*> kinds[] = {
        {"CT", &files->ct},         {"oblique", &files->oblique}, {"enhanced", &files->enhanced},
        {"NM", &files->nm},         {"PET", &files->pet},         {"MONOCHROME1", &files->mono1},
        {"RGB planar", &files->rgbPlanar}, {"implicit VR", &files->implicit}, {"cine", &files->cine},
    };
    for (const auto& [name, file] : kinds) {
        SCOPED_TRACE(name);
        // Earlier tests or passes may have left this file cached, perhaps read whole. Purging
        // makes the next query start from the file.
        cache.purge();
        // Frame 2 is asked for in two of the multi-frame files, so that values depending on the
        // frame are compared too and not just those of the first.
        const QString id = idOf(*file, file == &files->enhanced || file == &files->cine ? 2 : 1);
        const QVariantMap fromHeader = query<InstanceModuleMetadata>(id).values;
        const auto header = cache.get(urlOf(*file));
        ASSERT_TRUE(header);
        EXPECT_TRUE(header->headerOnly);
        EXPECT_TRUE(header->pixelData.isEmpty());
        const QString syntax = query<TransferSyntaxMetadata>(id).transferSyntaxUID.value_or("<absent>");

        // The loader's whole read replaces the header entry; its data set, registered, answers.
        const auto whole = cache.load(urlOf(*file));
        ASSERT_TRUE(whole);
        EXPECT_FALSE(whole->headerOnly);
        EXPECT_FALSE(whole->pixelData.isEmpty());
        EXPECT_EQ(cache.get(urlOf(*file)), whole);
        cache.unload(urlOf(*file));
        // From here on the id is answered from the complete data set through the manager, so the
        // two comparisons below set header and whole file side by side.
        MetaDataManager::instance().add(id, whole->dataSet);
        EXPECT_EQ(fromHeader, query<InstanceModuleMetadata>(id).values);
        EXPECT_EQ(syntax, query<TransferSyntaxMetadata>(id).transferSyntaxUID.value_or("<absent>"));
        EXPECT_EQ(syntax, file->transferSyntaxUid);
        // The id belongs to a file shared by the suite. If it stayed registered, later tests would
        // be answered by the manager and no longer through the file.
        MetaDataManager::instance().remove(id);
    }
    cache.purge();
}

// A large multi-frame file cut short inside its pixel data: a whole read fails, the metadata
// query does not touch the pixels and answers from the header.
TEST_F(MetadataProvidersTest, HeaderFallbackDoesNotReadThePixelData)
{
    auto options = factory::multiFrameOptions(40);
    options.rows = 512;
    options.columns = 512;
    const auto file = factory::writeDicomImage(files->dir.path(), "cut_pixels.dcm", options);
    QFile cut(file.path);
    // 512 x 512 pixels of 2 bytes in 40 frames are 20971520 bytes. Half of that, 10485760 bytes or
    // 20 frames, is cut from the end of the file.
    const qint64 pixelBytes = qint64(512) * 512 * 2 * 40;
    // Confirms that the pixels are stored at full size. Otherwise the cut could reach into the
    // header and the test would fail for another reason.
    ASSERT_GT(cut.size(), pixelBytes);
    ASSERT_TRUE(cut.resize(cut.size() - pixelBytes / 2)); // half the frames gone
    auto& cache = DataSetCacheManager::instance();
    cache.purge();

    const QString id = idOf(file, 7);
    EXPECT_EQ(40.0, query<MultiframeModuleMetadata>(id).numberOfFrames.value_or(-1));
    const ImagePixelModuleMetadata pixel = query<ImagePixelModuleMetadata>(id);
    EXPECT_EQ(512.0, pixel.rows.value_or(-1));
    EXPECT_EQ(512.0, pixel.columns.value_or(-1));
    EXPECT_EQ(16.0, pixel.bitsAllocated.value_or(-1));
    const auto header = cache.get(urlOf(file));
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->headerOnly);

    // The pixels are needed for a frame: that read reads the file whole and fails.
    EXPECT_THROW(cache.load(urlOf(file)), std::runtime_error);
    cache.purge();
}

// ---------------------------------------------------------------------------------------------
// The "instance" map.

QVariantMap instanceMap(const QString& imageId)
{
    return query<InstanceModuleMetadata>(imageId).values;
}

// Builds lists whose elements are all doubles, even when called with 40 or -20, to match the
// number type that the map holds.
QVariantList list(std::initializer_list<double> values)
{
    QVariantList out;
    for (double value : values)
        out.append(value);
    return out;
}

// An empty data set shows which keys the map carries without any input: flags, the default plane's
// directions, unit spacing and the URLs. Optional attributes have no key at all, rather than one
// with an invalid value.
TEST_F(MetadataProvidersTest, InstanceMapOfAnEmptyDataSetHoldsExactlyTheAlwaysPresentEntries)
{
    const QString stem = QStringLiteral("http://127.0.0.1/studies/1/series/1/instances/77");
    const QString wadorsId = QStringLiteral("wadors:") + stem + QStringLiteral("/frames/1");
    MetaDataManager::instance().add(wadorsId, emptyDataSet());
    const QVariantMap map = instanceMap(wadorsId);

    QVariantMap expected;
    expected.insert("isNMReconstructable", false);
    expected.insert("rowCosines", list({1, 0, 0}));
    expected.insert("columnCosines", list({0, 1, 0}));
    expected.insert("rowPixelSpacing", 1.0);
    expected.insert("columnPixelSpacing", 1.0);
    expected.insert("usingDefaultValues", true);
    expected.insert("isVideo", false);
    expected.insert("thumbnail", stem + "/thumbnail/1");
    expected.insert("rendered", stem + "/rendered/1");
    // Compared before the whole maps because a missing or extra key is easier to find in two key
    // lists. QVariantMap sorts by key, so the order of insertion does not matter.
    EXPECT_EQ(expected.keys(), map.keys());
    EXPECT_EQ(expected, map);
    for (auto it = map.begin(); it != map.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QMetaType type = expected.value(it.key()).metaType();
        // QVariant equality converts between number types, so an integer 1 would equal 1.0 above.
        // Comparing the types as well makes sure that the spacings are doubles and the flags are
        // bools.
        EXPECT_EQ(type, it.value().metaType());
    }

    // The same empty data set under a "wadouri:" id: only the URLs change (and the default
    // flag stays, because the pixel spacing is missing too).
    const QString wadouriId = QStringLiteral("wadouri:file:///velmora/empty.dcm?frame=2");
    MetaDataManager::instance().add(wadouriId, emptyDataSet());
    const QVariantMap fileMap = instanceMap(wadouriId);
    EXPECT_EQ(expected.keys(), fileMap.keys());
    // The id has no "/frames/" to cut at, so the URL entry is the complete id including its frame
    // number.
    EXPECT_EQ(wadouriId, fileMap.value("thumbnail").toString());
    EXPECT_TRUE(fileMap.value("usingDefaultValues").toBool());
}

TEST_F(MetadataProvidersTest, InstanceMapOfACtImage)
{
    const QVariantMap map = instanceMap(idOf(files->ct));
    // The complete map of a plain CT image. Numbers are doubles, also for counts such as rows, and
    // a window is a list even with one value. The key comparison below makes this list exhaustive:
    // a key added to the map has to be added here too.
    const QVariantMap expected{
        {"studyDescription", "Factory study"},
        {"studyDate", "20240102"},
        {"studyTime", "101500"},
        {"modality", "CT"},
        {"seriesInstanceUID", files->ct.seriesInstanceUid},
        {"seriesDescription", "Factory series"},
        {"seriesNumber", 5.0},
        {"studyInstanceUID", files->ct.studyInstanceUid},
        {"seriesDate", "20240102"},
        {"seriesTime", "100000"},
        {"acquisitionDate", "20240102"},
        {"acquisitionTime", "100000"},
        {"sopInstanceUID", files->ct.sopInstanceUid},
        {"instanceNumber", 3.0},
        {"patientID", "VM0001"},
        {"patientName", "Test^Patient"},
        {"patientAge", 45.0},
        {"patientSize", 1.75},
        {"patientSex", "M"},
        {"patientWeight", 70.0},
        {"imageType", "ORIGINAL"},
        {"imageSubType", "AXIAL"},
        {"imageOrientationPatient", list({1, 0, 0, 0, 1, 0})},
        {"imagePositionPatient", list({-20, -30, 10})},
        {"sliceThickness", 2.5},
        {"pixelSpacing", list({0.8, 0.6})},
        {"isNMReconstructable", false},
        {"frameOfReferenceUID", files->ct.frameOfReferenceUid},
        {"rows", 16.0},
        {"columns", 16.0},
        {"rowCosines", list({1, 0, 0})},
        {"columnCosines", list({0, 1, 0})},
        {"rowPixelSpacing", 0.8},
        {"columnPixelSpacing", 0.6},
        {"usingDefaultValues", false},
        {"samplesPerPixel", 1.0},
        {"photometricInterpretation", "MONOCHROME2"},
        {"bitsAllocated", 16.0},
        {"bitsStored", 16.0},
        {"highBit", 15.0},
        {"pixelRepresentation", 1.0},
        {"windowCenter", list({40})},
        {"windowWidth", list({400})},
        {"rescaleIntercept", -1024.0},
        {"rescaleSlope", 1.0},
        {"rescaleType", "HU"},
        {"sopClassUID", "1.2.840.10008.5.1.4.1.1.2"},
        {"isVideo", false},
        {"thumbnail", idOf(files->ct)},
        {"rendered", idOf(files->ct)},
        {"transferSyntaxUID", factory::ts::ExplicitVrLittleEndian},
    };
    EXPECT_EQ(expected.keys(), map.keys());
    // A second pass per key names the entry that differs, which one comparison of two maps of this
    // size would not show clearly.
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(it.value(), map.value(it.key())) << it.key().toStdString();
}

TEST_F(MetadataProvidersTest, InstanceMapFramesGeometryAndPetEntries)
{
    // Both spellings of the frame count, with one value.
    const QVariantMap multi = instanceMap(idOf(files->enhanced, 3));
    EXPECT_EQ(QVariant(4.0), multi.value("NumberOfFrames"));
    EXPECT_EQ(QVariant(4.0), multi.value("numberOfFrames"));
    // The geometry keys carry the top-level values: the enhanced file has none, although the
    // image-plane record of the same id holds the frame's own position.
    EXPECT_FALSE(multi.contains("imagePositionPatient"));
    EXPECT_FALSE(multi.contains("imageOrientationPatient"));
    EXPECT_FALSE(multi.contains("pixelSpacing"));
    EXPECT_TRUE(query<ImagePlaneModuleMetadata>(idOf(files->enhanced, 3)).imagePositionPatient);
    // Comes from the frame's plane record, 0.8 as in the file's pixel measures, although the
    // pixelSpacing key itself is missing from the same map.
    EXPECT_EQ(QVariant(0.8), multi.value("rowPixelSpacing"));

    const QVariantMap single = instanceMap(idOf(files->ct));
    // For a single-frame file both spellings are left out; neither falls back to 1.
    EXPECT_FALSE(single.contains("NumberOfFrames"));
    EXPECT_FALSE(single.contains("numberOfFrames"));

    const QVariantMap nm = instanceMap(idOf(files->nm));
    EXPECT_EQ(QVariant(true), nm.value("isNMReconstructable"));
    EXPECT_EQ(QVariant("RECON TOMO"), nm.value("imageSubType"));
    // The file has no geometry at the top level, but the NM geometry record takes it from the
    // detector information, and that value does reach the map.
    EXPECT_EQ(QVariant(list({-20, -30, 10})), nm.value("imagePositionPatient"));

    const QVariantMap pet = instanceMap(idOf(files->pet));
    // The radiopharmaceutical attributes form a map inside the map, under one key, and are not
    // spread over the outer one.
    const QVariantMap radio{{"radiopharmaceuticalStartTime", "090000"},
                            {"radiopharmaceuticalStartDateTime", "20240102090000"},
                            {"radionuclideTotalDose", 370000000.0},
                            {"radionuclideHalfLife", 6586.2}};
    EXPECT_EQ(QVariant(radio), pet.value("radiopharmaceuticalInfo"));
    EXPECT_EQ(QVariant("DECY\\ATTN"), pet.value("correctedImage"));
    EXPECT_EQ(QVariant("BQML"), pet.value("units"));
    EXPECT_EQ(QVariant("START"), pet.value("decayCorrection"));
    EXPECT_EQ(QVariant(1234.5), pet.value("frameReferenceTime"));
    EXPECT_EQ(QVariant(180000.0), pet.value("actualFrameDuration"));

    const QVariantMap halfLife = instanceMap(idOf(files->petHalfLifeOnly));
    // The nested map follows the same rule as the outer one: an absent attribute has no key, so
    // just the half-life is left.
    EXPECT_EQ(QVariant(QVariantMap{{"radionuclideHalfLife", 6586.2}}), halfLife.value("radiopharmaceuticalInfo"));
    // Here the map differs from the typed record: the PET isotope record reports an empty item as
    // present, while the map leaves the key out when there is nothing to put under it.
    EXPECT_FALSE(instanceMap(idOf(files->petEmptyItem)).contains("radiopharmaceuticalInfo"));

    EXPECT_EQ(QVariant("30"), instanceMap(idOf(files->cine)).value("cineRate"));
}

} // namespace
