// "+" (a new segmentation) in the real window, in View mode and in MPR mode, on a 512 x 512 CT series
// of 300 slices: the built velmora runs as a child with a profile whose library holds the series; the
// benchmark clicks like a pointer (the X test extension), opens the segmentation tab and clicks "+".
// From that click until a second after the panel has painted its processing card gone, it moves the
// pointer on and off a button of the top bar again and again and reads the button from the screen
// until its hover shows or goes: a GUI thread held shows neither, so the longest of those answers is
// the longest pause of the GUI thread seen from outside (goal 100 ms). Beside it: the same answer
// with the window idle before the click, and the click → processing card gone time (the child's
// trace). A fresh program each round; its segmentations are removed from the profile between rounds.
// Needs a display (run under xvfb-run).
#include "bench/support/real_window_rounds.h"
#include "bench/support/segmentation_window.h"

#include <benchmark/benchmark.h>

#include <QDir>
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

constexpr int kRounds = 3;

struct CaseFigures {
    std::vector<double> longestPause, longestAt, idleAnswer, idleLongest, newCard;
    std::string load;
};
std::map<std::string, CaseFigures> figuresByCase;

const QString& profile()
{
    return velmora::bench::segmentationProfile(QStringLiteral("New segmentation"));
}

// Removes the segmentations earlier rounds stored, so each round starts with none.
void forgetSegmentations()
{
    const QString data = velmora::bench::segmentationProfileData(profile());
    const QString connection = QStringLiteral("bench-new-segmentation");
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        database.setDatabaseName(data + QStringLiteral("/standalone_dicom_library.sqlite"));
        if (database.open())
            QSqlQuery(database).exec(QStringLiteral("DELETE FROM standalone_segmentations"));
    }
    QSqlDatabase::removeDatabase(connection);
    QDir(data + QStringLiteral("/segmentations")).removeRecursively();
}

struct RoundFigures {
    double longestPause = 0, longestAt = 0, idleAnswer = 0, idleLongest = 0, newCard = 0;
};

RoundFigures round(const QString& program, bool mpr, velmora::bench::Screen& screen)
{
    forgetSegmentations();
    velmora::bench::TracedChild child(program, profile());
    velmora::bench::openSegmentationTab(child, screen, mpr, "segmentation-create");
    child.pump();
    velmora::bench::HoverProbe probe(screen, child.find("hover-probe")->rect);
    const velmora::bench::IdleAnswers idle = velmora::bench::idleAnswers(probe);

    velmora::bench::clickUntilTaken(screen, child, "segmentation-create", "segmentation-processing-shown");
    const std::int64_t clickUs = child.find("segmentation-processing-shown")->atUs;
    std::int64_t until = 0;
    const velmora::bench::LongestPause longest = velmora::bench::watchLongestPause(
        probe, child, clickUs,
        [&] {
            if (!until) {
                if (const velmora::bench::TraceStep* ended = child.find("segmentation-processing-ended"))
                    until = ended->atUs + 1'000'000;
            }
            return until && epochMicroseconds() > until;
        },
        "the processing card's end");
    RoundFigures figures;
    figures.longestPause = longest.ms;
    figures.longestAt = longest.atMs;
    figures.idleAnswer = idle.median;
    figures.idleLongest = idle.longest;
    figures.newCard = (child.find("segmentation-processing-ended")->atUs - clickUs) / 1000.0;
    return figures;
}

void BM_NewSegmentationInTheRealWindow(benchmark::State& state)
{
    const bool mpr = state.range(0) == 1;
    CaseFigures& figures = figuresByCase[mpr ? "MPR mode" : "View mode"];
    const bool ran = velmora::bench::runRealWindowRounds(
        state, kRounds, [mpr](const QString& program, velmora::bench::Screen& screen) { return round(program, mpr, screen); },
        [&figures](const RoundFigures& r) {
            figures.longestPause.push_back(r.longestPause);
            figures.longestAt.push_back(r.longestAt);
            figures.idleAnswer.push_back(r.idleAnswer);
            figures.idleLongest.push_back(r.idleLongest);
            figures.newCard.push_back(r.newCard);
        },
        figures.longestPause);
    if (!ran)
        return;
    figures.load = velmora::bench::loadAverageText();
    state.counters["longest_pause_ms"] = velmora::bench::median(figures.longestPause);
    state.counters["idle_answer_ms"] = velmora::bench::median(figures.idleAnswer);
    state.counters["new_card_ms"] = velmora::bench::median(figures.newCard);
}
BENCHMARK(BM_NewSegmentationInTheRealWindow)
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
            std::printf("\nreal window, \"+\" in %s on a 512 x 512 x 300 CT series (%zu rounds, %s):\n"
                        "  longest GUI pause seen from outside %.0f ms (median; %.0f-%.0f; goal 100 ms), asked %.0f ms "
                        "after the click (median)\n"
                        "  the hover's answer with the window idle before the click: %.0f ms, longest %.0f ms\n"
                        "  click -> processing card gone %.0f ms\n",
                        name.c_str(), f.longestPause.size(), f.load.c_str(), velmora::bench::median(f.longestPause),
                        *low, *high, velmora::bench::median(f.longestAt), velmora::bench::median(f.idleAnswer),
                        velmora::bench::median(f.idleLongest), velmora::bench::median(f.newCard));
            for (std::size_t i = 0; i < f.longestPause.size(); ++i)
                std::printf("  round %zu: longest %.0f ms asked at %.0f ms, processing card gone at %.0f ms\n", i + 1,
                            f.longestPause[i], f.longestAt[i], f.newCard[i]);
        }
    }
} summary;

} // namespace
