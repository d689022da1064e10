#pragma once

#include <QString>

namespace velmora::test {

// The checkout and its test data. Kept out of compile definitions so that no compile command
// carries an absolute path and builds in other folders hit the compiler cache.
QString sourceDir();
QString testDataDir();
// The fontconfig file every test program uses (the build's copy of tests/fonts.conf) and its cache.
QString fontConfigFile();
QString fontCacheDir();
// The build's folder of the tests, and the CMake and C++ compiler the build uses: for the few
// tests that build a small program of their own.
QString testBuildDir();
QString cmakeCommand();
QString cmakeGenerator();
QString cxxCompiler();

} // namespace velmora::test
