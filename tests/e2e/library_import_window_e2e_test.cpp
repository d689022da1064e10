// A folder of hundreds of files imported through the real window: the launcher in a temporary
// profile, the top bar's import button clicked, the choice and folder dialogs answered as a user
// answers them. While the import runs the progress line moves and a timer on the GUI thread keeps
// firing; Cancel mid-run keeps what was stored; importing the folder again completes the library;
// a delete asked for meanwhile waits its turn and runs after. Each import is held at one of its
// files (its opening waits) until the test has acted, so neither can end first however fast the
// machine is. The library file and the managed
// folder are checked with python3's sqlite3 module against the generated sources.

#include "support/road_support.h"

#include "services/language_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/library_task_progress_widget.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"

#include "../gl/gl_test_support.h"
#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "support/modal_driver.h"
#include "support/recording_http_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>

#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

namespace {

namespace road = velmora::test::road;
using velmora::test::DicomImageOptions;
using velmora::test::waitUntil;

struct BulkSeries {
    const char* description;
    int seriesNumber;
    int files;
    bool secondStudy;
};

// 800 small files in five series of two studies; the sizes differ so that a row showing
// another series' count is caught. The import writes them in batches of a few hundred, so the
// cancel lands with whole batches still to come, and the second import runs long enough for
// the delete to be asked for meanwhile.
constexpr BulkSeries kSeries[] = {
    {"Bulk CT chest", 1, 240, false}, {"Bulk CT abdomen", 2, 180, false}, {"Bulk CT pelvis", 3, 160, false},
    {"Bulk MR head", 1, 140, true},   {"Bulk MR spine", 2, 80, true},
};
constexpr int kTotalFiles = 800;
// Cancel once this share of the files is done: the first import is held at this file.
constexpr int kCancelAfter = kTotalFiles / 5;
// The second import is held at this file while the delete is asked for.
constexpr int kDeleteDuring = kTotalFiles / 2;
// A liveness bound only: the GUI thread must never stop answering for this long. Alone under
// the sanitizers the longest gap is about a second (the completions, and the thumbnails, each of
// which builds an offscreen GL view). The time the thread stood ready while the machine ran
// other work does not count: on two cores beside a loaded machine that alone came to 16 s. The
// progress line's own share is checked exactly by its widget test.
constexpr qint64 kLongestAllowedGapMs = 10000;

struct Generated {
    QString folder;
    QJsonObject sourceBySop; // SOP Instance UID -> source file
    QHash<QString, QString> uidByDescription;
    QHash<QString, int> filesByDescription;
};

Generated writeBulkFolder(const QString& folder)
{
    Generated out;
    out.folder = folder;
    const QString studies[] = {velmora::test::generateUid(), velmora::test::generateUid()};
    for (const BulkSeries& series : kSeries) {
        DicomImageOptions options =
            series.secondStudy ? velmora::test::mrOptions() : velmora::test::ctOptions();
        options.studyInstanceUid = studies[series.secondStudy ? 1 : 0];
        options.patientName = series.secondStudy ? QStringLiteral("Bulk^Second") : QStringLiteral("Bulk^First");
        options.patientId = series.secondStudy ? QStringLiteral("BULK2") : QStringLiteral("BULK1");
        options.studyDescription = series.secondStudy ? QStringLiteral("Bulk MR") : QStringLiteral("Bulk CT");
        options.seriesDescription = QString::fromLatin1(series.description);
        options.seriesNumber = series.seriesNumber;
        const QString name = QString::fromLatin1(series.description).replace(QLatin1Char(' '), QLatin1Char('_'));
        const auto files = velmora::test::writeDicomSeries(QDir(folder).filePath(name), options, series.files, 1.0);
        for (const auto& file : files)
            out.sourceBySop.insert(file.sopInstanceUid, file.path);
        out.uidByDescription.insert(options.seriesDescription, files.front().seriesInstanceUid);
        out.filesByDescription.insert(options.seriesDescription, series.files);
    }
    return out;
}

// The library as python3's sqlite3 reads it, and the managed folder beside it: rows per series,
// rows whose file is missing or differs from its source, files no row names, the journal of
// pending files.
const char* kLibraryScript = R"PY(
import json, os, sqlite3, sys, filecmp
d = json.load(open(sys.argv[1]))
c = sqlite3.connect(d["database"])
rows = c.execute("select sop_instance_uid, series_instance_uid, file_path from standalone_instances").fetchall()
per_series, missing, differing, unknown_source = {}, [], [], []
named = set()
for sop, series, path in rows:
    per_series[series] = per_series.get(series, 0) + 1
    named.add(os.path.realpath(path))
    source = d["sources"].get(sop)
    if source is None:
        unknown_source.append(sop)
    elif not os.path.isfile(path):
        missing.append(path)
    elif not filecmp.cmp(source, path, shallow=False):
        differing.append(path)
orphans = []
for root, _, files in os.walk(d["managed"]):
    for f in files:
        p = os.path.realpath(os.path.join(root, f))
        if p not in named:
            orphans.append(p)
pending = c.execute("select count(*) from standalone_pending_files").fetchone()[0]
print(json.dumps({"rows": len(rows), "perSeries": per_series, "missing": missing[:5], "differing": differing[:5],
                  "unknownSource": unknown_source[:5], "orphans": orphans[:5], "orphanCount": len(orphans),
                  "pending": pending, "pendingFiles": [p for (p,) in c.execute("select file_path from standalone_pending_files")
                                                       if os.path.exists(p)][:5]}))
)PY";

