#include "common/utils/home_folders.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace common::utils {

namespace {

const char* const kFolderVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
// The descriptors the followed folders are kept at, one per variable, above those a program opens
// early and below the usual limit of 1024.
constexpr int kFirstDescriptor = 1000;

bool isUtf8(const char* text)
{
    const QByteArray bytes(text);
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

bool descriptorFree(int fd)
{
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

} // namespace

void followHomeFoldersByTheirBytes()
{
    int wanted = kFirstDescriptor;
    for (const char* name : kFolderVariables) {
        const int at = wanted++;
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0' || isUtf8(value))
            continue;
        // The folder itself, or, while it is still to be made, the nearest folder above it that
        // exists, the rest of the path kept as it is when that rest is UTF-8.
        std::string folder(value);
        std::string rest;
        int fd = -1;
        while (fd < 0) {
            fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0)
                fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY);
            if (fd >= 0 || errno != ENOENT)
                break;
            const std::string::size_type slash = folder.find_last_of('/');
            if (slash == std::string::npos || slash == 0)
                break;
            rest = folder.substr(slash) + rest;
            folder.resize(slash);
        }
        if (fd < 0 || !isUtf8(rest.c_str())) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        // Not closed on exec: a program started from here gets the same variable and can follow it.
        int kept = fd == at ? fd : -1;
        if (kept < 0) {
            if (descriptorFree(at))
                kept = ::dup2(fd, at);
            if (kept < 0)
                kept = ::fcntl(fd, F_DUPFD, kFirstDescriptor);
            ::close(fd);
        }
        if (kept < 0)
            continue;
        const std::string link = "/proc/self/fd/" + std::to_string(kept) + rest;
        ::setenv(name, link.c_str(), 1);
    }
}

bool homeFoldersNameable()
{
    for (const char* name : kFolderVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && !isUtf8(value))
            return false;
    }
    return true;
}

} // namespace common::utils
