#include "render/tools/utilities/orientation/invert_orientation_string_lps.h"

namespace render::tools::utilities::orientation {

QString invertOrientationStringLPS(const QString& orientationString)
{
    // Swapped letters go in lower case so a later step cannot swap them back.
    QString result = orientationString;
    result.replace(QLatin1Char('H'), QLatin1Char('f'));
    result.replace(QLatin1Char('F'), QLatin1Char('h'));
    result.replace(QLatin1Char('R'), QLatin1Char('l'));
    result.replace(QLatin1Char('L'), QLatin1Char('r'));
    result.replace(QLatin1Char('A'), QLatin1Char('p'));
    result.replace(QLatin1Char('P'), QLatin1Char('a'));
    return result.toUpper();
}

} // namespace render::tools::utilities::orientation
