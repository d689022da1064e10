// Background work of the library: the SUV scaling rebuild with the cache eviction it calls
// for, series thumbnails and the full prefetch with its caching progress.

#include "app/standalone/controllers/standalone_app_controller.h"

#include "app/startup_trace.h"

#include "common/utils/pool_tasks.h"
#include "data/dicom/frame_records.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/image_loader.h"
#include "render/cache/volume_input.h"
#include "render/core/load_image_to_qimage_feature.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/user_input_watch.h"
#include "render/tools/stateManagement/annotation_state.h"
#include "services/metadata_service.h"
#include "services/standalone_setting_service.h"
#include "ui/center_view_panel.h"
#include "ui/standalone_left_panel.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <memory>

namespace app::standalone::controllers {

using services::models::DisplaySet;
using services::models::StudyDisplaySetGroup;

bool isPtOrNmDisplaySet(const DisplaySet& displaySet)
{
    const QString modality = displaySet.modality.trimmed().toUpper();
    return modality == QLatin1String("PT") || modality == QLatin1String("NM");
}

namespace {

// Runs handler on guard's (the GUI) thread once the future has finished, with a result, a failure
// or cancelled, unless guard is gone by then. Watched rather than continued: a continuation
// attached while the future is being finished on the pool can run twice in Qt 6.4.
template <typename T>
void whenFinishedOnGui(QFuture<T> future, const QPointer<QObject>& guard,
                       std::function<void(const QFuture<T>&)> handler)
{
    if (!guard)
        return;
    common::utils::whenFinished(future, guard.data(), [future, handler = std::move(handler)] { handler(future); });
}

constexpr std::int64_t kFallbackImageBytes = 512 * 512 * 4;

struct DisplaySetPrefetchState {
    QString key;
    int total = 0;
    int completed = 0;
    // The series' slots laid out in a block shaped as its volume (layOutSeriesSlots), held until
    // every load of the series has ended: the slices decoded into it hold it then.
    std::shared_ptr<const void> slotsHolder;
};

// Counts one finished load of a series and reports its percentage.
void countPrefetchedImage(const QPointer<StandaloneLeftPanel>& left, DisplaySetPrefetchState& state)
{
    if (!left)
        return;
    state.completed = std::min(state.completed + 1, state.total);
    if (state.completed == state.total)
        state.slotsHolder.reset();
    const int percent = state.total <= 0 ? 100 : static_cast<int>(qint64(state.completed) * 100 / state.total);
    left->updateDisplaySetCachedProgress(state.key, percent);
    if (state.completed == state.total)
        app::traceStartup("series-cached");
}

} // namespace

// ---- scaling rebuild -----------------------------------------------------------------------------

void StandaloneAppController::rebuildStandaloneScalingAndInvalidate(const std::optional<QSet<QString>>& seriesInstanceUids)
{
    const QList<StudyDisplaySetGroup> groups = studyDisplaySetGroups;
    // The rebuild reads every PET file of its series: on the pool, never on the GUI thread, and
    // one rebuild at a time in call order, so a later library never loses to an earlier one.
    auto evicted = std::make_shared<QPromise<void>>();
    evicted->start();
    const QFuture<void> previous = scalingRebuildTail;
    scalingRebuildTail = evicted->future();
    QFuture<QSet<QString>> rebuilt = common::utils::thenOnPool(previous, [groups, seriesInstanceUids] {
        return services::MetaDataService::instance().rebuildStandaloneScaling(groups, seriesInstanceUids);
    });
    whenFinishedOnGui<QSet<QString>>(rebuilt, QPointer<QObject>(this),
                                     [this, groups, evicted](const QFuture<QSet<QString>>& finished) {
                                         try {
                                             evictRecomputedScalingSeries(groups, finished.result());
                                         } catch (...) {
                                             // A failed rebuild leaves the old factors; nothing to evict.
                                         }
                                         evicted->finish();
                                     });
}

void StandaloneAppController::evictRecomputedScalingSeries(const QList<StudyDisplaySetGroup>& groups,
                                                           const QSet<QString>& recomputedSeries)
{
    // What the provider recomputed is what carries stale values: the provider keys series by
    // their trimmed UID.
    QList<QString> imageIds;
    QList<QString> volumeIds;
    for (const StudyDisplaySetGroup& group : groups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            const QString key = displaySet.seriesInstanceUid.trimmed();
            if (key.isEmpty() || !recomputedSeries.contains(key))
                continue;
            imageIds.append(displaySet.imageIds);
            volumeIds.append(render::cache::seriesVolumeId(displaySet.seriesInstanceUid));
        }
    }
    if (imageIds.isEmpty())
        return;
    render::cache::IImageCache::instance().removeImages(imageIds);
    render::cache::IImageVolumeCache::instance().removeVolumes(volumeIds);

