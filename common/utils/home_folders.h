#pragma once

// The user's home and XDG base folders, whatever the bytes of their names.

namespace common::utils {

// Qt names files by UTF-8 text: a HOME (or XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME) whose
// bytes are not UTF-8 reads back with U+FFFD in place of those bytes, the name of another folder,
// so the program would keep its settings, library and caches in a new folder beside the user's and
// never read the user's settings. Such a folder is opened by its bytes and named from then on
// through its descriptor's link in /proc/self/fd (the same number at every start, so the paths the
// library stores stay valid): every path below it resolves through the link to the user's folder.
// A folder still to be made is named through the nearest folder above it that exists.
// Call first in main, before anything reads these variables.
void followHomeFoldersByTheirBytes();

// Whether each of those variables that is set names its folder in text the program can use: UTF-8,
// or followed above. False when one could not be followed (the folder could not be opened): the
// program's folders are then not the user's, and neither are the settings read.
bool homeFoldersNameable();

} // namespace common::utils
