#include "ui/volume_notice.h"

#include "data/dicom/future_utils.h"
#include "render/cache/create_and_cache_volume.h"
#include "services/language_service.h"

#include <QStringList>

#include <exception>

namespace {

QString text(const char* key)
{
    return services::LanguageService::instance().text(QString::fromLatin1(key));
}

} // namespace

QString volumeNoticeText(const render::cache::IImageVolume& volume)
{
    QStringList parts;
    if (volume.tiltCorrected)
        parts.append(text("volume.notice.tilt"));
    else if (volume.resampled)
        parts.append(text("volume.notice.uneven"));
    const services::LanguageService& language = services::LanguageService::instance();
    if (!volume.missingStretches.empty()) {
        // Along the slice normal, as the images' own positions along it.
        QStringList stretches;
        for (const auto& [from, to] : volume.missingStretches)
            stretches.append(QStringLiteral("%1–%2").arg(from, 0, 'f', 1).arg(to, 0, 'f', 1));
        parts.append(language.text(QStringLiteral("volume.notice.missing")).arg(stretches.join(QStringLiteral(", "))));
    }
    // Each reason an image is not in the volume with its own count.
    if (volume.leftOutUnplaced > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutUnplaced"), volume.leftOutUnplaced));
    if (volume.leftOutFar > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutFar"), volume.leftOutFar));
    if (const int others = volume.leftOutImages - volume.leftOutUnplaced - volume.leftOutFar; others > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOut"), others));
    if (volume.unusableLookupTable)
        parts.append(text("viewport.status.lookupTableUnusable"));
    return parts.join(QLatin1Char(' '));
}

void copyVolumeLayoutNotice(const render::cache::IImageVolume& from, render::cache::IImageVolume& to)
{
    to.leftOutImages = from.leftOutImages;
    to.leftOutUnplaced = from.leftOutUnplaced;
    to.leftOutFar = from.leftOutFar;
    to.missingStretches = from.missingStretches;
    to.resampled = from.resampled;
    to.tiltCorrected = from.tiltCorrected;
}

QString volumeBuildFailureText(const QFuture<render::cache::IImageVolume>& future)
{
    const std::exception_ptr error = data::dicom::futures::failureOf(future);
    if (!error)
        return QStringLiteral("the volume could not be shown");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString volumeFailureKey(const QString& reason)
{
    if (reason == QString::fromUtf8(render::cache::kSliceLayoutMismatch))
        return QStringLiteral("volume.failure.sizesDiffer");
    if (reason == QString::fromUtf8(render::cache::kSliceLayoutNoMajority))
        return QStringLiteral("volume.failure.noMajority");
    if (reason == QString::fromUtf8(render::cache::kSliceLayoutNoPlace))
        return QStringLiteral("volume.failure.noGeometry");
    if (reason == QString::fromUtf8(render::cache::kSliceLayoutOnePosition))
        return QStringLiteral("volume.failure.onePosition");
    // The slice sort fails only for images without a usable place.
    if (reason.startsWith(QStringLiteral("sortImageIdsAndGetSpacing:")))
        return QStringLiteral("volume.failure.noGeometry");
    return QStringLiteral("volume.failure.unreadable");
}

QString volumeFailureText(const QString& reason)
{
    return services::LanguageService::instance().text(volumeFailureKey(reason));
}
