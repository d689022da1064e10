#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace data::dicom::cache {

// One loaded frame. Copies are cheap: the Qt members share their data.
struct ImageFrame {
    QString imageId;
    QByteArray pixelData;
    // Describes pixelData; empty when the loader does not know it ("local:" ids).
    QString transferSyntaxUid;
};

// Handle of one load. The future ends with exactly one frame or fails with a
// std::runtime_error. It may also end cancelled without a result when a promise
// was dropped unfinished, so readers must check before taking the result.
struct ImageLoadObject {
    QFuture<ImageFrame> future;
};

} // namespace data::dicom::cache

namespace data::dicom::loaders {

// Why an image is wanted. Stored as a 32-bit int; values outside the named
// range can arrive from callers and rank lowest.
enum class ImageRequestIntent : std::int32_t {
    Background = 0,
    Thumbnail = 1,
    Prefetch = 2,
    Display = 3,
};

// Request priority of an intent: higher runs first.
constexpr int requestPriority(ImageRequestIntent intent) noexcept
{
    constexpr int priorities[] = {3, 2, 4};
    const auto slot = static_cast<std::uint32_t>(static_cast<std::int32_t>(intent)) - 1u;
    return slot <= 2u ? priorities[slot] : 1;
}

// Priority of an intent's work on the global thread pool: the library prefetch shares the
// plain priority of other pool work, the others pass ahead of it in the order above.
constexpr int poolPriority(ImageRequestIntent intent) noexcept
{
    return requestPriority(intent) - 1;
}

using ImageLoader = std::function<std::shared_ptr<data::dicom::cache::ImageLoadObject>(
    const QString& imageId, ImageRequestIntent intent)>;

} // namespace data::dicom::loaders
