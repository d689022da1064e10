// What an import tells about each file, and how it treats instances the library already
// holds: counts by reason, byte-equal copies, identical instances left alone, changed ones
// replaced (old copy gone), UIDs too long for a file name, a copy refused for its own file failing
// alone, a library that cannot be written stopping the import cleanly, and a locked database
// refusing without leaving copies behind.

#include "library_fixture.h"
#include "services/standalone/standalone_dicom_removal.h"
#include "support/child_test.h"
#include "support/python_fixture.h"
#include "support/test_paths.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

using namespace velmora::test;
using services::standalone::StandaloneDicomImportFailureKind;
using services::standalone::StandaloneDicomImportResult;

namespace {

class ImportReportTest : public LibraryFixture {
protected:
    static int count(const StandaloneDicomImportResult& result, StandaloneDicomImportFailureKind kind)
    {
        return int(std::count_if(result.failures.cbegin(), result.failures.cend(),
                                 [kind](const auto& failure) { return failure.kind == kind; }));
    }

    // After the quit's stop: every row (`stored`, relative to the managed folder) has its file, and
    // every other file below the managed folder is on the journal, as a kill leaves them; the
    // journal's settling, which the next start runs before the library is read, removes those,
    // leaving the rows' files and an empty journal.
    void expectStoredAndLeftForTheNextStart(const QStringList& stored)
    {
        const QStringList files = filesBelow(managed());
        QStringList journaled;
        withLibrary([&journaled, this](QSqlDatabase& db) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT file_path FROM standalone_pending_files")))
                while (query.next())
                    journaled.append(QDir(managed()).relativeFilePath(query.value(0).toString()));
        });
        for (const QString& file : stored)
            EXPECT_TRUE(files.contains(file)) << "a row without its file: " << file.toStdString();
        for (const QString& file : files)
            EXPECT_TRUE(stored.contains(file) || journaled.contains(file))
                << "neither stored nor journaled: " << file.toStdString();
        int removed = 0;
        int failed = 0;
        services::standalone::detail::settleJournaledFiles(Database::instance(), removed, failed);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(filesBelow(managed()), stored);
        EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
    }

    static QString pendingAndTemporary(const QString& folder)
    {
        QStringList found;
        for (const QString& file : filesBelow(folder)) {
            if (file.endsWith(QStringLiteral(".part")))
                found.append(file);
        }
        return found.join(QLatin1Char(','));
    }
};

