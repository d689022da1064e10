/*
 * Ties each metadata record type to a text key at compile time. A typed query goes from the record
 * type through moduleIndex to its position in ModuleMetadata, and from there through
 * moduleTypeKeys to the key that providers are asked with; the answer comes back inside the
 * variant and is taken out by type. The variant and the key array are parallel lists, so a new
 * record needs an entry at the same position in both.
 */
#pragma once

// Metadata module records exchanged through data::dicom::MetaData.
// Plain value types: an absent optional means the attribute was missing, empty or
// unreadable. The alternative order of ModuleMetadata is part of the interface.

#include <QString>
#include <QVariantMap>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace data::dicom {

namespace metadataModules {
inline constexpr char multiframeModule[] = "multiframeModule";
inline constexpr char generalStudyModule[] = "generalStudyModule";
inline constexpr char generalSeriesModule[] = "generalSeriesModule";
inline constexpr char generalImageModule[] = "generalImageModule";
inline constexpr char patientModule[] = "patientModule";
inline constexpr char patientStudyModule[] = "patientStudyModule";
inline constexpr char nmMultiframeGeometryModule[] = "nmMultiframeGeometryModule";
inline constexpr char imagePlaneModule[] = "imagePlaneModule";
inline constexpr char imagePixelModule[] = "imagePixelModule";
inline constexpr char voiLutModule[] = "voiLutModule";
inline constexpr char modalityLutModule[] = "modalityLutModule";
inline constexpr char sopCommonModule[] = "sopCommonModule";
inline constexpr char petIsotopeModule[] = "petIsotopeModule";
inline constexpr char overlayPlaneModule[] = "overlayPlaneModule";
inline constexpr char petSeriesModule[] = "petSeriesModule";
inline constexpr char petImageModule[] = "petImageModule";
inline constexpr char scalingModule[] = "scalingModule";
inline constexpr char cineModule[] = "cineModule";
inline constexpr char imageUrlModule[] = "imageUrlModule";
// This key and the next lack the "Module" ending, so a key can't be built from a record's name; go
// through moduleTypeKey instead.
inline constexpr char transferSyntax[] = "transferSyntax";
inline constexpr char instance[] = "instance";
} // namespace metadataModules

using OptionalNumberList = std::optional<std::vector<double>>;

struct MultiframeModuleMetadata {
    // Counts are held as double like the other numbers in these records; a double holds every
    // 32-bit integer exactly.
    std::optional<double> numberOfFrames;
    // Kept for the record's shape; never filled.
    std::optional<QVariantMap> perFrameFunctionalGroups;
    std::optional<QVariantMap> sharedFunctionalGroups;
};

struct GeneralStudyModuleMetadata {
    std::optional<QString> studyDescription;
    // Dates and times are text because DICOM lets a time stop early: "10" is a valid time that
    // gives only the hour.
    std::optional<QString> studyDate;
    std::optional<QString> studyTime;
    std::optional<QString> accessionNumber;
};

struct GeneralSeriesModuleMetadata {
    std::optional<QString> modality;
    std::optional<QString> seriesInstanceUID;
    std::optional<QString> seriesDescription;
    std::optional<double> seriesNumber;
    // The study's UID travels in the series record; GeneralStudyModuleMetadata has none, so
    // grouping series by study needs this record.
    std::optional<QString> studyInstanceUID;
    std::optional<QString> seriesDate;
    std::optional<QString> seriesTime;
    std::optional<QString> acquisitionDate;
    std::optional<QString> acquisitionTime;
};

struct GeneralImageModuleMetadata {
    std::optional<QString> sopInstanceUID;
    std::optional<double> instanceNumber;
    // DICOM codes this as "00" or "01". As optional text it keeps a third state, not stated, apart
    // from "00".
    std::optional<QString> lossyImageCompression;
    std::optional<double> lossyImageCompressionRatio;
    std::optional<QString> lossyImageCompressionMethod;
};

