/*
 * Checks how a machine's memory is turned into byte limits for the four caches of frames, data
 * sets, images and volumes. The amount comes from the system and may be lowered by a control
 * group; the calculation shares it out, and applying writes the shares into the caches. The
 * calculation takes the memory as an argument and the control group reader takes a root directory,
 * so both run on invented values. A 0 from the reader means no limit, while a 0 given to the
 * calculation means unknown memory. The last test changes process-wide caches and has to put their
 * limits back.
 */
#include "render/cache/cache_budgets.h"

#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <map>
#include <string>

#include <unistd.h>

using render::cache::CacheBudgets;

namespace {

// The LL suffix makes the products 64-bit, as sizes of 2 GiB and more do not fit a 32-bit int.
constexpr std::int64_t kMiB = 1024LL * 1024;
constexpr std::int64_t kGiB = 1024LL * kMiB;

} // namespace

TEST(CacheBudgets, FollowThePhysicalMemoryUnderEachCachesOwnCeiling)
{
    // Frames and data sets get a sixteenth each, images a quarter and volumes an eighth, together
    // half the memory. Ceilings then cut in: at 64 GiB the images' quarter would be 16 GiB but
    // stops at 10, and data sets stay at 512 MiB from 8 GiB upwards.
    const struct {
        std::int64_t memory;
        CacheBudgets expected; // frames, data sets, images, volumes
    } cases[] = {
        {1 * kGiB, {64 * kMiB, 64 * kMiB, 256 * kMiB, 128 * kMiB}},
        {8 * kGiB, {512 * kMiB, 512 * kMiB, 2 * kGiB, 1 * kGiB}},
        {16 * kGiB, {1 * kGiB, 512 * kMiB, 4 * kGiB, 2 * kGiB}},
        {64 * kGiB, {4 * kGiB, 512 * kMiB, 10 * kGiB, 8 * kGiB}},
        {256 * kGiB, {10 * kGiB, 512 * kMiB, 10 * kGiB, 10 * kGiB}},
        // Unknown memory: the caches' own defaults.
        {0, {10 * kGiB, 512 * kMiB, 10 * kGiB, 10 * kGiB}},
    };
    for (const auto& c : cases) {
        const CacheBudgets budgets = render::cache::cacheBudgetsForMemory(c.memory);
        EXPECT_EQ(budgets, c.expected) << c.memory;
        // With unknown memory the defaults apply, and they cannot be compared with a fraction of
        // 0.
        if (c.memory > 0) {
            EXPECT_LE(budgets.imageBytes, c.memory / 4);
            EXPECT_LE(budgets.totalBytes(), c.memory / 2) << c.memory;
        }
    }
}

TEST(CacheBudgets, PhysicalMemoryIsWhatTheSystemReports)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const std::int64_t memory = render::cache::physicalMemoryBytes();
    EXPECT_GT(memory, 0);
    // An upper bound and not an equality, because a control group limit may make the usable memory
    // smaller than what is installed. The page count is widened before the multiplication.
    EXPECT_LE(memory, std::int64_t(pages) * sysconf(_SC_PAGE_SIZE));
}

