#include "render/cache/image_loader.h"

#include "common/utils/work_pool.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/loaders/image_loaders.h"
#include "render/cache/frame_decoder.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/voxel_buffer.h"

#include <QFutureInterface>
#include <QFutureWatcher>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace render::cache {

namespace {

using data::dicom::cache::ImageFrame;
using data::dicom::loaders::ImageRequestIntent;

const QString kEmptyImageIdMessage = QStringLiteral("loadAndCacheIImage: imageId 不能为空");
constexpr int kMaxRunningImageLoads = 6;
// Loads of the lowest priority (the library prefetch) leave one slot free: an image the user
// waits for starts at once instead of behind a running prefetch.
constexpr int kMaxRunningLowestPriorityLoads = kMaxRunningImageLoads - 1;
const int kLowestPriority = data::dicom::loaders::requestPriority(ImageRequestIntent::Background);
const int kShownPriority = data::dicom::loaders::requestPriority(ImageRequestIntent::Display);

struct PendingImageLoad {
    QString imageId;
    ImageRequestIntent intent = ImageRequestIntent::Background;
    int priority = 1;
    quint64 requestSeq = 0;
    int batchIndex = 0;
    // Each requester's own future, finished in the step that ends the load: a hand-over of its
    // own through the GUI thread's event queue would make a shown image wait behind that queue
    // once more.
    QList<std::shared_ptr<QFutureInterface<IImage>>> requesters;
    // Where a volume build wants the decoded slice written; empty for plain loads.
    std::optional<SliceTarget> target;
};

// Lock order: imageLoadQueueMutex, then iImageLoadFuturesMutex, then whatever
// promoteImageRequestPriority takes. Neither mutex is held while calling the image
// cache or starting a load.
QMutex& imageLoadQueueMutex()
{
    static QMutex mutex;
    return mutex;
}

QMutex& iImageLoadFuturesMutex()
{
    static QMutex mutex;
    return mutex;
}

// Waiting loads in the order they are served: higher priority first, then newer batch, then
// position in the batch (then arrival). Keyed also by image id, so a library-wide batch of tens of
// thousands of ids queues and starts in logarithmic time per id instead of scanning the queue.
struct PendingOrder {
    int priority = 1;
    quint64 requestSeq = 0;
    int batchIndex = 0;
    quint64 serial = 0;

    bool operator<(const PendingOrder& other) const
    {
        if (priority != other.priority)
            return priority > other.priority;
        if (requestSeq != other.requestSeq)
            return requestSeq > other.requestSeq;
        if (batchIndex != other.batchIndex)
            return batchIndex < other.batchIndex;
        return serial < other.serial;
    }
};

struct PendingImageLoads {
    std::map<PendingOrder, PendingImageLoad> byOrder;
    QHash<QString, PendingOrder> orderByImageId;
    quint64 nextSerial = 0;
};

PendingImageLoads& pendingImageLoads()
{
    static PendingImageLoads loads;
    return loads;
}

int& runningImageLoadCount()
{
    static int count = 0;
    return count;
}

// Started loads at the shown image's priority, not yet delivered.
int& runningShownImageLoadCount()
{
    static int count = 0;
    return count;
}

// Pauses of the lowest intent's loads (BackgroundLoadPause).
int& backgroundPauseCount()
{
    static int count = 0;
    return count;
}

// What waits for the last pause to go (deferWhileBackgroundLoadsPaused).
std::vector<std::function<void()>>& resumedAfterBackgroundPause()
{
    static std::vector<std::function<void()>> waiting;
    return waiting;
}

// Views waiting for their shown image to be drawn (ShownImageWait).
int& shownImageWaitCount()
{
    static int count = 0;
    return count;
}

quint64& nextImageLoadRequestSeq()
{
    static quint64 seq = 0;
    return seq;
}

// Decodes in flight by image id.
QHash<QString, QFuture<IImage>>& iImageLoadFutures()
{
    static QHash<QString, QFuture<IImage>> futures;
    return futures;
}

// A load that ended without a result becomes a failure instead of a missing result.
void deliverOutcome(const QFuture<IImage>& source, QFutureInterface<IImage>& target)
{
    data::dicom::futures::deliverOutcome(source, target, QStringLiteral("loadAndCacheIImage"));
}

// Calls onFinished on this thread once the future has finished, through a parentless
// watcher that deletes itself afterwards.
template <typename OnFinished>
void whenFinished(const QFuture<IImage>& future, OnFinished onFinished)
{
    auto* watcher = new QFutureWatcher<IImage>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                     [watcher, onFinished = std::move(onFinished)]() mutable {
                         onFinished(watcher->future());
                         watcher->deleteLater();
                     });
    watcher->setFuture(future);
}

