#pragma once

#include <QPointF>

#include <algorithm>
#include <cmath>

namespace render::core {

// How far, in canvas pixels along either axis, a press may move and still be a click, and how
// near a click must come to a point to be on it: one square, the same in every direction.
inline constexpr double kClickSlack = 3.0;

inline bool withinClickSlack(const QPointF& offset)
{
    // A hair above the slack: points projected back from world coordinates carry rounding.
    return std::max(std::abs(offset.x()), std::abs(offset.y())) <= kClickSlack + 1e-6;
}

} // namespace render::core
