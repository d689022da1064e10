// One program owns a library, and a clear cut short is finished by the next start: real
// processes (this test program run again with a filter and an environment variable) share one
// data folder; a second start while the first imports is refused with its message, and a clear
// killed with SIGKILL at many points leaves nothing of the former library behind after the next
// start, not even text in the database's free pages or log.

#include "library_fixture.h"

#include "app/application_launcher.h"
#include "data/dicom/cache/disk_cache.h"
#include "services/language_service.h"
#include "services/language_text_table.h"
#include "services/segmentation_export.h"
#include "services/standalone/standalone_library_lock.h"
#include "services/standalone_setting_service.h"
#include "support/child_test.h"
#include "support/damaged_library.h"
#include "support/held_sqlite_transaction.h"
#include "support/modal_driver.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>
#include <csignal>

#include <sys/stat.h>
#include <functional>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

using namespace velmora::test;
using services::standalone::StandaloneLibraryLock;

namespace {

const char* const kChildMode = "VELMORA_OWNERSHIP_CHILD";

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Blocks until the parent writes a line (or closes the pipe).
void awaitParent()
{
    std::string line;
    std::getline(std::cin, line);
}

// The child's side. Modes: "hold" takes the lock and keeps it until its input closes; "import"
// imports a folder, printing its progress; "second" runs the real launcher as a second start
// would; "prepare" imports a folder and adds a note, a measurement and files to every data folder;
// "clear" opens such a library and clears it, stopping after each step until the parent answers;
// "warm-up" reads the library early as a start does, then checks it once the parent answers.
TEST(LibraryOwnershipChild, DISABLED_Run)
{
    const QByteArray mode = qgetenv(kChildMode);
    if (mode.isEmpty())
        GTEST_SKIP() << "runs only as the child of the ownership tests";
    qputenv("HOME", qgetenv("VELMORA_OWNERSHIP_HOME"));
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    database.setDatabasePath(QString::fromUtf8(qgetenv("VELMORA_OWNERSHIP_DATABASE")));
    const QString folder = QString::fromUtf8(qgetenv("VELMORA_OWNERSHIP_SOURCE"));
    auto& service = services::standalone::StandaloneDicomImportService::instance();

    if (mode == "hold") {
        ASSERT_EQ(StandaloneLibraryLock::acquire(database.databasePath()), StandaloneLibraryLock::Result::Acquired);
        say("held");
        awaitParent();
        return;
    }
    if (mode == "import") {
        QFutureWatcher<services::standalone::StandaloneDicomImportResult> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::progressValueChanged, [&watcher](int value) {
            if (watcher.progressText() == QLatin1String(services::standalone::kImportProgressImporting))
                std::printf("progress %d\n", value - watcher.progressMinimum());
            std::fflush(stdout);
        });
        watcher.setFuture(service.importPaths({folder}));
        ASSERT_TRUE(waitForFuture(watcher.future(), 600000));
        const auto result = data::dicom::futures::takeResult(watcher.future());
        std::printf("imported %d failed %d\n", result.importedFileCount, result.failedFileCount);
        std::fflush(stdout);
        return;
    }
    if (mode == "second") {
        services::SettingService::instance().setLanguage(QStringLiteral("de"));
        QString title;
        QString message;
        whenModal([&](QDialog& dialog) {
            if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("standaloneMessageDialogTitle")))
                title = label->text();
            if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("standaloneMessageDialogMessage")))
                message = label->text();
            if (auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("standaloneMessageDialogConfirmButton")))
                ok->click();
            else
                dialog.reject();
        });
        app::StandaloneApplicationLauncher launcher;
        const int code = launcher.run(*qApp);
        std::printf("exit %d\n", code);
        std::printf("title %s\n", title.toUtf8().constData());
        std::printf("message %s\n", message.toUtf8().constData());
        // The refused start never opened a connection to the library.
        std::printf("connections %d\n", int(QSqlDatabase::connectionNames().size()));
        std::fflush(stdout);
        return;
    }
    if (mode == "prepare") {
        ASSERT_TRUE(waitForFuture(service.importPaths({folder}), 600000));
        const auto groups = service.loadStudyDisplaySetGroups();
        ASSERT_FALSE(groups.isEmpty());
        const services::models::DisplaySet& series = groups.first().displaySets.first();
        services::standalone::StandaloneSeriesNoteRecord note;
        note.seriesInstanceUid = series.seriesInstanceUid;
        note.noteText = QString::fromUtf8(qgetenv("VELMORA_OWNERSHIP_NOTE"));
        note.createdAt = note.updatedAt = QDateTime::currentDateTime();
        ASSERT_TRUE(database.upsertSeriesNote(note));
        services::standalone::StandaloneMeasurementRecord measurement;
        measurement.id = QStringLiteral("kill-measurement");
        measurement.seriesInstanceUid = series.seriesInstanceUid;
        measurement.referencedImageId = series.imageIds.first();
        measurement.toolName = QStringLiteral("Length");
        measurement.label = note.noteText;
        measurement.createdAt = measurement.updatedAt = QDateTime::currentDateTime();
        measurement.points = {{0, 1, 2, 3}, {1, 4, 5, 6}};
        ASSERT_TRUE(database.upsertMeasurement(measurement));
        // A file in each of the other data folders: a label map its segmentation row names, an AI
        // output and a cached frame.
        for (const QString& dataFolder :
             {service.segmentationLabelmapDir(), service.aiSegmentationOutputDir(),
              data::dicom::cache::DiskCache::instance().cacheDirPath()}) {
            QDir().mkpath(dataFolder + QStringLiteral("/sub"));
            QFile file(dataFolder + QStringLiteral("/sub/data.bin"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(note.noteText.toUtf8());
        }
        services::standalone::StandaloneSegmentationRecord segmentation;
        segmentation.segmentationId = QStringLiteral("kill-segmentation");
        segmentation.seriesInstanceUid = series.seriesInstanceUid;
        segmentation.segmentListJson = QStringLiteral("[]");
        segmentation.labelmapPath = service.segmentationLabelmapDir() + QStringLiteral("/sub/data.bin");
        segmentation.createdAt = segmentation.updatedAt = QDateTime::currentDateTime();
        ASSERT_TRUE(database.upsertSegmentation(segmentation));
        say("prepared");
        return;
    }
    if (mode == "clear") {
        ASSERT_FALSE(service.loadStudyDisplaySetGroups().isEmpty()); // the library open of a start
        services::standalone::importing::setClearStepHookForTests([](const char* step) {
            std::printf("step %s\n", step);
            std::fflush(stdout);
            awaitParent();
        });
        say("clearing");
        ASSERT_TRUE(waitForFuture(service.clearAllLocalData(), 600000));
        services::standalone::importing::setClearStepHookForTests({});
        say("cleared");
        return;
    }
    if (mode == "delete") {
        // Imports, then deletes the series of the patient named in the note when the parent says
        // so, and waits to be killed.
        ASSERT_TRUE(waitForFuture(service.importPaths({folder}), 600000));
        say("imported");
        awaitParent();
        QString seriesUid;
        for (const auto& group : service.loadStudyDisplaySetGroups())
            if (group.patientName.contains(QString::fromUtf8(qgetenv("VELMORA_OWNERSHIP_NOTE"))))
                seriesUid = group.displaySets.first().seriesInstanceUid;
        const auto deleted = service.deleteSeries(seriesUid);
        ASSERT_TRUE(waitForFuture(deleted, 600000));
        const auto result = data::dicom::futures::takeResult(deleted);
        std::printf("deleted %d unfinished %d\n", int(result.success), int(result.unfinished));
        std::fflush(stdout);
        awaitParent();
        return;
    }
    if (mode == "warm-up") {
        // The start's early read of the library (the folder of the database named), then the file's
        // check once the parent has answered.
        const QString path = database.databasePath();
        services::standalone::StandaloneDicomDatabase::startFileCacheWarmUp(QFileInfo(path).absolutePath()).join();
        say("warmed");
        awaitParent();
        database.setDatabasePath(path);
        const auto check = database.fileCheck();
        std::printf("state %d as-left %d\n", int(check.state), int(check.asLeftAtQuit));
        std::fflush(stdout);
        return;
    }
    if (mode == "save") {
        // Opens the library as a start does, then saves one label map over and over until killed.
        service.loadStudyDisplaySetGroups();
        services::segmentationExport::NiftiLabelmapExportInput input;
        input.dimensions = {128, 128, 96};
        input.voxels.resize(128 * 128 * 96);
        for (qsizetype i = 0; i < input.voxels.size(); ++i)
            input.voxels[i] = int((quint32(i) * 2654435761u) >> 29);
        const QString finalPath = service.segmentationLabelmapDir() + QStringLiteral("/SEG_killed.nii.gz");
        say("saving");
        for (;;)
            services::segmentationExport::exportLabelmapSnapshotAtomically(input, finalPath);
    }
    FAIL() << "unknown mode " << mode.toStdString();
}

// A child of this program in one of the modes above, on the library of a test's folder (its
// "library.sqlite" unless named).
class Child {
public:
    Child(const QByteArray& mode, const QString& root, const QString& source, const QString& note = QString(),
          const QString& database = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildMode), QString::fromLatin1(mode));
        env.insert(QStringLiteral("VELMORA_OWNERSHIP_HOME"), root + QStringLiteral("/home"));
        env.insert(QStringLiteral("VELMORA_OWNERSHIP_DATABASE"),
                   database.isEmpty() ? root + QStringLiteral("/library.sqlite") : database);
        env.insert(QStringLiteral("VELMORA_OWNERSHIP_SOURCE"), source);
        env.insert(QStringLiteral("VELMORA_OWNERSHIP_NOTE"), note);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      velmora::test::childTestArguments(QStringLiteral("LibraryOwnershipChild.DISABLED_Run")));
    }
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGKILL);
            process.waitForFinished(60000);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line the child prints that is not blank; empty when it ended or the deadline passed.
    QByteArray nextLine(int timeoutMs = 600000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const qsizetype end = pending.indexOf('\n');
            if (end >= 0) {
                const QByteArray line = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (line.isEmpty())
                    continue;
                return line;
            }
            if (deadline.hasExpired() || (process.state() == QProcess::NotRunning && process.bytesAvailable() == 0))
                return QByteArray();
            process.waitForReadyRead(100);
            pending += process.readAllStandardOutput();
        }
    }
    // Reads lines until one starts with the prefix; that line, or empty.
    QByteArray lineStartingWith(const QByteArray& prefix, int timeoutMs = 600000)
    {
        for (;;) {
            const QByteArray line = nextLine(timeoutMs);
            if (line.isEmpty() || line.startsWith(prefix))
                return line;
        }
    }
    void answer() { process.write("go\n"); }
    void killNow()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(60000);
    }
    bool finishedCleanly(int timeoutMs = 600000)
    {
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(timeoutMs))
            return false;
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QProcess process;