QFuture<IImage> addRequester(PendingImageLoad& load)
{
    auto requester = std::make_shared<QFutureInterface<IImage>>();
    requester->reportStarted();
    load.requesters.append(requester);
    return requester->future();
}

QFuture<IImage> makeFailedIImageFuture(const QString& text)
{
    QFutureInterface<IImage> promise;
    promise.reportStarted();
    promise.reportException(std::make_exception_ptr(std::runtime_error(text.toStdString())));
    promise.reportFinished();
    return promise.future();
}

QFuture<IImage> makeFinishedIImageFuture(const IImage& image)
{
    QFutureInterface<IImage> promise;
    promise.reportStarted();
    promise.reportResult(image);
    promise.reportFinished();
    return promise.future();
}

QFuture<IImage> loadAndCacheIImageImmediately(const QString& imageId, ImageRequestIntent intent,
                                              const std::optional<SliceTarget>& target)
{
    // The decode runs on the work pool. A file's decode follows its read on the thread that read
    // it, so a GUI thread busy drawing does not hold the slot between read and decode; other loads
    // queue their decode at the request's priority, so a shown image passes the prefetch's decodes
    // waiting there. It takes the frame's future itself so that one ending without a result is
    // reported as a failure rather than read; a failed frame passes its own exception on.
    auto decoded = std::make_shared<QPromise<IImage>>();
    decoded->start();
    const int poolPriority = data::dicom::loaders::poolPriority(intent);
    data::dicom::loaders::loadAndCacheImage(imageId, intent, [decoded, poolPriority, target, imageId](const QFuture<ImageFrame>& finished) {
        auto decode = [decoded, finished, target, imageId] {
            try {
                const ImageFrame frame = data::dicom::futures::takeResult(finished, QStringLiteral("loadAndCacheImage"));
                decoded->addResult(decodeImageFrame(frame, target ? &*target : nullptr));
                // The display image now holds the pixels; a file's frame is read again when
                // needed rather than kept a second time.
                data::dicom::loaders::releaseDecodedFrame(imageId);
            } catch (...) {
                decoded->setException(std::current_exception());
            }
            decoded->finish();
        };
        // On the pool thread that ended the read the decode follows at once, with the frame still
        // in that core's cache and no second hand-over; anywhere else it queues on the pool.
        if (common::utils::workPool()->contains(QThread::currentThread()))
            decode();
        else
            common::utils::workPool()->start(std::move(decode), poolPriority);
    });
    return decoded->future();
}

void rememberIImageFuture(const QString& imageId, const QFuture<IImage>& decodeFuture)
{
    {
        QMutexLocker locker(&iImageLoadFuturesMutex());
        iImageLoadFutures().insert(imageId, decodeFuture);
    }
    whenFinished(decodeFuture, [imageId](const QFuture<IImage>&) {
        QMutexLocker locker(&iImageLoadFuturesMutex());
        iImageLoadFutures().remove(imageId);
    });
}

void pumpImageLoadQueue();

// The slot a load without a target of its own decodes into as it starts: the one laid out for the
// image's series while its block lives (layOutSeriesSlots), else none (memory of its own).
std::optional<SliceTarget> laidOutSliceTarget(const QString& imageId)
{
    const std::optional<LiveSliceSlots> live = liveSlotsOfImage(imageId);
    if (!live)
        return std::nullopt;
    const SliceSlots& laid = *live->layout;
    return SliceTarget{live->block, laid.offsets.value(imageId), laid.columns, laid.rows, laid.scalarType,
                       laid.components};
}

void startImageLoadObjective(const PendingImageLoad& load)
{
    QFuture<IImage> objective;
    if (load.imageId.isEmpty()) {
        objective = makeFailedIImageFuture(kEmptyImageIdMessage);
    } else if (const std::optional<IImage> cached = IImageCache::instance().getImage(load.imageId)) {
        objective = makeFinishedIImageFuture(*cached);
    } else {
        QMutexLocker inFlightLocker(&iImageLoadFuturesMutex());
        const auto running = iImageLoadFutures().constFind(load.imageId);
        if (running != iImageLoadFutures().constEnd()) {
            objective = *running;
            data::dicom::loaders::promoteImageRequestPriority(load.imageId, load.intent);
        } else {
            inFlightLocker.unlock();
            objective = loadAndCacheIImageImmediately(load.imageId, load.intent,
                                                      load.target ? load.target : laidOutSliceTarget(load.imageId));
            rememberIImageFuture(load.imageId, objective);
        }
    }

    const bool shown = load.priority >= kShownPriority;
    whenFinished(objective, [requesters = load.requesters, shown](const QFuture<IImage>& finished) {
        for (const std::shared_ptr<QFutureInterface<IImage>>& requester : requesters)
            deliverOutcome(finished, *requester);
        {
            QMutexLocker locker(&imageLoadQueueMutex());
            if (runningImageLoadCount() > 0)
                --runningImageLoadCount();
            if (shown && runningShownImageLoadCount() > 0)
                --runningShownImageLoadCount();
        }
        pumpImageLoadQueue();
    });
}

