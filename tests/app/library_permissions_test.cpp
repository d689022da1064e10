// What a user who lacks a permission sees when importing and deleting, and what the library holds
// afterwards. Tests run as root, which reads and writes everything, so every library task runs in
// a child (this program again) that switches to the user "nobody" before it starts the program's
// controller. The parent makes the library folders the child's own, takes single permissions away
// between the children, and checks the library with python3's sqlite3 module and the copies with cmp.

#include "app/standalone/controllers/standalone_app_controller.h"
#include "services/standalone/standalone_dicom_database.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone/standalone_library_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>

#include <filesystem>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/language_service.h"
#include "services/library_fixture.h"
#include "services/settings_sandbox.h"
#include "support/child_test.h"
#include "support/controller_dialogs.h"
#include "support/controller_launch.h"

using app::standalone::controllers::StandaloneAppController;

namespace {

constexpr uid_t kNobody = 65534;
const char* const kChildActions = "VELMORA_PERMISSION_CHILD";

// ---- the child ----------------------------------------------------------------------------------

// Runs the library tasks of VELMORA_PERMISSION_CHILD ("import <paths, tab-separated>",
// "delete <series UID>", "plus" (a new segmentation), "labelmap" (a label-map import), "rename <id>"
// and "label <id>" (a segmentation's rename and new label) and "note <text>" lines) through the controller as "nobody", then prints one line
// "result <json>": its user id, the controller's messages, its library (series UID -> image
// count) and the managed folder.
TEST(LibraryPermissionChild, DISABLED_Run)
{
    const QString actions = QString::fromUtf8(qgetenv(kChildActions));
    if (!qEnvironmentVariableIsSet(kChildActions))
        GTEST_SKIP() << "runs only as the child of the permission tests";
    // The database driver is loaded while the plug-in folders are still the root's to read.
    ASSERT_TRUE(QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")));
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(kNobody), 0);
    ASSERT_EQ(::setuid(kNobody), 0);
    ASSERT_NE(::setuid(0), 0) << "the switch must not be reversible";

    qputenv("HOME", qgetenv("VELMORA_PERMISSION_HOME"));
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(
        QString::fromUtf8(qgetenv("VELMORA_PERMISSION_DATABASE")));
    velmora::test::SettingsSandbox settings;
    ASSERT_TRUE(settings.isValid());
    velmora::test::ControllerDialogs dialogs;
    {
        StandaloneAppController controller(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
        const auto idle = [&] {
            return velmora::test::waitUntil([&] { return controller.pendingLibraryTaskCount() == 0; }, 120000);
        };
        for (const QString& line : actions.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString argument = line.section(QLatin1Char(' '), 1);
            if (line.startsWith(QStringLiteral("import "))) {
                controller.importSelectedPaths(argument.split(QLatin1Char('\t')));
            } else if (line.startsWith(QStringLiteral("delete "))) {
                const auto series = controller.findDisplaySetBySeriesId(argument);
                ASSERT_TRUE(series.has_value()) << argument.toStdString();
                controller.handleDisplaySetDeleteClicked(*series);
            } else if (line == QStringLiteral("plus")) {
                controller.handleCreateSegmentationClicked();
            } else if (line == QStringLiteral("labelmap")) {
                // Refused before any file is asked for.
                controller.handleImportSegmentationClicked();
            } else if (line.startsWith(QStringLiteral("rename "))) {
                controller.handleRenameSegmentationRequested(argument, QStringLiteral("renamed"));
            } else if (line.startsWith(QStringLiteral("label "))) {
                controller.handleAddSegmentClicked(argument);
            } else if (line.startsWith(QStringLiteral("note "))) {
                // The note of the series shown first, as its editor hands it over.
                ASSERT_TRUE(velmora::test::waitUntil([&] { return controller.currentDisplaySet().has_value(); }, 60000));
                controller.handleSeriesNoteChanged(argument);
            }
            ASSERT_TRUE(idle()) << line.toStdString();
        }
        QJsonObject library;
        for (const auto& group : controller.libraryGroups())
            for (const auto& set : group.displaySets)
                library.insert(set.seriesInstanceUid, int(set.imageIds.size()));
        const QJsonObject out{
            {QStringLiteral("uid"), int(::getuid())},
            {QStringLiteral("messages"), QJsonArray::fromStringList(dialogs.messages)},
            {QStringLiteral("library"), library},
            {QStringLiteral("managed"), services::standalone::StandaloneDicomImportService::instance().managedDicomDir()},
        };
        std::printf("result %s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    }
}

// ---- the parent ---------------------------------------------------------------------------------

struct ChildResult {
    bool ran = false;
    int uid = -1;
    QStringList messages;
    QHash<QString, int> library; // series UID -> image count
    QString managed;
};

struct StoredInstance {
    QString filePath;
    QString sopInstanceUid;
    QString seriesInstanceUid;
};

// The instance rows and the pending-files journal, read by python3's sqlite3 module.
struct LibraryRows {
    bool read = false;
    QList<StoredInstance> instances;
    QStringList pending;
};

bool changeOwner(const QString& path, uid_t uid, gid_t gid)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

bool changeMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The folder and everything below it (links themselves, never followed).
bool changeOwnerBelow(const QString& folder, uid_t uid, gid_t gid)
{
    namespace fs = std::filesystem;
    if (!changeOwner(folder, uid, gid))
        return false;
    std::error_code error;
    for (fs::recursive_directory_iterator it(fs::path(QFile::encodeName(folder).toStdString()), error), end;
         !error && it != end; it.increment(error)) {
        if (::lchown(it->path().c_str(), uid, gid) != 0)
            return false;
    }
    return !error;
}

bool sameBytes(const QString& a, const QString& b)
{
    QProcess cmp;
    cmp.start(QStringLiteral("cmp"), {QStringLiteral("-s"), a, b});
    return cmp.waitForFinished(30000) && cmp.exitStatus() == QProcess::NormalExit && cmp.exitCode() == 0;
}

class LibraryPermissionTest : public velmora::test::LibraryFixture {
protected:
    QHash<QString, QString> sourceBySop; // every generated DICOM file by its SOP Instance UID

    void SetUp() override
    {
        LibraryFixture::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the children switch to the user nobody (uid 65534)";
        // The temporary folder is the root's alone; nobody must reach the sources and the library.
        ASSERT_TRUE(changeMode(root.path(), 0755));
        for (QDir up(root.path()); up.cdUp();) {
            struct stat info {};
            if (::stat(QFile::encodeName(up.absolutePath()).constData(), &info) != 0 || !(info.st_mode & S_IXOTH))
                GTEST_SKIP() << "other users cannot enter " << up.absolutePath().toStdString()
                             << ", above the temporary folder";
        }
    }

    QString home() const { return root.filePath(QStringLiteral("home")); }
    QString database() const { return root.filePath(QStringLiteral("library.sqlite")); }

    // The library's first series, imported here (as root) before the children run; the managed folder.
    QString seed(const QString& folder, int count)
    {
        EXPECT_EQ(importNow({folder}).importedFileCount, count);
        return managed();
    }

    // A series of its own study (or of the study given), written by root (files 0644, folders 0755).
    std::vector<velmora::test::DicomFile> writeSeries(const QString& folder, int count, int seed,
                                                      const QString& study = QString())
    {
        velmora::test::DicomImageOptions options = velmora::test::ctOptions();
        options.rows = 16;
        options.columns = 16;
        options.patternSeed = seed;
        options.studyInstanceUid = study;
        const auto files = velmora::test::writeDicomSeries(folder, options, count);
        for (const auto& file : files)
            sourceBySop.insert(file.sopInstanceUid, file.path);
        return files;
    }

    // The library becomes nobody's, as it would be after the user's own earlier runs: the data
    // folders, the database with its log files, and the folder holding it (where SQLite adds them).
    void handLibraryToNobody()
    {
        ASSERT_TRUE(changeOwnerBelow(home(), kNobody, kNobody));
        ASSERT_TRUE(changeOwner(root.path(), kNobody, kNobody));
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")}) {
            if (QFileInfo::exists(database() + suffix)) {
                ASSERT_TRUE(changeOwner(database() + suffix, kNobody, kNobody));
            }
        }
    }

    // Runs a child over the library handed to nobody, after `restrict` took a permission away.
    ChildResult runChild(const QStringList& actions, const std::function<void()>& restrict = {})
    {
        // The child is the program's next start: the library is its own, not this process's, which
        // only seeded it.
        services::standalone::StandaloneLibraryLock::release(database());
        handLibraryToNobody();
        if (restrict)
            restrict();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildActions), actions.join(QLatin1Char('\n')));
        env.insert(QStringLiteral("VELMORA_PERMISSION_HOME"), home());
        env.insert(QStringLiteral("VELMORA_PERMISSION_DATABASE"), database());
        // The child shows the main window on the parent's display.
        env.remove(QStringLiteral("VELMORA_TEST_PRIVATE_DISPLAY"));
        // No runtime folder the child could not use.
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(root.path());
        child.start(QCoreApplication::applicationFilePath(),
                    velmora::test::childTestArguments(QStringLiteral("LibraryPermissionChild.DISABLED_Run")));
        ChildResult result;
        if (!child.waitForFinished(300000)) {
            ADD_FAILURE() << "the child did not finish";
            child.kill();
            child.waitForFinished();
            return result;
        }
        const QByteArray out = child.readAllStandardOutput();
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString() << child.readAllStandardError().toStdString();
        for (const QByteArray& line : out.split('\n')) {
            if (!line.startsWith("result "))
                continue;
            const QJsonObject json = QJsonDocument::fromJson(line.mid(7)).object();
            result.ran = true;
            result.uid = json.value(QStringLiteral("uid")).toInt(-1);
            for (const QJsonValue& message : json.value(QStringLiteral("messages")).toArray())
                result.messages.append(message.toString());
            const QJsonObject library = json.value(QStringLiteral("library")).toObject();
            for (auto it = library.begin(); it != library.end(); ++it)
                result.library.insert(it.key(), it.value().toInt());
            result.managed = json.value(QStringLiteral("managed")).toString();
        }
        EXPECT_TRUE(result.ran) << out.toStdString();
        EXPECT_EQ(result.uid, int(kNobody));
        return result;
    }

    LibraryRows rows() const
    {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import json,sqlite3,sys\n"
                                     "c=sqlite3.connect(sys.argv[1])\n"
                                     "print(json.dumps({'instances':c.execute('select file_path,sop_instance_uid,"
                                     "series_instance_uid from standalone_instances').fetchall(),"
                                     "'pending':[r[0] for r in c.execute('select file_path from "
                                     "standalone_pending_files')]}))"),
                      database()});
        LibraryRows out;
        if (!python.waitForFinished(30000) || python.exitCode() != 0) {
            ADD_FAILURE() << python.readAllStandardError().toStdString();
            return out;
        }
        const QJsonObject json = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        for (const QJsonValue& row : json.value(QStringLiteral("instances")).toArray()) {
            const QJsonArray values = row.toArray();
            out.instances.append({values.at(0).toString(), values.at(1).toString(), values.at(2).toString()});
        }
        for (const QJsonValue& path : json.value(QStringLiteral("pending")).toArray())
            out.pending.append(path.toString());
        out.read = true;
        return out;
    }

    static int countOf(const LibraryRows& library, const QString& seriesUid)
    {
        return int(std::count_if(library.instances.cbegin(), library.instances.cend(),
                                 [&](const StoredInstance& row) { return row.seriesInstanceUid == seriesUid; }));
    }

    // Every row's file exists and equals its source (cmp); every file below the managed folder
    // belongs to a row, or, when allowed, waits in the journal for the next library open; nothing
    // temporary is left.
    void expectConsistent(const LibraryRows& library, const QString& managed, bool journaledLeftoversAllowed = false)
    {
        ASSERT_TRUE(library.read);
        ASSERT_FALSE(managed.isEmpty());
        QSet<QString> referenced;
        for (const StoredInstance& row : library.instances) {
            referenced.insert(row.filePath);
            ASSERT_TRUE(QFileInfo(row.filePath).isFile()) << "a row without its file: " << row.filePath.toStdString();
            EXPECT_TRUE(row.filePath.startsWith(managed + QLatin1Char('/'))) << row.filePath.toStdString();
            const QString source = sourceBySop.value(row.sopInstanceUid);
            ASSERT_FALSE(source.isEmpty()) << row.sopInstanceUid.toStdString();
            EXPECT_TRUE(sameBytes(row.filePath, source)) << row.filePath.toStdString();
        }
        const QSet<QString> journaled(library.pending.cbegin(), library.pending.cend());
        for (const QString& relative : filesBelow(managed)) {
            const QString file = managed + QLatin1Char('/') + relative;
            EXPECT_FALSE(file.endsWith(QStringLiteral(".part"))) << file.toStdString();
            EXPECT_TRUE(referenced.contains(file) || (journaledLeftoversAllowed && journaled.contains(file)))
                << "a file the library lost track of: " << file.toStdString();
        }
        if (!journaledLeftoversAllowed) {
            EXPECT_TRUE(library.pending.isEmpty()) << library.pending.join(QLatin1Char(',')).toStdString();
        }
    }

    static QString text(const char* key) { return services::LanguageService::instance().text(QString::fromLatin1(key)); }
    static QString format(const char* key, const QList<QVariant>& values)
    {
        return services::LanguageService::instance().formatText(QString::fromLatin1(key), values);
    }
    // The import report's first lines as the child's controller showed them.
    static QString reportHead(int imported, int scanned, int failed)
    {
        return text("dialog.message.importIncomplete") + QStringLiteral(" | ")
               + format("dialog.message.importReport",
                        {QString::number(imported), QString::number(scanned), QString::number(failed)});
    }
};