TEST_F(ImportReportTest, MixedFolderCountsEachReasonAndReplacesChangedInstances)
{
    // Already in the library: one series of two instances.
    DicomImageOptions base = ctOptions();
    const std::vector<DicomFile> first = writeDicomSeries(source(QStringLiteral("a")), base, 2);
    ASSERT_EQ(importNow({source(QStringLiteral("a"))}).importedFileCount, 2);
    const QString oldCopyOfSecond = managedPathOf(first[1]);
    ASSERT_TRUE(QFileInfo::exists(oldCopyOfSecond));

    // The mixed folder.
    const QString mixed = source(QStringLiteral("b"));
    DicomImageOptions named = ctOptions();
    const QStringList names = {QStringLiteral("Bild Größe.dcm"), QStringLiteral("图像.dcm"),
                               QStringLiteral("hash#1.dcm"), QStringLiteral("pct%20.dcm")};
    std::vector<DicomFile> namedFiles;
    for (int i = 0; i < names.size(); ++i) {
        DicomImageOptions options = named;
        options.seriesInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.5001");
        options.studyInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.5000");
        options.instanceNumber = i + 1;
        options.patternSeed = 10 + i;
        namedFiles.push_back(writeDicomImage(mixed, names.at(i), options));
    }
    int malformed = 0;
    for (const QString& name : QDir(testDataDir() + QStringLiteral("/malformed")).entryList(QDir::Files)) {
        if (malformed == 4)
            break;
        ASSERT_TRUE(QFile::copy(testDataDir() + QStringLiteral("/malformed/") + name,
                                mixed + QStringLiteral("/malformed/") + name)
                    || (QDir().mkpath(mixed + QStringLiteral("/malformed"))
                        && QFile::copy(testDataDir() + QStringLiteral("/malformed/") + name,
                                       mixed + QStringLiteral("/malformed/") + name)));
        ++malformed;
    }
    ASSERT_TRUE(writeBytes(mixed + QStringLiteral("/notes.txt"), QByteArray("just text\n")));
    DicomImageOptions noUid = ctOptions();
    noUid.sopInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.5003");
    noUid.extraElements = {textElement(0x0008, 0x0018, "UI", QByteArray("  "))};
    writeDicomImage(mixed, QStringLiteral("no-sop.dcm"), noUid);
    // The first instance again, byte for byte, under another name.
    ASSERT_TRUE(QFile::copy(first[0].path, mixed + QStringLiteral("/same as first.dcm")));
    // The second instance's SOP Instance UID with other pixels, in another series.
    DicomImageOptions changed = ctOptions();
    changed.studyInstanceUid = first[1].studyInstanceUid;
    changed.seriesInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.5002");
    changed.sopInstanceUid = first[1].sopInstanceUid;
    changed.patternSeed = 99;
    const DicomFile replacement = writeDicomImage(mixed, QStringLiteral("changed.dcm"), changed);

    const StandaloneDicomImportResult result = importNow({mixed});
    const int dicom = int(namedFiles.size()) + 2;
    EXPECT_EQ(result.scannedFileCount, dicom + malformed + 2);
    EXPECT_EQ(result.importedFileCount, dicom);
    EXPECT_EQ(count(result, StandaloneDicomImportFailureKind::NotDicom), malformed + 1);
    EXPECT_EQ(count(result, StandaloneDicomImportFailureKind::MissingUid), 1);
    EXPECT_EQ(result.failedFileCount, malformed + 2);
    EXPECT_EQ(result.unchangedFileCount, 1);
    EXPECT_EQ(result.replacedFileCount, 1);
    EXPECT_FALSE(result.stoppedByStorage);

    // Copies equal their sources; the replaced instance moved, its old copy is gone.
    for (const DicomFile& file : namedFiles)
        EXPECT_EQ(bytesOf(managedPathOf(file)), bytesOf(file.path)) << file.path.toStdString();
    EXPECT_EQ(bytesOf(managedPathOf(replacement)), bytesOf(replacement.path));
    EXPECT_FALSE(QFileInfo::exists(oldCopyOfSecond));
    EXPECT_EQ(instanceColumn(first[1].sopInstanceUid, QStringLiteral("series_instance_uid")),
              replacement.seriesInstanceUid);
    EXPECT_TRUE(result.replacedImageIds.contains(data::dicom::wadouri::buildFileImageId(oldCopyOfSecond, 1)));
    const auto* remaining = findSeries(result.studyDisplaySetGroups, first[0].seriesInstanceUid);
    ASSERT_NE(remaining, nullptr);
    EXPECT_EQ(remaining->imageIds.size(), 1);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), 2 + int(namedFiles.size()));
    EXPECT_TRUE(pendingAndTemporary(managed()).isEmpty());
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);

    // Every file below the managed folder has its row.
    EXPECT_EQ(filesBelow(managed()).size(), rowCount(QStringLiteral("standalone_instances")));

    // The same folder again changes nothing.
    const QStringList before = filesBelow(managed());
    const StandaloneDicomImportResult again = importNow({mixed});
    EXPECT_TRUE(again.changedSeriesInstanceUids.isEmpty());
    EXPECT_EQ(again.replacedFileCount, 0);
    EXPECT_EQ(again.unchangedFileCount, again.importedFileCount);
    EXPECT_EQ(filesBelow(managed()), before);
}