    QSet<QString> evicted;
    for (const QString& imageId : imageIds) {
        if (!imageId.isEmpty())
            evicted.insert(imageId);
    }
    for (const std::shared_ptr<render::tools::stateManagement::Annotation>& annotation :
         render::tools::stateManagement::getAllAnnotations()) {
        if (!annotation)
            continue;
        const QString& imageId = annotation->referencedImageId;
        if (!evicted.contains(imageId))
            continue;
        annotation->cachedStats.remove(QStringLiteral("imageId:%1").arg(imageId));
        render::tools::stateManagement::invalidateAnnotation(annotation);
    }

    // Cells showing an evicted series load their images again, with the new factors. A cell
    // whose list of images is unchanged (an import already handed it the new list) keeps what it
    // drew unless told to draw again: it would go on showing the old values.
    if (CenterViewPanel* center = mainWindow.centerViewPanel()) {
        for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
            for (const DisplaySet& displaySet : group.displaySets) {
                if (displaySet.imageIds.isEmpty() || !recomputedSeries.contains(displaySet.seriesInstanceUid.trimmed()))
                    continue;
                center->updateDefaultViewportFrameManifestBySeriesId(displaySet.seriesInstanceUid, displaySet.imageIds);
                for (const QString& viewportId : center->getDefaultModeViewportIdsBySeriesId(displaySet.seriesInstanceUid)) {
                    StackViewport* viewport = RenderingEngine::instance()->getStackViewport(viewportId);
                    if (viewport && evicted.contains(viewport->getRenderedImageId()))
                        viewport->render();
                }
            }
        }
    }
}

void StandaloneAppController::runAfterScalingRebuild(std::function<void()> step)
{
    auto done = std::make_shared<QPromise<void>>();
    done->start();
    const QFuture<void> previous = scalingRebuildTail;
    scalingRebuildTail = done->future();
    whenFinishedOnGui<void>(previous, QPointer<QObject>(this), [step = std::move(step), done](const QFuture<void>&) {
        step();
        done->finish();
    });
}

// ---- library background tasks ------------------------------------------------------------------

void StandaloneAppController::startDisplaySetListBackgroundTasks(const std::optional<QSet<QString>>& seriesInstanceUids)
{
    if (seriesInstanceUids && seriesInstanceUids->isEmpty())
        return;
    startDisplaySetThumbnailRender(seriesInstanceUids);
    startDisplaySetFullPrefetch(seriesInstanceUids);
}

void StandaloneAppController::startChangedSeriesBackgroundTasks(const QSet<QString>& changedSeriesInstanceUids)
{
    // A changed PET series is decoded only once its new factors exist; the others at once.
    QSet<QString> now;
    QSet<QString> afterRebuild;
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (!changedSeriesInstanceUids.contains(displaySet.seriesInstanceUid))
                continue;
            if (displaySet.modality == QLatin1String("PT"))
                afterRebuild.insert(displaySet.seriesInstanceUid);
            else
                now.insert(displaySet.seriesInstanceUid);
        }
    }
    startDisplaySetListBackgroundTasks(now);
    if (!afterRebuild.isEmpty())
        runAfterScalingRebuild([this, afterRebuild] { startDisplaySetListBackgroundTasks(afterRebuild); });
}

// ---- thumbnails ----------------------------------------------------------------------------------

QString StandaloneAppController::previewImageIdForDisplaySet(const DisplaySet& displaySet)
{
    if (displaySet.imageIds.isEmpty())
        return {};
    return displaySet.imageIds.at(displaySet.imageIds.size() / 2);
}

