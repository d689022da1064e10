#include "render/cache/cache_budgets.h"

#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"

#include <QFile>

#include <algorithm>
#include <optional>

#include <unistd.h>

namespace render::cache {

namespace {

constexpr std::int64_t kCeilingBytes = 10737418240LL; // 10 GiB, each cache's own default

// A limit at or above this is the kernel's "none" (cgroup v1 writes its largest page count).
constexpr std::int64_t kNoLimitBytes = std::int64_t(1) << 62;

// The number a limit file holds; 0 for "max", none or an unreadable file.
std::int64_t limitInFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const std::int64_t limit = file.read(64).trimmed().toLongLong(&ok);
    return ok && limit > 0 && limit < kNoLimitBytes ? limit : 0;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as octal escapes.
QString unescapedMountPath(const QByteArray& field)
{
    QByteArray path;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                path.append(char(code));
                i += 3;
                continue;
            }
        }
        path.append(field[i]);
    }
    return QFile::decodeName(path);
}

// Where a control-group hierarchy is mounted and which of its groups the mount shows as its top.
struct HierarchyMount {
    QString mountPoint;
    QString groupAtMount = QStringLiteral("/");
};

// The mounts of the cgroup v2 hierarchy and of the v1 hierarchy that holds the memory controller,
// from mountinfo's lines ("id parent dev root mount-point options ... - type source super-options").
void findHierarchyMounts(const QString& root, std::optional<HierarchyMount>& v2, std::optional<HierarchyMount>& v1)
{
    QFile mounts(root + QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype separator = fields.indexOf("-");
        if (separator < 5 || separator + 1 >= fields.size())
            continue;
        const QByteArray& type = fields[separator + 1];
        const HierarchyMount mount{unescapedMountPath(fields[4]), unescapedMountPath(fields[3])};
        if (type == "cgroup2" && !v2)
            v2 = mount;
        else if (type == "cgroup" && separator + 3 < fields.size() && !v1
                 && fields[separator + 3].split(',').contains("memory"))
            v1 = mount;
    }
}

// The smaller of two limits, 0 standing for none.
std::int64_t smallerLimit(std::int64_t a, std::int64_t b)
{
    return a > 0 && b > 0 ? std::min(a, b) : std::max(a, b);
}

// The smallest limit in the file `fileName` of the group at `groupPath` (as /proc/self/cgroup
// names it) and of each group above it up to the mount's top; 0 when none holds one.
std::int64_t smallestLimitUpwards(const QString& root, const HierarchyMount& mount, const QString& groupPath,
                                  const QString& fileName)
{
    QString top = mount.groupAtMount;
    while (top.endsWith(QLatin1Char('/')))
        top.chop(1);
    // A group outside what the mount shows (seen from another namespace): the mount's top is ours.
    QString below;
    if (!groupPath.contains(QLatin1String("/..")) && (groupPath == top || groupPath.startsWith(top + QLatin1Char('/'))))
        below = groupPath.mid(top.size());
    std::int64_t smallest = 0;
    for (;;) {
        while (below.endsWith(QLatin1Char('/')))
            below.chop(1);
        smallest = smallerLimit(smallest, limitInFile(root + mount.mountPoint + below + QLatin1Char('/') + fileName));
        if (below.isEmpty())
            return smallest;
        below.truncate(below.lastIndexOf(QLatin1Char('/')));
    }
}

} // namespace

std::int64_t controlGroupMemoryLimitBytes(const QString& root)
{
    const QString base = root == QLatin1String("/") ? QString() : root;
    QFile groups(base + QStringLiteral("/proc/self/cgroup"));
    if (!groups.open(QIODevice::ReadOnly))
        return limitInFile(base + QStringLiteral("/sys/fs/cgroup/memory.max"));
    std::optional<HierarchyMount> v2;
    std::optional<HierarchyMount> v1;
    findHierarchyMounts(base, v2, v1);
    std::int64_t smallest = 0;
    // Lines "id:controllers:path": "0::path" in the v2 hierarchy, "n:...memory...:path" in v1's.
    for (const QByteArray& line : groups.readAll().split('\n')) {
        const qsizetype first = line.indexOf(':');
        const qsizetype second = first < 0 ? -1 : line.indexOf(':', first + 1);
        if (second < 0)
            continue;
        const QString path = QFile::decodeName(line.mid(second + 1));
        if (line.left(first) == "0" && second == first + 1)
            smallest = smallerLimit(smallest, smallestLimitUpwards(base, v2.value_or(HierarchyMount{QStringLiteral("/sys/fs/cgroup")}),
                                                                   path, QStringLiteral("memory.max")));
        else if (line.mid(first + 1, second - first - 1).split(',').contains("memory"))
            smallest = smallerLimit(
                smallest, smallestLimitUpwards(base, v1.value_or(HierarchyMount{QStringLiteral("/sys/fs/cgroup/memory")}),
                                               path, QStringLiteral("memory.limit_in_bytes")));
    }
    return smallest;
}

std::int64_t physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    std::int64_t bytes = pages > 0 && pageSize > 0 ? std::int64_t(pages) * pageSize : 0;
    if (const std::int64_t limit = controlGroupMemoryLimitBytes(); limit > 0)
        bytes = bytes > 0 ? std::min(bytes, limit) : limit;
    return bytes;
}

CacheBudgets cacheBudgetsForMemory(std::int64_t physicalBytes)
{
    if (physicalBytes <= 0) {
        return {data::dicom::cache::Cache::kDefaultMaxCacheSize,
                data::dicom::wadouri::DataSetCacheManager::kDefaultMaxBytes, IImageCache::kDefaultMaxCacheSize,
                IImageVolumeCache::kDefaultMaxCacheSize};
    }
    CacheBudgets budgets;
    budgets.imageBytes = std::min(kCeilingBytes, physicalBytes / 4);
    budgets.volumeBytes = std::min(kCeilingBytes, physicalBytes / 8);
    budgets.frameBytes = std::min(kCeilingBytes, physicalBytes / 16);
    budgets.dataSetBytes =
        std::min<std::int64_t>(data::dicom::wadouri::DataSetCacheManager::kDefaultMaxBytes, physicalBytes / 16);
    return budgets;
}

void applyCacheBudgets(const CacheBudgets& budgets)
{
    if (budgets.frameBytes > 0)
        data::dicom::cache::Cache::instance().setMaxCacheSize(budgets.frameBytes);
    if (budgets.dataSetBytes > 0)
        data::dicom::wadouri::DataSetCacheManager::instance().setMaxCacheSize(budgets.dataSetBytes);
    if (budgets.imageBytes > 0)
        IImageCache::instance().setMaxCacheSize(budgets.imageBytes);
    if (budgets.volumeBytes > 0)
        IImageVolumeCache::instance().setMaxCacheSize(budgets.volumeBytes);
}

CacheBudgets currentCacheBudgets()
{
    return {data::dicom::cache::Cache::instance().getMaxCacheSize(),
            data::dicom::wadouri::DataSetCacheManager::instance().maxCacheSize(),
            IImageCache::instance().getMaxCacheSize(), IImageVolumeCache::instance().getMaxCacheSize()};
}

} // namespace render::cache
