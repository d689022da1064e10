/*
 * Keeps segmentations with their label-map voxels and contour annotation UIDs, the color tables,
 * and the representations shown in each viewport. A typical mutator looks up the record by
 * segmentation id, returns false on bad input, edits the record and what depends on it, and sends
 * its events last. Changes to the segmentation list or to a label map's volume also refresh the
 * cache's set of volumes in use. Voxel writes go through the mutable pointers and send nothing
 * themselves, so triggerSegmentationDataModified has to follow them for listeners to know.
 */
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"

#include "render/cache/iimage_volume_cache.h"
#include "render/core/rendering_engine.h"
#include "render/tools/stateManagement/segmentation/segmentation_events.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace render::tools::stateManagement::segmentation {

namespace {

// Events noted while a mutator changes state and dispatched only after the whole change,
// so listeners that call back in see the final state and cannot alter what is still sent.
class PendingEvents {
public:
    explicit PendingEvents(bool suppressEvents) : suppressed(suppressEvents) {}

    // The lambda holds its own copy of the event, since callers pass temporaries that are gone by
    // dispatch time. With events suppressed nothing is queued and the later dispatch does nothing.
    template <typename T>
    void add(const T& event)
    {
        if (!suppressed)
            pending.push_back([event]() { RenderingEngine::instance()->eventTarget().dispatchEvent(event); });
    }

    // Events go out in the order they were added. The queue is swapped into a local first, so
    // pending is already empty while listeners run. Events that are never dispatched are simply
    // dropped, which the failure returns in the visibility setters rely on.
    void dispatch()
    {
        std::vector<std::function<void()>> events;
        events.swap(pending);
        for (const auto& fire : events)
            fire();
    }

private:
    bool suppressed;
    std::vector<std::function<void()>> pending;
};

// Voxel count in 64 bits; empty when a dimension is not positive or the count cannot be
// held by one list.
std::optional<qsizetype> voxelCount(std::int64_t x, std::int64_t y, std::int64_t z)
{
    if (x <= 0 || y <= 0 || z <= 0)
        return std::nullopt;
    const std::int64_t limit = std::numeric_limits<qsizetype>::max() / qsizetype(sizeof(int));
    // Dividing the limit avoids the overflow that multiplying first could cause; x * y is only
    // formed once it is known to fit. With a 4-byte int and a 32-bit qsizetype the limit is
    // 536870911, so 1024 x 1024 x 600 fails because 1048576 exceeds 536870911 / 600 = 894784,
    // while 512 x 512 x 300 passes with 78643200.
    if (x > limit / y || x * y > limit / z)
        return std::nullopt;
    return qsizetype(x * y * z);
}

// Gives each segment that has no state one that copies the representation's current visible flag,
// and leaves existing states alone. Callers run it before they change that flag, so the new
// entries record how things stood until then.
void ensureSegmentVisibilityStates(SegmentationRepresentation& representation, const Segmentation& segmentation)
{
    for (auto it = segmentation.segments.cbegin(); it != segmentation.segments.cend(); ++it) {
        if (it.key() < 1 || representation.segmentStates.contains(it.key()))
            continue;
        representation.segmentStates.insert(it.key(), SegmentRepresentationState{representation.visible});
    }
}

} // namespace

SegmentationStateManager& SegmentationStateManager::instance()
{
    static SegmentationStateManager manager;
    return manager;
}

// Linear search, null when the id is unknown. The pointer leads into the list itself and can
// dangle once a segmentation is added or removed, so fetch it afresh in each operation. Iterating
// the non-const list also detaches it from copies returned by getSegmentations.
Segmentation* SegmentationStateManager::findSegmentation(const QString& segmentationId)
{
    for (Segmentation& segmentation : segmentations) {
        if (segmentation.segmentationId == segmentationId)
            return &segmentation;
    }
    return nullptr;
}

const Segmentation* SegmentationStateManager::findSegmentation(const QString& segmentationId) const
{
    for (const Segmentation& segmentation : segmentations) {
        if (segmentation.segmentationId == segmentationId)
            return &segmentation;
    }
    return nullptr;
}

QList<Segmentation> SegmentationStateManager::getSegmentations() const
{
    return segmentations;
}

bool SegmentationStateManager::hasSegmentation(const QString& segmentationId) const
{
    return findSegmentation(segmentationId) != nullptr;
}

bool SegmentationStateManager::hasSegment(const QString& segmentationId, int segmentIndex) const
{
    const Segmentation* stored = findSegmentation(segmentationId);
    return stored && stored->segments.contains(segmentIndex);
}

