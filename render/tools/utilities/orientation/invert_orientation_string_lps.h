#pragma once

#include <QString>

namespace render::tools::utilities::orientation {

// The orientation string of the opposite direction ("LPH" gives "RAF"), in upper case.
QString invertOrientationStringLPS(const QString& orientationString);

} // namespace render::tools::utilities::orientation
