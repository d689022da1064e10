#pragma once

#include <QString>

namespace render::core::utilities {

// Moves the stack or MPR viewport registered under the id to an absolute image or slice index,
// clamped to the ones it has, as a relative scroll without wrap-around. The same index renders
// again without scrolling. Anything else (no such viewport, a 3D view, nothing shown) is left
// unchanged. GUI thread only.
void jumpToSlice(const QString& viewportId, int index);

} // namespace render::core::utilities