private:
    QByteArray pending;
};

class LibraryOwnershipTest : public LibraryFixture {
protected:
    QString databaseFile() const { return root.filePath(QStringLiteral("library.sqlite")); }
};

TEST_F(LibraryOwnershipTest, ALiveOwnerKeepsTheLockHoweverOldAndADeadOnesLockIsTakenOver)
{
    Child holder("hold", root.path(), QString());
    ASSERT_TRUE(holder.process.waitForStarted(30000));
    ASSERT_EQ(holder.lineStartingWith("held"), QByteArray("held"));
    EXPECT_EQ(StandaloneLibraryLock::acquire(databaseFile()), StandaloneLibraryLock::Result::HeldElsewhere);
    // A day-old lock of a live owner is still its own: no age makes it stale.
    QFile lockFile(StandaloneLibraryLock::lockFilePath(databaseFile()));
    ASSERT_TRUE(lockFile.open(QIODevice::ReadWrite));
    ASSERT_TRUE(lockFile.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    lockFile.close();
    EXPECT_EQ(StandaloneLibraryLock::acquire(databaseFile()), StandaloneLibraryLock::Result::HeldElsewhere);
    // Without the lock, this process settles nothing of the library's journal.
    ASSERT_TRUE(Database::instance().init());
    const QString leftover = managed() + QStringLiteral("/study/series/leftover.dcm");
    ASSERT_TRUE(writeBytes(leftover, "DICM"));
    ASSERT_TRUE(Database::instance().addPendingFiles({leftover}));
    Import::instance().loadStudyDisplaySetGroups();
    EXPECT_TRUE(QFileInfo::exists(leftover)) << "recovery ran without the lock";

    holder.killNow();
    EXPECT_EQ(StandaloneLibraryLock::acquire(databaseFile()), StandaloneLibraryLock::Result::Acquired);
    EXPECT_TRUE(StandaloneLibraryLock::isHeld(databaseFile()));
    StandaloneLibraryLock::release(databaseFile());
    EXPECT_FALSE(QFileInfo::exists(StandaloneLibraryLock::lockFilePath(databaseFile())));
}

TEST_F(LibraryOwnershipTest, ASecondStartWhileTheFirstImportsExitsWithItsMessageAndTheImportCompletes)
{
    // Enough files for several batches: the first start is held mid-import while the second runs.
    constexpr int kFiles = 300;
    QTemporaryDir input;
    DicomImageOptions options = ctOptions();
    options.rows = 8;
    options.columns = 8;
    writeDicomSeries(input.filePath(QStringLiteral("in")), options, kFiles);

    Child first("import", root.path(), input.filePath(QStringLiteral("in")));
    ASSERT_TRUE(first.process.waitForStarted(30000));
    ASSERT_TRUE(first.lineStartingWith("progress").startsWith("progress")) << "the first start never imported";
    // Stopped while it imports, it is still importing whatever the second start takes.
    ::kill(pid_t(first.process.processId()), SIGSTOP);

    Child second("second", root.path(), QString());
    ASSERT_TRUE(second.process.waitForStarted(30000));
    QHash<QByteArray, QByteArray> said;
    for (QByteArray line = second.nextLine(); !line.isEmpty(); line = second.nextLine()) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            said.insert(line.left(space), line.mid(space + 1));
    }
    EXPECT_TRUE(second.finishedCleanly());
    EXPECT_EQ(said.value("exit").toInt(), app::kLibraryInUseExitCode);
    // In the user's language (German here), as the table gives it.
    const auto& table = services::language_table::languageTextEntries();
    const auto row = std::find_if(table.cbegin(), table.cend(),
                                  [](const auto& entry) { return entry.key == u"dialog.message.libraryInUse"; });
    ASSERT_NE(row, table.cend());
    EXPECT_EQ(QString::fromUtf8(said.value("message")), row->de);
    EXPECT_EQ(said.value("connections"), QByteArray("0"));

    // The first start was left alone: it completes, and every row has its file and every file its row.
    ::kill(pid_t(first.process.processId()), SIGCONT);
    const QByteArray done = first.lineStartingWith("imported");
    EXPECT_EQ(done, QByteArray("imported " + QByteArray::number(kFiles) + " failed 0"));
    EXPECT_TRUE(first.finishedCleanly());
    const QHash<QString, QString> rows = storedFiles();
    EXPECT_EQ(rows.size(), kFiles);
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        ASSERT_TRUE(QFileInfo::exists(it.key())) << "a row whose file is gone: " << it.key().toStdString();
    const QStringList files = filesBelow(managed());
    EXPECT_EQ(files.size(), kFiles);
    for (const QString& relative : files)
        EXPECT_TRUE(rows.contains(managed() + QLatin1Char('/') + relative)) << relative.toStdString();
    EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
}

