#pragma once

// The real program as a child watched from outside: started with a profile of its own and its
// start-up trace on (lines "velmora-startup <step> <microseconds> [<x> <y> <width> <height>]" on
// its standard output), clicked through the X server's test extension like a pointer, and its
// window read back from the screen. Needs the display the benchmark runs on.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::bench {

inline std::int64_t epochMicroseconds()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool valid() const { return width > 0 && height > 0; }
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

struct TraceStep {
    std::int64_t atUs = 0;     // the first report
    std::int64_t latestUs = 0; // the latest, with its rectangle
    ScreenRect rect;
    int reports = 0; // how many times the step was printed
};

class TracedChild {
public:
    // `arguments` follow the program's name on its command line.
    TracedChild(const QString& program, const QString& profile, const QStringList& arguments = {})
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("XDG_CONFIG_HOME=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0
                || entry.rfind("XDG_CACHE_HOME=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back("XDG_CONFIG_HOME=" + (profile + QStringLiteral("/config")).toStdString());
        env.push_back("XDG_DATA_HOME=" + (profile + QStringLiteral("/data")).toStdString());
        env.push_back("XDG_CACHE_HOME=" + (profile + QStringLiteral("/cache")).toStdString());
        env.push_back("VELMORA_STARTUP_TRACE=1");
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string path = program.toStdString();
        std::vector<std::string> words{path};
        for (const QString& argument : arguments)
            words.push_back(argument.toStdString());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        startUs = epochMicroseconds();
        const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start " + path);
        }
        readFd = fds[0];
    }