struct PatientModuleMetadata {
    std::optional<QString> patientID;
    std::optional<QString> patientName;
};

// The age has no unit here: by the rule below, "006M" gives 6, just as "006Y" does. In DICOM, size
// is in metres and weight in kilograms.
struct PatientStudyModuleMetadata {
    // Leading number of the age text: "045Y" gives 45.
    std::optional<double> patientAge;
    std::optional<double> patientSize;
    std::optional<QString> patientSex;
    std::optional<double> patientWeight;
};

struct NMMultiframeGeometryModuleMetadata {
    std::optional<QString> modality;
    std::optional<QString> imageType;
    std::optional<QString> imageSubType;
    // A present list has no guaranteed length. DICOM defines six numbers for an orientation, three
    // for a position and two for a spacing, but the type doesn't enforce this, so check the size
    // before indexing.
    OptionalNumberList imageOrientationPatient;
    OptionalNumberList imagePositionPatient;
    std::optional<double> sliceThickness;
    std::optional<double> spacingBetweenSlices;
    OptionalNumberList pixelSpacing;
    std::optional<double> numberOfFrames;
    // A plain bool has no "unknown" state: a record in which nobody sets it reads as false.
    bool isNMReconstructable = false;
};

struct ImagePlaneModuleMetadata {
    std::optional<QString> frameOfReferenceUID;
    std::optional<double> rows;
    std::optional<double> columns;
    // In DICOM order the first three numbers are the direction along a row and the last three the
    // direction down a column: 1, 0, 0, 0, 1, 0 means rows run along x and columns along y.
    OptionalNumberList imageOrientationPatient;
    OptionalNumberList rowCosines;
    OptionalNumberList columnCosines;
    OptionalNumberList imagePositionPatient;
    std::optional<double> sliceThickness;
    std::optional<double> sliceLocation;
    // DICOM puts the distance between rows first: 0.5, 0.7 means rows 0.5 mm apart and columns 0.7
    // mm apart.
    OptionalNumberList pixelSpacing;
    std::optional<double> rowPixelSpacing;
    std::optional<double> columnPixelSpacing;
    // Unset flags read as false, which looks the same as values taken from the file, so code that
    // fills in defaults must also set the matching flag.
    bool usingDefaultValues = false;
    // The file gave no usable position or orientation: the values above are the defaults
    // (origin, axial axes), good for showing the image alone but not for placing it among
    // others.
    bool positionAssumed = false;
    bool orientationAssumed = false;
};

struct ImagePixelModuleMetadata {
    std::optional<double> samplesPerPixel;
    std::optional<QString> photometricInterpretation;
    std::optional<double> rows;
    std::optional<double> columns;
    std::optional<double> bitsAllocated;
    std::optional<double> bitsStored;
    // Bit positions count from zero: 12 stored bits at the bottom of a 16-bit word have their high
    // bit at 11.
    std::optional<double> highBit;
    // In DICOM 0 means unsigned samples and 1 two's complement, so the same stored bits give
    // different values depending on this field.
    std::optional<double> pixelRepresentation;
    std::optional<double> planarConfiguration;
    // DICOM stores two integers here, vertical then horizontal, so the value is text and not a
    // single number.
    std::optional<QString> pixelAspectRatio;
    std::optional<double> smallestPixelValue;
    std::optional<double> largestPixelValue;
    // A DICOM descriptor is three numbers: the entry count, the first pixel value mapped and the
    // bits per entry. A count of 0 stands for 65536 entries, so don't take it for an empty table.
    OptionalNumberList redPaletteColorLookupTableDescriptor;
    OptionalNumberList greenPaletteColorLookupTableDescriptor;
    OptionalNumberList bluePaletteColorLookupTableDescriptor;
    OptionalNumberList redPaletteColorLookupTableData;
    OptionalNumberList greenPaletteColorLookupTableData;
    OptionalNumberList bluePaletteColorLookupTableData;
};