void pumpImageLoadQueue()
{
    QList<PendingImageLoad> toStart;
    {
        QMutexLocker locker(&imageLoadQueueMutex());
        PendingImageLoads& pending = pendingImageLoads();
        while (!pending.byOrder.empty() && runningImageLoadCount() < kMaxRunningImageLoads) {
            if (pending.byOrder.begin()->first.priority <= kLowestPriority
                && (runningImageLoadCount() >= kMaxRunningLowestPriorityLoads || backgroundPauseCount() > 0))
                break;
            auto node = pending.byOrder.extract(pending.byOrder.begin());
            pending.orderByImageId.remove(node.mapped().imageId);
            if (node.mapped().priority >= kShownPriority)
                ++runningShownImageLoadCount();
            toStart.append(std::move(node.mapped()));
            ++runningImageLoadCount();
        }
    }
    for (const PendingImageLoad& load : std::as_const(toStart))
        startImageLoadObjective(load);
}

quint64 takeImageLoadRequestSeq()
{
    QMutexLocker locker(&imageLoadQueueMutex());
    return ++nextImageLoadRequestSeq();
}

enum class Outcomes { Forwarded, Dropped };

// Queues ids as positions firstIndex... of the batch requestSeq names (a new batch when none).
// With Outcomes::Dropped the caller gets no futures and none is forwarded for it.
QList<QFuture<IImage>> enqueueImageLoadBatch(const QList<QString>& imageIds, ImageRequestIntent intent,
                                             const SliceTargetFor& targetFor,
                                             std::optional<quint64> existingRequestSeq = std::nullopt,
                                             int firstIndex = 0, Outcomes outcomes = Outcomes::Forwarded)
{
    const bool forwarded = outcomes == Outcomes::Forwarded;
    QList<QFuture<IImage>> futures;
    if (forwarded)
        futures.reserve(imageIds.size());
    const int priority = data::dicom::loaders::requestPriority(intent);
    {
        QMutexLocker queueLocker(&imageLoadQueueMutex());
        const quint64 requestSeq = existingRequestSeq ? *existingRequestSeq : ++nextImageLoadRequestSeq();
        PendingImageLoads& pending = pendingImageLoads();
        for (qsizetype i = 0; i < imageIds.size(); ++i) {
            const QString& imageId = imageIds.at(i);
            const int batchIndex = firstIndex + int(i);
            if (imageId.isEmpty()) {
                if (forwarded)
                    futures.append(makeFailedIImageFuture(kEmptyImageIdMessage));
                continue;
            }
            {
                QMutexLocker inFlightLocker(&iImageLoadFuturesMutex());
                const auto running = iImageLoadFutures().constFind(imageId);
                if (running != iImageLoadFutures().constEnd()) {
                    data::dicom::loaders::promoteImageRequestPriority(imageId, intent);
                    if (forwarded)
                        futures.append(data::dicom::futures::forwardedFuture(*running, QStringLiteral("loadAndCacheIImage")));
                    continue;
                }
            }
            const auto waitingOrder = pending.orderByImageId.find(imageId);
            if (waitingOrder != pending.orderByImageId.end()) {
                auto node = pending.byOrder.extract(*waitingOrder);
                PendingImageLoad& waiting = node.mapped();
                if (!waiting.target && targetFor)
                    waiting.target = targetFor(imageId);
                // A later part of an older batch does not pull an id back from a newer batch.
                if (priority > waiting.priority || (priority == waiting.priority && requestSeq >= waiting.requestSeq)) {
                    waiting.priority = priority;
                    waiting.requestSeq = requestSeq;
                    waiting.intent = intent;
                    waiting.batchIndex = batchIndex;
                    node.key() = PendingOrder{priority, requestSeq, batchIndex, node.key().serial};
                    *waitingOrder = node.key();
                }
                if (forwarded)
                    futures.append(addRequester(waiting));
                pending.byOrder.insert(std::move(node));
                continue;
            }
            PendingImageLoad load{imageId, intent, priority, requestSeq, batchIndex, {},
                                  targetFor ? targetFor(imageId) : std::nullopt};
            if (forwarded)
                futures.append(addRequester(load));
            const PendingOrder order{priority, requestSeq, batchIndex, ++pending.nextSerial};
            pending.orderByImageId.insert(imageId, order);
            pending.byOrder.emplace(order, std::move(load));
        }
    }
    pumpImageLoadQueue();
    return futures;
}

} // namespace

