/*
 * Checks the helpers that turn series data, export result codes and snapshot settings into text
 * for the user. Each test passes plain values in and compares the returned string, so no
 * controller or window is needed. Expected error texts come from the shared LanguageService in
 * whatever language is current, which keeps those checks independent of wording.
 */
#include "app/standalone/controllers/standalone_export_names.h"

#include "services/language_service.h"

#include <gtest/gtest.h>

using namespace app::standalone::controllers;

namespace {

TEST(SeriesExportName, ProposedNames)
{
    struct Case {
        const char* description;
        const char* number;
        const char* uid;
        const char* expected;
    };
    // The rows fix the order of sources: description, then number, then UID, then the bare word
    // Series. A forbidden character becomes one underscore, while control characters vanish. The
    // literal "a\x01" "b\tc" is split because a hex escape would otherwise take the following b as
    // a digit.
    const std::vector<Case> cases = {
        {"CT a/b: c?", "", "", "CT a_b_ c_.zip"},
        {"", "3", "1.2.3", "Series-3.zip"},
        {"", "", "1.2.3", "1.2.3.zip"},
        // Another patient's series under that UID: named by its files' UID, not the library's key.
        {"", "", "1.2.3~0123456789abcdef", "1.2.3.zip"},
        {"  ", " ", " ", "Series.zip"},
        {"Report.ZIP", "", "", "Report.ZIP"},
        {"a\x01" "b\tc", "", "", "abc.zip"},
        {"..hidden..", "", "", "hidden.zip"},
        {"*?", "", "", "__.zip"},
        {"...", "", "", "Series.zip"},
        {"x <y> \"z\" | w\\", "", "", "x _y_ _z_ _ w_.zip"},
        // Bidi controls would show "\u202Egpj.zip" as "piz.jpg": the name keeps the stored order.
        {"\u202Egpj.zip", "", "", "gpj.zip"},
        {"CT \u2067a\u2069 \u202Bb\u202C\u200F", "", "", "CT a b.zip"},
        {"\u202E\u202D", "", "", "Series.zip"},
    };
    for (const Case& c : cases) {
        services::models::DisplaySet series;
        series.seriesDescription = QString::fromUtf8(c.description);
        series.seriesNumber = QString::fromUtf8(c.number);
        series.seriesInstanceUid = QString::fromUtf8(c.uid);
        EXPECT_EQ(safeSeriesExportFileName(series), QString::fromUtf8(c.expected)) << c.description;
    }
}

TEST(SeriesExportName, LongNamesAreCappedWithoutSplittingACharacter)
{
    services::models::DisplaySet series;
    // The emoji is two UTF-16 units, so it occupies units 120 and 121. A plain cut at 120 would
    // keep half a surrogate pair; the whole character has to go, leaving 119 letters.
    series.seriesDescription = QString(119, QLatin1Char('a')) + QString::fromUtf8("😀") + QStringLiteral("tail");
    const QString name = safeSeriesExportFileName(series);
    EXPECT_TRUE(name.endsWith(QLatin1String(".zip")));
    EXPECT_LE(name.size() - 4, 120);
    EXPECT_EQ(name, QString(119, QLatin1Char('a')) + QStringLiteral(".zip"));
}

TEST(SeriesExportName, ErrorCodesPickTheirText)
{
    auto& language = services::LanguageService::instance();
    const QString path = QStringLiteral("/tmp/x.dcm");
    // The texts for these codes name the file. A leftover %1 would mean the path was never filled
    // in.
    for (int code : {3, 4, 8, 12}) {
        const QString text = exportSeriesErrorText(code, path);
        EXPECT_TRUE(text.contains(path)) << code;
        EXPECT_FALSE(text.contains(QLatin1String("%1"))) << code;
    }
    EXPECT_EQ(exportSeriesErrorText(1, path), language.text(QStringLiteral("dialog.exportSeries.error.invalidParameters")));
    EXPECT_EQ(exportSeriesErrorText(6, path), language.text(QStringLiteral("dialog.exportSeries.error.zip32LimitExceeded")));
    EXPECT_EQ(exportSeriesErrorText(11, path),
              language.text(QStringLiteral("dialog.exportSeries.error.writeZipCentralDirectoryFailed")));
    const QString fallback = language.text(QStringLiteral("dialog.exportSeries.error.exportZipFailed"));
    // Values just outside 1 to 12, and a negative one, share the general text.
    for (int code : {0, 13, 14, -1})
        EXPECT_EQ(exportSeriesErrorText(code, path), fallback) << code;
    // Every row of the table has its own text.
    QSet<QString> texts;
    // The set merges equal strings, so two codes with the same text would leave 11 entries.
    for (int code = 1; code <= 12; ++code)
        texts.insert(exportSeriesErrorText(code, path));
    EXPECT_EQ(texts.size(), 12);
}

TEST(SnapshotPath, SuffixAndNames)
{
    EXPECT_EQ(normalizeSnapshotSavePath(QString()), QString());
    EXPECT_EQ(normalizeSnapshotSavePath(QStringLiteral("/a/shot")), QStringLiteral("/a/shot.png"));
    EXPECT_EQ(normalizeSnapshotSavePath(QStringLiteral("/a/shot.jpg")), QStringLiteral("/a/shot.jpg"));
    // The dot in the folder name is no suffix; the last path component decides.
    EXPECT_EQ(normalizeSnapshotSavePath(QStringLiteral("/a.b/shot")), QStringLiteral("/a.b/shot.png"));
    // Single-digit parts show the zero padding: 7:05:01 becomes 070501.
    const QDateTime when(QDate(2024, 3, 9), QTime(7, 5, 1));
    EXPECT_EQ(snapshotFileName(false, when), QStringLiteral("dicom-snapshot-20240309-070501.png"));
    EXPECT_EQ(snapshotFileName(true, when), QStringLiteral("dicom-mpr-snapshot-20240309-070501.png"));
}

} // namespace
