// A library on a read-only mount: real processes (this test program run again with a filter and an
// environment variable) share one data folder, and the children that need it run in a mount
// namespace of their own (unshare), where they mount the folder read-only over itself. A killed run
// leaves its lock and its write-ahead log; the read-only library is still listed with what that run
// committed, nobody is said to hold it, and nothing is written there. A library that becomes
// read-only under a running program keeps its stored edits readable, refuses new ones, and stores
// them again once the mount is gone. The same where the log's index file is marked immutable under
// the running program (its pages written back first, so the next write into them faults): the
// program lives on. The rows are read afterwards with python3's sqlite3 module.

#include "library_fixture.h"

#include "services/standalone/standalone_library_lock.h"
#include "support/child_test.h"
#include "support/frozen_library_index.h"
#include "support/future_wait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <csignal>
#include <memory>
#include <cstdio>

#include <sys/mount.h>
#include <unistd.h>

using namespace velmora::test;
using services::standalone::StandaloneLibraryLock;

namespace {

const char* const kChildMode = "VELMORA_LIBRARY_READ_ONLY_CHILD";

void say(const QByteArray& line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// The folder mounted read-only over itself, in this process's own mount namespace.
bool mountReadOnly(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0
        || ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        say("no-mount " + QByteArray::number(errno));
        return false;
    }
    return true;
}

// Names in the folder (the library file's side files among them).
QByteArray folderEntries(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.sort();
    return names.join(QLatin1Char(',')).toUtf8();
}

QByteArray notesText(services::standalone::StandaloneDicomDatabase& database)
{
    QStringList notes;
    for (const auto& note : database.loadAllSeriesNotes())
        notes.append(note.noteText);
    notes.sort();
    return notes.join(QLatin1Char(',')).toUtf8();
}

services::standalone::StandaloneSeriesNoteRecord noteFor(const QString& seriesUid, const QString& text)
{
    services::standalone::StandaloneSeriesNoteRecord note;
    note.seriesInstanceUid = seriesUid;
    note.noteText = text;
    note.createdAt = note.updatedAt = QDateTime::currentDateTime();
    return note;
}

// The child's side. Modes: "killed-writer" imports the source folder and stores a note, then kills
// itself, leaving its lock and log; "read-only" mounts the library's folder read-only and reports
// what the program sees there; "goes-read-only" stores a note, then mounts the folder read-only
// under its open connections, reads on another thread as the storage summary does, tries another
// note, and tries it again once the mount is gone; "index-frozen" stores notes from this thread and
// from a pool thread whose connection stays open, writes the log's index back to the disk and marks
// it immutable, then reads and tries a note on both threads, ends a third thread whose connection is
// then the last to hold the file, and stores the note once the mark is gone; "import" imports the
// source folder.
TEST(LibraryReadOnlyMountChild, DISABLED_Run)
{
    const QByteArray mode = qgetenv(kChildMode);
    if (mode.isEmpty())
        GTEST_SKIP() << "runs only as the child of the read-only mount tests";
    qputenv("HOME", qgetenv("VELMORA_READ_ONLY_HOME"));
    auto& database = services::standalone::StandaloneDicomDatabase::instance();
    database.setDatabasePath(QString::fromUtf8(qgetenv("VELMORA_READ_ONLY_DATABASE")));
    const QString folder = QFileInfo(database.databasePath()).absolutePath();
    auto& service = services::standalone::StandaloneDicomImportService::instance();

    if (mode == "killed-writer") {
        ASSERT_TRUE(waitForFuture(service.importPaths({QString::fromUtf8(qgetenv("VELMORA_READ_ONLY_SOURCE"))}), 600000));
        const auto groups = service.loadStudyDisplaySetGroups();
        ASSERT_EQ(groups.size(), 1);
        ASSERT_TRUE(database.upsertSeriesNote(noteFor(groups.first().displaySets.first().seriesInstanceUid,
                                                      QStringLiteral("before-the-kill"))));
        ASSERT_TRUE(StandaloneLibraryLock::isHeld(database.databasePath()));
        say("killing");
        ::raise(SIGKILL);
    }
    if (mode == "read-only") {
        const QByteArray before = folderEntries(folder);
        if (!mountReadOnly(folder))
            return;
        say("mounted");
        // A lock left by a dead owner on a library nobody can write: nobody holds it.
        say("lock " + QByteArray::number(int(StandaloneLibraryLock::acquire(database.databasePath()))));
        say("usable " + QByteArray::number(int(database.fileCheck().usable())));
        const auto groups = service.loadStudyDisplaySetGroups();
        int images = 0;
        for (const auto& group : groups)
            for (const auto& set : group.displaySets)
                images += int(set.imageIds.size());
        say("library " + QByteArray::number(groups.size()) + ' ' + QByteArray::number(images));
        say("notes " + notesText(database));
        const auto place = database.unwritablePlace();
        say("unwritable " + (place ? QFile::encodeName(place->path) : QByteArray()));
        const bool stored = !groups.isEmpty()
                            && database.upsertSeriesNote(noteFor(groups.first().displaySets.first().seriesInstanceUid,
                                                                 QStringLiteral("refused")));
        say("stored " + QByteArray::number(int(stored)));
        say("unchanged " + QByteArray::number(int(folderEntries(folder) == before)));
        return;
    }
    if (mode == "goes-read-only") {
        const auto groups = service.loadStudyDisplaySetGroups();
        ASSERT_EQ(groups.size(), 1);
        const QString seriesUid = groups.first().displaySets.first().seriesInstanceUid;
        ASSERT_TRUE(database.upsertSeriesNote(noteFor(seriesUid, QStringLiteral("while-writable"))));
        if (!mountReadOnly(folder))
            return;
        say("mounted");
        // The storage summary's read, on a thread whose connection opens only now.
        QThreadPool pool;
        const auto summary = QtConcurrent::run(&pool, [&database] { return database.localDataSummary(); });
        ASSERT_TRUE(waitForFuture(summary, 600000));
        say("summary " + QByteArray::number(summary.result().seriesCount) + ' '
            + QByteArray::number(summary.result().instanceCount));
        say("refused " + QByteArray::number(int(!database.upsertSeriesNote(noteFor(seriesUid, QStringLiteral("later"))))));
        say("notes " + notesText(database));
        const QByteArray path = QFile::encodeName(folder);
        if (::umount2(path.constData(), MNT_DETACH) != 0) {
            say("no-umount " + QByteArray::number(errno));
            return;
        }
        say("stored " + QByteArray::number(int(database.upsertSeriesNote(noteFor(seriesUid, QStringLiteral("later"))))));
        return;
    }
    if (mode == "import") {
        ASSERT_TRUE(waitForFuture(service.importPaths({QString::fromUtf8(qgetenv("VELMORA_READ_ONLY_SOURCE"))}), 600000));
        say("imported " + QByteArray::number(database.localDataSummary().instanceCount));
        return;
    }
    if (mode == "index-frozen") {
        const auto groups = service.loadStudyDisplaySetGroups();
        ASSERT_EQ(groups.size(), 1);
        const QString seriesUid = groups.first().displaySets.first().seriesInstanceUid;
        ASSERT_TRUE(database.upsertSeriesNote(noteFor(seriesUid, QStringLiteral("first"))));
        // Threads whose connections stay open, sharing the index's mapping with this thread's.
        QThreadPool pool;
        auto ending = std::make_unique<QThreadPool>();
        for (QThreadPool* each : {&pool, ending.get()}) {
            each->setMaxThreadCount(1);
            each->setExpiryTimeout(-1);
        }
        const auto on = [](QThreadPool& threads, auto work) {
            auto future = QtConcurrent::run(&threads, work);
            return waitForFuture(future, 600000) ? future.result() : decltype(future.result()){};
        };
        const auto onPool = [&](auto work) { return on(pool, work); };
        // A reader that ends while the index is frozen: then the last connection holding the file.
        ASSERT_EQ(on(*ending, [&] { return notesText(database); }), QByteArray("first"));
        // The last commit is another connection's: this thread's next read writes a new read mark.
        ASSERT_TRUE(onPool([&] { return database.upsertSeriesNote(noteFor(seriesUid, QStringLiteral("while-writable"))); }));
        if (const int error = velmora::test::freezeLibraryIndex(database.databasePath())) {
            say("no-freeze " + QByteArray::number(error));
            return;
        }
        say("frozen");
        const auto summaryText = [](const services::standalone::StandaloneLocalDataSummary& summary) {
            return QByteArray::number(summary.seriesCount) + ' ' + QByteArray::number(summary.instanceCount);
        };
        say("summary " + summaryText(database.localDataSummary()));
        say("pool-summary " + onPool([&] { return summaryText(database.localDataSummary()); }));
        say("notes " + notesText(database));
        say("refused " + QByteArray::number(int(!database.upsertSeriesNote(noteFor(seriesUid, QStringLiteral("later"))))));
        say("pool-refused "
            + QByteArray::number(int(!onPool([&] { return database.upsertSeriesNote(noteFor(seriesUid, QStringLiteral("later"))); }))));
        // Its thread ends and its connection closes: the last close folds the log into the file
        // where it can, and must not where the index is frozen.
        ending.reset();
        say("ended");
        ASSERT_EQ(velmora::test::thawLibraryIndex(database.databasePath()), 0);
        say("stored " + QByteArray::number(int(database.upsertSeriesNote(noteFor(seriesUid, QStringLiteral("later"))))));
        say("pool-notes " + onPool([&] { return notesText(database); }));
        return;
    }
    FAIL() << "unknown mode " << mode.toStdString();
}

class ReadOnlyMountTest : public LibraryFixture {
protected:
    QString databaseFile() const { return root.filePath(QStringLiteral("library.sqlite")); }

