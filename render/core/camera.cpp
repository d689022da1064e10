#include "render/core/camera.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace render::core {

namespace {

bool nearlyEqual(double a, double b)
{
    // Infinities differ from everything, as NaN does: their difference is infinite or NaN.
    if (!std::isfinite(a) || !std::isfinite(b))
        return false;
    // A few ulps of slack so that values written one tolerance apart in decimal
    // (1 and 1.000001) still compare as the same after rounding to binary.
    const double slack = 4.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= kCameraTolerance + slack;
}

bool nearlyEqual(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return nearlyEqual(a[0], b[0]) && nearlyEqual(a[1], b[1]) && nearlyEqual(a[2], b[2]);
}

} // namespace

bool sameCamera(const Camera& a, const Camera& b)
{
    return nearlyEqual(a.viewPlaneNormal, b.viewPlaneNormal) && nearlyEqual(a.viewUp, b.viewUp)
        && nearlyEqual(a.focalPoint, b.focalPoint) && nearlyEqual(a.position, b.position)
        && nearlyEqual(a.parallelScale, b.parallelScale) && a.parallelProjection == b.parallelProjection;
}

} // namespace render::core