std::optional<Segmentation> SegmentationStateManager::getSegmentation(const QString& segmentationId) const
{
    if (const Segmentation* found = findSegmentation(segmentationId))
        return *found;
    return std::nullopt;
}

// Refuses an empty or already used id. The new record goes to the front, so getSegmentations
// returns the latest addition first. Listeners get the added event before the modified one, when
// the volumes in use and the active segment are already recorded.
bool SegmentationStateManager::addSegmentation(const Segmentation& segmentation, bool suppressEvents)
{
    const QString& id = segmentation.segmentationId;
    if (id.isEmpty() || findSegmentation(id))
        return false;
    segmentations.prepend(segmentation);
    syncReferencedVolumes();
    for (auto it = segmentation.segments.cbegin(); it != segmentation.segments.cend(); ++it) {
        if (it.value().active) {
            activeSegmentIndices.insert(id, it.key());
            break;
        }
    }
    PendingEvents events(suppressEvents);
    events.add(SegmentationAddedEvent{id});
    events.add(SegmentationModifiedEvent{id});
    events.dispatch();
    return true;
}

// Replaces the whole stored record, label map and contour data included, so anything absent from
// the argument is gone afterwards. Start from a copy given by getSegmentation when only part
// should change. Unlike addSegmentation, it does not create a record.
bool SegmentationStateManager::updateSegmentation(const Segmentation& segmentation, bool suppressEvents)
{
    if (segmentation.segmentationId.isEmpty())
        return false;
    Segmentation* stored = findSegmentation(segmentation.segmentationId);
    if (!stored)
        return false;
    *stored = segmentation;
    syncReferencedVolumes();
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentation.segmentationId});
    events.dispatch();
    return true;
}

// Stores the label without surrounding whitespace, so " Liver " becomes "Liver"; a label made only
// of whitespace is refused and the old one stays.
bool SegmentationStateManager::updateSegmentationLabel(const QString& segmentationId, const QString& label,
                                                       bool suppressEvents)
{
    const QString trimmed = label.trimmed();
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || trimmed.isEmpty())
        return false;
    stored->label = trimmed;
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    events.dispatch();
    return true;
}

// Removes the record and what is keyed to its id: the active index, the representations in each
// viewport and the label-map image references. One removed event covers it all, with none sent per
// representation. An unknown id returns false before anything is touched.
bool SegmentationStateManager::removeSegmentation(const QString& segmentationId, bool suppressEvents)
{
    bool removed = false;
    for (qsizetype i = 0; i < segmentations.size(); ++i) {
        if (segmentations.at(i).segmentationId == segmentationId) {
            segmentations.removeAt(i);
            removed = true;
            break;
        }
    }
    if (!removed)
        return false;
    syncReferencedVolumes();
    activeSegmentIndices.remove(segmentationId);
    for (auto it = representations.begin(); it != representations.end(); ++it) {
        it.value().removeIf([&](const SegmentationRepresentation& representation) {
            return representation.segmentationId == segmentationId;
        });
    }
    // Keys come from labelmapReferenceKey. The bar belongs in the prefix: removing "seg1" with
    // prefix "seg1|" leaves "seg10|imageA" alone, which a bare "seg1" would also match.
    const QString prefix = segmentationId + QLatin1Char('|');
    for (auto it = labelmapImageIdReferences.begin(); it != labelmapImageIdReferences.end();) {
        if (it.key().startsWith(prefix))
            it = labelmapImageIdReferences.erase(it);
        else
            ++it;
    }
    PendingEvents events(suppressEvents);
    events.add(SegmentationRemovedEvent{segmentationId});
    events.dispatch();
    return true;
}

// Inserts a segment or overwrites the one with the same index, which has to be at least 1. Without
// makeActive the segment's own active flag is stored as given and the recorded active index does
// not move.
bool SegmentationStateManager::upsertSegment(const QString& segmentationId, const Segment& segment, bool makeActive,
                                             bool suppressEvents)
{
    if (segmentationId.isEmpty() || segment.segmentIndex < 1)
        return false;
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored)
        return false;
    const int index = segment.segmentIndex;
    stored->segments.insert(index, segment);
    if (makeActive) {
        for (auto it = stored->segments.begin(); it != stored->segments.end(); ++it)
            it.value().active = it.key() == index;
        activeSegmentIndices.insert(segmentationId, index);
    }
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    for (auto it = representations.begin(); it != representations.end(); ++it) {
        for (SegmentationRepresentation& representation : it.value()) {
            if (representation.segmentationId != segmentationId)
                continue;
            // A segment new to this representation starts with the representation's visibility. An
            // existing state stays, so overwriting a hidden segment does not show it again.
            if (!representation.segmentStates.contains(index))
                representation.segmentStates.insert(index, SegmentRepresentationState{representation.visible});
            events.add(SegmentationRepresentationModifiedEvent{it.key(), segmentationId, representation.type});
        }
    }
    events.dispatch();
    return true;
}

