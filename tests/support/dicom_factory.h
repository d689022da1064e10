#pragma once

// Writes real DICOM files (preamble and file meta information) through GDCM for tests, and keeps the pixel
// values it wrote so tests can compare decoded pixels with them.
//
// One options struct describes every kind of file; the *Options() builders give
// ready-made starting points (CT, oblique CT, MR, multi-frame, enhanced
// multi-frame, NM RECON TOMO, PET, MONOCHROME1, RGB, 8-bit) that a test adjusts
// field by field before calling writeDicomImage() or writeDicomSeries().

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmTag.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velmora::test {

// Transfer syntax UIDs the viewer reads.
namespace ts {
inline constexpr const char* ImplicitVrLittleEndian = "1.2.840.10008.1.2";
inline constexpr const char* ExplicitVrLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr const char* ExplicitVrBigEndian = "1.2.840.10008.1.2.2";
inline constexpr const char* JpegBaseline = "1.2.840.10008.1.2.4.50";          // 8-bit greyscale only, lossy
inline constexpr const char* JpegLossless = "1.2.840.10008.1.2.4.57";          // process 14
inline constexpr const char* JpegLosslessSV1 = "1.2.840.10008.1.2.4.70";       // process 14, selection value 1
inline constexpr const char* JpegLsLossless = "1.2.840.10008.1.2.4.80";
inline constexpr const char* JpegLsNearLossless = "1.2.840.10008.1.2.4.81";    // lossy within nearLosslessError
inline constexpr const char* Rle = "1.2.840.10008.1.2.5";
} // namespace ts

// The compressed syntaxes above, in that order.
QStringList compressedTransferSyntaxes();
bool isLossyTransferSyntax(const QString& uid);

enum class Photometric { Monochrome1, Monochrome2, Rgb };

// PET attributes written when DicomImageOptions::pet is set.
struct PetAttributes {
    QString units = QStringLiteral("BQML");                  // (0054,1001): BQML, CNTS, GML ...
    QString correctedImage = QStringLiteral("ATTN\\DECY");   // (0028,0051), backslash-separated
    QString decayCorrection = QStringLiteral("START");       // (0054,1102)
    QString radiopharmaceutical = QStringLiteral("Fluorodeoxyglucose"); // (0018,0031) in the item
    std::optional<QString> radiopharmaceuticalStartTime = QStringLiteral("090000");  // (0018,1072) TM
    std::optional<QString> radiopharmaceuticalStartDateTime;                         // (0018,1078) DT
    std::optional<double> radionuclideTotalDose = 370000000.0; // (0018,1074) Bq
    std::optional<double> radionuclideHalfLife = 6586.2;       // (0018,1075) s
    std::optional<double> frameReferenceTime;                  // (0054,1300) ms
    std::optional<double> actualFrameDuration;                 // (0018,1242) ms
    // Philips private group 7053 (creator "Philips PET Private Group"); mostly with CNTS.
    std::optional<double> philipsSuvScaleFactor;                 // (7053,1000)
    std::optional<double> philipsActivityConcentrationScaleFactor; // (7053,1009)
};

// Everything one file is made from. A std::nullopt or empty value leaves the
// attribute out of the file.
struct DicomImageOptions {
    // Pixel layout.
    int rows = 16;
    int columns = 16;
    int frames = 1;            // > 1 writes Number of Frames (0028,0008)
    int bitsAllocated = 16;    // 8 or 16
    int bitsStored = 16;       // High Bit is bitsStored - 1
    bool pixelSigned = true;   // Pixel Representation
    Photometric photometric = Photometric::Monochrome2;
    int planarConfiguration = 0; // RGB only: 0 interleaved, 1 planes
    QString transferSyntaxUid = QString::fromLatin1(ts::ExplicitVrLittleEndian);
    int nearLosslessError = 2;   // JPEG-LS near-lossless NEAR parameter
    // Sample values, interleaved (frame, row, column, sample); empty = a fixed
    // pattern that depends on patternSeed. Must fit bitsStored and signedness.
    std::vector<int32_t> pixelValues;
    int patternSeed = 0;

    // Geometry. For frames > 1 frame k sits at imagePositionPatient + k *
    // frameSpacing along the orientation's normal (enhanced and NM files).
    std::optional<std::array<double, 3>> imagePositionPatient = std::array<double, 3>{-20.0, -30.0, 10.0};
    std::optional<std::array<double, 6>> imageOrientationPatient = std::array<double, 6>{1, 0, 0, 0, 1, 0};
    std::optional<std::array<double, 2>> pixelSpacing = std::array<double, 2>{0.8, 0.6}; // row, column spacing
    std::optional<double> sliceThickness = 2.5;
    std::optional<double> spacingBetweenSlices;
    double frameSpacing = 2.5;

    // Modality LUT and VOI.
    std::optional<double> rescaleSlope = 1.0;
    std::optional<double> rescaleIntercept = -1024.0;
    QString rescaleType;
    std::optional<double> windowCenter = 40.0;
    std::optional<double> windowWidth = 400.0;

    // Identification. Empty UIDs are generated; writeDicomSeries shares the
    // study, series and frame-of-reference UIDs across its files.
    QString modality = QStringLiteral("CT");
    QString sopClassUid; // empty: chosen from modality, frames and enhancedFunctionalGroups
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString sopInstanceUid;
    QString frameOfReferenceUid;
    int instanceNumber = 1;
    int seriesNumber = 1;
    QStringList imageType = {QStringLiteral("ORIGINAL"), QStringLiteral("PRIMARY"), QStringLiteral("AXIAL")};
    QString studyDescription = QStringLiteral("Factory study");
    QString seriesDescription = QStringLiteral("Factory series");
    QString studyDate = QStringLiteral("20240102");
    QString studyTime = QStringLiteral("101500");
    QString seriesDate = QStringLiteral("20240102");
    QString seriesTime = QStringLiteral("100000");
    QString acquisitionDate = QStringLiteral("20240102");
    QString acquisitionTime = QStringLiteral("100000");

    // Patient.
    QString patientName = QStringLiteral("Test^Patient");
    QString patientId = QStringLiteral("VM0001");
    QString patientSex = QStringLiteral("M");
    QString patientAge = QStringLiteral("045Y");
    QString patientBirthDate = QStringLiteral("19790101");
    std::optional<double> patientWeight = 70.0; // kg
    std::optional<double> patientSize = 1.75;   // m

    // Texts are written as UTF-8 when this is "ISO_IR 192", else as Latin-1.
    QString specificCharacterSet;

    // Enhanced multi-frame: geometry, rescale and window go into the Shared and
    // Per-frame Functional Groups sequences instead of the top level; frame k's
    // window centre is windowCenter + 10 k.
    bool enhancedFunctionalGroups = false;
    // NM: position and orientation go into the first Detector Information
    // Sequence item instead of the top level.
    bool geometryInDetectorInformation = false;

    std::optional<PetAttributes> pet;

    // Inserted last, replacing elements of the same tag.
    std::vector<gdcm::DataElement> extraElements;
    std::vector<gdcm::Tag> removedTags;
    // Runs on the finished data set just before writing.
    std::function<void(gdcm::DataSet&)> editDataSet;
};

// A written file and what went into it.
struct DicomFile {
    QString path;
    QString transferSyntaxUid;
    QString studyInstanceUid;
    QString seriesInstanceUid;
    QString sopInstanceUid;
    QString frameOfReferenceUid;
    int instanceNumber = 1;
    int rows = 0;
    int columns = 0;
    int frames = 1;
    int samplesPerPixel = 1;
    int bitsAllocated = 16;
    bool pixelSigned = true;
    // As written into the file. RLE stores colour planes as separate segments, so
    // an RGB RLE file says 1, while GDCM's decoder hands back interleaved samples.
    int planarConfiguration = 0;
    double rescaleSlope = 1.0;
    double rescaleIntercept = 0.0;
    // Sample values, interleaved (frame, row, column, sample), as written.
    std::vector<int32_t> values;
    // The uncompressed pixel bytes in host (little-endian) order and in the
    // file's planar configuration: what GDCM's decoder gives back for a lossless file.
    QByteArray pixelBytes;
    // Position of every frame (frames > 1: along the normal by frameSpacing).
    std::vector<std::array<double, 3>> framePositions;
    // Orientation and spacing as written (missing ones stay nullopt).
    std::optional<std::array<double, 6>> imageOrientationPatient;
    std::optional<std::array<double, 2>> pixelSpacing;

    int32_t valueAt(int frame, int row, int column, int sample = 0) const;
    double modalityValueAt(int frame, int row, int column) const; // value * slope + intercept
    QByteArray frameBytes(int frame) const;                       // one frame of pixelBytes
    qsizetype frameByteCount() const;
};

// Writes one file into folder (created when missing). Throws std::runtime_error
// when GDCM cannot write or compress it.
DicomFile writeDicomImage(const QString& folder, const QString& fileName, const DicomImageOptions& options);

// Writes `slices` files named "<namePrefix>_001.dcm" ... . Slice i sits at the
// first position plus i * sliceSpacing along the normal (sliceThickness when
// sliceSpacing is not positive), has instance number i + 1, its own SOP UID and
// pattern seed; perSlice may change anything else before each file is written.
std::vector<DicomFile> writeDicomSeries(const QString& folder, const DicomImageOptions& first, int slices,
                                        double sliceSpacing = 0.0, const QString& namePrefix = QStringLiteral("slice"),
                                        const std::function<void(int, DicomImageOptions&)>& perSlice = {});

// The same pixels in another transfer syntax (file written as writeDicomImage does).
DicomFile writeDicomImageAs(const QString& folder, const QString& fileName, DicomImageOptions options,
                            const QString& transferSyntaxUid);

// The same pixels in every transfer syntax the viewer reads: explicit and
// implicit little endian, explicit big endian and each compressed syntax (JPEG
// baseline only for 8-bit greyscale). Files are named "<namePrefix>_<uid>.dcm".
std::vector<DicomFile> writeEveryTransferSyntax(const QString& folder, const DicomImageOptions& options,
                                                const QString& namePrefix = QStringLiteral("ts"));

// Starting points.
DicomImageOptions ctOptions();                       // 16x16, signed 16-bit, slope 1, intercept -1024, W 400/C 40
DicomImageOptions obliqueCtOptions();                // CT rotated 30 degrees about z and 20 about x
DicomImageOptions mrOptions();                       // unsigned 16-bit (12 stored), no rescale
DicomImageOptions multiFrameOptions(int frames = 4); // CT pixels with Number of Frames
DicomImageOptions enhancedCtOptions(int frames = 4); // Enhanced CT with functional groups
DicomImageOptions nmReconTomoOptions(int frames = 4); // NM, Image Type ...\RECON TOMO, Detector Information
DicomImageOptions petOptions(const QString& units = QStringLiteral("BQML")); // PT with radiopharmaceutical data
DicomImageOptions monochrome1Options();              // CR-like, unsigned 12-bit in 16, MONOCHROME1
DicomImageOptions rgbOptions(int planarConfiguration = 0); // secondary capture, 8-bit RGB
DicomImageOptions eightBitOptions();                 // unsigned 8-bit grey, for JPEG baseline

// Convenience writers.
std::vector<DicomFile> writeCtSeries(const QString& folder, int slices = 3, const QString& namePrefix = QStringLiteral("ct"));
std::vector<DicomFile> writeObliqueSeries(const QString& folder, int slices = 3);
// Acquired sagittally: rows along +y (anterior to posterior), columns along -z, slices along +x.
std::vector<DicomFile> writeSagittalSeries(const QString& folder, int slices = 3);
std::vector<DicomFile> writeMrSeries(const QString& folder, int slices = 3);
// PET series: acquisition time of slice i is 100000 + i seconds.
std::vector<DicomFile> writePetSeries(const QString& folder, const PetAttributes& pet, int slices = 3);

// Element helpers for DicomImageOptions::extraElements and editDataSet. Text is
// padded to even length (UI with NUL, other VRs with a space).
gdcm::DataElement textElement(uint16_t group, uint16_t element, const char* vr, const QByteArray& bytes);
gdcm::DataElement usElement(uint16_t group, uint16_t element, const std::vector<uint16_t>& values);
gdcm::DataElement ssElement(uint16_t group, uint16_t element, const std::vector<int16_t>& values);
gdcm::DataElement ulElement(uint16_t group, uint16_t element, const std::vector<uint32_t>& values);
gdcm::DataElement slElement(uint16_t group, uint16_t element, const std::vector<int32_t>& values);
gdcm::DataElement flElement(uint16_t group, uint16_t element, const std::vector<float>& values);
gdcm::DataElement fdElement(uint16_t group, uint16_t element, const std::vector<double>& values);
gdcm::DataElement sequenceElement(uint16_t group, uint16_t element, const std::vector<gdcm::DataSet>& items);
// DS text of numbers joined by backslashes.
QByteArray decimalString(const std::vector<double>& values);

QString generateUid();

} // namespace velmora::test