QFuture<IImage> loadAndCacheIImage(const QString& imageId, ImageRequestIntent intent)
{
    const QList<QFuture<IImage>> futures = enqueueImageLoadBatch({imageId}, intent, {});
    if (futures.isEmpty())
        return makeFailedIImageFuture(kEmptyImageIdMessage);
    return futures.first();
}

QList<QFuture<IImage>> loadAndCacheIImages(const QList<QString>& imageIds, ImageRequestIntent intent)
{
    return enqueueImageLoadBatch(imageIds, intent, {});
}

void queueIImageLoads(const QList<QString>& imageIds, ImageRequestIntent intent)
{
    enqueueImageLoadBatch(imageIds, intent, {}, std::nullopt, 0, Outcomes::Dropped);
}

QList<QFuture<IImage>> loadAndCacheIImages(const QList<QString>& imageIds, ImageRequestIntent intent,
                                           const SliceTargetFor& targetFor)
{
    return enqueueImageLoadBatch(imageIds, intent, targetFor);
}

bool isShownImageLoading()
{
    QMutexLocker locker(&imageLoadQueueMutex());
    const PendingImageLoads& pending = pendingImageLoads();
    // The waiting loads are ordered by priority: the first is the most urgent.
    return runningShownImageLoadCount() > 0 || shownImageWaitCount() > 0
        || (!pending.byOrder.empty() && pending.byOrder.begin()->first.priority >= kShownPriority);
}

ShownImageWait::ShownImageWait()
{
    QMutexLocker locker(&imageLoadQueueMutex());
    ++shownImageWaitCount();
}

ShownImageWait::~ShownImageWait()
{
    if (!held)
        return;
    QMutexLocker locker(&imageLoadQueueMutex());
    --shownImageWaitCount();
}

ShownImageWait::ShownImageWait(ShownImageWait&& other) noexcept
    : held(std::exchange(other.held, false))
{
}

ShownImageWait& ShownImageWait::operator=(ShownImageWait&& other) noexcept
{
    if (this != &other) {
        ShownImageWait dropped(std::move(*this));
        held = std::exchange(other.held, false);
    }
    return *this;
}

BackgroundLoadPause::BackgroundLoadPause()
{
    QMutexLocker locker(&imageLoadQueueMutex());
    ++backgroundPauseCount();
}

BackgroundLoadPause::~BackgroundLoadPause()
{
    if (!held)
        return;
    std::vector<std::function<void()>> resumed;
    {
        QMutexLocker locker(&imageLoadQueueMutex());
        if (--backgroundPauseCount() > 0)
            return;
        resumed.swap(resumedAfterBackgroundPause());
    }
    // The slots the pause kept from the prefetch go to it now.
    pumpImageLoadQueue();
    for (const std::function<void()>& resume : resumed)
        resume();
}

BackgroundLoadPause::BackgroundLoadPause(BackgroundLoadPause&& other) noexcept
    : held(std::exchange(other.held, false))
{
}

BackgroundLoadPause& BackgroundLoadPause::operator=(BackgroundLoadPause&& other) noexcept
{
    if (this != &other) {
        BackgroundLoadPause dropped(std::move(*this));
        held = std::exchange(other.held, false);
    }
    return *this;
}

bool areBackgroundLoadsPaused()
{
    QMutexLocker locker(&imageLoadQueueMutex());
    return backgroundPauseCount() > 0;
}

bool deferWhileBackgroundLoadsPaused(std::function<void()> resume)
{
    QMutexLocker locker(&imageLoadQueueMutex());
    if (backgroundPauseCount() == 0)
        return false;
    resumedAfterBackgroundPause().push_back(std::move(resume));
    return true;
}

void cancelWaitingImageLoads()
{
    std::map<PendingOrder, PendingImageLoad> waiting;
    {
        QMutexLocker locker(&imageLoadQueueMutex());
        PendingImageLoads& pending = pendingImageLoads();
        waiting.swap(pending.byOrder);
        pending.orderByImageId.clear();
    }
    QFutureInterface<IImage> cancelled;
    cancelled.reportStarted();
    cancelled.reportCanceled();
    cancelled.reportFinished();
    for (auto& [order, load] : waiting) {
        for (const std::shared_ptr<QFutureInterface<IImage>>& requester : load.requesters)
            deliverOutcome(cancelled.future(), *requester);
    }
}

ImageLoadBatch::ImageLoadBatch(ImageRequestIntent intent)
    : intent(intent)
    , requestSeq(takeImageLoadRequestSeq())
{
}

QList<QFuture<IImage>> ImageLoadBatch::append(const QList<QString>& imageIds)
{
    const int firstIndex = nextIndex;
    nextIndex += int(imageIds.size());
    return enqueueImageLoadBatch(imageIds, intent, {}, requestSeq, firstIndex);
}

} // namespace render::cache
