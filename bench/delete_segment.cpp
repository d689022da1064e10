// Deleting a segment in the real window, in View mode and in MPR mode, on a 512 x 512 x 300 label
// map: the built velmora runs as a child on a library of one CT series of 300 slices whose stored
// segmentation holds two segments (two balls of radius 60 voxels). The benchmark clicks like a
// pointer (the X test extension): the segmentation tab, the card's apply button (the voxels are
// read back), segment 2's delete button and its confirm button. From that click until a second
// after the card has lost the row and the panel its processing card, it moves the pointer on and
// off a button of the top bar again and again and reads the button from the screen until its
// hover shows or goes: a GUI thread held shows neither, so the longest of those answers is the
// longest pause of the GUI thread seen from outside (goal 100 ms). Beside it: the same answer with
// the window idle before the click, the click -> row gone and the click -> processing card gone
// (the child's trace). A fresh program each round; the stored segmentation is written anew before
// each. `VELMORA_BENCH_PROGRAM` names another velmora to watch (its trace must print the card's
// targets). Needs a display (run under xvfb-run).
#include "bench/support/real_window_rounds.h"
#include "bench/support/segmentation_window.h"
#include "services/segmentation_export.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora::bench::epochMicroseconds;
using velmora::bench::ScreenRect;

constexpr int kRounds = 3;
constexpr std::array<int, 3> kDims{512, 512, 300};

struct CaseFigures {
    std::vector<double> longestPause, longestAt, idleAnswer, rowGone, processingGone;
    std::vector<int> confirmClicks;
    std::string load;
};
std::map<std::string, CaseFigures> figuresByCase;

const QString& profile()
{
    return velmora::bench::segmentationProfile(QStringLiteral("Delete segment"));
}

QString dataFolder(const QString& profile)
{
    return velmora::bench::segmentationProfileData(profile);
}

// The stored segmentation every round starts from: its id, and a label-map file with two balls.
struct Seed {
    QString segmentationId;
    QString file; // kept beside the profile, copied into place before each round
};

// A first program makes a segmentation with "+" (its row in the library); the benchmark then
// writes its label map and names two segments in its row.
const Seed& seed(const QString& program, velmora::bench::Screen& screen)
{
    static Seed made;
    if (!made.segmentationId.isEmpty())
        return made;
    {
        velmora::bench::TracedChild child(program, profile());
        velmora::bench::openSegmentationTab(child, screen, false, "segmentation-create");
        velmora::bench::clickUntilTaken(screen, child, "segmentation-create", "segmentation-processing-shown");
        child.waitFor("segmentation-processing-ended", 300000);
    }
    const QString connection = QStringLiteral("bench-delete-segment");
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        database.setDatabaseName(dataFolder(profile()) + QStringLiteral("/standalone_dicom_library.sqlite"));
        QSqlQuery query(database);
        if (!database.open() || !query.exec(QStringLiteral("SELECT segmentation_id FROM standalone_segmentations"))
            || !query.next())
            throw std::runtime_error("the first program stored no segmentation");
        made.segmentationId = query.value(0).toString();
    }
    QSqlDatabase::removeDatabase(connection);
    QList<int> voxels(qsizetype(kDims[0]) * kDims[1] * kDims[2], 0);
    const auto ball = [&](int cx, int cy, int cz, int radius, int label) {
        for (int z = cz - radius; z <= cz + radius; ++z)
            for (int y = cy - radius; y <= cy + radius; ++y)
                for (int x = cx - radius; x <= cx + radius; ++x) {
                    const int dx = x - cx, dy = y - cy, dz = z - cz;
                    if (dx * dx + dy * dy + dz * dz <= radius * radius)
                        voxels[x + qsizetype(kDims[0]) * (y + qsizetype(kDims[1]) * z)] = label;
                }
    };
    ball(190, 256, 150, 60, 1);
    ball(322, 256, 150, 60, 2);
    services::segmentationExport::NiftiLabelmapExportInput input;
    made.file = profile() + QStringLiteral("/seed.nii.gz");
    input.path = made.file;
    input.dimensions = kDims;
    input.voxels = std::move(voxels);
    if (!services::segmentationExport::exportNiftiLabelmap(input))
        throw std::runtime_error("cannot write the seed label map");
    return made;
}

