#pragma once

#include <QString>

// Brush sizes (millimetres, used as the brush radius) per tool group, shared by the brush
// instances of a group. GUI thread only.
namespace render::tools::utilities::segmentation {

inline constexpr int kDefaultBrushSize = 25;

// The stored size; 25 for an empty id or a group without one.
int getBrushSizeForToolGroup(const QString& toolGroupId);
// Stores max(size, 1); an empty id is ignored.
void setBrushSizeForToolGroup(const QString& toolGroupId, int size);
void clearBrushSizeForToolGroup(const QString& toolGroupId);

} // namespace render::tools::utilities::segmentation
