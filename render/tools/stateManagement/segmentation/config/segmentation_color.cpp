/*
 * Builds the default colour table and reads segment colours from the tables held by the state
 * manager. A segment index is a row number, with row 0 as the background. Only
 * ensureDefaultColorLUT stores a table; the lookups return empty when there is none.
 */
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"

#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include <algorithm>
#include <cmath>

namespace render::tools::stateManagement::segmentation::config {

namespace {

// Computes one RGB channel from an HSL hue. The channel climbs from p to q over the first sixth of
// the circle, stays at q up to one half, falls back to p by two thirds and stays there. One wrap
// is enough, as callers shift a hue in 0..1 by at most a third.
double hueChannel(double p, double q, double t)
{
    if (t < 0.0)
        t += 1.0;
    if (t > 1.0)
        t -= 1.0;
    if (t < 1.0 / 6.0)
        return p + (q - p) * 6.0 * t;
    if (t < 0.5)
        return q;
    if (t < 2.0 / 3.0)
        return p + (q - p) * (2.0 / 3.0 - t) * 6.0;
    return p;
}

double clampUnit(double value)
{
    return std::clamp(value, 0.0, 1.0);
}

} // namespace

QList<std::array<double, 4>> defaultColorLUT()
{
    QList<std::array<double, 4>> table;
    table.reserve(256);
    table.append({0.0, 0.0, 0.0, 0.0});
    // Whole numbers over 256, not 255: these are the table's defined values.
    static constexpr int fixedRows[6][3] = {{221, 84, 84},   {77, 228, 121},  {166, 70, 235},
                                            {189, 180, 116}, {109, 182, 196}, {204, 101, 157}};
    for (const auto& row : fixedRows)
        table.append({row[0] / 256.0, row[1] / 256.0, row[2] / 256.0, 1.0});
    // For i = 7 the product is about 4.326, so h is 0.326. With l = 0.68, q is 0.9104 and p is
    // 0.4496, which gives roughly (0.469, 0.910, 0.450), a light green.
    for (int i = 7; i < 256; ++i) {
        const double product = i * 0.618033988749895;
        const double h = product - std::floor(product);
        const double s = 0.72;
        const double l = (i % 2 == 1) ? 0.68 : 0.58;
        const double q = l + s - l * s;
        const double p = 2.0 * l - q;
        table.append({clampUnit(hueChannel(p, q, h + 1.0 / 3.0)), clampUnit(hueChannel(p, q, h)),
                      clampUnit(hueChannel(p, q, h - 1.0 / 3.0)), 1.0});
    }
    return table;
}

int ensureDefaultColorLUT()
{
    auto& manager = SegmentationStateManager::instance();
    // Any stored table counts, so an existing table 0 is kept whatever its colours are.
    if (manager.getNextColorLUTIndex() > 0)
        return 0;
    return manager.addColorLUT(defaultColorLUT());
}

std::optional<std::array<double, 4>> getSegmentIndexColor(int colorLUTIndex, int segmentIndex)
{
    const auto table = SegmentationStateManager::instance().getColorLUT(colorLUTIndex);
    // QList::at needs an index within range, so both ends are checked first.
    if (!table || segmentIndex < 0 || segmentIndex >= table->size())
        return std::nullopt;
    return table->at(segmentIndex);
}

std::optional<QString> getSegmentIndexColorHex(int colorLUTIndex, int segmentIndex)
{
    const auto color = getSegmentIndexColor(colorLUTIndex, segmentIndex);
    if (!color)
        return std::nullopt;
    // Scaling is by 255 although the fixed rows were divided by 256: 221 / 256 * 255 is about
    // 220.1 and gives DC, so segment 1 of the default table reads "#DC5454".
    auto byte = [](double channel) {
        // NaN and negative channels give 0; std::round rounds halves away from zero.
        if (!(channel > 0.0))
            return 0;
        return int(std::round(std::min(channel, 1.0) * 255.0));
    };
    // Each channel is padded to two digits, and alpha is left out.
    return QStringLiteral("#%1%2%3")
        .arg(byte((*color)[0]), 2, 16, QLatin1Char('0'))
        .arg(byte((*color)[1]), 2, 16, QLatin1Char('0'))
        .arg(byte((*color)[2]), 2, 16, QLatin1Char('0'))
        .toUpper();
}

} // namespace render::tools::stateManagement::segmentation::config