TEST_F(LibraryPermissionTest, UnreadableFilesAndFoldersAreReportedAndTheRestImported)
{
    const QString folder = source(QStringLiteral("mixed"));
    const auto readable = writeSeries(folder, 3, 1);
    // More files of the same series that only root may read: one file, one below a folder only
    // root may enter, and one in a second chosen folder only root may enter.
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.studyInstanceUid = readable.front().studyInstanceUid;
    options.seriesInstanceUid = readable.front().seriesInstanceUid;
    options.instanceNumber = 9;
    const auto locked = velmora::test::writeDicomImage(folder, QStringLiteral("locked.dcm"), options);
    ASSERT_TRUE(changeMode(locked.path, 0600));
    const QString privateFolder = folder + QStringLiteral("/private");
    options.instanceNumber = 10;
    velmora::test::writeDicomImage(privateFolder, QStringLiteral("x.dcm"), options);
    ASSERT_TRUE(changeMode(privateFolder, 0700));
    const QString closed = source(QStringLiteral("closed"));
    options.instanceNumber = 11;
    velmora::test::writeDicomImage(closed, QStringLiteral("y.dcm"), options);
    ASSERT_TRUE(changeMode(closed, 0700));

    const ChildResult child = runChild({QStringLiteral("import ") + folder + QLatin1Char('\t') + closed});
    ASSERT_TRUE(child.ran);
    ASSERT_EQ(child.messages.size(), 1) << child.messages.join(QLatin1Char('\n')).toStdString();
    const QString report = child.messages.first();
    // A folder that cannot be read counts as one file: what it holds is unknown.
    EXPECT_TRUE(report.startsWith(reportHead(3, 6, 3))) << report.toStdString();
    EXPECT_TRUE(report.contains(format("dialog.message.importReason.unreadable", {QStringLiteral("3")})))
        << report.toStdString();
    // Each named on a line of its own, with why.
    for (const QString& path : {locked.path, privateFolder, closed})
        EXPECT_TRUE(report.contains(QLatin1Char('\n') + path + QStringLiteral(" — ")
                                    + text("dialog.message.importRowReason.unreadable")))
            << path.toStdString() << "\n" << report.toStdString();
    EXPECT_EQ(child.library.value(readable.front().seriesInstanceUid), 3);

    const LibraryRows library = rows();
    EXPECT_EQ(library.instances.size(), 3);
    EXPECT_EQ(countOf(library, readable.front().seriesInstanceUid), 3);
    expectConsistent(library, child.managed);
}

