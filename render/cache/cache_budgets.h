#pragma once

#include <QString>

#include <cstdint>

namespace render::cache {

// Byte limits of the in-memory caches: frames as read, data sets of files, decoded images and
// volumes. The caches' own defaults assume a machine with room for 10 GiB in each; these follow
// the machine instead.
struct CacheBudgets {
    std::int64_t frameBytes = 0;
    std::int64_t dataSetBytes = 0;
    std::int64_t imageBytes = 0;
    std::int64_t volumeBytes = 0;

    std::int64_t totalBytes() const { return frameBytes + dataSetBytes + imageBytes + volumeBytes; }
    bool operator==(const CacheBudgets&) const = default;
};

// Physical memory of the machine, or the memory limit of the process's control groups when that
// is smaller; 0 when neither can be read.
std::int64_t physicalMemoryBytes();

// The smallest memory limit of the control groups this process is in (/proc/self/cgroup) and of
// the groups above them, read where /proc/self/mountinfo says each hierarchy is mounted: cgroup v2's
// "memory.max", and v1's "memory.limit_in_bytes" in the hierarchy of the memory controller. 0 when
// none is set or none can be read. `root` is the file system's root, another folder in tests.
std::int64_t controlGroupMemoryLimitBytes(const QString& root = QStringLiteral("/"));

// Decoded images at most a quarter of the memory, volumes an eighth, frames and data sets a
// sixteenth each (the data sets no more than their own default), all together at most half; no
// cache above its 10 GiB default. Unknown memory (0 or less) keeps the defaults.
CacheBudgets cacheBudgetsForMemory(std::int64_t physicalBytes);

// Sets the four caches' limits (each evicts at once what no longer fits); values of 0 or less
// leave that cache's limit alone.
void applyCacheBudgets(const CacheBudgets& budgets);

// The four caches' limits as they are now.
CacheBudgets currentCacheBudgets();

} // namespace render::cache
