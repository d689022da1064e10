#pragma once

// What the benchmarks of the segmentation panel in the real window share: their profile (one CT
// series of 300 slices of 512 x 512), the program brought to its segmentation tab in View or MPR
// mode, and the top bar's hover answers read while the work a click started runs.

#include "bench/support/generated_library.h"
#include "bench/support/pass_figures.h"
#include "bench/support/real_window.h"

#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::bench {

// The folder of the profile's library file and segmentation files.
inline QString segmentationProfileData(const QString& profile)
{
    return profile + QStringLiteral("/data/fenwarden/ardenvue");
}

// The profile: one CT series of 300 slices of 512 x 512 in a study of that description, made on the
// first call (one profile per benchmark program).
inline const QString& segmentationProfile(const QString& studyDescription)
{
    static QTemporaryDir folder;
    static QString path;
    if (path.isEmpty()) {
        writeChildProfile(folder.path(), studyDescription, 1, 300, 515, [](int) { return QStringLiteral("a"); });
        services::standalone::StandaloneDicomDatabase::instance().setDatabasePath(folder.path()
                                                                                 + QStringLiteral("/bench-own.sqlite"));
        path = folder.path();
    }
    return path;
}

// The child placed on the screen with its series shown and cached by the prefetch (so MPR opens on
// a volume made from memory), in MPR mode when asked with three planes drawn, and its segmentation
// tab clicked until the child reports `shownTarget`.
inline void openSegmentationTab(TracedChild& child, Screen& screen, bool mpr, const std::string& shownTarget)
{
    waitForPlacedTarget(child, "mpr-button");
    waitForPlacedTarget(child, "segmentation-tab");
    waitForPlacedTarget(child, "hover-probe");
    child.waitFor("stack-rendered-a_001.dcm");
    child.waitFor("series-cached", 300000);
    if (mpr) {
        clickUntilTaken(screen, child, "mpr-button", "mpr-page-shown");
        child.waitUntil([&child] { return child.withPrefix("plane-rendered-").size() >= 3; }, "three MPR planes",
                        300000);
    }
    clickUntilTaken(screen, child, "segmentation-tab", shownTarget);
}

// The hover's answers with the window idle: the median and the longest of ten.
struct IdleAnswers {
    double median = 0;
    double longest = 0;
};

inline IdleAnswers idleAnswers(HoverProbe& probe)
{
    std::vector<double> answers;
    for (int n = 0; n < 10; ++n) {
        answers.push_back(probe.answer());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {median(answers), *std::max_element(answers.begin(), answers.end())};
}

// The longest of the hover's answers and when it was asked, in milliseconds after the click.
struct LongestPause {
    double ms = 0;
    double atMs = 0;
};

// Asks the hover again and again from the click on, reading the child's trace after each answer,
// until `done()` (called after each read) says the watch is over; throws when it is not over within
// `limitMs` of the click, naming `what` did not happen.
template <class Done>
LongestPause watchLongestPause(HoverProbe& probe, TracedChild& child, std::int64_t clickUs, Done done,
                               const std::string& what, std::int64_t limitMs = 300000)
{
    LongestPause longest;
    for (;;) {
        const std::int64_t askedUs = epochMicroseconds();
        const double answer = probe.answer();
        if (answer > longest.ms) {
            longest.ms = answer;
            longest.atMs = (askedUs - clickUs) / 1000.0;
        }
        child.pump();
        if (done())
            return longest;
        if (epochMicroseconds() - clickUs > limitMs * 1000)
            throw std::runtime_error(what + " never happened");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace velmora::bench