// A study folder the user can no longer write (its files root's) while the rest of the library is
// the user's: the start has nothing to say, each file of a series of that study fails with the
// system's reason (the folder alone refuses it: the import goes on), and the delete of the study's
// series leaves no file the library lost track of.
TEST_F(LibraryPermissionTest, ReadOnlyStudyFolderFailsItsFilesWithTheirReasonAndTheDeleteLeavesNoLostFile)
{
    const auto first = writeSeries(source(QStringLiteral("first")), 2, 1);
    const auto second = writeSeries(source(QStringLiteral("second")), 3, 2, first.front().studyInstanceUid);
    const QString managed = seed(source(QStringLiteral("first")), 2);
    const QString studyFolder = managed + QLatin1Char('/') + first.front().studyInstanceUid;
    ASSERT_TRUE(QFileInfo(studyFolder).isDir());

    // The study folder and everything in it become root's: the user can no longer add or remove files there.
    const ChildResult blocked =
        runChild({QStringLiteral("import ") + source(QStringLiteral("second")),
                  QStringLiteral("delete ") + first.front().seriesInstanceUid},
                 [&] { ASSERT_TRUE(changeOwnerBelow(studyFolder, 0, 0)); });
    ASSERT_TRUE(blocked.ran);
    ASSERT_FALSE(blocked.messages.isEmpty());
    const QString report = blocked.messages.first();
    EXPECT_TRUE(report.startsWith(reportHead(0, 3, 3))) << report.toStdString();
    EXPECT_TRUE(report.contains(format("dialog.message.importReason.notCopied", {QStringLiteral("3")})))
        << report.toStdString();
    const QString row = format("dialog.message.importRowReason.notCopied", {QString::fromLocal8Bit(std::strerror(EACCES))});
    EXPECT_EQ(report.count(row), 3) << report.toStdString();
    EXPECT_FALSE(report.contains(text("dialog.message.importStoppedStorage"))) << report.toStdString();
    EXPECT_EQ(blocked.messages.size(), 1) << blocked.messages.join(QLatin1Char('\n')).toStdString();

    // The rows of the deleted series are gone; its files, which the user could not remove, wait in
    // the journal. Nothing of the refused import is anywhere.
    LibraryRows library = rows();
    EXPECT_TRUE(library.instances.isEmpty());
    EXPECT_FALSE(blocked.library.contains(first.front().seriesInstanceUid));
    expectConsistent(library, managed, true);
    EXPECT_EQ(filesBelow(managed).size(), 2);
    for (const QString& relative : filesBelow(managed))
        EXPECT_TRUE(library.pending.contains(managed + QLatin1Char('/') + relative)) << relative.toStdString();

    // With the folder writable again the next start removes the leftovers and the import completes.
    const ChildResult retry = runChild({QStringLiteral("import ") + source(QStringLiteral("second"))});
    ASSERT_TRUE(retry.ran);
    EXPECT_TRUE(retry.messages.isEmpty()) << retry.messages.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(retry.library.value(second.front().seriesInstanceUid), 3);
    library = rows();
    EXPECT_EQ(library.instances.size(), 3);
    expectConsistent(library, managed);
    EXPECT_EQ(filesBelow(managed).size(), 3);
}