    // Runs a child in the given mode and returns its output; in a mount namespace of its own when
    // asked (root: unshare -m; otherwise a user namespace too).
    QByteArray runChild(const QByteArray& mode, bool ownMountNamespace, bool* cleanExit = nullptr)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildMode), QString::fromLatin1(mode));
        env.insert(QStringLiteral("VELMORA_READ_ONLY_HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("VELMORA_READ_ONLY_DATABASE"), databaseFile());
        env.insert(QStringLiteral("VELMORA_READ_ONLY_SOURCE"), source());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList self = QStringList{QCoreApplication::applicationFilePath()}
                                 + velmora::test::childTestArguments(QStringLiteral("LibraryReadOnlyMountChild.DISABLED_Run"));
        if (ownMountNamespace) {
            QStringList arguments = ::geteuid() == 0 ? QStringList{QStringLiteral("-m")}
                                                     : QStringList{QStringLiteral("-r"), QStringLiteral("-m")};
            arguments << QStringLiteral("--propagation") << QStringLiteral("private") << self;
            process.start(QStringLiteral("unshare"), arguments);
        } else {
            process.start(self.first(), self.mid(1));
        }
        if (!process.waitForFinished(600000)) {
            process.kill();
            process.waitForFinished();
        }
        if (cleanExit)
            *cleanExit = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        return process.readAllStandardOutput();
    }

    // Whether the child made its read-only mount. Only its own word, or unshare's refusal to start
    // it at all, means no mount can be made here: a child that ran and failed before it got so far
    // fails the test.
    static bool mountWasMade(const QByteArray& out)
    {
        if (out.contains("no-mount ") || !out.contains("[==========] Running"))
            return false;
        EXPECT_TRUE(out.contains("mounted")) << out.toStdString();
        return true;
    }

    // A series of two small images in the library, whose lock this process then lets go: the child
    // is the program's start.
    void importTwoImagesForAChild()
    {
        velmora::test::DicomImageOptions options = velmora::test::ctOptions();
        options.rows = 16;
        options.columns = 16;
        velmora::test::writeDicomSeries(source(), options, 2);
        ASSERT_EQ(importNow({source()}).importedFileCount, 2);
        StandaloneLibraryLock::release(databaseFile());
    }

    static QByteArray valueOf(const QByteArray& output, const QByteArray& key)
    {
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith(key + ' '))
                return line.mid(key.size() + 1).trimmed();
        }
        return QByteArray();
    }

    // The notes' texts as python3's sqlite3 module reads them, sorted and comma-joined.
    QByteArray storedNotes() const
    {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sqlite3,sys\n"
                                     "c=sqlite3.connect(sys.argv[1])\n"
                                     "print(','.join(sorted(r[0] for r in c.execute('select note_text from standalone_series_notes'))))\n"
                                     "c.close()\n"),
                      databaseFile()});
        if (!python.waitForFinished(60000) || python.exitCode() != 0)
            return "python failed: " + python.readAllStandardError();
        return python.readAllStandardOutput().trimmed();
    }
};

