/*
 * Turns an image id into a future of its frame. loadAndCacheImage looks in the memory cache, then
 * among the loads in flight, then, for DICOMweb ids, in the disk cache, and last starts the loader
 * registered for the id's scheme; loadImage skips the stored frames. A load started by
 * loadAndCacheImage is recorded so that later requests share it, and a DICOMweb result is also
 * written to disk. DICOMweb requests pass a gate that limits how many run and orders the waiting
 * ones by priority. Loader errors derived from std::exception reach the caller as failed futures.
 */
#include "data/dicom/loaders/image_loaders.h"

#include "common/utils/pool_tasks.h"
#include "data/dicom/cache/disk_cache.h"
#include "data/dicom/cache/frame_cache.h"
#include "data/dicom/future_utils.h"
#include "data/dicom/image_id.h"
#include "data/dicom/wadouri/data_set_cache_manager.h"
#include "data/dicom/wadouri/file_image_loader.h"
#include "data/network/wadors_client.h"

#include <QCoreApplication>
#include <QFile>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPromise>
#include <QRegularExpression>
#include <QUrl>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace data::dicom::loaders {

namespace {

using data::dicom::cache::ImageFrame;
using data::dicom::cache::ImageLoadObject;

const QString kWadorsPrefix = QStringLiteral("wadors:");
const QString kLocalPrefix = QStringLiteral("local:");

QHash<QString, ImageLoader>& imageLoaders()
{
    static QHash<QString, ImageLoader> loaders;
    return loaders;
}

// Fallback for ids whose scheme has no entry in imageLoaders(). It is empty until
// ensureDefaultImageLoadersRegistered or registerUnknownImageLoader assigns it.
ImageLoader& unknownImageLoader()
{
    static ImageLoader loader;
    return loader;
}

bool isWadorsImageId(const QString& imageId)
{
    return imageId.startsWith(kWadorsPrefix);
}

std::exception_ptr makeError(const QString& message)
{
    return std::make_exception_ptr(std::runtime_error(message.toStdString()));
}

QFuture<ImageFrame> makeFailedFuture(const QString& message)
{
    QPromise<ImageFrame> promise;
    promise.start();
    promise.setException(makeError(message));
    promise.finish();
    return promise.future();
}

QFuture<ImageFrame> makeFinishedFuture(const ImageFrame& frame)
{
    QPromise<ImageFrame> promise;
    promise.start();
    promise.addResult(frame);
    // finish() has to run before the promise goes out of scope: the destructor of an unfinished
    // QPromise cancels its future.
    promise.finish();
    return promise.future();
}

// Each caller gets a future of its own, completed from the shared load on the
// calling thread's event loop, so nothing a caller does with it reaches the load.
QFuture<ImageFrame> forwardImageFuture(const QFuture<ImageFrame>& source)
{
    auto promise = std::make_shared<QPromise<ImageFrame>>();
    promise->start();
    QFuture<ImageFrame> forwarded = promise->future();

    // The watcher lives on the calling thread and reports through that thread's event loop;
    // without a running loop the forwarded future never ends. It has no parent and deletes itself
    // once it has reported.
    auto* watcher = new QFutureWatcher<ImageFrame>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, promise]() {
        QFuture<ImageFrame> finished = watcher->future();
        try {
            finished.waitForFinished(); // already finished; rethrows a stored failure
            if (finished.resultCount() > 0)
                promise->addResult(finished.resultAt(0));
            else // a promise dropped unfinished: there is no result to read
                promise->setException(makeError(QStringLiteral("forwardImageFuture: 加载已取消")));
        } catch (...) {
            promise->setException(data::dicom::futures::unwrapException(std::current_exception()));
        }
        promise->finish();
        watcher->deleteLater();
    });
    // Set only after the connection is made, so that a source which has already ended still
    // triggers the handler.
    watcher->setFuture(source);
    return forwarded;
}

// ---- "local:" ids -------------------------------------------------------------

