/*
 * One function-local hash holds the sizes for the whole process; reading, storing and clearing all
 * go through it without a lock.
 */
#include "render/tools/utilities/segmentation/brush_size_for_tool_group.h"

#include <QHash>

#include <algorithm>

namespace render::tools::utilities::segmentation {

namespace {

QHash<QString, int>& brushSizesByToolGroupId()
{
    static QHash<QString, int> sizes;
    return sizes;
}

} // namespace

int getBrushSizeForToolGroup(const QString& toolGroupId)
{
    if (toolGroupId.isEmpty())
        return kDefaultBrushSize;
    return brushSizesByToolGroupId().value(toolGroupId, kDefaultBrushSize);
}

void setBrushSizeForToolGroup(const QString& toolGroupId, int size)
{
    if (toolGroupId.isEmpty())
        return;
    brushSizesByToolGroupId().insert(toolGroupId, std::max(size, 1));
}

void clearBrushSizeForToolGroup(const QString& toolGroupId)
{
    if (toolGroupId.isEmpty())
        return;
    // The next read of this group gives kDefaultBrushSize again; removing an id that was never
    // stored changes nothing.
    brushSizesByToolGroupId().remove(toolGroupId);
}

} // namespace render::tools::utilities::segmentation
