#pragma once

#include <QString>

namespace common::utils {

// Resource files (icons, pictures) ship as plain files beside the executable. Returns the first
// existing candidate for the relative name: in a bundle "Resources" folder above the executable,
// beside it, up to three folders above it (development builds), then the working folder; every
// candidate is tried as given before it is tried under "resources/". Empty when none exists or the
// name is blank. No cache: a file created later is found by the next call.
QString resolveResourcePath(const QString& relativePath);

// resolveResourcePath("icons/" + iconName); empty for a blank name.
QString resolveIconPath(const QString& iconName);

} // namespace common::utils