// Drops the segment, its contour annotation list and its visibility state in each representation;
// label-map voxels are not touched here. newActiveSegmentIndex counts only if that segment still
// exists after the removal, so naming the removed segment is the same as passing nothing.
bool SegmentationStateManager::removeSegment(const QString& segmentationId, int segmentIndex,
                                             std::optional<int> newActiveSegmentIndex, bool suppressEvents)
{
    if (segmentationId.isEmpty() || segmentIndex < 1)
        return false;
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->segments.contains(segmentIndex))
        return false;
    stored->segments.remove(segmentIndex);
    if (stored->contour)
        stored->contour->annotationUIDsPerSegment.remove(segmentIndex);
    if (newActiveSegmentIndex && *newActiveSegmentIndex >= 1 && stored->segments.contains(*newActiveSegmentIndex)) {
        for (auto it = stored->segments.begin(); it != stored->segments.end(); ++it)
            it.value().active = it.key() == *newActiveSegmentIndex;
        activeSegmentIndices.insert(segmentationId, *newActiveSegmentIndex);
    } else if (activeSegmentIndices.value(segmentationId, 0) == segmentIndex) {
        // The default 0 in the test cannot equal segmentIndex, which is at least 1, so this runs
        // only when the removed segment was the recorded one. getActiveSegmentIndex then falls
        // back to the segments' flags.
        activeSegmentIndices.remove(segmentationId);
    }
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    for (auto it = representations.begin(); it != representations.end(); ++it) {
        for (SegmentationRepresentation& representation : it.value()) {
            if (representation.segmentationId != segmentationId)
                continue;
            representation.segmentStates.remove(segmentIndex);
            events.add(SegmentationRepresentationModifiedEvent{it.key(), segmentationId, representation.type});
        }
    }
    events.dispatch();
    return true;
}

bool SegmentationStateManager::updateSegmentLabel(const QString& segmentationId, int segmentIndex,
                                                  const QString& label, bool suppressEvents)
{
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || segmentIndex < 1 || !stored->segments.contains(segmentIndex))
        return false;
    // The contains check above matters because operator[] would insert a default segment for an
    // unknown index.
    stored->segments[segmentIndex].label = label;
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    events.dispatch();
    return true;
}

bool SegmentationStateManager::setSegmentLocked(const QString& segmentationId, int segmentIndex, bool locked,
                                                bool suppressEvents)
{
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->segments.contains(segmentIndex))
        return false;
    stored->segments[segmentIndex].locked = locked;
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    events.dispatch();
    return true;
}

// Flags one segment, clears the others and records the index, so both sources read by
// getActiveSegmentIndex agree. An index without a segment changes nothing.
bool SegmentationStateManager::setActiveSegmentIndex(const QString& segmentationId, int segmentIndex,
                                                     bool suppressEvents)
{
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->segments.contains(segmentIndex))
        return false;
    for (auto it = stored->segments.begin(); it != stored->segments.end(); ++it)
        it.value().active = it.key() == segmentIndex;
    activeSegmentIndices.insert(segmentationId, segmentIndex);
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    events.dispatch();
    return true;
}

// The recorded index wins. The segments' flags are consulted only when there is no record, and the
// first flagged one is taken.
std::optional<int> SegmentationStateManager::getActiveSegmentIndex(const QString& segmentationId) const
{
    const auto recorded = activeSegmentIndices.constFind(segmentationId);
    if (recorded != activeSegmentIndices.cend())
        return recorded.value();
    if (const Segmentation* stored = findSegmentation(segmentationId)) {
        for (auto it = stored->segments.cbegin(); it != stored->segments.cend(); ++it) {
            if (it.value().active)
                return it.key();
        }
    }
    return std::nullopt;
}

QList<int> SegmentationStateManager::getLockedSegmentIndices(const QString& segmentationId) const
{
    QList<int> locked;
    if (const Segmentation* stored = findSegmentation(segmentationId)) {
        for (auto it = stored->segments.cbegin(); it != stored->segments.cend(); ++it) {
            if (it.value().locked)
                locked.append(it.key());
        }
    }
    return locked;
}

