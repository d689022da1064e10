// A library this build wrote, as the build before it finds it: its own file check, built from its
// own sources at test time, must find the file usable or newer, never damaged.

#include "standalone_database_fixture.h"

#include "support/test_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>

using services::standalone::StandaloneDicomDatabase;
using services::standalone::StandaloneLibraryFileState;
using services::standalone::StandaloneMeasurementPointRecord;
using services::standalone::StandaloneMeasurementRecord;
using velmora::test::StandaloneDatabaseTest;

namespace {

// The build before the plane a measurement was drawn on was stored.
const QString kEarlierBuild = QStringLiteral("548dcfe62cac367c048582120009be0cda61ace5");

struct ProcessRun {
    bool ok = false;
    QString output;
};

// Runs a program to its end, its output and errors together; ok when it ended with status 0.
ProcessRun run(const QString& program, const QStringList& arguments, const QString& workingDir = QString())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(program, arguments);
    if (!process.waitForStarted())
        return {false, program + QStringLiteral(": ") + process.errorString()};
    process.waitForFinished(-1);
    const bool crashed = process.exitStatus() != QProcess::NormalExit;
    return {!crashed && process.exitCode() == 0,
            QString::fromLocal8Bit(process.readAll()) + (crashed ? QStringLiteral(" (crashed)") : QString())};
}

// The earlier build's check program, built once per test process from that build's sources in
// the checkout's history; empty with the reason in skipReason when the history lacks them, and a
// test failure when they are there but do not build.
QString buildEarlierCheckProgram(QString& skipReason)
{
    const QString source = velmora::test::sourceDir();
    const ProcessRun found = run(QStringLiteral("git"), {QStringLiteral("-C"), source, QStringLiteral("cat-file"),
                                                         QStringLiteral("-e"), kEarlierBuild + QStringLiteral("^{commit}")});
    if (!found.ok) {
        skipReason = QStringLiteral("the earlier build %1 is not in this checkout's git history (a shallow clone?): %2")
                         .arg(kEarlierBuild, found.output.trimmed());
        return {};
    }
    // Kept in the build folder: its sources keep the commit's times, so a later run rebuilds nothing.
    const QString folder = velmora::test::testBuildDir() + QStringLiteral("/earlier-library-check/") + kEarlierBuild;
    const QString sources = folder + QStringLiteral("/src");
    const QString build = folder + QStringLiteral("/build");
    EXPECT_TRUE(QDir().mkpath(sources));
    // Shards of the test program may build it at once.
    QLockFile lock(folder + QStringLiteral("/.lock"));
    lock.setStaleLockTime(0);
    EXPECT_TRUE(lock.lock());
    QProcess archive;
    QProcess unpack;
    archive.setStandardOutputProcess(&unpack);
    unpack.setWorkingDirectory(sources);
    archive.start(QStringLiteral("git"), {QStringLiteral("-C"), source, QStringLiteral("archive"),
                                          QStringLiteral("--format=tar"), kEarlierBuild, QStringLiteral("services")});
    unpack.start(QStringLiteral("tar"), {QStringLiteral("-x")});
    archive.waitForFinished(-1);
    unpack.waitForFinished(-1);
    const bool unpacked = archive.exitCode() == 0 && unpack.exitCode() == 0;
    EXPECT_TRUE(unpacked) << archive.readAllStandardError().toStdString() << unpack.readAllStandardError().toStdString();
    if (!unpacked)
        return {};
    const ProcessRun configured = run(
        velmora::test::cmakeCommand(),
        {QStringLiteral("-S"), source + QStringLiteral("/tests/support/earlier_library_check"), QStringLiteral("-B"),
         build, QStringLiteral("-G"), velmora::test::cmakeGenerator(), QStringLiteral("-DEARLIER_SOURCES=") + sources,
         QStringLiteral("-DCMAKE_CXX_COMPILER=") + velmora::test::cxxCompiler()});
    EXPECT_TRUE(configured.ok) << configured.output.toStdString();
    if (!configured.ok)
        return {};
    const ProcessRun built = run(velmora::test::cmakeCommand(), {QStringLiteral("--build"), build});
    EXPECT_TRUE(built.ok) << built.output.toStdString();
    return built.ok ? build + QStringLiteral("/earlier_library_check") : QString();
}

// The earlier build's check program, built once per test process from that build's sources in
// the checkout's history; empty with the reason in skipReason when the history lacks them, and a
// test failure when they are there but do not build.
QString earlierCheckProgram(QString& skipReason)
{
    static QString reason;
    static const QString program = buildEarlierCheckProgram(reason);
    skipReason = reason;
    return program;
}

class EarlierBuildTest : public StandaloneDatabaseTest {
protected:
    void SetUp() override
    {
        StandaloneDatabaseTest::SetUp();
        QString skipReason;
        program = earlierCheckProgram(skipReason);
        if (!skipReason.isEmpty())
            GTEST_SKIP() << skipReason.toStdString();
        ASSERT_FALSE(program.isEmpty());
    }

