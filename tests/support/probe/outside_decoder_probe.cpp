// Preloaded (LD_PRELOAD) into a child test process. GDCM's JPEG decoding falls back to a codec
// that runs an outside program, /usr/bin/pvrg-jpeg, on the file's fragments when that program
// exists. This library says it exists, and records instead of running any command handed to
// system(): each line of the file named by VELMORA_OUTSIDE_DECODER_MARKER is a call that reached
// it. Without the variable it changes nothing.
#include <gdcmSystem.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* markerPath()
{
    const char* path = std::getenv("VELMORA_OUTSIDE_DECODER_MARKER");
    return path && *path ? path : nullptr;
}

void record(const char* what, const char* text)
{
    if (FILE* file = std::fopen(markerPath(), "a")) {
        std::fprintf(file, "%s %s\n", what, text ? text : "");
        std::fclose(file);
    }
}

} // namespace

bool gdcm::System::FileExists(const char* filename)
{
    if (markerPath() && filename && std::strstr(filename, "pvrg")) {
        record("looked for", filename);
        return true;
    }
    using Real = bool (*)(const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "_ZN4gdcm6System10FileExistsEPKc"));
    return real && real(filename);
}

extern "C" int system(const char* command)
{
    if (markerPath()) {
        record("ran", command);
        return -1;
    }
    using Real = int (*)(const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "system"));
    return real ? real(command) : -1;
}