// Tables are only appended, so the returned index stays good until resetState clears the list. The
// first table gets 0, the second 1, and equal tables are not merged.
int SegmentationStateManager::addColorLUT(const QList<std::array<double, 4>>& colorLUT)
{
    colorLUTs.append(colorLUT);
    return int(colorLUTs.size()) - 1;
}

std::optional<QList<std::array<double, 4>>> SegmentationStateManager::getColorLUT(int colorLUTIndex) const
{
    if (colorLUTIndex < 0 || colorLUTIndex >= colorLUTs.size())
        return std::nullopt;
    return colorLUTs.at(colorLUTIndex);
}

int SegmentationStateManager::getNextColorLUTIndex() const
{
    return int(colorLUTs.size());
}

// Sends no events, so listeners are not told that the store was emptied. The last step then passes
// an empty set to the volume cache, which is why it has to come after the clearing.
void SegmentationStateManager::resetState()
{
    colorLUTs.clear();
    segmentations.clear();
    representations.clear();
    activeSegmentIndices.clear();
    labelmapImageIdReferences.clear();
    pendingSegmentationViewports.clear();
    syncReferencedVolumes();
}

// Rebuilds the full set instead of adjusting it by one id, because several label maps can refer to
// the same volume: if two name volume V and one is removed, V is still in the set. Call it after
// each change to the segmentation list or to a label map's volume.
void SegmentationStateManager::syncReferencedVolumes() const
{
    QSet<QString> referenced;
    for (const Segmentation& segmentation : segmentations) {
        if (segmentation.labelmap && segmentation.labelmap->volume
            && !segmentation.labelmap->volume->referencedVolumeId.isEmpty())
            referenced.insert(segmentation.labelmap->volume->referencedVolumeId);
    }
    render::cache::IImageVolumeCache::instance().setVolumesInUse(std::move(referenced));
}

// Counts per viewport, so overlapping operations can each mark the same one. Two begins give 2,
// the first end leaves 1 and the viewport still pending, the second reaches 0 and clears it. Each
// begin needs an end with the same list.
void SegmentationStateManager::beginPendingSegmentation(const QList<QString>& viewportIds)
{
    for (const QString& viewportId : viewportIds)
        ++pendingSegmentationViewports[viewportId];
}

void SegmentationStateManager::endPendingSegmentation(const QList<QString>& viewportIds)
{
    for (const QString& viewportId : viewportIds) {
        const auto it = pendingSegmentationViewports.find(viewportId);
        // The entry has to go at zero because isSegmentationPending only tests whether the key
        // exists. An end that finds no key, for example after resetState, is ignored.
        if (it != pendingSegmentationViewports.end() && --it.value() <= 0)
            pendingSegmentationViewports.erase(it);
    }
}

bool SegmentationStateManager::isSegmentationPending(const QString& viewportId) const
{
    return pendingSegmentationViewports.contains(viewportId);
}

// ---- Label-map storage ----

bool SegmentationStateManager::ensureStackLabelmapImage(const QString& segmentationId,
                                                        const QString& labelmapImageId, int rows, int columns,
                                                        const QList<int>& zeroSlice)
{
    // Makes sure the segmentation has a slice for this image id, creating the label map and stack
    // on first use. Repeated calls keep the voxels already stored for the image.
    if (labelmapImageId.isEmpty() || rows <= 0 || columns <= 0)
        return false;
    const std::optional<qsizetype> count = voxelCount(columns, rows, 1);
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !count)
        return false;
    if (!stored->labelmap)
        stored->labelmap = LabelmapSegmentationData{};
    if (!stored->labelmap->stack)
        stored->labelmap->stack = LabelmapSegmentationDataStack{};
    LabelmapSegmentationDataStack& stack = *stored->labelmap->stack;
    stack.columns = columns;
    stack.rows = rows;
    if (!stack.imageIds.contains(labelmapImageId))
        stack.imageIds.append(labelmapImageId);
    // A zeroSlice of the right length is shared rather than copied: Qt lists copy on first write,
    // so many untouched slices can use one buffer. Only the length is checked, 262144 entries for
    // 512 x 512, so the caller must see that it really holds zeros. Any other length gets a fresh
    // zero-filled list.
    if (!stack.scalarData.contains(labelmapImageId))
        stack.scalarData.insert(labelmapImageId, zeroSlice.size() == *count ? zeroSlice : QList<int>(*count, 0));
    return true;
}