// Every printable run of the files, as `strings` reads them.
QByteArray stringsOf(const QStringList& files)
{
    if (files.isEmpty())
        return QByteArray();
    QProcess strings;
    strings.start(QStringLiteral("strings"), QStringList{QStringLiteral("-a"), QStringLiteral("-n"), QStringLiteral("6")} + files);
    EXPECT_TRUE(strings.waitForFinished(60000));
    EXPECT_EQ(strings.exitCode(), 0);
    return strings.readAllStandardOutput();
}

// The same for every file below the folder.
QByteArray stringsBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return stringsOf(files);
}

// The same for the library file, its log and the log's index.
QByteArray libraryFileStrings(const QString& database)
{
    QStringList existing;
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(database + suffix))
            existing << database + suffix;
    }
    return stringsOf(existing);
}

// What the user sees after the next start: no file in any data folder, a summary of zeros, and
// none of the former library's texts readable in any of its files.
// kept: the files of the user's that the clear leaves in the library's folders.
void expectNothingLeft(const QString& root, const QList<QByteArray>& texts, const QStringList& kept = {})
{
    auto& service = services::standalone::StandaloneDicomImportService::instance();
    EXPECT_TRUE(service.loadStudyDisplaySetGroups().isEmpty()); // the next start's library open
    for (const QString& folder : service.localDataFolders()) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            EXPECT_TRUE(kept.contains(file)) << "left: " << file.toStdString();
        }
    }
    for (const QString& file : kept)
        EXPECT_TRUE(QFileInfo::exists(file)) << "removed: " << file.toStdString();
    // The summary counts files that are not hidden.
    EXPECT_EQ(service.localDataFileUsage().fileCount,
              std::count_if(kept.cbegin(), kept.cend(),
                            [](const QString& file) { return !QFileInfo(file).fileName().startsWith(QLatin1Char('.')); }));
    const auto summary = services::standalone::StandaloneDicomDatabase::instance().localDataSummary();
    EXPECT_EQ(summary.studyCount + summary.seriesCount + summary.instanceCount + summary.measurementCount, 0);
    const QByteArray strings = stringsBelow(root);
    for (const QByteArray& text : texts)
        EXPECT_FALSE(strings.contains(text)) << "still readable: " << text.toStdString();
}

