// An import or a delete killed at any moment loses nothing: a child process (this program run
// again with a filter and an environment variable) imports a generated folder and is killed with
// SIGKILL at several points; the next library open must leave every row with its file, equal to
// its source, and no file the library does not know.

#include "library_fixture.h"
#include "support/child_test.h"

#include <QFutureWatcher>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <csignal>
#include <cstdio>
#include <memory>

using namespace velmora::test;

namespace {

// A series of seven import batches (32, 64 and 128 files, then each at most half of what is
// left: 128, 64, 32 and 32) to kill inside, between and after; enough files that the kill at
// half lands in a later batch than the one written while the first two flush.
constexpr int kFiles = 480;
const char* const kChildMode = "VELMORA_IMPORT_KILL_CHILD";

// The child's side: import the folder, printing progress, then (in delete mode) delete its series.
TEST(ImportKillChild, DISABLED_Run)
{
    const QByteArray mode = qgetenv(kChildMode);
    if (mode.isEmpty())
        GTEST_SKIP() << "runs only as the child of the kill test";
    qputenv("HOME", qgetenv("VELMORA_KILL_HOME"));
    services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(
        QString::fromUtf8(qgetenv("VELMORA_KILL_DATABASE")));
    const QString folder = QString::fromUtf8(qgetenv("VELMORA_KILL_SOURCE"));

    auto& service = services::standalone::StandaloneDicomImportService::instance();
    if (mode == "delete") {
        ASSERT_TRUE(waitForFuture(service.importPaths({folder}), 600000));
        std::printf("deleting\n");
        std::fflush(stdout);
        const QString series = QString::fromUtf8(qgetenv("VELMORA_KILL_SERIES"));
        ASSERT_TRUE(waitForFuture(service.deleteSeries(series), 600000));
        std::printf("deleted\n");
        std::fflush(stdout);
        return;
    }
    QFutureWatcher<services::standalone::StandaloneDicomImportResult> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::progressValueChanged, [&watcher](int value) {
        if (watcher.progressText() == QLatin1String(services::standalone::kImportProgressImporting)) {
            std::printf("progress %d %d\n", value - watcher.progressMinimum(),
                        watcher.progressMaximum() - watcher.progressMinimum());
            std::fflush(stdout);
        }
    });
    watcher.setFuture(service.importPaths({folder}));
    ASSERT_TRUE(waitForFuture(watcher.future(), 600000));
    std::printf("imported\n");
    std::fflush(stdout);
}

class ImportKillTest : public LibraryFixture {
protected:
    // Generated once per program run, for both suites; removed at exit.
    static std::unique_ptr<QTemporaryDir> sourceRoot;
    static QHash<QString, QString> sourceBySop; // SOP Instance UID -> source file
    static QString seriesUid;

    static void SetUpTestSuite()
    {
        if (sourceRoot)
            return;
        sourceRoot = std::make_unique<QTemporaryDir>();
        DicomImageOptions options = ctOptions();
        options.rows = 8;
        options.columns = 8;
        const std::vector<DicomFile> files =
            writeDicomSeries(sourceRoot->filePath(QStringLiteral("in")), options, kFiles);
        for (const DicomFile& file : files)
            sourceBySop.insert(file.sopInstanceUid, file.path);
        seriesUid = files.front().seriesInstanceUid;
    }

    QString databaseFile() const { return root.filePath(QStringLiteral("library.sqlite")); }