    ~TracedChild()
    {
        if (readFd >= 0)
            close(readFd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    TracedChild(const TracedChild&) = delete;
    TracedChild& operator=(const TracedChild&) = delete;

    // Reads what the child printed so far, waiting at most waitMs for the first bytes.
    void pump(int waitMs = 0)
    {
        pollfd fd{readFd, POLLIN, 0};
        while (poll(&fd, 1, waitMs) > 0) {
            char chunk[4096];
            const ssize_t n = read(readFd, chunk, sizeof chunk);
            if (n <= 0)
                return;
            buffer.append(chunk, size_t(n));
            std::size_t end;
            while ((end = buffer.find('\n')) != std::string::npos) {
                parse(buffer.substr(0, end));
                buffer.erase(0, end + 1);
            }
            waitMs = 0;
        }
    }

    // The step's reports, waiting for the first one at most timeoutMs.
    const TraceStep& waitFor(const std::string& step, int timeoutMs = 120000)
    {
        const std::int64_t deadline = epochMicroseconds() + std::int64_t(timeoutMs) * 1000;
        while (!steps.count(step)) {
            if (epochMicroseconds() > deadline) {
                std::string seen;
                for (const auto& [name, report] : steps)
                    seen += " " + name;
                throw std::runtime_error("the program never reported " + step + "; it reported" + seen);
            }
            pump(20);
        }
        return steps.at(step);
    }

    // Reads the child's output until the condition holds, at most timeoutMs.
    template <typename Condition>
    void waitUntil(Condition condition, const std::string& what, int timeoutMs = 120000)
    {
        const std::int64_t deadline = epochMicroseconds() + std::int64_t(timeoutMs) * 1000;
        while (!condition()) {
            if (epochMicroseconds() > deadline)
                throw std::runtime_error("the program never reported " + what);
            pump(20);
        }
    }

    // Whether the child has ended, waiting at most timeoutMs; its exit status when it has.
    bool waitForExit(int timeoutMs, int* status = nullptr)
    {
        const std::int64_t deadline = epochMicroseconds() + std::int64_t(timeoutMs) * 1000;
        for (;;) {
            int waited = 0;
            if (pid > 0 && waitpid(pid, &waited, WNOHANG) == pid) {
                pid = 0;
                exitStatus = waited;
            }
            if (pid <= 0) {
                if (status)
                    *status = exitStatus;
                return true;
            }
            if (epochMicroseconds() > deadline)
                return false;
            pump(5);
        }
    }
    long processId() const { return long(pid); }

    bool has(const std::string& step) const { return steps.count(step) != 0; }
    const TraceStep* find(const std::string& step) const
    {
        const auto it = steps.find(step);
        return it == steps.end() ? nullptr : &it->second;
    }
    // Every step whose name starts with the prefix.
    std::vector<std::pair<std::string, TraceStep>> withPrefix(const std::string& prefix) const
    {
        std::vector<std::pair<std::string, TraceStep>> found;
        for (auto it = steps.lower_bound(prefix); it != steps.end() && it->first.rfind(prefix, 0) == 0; ++it)
            found.emplace_back(*it);
        return found;
    }
    void forget(const std::string& prefix)
    {
        for (auto it = steps.lower_bound(prefix); it != steps.end() && it->first.rfind(prefix, 0) == 0;)
            it = steps.erase(it);
    }

    std::int64_t startUs = 0;

private:
    void parse(const std::string& line)
    {
        // VELMORA_BENCH_ECHO_TRACE=1 shows what the benchmark reads, to see where a round waits.
        static const bool echo = qEnvironmentVariableIntValue("VELMORA_BENCH_ECHO_TRACE") == 1;
        if (echo)
            std::fprintf(stderr, "child: %s\n", line.c_str());
        char step[128];
        long long at = 0;
        ScreenRect rect;
        const int fields = std::sscanf(line.c_str(), "velmora-startup %127s %lld %d %d %d %d", step, &at, &rect.x,
                                       &rect.y, &rect.width, &rect.height);
        if (fields < 2)
            return;
        const auto [it, first] = steps.try_emplace(step, TraceStep{at, at, {}});
        it->second.latestUs = at;
        ++it->second.reports;
        if (fields == 6)
            it->second.rect = rect;
    }

    pid_t pid = 0;
    int exitStatus = 0;
    int readFd = -1;
    std::string buffer;
    std::map<std::string, TraceStep> steps;
};

// The velmora a benchmark watches: the one VELMORA_BENCH_PROGRAM names, else the one built beside the
// benchmark; empty when that is no program.
inline QString watchedProgram()
{
    const QString program = qEnvironmentVariableIsSet("VELMORA_BENCH_PROGRAM")
                                ? qEnvironmentVariable("VELMORA_BENCH_PROGRAM")
                                : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../app/velmora"));
    return QFileInfo(program).isExecutable() ? program : QString();
}

// The X server as a user and an onlooker see it: pointer clicks through the test extension and
// screen reads (bench/support/real_window_screen.cpp, which alone sees the X headers).
class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Moves the pointer to the point and clicks the left button; the clock when the press went out.
    std::int64_t click(int x, int y);
    // The two halves of a click: the pointer moved to the point and the left button pressed (the
    // clock when the press went out), and the button let go where the pointer is.
    std::int64_t press(int x, int y);
    void release();
    // Moves the pointer to the point, as a user does before turning the wheel over a view.
    void pointTo(int x, int y);
    // Presses the keys named by their X key symbols, joined by '+' ("Escape", "Alt_L+F4"), in
    // order, and lets them go in the reverse order; false when a name is no key of the keyboard.
    bool key(const char* keys);
    // The window manager's close button on the frame of the client window (its X id), on the
    // screen: the right-most of the small square windows across the frame's top, above the client
    // (where openbox's title layout "NLIMC" and the like put it). Invalid when the window has no
    // frame or none such.
    ScreenRect frameCloseButtonOf(unsigned long client);
    // Asks every mapped top-level window of the process (by its _NET_WM_PID) to close, as a window
    // manager does for the close button: a WM_DELETE_WINDOW message. Returns how many were asked.
    int closeWindowsOf(long pid);
    // Turns the wheel by whole notches (X buttons 4 and 5): positive towards the user, which
    // Qt reports as a negative angle; returns once the server has the events.
    void wheel(int notches);
    // Grey levels of the rectangle's greyscale pixels (others read as 0), one sample every `step`
    // pixels in both directions; empty when the rectangle cannot be read.
    std::vector<std::uint8_t> grey(const ScreenRect& rect, int step = 4);

    // From here on, the server reports every top-level window mapped (call it before the child
    // starts, or its map may come first).
    void watchTopLevelMaps();
    struct MappedWindow {
        unsigned long window = 0; // 0 when none was mapped in time
        ScreenRect rect;          // on the screen
        std::int64_t seenUs = 0;  // the clock when the benchmark saw the map
    };
    // The first top-level window of the process (by its _NET_WM_PID) mapped since
    // watchTopLevelMaps(), waiting at most waitMs for it.
    MappedWindow waitForMapOf(long pid, int waitMs);
    // The rectangle's pixels as 0xRRGGBB, one every `step` pixels in both directions; empty when
    // the rectangle cannot be read.
    std::vector<std::uint32_t> rgb(const ScreenRect& rect, int step = 1);
    // Whether a window manager runs on the display (it names itself on the root window).
    bool hasWindowManager();
    // The window manager's client windows from the bottom of the stack to its top
    // (_NET_CLIENT_LIST_STACKING), and the active one (_NET_ACTIVE_WINDOW, 0 for none).
    std::vector<unsigned long> clientStacking();
    unsigned long activeWindow();
    // A plain window of this connection (another program, as the watched one sees it) over the
    // rectangle, above every other and outside the window manager's hands; on the screen when this
    // returns. closeWindow takes it away again.
    unsigned long openWindow(const ScreenRect& rect);
    void closeWindow(unsigned long window);
    // The pointer taken for one of this connection's windows, as a program's popup or a screen tool
    // takes it: the window under the pointer hears that the pointer went, though it did not move.
    // False when the server refused.
    bool grabPointer(unsigned long window);
    void ungrabPointer();

private:
    struct Connection;
    Connection* connection = nullptr;
};

// A window manager on the benchmark's display for as long as this lives, as on a user's desktop:
// openbox started unless one already runs (VELMORA_BENCH_WM=none runs without). Throws when openbox
// cannot be started or takes no hold of the screen within ten seconds.
class WindowManager {
public:
    explicit WindowManager(Screen& screen)
    {
        if (qEnvironmentVariable("VELMORA_BENCH_WM") == QLatin1String("none") || screen.hasWindowManager()) {
            running = screen.hasWindowManager();
            return;
        }
        char program[] = "openbox";
        char noSession[] = "--sm-disable";
        char* argv[] = {program, noSession, nullptr};
        if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            pid = 0;
            throw std::runtime_error("openbox cannot be started (scripts/debian-test-packages.txt installs it)");
        }
        const std::int64_t deadline = epochMicroseconds() + 10'000'000;
        while (!screen.hasWindowManager()) {
            if (epochMicroseconds() > deadline || waitpid(pid, nullptr, WNOHANG) == pid) {
                stop();
                throw std::runtime_error("openbox took no hold of the screen");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        running = true;
    }
    ~WindowManager() { stop(); }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // A window manager holds the screen (this one or one that ran before).
    bool isRunning() const { return running; }
    // The one the benchmark started ("openbox"), one that ran before, or none.
    const char* name() const { return pid > 0 ? "openbox" : running ? "already running" : "none"; }

private:
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
    pid_t pid = 0;
    bool running = false;
};

// Until the child has printed the target since it last printed "window-placed": a target printed
// before the window came to its place (or before it moved within it) is not where it shows.
inline void waitForPlacedTarget(TracedChild& child, const std::string& target, int timeoutMs = 120000)
{
    child.waitFor("window-placed", timeoutMs);
    child.waitUntil(
        [&child, &target] {
            const TraceStep* placed = child.find("window-placed");
            const TraceStep* shown = child.find(target);
            return placed && shown && shown->latestUs >= placed->latestUs && shown->rect.valid();
        },
        target + " placed on the screen", timeoutMs);
}

// A click as a hand gives it, on a program whose trace reports the button events its window gets
// ("pointer-pressed", "pointer-released", after "pointer-reports"): the release goes out once the
// window has the press, and the call returns once the window has the release (each waited for at
// most two seconds; a program without these reports is clicked at once). A window manager may hold a press until
// it has looked at it; a release sent meanwhile, with the pointer moved on at once (as a watcher
// does), reaches the window where the pointer went, and the click is lost. The clock of the press.
inline std::int64_t clickAsAHand(Screen& screen, TracedChild& child, int x, int y)
{
    const auto reportsOf = [&child](const char* step) {
        const TraceStep* found = child.find(step);
        return found ? found->reports : 0;
    };
    const auto waitForAnother = [&](const char* step, int before) {
        if (!child.has("pointer-reports"))
            return;
        const std::int64_t deadline = epochMicroseconds() + 2'000'000;
        while (reportsOf(step) <= before && epochMicroseconds() < deadline)
            child.pump(2);
    };
    child.pump();
    const int pressed = reportsOf("pointer-pressed");
    const int released = reportsOf("pointer-released");
    const std::int64_t at = screen.press(x, y);
    waitForAnother("pointer-pressed", pressed);
    screen.release();
    waitForAnother("pointer-released", released);
    return at;
}

// Clicks the centre of the target the child last reported until the child reports `taken` (at most
// five clicks, each given ten seconds): a click the window did not take is given again, never one
// it took. The clock of the click that was taken; throws when none was.
inline std::int64_t clickUntilTaken(Screen& screen, TracedChild& child, const std::string& target,
                                    const std::string& taken)
{
    std::int64_t clickUs = 0;
    for (int attempt = 0; attempt < 5 && !child.has(taken); ++attempt) {
        child.pump();
        const ScreenRect rect = child.waitFor(target).rect;
        clickUs = clickAsAHand(screen, child, rect.centreX(), rect.centreY());
        const std::int64_t wait = epochMicroseconds() + 10'000'000;
        while (!child.has(taken) && epochMicroseconds() < wait)
            child.pump(5);
    }
    if (!child.has(taken))
        throw std::runtime_error("the program never reported " + taken + " after five clicks on " + target);
    return clickUs;
}

// A view shows an image when a share of its samples are lit grey and differ from what the same
// place showed before the click (so an image left over from the previous page does not count).
inline bool showsNewImage(const std::vector<std::uint8_t>& now, const std::vector<std::uint8_t>& before)
{
    if (now.empty() || now.size() != before.size())
        return false;
    std::size_t lit = 0, changed = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        lit += now[i] > 40 ? 1 : 0;
        changed += std::abs(int(now[i]) - int(before[i])) > 24 ? 1 : 0;
    }
    return lit * 10 > now.size() && changed * 10 > now.size();
}

// The pointer on and off a button, its hover read back from the screen: a GUI thread held shows
// neither, so the time an answer takes is the GUI thread's pause seen from outside.
class HoverProbe {
public:
    HoverProbe(velmora::bench::Screen& screen, const ScreenRect& button)
        : screen(screen)
        // A strip inside the button's left edge: its hovered background, never its icon or caption.
        , sample{button.x + 3, button.y + button.height / 2 - 3, 4, 6}
        , on{button.centreX(), button.centreY()}
        , off{button.x - 3, button.centreY()}
    {
        screen.pointTo(off.first, off.second);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        plain = screen.grey(sample, 1);
        screen.pointTo(on.first, on.second);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        hovered = screen.grey(sample, 1);
        if (plain.empty() || plain == hovered)
            throw std::runtime_error("the button shows no hover on the screen");
        hoveredNow = true;
    }

    // Moves the pointer to the other side and waits for the screen to show it: milliseconds.
    double answer()
    {
        hoveredNow = !hoveredNow;
        const auto& [x, y] = hoveredNow ? on : off;
        const std::vector<std::uint8_t>& expected = hoveredNow ? hovered : plain;
        const std::int64_t start = epochMicroseconds();
        screen.pointTo(x, y);
        while (screen.grey(sample, 1) != expected) {
            if (epochMicroseconds() - start > 60'000'000)
                throw std::runtime_error("the hover never followed the pointer");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return (epochMicroseconds() - start) / 1000.0;
    }

private:
    velmora::bench::Screen& screen;
    ScreenRect sample;
    std::pair<int, int> on, off;
    std::vector<std::uint8_t> plain, hovered;
    bool hoveredNow = false;
};

} // namespace velmora::bench