TEST_F(LibraryOwnershipTest, AClearLeavesNoPatientTextInTheLibraryFiles)
{
    DicomImageOptions options = ctOptions();
    options.patientName = QStringLiteral("Quillbrandt^Odalys");
    options.seriesDescription = QStringLiteral("Quillbrandt chest");
    writeDicomSeries(source(QStringLiteral("a")), options, 30);
    ASSERT_EQ(importNow({source()}).importedFileCount, 30);
    const auto groups = Import::instance().loadStudyDisplaySetGroups();
    services::standalone::StandaloneSeriesNoteRecord note;
    note.seriesInstanceUid = groups.first().displaySets.first().seriesInstanceUid;
    note.noteText = QStringLiteral("Brachial lesion noted by Dr Vantongeren");
    note.createdAt = note.updatedAt = QDateTime::currentDateTime();
    ASSERT_TRUE(Database::instance().upsertSeriesNote(note));
    ASSERT_TRUE(stringsBelow(root.path()).contains("Quillbrandt^Odalys")) << "the name is there before";

    const auto cleared = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(cleared.success);
    EXPECT_EQ(Database::instance().pendingClear(), Database::PendingClear::None);
    QDir(source()).removeRecursively();
    expectNothingLeft(root.path(), {"Quillbrandt", "Brachial lesion", "Vantongeren"});
}

// A series deleted while the program runs: its patient's texts leave the library's file, its log
// and the log's index at once, not when the program ends. The other patient's rows stay readable.
TEST_F(LibraryOwnershipTest, ADeletedSeriesLeavesNoPatientTextInTheLibraryFilesWhileTheProgramRuns)
{
    DicomImageOptions deleted = ctOptions();
    deleted.patientName = QStringLiteral("Vandermolen^Ysolde");
    deleted.patientId = QStringLiteral("PIDQX4471");
    deleted.seriesDescription = QStringLiteral("Vandermolen pelvis");
    writeDicomSeries(source(QStringLiteral("a")), deleted, 20);
    DicomImageOptions kept = ctOptions();
    kept.patientName = QStringLiteral("Okonkwo^Berenike");
    kept.patientId = QStringLiteral("PIDKP2290");
    writeDicomSeries(source(QStringLiteral("b")), kept, 5);
    ASSERT_EQ(importNow({source()}).importedFileCount, 25);
    // The window's own reads hold a connection of the GUI thread open, as in the running program.
    const auto groups = Import::instance().loadStudyDisplaySetGroups();
    ASSERT_EQ(groups.size(), 2);
    const QString log = databaseFile() + QStringLiteral("-wal");
    const auto readable = [this] { return libraryFileStrings(databaseFile()); };
    ASSERT_TRUE(readable().contains("Vandermolen^Ysolde")) << "the name is there before";

    QString seriesUid;
    for (const auto& group : groups) {
        if (group.patientName.contains(QStringLiteral("Vandermolen")))
            seriesUid = group.displaySets.first().seriesInstanceUid;
    }
    ASSERT_FALSE(seriesUid.isEmpty());
    const auto result = finish(Import::instance().deleteSeries(seriesUid));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.studyDisplaySetGroups.size(), 1);

    const QByteArray after = readable();
    for (const char* text : {"Vandermolen", "Ysolde", "PIDQX4471"})
        EXPECT_FALSE(after.contains(text)) << "still readable: " << text;
    EXPECT_TRUE(after.contains("Okonkwo^Berenike")) << "the other patient's row is gone too";
    EXPECT_EQ(QFileInfo(log).size(), 0) << "the log was not emptied";
}

// A delete while another program reads the library file (the reader keeps the log from being
// emptied) says so in its result, and the next chance empties the log: the next delete, clear or
// import of this process, or the next start after this process was killed.
enum class NextChance { Delete, Clear, Import, Start };

struct LogChance {
    const char* name;
    NextChance chance;
};

class HeldLogTest : public LibraryOwnershipTest, public ::testing::WithParamInterface<LogChance> {};

