// The controller tests here look at lists, files and messages, not at the series thumbnails: each
// thumbnail renders in a hidden viewport with GL contexts of its own, about a fifth of this
// program's processor time. They are off for the program; a test that looks at them turns them on
// (the OpenGL and end-to-end programs render them as the product does).
#include "app/standalone/controllers/standalone_app_controller.h"

namespace {

const bool thumbnailsOffForTheProgram = [] {
    app::standalone::controllers::StandaloneAppController::updateThumbnailsForTesting(false);
    return true;
}();

} // namespace