struct LibraryOnDisk {
    int rows = -1;
    int pending = -1; // entries of the pending-files journal
    QHash<QString, int> perSeries;
};

// Checks that every row has its file, equal to its source, and every managed file its row.
LibraryOnDisk checkLibraryOnDisk(const velmora::test::AppProfile& profile, const Generated& input, const char* when)
{
    SCOPED_TRACE(when);
    QString error;
    const QJsonObject out = road::runPython(
        profile.path(QString()), QStringLiteral("library_check"), kLibraryScript,
        QJsonObject{{"database", profile.path(QStringLiteral("library.sqlite"))},
                    {"managed", services::standalone::StandaloneDicomImportService::instance().managedDicomDir()},
                    {"sources", input.sourceBySop}},
        &error);
    LibraryOnDisk library;
    EXPECT_FALSE(out.isEmpty()) << error.toStdString();
    if (out.isEmpty())
        return library;
    const auto compact = [](const QJsonValue& value) {
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    };
    EXPECT_TRUE(out.value("missing").toArray().isEmpty()) << "rows without their file: " << compact(out.value("missing"));
    EXPECT_TRUE(out.value("differing").toArray().isEmpty()) << "copies unlike their source: " << compact(out.value("differing"));
    EXPECT_TRUE(out.value("unknownSource").toArray().isEmpty()) << compact(out.value("unknownSource"));
    EXPECT_EQ(out.value("orphanCount").toInt(), 0) << "managed files no row names: " << compact(out.value("orphans"));
    EXPECT_TRUE(out.value("pendingFiles").toArray().isEmpty())
        << "journal entries of files still there: " << compact(out.value("pendingFiles"));
    library.rows = out.value("rows").toInt();
    library.pending = out.value("pending").toInt();
    const QJsonObject perSeries = out.value("perSeries").toObject();
    for (auto it = perSeries.begin(); it != perSeries.end(); ++it)
        library.perSeries.insert(it.key(), it.value().toInt());
    return library;
}

// Series rows of the study list: description -> the image count the row shows.
QHash<QString, qint64> listedCounts(const StandaloneLeftPanel& left)
{
    QHash<QString, qint64> out;
    const StudySeriesListWidget* list = left.seriesListWidget();
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < list->model->rowCount(parent); ++r) {
            const QModelIndex index = list->model->index(r, 0, parent);
            if (index.data(DisplaySetRowRole).toBool())
                out.insert(index.data(SeriesDescriptionRole).toString(), index.data(ImageCountRole).toLongLong());
            walk(index);
        }
    };
    walk(QModelIndex());
    return out;
}

