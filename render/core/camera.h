#pragma once

#include <array>

namespace render::core {

// Where a viewport looks. A plain value passed between viewports, widgets and tools.
struct Camera {
    // Unit vector from the focal point toward the eye (the reverse of the projection direction).
    std::array<double, 3> viewPlaneNormal{0.0, 0.0, 1.0};
    std::array<double, 3> viewUp{0.0, -1.0, 0.0};
    std::array<double, 3> focalPoint{0.0, 0.0, 0.0};
    std::array<double, 3> position{0.0, 0.0, 1.0};
    // Half the world height of the view under parallel projection.
    double parallelScale = 1.0;
    bool parallelProjection = true;
};

// Largest per-component difference that still counts as the same camera.
inline constexpr double kCameraTolerance = 1e-6;

// True when every one of the thirteen numbers differs by at most kCameraTolerance and the
// projection flags agree. A NaN anywhere makes the cameras differ, even from themselves.
bool sameCamera(const Camera& a, const Camera& b);

} // namespace render::core
