/*
 * Holds the values of a described image until the metadata service has them mapped to a DICOM data
 * set. ImageDto is the root, and its lists of item structs stand for DICOM sequences, one entry
 * per item. Nothing here parses or checks a value: many numbers stay as the text the source gave.
 * An optional can tell a missing value from a zero or empty one, whereas a plain member starts at
 * 0 or empty and cannot.
 */
#pragma once

// One DICOM image described field by field (identifiers, geometry, pixel
// description, display values, PET attributes, per-frame groups and a few
// sequences), for sources that describe images instead of handing over files.
// Plain value types.

#include "data/dicom/calculate_suv/calculate_suv.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <optional>

namespace services::models {

struct PixelMeasuresDto {
    // The distance between rows comes first, then the distance between columns, in mm; swapping
    // them distorts images whose pixels are not square.
    QList<QString> pixelSpacing;          // (0028,0030)
    std::optional<QString> sliceThickness; // (0018,0050)
};

struct FrameContentDto {
    std::optional<QString> frameAcquisitionDateTime; // (0018,9074)
    std::optional<QString> frameReferenceDateTime;   // (0018,9151)
    std::optional<QString> frameAcquisitionDuration; // (0018,9220)
    std::optional<QString> stackId;                  // (0020,9056)
    std::optional<QString> inStackPositionNumber;    // (0020,9057)
    std::optional<QString> temporalPositionIndex;    // (0020,9128)
    std::optional<QString> frameAcquisitionNumber;   // (0020,9156)
    // One index per dimension, in the order in which the image declares its dimensions, so entries
    // must not be sorted or dropped.
    QList<QString> dimensionIndexValues;             // (0020,9157)
};

struct MrImageFrameTypeDto {
    QList<QString> frameType;                               // (0008,9007)
    std::optional<QString> pixelPresentation;               // (0008,9205)
    std::optional<QString> volumetricProperties;            // (0008,9206)
    std::optional<QString> volumeBasedCalculationTechnique; // (0008,9207)
    std::optional<QString> complexImageComponent;           // (0008,9208)
    std::optional<QString> acquisitionContrast;             // (0008,9209)
};

struct FrameVoiLutDto {
    // Center and width work as a pair. With the default linear function, center 40 and width 400
    // show the values from -160 to 239.
    std::optional<QString> windowCenter;   // (0028,1050)
    std::optional<QString> windowWidth;    // (0028,1051)
    std::optional<QString> voiLUTFunction; // (0028,1056)
};

struct PixelValueTransformationDto {
    // Output is stored value times slope plus intercept: 1000 with slope 1 and intercept -1024
    // gives -24.
    std::optional<QString> rescaleIntercept; // (0028,1052)
    std::optional<QString> rescaleSlope;     // (0028,1053)
    std::optional<QString> rescaleType;      // (0028,1054)
};

// One item of the Per-frame Functional Groups Sequence (5200,9230).
struct PerFrameFunctionalGroupsSequenceItemDto {
    QList<PixelMeasuresDto> pixelMeasures;                 // (0028,9110)
    // The outer list has one entry per sequence item, the inner one the x, y and z of that item's
    // position.
    QList<QList<QString>> planePositions;                  // (0020,9113) of (0020,0032)
    // Six direction cosines per item: three along the row, then three along the column.
    QList<QList<QString>> planeOrientations;               // (0020,9116) of (0020,0037)
    QList<FrameContentDto> frameContents;                  // (0020,9111)
    // The entry itself may be absent: a list with one empty optional is an item without an echo
    // time, while an empty list means no item.
    QList<std::optional<QString>> effectiveEchoTimes;      // (0018,9114) of (0018,9082)
    QList<std::optional<QString>> numbersOfAverages;       // (0018,9119) of (0018,0083)
    QList<MrImageFrameTypeDto> mrImageFrameTypes;          // (0018,9226)
    QList<FrameVoiLutDto> frameVoiLuts;                    // (0028,9132)
    QList<PixelValueTransformationDto> pixelValueTransformations; // (0028,9145)
    // Starts as JSON null, not as an empty object.
    nlohmann::json extra;                                  // source-specific; not mapped
};

// One item of the Radiopharmaceutical Information Sequence (0054,0016).
struct RadiopharmaceuticalInformationDto {
    // Starts at 0, so code that divides by the half-life has to test for it first.
    double radionuclideHalfLife = 0;  // (0018,1075) s
    // In Bq, not MBq: an injection of 370 MBq is 370000000.
    double radionuclideTotalDose = 0; // (0018,1074) Bq
    // DICOM keeps this as a time of day, so the number needs converting: 45000000 ms is 12:30:00
    // UTC on the first day of the epoch.
    std::optional<double> radiopharmaceuticalStartTime;     // (0018,1072), ms since the epoch
    // Unlike the time alone, this keeps its day when written as DICOM text, which matters when
    // injection and scan lie on either side of midnight.
    std::optional<double> radiopharmaceuticalStartDateTime; // (0018,1078), ms since the epoch
};

// One item of the Detector Information Sequence (0054,0022).
struct DetectorInformationDto {
    // An absent list and a present but empty one are different states here.
    std::optional<QList<double>> tag00540030Values;
    std::optional<double> tag00540023Value;
    std::optional<QList<double>> fieldOfViewDimensions; // (0018,1149)
    std::optional<QString> collimatorGridName;          // (0018,1180)
    std::optional<QString> collimatorType;              // (0018,1181)
    std::optional<double> focalDistance;                // (0018,1182)
    std::optional<QList<double>> xFocusCenter;          // (0018,1183)
    std::optional<QList<double>> yFocusCenter;          // (0018,1184)
    // Position and orientation belong to the single detector, as nuclear medicine images can carry
    // their geometry here and not at the top level.
    std::optional<QList<double>> imagePositionPatient;  // (0020,0032)
    std::optional<QList<double>> imageOrientationPatient; // (0020,0037)
    std::optional<QList<double>> tag00181034Values;
    std::optional<double> startAngle;                   // (0054,0200)
};

// One item of the Real World Value Mapping Sequence (0040,9096).
struct RealWorldValueMappingDto {
    // The mapping holds for stored values from the first to the last, both included. Within it the
    // real value is stored value times slope plus intercept: 100 with slope 0.5 and intercept 10
    // gives 60.
    std::optional<QString> firstValueMapped;        // (0040,9216)
    std::optional<QString> lastValueMapped;         // (0040,9211)
    std::optional<QString> realWorldValueSlope;     // (0040,9225)
    std::optional<QString> realWorldValueIntercept; // (0040,9224)
    std::optional<QString> lutLabel;                // (0040,9210)
    std::optional<QString> lutExplanation;          // (0028,3003)
    std::optional<QString> unmappedTextA;           // source-specific; not mapped
    std::optional<QString> unmappedTextB;           // source-specific; not mapped
};

// One item of the Sequence of Ultrasound Regions (0018,6011).
struct UltrasoundRegionDto {
    std::optional<qint32> regionSpatialFormat;     // (0018,6012)
    std::optional<qint32> regionDataType;          // (0018,6014)
    std::optional<qint32> regionFlags;             // (0018,6016)
    // The corners are pixel positions in the whole image, and both corners belong to the region.
    std::optional<qint32> regionLocationMinX0;     // (0018,6018)
    std::optional<qint32> regionLocationMinY0;     // (0018,601A)
    std::optional<qint32> regionLocationMaxX1;     // (0018,601C)
    std::optional<qint32> regionLocationMaxY1;     // (0018,601E)
    // Counted from the region's top left corner, not the image's, and signed because it may lie
    // outside the region.
    std::optional<qint32> referencePixelX0;        // (0018,6020)
    std::optional<qint32> referencePixelY0;        // (0018,6022)
    std::optional<qint32> physicalUnitsXDirection; // (0018,6024)
    std::optional<qint32> physicalUnitsYDirection; // (0018,6026)
    std::optional<double> referencePixelPhysicalValueX; // (0018,6028)
    std::optional<double> referencePixelPhysicalValueY; // (0018,602A)
    // Physical size of one pixel step, in the unit that the direction's unit code names. With code
    // 3 (cm) and 0.01, 200 pixels are 2 cm.
    std::optional<double> physicalDeltaX;               // (0018,602C)
    std::optional<double> physicalDeltaY;               // (0018,602E)
    std::optional<double> dopplerCorrectionAngle;       // (0018,6034)
};

// Dates and times given as long long are either written out (yyyymmdd, hhmmss)
// or milliseconds since the epoch; 0 means absent.
struct ImageDto {
    int imageIndex = 0; // source-specific; not mapped
    QList<QString> imageType;
    QList<QString> imageOrientationPatient;
    QList<QString> imagePositionPatient;
    QList<QString> pixelSpacing;
    // Entries keep the JSON type the source sent, so a reader has to check for number or text.
    QList<nlohmann::json> imagerPixelSpacing;
    QString sopClassUID;
    QString pixelSpacingCalibrationType;
    QString pixelSpacingCalibrationDescription;
    double estimatedRadiographicMagnificationFactor = 0;
    std::optional<QString> unmappedTextA; // source-specific; not mapped
    std::optional<QString> unmappedTextB; // source-specific; not mapped
    QString frameOfReferenceUID;
    QString sliceThickness;
    QString spacingBetweenSlices;
    QString sliceLocation;
    int samplesPerPixel = 0;
    QString photometricInterpretation;
    // The three bit fields must agree: 12-bit values in 16-bit cells have 16 allocated, 12 stored
    // and high bit 11.
    int bitsAllocated = 0;
    int bitsStored = 0;
    int highBit = 0;
    // 0 means unsigned and 1 two's complement, so 12 stored bits span 0 to 4095 or -2048 to 2047.
    int pixelRepresentation = 0;
    QString planarConfiguration;
    QString pixelAspectRatio;
    QString smallestPixelValue;
    QString largestPixelValue;
    QString windowCenter;
    QString windowWidth;
    QString voiLUTFunction;
    QString rescaleIntercept;
    QString rescaleSlope;
    QString rescaleType;
    QString modality;
    QString seriesInstanceUID;
    QString seriesNumber;
    QString seriesDescription;
    QString studyInstanceUID;
    // Size can tell the two forms apart: a written date has eight digits, and as milliseconds that
    // is less than 28 hours after the epoch.
    long long seriesDate = 0;
    // As a number the written form loses its leading zeros: 93005 is 09:30:05 and needs padding to
    // six digits.
    long long seriesTime = 0;
    QString sopInstanceUID;
    QString instanceNumber;
    int numberOfFrames = 0;
    // A descriptor is three numbers: entry count, first stored value mapped and bits per entry.
    // 256, 0, 16 is a table of 256 entries starting at 0. A count of 0 stands for 65536.
    nlohmann::json redPaletteColorLookupTableDescriptor;
    nlohmann::json redPaletteColorLookupTableData;
    nlohmann::json greenPaletteColorLookupTableDescriptor;
    nlohmann::json greenPaletteColorLookupTableData;
    nlohmann::json bluePaletteColorLookupTableDescriptor;
    nlohmann::json bluePaletteColorLookupTableData;
    nlohmann::json paletteColorLookupTableUID;
    // Items follow frame order, so the position in the list is what ties an item to its frame.
    QList<PerFrameFunctionalGroupsSequenceItemDto> perFrameFunctionalGroups;
    QList<UltrasoundRegionDto> ultrasoundRegions;
    // The metadata service skips an image whose URL yields no id, so none of its other fields
    // reach the store.
    QString storageUrl; // makes the "wadors:" image id
    int rows = 0;
    int columns = 0;
    QList<QString> correctedImage;
    QString units;
    QList<RadiopharmaceuticalInformationDto> radiopharmaceuticalInformation;
    QList<DetectorInformationDto> detectorInformation;
    QList<RealWorldValueMappingDto> realWorldValueMappings;
    QString decayCorrection;
    // A missing weight reads as 0 here, while a missing patientSize is an empty optional.
    // Body-weight SUV scales with it: 5000 Bq/ml at 70 kg and a decayed dose of 370000000 Bq gives
    // about 0.95.
    double patientWeight = 0; // kg
    long long acquisitionDate = 0;
    long long acquisitionTime = 0;
    // The SUV calculation header is included for this type.
    std::optional<data::dicom::calculate_suv::PhilipsPetPrivateGroup> philipsPetPrivateGroup; // not mapped
    std::optional<double> gePrivatePostInjectionDateTime; // ms since the epoch; not mapped
    // Milliseconds as text, counted from the series' own reference time and not from the epoch.
    std::optional<QString> frameReferenceTime;  // (0054,1300)
    std::optional<QString> actualFrameDuration; // (0018,1242)
    QString studyDescription;
    // Text, unlike the numeric series and acquisition dates, so the rule about written-out numbers
    // and milliseconds does not apply.
    QString studyDate;
    QString studyTime;
    // In metres, so 1.75 and not 175.
    std::optional<double> patientSize; // m
    std::optional<QString> patientSex;
};

} // namespace services::models