bool SegmentationStateManager::ensureVolumeLabelmap(const QString& segmentationId, const QString& volumeId,
                                                    const QString& referencedVolumeId,
                                                    const std::array<int, 3>& dimensions)
{
    if (volumeId.isEmpty())
        return false;
    const std::optional<qsizetype> count = voxelCount(dimensions[0], dimensions[1], dimensions[2]);
    Segmentation* stored = findSegmentation(segmentationId);
    if (!count || !stored)
        return false;
    if (!stored->labelmap)
        stored->labelmap = LabelmapSegmentationData{};
    if (!stored->labelmap->volume)
        stored->labelmap->volume = LabelmapSegmentationDataVolume{};
    LabelmapSegmentationDataVolume& volume = *stored->labelmap->volume;
    // Voxels survive only when the dimensions are unchanged, even if the ids differ. Size alone
    // would not do: 2 x 6 x 1 and 3 x 4 x 1 both hold 12 voxels but lay them out differently, so
    // old labels would land in the wrong places.
    if (volume.scalarData.size() != *count || volume.dimensions != dimensions)
        volume.scalarData = QList<int>(*count, 0);
    volume.volumeId = volumeId;
    volume.referencedVolumeId = referencedVolumeId;
    volume.dimensions = dimensions;
    syncReferencedVolumes();
    return true;
}

// Installs a finished voxel array in place of any volume the label map had. The array must hold
// exactly the product of the dimensions, so 4 x 4 x 2 needs 32 entries. All checks come before the
// first write, so a refusal leaves the record as it was.
bool SegmentationStateManager::setVolumeLabelmap(const QString& segmentationId, const QString& volumeId,
                                                 const QString& referencedVolumeId,
                                                 const std::array<int, 3>& dimensions, QList<int> voxels)
{
    const std::optional<qsizetype> count = voxelCount(dimensions[0], dimensions[1], dimensions[2]);
    Segmentation* stored = findSegmentation(segmentationId);
    if (volumeId.isEmpty() || !count || !stored || voxels.size() != *count)
        return false;
    if (!stored->labelmap)
        stored->labelmap = LabelmapSegmentationData{};
    stored->labelmap->volume = LabelmapSegmentationDataVolume{volumeId, referencedVolumeId, dimensions, std::move(voxels)};
    syncReferencedVolumes();
    return true;
}

// Gives a view into the store, null if the segmentation, its label map or the stack is absent.
// Read it at once and do not keep it: later changes to the store can move or destroy what it
// points to.
const LabelmapSegmentationDataStack* SegmentationStateManager::stackLabelmapData(const QString& segmentationId) const
{
    const Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->labelmap || !stored->labelmap->stack)
        return nullptr;
    return &*stored->labelmap->stack;
}

const LabelmapSegmentationDataVolume* SegmentationStateManager::volumeLabelmapData(
    const QString& segmentationId) const
{
    const Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->labelmap || !stored->labelmap->volume)
        return nullptr;
    return &*stored->labelmap->volume;
}

const QList<int>* SegmentationStateManager::volumeLabelmapScalarData(const QString& segmentationId) const
{
    const LabelmapSegmentationDataVolume* volume = volumeLabelmapData(segmentationId);
    return volume ? &volume->scalarData : nullptr;
}

QList<int>* SegmentationStateManager::mutableVolumeLabelmapScalarData(const QString& segmentationId)
{
    // Non-const access makes the segmentation list and the record the store's own, so a
    // write through the pointer never reaches a copy handed out earlier.
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->labelmap || !stored->labelmap->volume)
        return nullptr;
    // Keep the list's length equal to the product of the dimensions, or the next
    // ensureVolumeLabelmap call will replace the voxels with zeros.
    return &stored->labelmap->volume->scalarData;
}

const QList<int>* SegmentationStateManager::stackLabelmapScalarData(const QString& segmentationId,
                                                                    const QString& labelmapImageId) const
{
    const LabelmapSegmentationDataStack* stack = stackLabelmapData(segmentationId);
    if (!stack || stack->scalarData.isEmpty())
        return nullptr;
    const auto found = stack->scalarData.constFind(labelmapImageId);
    return found == stack->scalarData.cend() ? nullptr : &found.value();
}

// Does not create a slice, so call ensureStackLabelmapImage first. The first write to the returned
// list separates it from a zero buffer shared with other slices.
QList<int>* SegmentationStateManager::mutableStackLabelmapScalarData(const QString& segmentationId,
                                                                     const QString& labelmapImageId)
{
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->labelmap || !stored->labelmap->stack)
        return nullptr;
    auto& scalarData = stored->labelmap->stack->scalarData;
    if (scalarData.isEmpty())
        return nullptr;
    const auto found = scalarData.find(labelmapImageId);
    return found == scalarData.end() ? nullptr : &found.value();
}