std::shared_ptr<ImageLoadObject> createLocalImageLoadObject(const QString& imageId)
{
    // QPromise can only be moved, while the closure below is copied when it is queued, so the
    // promise is held through a shared pointer.
    auto promise = std::make_shared<QPromise<ImageFrame>>();
    promise->start();
    auto loadObject = std::make_shared<ImageLoadObject>(ImageLoadObject{promise->future()});

    auto read = [promise, imageId]() {
        const QString path = imageId.mid(kLocalPrefix.size());
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            promise->addResult(ImageFrame{imageId, file.readAll(), QString()});
        } else {
            promise->setException(makeError(QStringLiteral("读取本地文件失败: %1").arg(path)));
        }
        promise->finish();
    };
    // Queued on the application's thread, the read happens after control returns to the event
    // loop, and the caller normally gets a future still pending. Without an application object
    // nothing would run the queue, so the file is read here and the future has ended on return.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, read, Qt::QueuedConnection);
    else
        read();
    return loadObject;
}

// ---- DICOMweb frames ----------------------------------------------------------

// At most six DICOMweb requests run at once; the others wait here and start by
// priority, then by arrival, as running ones end.
class WadorsRequestGate {
public:
    static constexpr int kMaxRunning = 6;

    struct PendingRequest {
        QString imageId;
        int priority = 1;
        quint64 sequence = 0;
        std::function<void()> start;
        // What the request completes; handed to every later requester of the id.
        QFuture<ImageFrame> future;
    };

    static WadorsRequestGate& instance()
    {
        static WadorsRequestGate gate;
        return gate;
    }

    // Runs the request now when a slot is free, else queues it. A request for an id
    // that already waits joins that request instead: the returned future is the one
    // that will be completed for the id.
    QFuture<ImageFrame> admit(const QString& imageId, int priority, std::function<void()> start,
                              const QFuture<ImageFrame>& future)
    {
        // A free slot implies an empty queue: requests are queued only when all six slots are
        // taken, and onRequestFinished refills a slot under the same lock that frees it. A new
        // request therefore cannot overtake a waiting one here.
        QMutexLocker locker(&mutex);
        if (running < kMaxRunning) {
            ++running;
            // start runs outside the lock because the request it begins ends in onRequestFinished,
            // which takes this same non-recursive mutex.
            locker.unlock();
            start();
            return future;
        }
        for (PendingRequest& waiting : pending) {
            if (waiting.imageId == imageId) {
                // Joining can raise the waiting request's priority but never lower it. The start
                // passed in is dropped with the promise it holds, so the caller must use the
                // returned future, not the one it brought.
                waiting.priority = std::max(waiting.priority, priority);
                return waiting.future;
            }
        }
        pending.append(PendingRequest{imageId, priority, nextSequence++, std::move(start), future});
        return future;
    }

    // Gives back the slot of an ended request and hands it to the best waiting one. It must be
    // called exactly once for each started request: a missed call would lose a slot for good, a
    // second one would let more than six run.
    void onRequestFinished()
    {
        std::function<void()> next;
        {
            QMutexLocker locker(&mutex);
            if (running > 0)
                --running;
            if (!pending.isEmpty()) {
                // The highest priority wins, and among equals the lowest sequence. With priorities
                // 1, 3, 3 and sequences 4, 6, 7, the second replaces the first and the third does
                // not replace the second, so sequence 6 starts.
                qsizetype best = 0;
                for (qsizetype i = 1; i < pending.size(); ++i) {
                    const PendingRequest& candidate = pending.at(i);
                    const PendingRequest& chosen = pending.at(best);
                    if (candidate.priority > chosen.priority
                        || (candidate.priority == chosen.priority && candidate.sequence < chosen.sequence))
                        best = i;
                }
                next = std::move(pending[best].start);
                pending.removeAt(best);
                // The slot is taken again before the lock is released, so a concurrent admit
                // cannot claim it between the choice and the start.
                ++running;
            }
        }
        if (next)
            next();
    }