struct VoiLutModuleMetadata {
    // DICOM allows several windows for one image; centre i belongs with width i. The two lists are
    // separate optionals, so either may be missing or shorter, and pairing must stop at the
    // shorter one.
    OptionalNumberList windowCenter;
    OptionalNumberList windowWidth;
    std::optional<QString> voiLUTFunction;
};

struct ModalityLutModuleMetadata {
    // DICOM's output value is stored value * slope + intercept: with slope 1 and intercept -1024,
    // a stored 1000 becomes -24. Absent values aren't replaced by 0 and 1 in this record, so the
    // consumer has to decide what a missing pair means.
    std::optional<double> rescaleIntercept;
    std::optional<double> rescaleSlope;
    std::optional<QString> rescaleType;
};

struct SopCommonModuleMetadata {
    std::optional<QString> sopClassUID;
    std::optional<QString> sopInstanceUID;
};

struct RadiopharmaceuticalInfoMetadata {
    // A time without a date, so it can't tell an injection before midnight from one after; the
    // date-time field below carries both.
    std::optional<QString> radiopharmaceuticalStartTime;
    std::optional<QString> radiopharmaceuticalStartDateTime;
    std::optional<double> radionuclideTotalDose;
    std::optional<double> radionuclideHalfLife;
};

struct PetIsotopeModuleMetadata {
    // Present whenever the sequence has a first item, even if that item is empty.
    std::optional<RadiopharmaceuticalInfoMetadata> radiopharmaceuticalInfo;
};

struct OverlayPlaneModuleMetadata {
    // An open map instead of fixed fields: the absent-optional rule doesn't apply here, and
    // looking up a missing key with value() gives an invalid QVariant.
    QVariantMap values;
};

struct PetSeriesModuleMetadata {
    // Every Corrected Image value joined with one backslash.
    std::optional<QString> correctedImage;
    std::optional<QString> units;
    std::optional<QString> decayCorrection;
};

struct PetImageModuleMetadata {
    // DICOM gives both times in milliseconds, while the radionuclide half-life in
    // RadiopharmaceuticalInfoMetadata is in seconds; convert before combining them in a decay
    // calculation.
    std::optional<double> frameReferenceTime;
    std::optional<double> actualFrameDuration;
};

// SUV factors of one PET image; the frame decoder applies only the body-weight one.
struct ScalingModuleMetadata {
    // The two default providers don't answer the scaling key, so a query for this record finds
    // nothing until another provider is registered for it.
    std::optional<double> suvBodyWeightFactor;
    std::optional<double> suvLeanBodyMassJamesFactor;
    std::optional<double> suvLeanBodyMassJanmahasatianFactor;
    std::optional<double> suvBodySurfaceAreaFactor;
};

struct CineModuleMetadata {
    // Text, unlike the frame count beside it, so it must be parsed before any arithmetic.
    std::optional<QString> cineRate;
    std::optional<double> numberOfFrames;
};

struct ImageUrlModuleMetadata {
    bool isVideo = false;
    std::optional<QString> rendered;
    std::optional<QString> thumbnail;
};

// A struct around one string gives this answer its own type in the variant, which lookup by type
// depends on.
struct TransferSyntaxMetadata {
    std::optional<QString> transferSyntaxUID;
};

// Same shape as OverlayPlaneModuleMetadata but deliberately a separate type: std::get_if by type
// doesn't compile if an alternative occurs twice.
struct InstanceModuleMetadata {
    QVariantMap values;
};