TEST_P(HeldLogTest, ADeleteWhoseLogAReaderHoldsSaysSoAndTheNextChanceEmptiesIt)
{
    DicomImageOptions deleted = ctOptions();
    deleted.patientName = QStringLiteral("Vandermolen^Ysolde");
    deleted.patientId = QStringLiteral("PIDQX4471");
    writeDicomSeries(source(QStringLiteral("a")), deleted, 6);
    DicomImageOptions kept = ctOptions();
    kept.patientName = QStringLiteral("Okonkwo^Berenike");
    writeDicomSeries(source(QStringLiteral("b")), kept, 3);
    DicomImageOptions later = ctOptions();
    later.patientName = QStringLiteral("Lindqvist^Arvo");
    writeDicomSeries(root.filePath(QStringLiteral("later")), later, 2);
    const QString log = databaseFile() + QStringLiteral("-wal");
    const auto readable = [this] { return libraryFileStrings(databaseFile()); };
    const NextChance chance = GetParam().chance;

    if (chance == NextChance::Start) {
        // The delete runs in a program that is killed before anything else empties the log.
        Child child("delete", root.path(), source(), QStringLiteral("Vandermolen"));
        ASSERT_TRUE(child.process.waitForStarted(30000));
        ASSERT_EQ(child.lineStartingWith("imported"), QByteArray("imported"));
        HeldSqliteTransaction reader(databaseFile(), HeldSqliteTransaction::Kind::Read);
        ASSERT_TRUE(reader.held());
        child.answer();
        EXPECT_EQ(child.lineStartingWith("deleted"), QByteArray("deleted 1 unfinished 1"));
        EXPECT_TRUE(readable().contains("Vandermolen^Ysolde")) << "the log holds the deleted rows";
        child.killNow();
        ASSERT_TRUE(reader.release());
        EXPECT_TRUE(readable().contains("Vandermolen^Ysolde")) << "nothing emptied the log since";
        // The next start.
        EXPECT_EQ(seriesCount(Import::instance().loadStudyDisplaySetGroups()), 1);
    } else {
        ASSERT_EQ(importNow({source()}).importedFileCount, 9);
        // The window's own reads hold a connection of this thread open, as in the running program.
        QString deletedUid;
        QString keptUid;
        for (const auto& group : Import::instance().loadStudyDisplaySetGroups())
            (group.patientName.contains(QStringLiteral("Vandermolen")) ? deletedUid : keptUid) =
                group.displaySets.first().seriesInstanceUid;
        HeldSqliteTransaction reader(databaseFile(), HeldSqliteTransaction::Kind::Read);
        ASSERT_TRUE(reader.held());
        const auto result = finish(Import::instance().deleteSeries(deletedUid));
        EXPECT_TRUE(result.success);
        EXPECT_TRUE(result.unfinished);
        EXPECT_TRUE(Database::instance().logTruncationOwed());
        EXPECT_TRUE(readable().contains("Vandermolen^Ysolde")) << "the log holds the deleted rows";
        ASSERT_TRUE(reader.release());
        EXPECT_TRUE(readable().contains("Vandermolen^Ysolde")) << "nothing emptied the log since";

        switch (chance) {
        case NextChance::Delete: {
            const auto next = finish(Import::instance().deleteSeries(keptUid));
            EXPECT_TRUE(next.success);
            EXPECT_FALSE(next.unfinished);
            break;
        }
        case NextChance::Clear:
            EXPECT_FALSE(finish(Import::instance().clearAllLocalData()).unfinished);
            break;
        default:
            EXPECT_EQ(importNow({root.filePath(QStringLiteral("later"))}).importedFileCount, 2);
            break;
        }
    }
    EXPECT_FALSE(Database::instance().logTruncationOwed());
    // The clear writes its marker's removal after emptying the log, an import its rows.
    if (chance == NextChance::Delete || chance == NextChance::Start)
        EXPECT_EQ(QFileInfo(log).size(), 0) << "the log was not emptied";
    const QByteArray after = readable();
    for (const char* text : {"Vandermolen", "Ysolde", "PIDQX4471"})
        EXPECT_FALSE(after.contains(text)) << "still readable: " << text;
}

INSTANTIATE_TEST_SUITE_P(Chances, HeldLogTest,
                         ::testing::Values(LogChance{"NextDelete", NextChance::Delete},
                                           LogChance{"NextClear", NextChance::Clear},
                                           LogChance{"NextImport", NextChance::Import},
                                           LogChance{"NextStart", NextChance::Start}),
                         [](const ::testing::TestParamInfo<LogChance>& info) { return std::string(info.param.name); });

// A label-map save killed while it writes leaves its temporary file beside the label maps; the
// next start removes it, as it removes an import's, and leaves the folder's other files alone.
TEST_F(LibraryOwnershipTest, ALabelMapSaveKilledMidwayLeavesNoTemporaryFileAfterTheNextStart)
{
    const QString folder = Import::instance().segmentationLabelmapDir();
    const QString temporary = folder + QStringLiteral("/SEG_killed.nii.tmp.nii.gz");
    const QString unnamed = folder + QStringLiteral("/mine.nii.gz");
    {
        Child child("save", root.path(), QString());
        ASSERT_TRUE(child.process.waitForStarted(30000));
        ASSERT_EQ(child.lineStartingWith("saving"), QByteArray("saving"));
        // Placed once the library is made: a file in its folders beside no library file would
        // have it refused.
        ASSERT_TRUE(writeBytes(unnamed, "not the library's"));
        const auto pid = pid_t(child.process.processId());
        // Stopped while its temporary file is there, then killed: a kill in the middle of a save.
        bool caught = false;
        for (QDeadlineTimer deadline(300000); !caught && !deadline.hasExpired();) {
            if (QFileInfo(temporary).size() == 0) {
                QThread::yieldCurrentThread();
                continue;
            }
            ::kill(pid, SIGSTOP);
            caught = QFileInfo(temporary).size() > 0;
            if (caught)
                child.killNow();
            else
                ::kill(pid, SIGCONT);
        }
        ASSERT_TRUE(caught) << "the save never showed its temporary file";
    }
    ASSERT_TRUE(QFileInfo::exists(temporary));

    // The next start.
    Import::instance().loadStudyDisplaySetGroups();
    EXPECT_FALSE(QFileInfo::exists(temporary));
    EXPECT_EQ(bytesOf(unnamed), QByteArray("not the library's"));
}

struct ClearKillPoint {
    int step;        // the step line of the clear at which the kill comes: 0 "rows", 1-4 "folder", 5 "files"
    bool inside;     // answered first and killed a random moment later, inside the next stage
};

