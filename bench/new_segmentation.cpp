// "+" (a new segmentation) in the real window, in View mode and in MPR mode, on a 512 x 512 CT series
// of 300 slices: the built velmora runs as a child with a profile whose library holds the series; the
// benchmark clicks like a pointer (the X test extension), opens the segmentation tab and clicks "+".
// From that click until a second after the panel has painted its processing row gone, it moves the
// pointer on and off a button of the top bar again and again and reads the button from the screen
// until its hover shows or goes: a GUI thread held shows neither, so the longest of those answers is
// the longest pause of the GUI thread seen from outside (goal 100 ms). Beside it: the same answer
// with the window idle before the click, and the click → processing row gone time (the child's
// trace). A fresh program each round; its segmentations are removed from the profile between rounds.
// Needs a display (run under xvfb-run).
#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/real_window.h"
#include "bench/support/real_window_rounds.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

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

struct CaseFigures {
    std::vector<double> longestPause, longestAt, idleAnswer, idleLongest, newCard;
    std::string load;
};
std::map<std::string, CaseFigures> figuresByCase;

// The profile: one CT series of 300 slices of 512 x 512.
const QString& profile()
{
    static QTemporaryDir folder;
    static QString path;
    if (path.isEmpty()) {
        velmora::bench::writeChildProfile(folder.path(), QStringLiteral("New segmentation"), 1, 300, 515,
                                          [](int) { return QStringLiteral("a"); });
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(folder.path()
                                                                                 + QStringLiteral("/bench-own.sqlite"));
        path = folder.path();
    }
    return path;
}

// Removes the segmentations earlier rounds stored, so each round starts with none.
void forgetSegmentations()
{
    const QString data = profile() + QStringLiteral("/data/fenwarden/ardenvue");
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
    velmora::bench::waitForPlacedTarget(child, "mpr-button");
    velmora::bench::waitForPlacedTarget(child, "segmentation-tab");
    velmora::bench::waitForPlacedTarget(child, "hover-probe");
    // The series shown and cached by the prefetch: MPR then opens on a volume made from memory.
    child.waitFor("stack-rendered-a_001.dcm");
    child.waitFor("series-cached", 300000);
    if (mpr) {
        velmora::bench::clickUntilTaken(screen, child, "mpr-button", "mpr-page-shown");
        child.waitUntil([&child] { return child.withPrefix("plane-rendered-").size() >= 3; }, "three MPR planes",
                        300000);
    }
    velmora::bench::clickUntilTaken(screen, child, "segmentation-tab", "segmentation-create");
    child.pump();
    const ScreenRect probeButton = child.find("hover-probe")->rect;

    velmora::bench::HoverProbe probe(screen, probeButton);
    std::vector<double> idle;
    for (int n = 0; n < 10; ++n) {
        idle.push_back(probe.answer());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    velmora::bench::clickUntilTaken(screen, child, "segmentation-create", "segmentation-processing-shown");
    const std::int64_t clickUs = child.find("segmentation-processing-shown")->atUs;
    RoundFigures figures;
    figures.idleAnswer = velmora::bench::median(idle);
    figures.idleLongest = *std::max_element(idle.begin(), idle.end());
    std::int64_t until = 0;
    for (;;) {
        const std::int64_t askedUs = epochMicroseconds();
        const double answer = probe.answer();
        if (answer > figures.longestPause) {
            figures.longestPause = answer;
            figures.longestAt = (askedUs - clickUs) / 1000.0;
        }
        child.pump();
        if (!until) {
            if (const velmora::bench::TraceStep* ended = child.find("segmentation-processing-ended"))
                until = ended->atUs + 1'000'000;
            else if (epochMicroseconds() - clickUs > 300'000'000)
                throw std::runtime_error("the processing row never went");
        }
        if (until && epochMicroseconds() > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
                        "  click -> processing row gone %.0f ms\n",
                        name.c_str(), f.longestPause.size(), f.load.c_str(), velmora::bench::median(f.longestPause),
                        *low, *high, velmora::bench::median(f.longestAt), velmora::bench::median(f.idleAnswer),
                        velmora::bench::median(f.idleLongest), velmora::bench::median(f.newCard));
            for (std::size_t i = 0; i < f.longestPause.size(); ++i)
                std::printf("  round %zu: longest %.0f ms asked at %.0f ms, processing row gone at %.0f ms\n", i + 1,
                            f.longestPause[i], f.longestAt[i], f.newCard[i]);
        }
    }
} summary;

} // namespace