TEST_F(ImportReportTest, SameInstanceWithOtherPixelsInPlaceKeepsItsImageIdsAndNewBytes)
{
    DicomImageOptions options = ctOptions();
    options.sopInstanceUid = QStringLiteral("1.2.826.0.1.3680043.8.498.6001");
    const DicomFile original = writeDicomImage(source(QStringLiteral("one")), QStringLiteral("x.dcm"), options);
    ASSERT_EQ(importNow({original.path}).importedFileCount, 1);
    options.studyInstanceUid = original.studyInstanceUid;
    options.seriesInstanceUid = original.seriesInstanceUid;
    options.frameOfReferenceUid = original.frameOfReferenceUid;
    options.patternSeed = 7;
    const DicomFile changed = writeDicomImage(source(QStringLiteral("two")), QStringLiteral("x.dcm"), options);
    ASSERT_NE(bytesOf(original.path), bytesOf(changed.path));

    const StandaloneDicomImportResult result = importNow({changed.path});
    EXPECT_EQ(result.importedFileCount, 1);
    EXPECT_EQ(result.replacedFileCount, 1);
    EXPECT_EQ(bytesOf(managedPathOf(original)), bytesOf(changed.path));
    EXPECT_EQ(result.replacedImageIds,
              QList<QString>{data::dicom::wadouri::buildFileImageId(managedPathOf(original), 1)});
}

// UIDs far longer than DICOM allows (300 characters, written by pydicom among sound slices): their
// names would pass the file system's 255 bytes, so they are stored under a shortened name that keeps
// them apart; every file goes in, and the names are the library's own (a clear removes them).
TEST_F(ImportReportTest, UidsTooLongForAFileNameImportUnderShortenedNames)
{
    QString error;
    const std::optional<QByteArray> output =
        runPythonFixture(QStringLiteral("long_uid_files.py"), source(QStringLiteral("long")), &error, {QStringLiteral("8")});
    ASSERT_TRUE(output) << error.toStdString();
    struct Written {
        QString path, study, series, sop;
    };
    QList<Written> written;
    for (const QByteArray& line : output->split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty())
            written.append({o.value(u"path").toString(), o.value(u"study").toString(), o.value(u"series").toString(),
                            o.value(u"sop").toString()});
    }
    ASSERT_EQ(written.size(), 10);

    const StandaloneDicomImportResult result = importNow({source(QStringLiteral("long"))});
    EXPECT_EQ(result.importedFileCount, 10);
    EXPECT_EQ(result.failedFileCount, 0);
    EXPECT_FALSE(result.stoppedByStorage);
    QSet<QString> copies;
    int longOnes = 0;
    for (const Written& file : written) {
        SCOPED_TRACE(file.path.toStdString());
        const QString copy = instanceColumn(file.sop, QStringLiteral("file_path"));
        ASSERT_FALSE(copy.isEmpty());
        EXPECT_EQ(bytesOf(copy), bytesOf(file.path));
        copies.insert(copy);
        for (const QString& part : QDir(managed()).relativeFilePath(copy).split(QLatin1Char('/')))
            EXPECT_LE(QFile::encodeName(part).size(), services::standalone::importing::kMaxUidFileNameLength + 4);
        if (file.sop.size() > 64 || file.study.size() > 64) {
            ++longOnes;
            EXPECT_FALSE(copy.contains(file.sop.size() > 64 ? file.sop : file.study));
        }
    }
    EXPECT_EQ(longOnes, 2);
    EXPECT_EQ(copies.size(), 10);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
    EXPECT_TRUE(pendingAndTemporary(managed()).isEmpty());

    // The same files again: the same names, nothing rewritten.
    const StandaloneDicomImportResult again = importNow({source(QStringLiteral("long"))});
    EXPECT_EQ(again.unchangedFileCount, 10);
    EXPECT_TRUE(again.changedSeriesInstanceUids.isEmpty());

    const auto cleared = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(cleared.success);
    EXPECT_EQ(cleared.leftFileCount, 0) << cleared.leftFiles.join(u',').toStdString();
    EXPECT_TRUE(filesBelow(managed()).isEmpty());
}