// A place of the library the user cannot write (the database file, or the managed folder, made
// root's and read-only): the start says the library is read-only and names the place, the import
// and the delete are refused with the same words, and the library keeps everything; it still
// opens and shows the stored series.
class LibraryPlaceReadOnlyTest : public LibraryPermissionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LibraryPlaceReadOnlyTest, IsToldAtStartAndImportAndDeleteAreRefusedWithTheSameWords)
{
    const bool databaseFile = GetParam();
    const auto first = writeSeries(source(QStringLiteral("first")), 2, 1);
    writeSeries(source(QStringLiteral("second")), 3, 2);
    const QString managed = seed(source(QStringLiteral("first")), 2);
    const LibraryRows before = rows();
    ASSERT_EQ(before.instances.size(), 2);

    const QString place = databaseFile ? database() : managed;
    const ChildResult refused =
        runChild({QStringLiteral("import ") + source(QStringLiteral("second")),
                  QStringLiteral("delete ") + first.front().seriesInstanceUid},
                 [&] {
                     if (databaseFile)
                         ASSERT_TRUE(changeOwner(database(), 0, 0) && changeMode(database(), 0444));
                     else
                         ASSERT_TRUE(changeOwnerBelow(managed, 0, 0));
                 });
    ASSERT_TRUE(refused.ran);
    EXPECT_EQ(refused.library.value(first.front().seriesInstanceUid), 2);
    const QString told = text("dialog.message.libraryFile") + QStringLiteral(" | ")
                         + format("dialog.message.libraryReadOnly", {QString()}).trimmed() + QLatin1Char('\n') + place;
    EXPECT_EQ(refused.messages, (QStringList{told, told, told})) << refused.messages.join(QLatin1Char('\n')).toStdString();

