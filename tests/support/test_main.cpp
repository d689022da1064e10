#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <chrono>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Programs that show windows and grab the screen run side by side under ctest; on one shared X
// server their windows cover each other's grabs. When asked, each such program gets an X server of
// its own for its life (children it starts inherit it).
class PrivateDisplay {
public:
    PrivateDisplay()
    {
        if (qEnvironmentVariableIsEmpty("VELMORA_TEST_PRIVATE_DISPLAY"))
            return;
        qunsetenv("VELMORA_TEST_PRIVATE_DISPLAY");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Xvfb writes the display number it took to this descriptor once it accepts clients.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) {
            posix_spawn_file_actions_adddup2(&actions, devNull, 1);
            posix_spawn_file_actions_adddup2(&actions, devNull, 2);
        }
        char* args[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                        const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("1920x1080x24"),
                        const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
        const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (devNull >= 0)
            close(devNull);
        close(fds[1]);
        if (spawned != 0) {
            pid_ = 0;
            close(fds[0]);
            return;
        }
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty()) {
            std::fprintf(stderr, "Xvfb did not start; using the display given\n");
            stop();
            return;
        }
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

private:
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    pid_t pid_ = 0;
};

// Runs every n-th test of the program when VELMORA_TEST_SHARD_COUNT/INDEX are set. gtest's own
// sharding variables would be inherited by the child processes some tests start with a filter
// of their own, so sharding is done here and only when no filter was given.
void selectShard()
{
    const int count = qEnvironmentVariableIntValue("VELMORA_TEST_SHARD_COUNT");
    const int index = qEnvironmentVariableIntValue("VELMORA_TEST_SHARD_INDEX");
    if (count <= 1 || index < 0 || index >= count || GTEST_FLAG_GET(filter) != "*")
        return;
    std::string filter;
    int n = 0;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t, ++n) {
            if (n % count != index)
                continue;
            if (!filter.empty())
                filter += ':';
            filter += std::string(suite.name()) + '.' + suite.GetTestInfo(t)->name();
        }
    }
    // An empty shard must still match nothing rather than everything.
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
}

// Per-case processor time, for finding where a run's time goes: VELMORA_TEST_CPU_LOG=file.
class CpuLog : public testing::EmptyTestEventListener {
public:
    explicit CpuLog(const char* path) : out_(std::fopen(path, "a")) {}
    static double cpu()
    {
        rusage self{}, kids{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &kids);
        auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        return s(self.ru_utime) + s(self.ru_stime) + s(kids.ru_utime) + s(kids.ru_stime);
    }
    void OnTestStart(const testing::TestInfo&) override
    {
        start_ = cpu();
        wall_ = std::chrono::steady_clock::now();
    }
    void OnTestEnd(const testing::TestInfo& info) override
    {
        if (!out_)
            return;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
        std::fprintf(out_, "%d %.2f %.2f %s.%s\n", int(getpid()), cpu() - start_, wall, info.test_suite_name(), info.name());
        std::fflush(out_);
    }
    void OnTestProgramEnd(const testing::UnitTest&) override
    {
        if (out_)
            std::fprintf(out_, "%d %.2f 0 TOTAL\n", int(getpid()), cpu());
    }
private:
    std::FILE* out_;
    double start_ = 0;
    std::chrono::steady_clock::time_point wall_;
};

} // namespace

int main(int argc, char** argv)
{
    // The same fonts on every machine: the tests' own fontconfig file unless one was given (the
    // machine's own, /etc/fonts/fonts.conf, shows what a desktop would). Set before anything
    // reads fonts; the programs these tests start inherit it.
    if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE"))
        qputenv("FONTCONFIG_FILE", velmora::test::fontConfigFile().toLocal8Bit());
    // Without a session bus, Qt's accessibility bridge has libdbus start one: it forks this
    // many-threaded process, and the fork's child can block for good on an allocator lock that
    // another thread held (the sanitizers' allocator does not guard fork), leaving the window's
    // construction waiting on it. A bus address that does not exist makes the bridge give up at
    // once. The programs these tests start inherit it.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-tests-no-session-bus");
    // Test mode keeps every QStandardPaths location away from the user's own folders. A child
    // that runs the program as a user starts it gets a whole profile of its own instead: home,
    // configuration, data and cache folders all set to temporary ones by its parent.
    const bool ownProfile = !qEnvironmentVariableIsEmpty("VELMORA_TEST_REAL_PROFILE")
                            && !qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME") && !qEnvironmentVariableIsEmpty("XDG_DATA_HOME")
                            && !qEnvironmentVariableIsEmpty("XDG_CACHE_HOME") && !qEnvironmentVariableIsEmpty("HOME");
    if (!ownProfile)
        QStandardPaths::setTestModeEnabled(true);
    const PrivateDisplay display;
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("fenwarden-tests"));
    QApplication::setApplicationName(QStringLiteral("ardenvue-tests"));
    ::testing::InitGoogleTest(&argc, argv);
    selectShard();
    if (const char* log = std::getenv("VELMORA_TEST_CPU_LOG"))
        testing::UnitTest::GetInstance()->listeners().Append(new CpuLog(log));
    return RUN_ALL_TESTS();
}
