#pragma once

#include "data/dicom/frame_records.h"
#include "render/cache/frame_decoder.h"
#include "render/cache/iimage.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace render::cache {

// Display images through the one process-wide decode queue: at most six loads run at
// once; waiting loads go by intent priority, then newest batch, then position in the
// batch; a request for an id already waiting or loading follows that load. A started
// load answers from the image cache, joins a running decode, or reads the frame and
// decodes it on the work pool. Failures arrive inside the futures as
// std::runtime_error, the same object for every requester of the failed load.
//
// Call from the GUI thread: the futures complete through its event loop, so none is
// finished on return except the failure of an empty id.
QFuture<IImage> loadAndCacheIImage(const QString& imageId, data::dicom::loaders::ImageRequestIntent intent);

// One batch: exactly one future per input id, in input order, duplicates and empty
// ids included.
QList<QFuture<IImage>> loadAndCacheIImages(const QList<QString>& imageIds,
                                           data::dicom::loaders::ImageRequestIntent intent);

// The same for a caller that drops the futures (a prefetch): the loads are queued alike, with
// no future handed over per id, so the GUI thread has no outcome of its own to deliver for them.
void queueIImageLoads(const QList<QString>& imageIds, data::dicom::loaders::ImageRequestIntent intent);

// The same, for a volume build: a load this batch starts decodes its image into the
// slot targetFor gives for its id (a load joined or answered from the cache does not).
using SliceTargetFor = std::function<std::optional<SliceTarget>(const QString& imageId)>;
QList<QFuture<IImage>> loadAndCacheIImages(const QList<QString>& imageIds,
                                           data::dicom::loaders::ImageRequestIntent intent,
                                           const SliceTargetFor& targetFor);

// Whether an image asked for at the shown image's intent is waiting for a slot or loading, or a
// view still waits for one to be drawn (ShownImageWait). GUI-thread work that can wait
// (thumbnails) holds back meanwhile, so the shown image is drawn first.
bool isShownImageLoading();

// Held by a view from its request of the image it is to show until it has drawn it: the load
// ends before the image has been handed over to the view and drawn, which takes the GUI thread
// too. Any thread; movable, not copyable.
class ShownImageWait {
public:
    ShownImageWait();
    ~ShownImageWait();
    ShownImageWait(ShownImageWait&& other) noexcept;
    ShownImageWait& operator=(ShownImageWait&& other) noexcept;
    ShownImageWait(const ShownImageWait&) = delete;
    ShownImageWait& operator=(const ShownImageWait&) = delete;

private:
    bool held = true;
};

// While one lives, no load of the lowest intent (the library prefetch) starts: work a user waits for
// (a volume to show) has the cores, and the fresh memory a decode takes, to itself. Loads already
// started run to their end; the waiting ones start once the last pause is gone. Made and dropped on
// the GUI thread; movable, not copyable.
class BackgroundLoadPause {
public:
    BackgroundLoadPause();
    ~BackgroundLoadPause();
    BackgroundLoadPause(BackgroundLoadPause&& other) noexcept;
    BackgroundLoadPause& operator=(BackgroundLoadPause&& other) noexcept;
    BackgroundLoadPause(const BackgroundLoadPause&) = delete;
    BackgroundLoadPause& operator=(const BackgroundLoadPause&) = delete;

private:
    bool held = true;
};

// Whether a BackgroundLoadPause lives: other work that can wait (thumbnails) holds back as well.
bool areBackgroundLoadsPaused();

// Work of the library prefetch that is not a load (laying a series out) holds back too: while a pause
// lives `resume` is kept and runs, on the thread that drops the last pause, once it is gone (true);
// with no pause nothing is kept and the caller goes on (false).
bool deferWhileBackgroundLoadsPaused(std::function<void()> resume);

// Cancels every load still waiting for a slot (a cancelled future, as a load that ends cancelled);
// loads already started run to their end. For the quit: nothing queued outlives the window.
void cancelWaitingImageLoads();

// One batch queued in parts, each part on a later turn of the event loop, so that no turn of the
// GUI thread queues tens of thousands of loads: a part waits behind the parts queued before it,
// as if the whole batch had been queued at once, and a batch asked for after this one was made
// goes ahead of all its parts. GUI thread only, like loadAndCacheIImages.
class ImageLoadBatch {
public:
    explicit ImageLoadBatch(data::dicom::loaders::ImageRequestIntent intent);
    // Exactly one future per input id, in input order.
    QList<QFuture<IImage>> append(const QList<QString>& imageIds);

private:
    data::dicom::loaders::ImageRequestIntent intent;
    quint64 requestSeq = 0;
    int nextIndex = 0;
};

} // namespace render::cache
