#pragma once

// Other work on the cores a benchmark may use: busy processes, each in a session of its own (as
// other programs are, so the kernel's autogroups weigh them as it weighs other programs), which
// end with the object.

#include <QtGlobal>

#include <algorithm>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace velmora::bench {

class LoadGenerator {
public:
    explicit LoadGenerator(int processes)
    {
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const char* argv[] = {"sh", "-c", "while :; do :; done", nullptr};
        for (int i = 0; i < processes; ++i) {
            pid_t pid = 0;
            if (posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ) == 0)
                pids.push_back(pid);
        }
        posix_spawnattr_destroy(&attributes);
    }
    ~LoadGenerator()
    {
        for (const pid_t pid : pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    LoadGenerator(const LoadGenerator&) = delete;
    LoadGenerator& operator=(const LoadGenerator&) = delete;
    int count() const { return int(pids.size()); }

private:
    std::vector<pid_t> pids;
};

// How many busy processes: VELMORA_BENCH_LOAD when set (0 for none), else `unset`, where a
// negative `unset` means one per core the benchmark may use.
inline int loadProcesses(int unset = -1)
{
    bool ok = false;
    const int asked = qEnvironmentVariableIntValue("VELMORA_BENCH_LOAD", &ok);
    if (ok && asked >= 0)
        return std::min(asked, 64);
    if (unset >= 0)
        return unset;
    cpu_set_t cores;
    return sched_getaffinity(0, sizeof cores, &cores) == 0 ? std::max(CPU_COUNT(&cores), 1) : 2;
}

} // namespace velmora::bench
