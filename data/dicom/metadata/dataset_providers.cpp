/*
 * Answers metadata questions about "wadors:" and "wadouri:" images by turning a GDCM data set into
 * typed module records. A provider checks the id's scheme and the type key, resolves the id to a
 * data set, and dispatches on the key to a builder that reads the tags. The two providers differ
 * in how they resolve: one looks in the registered data sets alone, the other may also read a
 * file's header. Values stay optional down to the record, so a missing element is not mistaken for
 * zero; the image-plane builder is the one that fills in defaults, and it flags them. Nothing
 * built here is cached.
 */
#include "data/dicom/metadata/dataset_providers.h"

#include "data/dicom/image_id.h"
#include "data/dicom/metadata/metadata_manager.h"
#include "data/dicom/frame_geometry.h"
#include "data/dicom/tag_read.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"

#include <QSet>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <gdcmDataSet.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace data::dicom::providers {

namespace {

namespace mm = data::dicom::metadataModules;
namespace tagRead = data::dicom::tagRead;

using DataSetPtr = std::shared_ptr<const gdcm::DataSet>;
using DataSetResolver = std::function<DataSetPtr(const QString& imageId)>;

// Tags are written as eight hex digits, group then element, without a comma: "00200037" is
// (0020,0037). The tag readers take them in this form as QString, which key() supplies.
constexpr char kPerFrameFunctionalGroupsSequence[] = "52009230";
constexpr char kSharedFunctionalGroupsSequence[] = "52009229";
constexpr char kPlaneOrientationSequence[] = "00209116";
constexpr char kPlanePositionSequence[] = "00209113";
constexpr char kPixelMeasuresSequence[] = "00289110";
constexpr char kImageOrientationPatient[] = "00200037";
constexpr char kImagePositionPatient[] = "00200032";
constexpr char kPixelSpacing[] = "00280030";
constexpr char kSliceThickness[] = "00180050";
constexpr char kNumberOfFrames[] = "00280008";
constexpr char kModality[] = "00080060";
constexpr char kImageType[] = "00080008";
constexpr char kDetectorInformationSequence[] = "00540022";

// Serves both tag strings and the names used as map keys. Latin-1 is enough because the strings
// passed in are plain ASCII literals.
QString key(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

// The optional from the tag reader is passed on unchanged, so a caller can tell "no value" from a
// value and choose its own fallback.
std::optional<QString> readText(const gdcm::DataSet& dataSet, const char* tag)
{
    return tagRead::readTagStringValue(dataSet, key(tag), 0);
}

// Returns a double even for whole-number elements such as rows or bits stored; callers that need
// an integer convert it themselves.
std::optional<double> readNumber(const gdcm::DataSet& dataSet, const char* tag)
{
    return tagRead::readTagNumberValue(dataSet, key(tag), 0);
}

// Folds "no list" and "empty list" into one absent result, so code that holds a list from here can
// count on at least one number. The length beyond that is not checked here.
OptionalNumberList toNumberVector(const std::optional<QList<QVariant>>& values)
{
    if (!values || values->isEmpty())
        return std::nullopt;
    std::vector<double> numbers;
    // QList counts with a signed type and std::vector with an unsigned one, hence the cast. The
    // list is known not to be empty at this point.
    numbers.reserve(static_cast<std::size_t>(values->size()));
    for (const QVariant& value : *values)
        numbers.push_back(value.toDouble());
    return numbers;
}

// minimumCount goes to the tag reader as it is. With 0 a caller sets no minimum of its own, yet an
// empty list still comes back as absent through toNumberVector.
OptionalNumberList readNumbers(const gdcm::DataSet& dataSet, const char* tag, int minimumCount)
{
    return toNumberVector(tagRead::readTagNumberValues(dataSet, key(tag), minimumCount));
}

// Expects the third value of Image Type. The comparison is exact and case-sensitive, so "RECON
// TOMO" matches while "TOMO" or a missing value does not.
bool isReconTomo(const std::optional<QString>& imageSubType)
{
    return imageSubType && (*imageSubType == QLatin1String("RECON TOMO")
                            || *imageSubType == QLatin1String("RECON GATED TOMO"));
}

// Every "wadouri:" file id has a frame number (1 without a frame item); other ids none.
std::optional<int> wadouriFrameNumber(const QString& imageId)
{
    const auto parsed = wadouri::parseImageId(imageId);
    if (parsed.url.isEmpty())
        return std::nullopt;
    // Frame numbers start at 1, so a parsed 0 or a negative number is raised to 1; a parsed 5
    // stays 5.
    return std::max(parsed.frame, 1);
}

// The frame's own functional-group macro wins; a frame without it falls back to the shared group.
const gdcm::DataSet* readFrameFunctionalGroupMacroDataSet(const gdcm::DataSet& dataSet, int frame,
                                                          const QString& macroTag)
{
    // The choice is made per macro, not per value: once the frame's own item holds the macro, the
    // shared group is not consulted, even if the macro lacks the element the caller wants. A frame
    // item without the macro does fall through to the shared group.
    if (const gdcm::DataSet* perFrame =
            tagRead::readSequenceItemDataSet(dataSet, key(kPerFrameFunctionalGroupsSequence), frame)) {
        if (const gdcm::DataSet* macro = tagRead::readFirstSequenceItemDataSet(*perFrame, macroTag))
            return macro;
    }
    if (const gdcm::DataSet* shared =
            tagRead::readFirstSequenceItemDataSet(dataSet, key(kSharedFunctionalGroupsSequence)))
        return tagRead::readFirstSequenceItemDataSet(*shared, macroTag);
    // Null means neither group has the macro. Ordinary single-frame files without functional
    // groups end here, and callers then read the top level of the data set.
    return nullptr;
}

// Reads one list of numbers from a functional-group macro for the frame named by the id. Absent
// covers three cases alike: the id is not a "wadouri:" file id, no group has the macro, or the
// macro lacks the values. Callers treat each as a cue to try the top-level element.
OptionalNumberList readWadouriFrameNumberValues(const gdcm::DataSet& dataSet, const QString& imageId,
                                                const QString& macroTag, const QString& valueTag,
                                                int minimumCount)
{
    const auto frame = wadouriFrameNumber(imageId);
    // Ids of other schemes stop here, so functional groups are not searched for them and their
    // geometry comes from the top level of the data set.
    if (!frame)
        return std::nullopt;
    const gdcm::DataSet* macro = readFrameFunctionalGroupMacroDataSet(dataSet, *frame, macroTag);
    if (!macro)
        return std::nullopt;
    return toNumberVector(tagRead::readTagNumberValues(*macro, valueTag, minimumCount));
}

// Picks the third value of Image Type: "ORIGINAL\PRIMARY\RECON TOMO\EMISSION" gives "RECON TOMO".
// With fewer than three values there is no such item and the result is absent.
std::optional<QString> getImageTypeSubItemFromMetadata(const gdcm::DataSet& dataSet)
{
    const QStringList values = tagRead::readTagStringValues(dataSet, key(kImageType));
    if (values.size() < 3)
        return std::nullopt;
    return values.at(2);
}

// Tests for "NM" anywhere in the modality text instead of comparing the whole, and
// buildNmMultiframeGeometryModule uses the same test. Keep the two alike, or the reconstructable
// flag and the geometry fallback would disagree about one data set.
bool isNmModality(const gdcm::DataSet& dataSet)
{
    const auto modality = readText(dataSet, kModality);
    return modality && modality->contains(QLatin1String("NM"));
}

// Reconstructed NM slices may carry their geometry only in the detector information item.
OptionalNumberList extractNmGeometry(const gdcm::DataSet& dataSet, const char* tag, int minimumCount)
{
    // Top-level values win for every modality. The detector item is tried only when they are
    // absent and the data set is a reconstructed NM image, because in other NM images a detector's
    // geometry does not describe the slices.
    if (auto values = readNumbers(dataSet, tag, minimumCount))
        return values;
    if (isNmModality(dataSet) && isReconTomo(getImageTypeSubItemFromMetadata(dataSet))) {
        if (const gdcm::DataSet* detector =
                tagRead::readFirstSequenceItemDataSet(dataSet, key(kDetectorInformationSequence)))
            return readNumbers(*detector, tag, minimumCount);
    }
    return std::nullopt;
}

// Six numbers are asked for: three direction cosines of the row, then three of the column. They
// come back unchecked; buildImagePlaneModule decides whether they span a plane.
OptionalNumberList extractOrientationFromMetadata(const gdcm::DataSet& dataSet)
{
    return extractNmGeometry(dataSet, kImageOrientationPatient, 6);
}

// Three numbers are asked for, x, y and z of the first pixel's centre in patient coordinates, in
// millimetres. The same detector fallback applies as for the orientation, so both can come from
// one item.
OptionalNumberList extractPositionFromMetadata(const gdcm::DataSet& dataSet)
{
    return extractNmGeometry(dataSet, kImagePositionPatient, 3);
}

bool isVideoTransferSyntax(const QString& uid)
{
    static const QSet<QString> videoTransferSyntaxUids{
        QStringLiteral("1.2.840.10008.1.2.4.100"), QStringLiteral("1.2.840.10008.1.2.4.101"),
        QStringLiteral("1.2.840.10008.1.2.4.102"), QStringLiteral("1.2.840.10008.1.2.4.103"),
        QStringLiteral("1.2.840.10008.1.2.4.104"), QStringLiteral("1.2.840.10008.1.2.4.105"),
        QStringLiteral("1.2.840.10008.1.2.4.106"), QStringLiteral("1.2.840.10008.1.2.4.107"),
        QStringLiteral("1.2.840.10008.1.2.4.108"), QStringLiteral("1.2.840.10008.1.2.4.201"),
        QStringLiteral("1.2.840.10008.1.2.4.202"), QStringLiteral("1.2.840.10008.1.2.4.203"),
    };
    return videoTransferSyntaxUids.contains(uid);
}

MultiframeModuleMetadata buildMultiframeModule(const gdcm::DataSet& dataSet)
{
    MultiframeModuleMetadata module;
    // Stays absent when the element is missing; no default of one frame is filled in, so the
    // reader of the record has to decide that.
    module.numberOfFrames = readNumber(dataSet, kNumberOfFrames);
    return module;
}

GeneralStudyModuleMetadata buildGeneralStudyModule(const gdcm::DataSet& dataSet)
{
    GeneralStudyModuleMetadata module;
    module.studyDescription = readText(dataSet, "00081030");
    module.studyDate = readText(dataSet, "00080020");
    module.studyTime = readText(dataSet, "00080030");
    module.accessionNumber = readText(dataSet, "00080050");
    return module;
}

// Series facts are gathered together with the study UID and the acquisition date and time, so one
// query for this record is enough to place a series in its study. Dates and times stay the raw
// DICOM text, unparsed.
GeneralSeriesModuleMetadata buildGeneralSeriesModule(const gdcm::DataSet& dataSet)
{
    GeneralSeriesModuleMetadata module;
    module.modality = readText(dataSet, kModality);
    module.seriesInstanceUID = readText(dataSet, "0020000E");
    module.seriesDescription = readText(dataSet, "0008103E");
    module.seriesNumber = readNumber(dataSet, "00200011");
    module.studyInstanceUID = readText(dataSet, "0020000D");
    module.seriesDate = readText(dataSet, "00080021");
    module.seriesTime = readText(dataSet, "00080031");
    module.acquisitionDate = readText(dataSet, "00080022");
    module.acquisitionTime = readText(dataSet, "00080032");
    return module;
}

GeneralImageModuleMetadata buildGeneralImageModule(const gdcm::DataSet& dataSet)
{
    GeneralImageModuleMetadata module;
    module.sopInstanceUID = readText(dataSet, "00080018");
    module.instanceNumber = readNumber(dataSet, "00200013");
    module.lossyImageCompression = readText(dataSet, "00282110");
    module.lossyImageCompressionRatio = readNumber(dataSet, "00282112");
    module.lossyImageCompressionMethod = readText(dataSet, "00282114");
    return module;
}

PatientModuleMetadata buildPatientModule(const gdcm::DataSet& dataSet)
{
    PatientModuleMetadata module;
    module.patientID = readText(dataSet, "00100020");
    module.patientName = readText(dataSet, "00100010");
    return module;
}

PatientStudyModuleMetadata buildPatientStudyModule(const gdcm::DataSet& dataSet)
{
    PatientStudyModuleMetadata module;
    module.patientAge = readNumber(dataSet, "00101010");
    module.patientSize = readNumber(dataSet, "00101020");
    module.patientSex = readText(dataSet, "00100040");
    module.patientWeight = readNumber(dataSet, "00101030");
    return module;
}

// Holds the geometry as the top level (or the NM detector item) states it: functional groups are
// not searched and values are not checked for use. The usable plane of one frame comes from
// buildImagePlaneModule.
NMMultiframeGeometryModuleMetadata buildNmMultiframeGeometryModule(const gdcm::DataSet& dataSet)
{
    NMMultiframeGeometryModuleMetadata module;
    module.modality = readText(dataSet, kModality);
    module.imageSubType = getImageTypeSubItemFromMetadata(dataSet);
    // Both conditions need a value, so a data set without a modality or without a third Image Type
    // value is reported as not reconstructable.
    module.isNMReconstructable = module.modality && module.modality->contains(QLatin1String("NM"))
                                 && isReconTomo(module.imageSubType);
    module.imageType = readText(dataSet, kImageType);
    module.imageOrientationPatient = extractOrientationFromMetadata(dataSet);
    module.imagePositionPatient = extractPositionFromMetadata(dataSet);
    module.sliceThickness = readNumber(dataSet, kSliceThickness);
    module.spacingBetweenSlices = readNumber(dataSet, "00180088");
    module.pixelSpacing = readNumbers(dataSet, kPixelSpacing, 2);
    module.numberOfFrames = readNumber(dataSet, kNumberOfFrames);
    return module;
}

// Works out the plane of one frame in a fixed order: orientation, position, spacing, thickness,
// then the defaults. Each value is sought in the frame's functional groups first and at the top
// level next, then checked. Orientation must be settled before position, since moving a position
// along the slice normal needs it. Rows, columns and the other plain elements are read at the end
// and get no defaults.
ImagePlaneModuleMetadata buildImagePlaneModule(const gdcm::DataSet& dataSet, const QString& imageId)
{
    ImagePlaneModuleMetadata module;
    const auto frame = wadouriFrameNumber(imageId);

    OptionalNumberList orientation = readWadouriFrameNumberValues(
        dataSet, imageId, key(kPlaneOrientationSequence), key(kImageOrientationPatient), 6);
    // The check for usable cosines comes after this fallback, so it judges whichever source
    // supplied the values. Cosines rejected there lead to the assumed orientation further down,
    // not to a second search.
    if (!orientation)
        orientation = extractOrientationFromMetadata(dataSet);

    // Cosines that cannot span a plane (all zero, say) count as absent.
    if (orientation && (orientation->size() < 6
                        || !frame_geometry::usableOrientation({orientation->at(0), orientation->at(1), orientation->at(2),
                                                               orientation->at(3), orientation->at(4), orientation->at(5)})))
        orientation.reset();

    // A position from the frame's own macro already belongs to that frame, so the grid offset
    // below is applied only to a top-level position, which is shared by all frames of the file.
    OptionalNumberList position = readWadouriFrameNumberValues(
        dataSet, imageId, key(kPlanePositionSequence), key(kImagePositionPatient), 3);
    if (!position) {
        position = extractPositionFromMetadata(dataSet);
        // Frames placed by Grid Frame Offset Vector (RT Dose) lie along the normal.
        if (position && position->size() >= 3 && orientation && frame) {
            // Needs a usable orientation and a frame number, so ids that are not "wadouri:" files
            // keep the top-level position. When no moved position is returned, the top-level one
            // stands as it was read.
            if (const auto moved = frame_geometry::gridFrameOffsetPosition(
                    dataSet, *frame, {position->at(0), position->at(1), position->at(2)},
                    {orientation->at(0), orientation->at(1), orientation->at(2), orientation->at(3), orientation->at(4),
                     orientation->at(5)}))
                position = std::vector<double>(moved->begin(), moved->end());
        }
    }

    // A position that is not finite or lies kilometres away is no place: absent.
    if (position && (position->size() < 3 || !frame_geometry::usablePosition({position->at(0), position->at(1), position->at(2)})))
        position.reset();

    // Two numbers are asked for, in the DICOM order: distance between rows, then distance between
    // columns.
    module.pixelSpacing = readWadouriFrameNumberValues(dataSet, imageId, key(kPixelMeasuresSequence),
                                                       key(kPixelSpacing), 2);
    // As with the orientation, the check comes after the fallback and judges the source that was
    // found. A rejected spacing clears the list, which is what selects the 1.0 defaults below.
    if (!module.pixelSpacing)
        module.pixelSpacing = readNumbers(dataSet, kPixelSpacing, 2);
    // A spacing of 0 (or below) measures nothing: the image is measured in pixels.
    if (module.pixelSpacing
        && (module.pixelSpacing->size() < 2
            || !frame_geometry::usableSpacing(module.pixelSpacing->at(0), module.pixelSpacing->at(1))))
        module.pixelSpacing.reset();

    // Slice thickness sits in the same macro as the pixel spacing but is looked up separately,
    // because either can be present without the other. If the macro has no thickness, the
    // top-level element is still tried.
    if (frame) {
        if (const gdcm::DataSet* measures =
                readFrameFunctionalGroupMacroDataSet(dataSet, *frame, key(kPixelMeasuresSequence)))
            module.sliceThickness = tagRead::readTagNumberValue(*measures, key(kSliceThickness), 0);
    }
    if (!module.sliceThickness)
        module.sliceThickness = readNumber(dataSet, kSliceThickness);

    // Sets the flag afresh either way, so this has to run before the orientation and position
    // blocks, which can only raise it. For a spacing of 0.5\0.7, rowPixelSpacing becomes 0.5 and
    // columnPixelSpacing 0.7.
    if (module.pixelSpacing && module.pixelSpacing->size() >= 2) {
        module.rowPixelSpacing = module.pixelSpacing->at(0);
        module.columnPixelSpacing = module.pixelSpacing->at(1);
        module.usingDefaultValues = false;
    } else {
        // The 1.0 stands for one pixel, not one millimetre. module.pixelSpacing itself stays
        // absent, so a reader can still see that no spacing was found.
        module.rowPixelSpacing = 1.0;
        module.columnPixelSpacing = 1.0;
        module.usingDefaultValues = true;
    }

    // A "wadouri:" frame without a plane keeps the flag of the pixel spacing.
    if (orientation && orientation->size() >= 6) {
        // The two halves are copied out before the list is moved into the record; swapping these
        // steps would read a moved-from vector. The values 1\0\0\0\0\-1 give row cosines {1, 0, 0}
        // and column cosines {0, 0, -1}.
        module.rowCosines = std::vector<double>(orientation->begin(), orientation->begin() + 3);
        module.columnCosines = std::vector<double>(orientation->begin() + 3, orientation->begin() + 6);
        module.imageOrientationPatient = std::move(orientation);
    } else {
        // The assumed plane is axial: rows run along +x and columns along +y. The three fields are
        // set together so that the cosines and the orientation list agree.
        module.rowCosines = std::vector<double>{1, 0, 0};
        module.columnCosines = std::vector<double>{0, 1, 0};
        module.imageOrientationPatient = std::vector<double>{1, 0, 0, 0, 1, 0};
        module.orientationAssumed = true;
        // Example: spacing is present but orientation is not. A "wadors:" id ends with
        // usingDefaultValues true, while a "wadouri:" id keeps it false and shows the gap through
        // orientationAssumed alone. Code that needs a real plane should therefore look at the
        // assumed flags too.
        if (!frame)
            module.usingDefaultValues = true;
    }

    // Each frame without a position of its own lands on the origin, so several such frames
    // coincide in space. positionAssumed is what tells this apart from a real position of 0\0\0.
    if (position && position->size() >= 3) {
        module.imagePositionPatient = std::move(position);
    } else {
        module.imagePositionPatient = std::vector<double>{0, 0, 0};
        module.positionAssumed = true;
        if (!frame)
            module.usingDefaultValues = true;
    }

    module.frameOfReferenceUID = readText(dataSet, "00200052");
    module.rows = readNumber(dataSet, "00280010");
    module.columns = readNumber(dataSet, "00280011");
    module.sliceLocation = readNumber(dataSet, "00201041");
    return module;
}

// Describes how the stored pixels are laid out, exactly as the data set states it. Nothing is
// derived or cross-checked, for instance high bit against bits stored, and missing elements stay
// absent.
ImagePixelModuleMetadata buildImagePixelModule(const gdcm::DataSet& dataSet)
{
    ImagePixelModuleMetadata module;
    module.samplesPerPixel = readNumber(dataSet, "00280002");
    module.photometricInterpretation = readText(dataSet, "00280004");
    module.rows = readNumber(dataSet, "00280010");
    module.columns = readNumber(dataSet, "00280011");
    module.bitsAllocated = readNumber(dataSet, "00280100");
    module.bitsStored = readNumber(dataSet, "00280101");
    module.highBit = readNumber(dataSet, "00280102");
    module.pixelRepresentation = readNumber(dataSet, "00280103");
    module.planarConfiguration = readNumber(dataSet, "00280006");
    module.pixelAspectRatio = readText(dataSet, "00280034");
    module.smallestPixelValue = readNumber(dataSet, "00280106");
    module.largestPixelValue = readNumber(dataSet, "00280107");
    // The palette lists are read with a minimum of 0 because their length varies with the table.
    // An image without a palette gets absent lists, not empty ones.
    module.redPaletteColorLookupTableDescriptor = readNumbers(dataSet, "00281101", 0);
    module.greenPaletteColorLookupTableDescriptor = readNumbers(dataSet, "00281102", 0);
    module.bluePaletteColorLookupTableDescriptor = readNumbers(dataSet, "00281103", 0);
    module.redPaletteColorLookupTableData = readNumbers(dataSet, "00281201", 0);
    module.greenPaletteColorLookupTableData = readNumbers(dataSet, "00281202", 0);
    module.bluePaletteColorLookupTableData = readNumbers(dataSet, "00281203", 0);
    return module;
}

VoiLutModuleMetadata buildVoiLutModule(const gdcm::DataSet& dataSet)
{
    VoiLutModuleMetadata module;
    // Both elements can hold several values, one pair per window, so the whole lists are kept. A
    // centre belongs to the width at the same index; the lengths are not compared here.
    module.windowCenter = readNumbers(dataSet, "00281050", 1);
    module.windowWidth = readNumbers(dataSet, "00281051", 1);
    module.voiLUTFunction = readText(dataSet, "00281056");
    return module;
}

// A missing slope or intercept stays absent instead of becoming 1 or 0, so code that rescales has
// to supply the identity itself.
ModalityLutModuleMetadata buildModalityLutModule(const gdcm::DataSet& dataSet)
{
    ModalityLutModuleMetadata module;
    module.rescaleIntercept = readNumber(dataSet, "00281052");
    module.rescaleSlope = readNumber(dataSet, "00281053");
    module.rescaleType = readText(dataSet, "00281054");
    return module;
}

SopCommonModuleMetadata buildSopCommonModule(const gdcm::DataSet& dataSet)
{
    SopCommonModuleMetadata module;
    module.sopClassUID = readText(dataSet, "00080016");
    module.sopInstanceUID = readText(dataSet, "00080018");
    return module;
}

PetIsotopeModuleMetadata buildPetIsotopeModule(const gdcm::DataSet& dataSet)
{
    PetIsotopeModuleMetadata module;
    const gdcm::DataSet* item = tagRead::readFirstSequenceItemDataSet(dataSet, key("00540016"));
    // Without the sequence, radiopharmaceuticalInfo stays absent. With an item that holds none of
    // the four elements it is present but has empty fields, so check the fields as well as the
    // record.
    if (!item)
        return module;
    RadiopharmaceuticalInfoMetadata info;
    info.radiopharmaceuticalStartTime = readText(*item, "00181072");
    info.radiopharmaceuticalStartDateTime = readText(*item, "00181078");
    info.radionuclideTotalDose = readNumber(*item, "00181074");
    info.radionuclideHalfLife = readNumber(*item, "00181075");
    module.radiopharmaceuticalInfo = std::move(info);
    return module;
}

PetSeriesModuleMetadata buildPetSeriesModule(const gdcm::DataSet& dataSet)
{
    PetSeriesModuleMetadata module;
    // Corrected Image lists the corrections applied, one per value, so the full list is read and
    // joined again with the DICOM separator: DECY and ATTN become "DECY\ATTN". An empty list
    // leaves the field absent instead of setting an empty string.
    const QStringList corrected = tagRead::readTagStringValues(dataSet, key("00280051"));
    if (!corrected.isEmpty())
        module.correctedImage = corrected.join(QLatin1Char('\\'));
    module.units = readText(dataSet, "00541001");
    module.decayCorrection = readText(dataSet, "00541102");
    return module;
}

PetImageModuleMetadata buildPetImageModule(const gdcm::DataSet& dataSet)
{
    PetImageModuleMetadata module;
    module.frameReferenceTime = readNumber(dataSet, "00541300");
    module.actualFrameDuration = readNumber(dataSet, "00181242");
    return module;
}

CineModuleMetadata buildCineModule(const gdcm::DataSet& dataSet)
{
    CineModuleMetadata module;
    module.cineRate = readText(dataSet, "00180040");
    module.numberOfFrames = readNumber(dataSet, kNumberOfFrames);
    return module;
}

// GDCM keeps the file meta group out of the data set; the data-set cache records the
// file's transfer syntax in (0008,3002) instead.
TransferSyntaxMetadata buildTransferSyntaxModule(const gdcm::DataSet& dataSet)
{
    TransferSyntaxMetadata module;
    module.transferSyntaxUID = readText(dataSet, "00020010");
    if (!module.transferSyntaxUID)
        module.transferSyntaxUID = readText(dataSet, "00083002");
    return module;
}

ImageUrlModuleMetadata buildImageUrlModule(const QString& imageId, const gdcm::DataSet& dataSet)
{
    ImageUrlModuleMetadata module;
    // An unknown transfer syntax becomes an empty string, which is not in the video set, so such
    // an image counts as not video.
    const QString uid = buildTransferSyntaxModule(dataSet).transferSyntaxUID.value_or(QString());
    // The 7 is the length of "wadors:" and must change with it. What remains is the address of the
    // frame; an id of another scheme is kept whole.
    const QString base = imageId.startsWith(QLatin1String("wadors:")) ? imageId.mid(7) : imageId;

    // Both addresses come from swapping the path segment: "wadors:/studies/1/instances/3/frames/2"
    // gives "/studies/1/instances/3/thumbnail/2" and "/studies/1/instances/3/rendered/2". An id
    // without "/frames/" passes through unchanged, so for a file id both fields hold the id
    // itself.
    QString thumbnail = base;
    thumbnail.replace(QLatin1String("/frames/"), QLatin1String("/thumbnail/"));
    QString rendered = base;
    rendered.replace(QLatin1String("/frames/"), QLatin1String("/rendered/"));

    module.isVideo = isVideoTransferSyntax(uid);
    if (module.isVideo)
        rendered.replace(QLatin1String("/rendered/1"), QLatin1String("/rendered"));

    module.rendered = std::move(rendered);
    module.thumbnail = std::move(thumbnail);
    return module;
}

// An absent value adds no key at all. Readers of the map can thus test for the key, and need not
// tell a null entry from a real one.
void insertOptionalString(QVariantMap& map, const QString& mapKey, const std::optional<QString>& value)
{
    if (value)
        map.insert(mapKey, *value);
}

void insertOptionalNumber(QVariantMap& map, const QString& mapKey, const std::optional<double>& value)
{
    if (value)
        map.insert(mapKey, *value);
}

void insertOptionalNumberList(QVariantMap& map, const QString& mapKey, const OptionalNumberList& value)
{
    if (!value)
        return;
    // The numbers are wrapped one by one so that the map holds a QVariantList, which generic
    // readers can walk without knowing about std::vector.
    QVariantList list;
    list.reserve(static_cast<qsizetype>(value->size()));
    for (double number : *value)
        list.append(number);
    map.insert(mapKey, list);
}

// Flattens the records of the other builders into one map keyed by field name. Each builder runs
// again for every call, so this is the most costly record to ask for. Reusing the builders keeps
// the map in step with the single records; a field added to one of them appears here only after it
// gets its own line below.
InstanceModuleMetadata buildInstanceModule(const gdcm::DataSet& dataSet, const QString& imageId)
{
    const auto numberOfFrames = readNumber(dataSet, kNumberOfFrames);
    const auto study = buildGeneralStudyModule(dataSet);
    const auto series = buildGeneralSeriesModule(dataSet);
    const auto image = buildGeneralImageModule(dataSet);
    const auto patient = buildPatientModule(dataSet);
    const auto patientStudy = buildPatientStudyModule(dataSet);
    const auto nm = buildNmMultiframeGeometryModule(dataSet);
    const auto plane = buildImagePlaneModule(dataSet, imageId);
    const auto pixel = buildImagePixelModule(dataSet);
    const auto voi = buildVoiLutModule(dataSet);
    const auto modality = buildModalityLutModule(dataSet);
    const auto sop = buildSopCommonModule(dataSet);
    const auto isotope = buildPetIsotopeModule(dataSet);
    const auto petSeries = buildPetSeriesModule(dataSet);
    const auto petImage = buildPetImageModule(dataSet);
    const auto cine = buildCineModule(dataSet);
    const auto url = buildImageUrlModule(imageId, dataSet);
    const auto syntax = buildTransferSyntaxModule(dataSet);

    QVariantMap map;
    // The helpers write into the local map by reference, so they must not be used after the map is
    // moved out in the return statement.
    const auto text = [&map](const char* name, const std::optional<QString>& value) {
        insertOptionalString(map, key(name), value);
    };
    const auto number = [&map](const char* name, const std::optional<double>& value) {
        insertOptionalNumber(map, key(name), value);
    };
    const auto numbers = [&map](const char* name, const OptionalNumberList& value) {
        insertOptionalNumberList(map, key(name), value);
    };
    const auto flag = [&map](const char* name, bool value) { map.insert(key(name), value); };

    // The same element is stored under two spellings, here and as "numberOfFrames" below.
    // QVariantMap keys are case-sensitive, so these are separate entries and a change to one has
    // to be made to the other.
    number("NumberOfFrames", numberOfFrames);
    text("studyDescription", study.studyDescription);
    text("studyDate", study.studyDate);
    text("studyTime", study.studyTime);
    text("accessionNumber", study.accessionNumber);
    text("modality", series.modality);
    text("seriesInstanceUID", series.seriesInstanceUID);
    text("seriesDescription", series.seriesDescription);
    number("seriesNumber", series.seriesNumber);
    text("studyInstanceUID", series.studyInstanceUID);
    text("seriesDate", series.seriesDate);
    text("seriesTime", series.seriesTime);
    text("acquisitionDate", series.acquisitionDate);
    text("acquisitionTime", series.acquisitionTime);
    text("sopInstanceUID", image.sopInstanceUID);
    number("instanceNumber", image.instanceNumber);
    text("lossyImageCompression", image.lossyImageCompression);
    number("lossyImageCompressionRatio", image.lossyImageCompressionRatio);
    text("lossyImageCompressionMethod", image.lossyImageCompressionMethod);
    text("patientID", patient.patientID);
    text("patientName", patient.patientName);
    number("patientAge", patientStudy.patientAge);
    number("patientSize", patientStudy.patientSize);
    text("patientSex", patientStudy.patientSex);
    number("patientWeight", patientStudy.patientWeight);
    // Geometry keys carry the top-level values, not the per-frame plane of the image-plane record.
    text("imageType", nm.imageType);
    text("imageSubType", nm.imageSubType);
    numbers("imageOrientationPatient", nm.imageOrientationPatient);
    numbers("imagePositionPatient", nm.imagePositionPatient);
    number("sliceThickness", nm.sliceThickness);
    number("spacingBetweenSlices", nm.spacingBetweenSlices);
    numbers("pixelSpacing", nm.pixelSpacing);
    number("numberOfFrames", nm.numberOfFrames);
    flag("isNMReconstructable", nm.isNMReconstructable);
    text("frameOfReferenceUID", plane.frameOfReferenceUID);
    number("rows", plane.rows);
    number("columns", plane.columns);
    // These come from the plane record, so they can hold assumed values while the raw keys above
    // are missing: without any orientation the map has rowCosines {1, 0, 0} but no
    // "imageOrientationPatient". Likewise a stored spacing of 0\0 appears under "pixelSpacing"
    // while "rowPixelSpacing" is 1.
    numbers("rowCosines", plane.rowCosines);
    numbers("columnCosines", plane.columnCosines);
    number("sliceLocation", plane.sliceLocation);
    number("rowPixelSpacing", plane.rowPixelSpacing);
    number("columnPixelSpacing", plane.columnPixelSpacing);
    flag("usingDefaultValues", plane.usingDefaultValues);
    number("samplesPerPixel", pixel.samplesPerPixel);
    text("photometricInterpretation", pixel.photometricInterpretation);
    number("bitsAllocated", pixel.bitsAllocated);
    number("bitsStored", pixel.bitsStored);
    number("highBit", pixel.highBit);
    number("pixelRepresentation", pixel.pixelRepresentation);
    number("planarConfiguration", pixel.planarConfiguration);
    text("pixelAspectRatio", pixel.pixelAspectRatio);
    number("smallestPixelValue", pixel.smallestPixelValue);
    number("largestPixelValue", pixel.largestPixelValue);
    numbers("redPaletteColorLookupTableDescriptor", pixel.redPaletteColorLookupTableDescriptor);
    numbers("greenPaletteColorLookupTableDescriptor", pixel.greenPaletteColorLookupTableDescriptor);
    numbers("bluePaletteColorLookupTableDescriptor", pixel.bluePaletteColorLookupTableDescriptor);
    numbers("redPaletteColorLookupTableData", pixel.redPaletteColorLookupTableData);
    numbers("greenPaletteColorLookupTableData", pixel.greenPaletteColorLookupTableData);
    numbers("bluePaletteColorLookupTableData", pixel.bluePaletteColorLookupTableData);
    numbers("windowCenter", voi.windowCenter);
    numbers("windowWidth", voi.windowWidth);
    text("voiLUTFunction", voi.voiLUTFunction);
    number("rescaleIntercept", modality.rescaleIntercept);
    number("rescaleSlope", modality.rescaleSlope);
    text("rescaleType", modality.rescaleType);
    text("sopClassUID", sop.sopClassUID);
    if (isotope.radiopharmaceuticalInfo) {
        const RadiopharmaceuticalInfoMetadata& info = *isotope.radiopharmaceuticalInfo;
        QVariantMap nested;
        insertOptionalString(nested, key("radiopharmaceuticalStartTime"), info.radiopharmaceuticalStartTime);
        insertOptionalString(nested, key("radiopharmaceuticalStartDateTime"),
                             info.radiopharmaceuticalStartDateTime);
        insertOptionalNumber(nested, key("radionuclideTotalDose"), info.radionuclideTotalDose);
        insertOptionalNumber(nested, key("radionuclideHalfLife"), info.radionuclideHalfLife);
        // An item with none of the four values would give an empty nested map, so the key is left
        // out and its presence means there is something to read.
        if (!nested.isEmpty())
            map.insert(key("radiopharmaceuticalInfo"), nested);
    }
    text("correctedImage", petSeries.correctedImage);
    text("units", petSeries.units);
    text("decayCorrection", petSeries.decayCorrection);
    number("frameReferenceTime", petImage.frameReferenceTime);
    number("actualFrameDuration", petImage.actualFrameDuration);
    text("cineRate", cine.cineRate);
    flag("isVideo", url.isVideo);
    text("thumbnail", url.thumbnail);
    text("rendered", url.rendered);
    text("transferSyntaxUID", syntax.transferSyntaxUID);

    return InstanceModuleMetadata{std::move(map)};
}

// Maps a type key to its builder. Each builder's record converts to the common ModuleMetadata type
// on return. A new key needs a branch here as well as an entry in moduleTypeKeys: without the
// entry the provider turns the query away, and without the branch it falls through to the absent
// result at the end.
std::optional<ModuleMetadata> buildModuleByType(const QString& typeKey, const QString& imageId,
                                                const gdcm::DataSet& dataSet)
{
    if (typeKey == QLatin1String(mm::multiframeModule))
        return buildMultiframeModule(dataSet);
    if (typeKey == QLatin1String(mm::generalStudyModule))
        return buildGeneralStudyModule(dataSet);
    if (typeKey == QLatin1String(mm::generalSeriesModule))
        return buildGeneralSeriesModule(dataSet);
    if (typeKey == QLatin1String(mm::generalImageModule))
        return buildGeneralImageModule(dataSet);
    if (typeKey == QLatin1String(mm::patientModule))
        return buildPatientModule(dataSet);
    if (typeKey == QLatin1String(mm::patientStudyModule))
        return buildPatientStudyModule(dataSet);
    if (typeKey == QLatin1String(mm::nmMultiframeGeometryModule))
        return buildNmMultiframeGeometryModule(dataSet);
    if (typeKey == QLatin1String(mm::imagePlaneModule))
        return buildImagePlaneModule(dataSet, imageId);
    if (typeKey == QLatin1String(mm::imagePixelModule))
        return buildImagePixelModule(dataSet);
    if (typeKey == QLatin1String(mm::voiLutModule))
        return buildVoiLutModule(dataSet);
    if (typeKey == QLatin1String(mm::modalityLutModule))
        return buildModalityLutModule(dataSet);
    if (typeKey == QLatin1String(mm::sopCommonModule))
        return buildSopCommonModule(dataSet);
    if (typeKey == QLatin1String(mm::petIsotopeModule))
        return buildPetIsotopeModule(dataSet);
    // Returns an empty record whatever the data set holds, so a caller gets an answer with no
    // overlay data instead of "not available".
    if (typeKey == QLatin1String(mm::overlayPlaneModule))
        return OverlayPlaneModuleMetadata{};
    if (typeKey == QLatin1String(mm::petSeriesModule))
        return buildPetSeriesModule(dataSet);
    if (typeKey == QLatin1String(mm::petImageModule))
        return buildPetImageModule(dataSet);
    if (typeKey == QLatin1String(mm::cineModule))
        return buildCineModule(dataSet);
    if (typeKey == QLatin1String(mm::imageUrlModule))
        return buildImageUrlModule(imageId, dataSet);
    if (typeKey == QLatin1String(mm::transferSyntax))
        return buildTransferSyntaxModule(dataSet);
    if (typeKey == QLatin1String(mm::instance))
        return buildInstanceModule(dataSet, imageId);
    return std::nullopt;
}

// Registered data sets are tried first, which avoids a file read once an image is registered. The
// header read is the fallback for file ids.
DataSetPtr resolveWadouriDataSet(const QString& imageId)
{
    if (DataSetPtr registered = MetaDataManager::instance().get(imageId))
        return registered;

    // The file image loader registers a data set only once it has read a frame, yet
    // viewports, overlays and tools ask about images before (or without) that. Such a
    // question reads the file's header here (up to the pixel data, never the pixels), on
    // whichever thread asks, the GUI thread included: the data-set cache joins concurrent
    // reads of one file and keeps the header until the loader reads the file whole. The
    // data set is not registered and no pin is taken; the shared data set stays valid even
    // if the cache evicts the file meanwhile.
    const auto parsed = wadouri::parseImageId(imageId);
    // Not a file id, so there is nothing to read; the provider turns the null into an absent
    // answer.
    if (parsed.url.isEmpty())
        return nullptr;
    // A read failure throws to the caller.
    const auto loaded = wadouri::DataSetCacheManager::instance().loadHeader(parsed.url);
    // The shared pointer is handed on, not a reference into the cache entry, so the caller holds
    // the data set for as long as it needs it.
    return loaded ? loaded->dataSet : nullptr;
}

// The set of keys a provider accepts. The scaling module is left out because no builder here
// produces it; a query for it is turned away before any data set is resolved.
QSet<QString> supportedTypeKeys()
{
    QSet<QString> keys;
    for (const char* typeKey : moduleTypeKeys) {
        if (QLatin1String(typeKey) != QLatin1String(mm::scalingModule))
            keys.insert(key(typeKey));
    }
    return keys;
}

// Builds the function that answers queries for one scheme. The key set, prefix and resolver are
// stored in the function itself, so it depends on nothing that ends with this call, and the key
// set is built once per provider instead of once per query.
MetaDataProvider createDataSetMetaDataProvider(QString schemePrefix, DataSetResolver resolver)
{
    return [keys = supportedTypeKeys(), schemePrefix = std::move(schemePrefix),
            resolver = std::move(resolver)](const QString& typeKey,
                                            const QString& imageId) -> std::optional<ModuleMetadata> {
        // Both tests come before the resolver because resolving a "wadouri:" id may read a file. A
        // query for another scheme or an unsupported key costs two lookups and no disk access.
        if (!imageId.startsWith(schemePrefix) || !keys.contains(typeKey))
            return std::nullopt;
        // The local shared pointer keeps the data set alive while the builders work with plain
        // references and pointers into it. An exception from the resolver passes through to
        // whoever asked.
        const DataSetPtr dataSet = resolver ? resolver(imageId) : MetaDataManager::instance().get(imageId);
        if (!dataSet)
            return std::nullopt;
        return buildModuleByType(typeKey, imageId, *dataSet);
    };
}

} // namespace

// Answers from registered data sets alone and starts no request. Until metadata for the id has
// been registered the answer is absent, so the caller has to register it first or ask again later.
MetaDataProvider createWadorsMetaDataProvider()
{
    return createDataSetMetaDataProvider(QStringLiteral("wadors:"), [](const QString& imageId) {
        return MetaDataManager::instance().get(imageId);
    });
}

// Unlike the "wadors:" provider, a query here may block on a header read and may throw when that
// read fails; callers on the GUI thread should expect both.
MetaDataProvider createWadouriMetaDataProvider()
{
    return createDataSetMetaDataProvider(QStringLiteral("wadouri:"), &resolveWadouriDataSet);
}

} // namespace data::dicom::providers