void StandaloneAppController::startDisplaySetThumbnailRender(const std::optional<QSet<QString>>& seriesInstanceUids)
{
    QList<DisplaySet> queue;
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (seriesInstanceUids && !seriesInstanceUids->contains(displaySet.seriesInstanceUid))
                continue;
            queue.append(displaySet);
        }
    }
    startThumbnailQueue(std::move(queue));
}

void StandaloneAppController::startPtNmThumbnailRender()
{
    QList<DisplaySet> queue;
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (isPtOrNmDisplaySet(displaySet))
                queue.append(displaySet);
        }
    }
    startThumbnailQueue(std::move(queue));
}

namespace {
bool& thumbnailsRendered()
{
    static bool rendered = true;
    return rendered;
}
} // namespace

void StandaloneAppController::updateThumbnailsForTesting(bool rendered)
{
    thumbnailsRendered() = rendered;
}

void StandaloneAppController::startThumbnailQueue(QList<DisplaySet> displaySets)
{
    StandaloneLeftPanel* left = mainWindow.leftPanel();
    if (!left || !thumbnailsRendered())
        return;
    if (!thumbnailRenderer)
        thumbnailRenderer = std::make_unique<render::core::LoadImageToQImageFeature>(left);

    struct Queue {
        explicit Queue(std::shared_ptr<int> running)
            : running(std::move(running))
        {
            ++*this->running;
        }
        ~Queue() { --*running; }
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;
        std::shared_ptr<int> running;
        QList<DisplaySet> entries;
        qsizetype next = 0;
        std::function<void()> step;
    };
    auto queue = std::make_shared<Queue>(thumbnailQueuesRunning);
    for (DisplaySet& displaySet : displaySets) {
        if (displaySet.seriesInstanceUid.isEmpty() || displaySet.imageIds.isEmpty()
            || previewImageIdForDisplaySet(displaySet).isEmpty())
            continue;
        queue->entries.append(std::move(displaySet));
    }
    std::weak_ptr<Queue> weakQueue = queue;
    // One start every 16 ms, and no start while the renders in flight are at their cap: each
    // holds an offscreen viewport with its own GL context, whose set-up and first frame take the GUI
    // thread; one at a time leaves the thread to a click meanwhile.
    queue->step = [this, weakQueue] {
        const std::shared_ptr<Queue> queue = weakQueue.lock();
        StandaloneLeftPanel* left = mainWindow.leftPanel();
        // Without a pending timer call the queue has no owner left and ends.
        if (!queue || !left || queue->next >= queue->entries.size())
            return;
        // A thumbnail's offscreen render costs the GUI thread a GL context and its shaders: none
        // starts while the image a cell is to show is still loading, which would wait behind it,
        // nor while a view holds the prefetch back for a volume (its load would pass the volume's
        // slices), nor while a hand is on the mouse or the keyboard (a click would wait behind it).
        if (*thumbnailRendersInFlight < kMaxThumbnailRendersInFlight && !render::cache::isShownImageLoading()
            && !render::cache::areBackgroundLoadsPaused() && !render::core::isUserInputRecent())
            renderDisplaySetThumbnail(queue->entries.at(queue->next++));
        // The pending timer keeps the queue alive.
        QTimer::singleShot(16, Qt::PreciseTimer, left, [queue] {
            const std::function<void()> step = queue->step;
            step();
        });
    };
    // The step is owned by the queue and the queue by its pending timer call.
    const std::function<void()> first = queue->step;
    first();
}

void StandaloneAppController::renderDisplaySetThumbnail(const DisplaySet& displaySet)
{
    StandaloneLeftPanel* left = mainWindow.leftPanel();
    if (!thumbnailRenderer || !left)
        return;
    const QString listKey = displaySetListKey(displaySet);
    const QString imageId = previewImageIdForDisplaySet(displaySet);
    if (listKey.isEmpty() || imageId.isEmpty())
        return;
    const bool invert = isPtOrNmDisplaySet(displaySet) && services::SettingService::instance().defaultInvertForPtNm();
    std::shared_ptr<int> inFlight = thumbnailRendersInFlight;
    ++*inFlight;
    QPointer<StandaloneLeftPanel> guardedLeft = left;
    thumbnailRenderer->requestImage(
        imageId,
        [guardedLeft, listKey, inFlight](const QImage& image) {
            --*inFlight;
            if (guardedLeft && !image.isNull())
                guardedLeft->updateDisplaySetImage(listKey, image);
        },
        invert);
}

