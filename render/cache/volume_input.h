#pragma once

#include <QString>

namespace render::cache {

// What the MPR and 3D viewports are asked to show: a volume of the volume cache, by id.
struct VolumeInput {
    QString volumeId;
};

// The volume id of a series: one fixed scheme, so the MPR views, the 3D views and the
// segmentations of a series all find the same cached volume.
inline QString seriesVolumeId(const QString& seriesId)
{
    return QStringLiteral("seriesVolume:") + seriesId;
}

} // namespace render::cache