QList<QString> SegmentationStateManager::getLabelmapImageIds(const QString& segmentationId) const
{
    const LabelmapSegmentationDataStack* stack = stackLabelmapData(segmentationId);
    return stack ? stack->imageIds : QList<QString>{};
}

// One flat key for the pair, such as "seg1|imageA". removeSegmentation depends on the id and bar
// coming first when it deletes by prefix.
QString SegmentationStateManager::labelmapReferenceKey(const QString& segmentationId, const QString& imageId)
{
    return segmentationId + QLatin1Char('|') + imageId;
}

// Links a source image to a label-map image. One source image can have several, kept in the order
// they were added and without duplicates. The segmentation itself is not looked up, and a call
// with an empty id is ignored.
void SegmentationStateManager::setLabelmapImageIdReference(const QString& segmentationId,
                                                           const QString& referencedImageId,
                                                           const QString& labelmapImageId)
{
    if (segmentationId.isEmpty() || referencedImageId.isEmpty() || labelmapImageId.isEmpty())
        return;
    QList<QString>& ids = labelmapImageIdReferences[labelmapReferenceKey(segmentationId, referencedImageId)];
    if (!ids.contains(labelmapImageId))
        ids.append(labelmapImageId);
}

QList<QString> SegmentationStateManager::getLabelmapImageIdsForImageId(const QString& segmentationId,
                                                                       const QString& referencedImageId) const
{
    return labelmapImageIdReferences.value(labelmapReferenceKey(segmentationId, referencedImageId));
}

// Announces voxel edits and changes no state itself, so the event is dispatched directly and there
// is no flag to suppress it. Unknown segmentations are ignored.
void SegmentationStateManager::triggerSegmentationDataModified(const QString& segmentationId,
                                                               const QList<int>& modifiedSlices,
                                                               std::optional<int> segmentIndex) const
{
    if (!findSegmentation(segmentationId))
        return;
    RenderingEngine::instance()->eventTarget().dispatchEvent(
        SegmentationDataModifiedEvent{segmentationId, modifiedSlices, segmentIndex});
}

// ---- Contour annotation UIDs ----

bool SegmentationStateManager::hasContourData(const QString& segmentationId) const
{
    const Segmentation* stored = findSegmentation(segmentationId);
    return stored && stored->contour.has_value();
}

// Can be called repeatedly: only the call that creates the empty contour data sends an event,
// later ones return true silently.
bool SegmentationStateManager::ensureContourData(const QString& segmentationId, bool suppressEvents)
{
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored)
        return false;
    if (stored->contour)
        return true;
    stored->contour = ContourSegmentationData{};
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    events.dispatch();
    return true;
}

bool SegmentationStateManager::addContourAnnotation(const QString& segmentationId, int segmentIndex,
                                                    const QString& annotationUID, bool suppressEvents)
{
    if (annotationUID.isEmpty() || segmentIndex < 1)
        return false;
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored)
        return false;
    if (!stored->contour)
        stored->contour = ContourSegmentationData{};
    if (!stored->segments.contains(segmentIndex))
        return false;
    // operator[] creates the list for the segment's first annotation. A UID already listed is not
    // added twice, but the call still succeeds and sends its event.
    QList<QString>& uids = stored->contour->annotationUIDsPerSegment[segmentIndex];
    if (!uids.contains(annotationUID))
        uids.append(annotationUID);
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    events.dispatch();
    return true;
}

bool SegmentationStateManager::removeContourAnnotation(const QString& segmentationId, int segmentIndex,
                                                       const QString& annotationUID, bool suppressEvents)
{
    if (annotationUID.isEmpty() || segmentIndex < 1)
        return false;
    Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->contour || stored->contour->annotationUIDsPerSegment.isEmpty())
        return false;
    auto& perSegment = stored->contour->annotationUIDsPerSegment;
    const auto found = perSegment.find(segmentIndex);
    if (found == perSegment.end())
        return false;
    // The count is taken first because erasing the emptied list invalidates the iterator. If a
    // segment lists A and B, removing A leaves B; removing B then deletes the segment's entry as
    // well.
    const qsizetype removed = found.value().removeAll(annotationUID);
    if (found.value().isEmpty())
        perSegment.erase(found);
    if (removed == 0)
        return false;
    PendingEvents events(suppressEvents);
    events.add(SegmentationModifiedEvent{segmentationId});
    events.dispatch();
    return true;
}

QList<QString> SegmentationStateManager::getContourAnnotationUIDs(const QString& segmentationId,
                                                                  int segmentIndex) const
{
    const Segmentation* stored = findSegmentation(segmentationId);
    if (!stored || !stored->contour)
        return {};
    return stored->contour->annotationUIDsPerSegment.value(segmentIndex);
}