// The study list against the library file: the same series, each row with its stored count.
void expectListMatchesLibrary(const StandaloneLeftPanel& left, const Generated& input, const LibraryOnDisk& library)
{
    QHash<QString, qint64> expected;
    for (auto it = input.uidByDescription.cbegin(); it != input.uidByDescription.cend(); ++it) {
        if (library.perSeries.value(it.value()) > 0)
            expected.insert(it.key(), library.perSeries.value(it.value()));
    }
    EXPECT_EQ(library.perSeries.size(), expected.size()) << "only generated series are stored";
    const QHash<QString, qint64> shown = listedCounts(left);
    EXPECT_EQ(shown, expected);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(shown.value(it.key(), -1), it.value()) << it.key().toStdString();
}

// How long the calling thread has stood ready to run without a processor, from the kernel's
// scheduler statistics; -1 where the kernel keeps none.
qint64 threadRunQueueWaitMs()
{
    QFile stats(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stats.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = stats.readAll().simplified().split(' ');
    bool ok = false;
    const qint64 waitNs = fields.size() >= 2 ? fields.at(1).toLongLong(&ok) : 0;
    return ok ? waitNs / 1000000 : -1;
}

// A timer on the GUI thread: the longest time between two of its ticks while it measures (less
// the time the thread waited for a processor), and at every tick a look at the progress line.
class GuiThreadProbe {
public:
    explicit GuiThreadProbe(std::function<void()> look)
        : observe(std::move(look))
    {
        clock.start();
        lastWait = threadRunQueueWaitMs();
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            const qint64 wait = threadRunQueueWaitMs();
            if (measuring) {
                const qint64 gap = now - last;
                const qint64 waited = wait >= 0 && lastWait >= 0 ? std::clamp<qint64>(wait - lastWait, 0, gap) : 0;
                longest = std::max(longest, gap - waited);
                longestWall = std::max(longestWall, gap);
            }
            last = now;
            lastWait = wait;
            observe();
        });
        timer.start();
    }
    // The test's own work (screen grabs, python) is not the program's stall.
    void pause() { measuring = false; }
    void resume()
    {
        last = clock.elapsed();
        lastWait = threadRunQueueWaitMs();
        measuring = true;
    }
    qint64 longestGapMs() const { return longest; }
    qint64 longestWallGapMs() const { return longestWall; }

private:
    std::function<void()> observe;
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 lastWait = -1;
    qint64 longest = 0;
    qint64 longestWall = 0;
    bool measuring = true;
};

// Another program's lease on a file (fcntl F_SETLEASE, a python3 process): whoever opens it then
// waits in open() until the lease is let go, and the holder is told of the opening. Only the
// kernel's lease-break time (/proc/sys/fs/lease-break-time, 45 s by default) ends the wait
// without a release.
class HeldFileOpen {
public:
    explicit HeldFileOpen(const QString& path)
    {
        process.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-c"), QStringLiteral("import fcntl,os,signal,sys\n"
                                                            "fd=os.open(sys.argv[1],os.O_RDONLY)\n"
                                                            "signal.signal(signal.SIGIO,lambda s,f:print('opened',flush=True))\n"
                                                            "fcntl.fcntl(fd,fcntl.F_SETLEASE,fcntl.F_WRLCK)\n"
                                                            "print('held',flush=True)\n"
                                                            "sys.stdin.readline()\n"
                                                            "fcntl.fcntl(fd,fcntl.F_SETLEASE,fcntl.F_UNLCK)\n"
                                                            "os.close(fd)\n"),
                       path});
        isHeld = waitFor("held\n");
    }
    ~HeldFileOpen() { release(); }
    HeldFileOpen(const HeldFileOpen&) = delete;
    HeldFileOpen& operator=(const HeldFileOpen&) = delete;

    bool held() const { return isHeld; }
    // Turns the event loop until someone has opened the file and waits for it.
    bool waitForOpening() { return waitFor("opened\n"); }
    void release()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.write("go\n");
        process.closeWriteChannel();
        process.waitForFinished(60000);
    }

