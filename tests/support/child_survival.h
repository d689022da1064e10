#pragma once

// Runs reads that may take the process down (Debian's GDCM aborts on assertions) in child
// processes: a child reads the inputs one after another; when it dies, the input it was reading is
// noted and a new child goes on with the next.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace velmora::test {

// The indexes of the inputs whose read ended a child; {count} when no child could be started.
inline std::vector<size_t> inputsThatEndTheProcess(size_t count, const std::function<void(size_t)>& read)
{
    std::vector<size_t> deadly;
    size_t next = 0;
    while (next < count) {
        int fds[2];
        if (pipe(fds) != 0)
            return {count};
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            for (size_t i = next; i < count; ++i) {
                const std::uint32_t index = std::uint32_t(i);
                if (write(fds[1], &index, sizeof index) != sizeof index)
                    _exit(3);
                read(i);
            }
            _exit(0);
        }
        close(fds[1]);
        std::int64_t started = -1;
        std::uint32_t index = 0;
        while (::read(fds[0], &index, sizeof index) == sizeof index)
            started = index;
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            break;
        if (started < 0)
            return {count};
        deadly.push_back(size_t(started));
        next = size_t(started) + 1;
    }
    return deadly;
}

} // namespace velmora::test