TEST_F(ReadOnlyMountTest, AKilledRunsLibraryIsListedReadOnlyWithItsLogAndNobodyHoldsItsLock)
{
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = 16;
    options.columns = 16;
    velmora::test::writeDicomSeries(source(), options, 3);
    // Release what the fixture's process holds: the children are the program's starts.
    StandaloneLibraryLock::release(databaseFile());

    bool clean = true;
    const QByteArray killed = runChild("killed-writer", false, &clean);
    ASSERT_TRUE(killed.contains("killing")) << killed.toStdString();
    ASSERT_FALSE(clean);
    ASSERT_TRUE(QFileInfo::exists(StandaloneLibraryLock::lockFilePath(databaseFile())));
    ASSERT_TRUE(QFileInfo(databaseFile() + QStringLiteral("-wal")).size() > 0) << "the killed run left no log";

    // Twice: as the killed run left it (its log and the log's index beside the file), and after
    // another program folded the log into the file and removed both, where the index cannot be
    // made on the read-only mount.
    for (const bool logLeft : {true, false}) {
        SCOPED_TRACE(logLeft ? "log left" : "log folded");
        if (!logLeft) {
            EXPECT_EQ(storedNotes(), QByteArray("before-the-kill"));
            ASSERT_FALSE(QFileInfo::exists(databaseFile() + QStringLiteral("-shm")));
            ASSERT_FALSE(QFileInfo::exists(databaseFile() + QStringLiteral("-wal")));
        }
        bool readClean = false;
        const QByteArray out = runChild("read-only", true, &readClean);
        if (!mountWasMade(out))
            GTEST_SKIP() << "no read-only mount can be made here: " << out.toStdString();
        EXPECT_TRUE(readClean) << out.toStdString();
        EXPECT_EQ(valueOf(out, "lock"), QByteArray::number(int(StandaloneLibraryLock::Result::Failed))) << out.toStdString();
        EXPECT_EQ(valueOf(out, "usable"), QByteArray("1")) << out.toStdString();
        EXPECT_EQ(valueOf(out, "library"), QByteArray("1 3")) << out.toStdString();
        EXPECT_EQ(valueOf(out, "notes"), QByteArray("before-the-kill")) << out.toStdString();
        EXPECT_EQ(valueOf(out, "unwritable"), QFile::encodeName(root.path())) << out.toStdString();
        EXPECT_EQ(valueOf(out, "stored"), QByteArray("0")) << out.toStdString();
        EXPECT_EQ(valueOf(out, "unchanged"), QByteArray("1")) << out.toStdString();
    }
    EXPECT_EQ(storedNotes(), QByteArray("before-the-kill"));
}