private:
    bool waitFor(const QByteArray& line)
    {
        return waitUntil([&] {
            output += process.readAllStandardOutput();
            return output.contains(line) || process.state() == QProcess::NotRunning;
        }) && output.contains(line);
    }

    QProcess process;
    QByteArray output;
    bool isHeld = false;
};

// The files of the folder in the order the import takes them: as the file system lists them.
QStringList filesInImportOrder(const QString& folder)
{
    QStringList files;
    std::error_code error;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator it(fs::path(QFile::encodeName(folder).toStdString()), error), end;
         !error && it != end; it.increment(error))
        if (it->is_regular_file())
            files.append(QFile::decodeName(QByteArray::fromStdString(it->path().native())));
    return files;
}

QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

} // namespace

TEST(LibraryImportWindow, HundredsOfFilesWithCancelAndAWaitingDelete)
{
    velmora::test::AppProfile profile;
    ASSERT_TRUE(profile.isValid());
    velmora::test::ProgramIdentity identity;
    velmora::test::ControllerDialogs dialogs;
    QElapsedTimer phase;
    phase.start();
    const Generated input = writeBulkFolder(profile.path(QStringLiteral("bulk")));
    ASSERT_EQ(input.sourceBySop.size(), kTotalFiles);
    const QStringList importOrder = filesInImportOrder(input.folder);
    ASSERT_EQ(importOrder.size(), kTotalFiles);
    std::printf("generated %d files in %lld ms\n", kTotalFiles, static_cast<long long>(phase.restart()));

    app::setUpApplication(*qApp);
    velmora::test::RecordingHttpServer server(
        [](const velmora::test::RecordedHttpRequest&) { return velmora::test::HttpAnswer::reply(200, "{\"status\":1}"); });
    ASSERT_TRUE(server.listen());
    QSettings().setValue(QStringLiteral("analytics/mixpanelTrackUrl"), server.baseUrl() + QStringLiteral("/track"));

    const auto steps = [&](StandaloneBrowserWindow& window) {
        StandaloneLeftPanel& left = *window.leftPanel();
        LibraryTaskProgressWidget& progress = *left.libraryTaskProgressWidget();
        TopNavToolButton* importButton = window.topPanel()->registeredButton(QStringLiteral("standalone-import"));
        ASSERT_NE(importButton, nullptr);
        const QString importing = text("left.libraryTask.importing");
        const QString waitingSuffix = services::LanguageService::instance().formatText(
            QStringLiteral("left.libraryTask.moreWaiting"), {QStringLiteral("1")});

        // Every value the bar took while importing, as it took it: a tick of the probe can come
        // after several progress steps when the machine holds the GUI thread back.
        std::set<int> barValues;
        QObject barWatch; // goes before barValues
        QObject::connect(progress.progressBar(), &QProgressBar::valueChanged, &barWatch, [&](int value) {
            if (progress.progressBar()->maximum() == kTotalFiles && progress.textLabel()->text().startsWith(importing))
                barValues.insert(value);
        });
        // What the progress line showed, looked at on every tick of the probe.
        QStringList texts;
        bool barTextRight = true;
        GuiThreadProbe probe([&] {
            if (!progress.isVisible())
                return;
            const QString shown = progress.textLabel()->text();
            if (texts.isEmpty() || texts.last() != shown)
                texts.append(shown);
            const QProgressBar* bar = progress.progressBar();
            if (bar->maximum() == kTotalFiles && shown.startsWith(importing))
                barTextRight = barTextRight
                               && bar->text() == QStringLiteral("%1 / %2").arg(bar->value()).arg(kTotalFiles);
        });
        // The dialogs are built and answered inside the click, which returns once the import is
        // queued; the time Qt takes to build its folder dialog is not what the probe is after.
        const auto clickImport = [&] {
            road::whenModal([&](QDialog& choice) {
                velmora::test::chooseInImportDialog(choice, 1);
                road::whenModal([&](QDialog& files) { velmora::test::pickFolder(files, input.folder); });
            });
            probe.pause();
            road::click(importButton, importButton->rect().center());
            probe.resume();
            EXPECT_TRUE(progress.isVisible()) << "the progress line shows at once";
        };

        // First import: the bar moves; held at a fifth of the files, a screenshot and Cancel.
        HeldFileOpen cancelPoint(importOrder.at(kCancelAfter));
        ASSERT_TRUE(cancelPoint.held()) << "no lease on " << importOrder.at(kCancelAfter).toStdString();
        clickImport();
        const QProgressBar* bar = progress.progressBar();
        ASSERT_TRUE(cancelPoint.waitForOpening()) << "the first import never reached file " << kCancelAfter
                                                  << "; texts seen: " << texts.join(QStringLiteral(" | ")).toStdString();
        // While the import waits on the held file, the line shows every file before it done: a step
        // left unshown (Qt drops progress signals that come too quickly) would stay for as long as
        // the wait lasts, until the lease's own end (45 s) lets the import past the held file.
        const auto showsDoneBefore = [&](int held) {
            return bar->maximum() == kTotalFiles && progress.textLabel()->text().startsWith(importing)
                   && bar->value() == held;
        };
        ASSERT_TRUE(waitUntil([&] { return showsDoneBefore(kCancelAfter); }))
            << "bar " << bar->value() << " of " << bar->maximum() << "; texts seen: "
            << texts.join(QStringLiteral(" | ")).toStdString();
        probe.pause();
        EXPECT_LE(bar->value(), kCancelAfter) << "the import went past the file it waits for";
        EXPECT_TRUE(progress.isVisible());
        EXPECT_TRUE(progress.textLabel()->text().startsWith(importing)) << progress.textLabel()->text().toStdString();
        EXPECT_TRUE(progress.cancelButton()->isVisible());
        EXPECT_EQ(progress.cancelButton()->text(), text("left.libraryTask.cancel"));
        velmora::test::gl::saveScreenshot(road::screenOf(window), QStringLiteral("library_import_window_progress"));
        probe.resume();
        const int doneAtCancel = bar->value();
        road::click(progress.cancelButton(), progress.cancelButton()->rect().center());
        EXPECT_EQ(progress.textLabel()->text(), text("left.libraryTask.cancelling"));
        EXPECT_FALSE(progress.cancelButton()->isVisible()) << "one Cancel is enough";
        cancelPoint.release();
        ASSERT_TRUE(waitUntil([&] { return !progress.isVisible(); }, 600000)) << "the cancelled import ends";
        std::printf("first import, cancelled at %d of %d files: %lld ms\n", doneAtCancel, kTotalFiles,
                    static_cast<long long>(phase.restart()));
        // How often the bar moved depends on the machine's speed (the import's progress reaches the
        // window at most 25 times a second); that it shows the import at all does not.
        EXPECT_FALSE(barValues.empty()) << "the bar showed the files going in";
        EXPECT_TRUE(barTextRight) << "the bar reads \"done / total\"";
        EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();

        // What was stored stays, consistent, and is listed.
        probe.pause();
        const LibraryOnDisk afterCancel = checkLibraryOnDisk(profile, input, "after the cancel");
        EXPECT_GE(afterCancel.rows, doneAtCancel) << "the files done before the cancel are stored";
        EXPECT_LE(afterCancel.rows, kCancelAfter + 1) << "the cancel stopped the import at the file it waited for";
        EXPECT_EQ(afterCancel.pending, 0) << "each batch clears its journal entries as its rows commit";
        expectListMatchesLibrary(left, input, afterCancel);
        probe.resume();

        // Second import of the same folder; a delete asked for while it runs waits its turn.
        QString deleted;
        for (const BulkSeries& series : kSeries) {
            if (afterCancel.perSeries.value(input.uidByDescription.value(QString::fromLatin1(series.description))) > 0) {
                deleted = QString::fromLatin1(series.description);
                break;
            }
        }
        ASSERT_FALSE(deleted.isEmpty()) << "a series stored before the cancel";
        // The stored series are cached after the cancel; until that ends their rows show the
        // caching chip in place of the delete button, and the delete is to be asked for while
        // the import runs.
        ASSERT_TRUE(waitUntil([&] { return road::seriesRow(left, deleted).data(CachedProgressRole).toInt() == 100; },
                              600000))
            << "the caching of " << deleted.toStdString() << " after the cancel never ended, at "
            << road::seriesRow(left, deleted).data(CachedProgressRole).toInt() << " %";
        texts.clear();
        HeldFileOpen deletePoint(importOrder.at(kDeleteDuring));
        ASSERT_TRUE(deletePoint.held()) << "no lease on " << importOrder.at(kDeleteDuring).toStdString();
        clickImport();
        ASSERT_TRUE(deletePoint.waitForOpening()) << "the second import never reached file " << kDeleteDuring;
        ASSERT_TRUE(waitUntil([&] { return progress.isVisible() && showsDoneBefore(kDeleteDuring); }, 600000))
            << "the second import runs; bar " << bar->value() << "; texts seen: "
            << texts.join(QStringLiteral(" | ")).toStdString();
        road::deleteSeriesByItsButton(left, deleted);
        if (::testing::Test::HasFatalFailure())
            return;
        EXPECT_TRUE(progress.textLabel()->text().endsWith(waitingSuffix))
            << "the line says the delete waits: " << progress.textLabel()->text().toStdString();
        deletePoint.release();
        ASSERT_TRUE(waitUntil([&] { return !progress.isVisible() && !road::seriesRow(left, deleted).isValid(); }, 900000))
            << "the import and then the delete end; texts seen: " << texts.join(QStringLiteral(" | ")).toStdString();
        std::printf("second import and the delete: %lld ms\n", static_cast<long long>(phase.restart()));
        EXPECT_TRUE(texts.contains(importing + QStringLiteral(" · ") + waitingSuffix))
            << texts.join(QStringLiteral(" | ")).toStdString();
        EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(dialogs.confirmations.isEmpty()) << "no local data on the series: no question";

        // Every series but the deleted one, complete, and its files gone with it.
        probe.pause();
        const LibraryOnDisk done = checkLibraryOnDisk(profile, input, "at the end");
        int expectedRows = 0;
        for (const BulkSeries& series : kSeries) {
            const QString description = QString::fromLatin1(series.description);
            const int stored = done.perSeries.value(input.uidByDescription.value(description));
            EXPECT_EQ(stored, description == deleted ? 0 : series.files) << series.description;
            expectedRows += description == deleted ? 0 : series.files;
        }
        EXPECT_EQ(done.rows, expectedRows);
        expectListMatchesLibrary(left, input, done);
        EXPECT_EQ(listedCounts(left).size(), int(std::size(kSeries)) - 1);
        velmora::test::gl::saveScreenshot(road::screenOf(window), QStringLiteral("library_import_window_done"));

        std::printf("longest gap between GUI-thread ticks: %lld ms, %lld ms with the time it waited for a processor\n",
                    static_cast<long long>(probe.longestGapMs()), static_cast<long long>(probe.longestWallGapMs()));
        EXPECT_LT(probe.longestGapMs(), kLongestAllowedGapMs) << "the window kept answering";
    };

    int exitCode = -1;
    EXPECT_TRUE(road::runRoadInLauncher(QStringLiteral("standalone-import"), steps, &exitCode));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(road::mainWindow(), nullptr) << "the window went with the controller";
}