// An import stopped midway by the program's quit stores nothing after the stop:
// the rows are those committed when the flag was set, each with its file, and every other copy
// is left on the journal for the next start, which removes it. Set from the import's own thread
// after the hundredth file, while a batch is read and others are on their way to the disk.
TEST_F(ImportReportTest, AnImportStoppedByTheQuitStoresNothingAfterTheStop)
{
    DicomImageOptions small = ctOptions();
    small.rows = 8;
    small.columns = 8;
    writeDicomSeries(source(QStringLiteral("many")), small, 240);
    Import::instance().loadStudyDisplaySetGroups(); // the library file and its tables exist first
    int rowsAtStop = -1;
    const QString library = root.filePath(QStringLiteral("library.sqlite"));
    services::standalone::importing::setImportFileHookForTests([&](qsizetype handled) {
        if (handled != 100 || rowsAtStop >= 0)
            return; // the first import only
        Import::instance().stopImportsForQuit();
        // Counted by another reader of the file, on this thread: the import commits only here.
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), {library, QStringLiteral("SELECT COUNT(*) FROM standalone_instances;")});
        sqlite.waitForFinished(60000);
        rowsAtStop = sqlite.readAllStandardOutput().trimmed().toInt();
    });
    const auto clearHook = qScopeGuard([] { services::standalone::importing::setImportFileHookForTests({}); });
    const StandaloneDicomImportResult result = finish(Import::instance().importPaths({source(QStringLiteral("many"))}));
    EXPECT_TRUE(result.cancelled);
    ASSERT_GE(rowsAtStop, 0);
    EXPECT_LT(rowsAtStop, 100);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), rowsAtStop);
    EXPECT_EQ(result.importedFileCount, rowsAtStop);
    EXPECT_EQ(result.failedFileCount, 0);
    QStringList stored;
    for (const QString& path : instanceFilePaths())
        stored.append(QDir(managed()).relativeFilePath(path));
    stored.sort();
    EXPECT_EQ(stored.size(), rowsAtStop);
    expectStoredAndLeftForTheNextStart(stored);

    // The same folder again takes the rest.
    const StandaloneDicomImportResult again = importNow({source(QStringLiteral("many"))});
    EXPECT_EQ(again.importedFileCount, 240);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), 240);
}

// A step of an import's threads held until the test lets it go. Shared with the hook, which may
// still be leaving it when the test ends.
struct HeldStep {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;        // of the hook's held step
    bool held = false;    // the step is waiting to be let go
    bool released = false;
    bool ended = false;   // the holding thread has left

    // Counts the call; the call numbered `which` waits until released.
    void pass(int which)
    {
        std::unique_lock lock(mutex);
        if (++calls == which) {
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
    }
    void end()
    {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    template <typename Pred>
    bool waitFor(Pred pred)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(2), [&] { return pred(*this); });
    }
};

// The file path of every instance row, relative to the managed folder and sorted, as another reader
// of the library file (the sqlite3 program) reads them.
QStringList storedPathsBySqlite(const QString& library, const QString& managed)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {library, QStringLiteral("SELECT file_path FROM standalone_instances;")});
    sqlite.waitForFinished(60000);
    QStringList paths;
    for (const QByteArray& line : sqlite.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            paths.append(QDir(managed).relativeFilePath(QString::fromUtf8(line)));
    paths.sort();
    return paths;
}

struct HeldFlushCase {
    const char* name;
    bool wholeFileSystem; // one flush of the file system after the moves into place, else file by file before them
};

class QuitDuringFlushTest : public ImportReportTest, public ::testing::WithParamInterface<HeldFlushCase> {};

