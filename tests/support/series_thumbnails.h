#pragma once

#include "app/standalone/controllers/standalone_app_controller.h"

namespace velmora::test {

// Series thumbnails rendered or not for the guard's life, the other way after it. Each thumbnail
// renders in a hidden viewport with GL contexts of its own: tests that do not look at thumbnails
// leave them off.
class SeriesThumbnails {
public:
    explicit SeriesThumbnails(bool rendered)
        : rendered(rendered)
    {
        app::standalone::controllers::StandaloneAppController::updateThumbnailsForTesting(rendered);
    }
    ~SeriesThumbnails() { app::standalone::controllers::StandaloneAppController::updateThumbnailsForTesting(!rendered); }
    SeriesThumbnails(const SeriesThumbnails&) = delete;
    SeriesThumbnails& operator=(const SeriesThumbnails&) = delete;

private:
    bool rendered;
};

} // namespace velmora::test
