#pragma once

// PET standardised uptake value factors of one series. Pure functions: no files,
// no state; callable from any thread.

#include <QList>
#include <QString>

#include <optional>

namespace data::dicom::calculate_suv {

// Philips private values of group 7053.
struct PhilipsPetPrivateGroup {
    std::optional<double> suvScaleFactor;                   // (7053,1000)
    std::optional<double> activityConcentrationScaleFactor; // (7053,1009)
};

// PET attributes of one instance, in the units of the DICOM attributes.
struct InstanceMetadata {
    QString correctedImage;           // (0028,0051) values joined with a backslash
    QString units;                    // (0054,1001)
    double radionuclideHalfLife = 0;  // (0018,1075) s; 0 when absent
    double radionuclideTotalDose = 0; // (0018,1074) Bq; 0 when absent
    QString decayCorrection;          // (0054,1102)
    double patientWeight = 0;         // (0010,1030) kg; 0 when absent
    QString seriesDate;               // DA
    QString seriesTime;               // TM
    QString acquisitionDate;          // DA
    QString acquisitionTime;          // TM
    std::optional<QString> radiopharmaceuticalStartTime;     // (0018,1072) TM
    std::optional<QString> radiopharmaceuticalStartDateTime; // (0018,1078) DT
    std::optional<PhilipsPetPrivateGroup> philipsPetPrivateGroup;
    std::optional<QString> gePrivatePostInjectionDateTime;   // (0009,100D) DT
    std::optional<double> frameReferenceTime;  // (0054,1300) ms; not used by the calculation
    std::optional<double> actualFrameDuration; // (0018,1242) ms; not used by the calculation
    std::optional<double> patientSize;         // (0010,1020) m
    std::optional<QString> patientSex;         // (0010,0040)
};

// Multipliers from stored activity to SUV for one instance.
struct ScalingFactorResult {
    double suvBodyWeightFactor = 0;
    std::optional<double> suvLeanBodyMassJamesFactor;         // size and sex known
    std::optional<double> suvLeanBodyMassJanmahasatianFactor; // size and sex known
    std::optional<double> suvBodySurfaceAreaFactor;           // size known
};

// One result per instance, in input order. Date-times are local time; offsets in
// DT texts are ignored. Throws std::runtime_error; never returns partial results.
QList<ScalingFactorResult> calculateSUVScalingFactors(const QList<InstanceMetadata>& instances);

} // namespace data::dicom::calculate_suv