    // Nothing changed: the stored series with its files, no copy of the refused import.
    const LibraryRows after = rows();
    EXPECT_EQ(after.instances.size(), 2);
    EXPECT_EQ(countOf(after, first.front().seriesInstanceUid), 2);
    expectConsistent(after, managed);
    EXPECT_EQ(filesBelow(managed).size(), 2);
}

// The library's folder the user cannot write (as on a read-only mount: the folder, the file and
// its log files are root's): the start names the folder, the stored series is listed and shown,
// and every change asked for ("+", a label-map import, a rename, a new label, a note, an import, a
// delete) is refused in the same words,
// leaving the library as it was.
TEST_F(LibraryPermissionTest, ReadOnlyLibraryFolderIsListedAndEveryChangeIsRefusedInWords)
{
    const auto first = writeSeries(source(QStringLiteral("first")), 2, 1);
    writeSeries(source(QStringLiteral("second")), 3, 2);
    const QString managed = seed(source(QStringLiteral("first")), 2);
    const ChildResult refused =
        runChild({QStringLiteral("plus"), QStringLiteral("labelmap"), QStringLiteral("rename SEG_any"),
                  QStringLiteral("label SEG_any"), QStringLiteral("note kept out"),
                  QStringLiteral("import ") + source(QStringLiteral("second")),
                  QStringLiteral("delete ") + first.front().seriesInstanceUid},
                 [&] {
                     ASSERT_TRUE(changeOwner(root.path(), 0, 0) && changeMode(root.path(), 0755));
                     for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
                         if (QFileInfo::exists(database() + suffix))
                             ASSERT_TRUE(changeOwner(database() + suffix, 0, 0) && changeMode(database() + suffix, 0644));
                     }
                 });
    ASSERT_TRUE(refused.ran);
    EXPECT_EQ(refused.library.value(first.front().seriesInstanceUid), 2);
    const QString told = text("dialog.message.libraryFile") + QStringLiteral(" | ")
                         + format("dialog.message.libraryReadOnly", {QString()}).trimmed() + QLatin1Char('\n')
                         + root.path();
    // The start, then each of the seven changes.
    EXPECT_EQ(refused.messages, QStringList(8, told))
        << refused.messages.join(QLatin1Char('\n')).toStdString();

    const LibraryRows after = rows();
    EXPECT_EQ(after.instances.size(), 2);
    expectConsistent(after, managed);
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
                                 "print(c.execute('select count(*) from standalone_series_notes').fetchone()[0],"
                                 "c.execute('select count(*) from standalone_segmentations').fetchone()[0])"),
                  database()});
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.readAllStandardOutput().trimmed(), QByteArray("0 0"));
    // No label map was written for the refused segmentation: the folder beside the managed one holds none.
    EXPECT_TRUE(filesBelow(QFileInfo(managed).absolutePath() + QStringLiteral("/segmentations")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Places, LibraryPlaceReadOnlyTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "DatabaseFile" : "ManagedFolder"); });

} // namespace