// ---- full prefetch -------------------------------------------------------------------------------

namespace {

struct PlannedPrefetch {
    std::shared_ptr<DisplaySetPrefetchState> state;
    QList<QString> imageIds;
};

// What is left to queue of one prefetch. A library holds tens of thousands of images, and
// queueing one costs a future and its continuations on the GUI thread: the series go into one
// decode batch part by part, a few hundred images per turn of the event loop, in library order.
struct PrefetchFeed {
    render::cache::ImageLoadBatch batch{data::dicom::loaders::ImageRequestIntent::Background};
    QPointer<StandaloneLeftPanel> left;
    QList<PlannedPrefetch> series;
    qsizetype nextSeries = 0;
    qsizetype nextImage = 0;
    bool partScheduled = false;
    bool firstPartQueued = false;
    // The next series to lay out, and whether a layout runs.
    qsizetype nextLayout = 0;
    bool layoutRunning = false;
    int imagesPerPart = StandaloneAppController::kPrefetchImagesPerPart;
    // The feed stops when the controller's generation moves past its own.
    std::shared_ptr<quint64> generationSource;
    quint64 generation = 0;
    // Rides on the first image's chain and learns its decoded size; holds the feed until then.
    std::function<void(std::int64_t)> probe;
    std::function<void(const QList<QString>&)> onPartQueued;

    bool isLive() const { return left && *generationSource == generation; }
};

void queuePrefetchPart(const std::shared_ptr<PrefetchFeed>& feed);

void scheduleNextPrefetchPart(const std::shared_ptr<PrefetchFeed>& feed)
{
    if (feed->partScheduled || !feed->isLive() || feed->nextSeries >= feed->series.size())
        return;
    feed->partScheduled = true;
    QTimer::singleShot(0, feed->left.data(), [feed] { queuePrefetchPart(feed); });
}

// Lays out the series' slots, one series after another in library order, each once the one before
// is laid out: its slices then go straight into their places in a block shaped as its volume, and a
// volume of the series later needs no copy into fresh memory. Loads that start before their series
// is laid out decode into memory of their own, as do the slices of a series that does not stack
// plainly.
void layOutNextSeries(const std::shared_ptr<PrefetchFeed>& feed)
{
    if (feed->layoutRunning || feed->nextLayout >= feed->series.size() || !feed->isLive())
        return;
    const PlannedPrefetch& entry = feed->series.at(feed->nextLayout++);
    feed->layoutRunning = true;
    // At the library prefetch's intent: its header reads pass the prefetch's decodes, so most of a
    // series' slices go straight into their slots (the few decoded before are copied when a volume is
    // asked for), and wait for a shown series' and a volume's work, which a user waits for. One
    // layout runs at a time, one series after another.
    whenFinishedOnGui<std::shared_ptr<const void>>(
        render::cache::layOutSeriesSlots(entry.imageIds, data::dicom::loaders::ImageRequestIntent::Background),
        QPointer<QObject>(feed->left.data()),
        [feed, state = entry.state](const QFuture<std::shared_ptr<const void>>& finished) {
            if (state->completed < state->total && !finished.isCanceled() && finished.resultCount() > 0)
                state->slotsHolder = finished.result();
            feed->layoutRunning = false;
            layOutNextSeries(feed);
        });
}

void queuePrefetchPart(const std::shared_ptr<PrefetchFeed>& feed)
{
    feed->partScheduled = false;
    if (!feed->isLive())
        return;
    QList<QString> imageIds;
    QList<std::shared_ptr<DisplaySetPrefetchState>> owners;
    while (imageIds.size() < feed->imagesPerPart && feed->nextSeries < feed->series.size()) {
        const PlannedPrefetch& entry = feed->series.at(feed->nextSeries);
        if (feed->nextImage == 0)
            feed->left->updateDisplaySetCachedProgress(entry.state->key, 0);
        imageIds.append(entry.imageIds.at(feed->nextImage));
        owners.append(entry.state);
        if (++feed->nextImage >= entry.imageIds.size()) {
            ++feed->nextSeries;
            feed->nextImage = 0;
        }
    }
    const QList<QFuture<render::cache::IImage>> futures = feed->batch.append(imageIds);
    layOutNextSeries(feed);
    const QPointer<StandaloneLeftPanel> left = feed->left;
    for (qsizetype i = 0; i < futures.size() && i < owners.size(); ++i) {
        // Each image counts for the series it was queued for.
        const std::shared_ptr<DisplaySetPrefetchState> state = owners.at(i);
        std::function<void(std::int64_t)> sized;
        if (i == 0 && !feed->firstPartQueued)
            sized = feed->probe;
        // A load that ends cancelled is finished as well: the row must not stay below 100.
        whenFinishedOnGui<render::cache::IImage>(
            futures.at(i), QPointer<QObject>(left.data()),
            [left, state, sized](const QFuture<render::cache::IImage>& finished) {
                countPrefetchedImage(left, *state);
                if (!sized)
                    return;
                std::int64_t bytes = kFallbackImageBytes;
                try {
                    if (!finished.isCanceled() && finished.resultCount() > 0)
                        bytes = finished.result().sizeInBytes;
                } catch (...) {
                    // A failed load: sized by the fallback.
                }
                sized(bytes);
            });
    }
    feed->firstPartQueued = true;
    // From here on the first image's chain holds the probe, and the probe the feed.
    feed->probe = nullptr;
    if (feed->onPartQueued)
        feed->onPartQueued(imageIds);
    scheduleNextPrefetchPart(feed);
}

} // namespace