    // Affects waiting requests only; an id that is already running or unknown to the gate is left
    // alone. The first match is enough, since admit keeps at most one waiting entry per id.
    void promote(const QString& imageId, int priority)
    {
        QMutexLocker locker(&mutex);
        for (PendingRequest& waiting : pending) {
            if (waiting.imageId == imageId) {
                waiting.priority = std::max(waiting.priority, priority);
                return;
            }
        }
    }

private:
    WadorsRequestGate() = default;

    QMutex mutex;
    int running = 0;
    QList<PendingRequest> pending;
    quint64 nextSequence = 0;
};

// Reads the transfer-syntax parameter, quoted or not, from a content type or from a whole header
// block. For example, "multipart/related; transfer-syntax=1.2.840.10008.1.2.1; boundary=b" gives
// 1.2.840.10008.1.2.1. The result is null when the parameter is absent.
QString readTransferSyntaxFromContentType(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("transfer-syntax\\s*=\\s*\"?([^\";\\s]+)\"?"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return QString();
    return match.captured(1).trimmed();
}

// The frame of a WADO-RS reply: the first part of a multipart/related body (the
// boundary taken from the body's first line), or the whole body when it is not one.
ImageFrame frameFromResponse(const QString& imageId, const data::network::core::WadorsResponse& response)
{
    ImageFrame frame;
    frame.imageId = imageId;
    frame.transferSyntaxUid = readTransferSyntaxFromContentType(response.contentType);

    const QByteArray& body = response.body;
    // The whole body is the starting value, so each early return below hands it on unsplit when
    // the multipart framing is absent or incomplete.
    frame.pixelData = body;
    if (!body.startsWith("--"))
        return frame;
    // Traced on "--b\r\nContent-Type: x\r\n\r\nDATA\r\n--b--": lineEnd is 3, headersStart 5,
    // headersEnd 20 and dataStart 24. The next "\r\n--b" is found at 28, which leaves the four
    // bytes DATA.
    const qsizetype lineEnd = body.indexOf("\r\n");
    if (lineEnd <= 0)
        return frame;
    const QByteArray boundaryLine = body.left(lineEnd);
    const qsizetype headersStart = lineEnd + 2;
    const qsizetype headersEnd = body.indexOf("\r\n\r\n", headersStart);
    if (headersEnd < 0)
        return frame;

    const QString headers = QString::fromLatin1(body.mid(headersStart, headersEnd - headersStart));
    const QString partSyntax = readTransferSyntaxFromContentType(headers);
    // The part's own header describes the bytes being returned, so its syntax takes precedence
    // over the one in the response's content type.
    if (!partSyntax.isEmpty())
        frame.transferSyntaxUid = partSyntax;

    const qsizetype dataStart = headersEnd + 4;
    // The line break before the boundary belongs to the delimiter, so it is part of the search.
    // The closing "--b--" begins with the same text as "--b" and is found too; with no further
    // boundary the data runs to the end of the body.
    qsizetype dataEnd = body.indexOf(QByteArray("\r\n") + boundaryLine, dataStart);
    if (dataEnd < 0)
        dataEnd = body.size();
    QByteArray data = body.mid(dataStart, dataEnd - dataStart);
    if (data.endsWith("\r\n"))
        data.chop(2);
    frame.pixelData = data;
    return frame;
}

// Prepares the request as a closure and leaves it to the gate when to run it, so nothing is sent
// while the id waits. The promise is shared because std::function needs a copyable closure.
std::shared_ptr<ImageLoadObject> createWadorsImageLoadObject(const QString& imageId, ImageRequestIntent intent)
{
    auto promise = std::make_shared<QPromise<ImageFrame>>();
    promise->start();
    const QFuture<ImageFrame> future = promise->future();
    const QString urlText = imageId.mid(kWadorsPrefix.size());

    auto start = [promise, imageId, urlText]() {
        // Completed exactly once, by whichever step ends the request first.
        auto done = std::make_shared<std::atomic_bool>(false);
        auto fail = [promise, done](const QString& message) {
            // exchange returns the previous value, so only the first step to end the request
            // completes the promise and gives back the slot. The success path below makes the same
            // test.
            if (done->exchange(true))
                return;
            promise->setException(makeError(message));
            promise->finish();
            WadorsRequestGate::instance().onRequestFinished();
        };
        QFuture<data::network::core::WadorsResponse> reply =
            data::network::core::WadorsClient::instance().getFrame(QUrl(urlText, QUrl::TolerantMode));
        // The reply ends on the GUI thread, maybe while this runs on another: its end is watched
        // there, not followed by a continuation.
        common::utils::whenFinished(reply, QCoreApplication::instance(), [reply, promise, imageId, done, fail] {
            try {
                // The captured future is const inside this lambda, so the wait goes through a
                // copy, which shares the same state. The reply has already ended, so this does not
                // block.
                QFuture<data::network::core::WadorsResponse>(reply).waitForFinished(); // rethrows its failure
                if (reply.isCanceled() || reply.resultCount() < 1) {
                    fail(QStringLiteral("请求影像失败: 请求已取消"));
                    return;
                }
                ImageFrame frame = frameFromResponse(imageId, reply.result());
                if (done->exchange(true))
                    return;
                promise->addResult(std::move(frame));
                promise->finish();
                WadorsRequestGate::instance().onRequestFinished();
            } catch (const std::exception& e) {
                fail(QString::fromUtf8(e.what()));
            } catch (...) {
                fail(QStringLiteral("请求影像失败: 未知错误"));
            }
        });
    };

    // The served future can differ from this call's own: when the id is already waiting, it is
    // that earlier request's future, and the promise made above is never completed.
    const QFuture<ImageFrame> served =
        WadorsRequestGate::instance().admit(imageId, requestPriority(intent), std::move(start), future);
    return std::make_shared<ImageLoadObject>(ImageLoadObject{served});
}

// Writes a DICOMweb frame to the disk frame cache once its load delivers it.
void persistWadorsImageToDisk(const QString& imageId, const std::shared_ptr<ImageLoadObject>& loadObject)
{
    // Other ids are not copied to disk.
    if (!isWadorsImageId(imageId) || !loadObject)
        return;
    auto* watcher = new QFutureWatcher<ImageFrame>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher]() {
        try {
            const ImageFrame frame = data::dicom::futures::takeResult(watcher->future());
            if (isWadorsImageId(frame.imageId))
                data::dicom::cache::DiskCache::instance().putImage(frame);
        } catch (...) {
            // A failed load writes nothing; a failed write only costs a later request.
        }
        watcher->deleteLater();
    });
    watcher->setFuture(loadObject->future);
}