// The quit while a batch's flush to the disk is held (a flush of the whole file system on a busy
// disk can take many seconds): the stopped import ends while the flush is still held, storing no
// row more; once the flush is let go, it moves nothing into place. The rows (a real SQLite read)
// are those of the batch committed before the stop, each with its file; the other copies are on the
// journal, and the next start's settling of it leaves exactly the rows' files.
TEST_P(QuitDuringFlushTest, TheStopEndsTheImportWithoutWaitingForTheFlushAndStoresNothingAfterIt)
{
    DicomImageOptions small = ctOptions();
    small.rows = 8;
    small.columns = 8;
    constexpr int kFiles = 240; // batches of 32, 64, 72 and the rest
    writeDicomSeries(source(QStringLiteral("many")), small, kFiles);
    Import::instance().loadStudyDisplaySetGroups(); // the library file and its tables exist first

    // The second batch's flush is held until released; the first commits meanwhile.
    const auto flush = std::make_shared<HeldStep>();
    services::standalone::importing::setWholeFileSystemFlushForTests(GetParam().wholeFileSystem);
    services::standalone::importing::setImportFlushHookForTests([flush](const char* step) {
        if (std::strcmp(step, "ended") == 0)
            flush->end();
        else
            flush->pass(2);
    });
    const auto cleanUp = qScopeGuard([flush] {
        flush->release();
        flush->waitFor([](const HeldStep& step) { return step.ended; });
        services::standalone::importing::setImportFlushHookForTests({});
        services::standalone::importing::setWholeFileSystemFlushForTests(std::nullopt);
    });

    QFuture<StandaloneDicomImportResult> future = Import::instance().importPaths({source(QStringLiteral("many"))});
    // The first batch committed, the second one's flush held: the import cannot end without it.
    ASSERT_TRUE(waitUntil([&] { return rowCount(QStringLiteral("standalone_instances")) > 0; }))
        << "no batch committed";
    ASSERT_TRUE(flush->waitFor([](const HeldStep& step) { return step.held; }));
    const QString library = root.filePath(QStringLiteral("library.sqlite"));
    const QStringList atStop = storedPathsBySqlite(library, managed());
    ASSERT_LT(atStop.size(), kFiles);

    Import::instance().stopImportsForQuit();
    ASSERT_TRUE(waitForFuture(future)) << "the stopped import waited for the held flush";
    {
        std::lock_guard lock(flush->mutex);
        EXPECT_FALSE(flush->ended) << "the flush was not held while the import ended";
    }
    const StandaloneDicomImportResult result = data::dicom::futures::takeResult(future);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.importedFileCount, atStop.size());
    EXPECT_EQ(storedPathsBySqlite(library, managed()), atStop);
    const QStringList leftAtStop = filesBelow(managed());

    // Let go, the flush ends and places nothing: the files are those at the stop.
    flush->release();
    ASSERT_TRUE(flush->waitFor([](const HeldStep& step) { return step.ended; }));
    EXPECT_EQ(storedPathsBySqlite(library, managed()), atStop);
    EXPECT_EQ(filesBelow(managed()), leftAtStop);
    expectStoredAndLeftForTheNextStart(atStop);

    // The same folder again takes the rest.
    const StandaloneDicomImportResult again = importNow({source(QStringLiteral("many"))});
    EXPECT_EQ(again.importedFileCount, kFiles);
    EXPECT_EQ(filesBelow(managed()).size(), kFiles);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitDuringFlushTest,
                         ::testing::Values(HeldFlushCase{"WholeFileSystem", true}, HeldFlushCase{"FileByFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The quit while a read of the read-ahead is held (a slow disk, a large file): the import ends
// without waiting for the read, what it stored keeps its files, and the read, let go, adds nothing.
TEST_F(ImportReportTest, TheStopDoesNotWaitForAReadInFlight)
{
    DicomImageOptions small = ctOptions();
    small.rows = 8;
    small.columns = 8;
    constexpr int kFiles = 120;
    constexpr int kHeldRead = 100; // past the first batches, so some rows are stored
    writeDicomSeries(source(QStringLiteral("many")), small, kFiles);
    Import::instance().loadStudyDisplaySetGroups(); // the library file and its tables exist first

    const auto read = std::make_shared<HeldStep>();
    services::standalone::importing::setImportReadHookForTests([read](qsizetype index) {
        if (index == kHeldRead)
            read->pass(1);
    });
    const auto cleanUp = qScopeGuard([read] {
        read->release();
        services::standalone::importing::setImportReadHookForTests({});
    });

    QFuture<StandaloneDicomImportResult> future = Import::instance().importPaths({source(QStringLiteral("many"))});
    ASSERT_TRUE(read->waitFor([](const HeldStep& step) { return step.held; }));
    Import::instance().stopImportsForQuit();
    ASSERT_TRUE(waitForFuture(future)) << "the stopped import waited for the held read";
    const StandaloneDicomImportResult result = data::dicom::futures::takeResult(future);
    EXPECT_TRUE(result.cancelled);
    const QStringList stored = storedPathsBySqlite(root.filePath(QStringLiteral("library.sqlite")), managed());
    EXPECT_EQ(result.importedFileCount, stored.size());
    EXPECT_LT(stored.size(), kHeldRead);
    expectStoredAndLeftForTheNextStart(stored);
}

struct StorageCase {
    const char* name;
    bool fileSizeLimit; // RLIMIT_FSIZE below the big files' size: their writes fail with EFBIG
};

class ImportStorageTest : public ImportReportTest, public ::testing::WithParamInterface<StorageCase> {};

// A copy refused for its own file only (over the file size limit; its study folder blocked by a
// file) fails that file with the system's reason, and the import goes on with the others.
TEST_P(ImportStorageTest, RefusedCopyFailsItsFileAloneAndLeavesNothingHalfWritten)
{
    DicomImageOptions big = ctOptions();
    big.rows = 512;
    big.columns = 512;
    const std::vector<DicomFile> files = writeDicomSeries(source(QStringLiteral("big")), big, 5);
    // Small files of another study, beside them: these go in.
    const std::vector<DicomFile> others = writeDicomSeries(source(QStringLiteral("big/small")), ctOptions(), 3);
    Import::instance().loadStudyDisplaySetGroups(); // the library file and its tables exist first

    struct rlimit saved {};
    std::optional<DicomFile> blockedFile;
    if (GetParam().fileSizeLimit) {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved;
        limited.rlim_cur = 300 * 1024; // a copy is 512 KB; the database stays below
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    } else {
        // A regular file where the study folder must go.
        ASSERT_TRUE(writeBytes(managed() + QLatin1Char('/') + files.front().studyInstanceUid, QByteArray("x")));
    }
    const StandaloneDicomImportResult result = importNow({source(QStringLiteral("big"))});
    if (GetParam().fileSizeLimit)
        ::setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(result.stoppedByStorage);
    EXPECT_EQ(result.importedFileCount, int(others.size()));
    EXPECT_EQ(result.failedFileCount, 5);
    EXPECT_EQ(count(result, StandaloneDicomImportFailureKind::NotCopied), 5);
    const QString expectedReason = QString::fromLocal8Bit(std::strerror(GetParam().fileSizeLimit ? EFBIG : ENOTDIR));
    for (const auto& failure : result.failures) {
        EXPECT_EQ(failure.systemReason, expectedReason) << failure.path.toStdString();
        EXPECT_TRUE(failure.reason.contains(expectedReason)) << failure.reason.toStdString();
    }
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), int(others.size()));
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
    for (const DicomFile& file : others)
        EXPECT_EQ(bytesOf(managedPathOf(file)), bytesOf(file.path));
    QStringList left = filesBelow(managed());
    left.removeAll(files.front().studyInstanceUid);
    EXPECT_EQ(left.size(), int(others.size())) << left.join(QLatin1Char(',')).toStdString();

    // Once the disk takes writes again, the same import completes.
    if (!GetParam().fileSizeLimit)
        QFile::remove(managed() + QLatin1Char('/') + files.front().studyInstanceUid);
    const StandaloneDicomImportResult retry = importNow({source(QStringLiteral("big"))});
    EXPECT_EQ(retry.importedFileCount, 5 + int(others.size()));
    for (const DicomFile& file : files)
        EXPECT_EQ(bytesOf(managedPathOf(file)), bytesOf(file.path));
}

