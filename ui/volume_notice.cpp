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
    if (volume.leftOutImages > 0)
        parts.append(services::LanguageService::instance().countText(QStringLiteral("volume.notice.leftOut"),
                                                                     volume.leftOutImages));
    return parts.join(QLatin1Char(' '));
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
    // The slice sort fails only for images without a usable place.
    if (reason.startsWith(QStringLiteral("sortImageIdsAndGetSpacing:")))
        return QStringLiteral("volume.failure.noGeometry");
    return QStringLiteral("volume.failure.unreadable");
}

QString volumeFailureText(const QString& reason)
{
    return services::LanguageService::instance().text(volumeFailureKey(reason));
}