// ---- Viewport representations ----

QHash<int, SegmentRepresentationState> SegmentationStateManager::buildSegmentRepresentationStates(
    const Segmentation& segmentation)
{
    QHash<int, SegmentRepresentationState> states;
    for (auto it = segmentation.segments.cbegin(); it != segmentation.segments.cend(); ++it)
        states.insert(it.value().segmentIndex, SegmentRepresentationState{true});
    return states;
}

// Allows one representation per viewport, segmentation and type; the same segmentation may appear
// again under another type. Repeating a combination returns false and keeps its settings.
// Listeners are told only about the new representation, not about others that lost the active
// flag.
bool SegmentationStateManager::addSegmentationRepresentation(const QString& viewportId,
                                                             const QString& segmentationId,
                                                             SegmentationRepresentationType type, int colorLUTIndex,
                                                             bool suppressEvents)
{
    const Segmentation* stored = findSegmentation(segmentationId);
    if (viewportId.isEmpty() || !stored)
        return false;
    // This creates the viewport's entry when missing. It cannot leave an empty one behind, since
    // an empty list has no duplicate to return on and a representation is then appended.
    QList<SegmentationRepresentation>& list = representations[viewportId];
    for (const SegmentationRepresentation& representation : list) {
        if (representation.segmentationId == segmentationId && representation.type == type)
            return false;
    }
    // Active follows the segmentation here, so another type of the same segmentation also gets the
    // flag.
    for (SegmentationRepresentation& representation : list)
        representation.active = representation.segmentationId == segmentationId;
    SegmentationRepresentation added;
    added.segmentationId = segmentationId;
    added.type = type;
    added.visible = true;
    added.active = true;
    added.colorLUTIndex = colorLUTIndex;
    added.segmentStates = buildSegmentRepresentationStates(*stored);
    list.append(added);
    PendingEvents events(suppressEvents);
    events.add(SegmentationRepresentationModifiedEvent{viewportId, segmentationId, type});
    events.dispatch();
    return true;
}

QList<SegmentationRepresentation> SegmentationStateManager::getSegmentationRepresentations(
    const QString& viewportId) const
{
    return representations.value(viewportId);
}

std::optional<SegmentationRepresentation> SegmentationStateManager::getSegmentationRepresentation(
    const QString& viewportId, const QString& segmentationId, SegmentationRepresentationType type) const
{
    const auto found = representations.constFind(viewportId);
    if (found == representations.cend())
        return std::nullopt;
    for (const SegmentationRepresentation& representation : found.value()) {
        if (representation.segmentationId == segmentationId && representation.type == type)
            return representation;
    }
    return std::nullopt;
}

bool SegmentationStateManager::removeSegmentationRepresentations(const QString& viewportId,
                                                                 const QString& segmentationId,
                                                                 std::optional<SegmentationRepresentationType> type,
                                                                 bool suppressEvents)
{
    if (viewportId.isEmpty() || segmentationId.isEmpty())
        return false;
    const auto found = representations.find(viewportId);
    if (found == representations.end())
        return false;
    QList<SegmentationRepresentation>& list = found.value();
    PendingEvents events(suppressEvents);
    bool removedActive = false;
    bool removedAny = false;
    for (qsizetype i = 0; i < list.size();) {
        const SegmentationRepresentation& representation = list.at(i);
        if (representation.segmentationId == segmentationId && (!type || representation.type == *type)) {
            removedAny = true;
            removedActive = removedActive || representation.active;
            // The event has to be built before removeAt, because representation refers into the
            // list. After a removal the next element sits at position i, so the index must not
            // advance.
            events.add(SegmentationRepresentationModifiedEvent{viewportId, segmentationId, representation.type});
            list.removeAt(i);
        } else {
            ++i;
        }
    }
    if (!removedAny)
        return false;
    if (list.isEmpty()) {
        representations.erase(found);
    } else if (removedActive) {
        // The removed one was active, so the first remaining representation takes over. For A
        // (active), B, C, removing A makes B active and sends events for A and then B.
        for (SegmentationRepresentation& representation : list)
            representation.active = false;
        list.first().active = true;
        events.add(SegmentationRepresentationModifiedEvent{viewportId, list.first().segmentationId, list.first().type});
    }
    events.dispatch();
    return true;
}

