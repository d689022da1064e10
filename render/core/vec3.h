#pragma once

#include <array>
#include <cmath>

// Small vector helpers shared by the viewports' geometry code.
namespace render::core::vec3 {

using Vec3 = std::array<double, 3>;

inline double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline double length(const Vec3& v)
{
    return std::sqrt(dot(v, v));
}

inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline Vec3 add(const Vec3& a, const Vec3& b)
{
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

inline Vec3 subtract(const Vec3& a, const Vec3& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

inline Vec3 scaled(const Vec3& v, double factor)
{
    return {v[0] * factor, v[1] * factor, v[2] * factor};
}

// The unit vector along v; the fallback when v is too short (or NaN) to have a direction.
inline Vec3 normalisedOr(const Vec3& v, const Vec3& fallback)
{
    const double norm = length(v);
    if (!(norm > 1e-6))
        return fallback;
    return {v[0] / norm, v[1] / norm, v[2] / norm};
}

} // namespace render::core::vec3
