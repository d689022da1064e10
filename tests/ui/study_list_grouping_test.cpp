/*
 * Checks how the study list is filtered and grouped by study, patient, modality or time, using the
 * panel's static functions without building a panel. Small helpers make studies and series in
 * memory; a test passes them to filterStudyGroups or buildSeriesGroups, and the resulting groups
 * can go on to buildHeaderState, which adds up their totals. Results are compared mainly by group
 * key and order, then by titles and counts. Titles are translated, so the fixture sets English
 * before each test that uses it.
 */
#include "ui/standalone_left_panel.h"
#include "ui/standalone_series_group.h"

#include "services/language_service.h"

#include <gtest/gtest.h>

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;

namespace {

// Makes one series with the given number of images, each with an ID built from the series UID and
// a running index, so IDs differ between series. The UID must not contain a place marker such as
// %2, because the second arg call would replace it as well.
DisplaySet series(const QString& uid, const QString& modality, int images = 1, const QString& description = {},
                  const QString& number = {})
{
    DisplaySet ds;
    ds.seriesInstanceUid = uid;
    ds.modality = modality;
    ds.seriesDescription = description;
    ds.seriesNumber = number;
    for (int i = 0; i < images; ++i)
        ds.imageIds.append(QStringLiteral("wadouri:file:///%1/%2.dcm?frame=1").arg(uid).arg(i));
    return ds;
}

// Name, ID and date are all plain strings in a row, so the compiler does not notice when two of
// them are swapped. The series list is taken by value and moved into the study.
StudyDisplaySetGroup study(const QString& uid, const QString& patientName, const QString& patientId,
                           const QString& date, QList<DisplaySet> displaySets, const QString& description = {})
{
    StudyDisplaySetGroup s;
    s.studyInstanceUid = uid;
    s.patientName = patientName;
    s.patientId = patientId;
    s.studyDate = date;
    s.studyDescription = description;
    s.displaySets = std::move(displaySets);
    return s;
}

// Flattens the series of all studies in list order. A study without series leaves no trace here,
// so tests that care about such studies have to check the number of studies too.
QStringList seriesUids(const QList<StudyDisplaySetGroup>& studies)
{
    QStringList uids;
    for (const auto& s : studies)
        for (const auto& ds : s.displaySets)
            uids.append(ds.seriesInstanceUid);
    return uids;
}

QStringList keys(const QList<StandaloneSeriesGroup>& groups)
{
    QStringList result;
    for (const auto& g : groups)
        result.append(g.key);
    return result;
}

// The language service is shared by the whole process, so English is set before each test and not
// just once; another test may have changed it in between.
class StudyListGrouping : public ::testing::Test {
protected:
    void SetUp() override { services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en")); }
};

} // namespace

TEST(SeriesGroupRecord, CopiesAreIndependentAndRolesAreFixed)
{
    StandaloneSeriesGroup source;
    source.displaySets.append(series(QStringLiteral("1.2"), QStringLiteral("CT")));
    StandaloneSeriesGroup copy = source;
    copy.displaySets.append(series(QStringLiteral("1.3"), QStringLiteral("MR")));
    // Writing to an element of the copied list makes it detach from the shared data; the source
    // has to keep CT.
    copy.displaySets[0].modality = QStringLiteral("PT");
    EXPECT_EQ(source.displaySets.size(), 1);
    EXPECT_EQ(source.displaySets[0].modality, QStringLiteral("CT"));

    // Qt leaves item roles from Qt::UserRole, 256, upwards to the application, so 257 is the first
    // one after it. The numbers are pinned here so that inserting a role in the middle, which
    // would shift the later ones, fails this test.
    EXPECT_EQ(CachedProgressRole, 257);
    EXPECT_EQ(ThumbnailRole, 258);
    EXPECT_EQ(ImageCountRole, 262);
    EXPECT_EQ(DisplaySetRowRole, 265);
    EXPECT_EQ(RowHoveredRole, 268);
    EXPECT_EQ(static_cast<int>(StandaloneSeriesGroupMode::Time), 3);
}

TEST(StudyListGroupingDate, DateKeys)
{
    // Eight leading digits become a dashed date and whatever follows is dropped, so "202401319"
    // and "20240131093015" give the same key. A date that already has dashes loses its time part.
    // Slashes are not converted, and text too short or without digits stays as it is.
    const struct {
        const char* in;
        const char* key;
    } cases[] = {
        {"20240131", "2024-01-31"},           {"20240131093015", "2024-01-31"}, {"2024-01-31", "2024-01-31"},
        {"2024-01-31 09:30", "2024-01-31"},   {"2024/01/31", "2024/01/31"},     {"  20240131 ", "2024-01-31"},
        {"2024013", "2024013"},               {"", ""},                          {"abcdefgh", "abcdefgh"},
        {"202401319", "2024-01-31"},          {"2024-01", "2024-01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StandaloneLeftPanel::studyDateKey(QString::fromUtf8(c.in)), QString::fromUtf8(c.key)) << c.in;
}

TEST_F(StudyListGrouping, FilterTable)
{
    // A match in a study field such as the patient name keeps all series of that study, while a
    // match in a series field keeps only that series. "müller" therefore returns 1.1 and 1.2, but
    // "ct" returns only 1.1. The third study has no series, to show what becomes of it with and
    // without a filter.
    const QList<StudyDisplaySetGroup> library = {
        study(QStringLiteral("s1"), QStringLiteral("MÜLLER^Jörg"), QStringLiteral("ID-1"), QStringLiteral("20240131"),
              {series(QStringLiteral("1.1"), QStringLiteral("CT"), 3, QStringLiteral("Thorax [50%] 'soft'")),
               series(QStringLiteral("1.2"), QStringLiteral("PT"), 2, QStringLiteral("WB\\corr*"), QStringLiteral("7"))},
              QStringLiteral("Chest")),
        study(QStringLiteral("s2"), QStringLiteral("山田^太郎"), QStringLiteral("ID-2"), QStringLiteral("20230101"),
              {series(QStringLiteral("2.1"), QStringLiteral("mr"), 5, QStringLiteral("T1 ÉCHO"))},
              QStringLiteral("Brain")),
        study(QStringLiteral("s3"), QStringLiteral("Empty^Study"), QStringLiteral("ID-3"), QString(), {}),
    };
    const struct {
        const char* filter;
        QStringList expected;
    } cases[] = {
        {"", {"1.1", "1.2", "2.1"}},
        {"ct", {"1.1"}},
        {"müller", {"1.1", "1.2"}},    // case-folded Unicode on a study field keeps the whole study
        {"Écho", {"2.1"}},
        {"山田", {"2.1"}},
        {"[50%]", {"1.1"}},            // plain text, no pattern characters
        {"'soft'", {"1.1"}},
        {"\\corr*", {"1.2"}},
        {"%", {"1.1"}},
        {"7", {"1.2"}},                // series number
        {"2.1", {"2.1"}},              // series UID
        {"202401", {"1.1", "1.2"}},    // stored study date
        {"2024-01", {}},               // dates are not normalised for the search
        {"nothing-matches", {}},
        {"*", {"1.2"}},
    };
    for (const auto& c : cases) {
        const auto filtered = StandaloneLeftPanel::filterStudyGroups(library, QString::fromUtf8(c.filter));
        EXPECT_EQ(seriesUids(filtered), c.expected) << c.filter;
        // With filter text, a study that has no matching series has to be left out altogether, not
        // returned as an empty shell.
        for (const auto& s : filtered)
            EXPECT_FALSE(s.displaySets.isEmpty() && QString::fromUtf8(c.filter).size() > 0);
    }
    // An empty filter keeps the study without series.
    EXPECT_EQ(StandaloneLeftPanel::filterStudyGroups(library, QString()).size(), 3);
    // The study is reduced to one of its two series but still carries its own name and
    // description, which the group titles are built from.
    const auto kept = StandaloneLeftPanel::filterStudyGroups(library, QStringLiteral("ct"));
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0].patientName, QStringLiteral("MÜLLER^Jörg"));
    EXPECT_EQ(kept[0].studyDescription, QStringLiteral("Chest"));
}

TEST_F(StudyListGrouping, StudyModeKeepsOrderAndEmptyStudies)
{
    // The 2020 study comes before the 2025 one and has to stay there: this mode keeps the order of
    // the input and does not sort by date.
    const QList<StudyDisplaySetGroup> library = {
        study(QStringLiteral("b"), QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("20200101"),
              {series(QStringLiteral("x1"), QStringLiteral("CT"), 120), series(QStringLiteral("x2"), QStringLiteral(" ct "), 3)}),
        study(QStringLiteral("a"), QStringLiteral("P"), QStringLiteral("1"), QStringLiteral("20250101"), {},
              QStringLiteral("  Spaced  ")),
    };
    const auto groups = StandaloneLeftPanel::buildSeriesGroups(library, StandaloneSeriesGroupMode::Study);
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(keys(groups), QStringList({"b", "a"}));
    // Without a description the group falls back to a translated placeholder, and the subtitle
    // shows the study UID.
    EXPECT_EQ(groups[0].title, QStringLiteral("Unnamed study"));
    EXPECT_EQ(groups[0].subtitle, QStringLiteral("b"));
    EXPECT_EQ(groups[0].imageCount, 123);
    EXPECT_EQ(groups[0].seriesCount, 2);
    EXPECT_EQ(groups[0].studyCount, 1);
    // " ct " is trimmed and put in capitals before comparing, so it merges with CT into one entry.
    // The image count is 120 + 3.
    EXPECT_EQ(groups[0].modalities, QStringList({"CT"}));
    // Unlike modalities, a study description is taken over with its spaces.
    EXPECT_EQ(groups[1].title, QStringLiteral("  Spaced  "));
    EXPECT_EQ(groups[1].description, QStringLiteral("  Spaced  "));
    EXPECT_EQ(groups[1].seriesCount, 0);

    // A study the library keys apart from another patient's study of the same UID shows its UID.
    const auto keyed = StandaloneLeftPanel::buildSeriesGroups(
        {study(QStringLiteral("1.2.3~0123456789abcdef"), QStringLiteral("Q"), QStringLiteral("2"),
               QStringLiteral("20200101"), {series(QStringLiteral("x3"), QStringLiteral("CT"), 1)})},
        StandaloneSeriesGroupMode::Study);
    ASSERT_EQ(keyed.size(), 1);
    // The key keeps the whole text, so the two studies stay apart; only the subtitle is cut at the
    // tilde.
    EXPECT_EQ(keyed[0].key, QStringLiteral("1.2.3~0123456789abcdef"));
    EXPECT_EQ(keyed[0].subtitle, QStringLiteral("1.2.3"));

    // Totals are summed over the groups. The study without series still counts as a group but adds
    // nothing to the series and image totals.
    const auto header = StandaloneLeftPanel::buildHeaderState(groups, StandaloneSeriesGroupMode::Study);
    EXPECT_EQ(header.groupCount, 2);
    EXPECT_EQ(header.seriesCount, 2);
    EXPECT_EQ(header.imageCount, 123);
    EXPECT_EQ(header.groupModeTitle, QStringLiteral("By study"));
}

TEST_F(StudyListGrouping, PatientMode)
{
    // The key is the trimmed patient ID, a line break and the name in lower case, without trailing
    // empty components or groups. " P1 " with "Doe^John" and "P1" with "DOE^JOHN^^==" both give
    // "P1\ndoe^john". The name is part of the key, so two people who share an ID stay apart, and
    // so do two Bobs with different IDs. With both ID and name blank, all such studies fall into
    // one group for unknown patients.
    const QList<StudyDisplaySetGroup> library = {
        study(QStringLiteral("s1"), QStringLiteral("Doe^John"), QStringLiteral(" P1 "), QStringLiteral("20200101"),
              {series(QStringLiteral("a"), QStringLiteral("CT"))}),
        study(QStringLiteral("s2"), QStringLiteral("DOE^JOHN"), QStringLiteral("P1"), QStringLiteral("20230505"),
              {series(QStringLiteral("b"), QStringLiteral("MR"))}),
        study(QStringLiteral("s3"), QStringLiteral(" Bob "), QString(), QStringLiteral("20230505"),
              {series(QStringLiteral("c"), QStringLiteral("CT"))}),
        study(QStringLiteral("s4"), QStringLiteral("Bob"), QStringLiteral("  "), QString(),
              {series(QStringLiteral("d"), QStringLiteral("CT"))}),
        study(QStringLiteral("s5"), QString(), QString(), QString(), {series(QStringLiteral("e"), QStringLiteral("CT"))}),
        study(QStringLiteral("s6"), QStringLiteral(" "), QString(), QString(), {series(QStringLiteral("f"), QString())}),
        study(QStringLiteral("s7"), QStringLiteral("Alice"), QStringLiteral("P7"), QStringLiteral("20230505"),
              {series(QStringLiteral("g"), QStringLiteral("CT"))}),
        study(QStringLiteral("s8"), QStringLiteral("bob"), QStringLiteral("P8"), QStringLiteral("20230505"),
              {series(QStringLiteral("h"), QStringLiteral("CT"))}),
        // John Doe again, from a writer that writes out the empty ideographic and phonetic groups.
        study(QStringLiteral("s10"), QStringLiteral("DOE^JOHN^^=="), QStringLiteral("P1"), QStringLiteral("20190101"),
              {series(QStringLiteral("j"), QStringLiteral("CT"))}),
        // Another person under John Doe's ID (another issuer's): a patient of its own.
        study(QStringLiteral("s9"), QStringLiteral("Roe^Richard"), QStringLiteral("P1"), QStringLiteral("20210101"),
              {series(QStringLiteral("i"), QStringLiteral("CT"))}),
    };
    const auto groups = StandaloneLeftPanel::buildSeriesGroups(library, StandaloneSeriesGroupMode::Patient);
    // Same latest date 20230505: by title in code-unit order (Alice, Bob, Doe, John, bob); no date last.
    EXPECT_EQ(keys(groups),
              QStringList({"P7\nalice", "\nbob", "P1\ndoe^john", "P8\nbob", "P1\nroe^richard", "__unknown_patient__"}));
    // Built from s1, s2 and s10. The title has the spelling of s1, the first of them in the list,
    // although s2 has the latest date.
    const auto& doe = groups[2];
    EXPECT_EQ(doe.title, QStringLiteral("Doe, John")) << "a person name shows its components, never a caret";
    EXPECT_EQ(doe.subtitle, QStringLiteral("P1"));
    // The latest of 20200101, 20230505 and 20190101, kept in its stored form without dashes.
    EXPECT_EQ(doe.latestStudyDate, QStringLiteral("20230505"));
    EXPECT_EQ(doe.studyCount, 3);
    EXPECT_EQ(doe.modalities, QStringList({"CT", "MR"}));
    EXPECT_EQ(groups[1].seriesCount, 2); // Bob with and without a blank ID
    const auto& roe = groups[4];
    EXPECT_EQ(roe.title, QStringLiteral("Roe, Richard"));
    EXPECT_EQ(roe.subtitle, QStringLiteral("P1"));
    EXPECT_EQ(roe.studyCount, 1);
    EXPECT_EQ(roe.seriesCount, 1);
    EXPECT_EQ(groups[5].title, QStringLiteral("Unknown patient"));
    EXPECT_EQ(groups[5].studyCount, 2);
    // A series with an empty modality is listed as NA rather than left out.
    EXPECT_EQ(groups[5].modalities, QStringList({"CT", "NA"}));
    EXPECT_TRUE(groups[5].latestStudyDate.isEmpty());
}

TEST_F(StudyListGrouping, ModalityMode)
{
    // Series of one study spread over several groups here, so a study can be counted in more than
    // one of them. Modalities are padded and in mixed case to show that they are normalised before
    // grouping.
    const QList<StudyDisplaySetGroup> library = {
        study(QStringLiteral("s1"), QStringLiteral("A"), QStringLiteral("1"), QStringLiteral("20200101"),
              {series(QStringLiteral("a"), QStringLiteral(" mr")), series(QStringLiteral("b"), QStringLiteral("PT")),
               series(QStringLiteral("c"), QStringLiteral("CT"))}),
        study(QStringLiteral("s2"), QStringLiteral("B"), QStringLiteral("2"), QStringLiteral("20210101"),
              {series(QStringLiteral("d"), QStringLiteral("MR")), series(QStringLiteral("e"), QStringLiteral("mr ")),
               series(QStringLiteral("f"), QStringLiteral("  ")), series(QStringLiteral("g"), QStringLiteral("CT"))}),
    };
    const auto groups = StandaloneLeftPanel::buildSeriesGroups(library, StandaloneSeriesGroupMode::Modality);
    // Sorted by name: in the input MR comes first and CT only after PT.
    EXPECT_EQ(keys(groups), QStringList({"CT", "MR", "NA", "PT"}));
    EXPECT_EQ(groups[1].title, QStringLiteral("MR"));
    EXPECT_EQ(groups[1].seriesCount, 3);
    // Series a, d and e are MR, but d and e belong to the same study, which counts once.
    EXPECT_EQ(groups[1].studyCount, 2);
    EXPECT_EQ(groups[1].latestStudyDate, QStringLiteral("20210101"));
    EXPECT_EQ(groups[2].title, QStringLiteral("NA"));
    EXPECT_TRUE(groups[2].subtitle.isEmpty());
    EXPECT_TRUE(groups[2].description.isEmpty());
    EXPECT_EQ(groups[3].studyCount, 1);
}

TEST_F(StudyListGrouping, TimeMode)
{
    // s2 and s3 write the same day in two ways and share a group, because both reduce to
    // 2024-01-31. The slashed form of s4 is not converted and keeps a group of its own.
    const QList<StudyDisplaySetGroup> library = {
        study(QStringLiteral("s1"), QStringLiteral("A"), QStringLiteral("1"), QString(), {series(QStringLiteral("a"), QStringLiteral("CT"))}),
        study(QStringLiteral("s2"), QStringLiteral("A"), QStringLiteral("1"), QStringLiteral("20240131"),
              {series(QStringLiteral("b"), QStringLiteral("CT"))}),
        study(QStringLiteral("s3"), QStringLiteral("B"), QStringLiteral("2"), QStringLiteral("2024-01-31"),
              {series(QStringLiteral("c"), QStringLiteral("MR"))}),
        study(QStringLiteral("s4"), QStringLiteral("B"), QStringLiteral("2"), QStringLiteral("2024/01/31"),
              {series(QStringLiteral("d"), QStringLiteral("MR"))}),
        study(QStringLiteral("s5"), QStringLiteral("C"), QStringLiteral("3"), QStringLiteral("20190707"),
              {series(QStringLiteral("e"), QStringLiteral("MR"))}),
    };
    const auto groups = StandaloneLeftPanel::buildSeriesGroups(library, StandaloneSeriesGroupMode::Time);
    // Newest first, by comparing the keys as text. The slash has a higher character code than the
    // dash, so 2024/01/31 comes before 2024-01-31. Studies without a date go last.
    EXPECT_EQ(keys(groups), QStringList({"2024/01/31", "2024-01-31", "2019-07-07", "__unknown_time__"}));
    EXPECT_EQ(groups[1].studyCount, 2);
    EXPECT_EQ(groups[1].title, QStringLiteral("2024-01-31"));
    EXPECT_EQ(groups[1].subtitle, QStringLiteral("Study date"));
    EXPECT_EQ(groups[3].title, QStringLiteral("Unknown time"));

    const auto header = StandaloneLeftPanel::buildHeaderState(groups, StandaloneSeriesGroupMode::Time);
    EXPECT_EQ(header.groupModeTitle, QStringLiteral("By time"));
    EXPECT_EQ(header.groupCount, 4);
    // 9 is no value of the enumeration; the title then falls back to that of the study mode, and
    // an empty list of groups is accepted.
    EXPECT_EQ(StandaloneLeftPanel::buildHeaderState({}, static_cast<StandaloneSeriesGroupMode>(9)).groupModeTitle,
              QStringLiteral("By study"));
}

TEST_F(StudyListGrouping, EmptyInputsGiveNoGroups)
{
    // No mode may add a placeholder group, such as the one for unknown patients, when there is
    // nothing to group. This has to hold for an empty library and for a filter that matches
    // nothing.
    for (const auto mode : {StandaloneSeriesGroupMode::Study, StandaloneSeriesGroupMode::Patient,
                            StandaloneSeriesGroupMode::Modality, StandaloneSeriesGroupMode::Time}) {
        EXPECT_TRUE(StandaloneLeftPanel::buildSeriesGroups({}, mode).isEmpty());
        const auto filtered = StandaloneLeftPanel::filterStudyGroups(
            {study(QStringLiteral("s"), QStringLiteral("A"), QStringLiteral("1"), QString(),
                   {series(QStringLiteral("a"), QStringLiteral("CT"))})},
            QStringLiteral("zzz"));
        EXPECT_TRUE(StandaloneLeftPanel::buildSeriesGroups(filtered, mode).isEmpty());
    }
}