void StandaloneAppController::updatePrefetchPartsForTesting(int imagesPerPart,
                                                            std::function<void(const QList<QString>&)> onPartQueued)
{
    prefetchImagesPerPart = std::max(imagesPerPart, 1);
    prefetchPartObserver = std::move(onPartQueued);
}

void StandaloneAppController::startDisplaySetFullPrefetch(const std::optional<QSet<QString>>& seriesInstanceUids)
{
    StandaloneLeftPanel* left = mainWindow.leftPanel();
    if (!left)
        return;
    // The whole library again: what an earlier prefetch has still to queue is queued by this one.
    if (!seriesInstanceUids)
        ++*prefetchGeneration;

    QList<PlannedPrefetch> planned;
    for (const StudyDisplaySetGroup& group : studyDisplaySetGroups) {
        for (const DisplaySet& displaySet : group.displaySets) {
            if (seriesInstanceUids
                && (displaySet.seriesInstanceUid.isEmpty() || !seriesInstanceUids->contains(displaySet.seriesInstanceUid)))
                continue;
            const QString key = displaySetListKey(displaySet);
            if (key.isEmpty())
                continue;
            if (displaySet.imageIds.isEmpty()) {
                left->updateDisplaySetCachedProgress(key, 100);
                continue;
            }
            auto state = std::make_shared<DisplaySetPrefetchState>();
            state->key = key;
            state->total = static_cast<int>(displaySet.imageIds.size());
            planned.append({std::move(state), displaySet.imageIds});
        }
    }
    if (planned.isEmpty())
        return;

    auto feed = std::make_shared<PrefetchFeed>();
    feed->left = left;
    feed->imagesPerPart = prefetchImagesPerPart;
    feed->generationSource = prefetchGeneration;
    feed->generation = *prefetchGeneration;
    feed->onPartQueued = prefetchPartObserver;
    feed->series.append(planned.takeFirst());

    // The first image tells the size of a decoded image; the other series then follow, in
    // library order, while their estimate fits into half of the image cache, so the prefetch
    // never evicts what it (or the shown series) decoded a moment before. What does not fit
    // gets no progress report.
    if (!planned.isEmpty()) {
        const std::int64_t budget = render::cache::IImageCache::instance().getMaxCacheSize() / 2;
        const qsizetype firstCount = feed->series.first().imageIds.size();
        feed->probe = [feed, rest = std::move(planned), budget, firstCount](std::int64_t perImage) {
            if (!feed->isLive())
                return;
            perImage = std::max<std::int64_t>(perImage, 1);
            std::int64_t committed = perImage * firstCount;
            for (const PlannedPrefetch& entry : rest) {
                const std::int64_t estimate = perImage * entry.imageIds.size();
                if (committed + estimate > budget)
                    break;
                committed += estimate;
                feed->series.append(entry);
            }
            scheduleNextPrefetchPart(feed);
        };
    }
    queuePrefetchPart(feed);
}

} // namespace app::standalone::controllers
