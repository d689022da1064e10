/*
 * Checks how far two cameras may differ before sameCamera calls them different. A table of named
 * edits drives the main test: each case copies a base camera, applies one edit to the copy and
 * compares the pair in both argument orders. Two further tests cover the edge of the tolerance
 * near 1.0 and a camera holding NaN compared with itself. The cases share no state, since the
 * table and both cameras are built afresh.
 */
#include "render/core/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using render::core::Camera;
using render::core::sameCamera;

namespace {

// Ordered comparisons with NaN are false, so a check of the form "difference > tolerance means
// different" would let it pass as equal. The NaN cases catch that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A camera that is not the default one, so a change to any field is a real change.
Camera baseCamera()
{
    Camera c;
    c.viewPlaneNormal = {0.0, -1.0, 0.0};
    c.viewUp = {0.0, 0.0, 1.0};
    c.focalPoint = {-120.5, 35.25, 210.0};
    c.position = {-120.5, -464.75, 210.0};
    c.parallelScale = 180.0;
    c.parallelProjection = true;
    return c;
}

struct CameraCase {
    std::string name;
    std::function<void(Camera&)> change;
    // The answer expected from sameCamera after the edit.
    bool same;
};

// Each of the thirteen numbers is moved once by the tolerance (same) and once by twice
// the tolerance (different), so a field left out of the comparison is caught.
std::vector<CameraCase> componentCases()
{
    std::vector<CameraCase> cases;
    const char* fields[] = {"viewPlaneNormal", "viewUp", "focalPoint", "position"};
    for (int f = 0; f < 4; ++f) {
        for (int axis = 0; axis < 3; ++axis) {
            // Captures f by value because the stored closures run after the loop has ended. The
            // explicit reference return type matters too: without it the edit would land on a
            // temporary array and leave the camera unchanged.
            auto member = [f](Camera& c) -> std::array<double, 3>& {
                switch (f) {
                case 0: return c.viewPlaneNormal;
                case 1: return c.viewUp;
                case 2: return c.focalPoint;
                default: return c.position;
                }
            };
            const std::string base = std::string(fields[f]) + "_" + std::to_string(axis);
            cases.push_back({base + "_by_1e6", [member, axis](Camera& c) { member(c)[axis] += 1e-6; }, true});
            // Near -464.75 neighbouring doubles are about 5.7e-14 apart, so the stored step can
            // come out slightly over 1e-6. The comparison has to absorb that rounding.
            cases.push_back({base + "_by_minus_1e6", [member, axis](Camera& c) { member(c)[axis] -= 1e-6; }, true});
            cases.push_back({base + "_by_2e6", [member, axis](Camera& c) { member(c)[axis] += 2e-6; }, false});
            cases.push_back({base + "_nan", [member, axis](Camera& c) { member(c)[axis] = kNaN; }, false});
        }
    }
    cases.push_back({"parallelScale_by_1e6", [](Camera& c) { c.parallelScale += 1e-6; }, true});
    cases.push_back({"parallelScale_by_2e6", [](Camera& c) { c.parallelScale += 2e-6; }, false});
    cases.push_back({"parallelScale_nan", [](Camera& c) { c.parallelScale = kNaN; }, false});
    cases.push_back({"parallelScale_inf", [](Camera& c) { c.parallelScale = kInf; }, false});
    cases.push_back({"projection_flag", [](Camera& c) { c.parallelProjection = false; }, false});
    cases.push_back({"unchanged", [](Camera&) {}, true});
    // The tolerance applies to each number separately: thirteen shifts of 9e-7 add up to 1.17e-5,
    // which a summed difference would reject.
    cases.push_back({"below_tolerance_everywhere", [](Camera& c) {
                         for (auto* v : {&c.viewPlaneNormal, &c.viewUp, &c.focalPoint, &c.position})
                             for (double& x : *v)
                                 x += 9e-7;
                         c.parallelScale -= 9e-7;
                     },
                     true});
    return cases;
}

TEST(SameCamera, ComparesEveryComponentWithinTolerance)
{
    for (const CameraCase& c : componentCases()) {
        SCOPED_TRACE(c.name);
        const Camera a = baseCamera();
        Camera b = a;
        c.change(b);
        EXPECT_EQ(sameCamera(a, b), c.same);
        // The rule is symmetric.
        EXPECT_EQ(sameCamera(b, a), c.same);
    }
}

TEST(SameCamera, ExactDecimalToleranceAtUnitScaleCountsAsSame)
{
    // 1.000001 - 1 is a hair above 1e-6 in binary; the decimal intent is "exactly 1e-6".
    Camera a;
    Camera b;
    // Works because the default camera's position is (0, 0, 1), leaving only the last component to
    // differ.
    b.position = {0.0, 0.0, 1.000001};
    EXPECT_TRUE(sameCamera(a, b));
    b.position = {0.0, 0.0, 1.000002};
    EXPECT_FALSE(sameCamera(a, b));
    // Off by 1.1e-6, which limits the slack allowed for rounding to less than 1e-7.
    b.position = {0.0, 0.0, 1.0000011};
    EXPECT_FALSE(sameCamera(a, b));
}

TEST(SameCamera, NanCameraDiffersFromItself)
{
    Camera c = baseCamera();
    c.focalPoint[1] = kNaN;
    // Both arguments are the same object, so a shortcut that compares addresses first would
    // wrongly answer true.
    EXPECT_FALSE(sameCamera(c, c));
}

} // namespace
