/*
 * Checks the factors that turn PET pixel values into standardised uptake values, and the errors
 * raised for metadata that cannot give one. A valid baseline series is built, a table entry edits
 * it, and the result is compared with formulas written here or with the exact exception text. The
 * decay time in each success case is worked out by hand, so the choice of scan and injection times
 * is tested apart from the arithmetic. Clock times are read in the process time zone, so the tests
 * that depend on decay fix TZ for their duration and restore it afterwards.
 */
#include "data/dicom/calculate_suv/calculate_suv.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <cmath>
#include <ctime>
#include <functional>
#include <stdexcept>

using data::dicom::calculate_suv::calculateSUVScalingFactors;
using data::dicom::calculate_suv::InstanceMetadata;
using data::dicom::calculate_suv::PhilipsPetPrivateGroup;
using data::dicom::calculate_suv::ScalingFactorResult;

namespace {

// Switches the process time zone for one test and puts the old one back.
class ScopedTimeZone {
public:
    // The old value is read in the initialisers, before the body overwrites it.
    explicit ScopedTimeZone(const char* zone)
        : hadOld(qEnvironmentVariableIsSet("TZ")), old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        // Makes the C library reread TZ, since changing the variable alone need not affect
        // conversions already set up.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // qgetenv gives an empty array both for an unset and for an empty variable, so the flag is
        // what tells the two apart when restoring.
        if (hadOld)
            qputenv("TZ", old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool hadOld;
    QByteArray old;
};

// GoogleTest builds a new fixture for each test, so the zone is set before the body runs and put
// back after it, also when an assertion ends the body early.
class CalculateSuvTest : public ::testing::Test {
protected:
    // A fixed zone without daylight saving, so local times are unambiguous.
    ScopedTimeZone zone{"UTC"};
};

// Activity in becquerels, half-life in seconds and weight in kilograms. The tests turn the weight
// into grams by multiplying by 1000.
constexpr double kDose = 370e6;
constexpr double kHalfLife = 6586.2;
constexpr double kWeight = 70.0;

// The baseline that the cases edit: injection at 09:00:00, series at 10:00:00, acquisition at
// 10:05:00 by default. The series time is the earlier of the last two, so the decay time is 3600 s
// unless a case changes it.
InstanceMetadata petInstance(const QString& acquisitionTime = QStringLiteral("100500"))
{
    InstanceMetadata m;
    m.correctedImage = QStringLiteral("ATTN\\DECY");
    m.units = QStringLiteral("BQML");
    m.radionuclideHalfLife = kHalfLife;
    m.radionuclideTotalDose = kDose;
    m.decayCorrection = QStringLiteral("START");
    m.patientWeight = kWeight;
    m.seriesDate = QStringLiteral("20240102");
    m.seriesTime = QStringLiteral("100000");
    m.acquisitionDate = QStringLiteral("20240102");
    m.acquisitionTime = acquisitionTime;
    m.radiopharmaceuticalStartTime = QStringLiteral("090000");
    m.patientSize = 1.75;
    m.patientSex = QStringLiteral("M");
    return m;
}

QList<InstanceMetadata> petSeries(int count = 3)
{
    QList<InstanceMetadata> series;
    // Acquisition times step by 7 s, padded to two digits: 100500, 100507, 100514. The seconds
    // stay below 60 for up to nine instances.
    for (int i = 0; i < count; ++i)
        series.append(petInstance(QStringLiteral("1005%1").arg(i * 7, 2, 10, QLatin1Char('0'))));
    return series;
}

// The published formulas, written out independently of the code under test.
double decayedDose(double decaySeconds, double dose = kDose, double halfLife = kHalfLife)
{
    // One half-life halves the dose. After 3600 s the exponent is about -0.547, which leaves
    // roughly 253.3 MBq of the 370 MBq.
    return dose * std::exp2(-decaySeconds / halfLife);
}
// Height comes in metres and the formula wants centimetres. For 70 kg and 1.75 m the result is
// about 18481 square centimetres.
double bsaSquareCm(double w, double h) { return 71.84 * std::pow(w, 0.425) * std::pow(h * 100.0, 0.725); }
double jamesGrams(double w, double h, bool male)
{
    // Weight over height in centimetres: 70 / 175 = 0.4, squared 0.16. That gives 77 - 19.2 = 57.8
    // kg for a man and 74.9 - 23.68 = 51.22 kg for a woman, returned in grams.
    const double ratio = w / (h * 100.0);
    return male ? 1000.0 * (1.10 * w - 120.0 * ratio * ratio) : 1000.0 * (1.07 * w - 148.0 * ratio * ratio);
}
double janmahasatianGrams(double w, double h, bool male)
{
    // Here the height stays in metres: 70 / 3.0625 is about 22.86, which gives about 55857 g for a
    // man and 45197 g for a woman.
    const double bmi = w / (h * h);
    return male ? 9270.0 * w * 1000.0 / (6680.0 + 216.0 * bmi) : 9270.0 * w * 1000.0 / (8780.0 + 244.0 * bmi);
}

void expectNear(double actual, double expected)
{
    // The tolerance is relative, because the factors range from about 0.0001 to well above 1. An
    // expected value of zero would have to match exactly.
    EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-12) << "expected " << expected;
}

struct SuvCase {
    const char* name;
    // Changes the baseline series before the call. Empty means the baseline is used as it is.
    std::function<void(QList<InstanceMetadata>&)> edit;
    double decaySeconds; // from injection to scan, worked out by hand
    // Body-weight factor of instance i; empty: decay factor x weight in grams.
    std::function<double(int, double decayFactor)> bodyWeight;
    bool expectSizeFactors; // BSA
    // Chooses the formula as well as the presence: true for the male one, false for the female
    // one.
    std::optional<bool> male; // lean body mass factors; nullopt: absent
};

std::vector<SuvCase> suvCases()
{
    // Lifts an edit of one instance to the whole series. Series-level fields must agree across
    // instances, so changing one of them on a single instance would raise an error instead. The
    // edit is captured by value because the table outlives this function.
    const auto setAll = [](auto f) {
        return [f](QList<InstanceMetadata>& s) {
            for (InstanceMetadata& m : s)
                f(m);
        };
    };
    return {
        {"BqmlSeriesTimeBeforeAcquisitions", {}, 3600.0, {}, true, true},
        {"BqmlFemale", setAll([](InstanceMetadata& m) { m.patientSex = QStringLiteral(" F "); }), 3600.0, {}, true,
         false},
        {"BqmlSeriesAfterEarliestAcquisitionUsesAcquisition",
         [](QList<InstanceMetadata>& s) {
             for (InstanceMetadata& m : s)
                 m.seriesTime = QStringLiteral("103000");
             // With the series at 10:30 the earliest acquisition counts, wherever it stands in the
             // list: 09:00:00 to 10:02:00.25 is 3720.25 s.
             s[2].acquisitionTime = QStringLiteral("100200.25"); // earliest, last in the list
         },
         3720.25, {}, true, true},
        {"BqmlGePostInjectionTimeWhenSeriesIsLate",
         setAll([](InstanceMetadata& m) {
             // The series time must lie after the acquisitions for the GE value to be used. Then
             // 09:00 to 09:50 gives 3000 s, where the acquisition time would give 3900 s.
             m.seriesTime = QStringLiteral("103000");
             m.gePrivatePostInjectionDateTime = QStringLiteral("20240102095000");
         }),
         3000.0, {}, true, true},
        {"BqmlGeValueIgnoredWhenSeriesTimeIsEarliest",
         setAll([](InstanceMetadata& m) { m.gePrivatePostInjectionDateTime = QStringLiteral("20240102095000"); }),
         3600.0, {}, true, true},
        {"BqmlStartDateTimeWinsOverStartTimeAndOffsetIgnored",
         setAll([](InstanceMetadata& m) {
             // From 08:30:00.500 to 10:00:00 is 5399.5 s. The start time of 09:00 would give 3600
             // s, and applying the offset would move the injection by an hour.
             m.radiopharmaceuticalStartDateTime = QStringLiteral("20240102083000.500+0100");
         }),
         5399.5, {}, true, true},
        {"BqmlBlankStartDateTimeFallsBackToStartTime",
         setAll([](InstanceMetadata& m) {
             // Spaces alone count as no value. The four-digit time that is used instead has no
             // seconds and means 09:30:00, hence 1800 s.
             m.radiopharmaceuticalStartDateTime = QStringLiteral("   ");
             m.radiopharmaceuticalStartTime = QStringLiteral("0930");
         }),
         1800.0, {}, true, true},
        {"BqmlInjectionOnThePreviousDay",
         setAll([](InstanceMetadata& m) { m.radiopharmaceuticalStartDateTime = QStringLiteral("20240101235959"); }),
         36001.0, {}, true, true},
        {"BqmlScanAtInjectionTimeHasNoDecay",
         setAll([](InstanceMetadata& m) { m.radiopharmaceuticalStartTime = QStringLiteral("100000"); }), 0.0, {},
         true, true},
        {"BqmlWithoutSizeHasOnlyBodyWeight", setAll([](InstanceMetadata& m) { m.patientSize.reset(); }), 3600.0, {},
         false, std::nullopt},
        {"BqmlWithoutSizeIgnoresInvalidSex",
         setAll([](InstanceMetadata& m) {
             // Sex is looked at only when a size is present. With a size, the same "O" is an
             // error, as the failure table shows.
             m.patientSize.reset();
             m.patientSex = QStringLiteral("O");
         }),
         3600.0, {}, false, std::nullopt},
        {"BqmlSizeWithoutSexHasSurfaceAreaOnly", setAll([](InstanceMetadata& m) { m.patientSex.reset(); }), 3600.0,
         {}, true, std::nullopt},
        {"BqmlZeroSizeCountsAsAbsent", setAll([](InstanceMetadata& m) { m.patientSize = 0.0; }), 3600.0, {}, false,
         std::nullopt},
        {"BqmlNegativeSizeCountsAsAbsent", setAll([](InstanceMetadata& m) { m.patientSize = -1.0; }), 3600.0, {},
         false, std::nullopt},
        {"CntsPhilipsSuvScaleFactorPerInstance",
         [](QList<InstanceMetadata>& s) {
             for (int i = 0; i < s.size(); ++i) {
                 s[i].units = QStringLiteral("CNTS");
                 // Both values are present and the first one wins. It is the body-weight factor as
                 // it stands, without decay: 0.0001, 0.0002 and 0.0003 for the three instances.
                 // The size-based factors still use the decayed dose.
                 s[i].philipsPetPrivateGroup = PhilipsPetPrivateGroup{0.0001 * (i + 1), 5.0};
             }
         },
         3600.0, [](int i, double) { return 0.0001 * (i + 1); }, true, true},
        {"CntsPhilipsActivityConcentration",
         [](QList<InstanceMetadata>& s) {
             for (int i = 0; i < s.size(); ++i) {
                 s[i].units = QStringLiteral("CNTS");
                 // Without the first value, the second one (2, 3 and 4) multiplies the usual decay
                 // factor times weight in grams, so the result differs per instance.
                 s[i].philipsPetPrivateGroup = PhilipsPetPrivateGroup{std::nullopt, 2.0 + i};
             }
         },
         3600.0, [](int i, double decay) { return decay * (2.0 + i) * kWeight * 1000.0; }, true, true},
        {"GmlIsOneButLeanBodyMassStillDecays", setAll([](InstanceMetadata& m) { m.units = QStringLiteral("GML"); }),
         3600.0, [](int, double) { return 1.0; }, true, true},
    };
}

// Takes the fixed zone from the fixture and the table entry from the parameter interface.
class CalculateSuvCases : public CalculateSuvTest, public ::testing::WithParamInterface<SuvCase> {};

TEST_P(CalculateSuvCases, FactorsFollowTheFormulas)
{
    const SuvCase& c = GetParam();
    QList<InstanceMetadata> series = petSeries();
    // Calling an empty std::function would throw, and the first case has no edit.
    if (c.edit)
        c.edit(series);

    const QList<ScalingFactorResult> results = calculateSUVScalingFactors(series);
    // Fatal, because the loop below pairs each result with the instance of the same index.
    ASSERT_EQ(results.size(), series.size());

    // The reciprocal of the dose left at scan time. Each factor that depends on decay is this
    // number times a body measure.
    const double decayFactor = 1.0 / decayedDose(c.decaySeconds);
    const double w = kWeight;
    // Must stay equal to the patient size in petInstance, just as the weight comes from the shared
    // constant.
    const double h = 1.75;
    for (int i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        const ScalingFactorResult& r = results[i];
        expectNear(r.suvBodyWeightFactor, c.bodyWeight ? c.bodyWeight(i, decayFactor) : decayFactor * w * 1000.0);
        // The presence checks are fatal because the optionals are dereferenced right after them.
        ASSERT_EQ(r.suvBodySurfaceAreaFactor.has_value(), c.expectSizeFactors);
        if (c.expectSizeFactors)
            expectNear(*r.suvBodySurfaceAreaFactor, decayFactor * bsaSquareCm(w, h));
        ASSERT_EQ(r.suvLeanBodyMassJamesFactor.has_value(), c.male.has_value());
        ASSERT_EQ(r.suvLeanBodyMassJanmahasatianFactor.has_value(), c.male.has_value());
        if (c.male) {
            expectNear(*r.suvLeanBodyMassJamesFactor, decayFactor * jamesGrams(w, h, *c.male));
            expectNear(*r.suvLeanBodyMassJanmahasatianFactor, decayFactor * janmahasatianGrams(w, h, *c.male));
        }
    }
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Series, CalculateSuvCases, ::testing::ValuesIn(suvCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalculateSuvTest, WorkedExampleFromTheLiterature)
{
    // 370 MBq F-18 injected at 09:00, scanned at 10:00, 70 kg: factor = 70000 / decayed dose.
    const QList<ScalingFactorResult> results = calculateSUVScalingFactors({petInstance()});
    ASSERT_EQ(results.size(), 1);
    // Written with plain numbers rather than the helpers above, so a mistake in a shared constant
    // or helper would show up here.
    expectNear(results[0].suvBodyWeightFactor, 70000.0 / (370e6 * std::pow(2.0, -3600.0 / 6586.2)));
    EXPECT_NEAR(results[0].suvBodyWeightFactor, 2.763e-4, 1e-7); // about 0.000276 g/Bq
}

TEST_F(CalculateSuvTest, EmptyInputGivesEmptyOutput)
{
    EXPECT_TRUE(calculateSUVScalingFactors({}).isEmpty());
}

TEST_F(CalculateSuvTest, CorrectedImageOrderDoesNotMatter)
{
    QList<InstanceMetadata> series = petSeries(1);
    // An extra correction between the separators is accepted as long as both required ones are
    // there.
    series[0].correctedImage = QStringLiteral("DECY\\ATTN\\SCAT");
    EXPECT_EQ(calculateSUVScalingFactors(series).size(), 1);
}

TEST_F(CalculateSuvTest, DifferentAcquisitionTimesStillOneSeries)
{
    QList<InstanceMetadata> series = petSeries(2);
    // Acquisition date and time belong to the instance, so a difference does not break the
    // one-series rule. The size of the result is all that is checked.
    series[1].acquisitionDate = QStringLiteral("20240103");
    EXPECT_EQ(calculateSUVScalingFactors(series).size(), 2);
}

// A table entry for input that must be refused. The message is the full expected text, not a part
// of it.
struct FailureCase {
    const char* name;
    std::function<void(QList<InstanceMetadata>&)> edit;
    const char* message;
};

std::vector<FailureCase> failureCases()
{
    const auto setAll = [](auto f) {
        return [f](QList<InstanceMetadata>& s) {
            for (InstanceMetadata& m : s)
                f(m);
        };
    };
    // Shared by the cases in which a series-level field differs between instances, including a
    // value present on some and absent on others.
    const char* oneSeries = "The set of instances does not appear to come from one Series. Every instance must have "
                            "identical values for series-level metadata properties";
    return {
        {"AttnOnly", setAll([](InstanceMetadata& m) { m.correctedImage = QStringLiteral("ATTN"); }),
         "CorrectedImage must contain \"ATTN\" and \"DECY\": ATTN"},
        {"LowerCaseCorrections", setAll([](InstanceMetadata& m) { m.correctedImage = QStringLiteral("attn\\decy"); }),
         "CorrectedImage must contain \"ATTN\" and \"DECY\": attn\\decy"},
        {"SeriesTimeDiffers", [](QList<InstanceMetadata>& s) { s[1].seriesTime = QStringLiteral("100001"); },
         oneSeries},
        {"SexPresentOnlyOnOne", [](QList<InstanceMetadata>& s) { s[2].patientSex.reset(); }, oneSeries},
        {"SizeDiffers", [](QList<InstanceMetadata>& s) { s[1].patientSize = 1.76; }, oneSeries},
        {"DoseDiffers", [](QList<InstanceMetadata>& s) { s[1].radionuclideTotalDose = 1.0; }, oneSeries},
        {"WeightMissing", setAll([](InstanceMetadata& m) { m.patientWeight = 0; }),
         "PatientWeight value is missing. It is not possible to calculate the SUV factors"},
        {"DoseMissing", setAll([](InstanceMetadata& m) { m.radionuclideTotalDose = 0; }),
         "calculateDecayCorrection : RadionuclideTotalDose value not found."},
        {"HalfLifeMissing", setAll([](InstanceMetadata& m) { m.radionuclideHalfLife = 0; }),
         "calculateDecayCorrection : RadionuclideHalfLife value not found."},
        {"ShortSeriesDate", setAll([](InstanceMetadata& m) { m.seriesDate = QStringLiteral("2024012"); }),
         "invalid DA '2024012'"},
        {"BlankSeriesDate", setAll([](InstanceMetadata& m) { m.seriesDate.clear(); }), "invalid DA ''"},
        {"NoSuchCalendarDay", setAll([](InstanceMetadata& m) { m.seriesDate = QStringLiteral("20230229"); }),
         "invalid DA '20230229'"},
        {"OneCharacterTime", setAll([](InstanceMetadata& m) { m.seriesTime = QStringLiteral("9"); }),
         "invalid TM field seriesTime: '9'"},
        {"HourOutOfRange", [](QList<InstanceMetadata>& s) { s[1].acquisitionTime = QStringLiteral("240000"); },
         "invalid TM field acquisitionTime: '240000'"},
        {"NoAcquisitionBeforeYear3000",
         setAll([](InstanceMetadata& m) { m.acquisitionDate = QStringLiteral("30000101"); }),
         "Earliest acquisition time or date could not be parsed."},
        {"ShortStartDateTime",
         setAll([](InstanceMetadata& m) { m.radiopharmaceuticalStartDateTime = QStringLiteral("2024010"); }),
         "invalid DT field radiopharmaceuticalStartDateTime: dateTime not defined."},
        {"StartDateTimeWithoutTime",
         setAll([](InstanceMetadata& m) { m.radiopharmaceuticalStartDateTime = QStringLiteral("20240102"); }),
         "invalid TM field radiopharmaceuticalStartDateTime: ''"},
        {"ShortGeDateTime",
         setAll([](InstanceMetadata& m) {
             // Without the late series time the GE value would be ignored, and its bad text would
             // never be parsed.
             m.seriesTime = QStringLiteral("103000");
             m.gePrivatePostInjectionDateTime = QStringLiteral("x");
         }),
         "invalid DT field gePrivatePostInjectionDateTime: dateTime not defined."},
        {"NoStartTime", setAll([](InstanceMetadata& m) { m.radiopharmaceuticalStartTime.reset(); }),
         "Invalid SUV start time input"},
        {"BlankStartTime", setAll([](InstanceMetadata& m) { m.radiopharmaceuticalStartTime = QStringLiteral("  "); }),
         "Invalid SUV start time input"},
        {"ScanBeforeInjection",
         setAll([](InstanceMetadata& m) { m.radiopharmaceuticalStartTime = QStringLiteral("100000.001"); }),
         "Decay time cannot be less than zero"},
        {"CntsMixedPhilipsValues",
         [](QList<InstanceMetadata>& s) {
             // Instances 0 and 2 carry only the first value and instance 1 only the second.
             // Neither is present throughout the series, so there is no common way to scale it.
             for (InstanceMetadata& m : s) {
                 m.units = QStringLiteral("CNTS");
                 m.philipsPetPrivateGroup = PhilipsPetPrivateGroup{0.001, std::nullopt};
             }
             s[1].philipsPetPrivateGroup = PhilipsPetPrivateGroup{std::nullopt, 3.0};
         },
         "Units are in CNTS, but PhilipsPETPrivateGroup has invalid values"},
        {"CntsZeroSuvScale",
         setAll([](InstanceMetadata& m) {
             m.units = QStringLiteral("CNTS");
             // A zero first value is refused even though the second one is usable. It does not
             // count as absent, unlike the nullopt in the concentration case above.
             m.philipsPetPrivateGroup = PhilipsPetPrivateGroup{0.0, 3.0};
         }),
         "Units are in CNTS, but PhilipsPETPrivateGroup has invalid values"},
        {"CntsWithoutPhilipsGroup", setAll([](InstanceMetadata& m) { m.units = QStringLiteral("CNTS"); }),
         "Units are in CNTS, but PhilipsPETPrivateGroup has invalid values"},
        {"UnknownUnits", setAll([](InstanceMetadata& m) { m.units = QStringLiteral("bqml"); }),
         "Units has an invalid value: bqml"},
        {"SexOther", setAll([](InstanceMetadata& m) { m.patientSex = QStringLiteral(" O "); }),
         "PatientSex is an invalid value: O"},
    };
}

class CalculateSuvFailures : public CalculateSuvTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CalculateSuvFailures, ThrowsWithTheMessage)
{
    // Three instances, which the edits that index s[1] and s[2] rely on. The edit is called
    // unchecked, so an entry in this table must have one.
    QList<InstanceMetadata> series = petSeries();
    GetParam().edit(series);
    try {
        calculateSUVScalingFactors(series);
        // Reached only when nothing was thrown. FAIL returns from the test rather than throwing,
        // so the handler below does not see it.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Compares the text, not the pointers. An exception of another type passes this handler by
        // and is reported by GoogleTest as a failure.
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Series, CalculateSuvFailures, ::testing::ValuesIn(failureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CalculateSuvDaylightSaving, DecayTimeIsElapsedTimeAcrossTheSpringChange)
{
    // Berlin moves from 02:00 to 03:00 on 2024-03-31: 01:30 to 03:30 local is one hour.
    ScopedTimeZone zone("Europe/Berlin");
    InstanceMetadata m = petInstance(QStringLiteral("033000"));
    // The start time has no date of its own and is paired with the series date, so both dates move
    // to the day of the change.
    m.seriesDate = m.acquisitionDate = QStringLiteral("20240331");
    m.seriesTime = QStringLiteral("033000");
    m.radiopharmaceuticalStartTime = QStringLiteral("013000");
    const QList<ScalingFactorResult> results = calculateSUVScalingFactors({m});
    ASSERT_EQ(results.size(), 1);
    // Subtracting clock readings would give 7200 s, so this fails unless both times are first
    // placed on the time line.
    expectNear(results[0].suvBodyWeightFactor, kWeight * 1000.0 / decayedDose(3600.0));

    // A wall-clock time that does not exist there cannot be placed on the time line.
    m.radiopharmaceuticalStartTime = QStringLiteral("023000");
    // 02:30 falls in the hour skipped that night. The error names the two fields that were
    // combined.
    try {
        calculateSUVScalingFactors({m});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid DICOM date time fields seriesDate/radiopharmaceuticalStartTime");
    }
}

TEST(CalculateSuvTimeZone, SameWallClockGivesSameFactorInAnyZone)
{
    // DT offsets are ignored and everything is local, so the zone must not matter.
    InstanceMetadata m = petInstance();
    // If the offset were honoured, the injection would be at 14:00 UTC, which is after the 10:00
    // scan in either zone.
    m.radiopharmaceuticalStartDateTime = QStringLiteral("20240102090000-0500");
    double tokyo = 0;
    double utc = 0;
    {
        // Each zone has its own block, so the first is undone before the second is set.
        ScopedTimeZone zone("Asia/Tokyo");
        tokyo = calculateSUVScalingFactors({m}).at(0).suvBodyWeightFactor;
    }
    {
        ScopedTimeZone zone("UTC");
        utc = calculateSUVScalingFactors({m}).at(0).suvBodyWeightFactor;
    }
    // Exact equality is intended: both runs should reach the same 3600 s and then do the same
    // arithmetic. The next check rules out two equal but wrong values.
    EXPECT_EQ(tokyo, utc);
    expectNear(utc, kWeight * 1000.0 / decayedDose(3600.0));
}

} // namespace
