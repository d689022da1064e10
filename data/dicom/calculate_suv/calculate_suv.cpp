/*
 * Works out, for one PET series, the multipliers that turn stored pixel values into SUV. The
 * series attributes are checked first; then the series, acquisition and injection times are
 * reduced to one decay time, which gives the dose left at scan time. Its reciprocal, the decay
 * factor, is combined with body weight, lean body mass or body surface area. Bad input leaves
 * through an exception raised by one helper, and the result list is filled only after the last
 * check.
 */
#include "data/dicom/calculate_suv/calculate_suv.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <cmath>
#include <stdexcept>

namespace data::dicom::calculate_suv {

namespace {

// Being noreturn lets callers go on without an else: what follows a failed check can rely on the
// condition it tested.
[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

// Text that is not a number gives 0. As a year, month or day that makes the QDate invalid and so
// is rejected, while as a part of a time it counts as zero.
int toIntOrZero(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// DA text + TM text to one local date-time; the names only go into messages.
QDateTime combineDateTime(const QString& date, const QString& time, const QString& dateFieldName,
                          const QString& timeFieldName)
{
    if (date.size() != 8)
        fail(QStringLiteral("invalid DA '%1'").arg(date));
    // QDate also checks the calendar: 20240229 passes, 20230229 throws.
    const QDate day(toIntOrZero(date.mid(0, 4)), toIntOrZero(date.mid(4, 2)), toIntOrZero(date.mid(6, 2)));
    if (!day.isValid())
        fail(QStringLiteral("invalid DA '%1'").arg(date));

    const QString badTime = QStringLiteral("invalid TM field %1: '%2'").arg(timeFieldName, time);
    if (time.size() < 2)
        fail(badTime);
    const int hours = toIntOrZero(time.mid(0, 2));
    // Minutes and seconds count only when both of their digits are there, so "0930" is 09:30:00
    // and "09304" is 09:30:00 as well.
    const int minutes = time.size() > 3 ? toIntOrZero(time.mid(2, 2)) : 0;
    const int seconds = time.size() > 5 ? toIntOrZero(time.mid(4, 2)) : 0;
    int milliseconds = 0;
    const qsizetype dot = time.indexOf(QLatin1Char('.'));
    if (dot >= 0) {
        // Padding on the right keeps the place value: ".5" becomes "500000" and gives 500 ms, not
        // 5. Digits past the third are cut, not rounded, so ".123956" gives 123 ms.
        const QString fraction = time.mid(dot + 1, 6).leftJustified(6, QLatin1Char('0'), true);
        milliseconds = toIntOrZero(fraction.left(3));
    }
    // QTime takes seconds up to 59, so a leap second such as "235960" is rejected.
    if (!QTime::isValid(hours, minutes, seconds, milliseconds))
        fail(badTime);

    // Qt 6.4 has no transition resolution argument; Qt::LocalTime behaves as the
    // default resolution outside daylight-saving gaps.
    const QDateTime result(day, QTime(hours, minutes, seconds, milliseconds), Qt::LocalTime);
    if (!result.isValid())
        fail(QStringLiteral("invalid DICOM date time fields %1/%2").arg(dateFieldName, timeFieldName));
    return result;
}

// The first eight characters are read as the date and the rest as the time. A date alone passes
// the length check here but still throws in combineDateTime, which needs at least the hours.
QDateTime parseDT(const QString& dateTime, const QString& fieldName)
{
    if (dateTime.size() < 8)
        fail(QStringLiteral("invalid DT field %1: dateTime not defined.").arg(fieldName));
    return combineDateTime(dateTime.left(8), dateTime.mid(8), fieldName, fieldName);
}

// Numbers are compared exactly, and an absent optional equals only another absent one. The
// injection times and the GE date-time are not compared; the calculation takes them from the first
// instance.
bool sameSeries(const InstanceMetadata& a, const InstanceMetadata& b)
{
    return a.units == b.units && a.correctedImage == b.correctedImage && a.patientWeight == b.patientWeight
        && a.patientSex == b.patientSex && a.patientSize == b.patientSize
        && a.radionuclideHalfLife == b.radionuclideHalfLife && a.radionuclideTotalDose == b.radionuclideTotalDose
        && a.decayCorrection == b.decayCorrection && a.seriesDate == b.seriesDate && a.seriesTime == b.seriesTime;
}

bool isBlank(const std::optional<QString>& text)
{
    return !text || text->trimmed().isEmpty();
}

} // namespace

QList<ScalingFactorResult> calculateSUVScalingFactors(const QList<InstanceMetadata>& instances)
{
    if (instances.isEmpty())
        return {};
    const InstanceMetadata& first = instances.first();

    // A substring search, so the order of the joined values does not matter. Testing the first
    // instance is enough because the loop below requires the same text in the others.
    if (!first.correctedImage.contains(QLatin1String("ATTN")) || !first.correctedImage.contains(QLatin1String("DECY")))
        fail(QStringLiteral("CorrectedImage must contain \"ATTN\" and \"DECY\": %1").arg(first.correctedImage));

    for (const InstanceMetadata& instance : instances) {
        if (!sameSeries(first, instance))
            fail(QStringLiteral("The set of instances does not appear to come from one Series. Every instance must "
                                "have identical values for series-level metadata properties"));
    }

    // 0 stands for an absent attribute. A zero dose or half-life would also end up as a divisor in
    // the decay formula.
    if (first.patientWeight == 0)
        fail(QStringLiteral("PatientWeight value is missing. It is not possible to calculate the SUV factors"));
    if (first.radionuclideTotalDose == 0)
        fail(QStringLiteral("calculateDecayCorrection : RadionuclideTotalDose value not found."));
    if (first.radionuclideHalfLife == 0)
        fail(QStringLiteral("calculateDecayCorrection : RadionuclideHalfLife value not found."));

    const QDateTime seriesDateTime =
        combineDateTime(first.seriesDate, first.seriesTime, QStringLiteral("seriesDate"), QStringLiteral("seriesTime"));

    // Starting value later than any date the check after the loop accepts; if no acquisition lies
    // before it, that check throws.
    QDateTime earliestAcquisition(QDate(3000, 1, 1), QTime(0, 0), Qt::LocalTime);
    for (const InstanceMetadata& instance : instances) {
        const QDateTime acquisition = combineDateTime(instance.acquisitionDate, instance.acquisitionTime,
                                                      QStringLiteral("acquisitionDate"),
                                                      QStringLiteral("acquisitionTime"));
        if (acquisition < earliestAcquisition)
            earliestAcquisition = acquisition;
    }
    if (!earliestAcquisition.isValid() || earliestAcquisition.date().year() > 2999)
        fail(QStringLiteral("Earliest acquisition time or date could not be parsed."));

    QDateTime scanTime;
    // The series time counts as scan time only if no acquisition came before it. With acquisitions
    // at 10:00 and 10:03, a series time of 09:58 is used as it is, while 10:05 gives way to the GE
    // date-time or, without one, to 10:00.
    if (seriesDateTime <= earliestAcquisition)
        scanTime = seriesDateTime;
    else if (first.gePrivatePostInjectionDateTime)
        scanTime = parseDT(*first.gePrivatePostInjectionDateTime, QStringLiteral("gePrivatePostInjectionDateTime"));
    else
        scanTime = earliestAcquisition;

    QDateTime startTime;
    // The full date-time is preferred because it carries its own date. A time alone borrows the
    // series date, which assumes injection and series on the same day.
    if (!isBlank(first.radiopharmaceuticalStartDateTime)) {
        startTime = parseDT(*first.radiopharmaceuticalStartDateTime, QStringLiteral("radiopharmaceuticalStartDateTime"));
    } else if (!isBlank(first.radiopharmaceuticalStartTime) && !first.seriesDate.trimmed().isEmpty()) {
        startTime = combineDateTime(first.seriesDate, *first.radiopharmaceuticalStartTime, QStringLiteral("seriesDate"),
                                    QStringLiteral("radiopharmaceuticalStartTime"));
    } else {
        fail(QStringLiteral("Invalid SUV start time input"));
    }

    // One scan time for the whole series, so every instance decays by the same amount.
    const double decayTimeSeconds = double(startTime.msecsTo(scanTime)) / 1000.0;
    if (decayTimeSeconds < 0)
        fail(QStringLiteral("Decay time cannot be less than zero"));
    // The dose halves with each half-life: 400 MBq after 6000 s with a half-life of 6000 s leaves
    // 2e8 Bq, so decayFactor is 5e-9.
    const double decayedDose =
        first.radionuclideTotalDose * std::pow(2.0, -decayTimeSeconds / first.radionuclideHalfLife);
    const double decayFactor = 1.0 / decayedDose;

    const double weightKg = first.patientWeight;
    QList<double> bodyWeightFactors;
    bodyWeightFactors.reserve(instances.size());
    // The factor 1000 turns kilograms into grams. With a decayFactor of 5e-9 and 70 kg each
    // instance gets 3.5e-4.
    if (first.units == QLatin1String("BQML")) {
        for (qsizetype i = 0; i < instances.size(); ++i)
            bodyWeightFactors.append(decayFactor * weightKg * 1000.0);
    } else if (first.units == QLatin1String("CNTS")) {
        // Both flags must hold for the whole series, and they exclude each other: one needs
        // suvScaleFactor present, the other needs it absent. A mix of the two kinds, or a factor
        // of 0, clears both and throws. They also guarantee that the optionals dereferenced below
        // hold values.
        bool allSuvScale = true;
        bool allActivityOnly = true;
        for (const InstanceMetadata& instance : instances) {
            const auto& philips = instance.philipsPetPrivateGroup;
            if (!philips || !philips->suvScaleFactor || *philips->suvScaleFactor == 0)
                allSuvScale = false;
            if (!philips || philips->suvScaleFactor || !philips->activityConcentrationScaleFactor
                || *philips->activityConcentrationScaleFactor == 0)
                allActivityOnly = false;
        }
        // The Philips SUV factor leads straight to SUV, so neither dose nor weight enters. The
        // activity factor only leads to a concentration and takes the same path as BQML
        // afterwards.
        if (allSuvScale) {
            for (const InstanceMetadata& instance : instances)
                bodyWeightFactors.append(*instance.philipsPetPrivateGroup->suvScaleFactor);
        } else if (allActivityOnly) {
            for (const InstanceMetadata& instance : instances)
                bodyWeightFactors.append(decayFactor * *instance.philipsPetPrivateGroup->activityConcentrationScaleFactor
                                         * weightKg * 1000.0);
        } else {
            fail(QStringLiteral("Units are in CNTS, but PhilipsPETPrivateGroup has invalid values"));
        }
    } else if (first.units == QLatin1String("GML")) {
        // Pixel values in g/mL are taken as body weight SUV already.
        for (qsizetype i = 0; i < instances.size(); ++i)
            bodyWeightFactors.append(1.0);
    } else {
        fail(QStringLiteral("Units has an invalid value: %1").arg(first.units));
    }

    // A size of 0 or below (or not a number) cannot be a patient's height: it would
    // give infinite lean body masses and a zero surface area, so it counts as absent.
    const std::optional<double> sizeMetres =
        first.patientSize && *first.patientSize > 0 ? first.patientSize : std::nullopt;
    std::optional<double> bodySurfaceArea;
    std::optional<double> jamesLeanBodyMass;
    std::optional<double> janmahasatianLeanBodyMass;
    if (sizeMetres) {
        const double heightMetres = *sizeMetres;
        // The Du Bois formula with height in centimetres and the result in square centimetres: 70
        // kg and 1.75 m give about 18,500.
        bodySurfaceArea = 71.84 * std::pow(weightKg, 0.425) * std::pow(100.0 * heightMetres, 0.725);
        if (first.patientSex) {
            // An absent sex just leaves both lean body masses empty, but a present one other than
            // M or F throws. Without a usable size the sex is not looked at.
            const QString sex = first.patientSex->trimmed();
            const double q = std::pow(weightKg / (100.0 * heightMetres), 2.0);
            const double bmi = weightKg / (heightMetres * heightMetres);
            if (sex == QLatin1String("M")) {
                // Lean body mass in grams. For 70 kg and 1.75 m, q is 0.16, so this gives 77 -
                // 19.2 = 57.8 kg, or 57,800 g.
                jamesLeanBodyMass = 1000.0 * (1.10 * weightKg - 120.0 * q);
                // The same man has a BMI of about 22.9, which gives about 55,900 g here.
                janmahasatianLeanBodyMass = 1000.0 * 9270.0 * weightKg / (6680.0 + 216.0 * bmi);
            } else if (sex == QLatin1String("F")) {
                jamesLeanBodyMass = 1000.0 * (1.07 * weightKg - 148.0 * q);
                janmahasatianLeanBodyMass = 1000.0 * 9270.0 * weightKg / (8780.0 + 244.0 * bmi);
            } else {
                fail(QStringLiteral("PatientSex is an invalid value: %1").arg(sex));
            }
        }
    }

    QList<ScalingFactorResult> results;
    results.reserve(instances.size());
    // Each units branch appended one body weight factor per instance, so index i matches the input
    // order. The other factors are the same for the whole series.
    for (qsizetype i = 0; i < instances.size(); ++i) {
        ScalingFactorResult result;
        result.suvBodyWeightFactor = bodyWeightFactors.at(i);
        if (jamesLeanBodyMass)
            result.suvLeanBodyMassJamesFactor = decayFactor * *jamesLeanBodyMass;
        if (janmahasatianLeanBodyMass)
            result.suvLeanBodyMassJanmahasatianFactor = decayFactor * *janmahasatianLeanBodyMass;
        if (bodySurfaceArea)
            result.suvBodySurfaceAreaFactor = decayFactor * *bodySurfaceArea;
        results.append(result);
    }
    return results;
}

} // namespace data::dicom::calculate_suv
