#pragma once

#include <QByteArray>
#include <QFuture>
#include <QMutex>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace data::dicom::cache {

// One loaded frame. Copies are cheap: the Qt members share their data.
struct ImageFrame {
    QString imageId;
    QByteArray pixelData;
    // Describes pixelData; empty when the loader does not know it ("local:" ids).
    QString transferSyntaxUid;
    // The Photometric Interpretation of pixelData where the decoder's colour conversion made it
    // differ from the data set's; empty otherwise.
    QString photometricInterpretation = {};
};

// Work waiting for a load's read, run by the loader on the thread that ends the read, right
// after it has finished the load's future. No event loop and no Qt continuation is involved:
// attaching a continuation to a future another thread is finishing is not safe in this Qt.
class FrameReadListeners {
public:
    // Gets the load's finished future; runs on a worker thread, so it must not throw and must
    // not touch objects of the GUI thread.
    using Listener = std::function<void(const QFuture<ImageFrame>& finished)>;

    // Runs the listener exactly once: later on the reading thread, or at once on this thread
    // when the read has already ended.
    void add(Listener listener);
    // Called once by the loader after it finished the load's future; later calls do nothing.
    void readEnded(const QFuture<ImageFrame>& finished);

private:
    QMutex mutex;
    bool ended = false;
    QFuture<ImageFrame> finishedFuture;
    std::vector<Listener> waiting;
};

// Handle of one load. The future ends with exactly one frame or fails with a
// std::runtime_error. It may also end cancelled without a result when a promise
// was dropped unfinished, so readers must check before taking the result.
struct ImageLoadObject {
    QFuture<ImageFrame> future;
    // Offered by loaders that end their reads on a worker thread; null for the others.
    std::shared_ptr<FrameReadListeners> whenRead = nullptr;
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

// Priority of an intent's work on the work pool: the library prefetch shares the
// plain priority of other pool work, the others pass ahead of it in the order above.
// Even values: the odd one above each is for the header reads that lay out a series
// before the intent's decodes of it start.
constexpr int poolPriority(ImageRequestIntent intent) noexcept
{
    return 2 * (requestPriority(intent) - 1);
}

using ImageLoader = std::function<std::shared_ptr<data::dicom::cache::ImageLoadObject>(
    const QString& imageId, ImageRequestIntent intent)>;

} // namespace data::dicom::loaders