// The row and the file as the seed has them: two segments, segment 1 active.
void restoreSeed(const Seed& seed)
{
    const QString folder = dataFolder(profile()) + QStringLiteral("/segmentations");
    QDir().mkpath(folder);
    const QString file = folder + QLatin1Char('/') + seed.segmentationId + QStringLiteral(".nii.gz");
    QFile::remove(file);
    if (!QFile::copy(seed.file, file))
        throw std::runtime_error("cannot put the seed label map in place");
    QString segments;
    for (int index : {1, 2})
        segments += QStringLiteral("%1{\"label\":\"Label %2\",\"segmentIndex\":%2,\"segmentationId\":\"%3\",\"visible\":true}")
                        .arg(index == 1 ? QString() : QStringLiteral(","))
                        .arg(index)
                        .arg(seed.segmentationId);
    const QString connection = QStringLiteral("bench-delete-segment");
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        database.setDatabaseName(dataFolder(profile()) + QStringLiteral("/standalone_dicom_library.sqlite"));
        QSqlQuery query(database);
        if (!database.open())
            throw std::runtime_error("cannot open the library");
        query.prepare(QStringLiteral("UPDATE standalone_segmentations SET segment_list_json = ?, "
                                     "active_segment_index = 1, labelmap_path = ? WHERE segmentation_id = ?"));
        query.addBindValue(QLatin1Char('[') + segments + QLatin1Char(']'));
        query.addBindValue(file);
        query.addBindValue(seed.segmentationId);
        if (!query.exec() || query.numRowsAffected() != 1)
            throw std::runtime_error("cannot write the segmentation's row");
    }
    QSqlDatabase::removeDatabase(connection);
}

struct RoundFigures {
    double longestPause = 0, longestAt = 0, idleAnswer = 0, rowGone = 0, processingGone = 0;
    int confirmClicks = 0;
};

int reportsOf(const velmora::bench::TracedChild& child, const std::string& step)
{
    const velmora::bench::TraceStep* found = child.find(step);
    return found ? found->reports : 0;
}

// Until the step has been printed more often than `before` times.
void waitForAnotherReport(velmora::bench::TracedChild& child, const std::string& step, int before,
                          int timeoutMs = 300000)
{
    child.waitUntil([&] { return reportsOf(child, step) > before; }, step, timeoutMs);
}

RoundFigures round(const QString& program, bool mpr, velmora::bench::Screen& screen)
{
    restoreSeed(seed(program, screen));
    velmora::bench::TracedChild child(program, profile());
    velmora::bench::openSegmentationTab(child, screen, mpr, "segmentation-apply");
    // The stored voxels read back and shown.
    const int loads = reportsOf(child, "segmentation-processing-ended");
    velmora::bench::clickUntilTaken(screen, child, "segmentation-apply", "segmentation-processing-shown");
    waitForAnotherReport(child, "segmentation-processing-ended", loads);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    child.pump();
    velmora::bench::HoverProbe probe(screen, child.find("hover-probe")->rect);
    const velmora::bench::IdleAnswers idle = velmora::bench::idleAnswers(probe);

    // Segment 2's delete button shows while its row is hovered; its confirm button after a click.
    child.pump();
    const ScreenRect row = child.waitFor("segment-row-2").rect;
    child.forget("segment-delete");
    screen.pointTo(row.centreX(), row.centreY());
    velmora::bench::clickUntilTaken(screen, child, "segment-delete", "segment-confirm-delete");

    RoundFigures figures;
    figures.idleAnswer = idle.median;
    // A click the window did not take (the row still there 3 s later) is given again, as
    // clickUntilTaken does (hovering the row first, which shows the button); the figures are those
    // of the click that was taken, and the count is printed.
    velmora::bench::LongestPause longest;
    for (int attempt = 1;; ++attempt) {
        screen.pointTo(row.centreX(), row.centreY());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        child.pump();
        const ScreenRect confirm = child.find("segment-confirm-delete")->rect;
        const int shownBefore = reportsOf(child, "segmentation-processing-shown");
        const int endedBefore = reportsOf(child, "segmentation-processing-ended");
        child.forget("segmentation-card-segments-1");
        const std::int64_t clickUs = velmora::bench::clickAsAHand(screen, child, confirm.centreX(), confirm.centreY());
        figures.confirmClicks = attempt;
        figures.rowGone = 0;
        figures.processingGone = 0;
        bool taken = true;
        std::int64_t until = 0;
        longest = velmora::bench::watchLongestPause(
            probe, child, clickUs,
            [&] {
                const velmora::bench::TraceStep* gone = child.find("segmentation-card-segments-1");
                if (!gone && attempt < 5 && epochMicroseconds() - clickUs > 3'000'000) {
                    taken = false;
                    return true;
                }
                if (gone && !figures.rowGone)
                    figures.rowGone = (gone->atUs - clickUs) / 1000.0;
                // A program that shows the work: until its processing card has gone again.
                const bool shown = reportsOf(child, "segmentation-processing-shown") > shownBefore;
                const bool ended = reportsOf(child, "segmentation-processing-ended") > endedBefore;
                if (shown && ended && !figures.processingGone)
                    figures.processingGone = (child.find("segmentation-processing-ended")->latestUs - clickUs) / 1000.0;
                if (!until && gone && (!shown || ended) && epochMicroseconds() - gone->atUs > 1'000'000)
                    until = epochMicroseconds() + 1'000'000;
                return until && epochMicroseconds() > until;
            },
            "the segment's delete");
        if (taken)
            break;
    }
    figures.longestPause = longest.ms;
    figures.longestAt = longest.atMs;
    return figures;
}

