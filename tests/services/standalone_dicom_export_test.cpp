/*
 * Exports an imported CT series to a ZIP through the standalone export service and checks both the
 * returned result and what is left on disk. The shared set-up writes five images, imports them in
 * reverse and creates an output folder, so each test starts with a full library and no archives.
 * Tests then either read the archive back or delete managed copies first to see how the export
 * copes. Source files and managed copies are separate: deleting a copy leaves its source readable
 * for comparison.
 */
#include "library_fixture.h"
#include "zip_read_back.h"

#include "services/standalone/standalone_dicom_export_service.h"

using namespace velmora::test;
using services::standalone::StandaloneDicomExportSeriesResult;
using services::standalone::StandaloneDicomExportService;

class LibraryExportTest : public LibraryFixture {
protected:
    std::vector<DicomFile> series;
    QString out;

    void SetUp() override
    {
        LibraryFixture::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so without this
        // check the import would run on a half-built fixture.
        if (HasFatalFailure())
            return;
        // Written in reverse so file order and instance order differ.
        series = writeCtSeries(source(QStringLiteral("ct")), 5);
        QList<QString> paths;
        for (auto it = series.rbegin(); it != series.rend(); ++it)
            paths.append(it->path);
        ASSERT_EQ(importNow(paths).importedFileCount, 5);
        out = root.filePath(QStringLiteral("exports"));
        QDir().mkpath(out);
    }

    static StandaloneDicomExportSeriesResult exportNow(const QString& seriesUid, const QString& zipPath)
    {
        return finish(StandaloneDicomExportService::instance().exportSeriesToZip(seriesUid, zipPath));
    }
};

TEST_F(LibraryExportTest, SeriesArchiveHoldsEveryStoredFileInInstanceOrder)
{
    const QString zipPath = out + QStringLiteral("/Série 影像.zip");
    const StandaloneDicomExportSeriesResult result = exportNow(series[0].seriesInstanceUid, zipPath);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.seriesInstanceUid, series[0].seriesInstanceUid);
    EXPECT_EQ(result.zipFilePath, zipPath);
    EXPECT_EQ(result.exportedFileCount, 5);
    EXPECT_EQ(result.skippedFileCount, 0);
    EXPECT_EQ(result.errorCode, 0);
    EXPECT_TRUE(result.errorDetail.isEmpty());
    // Listing hidden files too means a leftover dot-named temporary file would fail this check.
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Série 影像.zip")});

    EXPECT_EQ(unzipTestComplaint(zipPath), QString());
    const ZipReadBack back = readZipWithPython(zipPath);
    // Skipping only here keeps the result and unzip checks above in force on machines without
    // Python.
    if (!back.readerFound)
        GTEST_SKIP() << "python3 not installed";
    ASSERT_TRUE(back.ok) << back.error.toStdString();
    // Fatal, because the loop below indexes entries 0 to 4.
    ASSERT_EQ(back.entries.size(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The import was given series[4] first and series[0] last, so an archive in import order
        // would fail at i = 0.
        EXPECT_EQ(back.entries[i].name, series[i].sopInstanceUid + QStringLiteral(".dcm"));
        EXPECT_EQ(back.entries[i].data, bytesOf(series[i].path));
        EXPECT_FALSE(back.entries[i].name.contains(QLatin1Char('/')));
    }
}

TEST_F(LibraryExportTest, MissingFilesAreSkippedUntilNoneIsLeft)
{
    // Only the managed copy goes; no library row is deleted, so the export still counts the file:
    // 4 exported + 1 skipped = 5.
    ASSERT_TRUE(QFile::remove(managedPathOf(series[2])));
    const QString zipPath = out + QStringLiteral("/four.zip");
    const StandaloneDicomExportSeriesResult four = exportNow(series[0].seriesInstanceUid, zipPath);
    EXPECT_TRUE(four.success);
    EXPECT_EQ(four.exportedFileCount, 4);
    EXPECT_EQ(four.skippedFileCount, 1);
    const ZipReadBack back = readZipWithPython(zipPath);
    // A missing Python drops just this block, since the second half of the test doesn't need it.
    if (back.readerFound) {
        ASSERT_TRUE(back.ok) << back.error.toStdString();
        EXPECT_EQ(back.entries.size(), 4);
    }

    // The return value is ignored because the copy of series[2] is already gone and its removal
    // fails.
    for (const DicomFile& f : series)
        QFile::remove(managedPathOf(f));
    const QString nonePath = out + QStringLiteral("/none.zip");
    const StandaloneDicomExportSeriesResult none = exportNow(series[0].seriesInstanceUid, nonePath);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.errorCode, 7);
    EXPECT_EQ(none.exportedFileCount, 0);
    EXPECT_EQ(none.skippedFileCount, 5);
    EXPECT_FALSE(QFileInfo::exists(nonePath));
}

TEST_F(LibraryExportTest, FailuresCarryTheirCodeAndLeaveNoArchive)
{
    struct Case {
        const char* name;
        QString seriesUid;
        QString zipPath;
        int code;
        QString detail;
    };
    const QString blocker = series[0].path; // a file, so nothing can go below it
    ASSERT_TRUE(QFileInfo(blocker).isFile());
    // A path below a regular file can't be created even by root, which permission bits wouldn't
    // guarantee.
    const QString unwritable = blocker + QStringLiteral("/out.zip");
    // Whitespace alone counts as blank. Only the unwritable case expects a detail, the path
    // itself.
    const Case cases[] = {
        {"blank series", QStringLiteral("  "), out + QStringLiteral("/a.zip"), 1, QString()},
        {"blank path", series[0].seriesInstanceUid, QStringLiteral(" \t"), 1, QString()},
        {"series the library lacks", QStringLiteral("1.2.3.404"), out + QStringLiteral("/b.zip"), 7, QString()},
        {"unwritable place", series[0].seriesInstanceUid, unwritable, 8, unwritable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StandaloneDicomExportSeriesResult result = exportNow(c.seriesUid, c.zipPath);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.errorCode, c.code);
        EXPECT_EQ(result.errorDetail, c.detail);
        EXPECT_EQ(result.exportedFileCount, 0);
        // Inputs come back exactly as passed, so the blank series is still two spaces, untrimmed.
        EXPECT_EQ(result.seriesInstanceUid, c.seriesUid);
        EXPECT_EQ(result.zipFilePath, c.zipPath);
    }
    EXPECT_TRUE(QDir(out).entryList(QDir::Files | QDir::Hidden).isEmpty());
    // The blocking source file must survive the failed write unchanged.
    EXPECT_EQ(bytesOf(blocker), bytesOf(managedPathOf(series[0])));
}

TEST_F(LibraryExportTest, AFailedExportKeepsTheEarlierArchive)
{
    const QString zipPath = out + QStringLiteral("/series.zip");
    ASSERT_TRUE(exportNow(series[0].seriesInstanceUid, zipPath).success);
    // Read before the second export, which targets the same path and finds no files left to pack.
    const QByteArray earlier = bytesOf(zipPath);
    for (const DicomFile& f : series)
        QFile::remove(managedPathOf(f));
    EXPECT_EQ(exportNow(series[0].seriesInstanceUid, zipPath).errorCode, 7);
    EXPECT_EQ(bytesOf(zipPath), earlier);
}
