/*
 * Turns a direction vector into patient-side letters by repeatedly taking the largest remaining
 * component and zeroing it.
 */
#include "render/tools/utilities/orientation/get_orientation_string_lps.h"

#include <cmath>

namespace render::tools::utilities::orientation {

QString getOrientationStringLPS(const std::array<double, 3>& direction)
{
    constexpr double kMinimum = 0.0001;
    // A zero component gets a letter here as well, but the kMinimum tests below keep it out of the
    // result.
    const QChar xLetter = direction[0] < 0.0 ? QLatin1Char('R') : QLatin1Char('L');
    const QChar yLetter = direction[1] < 0.0 ? QLatin1Char('A') : QLatin1Char('P');
    const QChar zLetter = direction[2] < 0.0 ? QLatin1Char('F') : QLatin1Char('H');
    double mx = std::abs(direction[0]);
    double my = std::abs(direction[1]);
    double mz = std::abs(direction[2]);

    QString result;
    for (int pass = 0; pass < 3; ++pass) {
        // The strict cases come before the ties, so a tie is used when the equal pair is the
        // largest left. (0.8, -0.6, 0) gives "LA"; (0.5, 0.5, 0.8) gives "H" first, then "LP" in
        // one pass.
        if (mx > kMinimum && mx > my && mx > mz) {
            result += xLetter;
            mx = 0.0;
        } else if (my > kMinimum && my > mx && my > mz) {
            result += yLetter;
            my = 0.0;
        } else if (mz > kMinimum && mz > mx && mz > my) {
            result += zLetter;
            mz = 0.0;
        } else if (mx > kMinimum && my > kMinimum && mx == my) {
            result += xLetter;
            result += yLetter;
            mx = 0.0;
            my = 0.0;
        } else if (mx > kMinimum && mz > kMinimum && mx == mz) {
            result += xLetter;
            result += zLetter;
            mx = 0.0;
            mz = 0.0;
        } else if (my > kMinimum && mz > kMinimum && my == mz) {
            result += yLetter;
            result += zLetter;
            my = 0.0;
            mz = 0.0;
        } else {
            // No component above kMinimum is left.
            break;
        }
    }
    return result;
}

} // namespace render::tools::utilities::orientation