TEST_F(ReadOnlyMountTest, ALibraryThatBecomesReadOnlyWhileOpenKeepsItsRowsAndStoresAgainOnceWritable)
{
    importTwoImagesForAChild();
    if (HasFatalFailure())
        return;

    bool clean = false;
    const QByteArray out = runChild("goes-read-only", true, &clean);
    if (!mountWasMade(out))
        GTEST_SKIP() << "no read-only mount can be made here: " << out.toStdString();
    EXPECT_TRUE(clean) << out.toStdString();
    EXPECT_EQ(valueOf(out, "summary"), QByteArray("1 2")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "refused"), QByteArray("1")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "notes"), QByteArray("while-writable")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "stored"), QByteArray("1")) << out.toStdString();
    // One note per series: the one stored once the library could be written again.
    EXPECT_EQ(storedNotes(), QByteArray("later"));
}

TEST_F(ReadOnlyMountTest, ALogIndexMarkedImmutableWhileOpenKillsNothingAndTheLibraryStoresAgainOnceWritable)
{
    // Imported by a child too: a connection of this process would hold the file, and the child's
    // last connection would never be the one to fold the log into it.
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = 16;
    options.columns = 16;
    velmora::test::writeDicomSeries(source(), options, 2);
    const QByteArray imported = runChild("import", false);
    ASSERT_EQ(valueOf(imported, "imported"), QByteArray("2")) << imported.toStdString();

    bool clean = false;
    const QByteArray out = runChild("index-frozen", false, &clean);
    // Whatever the child did, the folder must be removable.
    velmora::test::thawLibraryIndex(databaseFile());
    if (out.contains("no-freeze"))
        GTEST_SKIP() << "no file can be marked immutable here (needs root and a file system with the flag): "
                     << out.toStdString();
    ASSERT_TRUE(out.contains("frozen")) << out.toStdString();
    EXPECT_TRUE(clean) << "the program died: " << out.toStdString();
    EXPECT_EQ(valueOf(out, "summary"), QByteArray("1 2")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "pool-summary"), QByteArray("1 2")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "notes"), QByteArray("while-writable")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "refused"), QByteArray("1")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "pool-refused"), QByteArray("1")) << out.toStdString();
    EXPECT_TRUE(out.contains("ended")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "stored"), QByteArray("1")) << out.toStdString();
    EXPECT_EQ(valueOf(out, "pool-notes"), QByteArray("later")) << out.toStdString();
    EXPECT_EQ(storedNotes(), QByteArray("later"));
}

} // namespace