bool SegmentationStateManager::setActiveSegmentation(const QString& viewportId, const QString& segmentationId,
                                                     bool suppressEvents)
{
    const auto found = representations.find(viewportId);
    if (found == representations.end())
        return false;
    PendingEvents events(suppressEvents);
    bool shown = false;
    for (SegmentationRepresentation& representation : found.value()) {
        const bool active = representation.segmentationId == segmentationId;
        shown = shown || active;
        // Only representations whose flag flips get an event: switching from A to B reports both
        // and leaves C out, and choosing the segmentation that is already active succeeds without
        // events.
        if (representation.active != active) {
            representation.active = active;
            events.add(SegmentationRepresentationModifiedEvent{viewportId, representation.segmentationId,
                                                               representation.type});
        }
    }
    if (!shown)
        return false;
    events.dispatch();
    return true;
}

// A segmentation shown in several types can have them all flagged; the first in list order is
// returned, as a copy.
std::optional<SegmentationRepresentation> SegmentationStateManager::getActiveSegmentation(
    const QString& viewportId) const
{
    const auto found = representations.constFind(viewportId);
    if (found == representations.cend())
        return std::nullopt;
    for (const SegmentationRepresentation& representation : found.value()) {
        if (representation.active)
            return representation;
    }
    return std::nullopt;
}

// Shows or hides one segment in the matching representations; without a type, all types of the
// segmentation match. Showing a segment also turns its representation on, while hiding leaves that
// flag alone.
bool SegmentationStateManager::setSegmentIndexVisibility(const QString& viewportId, const QString& segmentationId,
                                                         int segmentIndex, bool visible,
                                                         std::optional<SegmentationRepresentationType> type,
                                                         bool suppressEvents)
{
    if (viewportId.isEmpty() || segmentationId.isEmpty() || segmentIndex < 1)
        return false;
    const auto found = representations.find(viewportId);
    if (found == representations.end())
        return false;
    const Segmentation* stored = findSegmentation(segmentationId);
    PendingEvents events(suppressEvents);
    bool matched = false;
    for (SegmentationRepresentation& representation : found.value()) {
        if (representation.segmentationId != segmentationId || (type && representation.type != *type))
            continue;
        // Has to run before the flag changes below. Take a hidden representation without states
        // for segments 1, 2 and 3: all three are entered as hidden, and showing segment 2 then
        // makes the representation and segment 2 visible while 1 and 3 stay hidden.
        if (stored)
            ensureSegmentVisibilityStates(representation, *stored);
        if (!representation.segmentStates.contains(segmentIndex))
            representation.segmentStates.insert(segmentIndex, SegmentRepresentationState{representation.visible});
        if (visible)
            representation.visible = true;
        representation.segmentStates[segmentIndex].visible = visible;
        matched = true;
        events.add(SegmentationRepresentationModifiedEvent{viewportId, segmentationId, representation.type});
    }
    if (!matched)
        return false;
    events.dispatch();
    return true;
}

// Changes the representation's own flag and not the segments' existing states, so hiding and
// showing again brings back the same mix of visible and hidden segments.
bool SegmentationStateManager::setSegmentationRepresentationVisibility(
    const QString& viewportId, const QString& segmentationId, bool visible,
    std::optional<SegmentationRepresentationType> type, bool suppressEvents)
{
    if (viewportId.isEmpty() || segmentationId.isEmpty())
        return false;
    const auto found = representations.find(viewportId);
    if (found == representations.end())
        return false;
    const Segmentation* stored = findSegmentation(segmentationId);
    PendingEvents events(suppressEvents);
    bool matched = false;
    for (SegmentationRepresentation& representation : found.value()) {
        if (representation.segmentationId != segmentationId || (type && representation.type != *type))
            continue;
        if (stored)
            ensureSegmentVisibilityStates(representation, *stored);
        representation.visible = visible;
        matched = true;
        events.add(SegmentationRepresentationModifiedEvent{viewportId, segmentationId, representation.type});
    }
    if (!matched)
        return false;
    events.dispatch();
    return true;
}

// Lists each viewport once, however many types it shows, and counts hidden representations too. An
// empty id matches any representation. Entries whose list removeSegmentation has emptied are
// passed over.
QList<QString> SegmentationStateManager::getViewportIdsWithSegmentation(const QString& segmentationId) const
{
    QList<QString> viewportIds;
    for (auto it = representations.cbegin(); it != representations.cend(); ++it) {
        for (const SegmentationRepresentation& representation : it.value()) {
            if (segmentationId.isEmpty() || representation.segmentationId == segmentationId) {
                viewportIds.append(it.key());
                break;
            }
        }
    }
    return viewportIds;
}

} // namespace render::tools::stateManagement::segmentation