// Copies every file below the folder (hidden ones too) into another, which must not exist.
bool copyFolder(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(file);
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

TEST(ClearKill, AClearKilledAtAnyPointIsFinishedByTheNextStartAndLeavesNoPatientText)
{
    // Ten trials: at each step boundary, and at random moments inside the removal of each folder
    // and inside the compaction.
    const ClearKillPoint points[] = {{0, false}, {0, true}, {1, false}, {1, true}, {2, true},
                                     {3, true},  {4, false}, {5, false}, {5, true}, {0, true}};
    // One library, made once by a child where every trial's library lies and kept aside: each
    // trial clears a copy of it put back in that place, as its rows name the files there. The
    // library file takes the trial's name: this process opens each trial's library as the next
    // start would, and it settles what a killed task left only once per library file.
    QTemporaryDir input;
    const QString root = input.filePath(QStringLiteral("library"));
    const QString kept = input.filePath(QStringLiteral("prepared"));
    const QString name = QStringLiteral("Zorvath^Kill");
    const QString note = QStringLiteral("Pleural note of the killed clear");
    {
        QDir().mkpath(root + QStringLiteral("/home"));
        DicomImageOptions options = ctOptions();
        options.rows = 8;
        options.columns = 8;
        options.patientName = name;
        const QString source = input.filePath(QStringLiteral("in"));
        writeDicomSeries(source, options, 120);
        Child child("prepare", root, source, note);
        ASSERT_TRUE(child.process.waitForStarted(30000));
        ASSERT_EQ(child.lineStartingWith("prepared"), QByteArray("prepared"));
        ASSERT_TRUE(child.finishedCleanly());
        ASSERT_TRUE(QDir().rename(root, kept));
    }
    int trial = 0;
    for (const ClearKillPoint& point : points) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        ASSERT_TRUE(QDir(root).removeRecursively());
        ASSERT_TRUE(copyFolder(kept, root));
        // Files of the user's among the copies: a hidden one with the name of a copy in a series
        // folder, and a note beside the study folders. The clear keeps them, and says so.
        QDirIterator copies(root, {QStringLiteral("*.dcm")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        ASSERT_TRUE(copies.hasNext());
        const QString seriesFolder = QFileInfo(copies.next()).absolutePath();
        ASSERT_TRUE(seriesFolder.contains(QStringLiteral("/managed-dicom/"))) << seriesFolder.toStdString();
        const QString managedFolder = QFileInfo(QFileInfo(seriesFolder).absolutePath()).absolutePath();
        QStringList usersFiles{seriesFolder + QStringLiteral("/.") + QFileInfo(copies.filePath()).fileName(),
                               managedFolder + QStringLiteral("/readme.txt")};
        for (const QString& file : std::as_const(usersFiles)) {
            QFile made(file);
            ASSERT_TRUE(made.open(QIODevice::WriteOnly));
            made.write("the user's own file");
        }
        usersFiles.sort();
        const QString database = root + QStringLiteral("/library-%1.sqlite").arg(trial);
        const QString prepared = QStringLiteral("library.sqlite");
        for (const QString& file : QDir(root).entryList({prepared + QLatin1Char('*')}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::rename(root + QLatin1Char('/') + file, database + file.mid(prepared.size())));
        bool finishedBeforeKill = false;
        {
            Child child("clear", root, QString(), note, database);
            ASSERT_TRUE(child.process.waitForStarted(30000));
            ASSERT_EQ(child.lineStartingWith("clearing"), QByteArray("clearing"));
            for (int step = 0;; ++step) {
                const QByteArray line = child.lineStartingWith("step");
                ASSERT_TRUE(line.startsWith("step")) << "the clear ended before step " << point.step;
                if (step < point.step) {
                    child.answer();
                    continue;
                }
                if (point.inside) {
                    child.answer();
                    // A random moment inside the next stage, or its end: the child's next line
                    // says the stage is over, and a later kill would land at the same point.
                    QElapsedTimer spin;
                    spin.start();
                    const qint64 until = QRandomGenerator::global()->bounded(3000) * 1000;
                    while (spin.nsecsElapsed() < until && child.process.state() == QProcess::Running
                           && child.process.bytesAvailable() == 0 && !child.process.waitForReadyRead(0)) {
                    }
                }
                child.killNow();
                break;
            }
            // Killed only once the whole clear had ended: nothing is left to finish.
            finishedBeforeKill = !child.lineStartingWith("step done", 5000).isEmpty();
        }

        // The next start, in this process, on the same folders. It names the files the clear kept,
        // as the clear itself does.
        const QByteArray home = qgetenv("HOME");
        qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(database);
        auto& service = services::standalone::StandaloneDicomImportService::instance();
        expectNothingLeft(root, {name.toUtf8(), note.toUtf8(), "Zorvath"}, usersFiles);
        const auto finished = service.takeClearFinishedAtStart();
        EXPECT_EQ(finished.has_value(), !finishedBeforeKill);
        if (finished) {
            QStringList named = finished->leftFiles;
            named.sort();
            EXPECT_EQ(named, usersFiles);
            EXPECT_EQ(finished->leftFileCount, usersFiles.size());
            EXPECT_EQ(finished->failedFileCount, 0);
            EXPECT_FALSE(finished->unfinished);
        }
        EXPECT_FALSE(service.takeClearFinishedAtStart().has_value()) << "told once";
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(QString());
        StandaloneLibraryLock::release(database);
        qputenv("HOME", home);
        ++trial;
    }
}

class DamagedLibraryTest : public LibraryFixture, public ::testing::WithParamInterface<DamagedLibraryForm> {
protected:
    // One sound library for every form: each damages a copy of its bytes.
    static const QByteArray& soundLibrary()
    {
        static const QByteArray bytes = [] {
            const QTemporaryDir folder;
            return soundLibraryBytes(folder.path(), 40);
        }();
        return bytes;
    }
};

TEST_P(DamagedLibraryTest, IsReportedNeverWrittenAndSetAsideForAnEmptyLibrary)
{
    const QByteArray damaged = GetParam().damage(soundLibrary());
    ASSERT_GT(damaged.size(), 1000);

    const QString path = root.filePath(QStringLiteral("library.sqlite"));
    ASSERT_TRUE(writeBytes(path, damaged));
    Database::instance().setDatabasePath(path);
    const auto check = Database::instance().fileCheck();
    EXPECT_EQ(check.state, GetParam().state) << check.detail.toStdString();

    // Read-only: the library reads empty, an import stores nothing and copies nothing, a note is
    // refused, and the file keeps every byte.
    EXPECT_TRUE(Import::instance().loadStudyDisplaySetGroups().isEmpty());
    writeDicomSeries(source(QStringLiteral("new")), ctOptions(), 3);
    const QStringList managedBefore = filesBelow(managed());
    EXPECT_EQ(importNow({source(QStringLiteral("new"))}).importedFileCount, 0);
    EXPECT_EQ(filesBelow(managed()), managedBefore);
    services::standalone::StandaloneSeriesNoteRecord note;
    note.seriesInstanceUid = QStringLiteral("1.2.3");
    note.noteText = QStringLiteral("x");
    EXPECT_FALSE(Database::instance().upsertSeriesNote(note));
    EXPECT_EQ(bytesOf(path), damaged);
    // A quit keeps no record of a refused file: the next start checks it again.
    Database::instance().recordCleanClose();
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".closed")));
    EXPECT_EQ(bytesOf(path), damaged);

    // Set aside: the old file keeps its bytes beside the new one, and the new library works.
    const QString kept = Database::instance().setRefusedFileAside();
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_EQ(QFileInfo(kept).absolutePath(), QFileInfo(path).absolutePath());
    EXPECT_TRUE(QFileInfo(kept).fileName().startsWith(QStringLiteral("library.sqlite.")));
    EXPECT_EQ(bytesOf(kept), damaged);
    EXPECT_TRUE(Database::instance().fileCheck().usable());
    EXPECT_EQ(importNow({source(QStringLiteral("new"))}).importedFileCount, 3);
    EXPECT_EQ(seriesCount(Import::instance().loadStudyDisplaySetGroups()), 1);
    EXPECT_EQ(bytesOf(kept), damaged);
}

