#pragma once

#include <QString>

namespace render::cache {

// What the MPR and 3D viewports are asked to show: a volume of the volume cache, by id.
struct VolumeInput {
    QString volumeId;
};

} // namespace render::cache