    // Starts the child and kills it once stopAt says so for a line it printed.
    void runChildAndKill(const QByteArray& mode, const std::function<bool(const QByteArray&)>& stopAt)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildMode), QString::fromLatin1(mode));
        env.insert(QStringLiteral("VELMORA_KILL_HOME"), root.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("VELMORA_KILL_DATABASE"), databaseFile());
        env.insert(QStringLiteral("VELMORA_KILL_SOURCE"), sourceRoot->filePath(QStringLiteral("in")));
        env.insert(QStringLiteral("VELMORA_KILL_SERIES"), seriesUid);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    velmora::test::childTestArguments(QStringLiteral("ImportKillChild.DISABLED_Run")));
        ASSERT_TRUE(child.waitForStarted(30000));
        QByteArray pending;
        bool killed = false;
        while (!killed && child.state() != QProcess::NotRunning) {
            child.waitForReadyRead(100);
            pending += child.readAllStandardOutput();
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (stopAt(line)) {
                    ::kill(pid_t(child.processId()), SIGKILL);
                    killed = true;
                    break;
                }
            }
        }
        child.waitForFinished(60000);
        EXPECT_TRUE(killed) << "the child ended before the kill point: " << pending.toStdString()
                            << child.readAllStandardError().toStdString();
    }

    // The library after the next open: every row's file exists and equals its source, every
    // managed file has its row, and nothing temporary is left.
    void expectConsistentLibrary()
    {
        Import::instance().loadStudyDisplaySetGroups(); // the next library open
        const QHash<QString, QString> rows = storedFiles();
        for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
            ASSERT_TRUE(QFileInfo::exists(it.key())) << it.key().toStdString();
            const QString source = sourceBySop.value(it.value());
            ASSERT_FALSE(source.isEmpty());
            ASSERT_EQ(bytesOf(it.key()), bytesOf(source)) << it.key().toStdString();
        }
        for (const QString& relative : filesBelow(managed())) {
            const QString path = managed() + QLatin1Char('/') + relative;
            EXPECT_TRUE(rows.contains(path)) << "a file the library lost: " << relative.toStdString();
            EXPECT_FALSE(relative.endsWith(QStringLiteral(".part"))) << relative.toStdString();
        }
        EXPECT_EQ(rowCount(QStringLiteral("standalone_pending_files")), 0);
    }

    void expectImportCompletes()
    {
        const auto result = importNow({sourceRoot->filePath(QStringLiteral("in"))});
        EXPECT_EQ(result.importedFileCount, kFiles);
        EXPECT_EQ(result.failedFileCount, 0);
        EXPECT_EQ(storedFiles().size(), kFiles);
        EXPECT_EQ(filesBelow(managed()).size(), kFiles);
    }
};

std::unique_ptr<QTemporaryDir> ImportKillTest::sourceRoot;
QHash<QString, QString> ImportKillTest::sourceBySop;
QString ImportKillTest::seriesUid;

// Progress of the child's import from its line "progress <done> <total>", or -1.
int doneOf(const QByteArray& line)
{
    const QList<QByteArray> parts = line.split(' ');
    return parts.size() == 3 && parts[0] == "progress" ? parts[1].toInt() : -1;
}

struct KillPoint {
    const char* name;
    int killAtDone; // files done when the kill is sent
};

class ImportKillPointTest : public ImportKillTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(ImportKillPointTest, KilledImportLosesNothingAndASecondImportCompletes)
{
    const int at = GetParam().killAtDone;
    runChildAndKill("import", [at](const QByteArray& line) { return doneOf(line) >= at; });
    expectConsistentLibrary();
    expectImportCompletes();
    expectConsistentLibrary();
}

INSTANTIATE_TEST_SUITE_P(Points, ImportKillPointTest,
                         ::testing::Values(KillPoint{"AfterFirstProgress", 1},
                                           // Batches of 32 and 64 placed and flushing, none committed.
                                           KillPoint{"WhileTwoBatchesFlush", 150}, KillPoint{"AtHalf", kFiles / 2},
                                           KillPoint{"InTheLastBatch", kFiles - 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImportKillTest, KilledDeleteLeavesTheSeriesWholeOrGone)
{
    runChildAndKill("delete", [](const QByteArray& line) { return line == "deleting"; });
    expectConsistentLibrary();
    const int left = storedFiles().size();
    EXPECT_TRUE(left == 0 || left == kFiles) << left;
    expectImportCompletes();
}

} // namespace