// The process's own control groups, as the kernel's files below a root describe them: cgroup v2
// in a container and in a limited systemd scope (the limit on a group above the process's), v1's
// memory controller beside an empty v2 hierarchy, a v1 mount that shows a container's own group as
// its top, a mount point with a space, no limit anywhere, and no /proc to read.
TEST(CacheBudgets, TheControlGroupLimitIsTheSmallestOnTheWayFromTheProcesssGroupsToTheirRoot)
{
    const std::string v2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
    const std::string hybridMounts = "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                                     "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
                                     "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
    const std::string scope = "/user.slice/user-1000.slice/user@1000.service/app.slice/run-r1.scope";
    // Each case is a small file tree. In the limited scope the group itself says max and its
    // ancestors 4 and 8 GiB, so 4 wins. The v1 case adds a 1 MiB file under the cpu controller,
    // which must be ignored. The \040 in the mount point is the kernel's escape for a space and
    // has to be decoded before the path can be opened.
    const struct {
        const char* name;
        std::map<std::string, std::string> files; // below the root
        // 0 stands for no limit found. Without /proc the file at the usual mount point is still
        // read, hence 1 GiB in the last case.
        std::int64_t expected;
    } cases[] = {
        {"v2 in a container",
         {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", v2Mount},
          {"sys/fs/cgroup/memory.max", "2147483648\n"}},
         2 * kGiB},
        {"v2 in a limited scope",
         {{"proc/self/cgroup", "0::" + scope + "\n"}, {"proc/self/mountinfo", v2Mount},
          {"sys/fs/cgroup" + scope + "/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/memory.max", "4294967296\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "8589934592\n"}},
         4 * kGiB},
        {"v1 memory controller beside v2",
         {{"proc/self/cgroup", "4:memory:/process_api/72f5\n1:cpu:/\n0::/\n"}, {"proc/self/mountinfo", hybridMounts},
          {"sys/fs/cgroup/memory/process_api/72f5/memory.limit_in_bytes", "3221225472\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/cpu/process_api/72f5/memory.limit_in_bytes", "1048576\n"}},
         3 * kGiB},
        {"v1 mount whose top is the container's group",
         {{"proc/self/cgroup", "7:cpu,memory:/docker/abc\n"},
          {"proc/self/mountinfo", "35 31 0:32 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"}},
         1 * kGiB},
        {"v2 mounted where the path has a space",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo", "30 25 0:26 / /mnt/cgroup\\040two rw - cgroup2 none rw\n"},
          {"mnt/cgroup two/app/memory.max", "536870912\n"}},
         512 * kMiB},
        {"no limit set",
         {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", v2Mount},
          {"sys/fs/cgroup/app/memory.max", "max\n"}},
         0},
        {"no /proc", {{"sys/fs/cgroup/memory.max", "1073741824\n"}}, 1 * kGiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, deleted at the end of the loop body, so files of one case
        // cannot leak into the next.
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        for (const auto& [path, text] : c.files) {
            const QString file = root.filePath(QString::fromStdString(path));
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
            // The file is closed at the end of each pass, so its text is on disk before the reader
            // opens it.
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(text.data(), qint64(text.size()));
        }
        EXPECT_EQ(render::cache::controlGroupMemoryLimitBytes(root.path()), c.expected);
    }
}

TEST(CacheBudgets, ApplyingSetsEveryCachesLimitAndKeepsWhatIsNotGiven)
{
    // The caches are shared by the whole test process, so their limits are saved here and restored
    // at the end.
    const CacheBudgets before = render::cache::currentCacheBudgets();
    // Four different values, so that two limits swapped between caches would show.
    render::cache::applyCacheBudgets({3 * kMiB, 5 * kMiB, 7 * kMiB, 11 * kMiB});
    EXPECT_EQ(data::dicom::cache::Cache::instance().getMaxCacheSize(), 3 * kMiB);
    EXPECT_EQ(data::dicom::wadouri::DataSetCacheManager::instance().maxCacheSize(), 5 * kMiB);
    EXPECT_EQ(render::cache::IImageCache::instance().getMaxCacheSize(), 7 * kMiB);
    EXPECT_EQ(render::cache::IImageVolumeCache::instance().getMaxCacheSize(), 11 * kMiB);
    // Zero and negative values both mean keep the current limit: only the images change, from 7 to
    // 13 MiB.
    render::cache::applyCacheBudgets({0, -1, 13 * kMiB, 0});
    EXPECT_EQ(render::cache::currentCacheBudgets(), (CacheBudgets{3 * kMiB, 5 * kMiB, 13 * kMiB, 11 * kMiB}));
    render::cache::applyCacheBudgets(before);
    EXPECT_EQ(render::cache::currentCacheBudgets(), before);
}