// Index order is fixed: callers move and copy records through it by index.
using ModuleMetadata = std::variant<
    MultiframeModuleMetadata,           // 0
    GeneralStudyModuleMetadata,         // 1
    GeneralSeriesModuleMetadata,        // 2
    GeneralImageModuleMetadata,         // 3
    PatientModuleMetadata,              // 4
    PatientStudyModuleMetadata,         // 5
    NMMultiframeGeometryModuleMetadata, // 6
    ImagePlaneModuleMetadata,           // 7
    ImagePixelModuleMetadata,           // 8
    VoiLutModuleMetadata,               // 9
    ModalityLutModuleMetadata,          // 10
    SopCommonModuleMetadata,            // 11
    PetIsotopeModuleMetadata,           // 12
    OverlayPlaneModuleMetadata,         // 13
    PetSeriesModuleMetadata,            // 14
    PetImageModuleMetadata,             // 15
    ScalingModuleMetadata,              // 16
    CineModuleMetadata,                 // 17
    ImageUrlModuleMetadata,             // 18
    TransferSyntaxMetadata,             // 19
    InstanceModuleMetadata>;            // 20

// Type key of each alternative, in variant order.
inline constexpr std::array<const char*, std::variant_size_v<ModuleMetadata>> moduleTypeKeys{
    metadataModules::multiframeModule,
    metadataModules::generalStudyModule,
    metadataModules::generalSeriesModule,
    metadataModules::generalImageModule,
    metadataModules::patientModule,
    metadataModules::patientStudyModule,
    metadataModules::nmMultiframeGeometryModule,
    metadataModules::imagePlaneModule,
    metadataModules::imagePixelModule,
    metadataModules::voiLutModule,
    metadataModules::modalityLutModule,
    metadataModules::sopCommonModule,
    metadataModules::petIsotopeModule,
    metadataModules::overlayPlaneModule,
    metadataModules::petSeriesModule,
    metadataModules::petImageModule,
    metadataModules::scalingModule,
    metadataModules::cineModule,
    metadataModules::imageUrlModule,
    metadataModules::transferSyntax,
    metadataModules::instance,
};

namespace detail {
// Declared without a body, so using it with anything but a std::variant fails to compile.
template <typename T, typename Variant>
struct VariantIndex;

// Finds T by comparing it with each alternative in order and keeping the first match. For
// PatientModuleMetadata only matches[4] is true, so value is 4.
template <typename T, typename... Ts>
struct VariantIndex<T, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        constexpr bool matches[] = {std::is_same_v<T, Ts>...};
        // Starts one past the last valid index, so a type that isn't in the variant ends with 21
        // for ModuleMetadata; moduleTypeKey turns that into a compile error.
        std::size_t found = sizeof...(Ts);
        for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
            if (matches[i]) {
                found = i;
                break;
            }
        }
        return found;
    }();
};
} // namespace detail

// Position of record type T in ModuleMetadata.
template <typename T>
inline constexpr std::size_t moduleIndex = detail::VariantIndex<T, ModuleMetadata>::value;

// Type key a provider answers with record type T ("imagePlaneModule" for ImagePlaneModuleMetadata).
template <typename T>
constexpr const char* moduleTypeKey() noexcept
{
    // The check sits here and not in moduleIndex, which still compiles for a foreign type and
    // yields the out-of-range 21.
    static_assert(moduleIndex<T> < moduleTypeKeys.size(), "not a metadata module record");
    return moduleTypeKeys[moduleIndex<T>];
}

// The key array takes its size from the variant, so a forgotten key would compile and leave a null
// pointer at the end. The count makes anyone who adds a record stop here, and the checks below
// catch a shift between the two lists; a swap of two other keys would still pass.
static_assert(std::variant_size_v<ModuleMetadata> == 21);
static_assert(moduleIndex<OverlayPlaneModuleMetadata> == 13);
static_assert(moduleIndex<ScalingModuleMetadata> == 16);
static_assert(std::string_view(moduleTypeKey<OverlayPlaneModuleMetadata>()) == "overlayPlaneModule");
static_assert(std::string_view(moduleTypeKey<ScalingModuleMetadata>()) == "scalingModule");
static_assert(std::string_view(moduleTypeKey<InstanceModuleMetadata>()) == "instance");

} // namespace data::dicom
