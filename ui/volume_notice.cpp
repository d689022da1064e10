/*
 * Turns what a volume build reports into text in the current language: volumeNoticeText tells how
 * a built volume differs from a plain stack, and the failure functions tell why there is none. A
 * failure goes from the future to a raw reason, from the reason to a language key and from the key
 * to text. The raw reason can therefore be kept and translated again when the language changes.
 */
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
    // A tilt correction takes precedence over resampling: with both flags set, only the tilt part
    // is added.
    if (volume.tiltCorrected)
        parts.append(text("volume.notice.tilt"));
    else if (volume.resampled)
        parts.append(text("volume.notice.uneven"));
    const services::LanguageService& language = services::LanguageService::instance();
    if (!volume.missingStretches.empty()) {
        // Along the slice normal, as the images' own positions along it.
        QStringList stretches;
        // One decimal each: 10 to 12.5 and 30 to 31.04 read "10.0–12.5, 30.0–31.0".
        for (const auto& [from, to] : volume.missingStretches)
            stretches.append(QStringLiteral("%1–%2").arg(from, 0, 'f', 1).arg(to, 0, 'f', 1));
        parts.append(language.text(QStringLiteral("volume.notice.missing")).arg(stretches.join(QStringLiteral(", "))));
    }
    // Each reason an image is not in the volume with its own count.
    if (volume.leftOutUnplaced > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutUnplaced"), volume.leftOutUnplaced));
    if (volume.leftOutFar > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutFar"), volume.leftOutFar));
    const render::cache::LeftOutByIdentity& identity = volume.leftOutIdentity;
    if (identity.study > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutStudy"), identity.study));
    if (identity.frame > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutFrame"), identity.frame));
    if (identity.modality > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutModality"), identity.modality));
    if (identity.echo > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutEcho"), identity.echo));
    if (identity.phase > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutPhase"), identity.phase));
    if (identity.bValue > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutBValue"), identity.bValue));
    if (identity.pixelForm > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOutPixelForm"), identity.pixelForm));
    // What no reason above accounts for: of 10 left out, with 3 unplaced, 2 far and 4 by identity,
    // 1 remains. A rest of 0 or less adds nothing.
    if (const int others = volume.leftOutImages - volume.leftOutUnplaced - volume.leftOutFar - identity.total();
        others > 0)
        parts.append(language.countText(QStringLiteral("volume.notice.leftOut"), others));
    if (volume.unusableLookupTable)
        parts.append(text("viewport.status.lookupTableUnusable"));
    return parts.join(QLatin1Char(' '));
}

void copyVolumeLayoutNotice(const render::cache::IImageVolume& from, render::cache::IImageVolume& to)
{
    // Copies these fields only and leaves the rest of the target as it is, so the caller hands in
    // a fresh volume.
    to.leftOutImages = from.leftOutImages;
    to.leftOutUnplaced = from.leftOutUnplaced;
    to.leftOutFar = from.leftOutFar;
    to.leftOutIdentity = from.leftOutIdentity;
    to.missingStretches = from.missingStretches;
    to.resampled = from.resampled;
    to.tiltCorrected = from.tiltCorrected;
}

QString volumeBuildFailureText(const QFuture<render::cache::IImageVolume>& future)
{
    const std::exception_ptr error = data::dicom::futures::failureOf(future);
    // The build itself may have succeeded: whenVolumeBuilt also calls failed when loaded throws,
    // and the future then holds no error.
    if (!error)
        return QStringLiteral("the volume could not be shown");
    try {
        // Rethrowing is the way to reach the message inside an exception_ptr.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString volumeFailureKey(const QString& reason)
{
    // Whole texts are compared, so a build must hand on the constant unchanged; with anything
    // added it no longer matches here.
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
    // Catches every other reason, so a failure is never left without a key.
    return QStringLiteral("volume.failure.unreadable");
}

QString volumeFailureText(const QString& reason)
{
    return services::LanguageService::instance().text(volumeFailureKey(reason));
}