void BM_DeleteSegmentInTheRealWindow(benchmark::State& state)
{
    const bool mpr = state.range(0) == 1;
    CaseFigures& figures = figuresByCase[mpr ? "MPR mode" : "View mode"];
    const bool ran = velmora::bench::runRealWindowRounds(
        state, kRounds, [mpr](const QString& program, velmora::bench::Screen& screen) { return round(program, mpr, screen); },
        [&figures](const RoundFigures& r) {
            figures.longestPause.push_back(r.longestPause);
            figures.longestAt.push_back(r.longestAt);
            figures.idleAnswer.push_back(r.idleAnswer);
            figures.rowGone.push_back(r.rowGone);
            figures.processingGone.push_back(r.processingGone);
            figures.confirmClicks.push_back(r.confirmClicks);
        },
        figures.longestPause);
    if (!ran)
        return;
    figures.load = velmora::bench::loadAverageText();
    state.counters["longest_pause_ms"] = velmora::bench::median(figures.longestPause);
    state.counters["idle_answer_ms"] = velmora::bench::median(figures.idleAnswer);
    state.counters["row_gone_ms"] = velmora::bench::median(figures.rowGone);
}
BENCHMARK(BM_DeleteSegmentInTheRealWindow)
    ->ArgName("mpr")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct Summary {
    ~Summary()
    {
        for (const auto& [name, f] : figuresByCase) {
            if (f.longestPause.empty())
                continue;
            const auto [low, high] = std::minmax_element(f.longestPause.begin(), f.longestPause.end());
            std::printf("\nreal window, a segment deleted in %s on a 512 x 512 x 300 label map (%zu rounds, %s):\n"
                        "  longest GUI pause seen from outside %.0f ms (median; %.0f-%.0f; goal 100 ms), asked %.0f ms "
                        "after the click (median)\n"
                        "  the hover's answer with the window idle before the click: %.0f ms\n"
                        "  click -> segment row gone %.0f ms, -> processing card gone %.0f ms (0: none shown)\n",
                        name.c_str(), f.longestPause.size(), f.load.c_str(), velmora::bench::median(f.longestPause),
                        *low, *high, velmora::bench::median(f.longestAt), velmora::bench::median(f.idleAnswer),
                        velmora::bench::median(f.rowGone), velmora::bench::median(f.processingGone));
            for (std::size_t i = 0; i < f.longestPause.size(); ++i)
                std::printf("  round %zu: longest %.0f ms asked at %.0f ms, row gone at %.0f ms, processing card gone "
                            "at %.0f ms, confirm clicked %d time(s)\n",
                            i + 1, f.longestPause[i], f.longestAt[i], f.rowGone[i], f.processingGone[i],
                            f.confirmClicks[i]);
        }
    }
} summary;

} // namespace