// A clean quit spares the next start the page-by-page check of the file it left, and only of that
// file: the same library damaged afterwards, in each form, is refused as before.
TEST_P(DamagedLibraryTest, DamagedAfterACleanQuitIsStillRefused)
{
    const QString path = root.filePath(QStringLiteral("library.sqlite"));
    ASSERT_TRUE(writeBytes(path, soundLibrary()));
    Database::instance().setDatabasePath(path);
    ASSERT_TRUE(Database::instance().fileCheck().usable());
    Database::instance().recordCleanClose();
    Database::instance().setDatabasePath(path);
    ASSERT_TRUE(Database::instance().fileCheck().asLeftAtQuit) << "the sound file as the quit left it";

    const QByteArray damaged = GetParam().damage(bytesOf(path));
    ASSERT_GT(damaged.size(), 1000);
    ASSERT_TRUE(writeBytes(path, damaged));
    Database::instance().setDatabasePath(path);
    const auto check = Database::instance().fileCheck();
    EXPECT_EQ(check.state, GetParam().state) << check.detail.toStdString();
    EXPECT_FALSE(check.asLeftAtQuit);
    EXPECT_TRUE(Import::instance().loadStudyDisplaySetGroups().isEmpty());
    EXPECT_EQ(bytesOf(path), damaged);
}

