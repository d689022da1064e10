/*
 * Checks the letters that describe a direction, where positive x, y and z read L, P and H and
 * negative ones R, A and F. One test compares vectors with their expected letters. The other swaps
 * letters for their opposites, then ties both functions together through negated vectors.
 */
#include "render/tools/utilities/orientation/get_orientation_string_lps.h"
#include "render/tools/utilities/orientation/invert_orientation_string_lps.h"

#include <gtest/gtest.h>

#include <cmath>

using render::tools::utilities::orientation::getOrientationStringLPS;
using render::tools::utilities::orientation::invertOrientationStringLPS;

TEST(OrientationString, DirectionsGiveDominantAxisFirst)
{
    struct Row {
        std::array<double, 3> direction;
        const char* expected;
    };
    const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
    // Letters follow falling magnitude, and equal magnitudes keep x, y, z order, so (0.3, -0.3,
    // 0.3) reads LAH. A component counts only above 0.0001: exactly 0.0001 gives no letter,
    // 0.000100001 gives L.
    const std::vector<Row> rows{
        {{1, 0, 0}, "L"},
        {{-1, 0, 0}, "R"},
        {{0, 1, 0}, "P"},
        {{0, -1, 0}, "A"},
        {{0, 0, 1}, "H"},
        {{0, 0, -1}, "F"},
        {{0.6, -0.8, 0}, "AL"},
        {{0.2, 0.9, 0.3}, "PHL"},
        {{0.5, 0.5, 0.7071}, "HLP"},
        {{0.3, -0.3, 0.3}, "LAH"},
        {{0, 0.7071, -0.7071}, "PF"},
        {{-0.5, 0, 0.5}, "RH"},
        {{0.0001, 0, 0}, ""},
        {{0, 0, 0}, ""},
        {{0.000100001, 0, 0}, "L"},
        {{0.00005, 0.9, 0.00002}, "P"},
        {{-0.0, -0.0, 1}, "H"},
        // Not normalised.
        {{-30, 40, 0}, "PR"},
        // Oblique axial rows: tilted 30 degrees toward the feet, and a coronal-oblique column.
        {{c30, 0, -s30}, "LF"},
        {{0, -s30, -c30}, "FA"},
        {{-0.1, -0.2, -0.97}, "FAR"},
        {{0.5, 0.5, 0.5}, "LPH"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.direction[0] << "," << row.direction[1] << "," << row.direction[2]);
        EXPECT_EQ(getOrientationStringLPS(row.direction), QString::fromLatin1(row.expected));
    }
}

TEST(OrientationString, InversionSwapsEachLetterOnce)
{
    struct Row {
        const char* in;
        const char* out;
    };
    // RLAPHF catches chained replacement: turning R into L and then L into R would give RR at the
    // start instead of LR. Lower-case letters are raised to upper case but not swapped, and other
    // characters such as the hyphen pass through.
    for (const Row& row : std::vector<Row>{{"LPH", "RAF"}, {"AL", "PR"}, {"", ""}, {"lp", "LP"}, {"HF", "FH"},
                                           {"RLAPHF", "LRPAFH"}, {"L-x", "R-X"}}) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(invertOrientationStringLPS(QString::fromLatin1(row.in)), QString::fromLatin1(row.out));
    }
    // Inverting twice restores any string of upper-case letters.
    for (const std::array<double, 3> d : {std::array<double, 3>{0.3, -0.9, 0.2}, {-0.7, 0.1, -0.7}}) {
        const QString s = getOrientationStringLPS(d);
        // Holds because negation leaves magnitudes, and so the letter order, unchanged: (0.3,
        // -0.9, 0.2) reads ALH, its negation PRF.
        EXPECT_EQ(invertOrientationStringLPS(s), getOrientationStringLPS({-d[0], -d[1], -d[2]}));
        EXPECT_EQ(invertOrientationStringLPS(invertOrientationStringLPS(s)), s);
    }
}
