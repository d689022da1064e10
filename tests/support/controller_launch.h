#pragma once

#include "app/standalone/controllers/standalone_app_controller.h"
#include "support/future_wait.h"

namespace velmora::test {

// launch() and the library read it starts on the pool: the controller as a start of the
// program has it once the list is in. False when the read never came back.
inline bool launchAndReadLibrary(app::standalone::controllers::StandaloneAppController& controller,
                                 int timeoutMs = 60000)
{
    controller.launch();
    return waitUntil([&controller] { return !controller.isLibraryReadPending(); }, timeoutMs);
}

} // namespace velmora::test