// ---- registry -----------------------------------------------------------------

std::shared_ptr<ImageLoadObject> failedLoadObject(const QString& message)
{
    return std::make_shared<ImageLoadObject>(ImageLoadObject{makeFailedFuture(message)});
}

void ensureDefaultImageLoadersRegistered()
{
    // The defaults are inserted once, by the first load. They replace entries already made for the
    // same schemes and the fallback loader, so a custom replacement has to be registered after
    // that.
    static bool initialized = false;
    if (initialized)
        return;
    QHash<QString, ImageLoader>& loaders = imageLoaders();
    loaders.insert(QStringLiteral("local"),
                   [](const QString& imageId, ImageRequestIntent) { return createLocalImageLoadObject(imageId); });
    loaders.insert(QStringLiteral("wadors"), [](const QString& imageId, ImageRequestIntent intent) {
        return createWadorsImageLoadObject(imageId, intent);
    });
    // When no file loader is supplied, "wadouri" stays unregistered and such ids fall to the
    // unknown loader, which answers with a failed future.
    if (ImageLoader fileLoader = data::dicom::wadouri::createFileImageLoader())
        loaders.insert(QStringLiteral("wadouri"), std::move(fileLoader));
    unknownImageLoader() = [](const QString& imageId, ImageRequestIntent intent) {
        if (imageId.startsWith(kLocalPrefix))
            return createLocalImageLoadObject(imageId);
        if (isWadorsImageId(imageId))
            return createWadorsImageLoadObject(imageId, intent);
        return failedLoadObject(QStringLiteral("不支持的 imageId 前缀"));
    };
    initialized = true;
}

