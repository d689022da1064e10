#pragma once

#include "render/cache/iimage_volume.h"

#include <QFuture>
#include <QString>

// The one line a view of a volume shows when the volume is not the plain stack of its series'
// images (resampled, tilt corrected, images left out) or an image's lookup table is damaged and not
// used, in the user's language; empty otherwise.
QString volumeNoticeText(const render::cache::IImageVolume& volume);
// The volume's fields that line tells of, without its voxels (a view keeps them to tell it again in
// another language): how it was laid out, and which images are not in it and why.
void copyVolumeLayoutNotice(const render::cache::IImageVolume& from, render::cache::IImageVolume& to);

// Why no volume could be built, in the user's language, from the build's failure text.
QString volumeFailureText(const QString& reason);
// The failure text of a failed build.
QString volumeBuildFailureText(const QFuture<render::cache::IImageVolume>& future);
// The text key of that reason.
QString volumeFailureKey(const QString& reason);