// What a clean quit keeps ("<library>.closed", private to the user like the library) counts for
// the bytes it saw with no log beside them: a row written afterwards by this program (still in the
// log) or by another program (into the file), a record of other bytes, or none (a killed session)
// has the next start check the file page by page. Every library reads whole either way.
TEST_F(LibraryOwnershipTest, ACleanQuitSparesThePageCheckOnlyForTheBytesItLeft)
{
    struct Case {
        const char* name;
        std::function<void(const QString& path)> afterQuit;
        bool asLeft;
    };
    const auto note = [](const QString& series) {
        services::standalone::StandaloneSeriesNoteRecord record;
        record.seriesInstanceUid = series;
        record.noteText = QStringLiteral("note of ") + series;
        record.createdAt = QDateTime::currentDateTime();
        record.updatedAt = record.createdAt;
        return record;
    };
    const Case cases[] = {
        {"nothing changed", [](const QString&) {}, true},
        {"a row of this program in the log",
         [&note](const QString&) { ASSERT_TRUE(Database::instance().upsertSeriesNote(note(QStringLiteral("1.2.later")))); },
         false},
        {"a row of another program in the file",
         [](const QString& path) {
             const QByteArray rewritten = rewrittenBySqlite3(
                 bytesOf(path), QStringLiteral("c.execute(\"INSERT INTO standalone_series_notes VALUES "
                                               "('1.2.other', NULL, 'other', '2026-01-01', '2026-01-01')\")"));
             ASSERT_FALSE(rewritten.isEmpty());
             ASSERT_TRUE(writeBytes(path, rewritten));
         },
         false},
        {"a record of other bytes",
         [](const QString& path) { ASSERT_TRUE(writeBytes(path + QStringLiteral(".closed"), "4096 1f\n")); }, false},
        {"no record (a killed session)", [](const QString& path) { ASSERT_TRUE(QFile::remove(path + QStringLiteral(".closed"))); },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = root.filePath(QStringLiteral("library-%1.sqlite").arg(++n));
        Database::instance().setDatabasePath(path);
        ASSERT_TRUE(Database::instance().init());
        ASSERT_TRUE(Database::instance().upsertSeriesNote(note(QStringLiteral("1.2.kept"))));
        Database::instance().recordCleanClose();
        struct stat record {};
        ASSERT_EQ(::stat(QFile::encodeName(path + QStringLiteral(".closed")).constData(), &record), 0);
        EXPECT_EQ(record.st_mode & 07777, 0600u);
        c.afterQuit(path);

        Database::instance().setDatabasePath(path);
        const auto check = Database::instance().fileCheck();
        EXPECT_TRUE(check.usable()) << check.detail.toStdString();
        EXPECT_EQ(check.asLeftAtQuit, c.asLeft);
        const auto notes = Database::instance().loadAllSeriesNotes();
        EXPECT_TRUE(std::any_of(notes.cbegin(), notes.cend(), [](const auto& stored) {
            return stored.seriesInstanceUid == QStringLiteral("1.2.kept");
        }));
    }
}

// The start reads the library file once, early, and its check takes the digest from that read:
// only while the file is still the one read. A page damaged between the two (same size) has the
// file checked page by page and refused.
TEST_F(LibraryOwnershipTest, TheChecksDigestFromTheEarlyReadCountsOnlyForTheFileItRead)
{
    const QByteArray sound = [] {
        const QTemporaryDir folder;
        return soundLibraryBytes(folder.path(), 20);
    }();
    ASSERT_FALSE(sound.isEmpty());
    struct Case {
        const char* name;
        bool damage;
    };
    for (const Case c : {Case{"unchanged", false}, Case{"a page damaged after the early read", true}}) {
        SCOPED_TRACE(c.name);
        const QString folder = root.filePath(QStringLiteral("warm-%1").arg(int(c.damage)));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = Database::databasePathFor(folder);
        ASSERT_TRUE(writeBytes(path, sound));
        Database::instance().setDatabasePath(path);
        ASSERT_TRUE(Database::instance().fileCheck().usable());
        Database::instance().recordCleanClose();
        ASSERT_TRUE(QFileInfo::exists(path + QStringLiteral(".closed")));
        const QByteArray left = bytesOf(path);
        Database::instance().setDatabasePath(databaseFile());

        Child child("warm-up", root.path(), QString(), QString(), path);
        ASSERT_EQ(child.lineStartingWith("warmed"), QByteArray("warmed"));
        if (c.damage) {
            const QByteArray damaged = withPageOverwritten(left, 2);
            ASSERT_EQ(damaged.size(), left.size());
            ASSERT_TRUE(writeBytes(path, damaged));
        }
        child.answer();
        using State = services::standalone::StandaloneLibraryFileState;
        const std::string expected = "state " + std::to_string(int(c.damage ? State::Damaged : State::Usable))
                                     + " as-left " + (c.damage ? "0" : "1");
        EXPECT_EQ(child.lineStartingWith("state").toStdString(), expected);
        EXPECT_TRUE(child.finishedCleanly());
    }
}

// A library file cut to nothing, or gone, while its managed copies and label maps are still there
// is a library that lost its rows, not a new one: refused like a damaged file, nothing written
// (no file made in place of a missing one), and set aside with the files its rows named, out of
// the new library's clear. An empty or missing file with no such files is a new library.
struct LostLibraryFile {
    const char* name;
    bool removed; // else cut to nothing
};

class LostLibraryFileTest : public LibraryOwnershipTest, public ::testing::WithParamInterface<LostLibraryFile> {};

TEST_P(LostLibraryFileTest, BesideTheLibrarysFilesIsRefusedAndSetAsideWithThem)
{
    if (GetParam().removed)
        QFile::remove(databaseFile());
    else
        ASSERT_TRUE(writeBytes(databaseFile(), QByteArray()));
    Database::instance().setDatabasePath(databaseFile());
    EXPECT_TRUE(Database::instance().fileCheck().usable()) << "alone it is a new library";

    writeDicomSeries(source(QStringLiteral("a")), ctOptions(), 30);
    ASSERT_EQ(importNow({source(QStringLiteral("a"))}).importedFileCount, 30);
    const QString labelmap = Import::instance().segmentationLabelmapDir() + QStringLiteral("/SEG_kept.nii.gz");
    ASSERT_TRUE(writeBytes(labelmap, "label map"));
    ASSERT_TRUE(Database::instance().compact());
    const QStringList managedFiles = filesBelow(managed());
    ASSERT_EQ(managedFiles.size(), 30);

    if (GetParam().removed) {
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(databaseFile() + suffix);
        ASSERT_FALSE(QFileInfo::exists(databaseFile()));
    } else {
        ASSERT_TRUE(QFile::resize(databaseFile(), 0));
    }
    Database::instance().setDatabasePath(databaseFile());
    const auto check = Database::instance().fileCheck();
    EXPECT_EQ(check.state, services::standalone::StandaloneLibraryFileState::Damaged) << check.detail.toStdString();
    // Nothing is written until the user answers: no rows, no tables, no copies.
    EXPECT_TRUE(Import::instance().loadStudyDisplaySetGroups().isEmpty());
    writeDicomSeries(source(QStringLiteral("b")), ctOptions(), 2);
    EXPECT_EQ(importNow({source(QStringLiteral("b"))}).importedFileCount, 0);
    EXPECT_FALSE(finish(Import::instance().clearAllLocalData()).success);
    if (GetParam().removed)
        EXPECT_FALSE(QFileInfo::exists(databaseFile()));
    else
        EXPECT_EQ(QFileInfo(databaseFile()).size(), 0);
    EXPECT_EQ(filesBelow(managed()), managedFiles);
    EXPECT_EQ(bytesOf(labelmap), QByteArray("label map"));

    // "Start an empty library": the copies and label maps go with the set-aside file.
    const QString kept = Database::instance().setRefusedFileAside();
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_EQ(QFileInfo::exists(kept), !GetParam().removed);
    EXPECT_EQ(filesBelow(kept + QStringLiteral(".managed-dicom")), managedFiles);
    EXPECT_EQ(bytesOf(kept + QStringLiteral(".segmentations/SEG_kept.nii.gz")), QByteArray("label map"));
    EXPECT_TRUE(Database::instance().fileCheck().usable());
    EXPECT_TRUE(filesBelow(managed()).isEmpty());

    // The new library takes an import, and its clear leaves the set-aside library whole.
    EXPECT_EQ(importNow({source(QStringLiteral("b"))}).importedFileCount, 2);
    const auto cleared = finish(Import::instance().clearAllLocalData());
    EXPECT_TRUE(cleared.success);
    EXPECT_FALSE(cleared.unfinished);
    EXPECT_TRUE(filesBelow(managed()).isEmpty());
    EXPECT_EQ(filesBelow(kept + QStringLiteral(".managed-dicom")), managedFiles);
    EXPECT_TRUE(QFileInfo::exists(kept + QStringLiteral(".segmentations/SEG_kept.nii.gz")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LostLibraryFileTest,
                         ::testing::Values(LostLibraryFile{"Emptied", false}, LostLibraryFile{"Removed", true}),
                         [](const ::testing::TestParamInfo<LostLibraryFile>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Forms, DamagedLibraryTest, ::testing::ValuesIn(damagedLibraryForms()),
                         damagedLibraryFormName);

} // namespace
