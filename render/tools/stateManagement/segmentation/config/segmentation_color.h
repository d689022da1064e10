#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace render::tools::stateManagement::segmentation::config {

// The 256-entry default table: transparent black background, six fixed colours, then
// golden-ratio hues alternating lighter and darker. Built afresh on every call.
QList<std::array<double, 4>> defaultColorLUT();

// Adds the default table when the state manager holds none; returns 0 either way.
int ensureDefaultColorLUT();

// Empty for an unknown table or a segment index outside it; never adds a table.
std::optional<std::array<double, 4>> getSegmentIndexColor(int colorLUTIndex, int segmentIndex);

// "#RRGGBB" in upper case, each channel clamped to 0..1 before scaling to 0..255.
std::optional<QString> getSegmentIndexColorHex(int colorLUTIndex, int segmentIndex);

} // namespace render::tools::stateManagement::segmentation::config