INSTANTIATE_TEST_SUITE_P(Cases, ImportStorageTest,
                         ::testing::Values(StorageCase{"OverTheFileSizeLimit", true}, StorageCase{"FolderBlockedByAFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A library whose place cannot be written: the place is named, and an import fails every file as
// not written (the cause) instead of as refused by the database, and stops. Two forms that hold as
// root too, where modes do not stop writes: the library's folder below a regular file (it cannot
// be made, as in a home that cannot be written), and a sound library on a read-only mount (a child
// of this program under a bind mount of its own, made read-only in a mount namespace; skipped where
// namespaces cannot be made).
const char* const kReadOnlyMountChild = "VELMORA_READ_ONLY_MOUNT_CHILD";

// What the library says about its place and what an import does, printed line by line.
void reportUnwritableImport(const QString& folder)
{
    auto& service = services::standalone::StandaloneDicomImportService::instance();
    const auto place = services::standalone::StandaloneDicomDatabase::instance().unwritablePlace();
    std::printf("place %s\n", place ? place->path.toUtf8().constData() : "");
    std::printf("series %d\n", int(service.loadStudyDisplaySetGroups().size()));
    const StandaloneDicomImportResult result = resultOnceFinished(service.importPaths({folder}), "the import");
    int storage = 0;
    for (const auto& failure : result.failures)
        storage += failure.kind == StandaloneDicomImportFailureKind::Storage ? 1 : 0;
    std::printf("imported %d failed %d storage %d stopped %d\n", result.importedFileCount, result.failedFileCount,
                storage, int(result.stoppedByStorage));
    std::printf("reason %s\n", result.failures.isEmpty() ? "" : result.failures.first().reason.toUtf8().constData());
    std::fflush(stdout);
}

TEST(ReadOnlyMountChild, DISABLED_Run)
{
    if (qEnvironmentVariableIsEmpty(kReadOnlyMountChild))
        GTEST_SKIP() << "runs only as the child of the read-only mount test";
    const QString root = QString::fromUtf8(qgetenv(kReadOnlyMountChild));
    qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(root + QStringLiteral("/library.sqlite"));
    reportUnwritableImport(root + QStringLiteral("/source/more"));
}

enum class UnwritableForm { FolderBelowAFile, ReadOnlyMount };

class LibraryPlaceUnwritableTest : public ImportReportTest, public ::testing::WithParamInterface<UnwritableForm> {};

TEST_P(LibraryPlaceUnwritableTest, IsNamedAndAnImportFailsEveryFileAsNotWritten)
{
    writeCtSeries(source(QStringLiteral("first")), 2);
    DicomImageOptions more = ctOptions();
    more.seriesInstanceUid = generateUid();
    writeDicomSeries(source(QStringLiteral("more")), more, 3);
    QString place;
    QMap<QByteArray, QByteArray> lines; // first word -> the rest
    const auto readLines = [&lines](const QByteArray& output) {
        for (const QByteArray& line : output.split('\n')) {
            const qsizetype space = line.indexOf(' ');
            lines.insert(space < 0 ? line : line.left(space), space < 0 ? QByteArray() : line.mid(space + 1));
        }
    };
    if (GetParam() == UnwritableForm::FolderBelowAFile) {
        place = root.filePath(QStringLiteral("blocked"));
        ASSERT_TRUE(writeBytes(place, "a file where the library's folder would be"));
        qputenv("HOME", (place + QStringLiteral("/home")).toUtf8());
        Database::instance().setDatabasePath(place + QStringLiteral("/library.sqlite"));
        testing::internal::CaptureStdout();
        reportUnwritableImport(source(QStringLiteral("more")));
        readLines(QByteArray::fromStdString(testing::internal::GetCapturedStdout()));
        EXPECT_EQ(lines.value("series").toStdString(), "0");
    } else {
        ASSERT_EQ(importNow({source(QStringLiteral("first"))}).importedFileCount, 2);
        ASSERT_TRUE(Database::instance().truncateLog());
        place = root.path();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kReadOnlyMountChild), place);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
        child.setProcessEnvironment(env);
        child.start(QStringLiteral("unshare"),
                    QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\""),
                                place, QCoreApplication::applicationFilePath()}
                        + velmora::test::childTestArguments(QStringLiteral("ReadOnlyMountChild.DISABLED_Run")));
        ASSERT_TRUE(child.waitForFinished(600000));
        const QByteArray output = child.readAllStandardOutput();
        const QByteArray errors = child.readAllStandardError();
        // The program starts only once the mount is made; once it ran, whatever it left out is its failure.
        if (!output.contains("[==========] Running"))
            GTEST_SKIP() << "no read-only mount could be made: " << errors.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString() << errors.toStdString();
        readLines(output);
        ASSERT_TRUE(lines.contains("place")) << output.toStdString() << errors.toStdString();
        // The sound library is still read.
        EXPECT_EQ(lines.value("series").toStdString(), "1");
    }
    EXPECT_EQ(QString::fromUtf8(lines.value("place")), place);
    EXPECT_EQ(lines.value("imported").toStdString(), "0 failed 3 storage 3 stopped 1");
    EXPECT_TRUE(lines.value("reason").contains(place.toUtf8())) << lines.value("reason").toStdString();
    if (GetParam() == UnwritableForm::ReadOnlyMount) {
        // Nothing was written: the library holds what it held.
        EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), 2);
        EXPECT_EQ(filesBelow(managed()).size(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, LibraryPlaceUnwritableTest,
                         ::testing::Values(UnwritableForm::FolderBelowAFile, UnwritableForm::ReadOnlyMount),
                         [](const auto& info) {
                             return std::string(info.param == UnwritableForm::FolderBelowAFile ? "FolderBelowAFile"
                                                                                              : "ReadOnlyMount");
                         });

TEST_F(ImportReportTest, LockedDatabaseRefusesWithoutLeavingCopies)
{
    const std::vector<DicomFile> files = writeCtSeries(source(QStringLiteral("ct")), 3);
    Import::instance().loadStudyDisplaySetGroups();
    const QString name = QStringLiteral("locker");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(root.filePath(QStringLiteral("library.sqlite")));
        ASSERT_TRUE(db.open());
        // Another writer holds the write lock: reads go on, every write waits and gives up.
        QSqlQuery lock(db);
        ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
        ASSERT_TRUE(lock.exec(QStringLiteral("DELETE FROM standalone_pending_files")));

        const StandaloneDicomImportResult result = importNow({source(QStringLiteral("ct"))});
        EXPECT_EQ(result.importedFileCount, 0);
        EXPECT_EQ(count(result, StandaloneDicomImportFailureKind::Database), 3);
        EXPECT_TRUE(filesBelow(managed()).isEmpty());
        lock.exec(QStringLiteral("ROLLBACK"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    EXPECT_EQ(importNow({source(QStringLiteral("ct"))}).importedFileCount, 3);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
}

// A database that cannot grow (SQLite's page limit stands in for a full disk under the file):
// the import stops, reports the refused files, and leaves rows and copies in step.
TEST_F(ImportReportTest, FullDatabaseStopsWithEveryRowBesideItsFileAndNothingHalfWritten)
{
    const std::vector<DicomFile> first = writeCtSeries(source(QStringLiteral("first")), 2);
    ASSERT_EQ(importNow({source(QStringLiteral("first"))}).importedFileCount, 2);
    DicomImageOptions tiny = ctOptions();
    tiny.rows = 4;
    tiny.columns = 4;
    const std::vector<DicomFile> more = writeDicomSeries(source(QStringLiteral("more")), tiny, 300);

    int pages = 0;
    const QString name = QStringLiteral("page-count");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(root.filePath(QStringLiteral("library.sqlite")));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("PRAGMA page_count")) && query.next());
        pages = query.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(name);
    ASSERT_GT(pages, 0);
    Database::instance().setConnectionStatementsForTests({QStringLiteral("PRAGMA max_page_count = %1").arg(pages + 2)});
    const StandaloneDicomImportResult result = importNow({source(QStringLiteral("more"))});
    Database::instance().setConnectionStatementsForTests({});

    EXPECT_EQ(result.scannedFileCount, 300);
    EXPECT_LT(result.importedFileCount, 300);
    EXPECT_EQ(result.importedFileCount + result.failedFileCount, 300);
    EXPECT_EQ(count(result, StandaloneDicomImportFailureKind::Database), result.failedFileCount);

    // Every row beside its file, every managed file with its row, nothing temporary or pending.
    Import::instance().loadStudyDisplaySetGroups();
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), 2 + result.importedFileCount);
    EXPECT_EQ(filesBelow(managed()).size(), 2 + result.importedFileCount)
        << filesBelow(managed()).join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(pendingAndTemporary(managed()).isEmpty());
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
    for (const DicomFile& file : first)
        EXPECT_EQ(bytesOf(managedPathOf(file)), bytesOf(file.path));
    int stored = 0;
    for (const DicomFile& file : more) {
        if (QFileInfo::exists(managedPathOf(file))) {
            ++stored;
            EXPECT_EQ(bytesOf(managedPathOf(file)), bytesOf(file.path));
            EXPECT_EQ(instanceColumn(file.sopInstanceUid, QStringLiteral("file_path")), managedPathOf(file));
        }
    }
    EXPECT_EQ(stored, result.importedFileCount);

    // With room again the same import completes.
    const StandaloneDicomImportResult retry = importNow({source(QStringLiteral("more"))});
    EXPECT_EQ(retry.failedFileCount, 0);
    EXPECT_EQ(rowCount(QStringLiteral("standalone_instances")), 302);
    EXPECT_EQ(filesBelow(managed()).size(), 302);
}

} // namespace