std::shared_ptr<ImageLoadObject> loadImageFromImageLoader(const QString& imageId, ImageRequestIntent intent)
{
    // Looked up here as well because loadImage comes straight to this point; it then shares a
    // running load instead of starting a second one. The new request may still raise that load's
    // priority.
    if (std::shared_ptr<ImageLoadObject> running = data::dicom::cache::Cache::instance().getImageLoadObject(imageId)) {
        promoteImageRequestPriority(imageId, intent);
        return running;
    }
    const QString scheme = imageId.section(QLatin1Char(':'), 0, 0);
    const auto it = imageLoaders().constFind(scheme);
    const ImageLoader loader = it != imageLoaders().constEnd() ? *it : unknownImageLoader();
    if (!loader)
        throw std::runtime_error(QStringLiteral("未注册 imageLoader，scheme=%1").arg(scheme).toStdString());
    return loader(imageId, intent);
}

} // namespace

// Adds a loader or replaces the scheme's present one. Empty schemes and empty loaders are ignored,
// so an entry found in the table can be called.
void registerImageLoader(const QString& scheme, const ImageLoader& loader)
{
    if (scheme.isEmpty() || !loader)
        return;
    imageLoaders().insert(scheme, loader);
}

void registerUnknownImageLoader(const ImageLoader& loader)
{
    if (!loader)
        return;
    unknownImageLoader() = loader;
}

namespace {

// What loadAndCacheImage finds for an id: a load in flight (new or shared), or a future that has
// already ended (a stored frame or a failure).
struct FoundImage {
    // Null when ended holds the answer; callers test this pointer to decide which of the two
    // members to use.
    std::shared_ptr<ImageLoadObject> load;
    QFuture<ImageFrame> ended;
};

// The lookups go from cheapest to dearest, and the first hit ends the search. The result never
// carries an exception derived from std::exception to the caller: such errors become an ended,
// failed future.
FoundImage findOrStartImageLoad(const QString& imageId, ImageRequestIntent intent)
{
    ensureDefaultImageLoadersRegistered();
    if (imageId.isEmpty())
        return {nullptr, makeFailedFuture(QStringLiteral("loadAndCacheImage: imageId 不能为空"))};

    data::dicom::cache::Cache& cache = data::dicom::cache::Cache::instance();
    if (std::optional<ImageFrame> frame = cache.getImage(imageId))
        return {nullptr, makeFinishedFuture(*frame)};
    if (std::shared_ptr<ImageLoadObject> running = cache.getImageLoadObject(imageId)) {
        promoteImageRequestPriority(imageId, intent);
        return {running, {}};
    }
    if (isWadorsImageId(imageId)) {
        if (std::optional<ImageFrame> frame = data::dicom::cache::DiskCache::instance().getImage(imageId)) {
            // Copied into the memory cache so that the next request for the id can be answered
            // there without reading the disk.
            cache.putImageSync(imageId, *frame);
            return {nullptr, makeFinishedFuture(*frame)};
        }
    }

    try {
        const std::shared_ptr<ImageLoadObject> loadObject = loadImageFromImageLoader(imageId, intent);
        if (!loadObject)
            return {nullptr, makeFailedFuture(QStringLiteral("loadAndCacheImage: 创建加载对象失败"))};
        // Recorded while it runs, so every later request for the id shares it.
        cache.putImageLoadObject(imageId, loadObject);
        persistWadorsImageToDisk(imageId, loadObject);
        return {loadObject, {}};
    } catch (const std::exception& e) {
        return {nullptr, makeFailedFuture(QStringLiteral("loadAndCacheImage: %1").arg(QString::fromUtf8(e.what())))};
    }
}

} // namespace

