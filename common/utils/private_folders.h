#pragma once

#include <QString>

namespace common::utils {

// Creates the folder and its missing parents, each new one 0700 whatever the umask: a parent open
// to others would let them put another folder in its place. 0 when the folder is there, else the
// errno of the step that failed (ENOTDIR when something else stands in its place).
int makeFoldersPrivately(const QString& folder);

} // namespace common::utils