    // What the earlier build's check says of the file: its state's name, a tab, its detail.
    std::string earlierVerdict(const QString& file) const
    {
        const ProcessRun checked = run(program, {file});
        return (checked.ok ? checked.output.trimmed() : QStringLiteral("failed: ") + checked.output).toStdString();
    }

    static StandaloneMeasurementRecord measurement(const QString& id, std::optional<std::array<double, 3>> normal)
    {
        StandaloneMeasurementRecord record;
        record.id = id;
        record.studyInstanceUid = QStringLiteral("1.2.study");
        record.seriesInstanceUid = QStringLiteral("1.2.series");
        record.frameOfReferenceUid = QStringLiteral("1.2.for");
        record.referencedImageId = QStringLiteral("wadouri:file:///x.dcm?frame=1");
        record.toolName = QStringLiteral("Length");
        record.cachedStatJson = QStringLiteral(R"({"length":12.5,"unit":"mm"})");
        record.createdAt = QDateTime::currentDateTime();
        record.updatedAt = record.createdAt;
        record.points = {StandaloneMeasurementPointRecord{0, 1.0, 2.0, 3.0},
                         StandaloneMeasurementPointRecord{1, 4.0, 6.0, 3.0}};
        record.planeNormal = normal;
        return record;
    }

    // A library as this build leaves it in use: an instance, measurements with and without the
    // plane they were drawn on, a note.
    void writeLibrary()
    {
        ASSERT_TRUE(database().init());
        ASSERT_TRUE(database().upsertInstance(instanceRecord("1.2.study", "1.2.series", "1.2.sop")));
        ASSERT_TRUE(database().upsertMeasurement(measurement("m-sagittal", std::array<double, 3>{1.0, 0.0, 0.0})));
        ASSERT_TRUE(database().upsertMeasurement(measurement("m-plain", std::nullopt)));
        services::standalone::StandaloneSeriesNoteRecord note;
        note.studyInstanceUid = QStringLiteral("1.2.study");
        note.seriesInstanceUid = QStringLiteral("1.2.series");
        note.noteText = QStringLiteral("a note");
        ASSERT_TRUE(database().upsertSeriesNote(note));
    }

    QString program;
};

} // namespace

TEST_F(EarlierBuildTest, ALibraryThisBuildWroteIsUsableForTheBuildBefore)
{
    writeLibrary();
    EXPECT_EQ(earlierVerdict(libraryPath()), "Usable");

    // The other way a later schema may take: a raised version, which the earlier build names newer.
    rawExec(QStringLiteral("PRAGMA user_version = %1").arg(services::standalone::kStandaloneLibrarySchemaVersion + 1));
    EXPECT_EQ(earlierVerdict(libraryPath()).substr(0, 6), "Newer\t");
}

// A build of this schema version stored the plane in three columns of its own, and the build before
// called every library it had opened damaged. This build opens such a file and gives it back in the
// form the build before reads, the planes kept.
TEST_F(EarlierBuildTest, ALibraryTheBuildWithPlaneColumnsLeftIsMendedForTheBuildBefore)
{
    writeLibrary();
    // Away from the file while it is given the other build's form.
    database().setDatabasePath(dir.filePath(QStringLiteral("elsewhere.sqlite")));
    ASSERT_TRUE(database().init());
    for (const char* axis : {"x", "y", "z"})
        rawExec(QStringLiteral("ALTER TABLE standalone_measurements ADD COLUMN plane_normal_%1 REAL").arg(axis));
    rawExec(QStringLiteral("UPDATE standalone_measurements SET cached_stat_json = '{\"length\":12.5,\"unit\":\"mm\"}', "
                           "plane_normal_x = 0, plane_normal_y = 2, plane_normal_z = 0 WHERE id = 'm-sagittal'"));
    EXPECT_EQ(earlierVerdict(libraryPath()), "Damaged\tother columns than this program's in: standalone_measurements")
        << "the file as the issue found it";
    EXPECT_EQ(StandaloneDicomDatabase::checkFile(libraryPath()).state, StandaloneLibraryFileState::Usable);

    database().setDatabasePath(libraryPath());
    ASSERT_TRUE(database().init());
    EXPECT_EQ(earlierVerdict(libraryPath()), "Usable");
    QHash<QString, std::optional<std::array<double, 3>>> normals;
    for (const StandaloneMeasurementRecord& record : database().loadAllMeasurements()) {
        normals.insert(record.id, record.planeNormal);
        EXPECT_EQ(record.cachedStatJson, QStringLiteral(R"({"length":12.5,"unit":"mm"})")) << record.id.toStdString();
    }
    EXPECT_EQ(normals.value(QStringLiteral("m-sagittal")), (std::array<double, 3>{0.0, 1.0, 0.0}));
    EXPECT_TRUE(normals.contains(QStringLiteral("m-plain")));
    EXPECT_EQ(normals.value(QStringLiteral("m-plain")), std::nullopt);
    EXPECT_EQ(rawScalar(QStringLiteral("PRAGMA user_version")).toInt(), 1);
}