QFuture<ImageFrame> loadAndCacheImage(const QString& imageId, ImageRequestIntent intent)
{
    const FoundImage found = findOrStartImageLoad(imageId, intent);
    // A load in flight may be shared, so it is forwarded; an ended future was made for this call
    // alone and can be returned directly.
    return found.load ? forwardImageFuture(found.load->future) : found.ended;
}

// Hands the ended future to onRead instead of returning one. With a stored frame or an early
// failure, onRead runs before this call returns; otherwise it runs when the load reports. The
// future may hold a failure, so onRead must be ready for its result to throw.
void loadAndCacheImage(const QString& imageId, ImageRequestIntent intent,
                       const data::dicom::cache::FrameReadListeners::Listener& onRead)
{
    const FoundImage found = findOrStartImageLoad(imageId, intent);
    if (!found.load) {
        onRead(found.ended);
        return;
    }
    if (found.load->whenRead) {
        // A load that offers its own listener list is used through it, and no watcher or event
        // loop is needed on this thread.
        found.load->whenRead->add(onRead);
        return;
    }
    // A watcher, not a continuation: the load's future may be finishing on another thread.
    auto* watcher = new QFutureWatcher<ImageFrame>();
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, onRead]() {
        onRead(watcher->future());
        watcher->deleteLater();
    });
    watcher->setFuture(found.load->future);
}

// True for ids that name a local file, whose frame can be read again after it is dropped. DICOMweb
// ids give false because fetching them again may need a network request.
bool isReReadableImageId(const QString& imageId)
{
    if (imageId.startsWith(kLocalPrefix))
        return true;
    return imageId.startsWith(QLatin1String("wadouri:"))
        && !data::dicom::wadouri::parseImageId(imageId).filePath.isEmpty();
}

// Lets go of a frame only when it can be read back from a file; for other ids the call does
// nothing.
void releaseDecodedFrame(const QString& imageId)
{
    if (!isReReadableImageId(imageId))
        return;
    data::dicom::cache::Cache::instance().releaseFrame(imageId);
    // A "local:" id parses to an empty url and stops here. For a file id the key is the url
    // without its frame item, so frames 1 and 5 of a file name the same data set.
    if (const QString url = data::dicom::wadouri::parseImageId(imageId).url; !url.isEmpty())
        data::dicom::wadouri::DataSetCacheManager::instance().releaseSingleFramePixels(url);
}

// Unlike loadAndCacheImage, this neither looks for a stored frame nor records the load it starts,
// though it does join one already recorded.
QFuture<ImageFrame> loadImage(const QString& imageId, ImageRequestIntent intent)
{
    ensureDefaultImageLoadersRegistered();
    if (imageId.isEmpty())
        return makeFailedFuture(QStringLiteral("loadImage: imageId 不能为空"));
    try {
        const std::shared_ptr<ImageLoadObject> loadObject = loadImageFromImageLoader(imageId, intent);
        if (!loadObject)
            return makeFailedFuture(QStringLiteral("loadImage: 创建加载对象失败"));
        return forwardImageFuture(loadObject->future);
    } catch (const std::exception& e) {
        return makeFailedFuture(QStringLiteral("loadImage: %1").arg(QString::fromUtf8(e.what())));
    }
}

void promoteImageRequestPriority(const QString& imageId, ImageRequestIntent intent)
{
    // Only DICOMweb requests wait in the gate, so for other ids there is no priority to change.
    if (!isWadorsImageId(imageId))
        return;
    WadorsRequestGate::instance().promote(imageId, requestPriority(intent));
}

} // namespace data::dicom::loaders
