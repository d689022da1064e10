#include "render/cache/voxel_buffer.h"

#include <QMutex>
#include <QMutexLocker>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <functional>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

namespace render::cache {

namespace {

constexpr std::int64_t kHugePage = 2 * 1024 * 1024;

// Views by their first byte. VTK frees an array's memory through a plain function of
// the pointer, so the owner of each view is found here; several views may start at
// one byte (the volume and its first slice), each holding one reference. A view of the whole
// block and a view of a part are freed through functions of their own, so the range let go is known.
struct ViewOwner {
    std::shared_ptr<VoxelBuffer> buffer;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool whole = false;
};

struct ViewRegistry {
    QMutex mutex;
    std::unordered_multimap<const void*, ViewOwner> owners;
};

ViewRegistry& registry()
{
    static ViewRegistry* views = new ViewRegistry; // outlives every static array
    return *views;
}

void releaseViewOf(void* pointer, bool whole)
{
    ViewOwner owner;
    {
        ViewRegistry& views = registry();
        QMutexLocker locker(&views.mutex);
        auto [it, last] = views.owners.equal_range(pointer);
        while (it != last && it->second.whole != whole)
            ++it;
        if (it == last)
            return;
        owner = std::move(it->second);
        views.owners.erase(it);
    }
    // Outside the registry's lock: a give-back, and the buffer may unmap here.
    owner.buffer->viewReleased(owner.begin, owner.end, owner.whole, owner.buffer.use_count() == 1);
}

void releasePartView(void* pointer)
{
    releaseViewOf(pointer, false);
}

void releaseWholeView(void* pointer)
{
    releaseViewOf(pointer, true);
}

} // namespace

namespace {

std::int64_t pageBytes()
{
    return std::max<std::int64_t>(sysconf(_SC_PAGESIZE), 4096);
}

// The size a block of this many bytes is mapped with: whole huge pages from one on.
std::int64_t mappedSizeFor(std::int64_t bytes)
{
    const std::int64_t page = pageBytes();
    const std::int64_t granule = bytes >= kHugePage ? kHugePage : page;
    return (bytes + granule - 1) / granule * granule;
}

char* mapFresh(std::int64_t mapped)
{
    void* memory = mmap(nullptr, size_t(mapped), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (mapped >= kHugePage)
        madvise(memory, size_t(mapped), MADV_HUGEPAGE); // a hint: refused, it changes nothing
#endif
    return static_cast<char*>(memory);
}

} // namespace

std::shared_ptr<VoxelBuffer> VoxelBuffer::allocate(std::int64_t bytes)
{
    if (bytes <= 0)
        throw std::bad_alloc();
    const std::int64_t mapped = mappedSizeFor(bytes);
    return std::shared_ptr<VoxelBuffer>(new VoxelBuffer(mapFresh(mapped), bytes, mapped));
}

namespace {

constexpr int kMaxKeptVolumeBlocks = 2;

struct KeptVolumeBlock {
    char* bytes = nullptr;
    std::int64_t mapped = 0;
};

struct KeptVolumeBlocks {
    QMutex mutex;
    std::vector<KeptVolumeBlock> blocks;
    std::int64_t keptBytes = 0;
    std::int64_t room = std::numeric_limits<std::int64_t>::max();
    std::function<bool(std::int64_t, std::int64_t)> releaseIdle;
    std::function<std::shared_ptr<VoxelBuffer>(std::int64_t, std::int64_t)> releaseIdleSeries;
};

KeptVolumeBlocks& keptVolumeBlocks()
{
    static KeptVolumeBlocks* kept = new KeptVolumeBlocks; // outlives every static volume
    return *kept;
}

// With the lock held: the blocks beyond the room and the count, oldest first, taken off the list
// to be given back outside the lock.
std::vector<KeptVolumeBlock> takeBlocksBeyondRoom(KeptVolumeBlocks& kept)
{
    std::vector<KeptVolumeBlock> beyond;
    while (!kept.blocks.empty()
           && (kept.keptBytes > kept.room || int(kept.blocks.size()) > kMaxKeptVolumeBlocks)) {
        beyond.push_back(kept.blocks.front());
        kept.keptBytes -= kept.blocks.front().mapped;
        kept.blocks.erase(kept.blocks.begin());
    }
    return beyond;
}

void giveBack(const std::vector<KeptVolumeBlock>& blocks)
{
    for (const KeptVolumeBlock& block : blocks)
        munmap(block.bytes, size_t(block.mapped));
}

// The largest block a volume of this mapped size takes: the rest of a larger block would lie
// unused beside the volume.
std::int64_t largestFitFor(std::int64_t mapped)
{
    return mapped + mapped / 2 + kHugePage;
}

// The smallest kept block that holds the mapped size and is not much larger, taken off the list.
std::optional<KeptVolumeBlock> takeKeptFit(std::int64_t mapped)
{
    KeptVolumeBlocks& kept = keptVolumeBlocks();
    QMutexLocker locker(&kept.mutex);
    // Of equal ones the last kept.
    auto best = kept.blocks.end();
    for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it) {
        if (it->mapped >= mapped && it->mapped <= largestFitFor(mapped)
            && (best == kept.blocks.end() || it->mapped <= best->mapped))
            best = it;
    }
    if (best == kept.blocks.end())
        return std::nullopt;
    const KeptVolumeBlock taken = *best;
    kept.keptBytes -= best->mapped;
    kept.blocks.erase(best);
    return taken;
}


// A kept block that fits, else one an idle volume held by the cache alone leaves. Asked without any
// lock of ours held.
std::optional<KeptVolumeBlock> takeKeptOrIdleFit(std::int64_t mapped)
{
    std::optional<KeptVolumeBlock> taken = takeKeptFit(mapped);
    if (taken)
        return taken;
    std::function<bool(std::int64_t, std::int64_t)> releaseIdle;
    {
        KeptVolumeBlocks& kept = keptVolumeBlocks();
        QMutexLocker locker(&kept.mutex);
        releaseIdle = kept.releaseIdle;
    }
    if (releaseIdle && releaseIdle(mapped, largestFitFor(mapped)))
        return takeKeptFit(mapped);
    return std::nullopt;
}

// The block of an idle series given up for a volume of this mapped size (setIdleSeriesRelease).
std::shared_ptr<VoxelBuffer> takeIdleSeriesBlock(std::int64_t mapped)
{
    std::function<std::shared_ptr<VoxelBuffer>(std::int64_t, std::int64_t)> release;
    {
        KeptVolumeBlocks& kept = keptVolumeBlocks();
        QMutexLocker locker(&kept.mutex);
        release = kept.releaseIdleSeries;
    }
    return release ? release(mapped, largestFitFor(mapped)) : nullptr;
}

} // namespace

std::shared_ptr<VoxelBuffer> VoxelBuffer::allocateVolume(std::int64_t bytes, Contents contents, IdleVolumes idle)
{
    if (bytes <= 0)
        throw std::bad_alloc();
    const std::int64_t mapped = mappedSizeFor(bytes);
    // An idle cached volume's block is written memory too: the cache lets go of one that fits, and
    // its block comes here.
    std::optional<KeptVolumeBlock> taken =
        idle == IdleVolumes::MayRelease ? takeKeptOrIdleFit(mapped) : takeKeptFit(mapped);
    std::shared_ptr<VoxelBuffer> buffer;
    if (taken) {
        buffer.reset(new VoxelBuffer(taken->bytes, bytes, taken->mapped));
        buffer->reused_ = true;
    } else {
        buffer.reset(new VoxelBuffer(mapFresh(mapped), bytes, mapped));
        // Else the written pages of an idle series' block (its volume and the slices only the image
        // cache held given up), where no slice still shown lies.
        if (idle == IdleVolumes::MayRelease) {
            if (const std::shared_ptr<VoxelBuffer> donor = takeIdleSeriesBlock(mapped))
                buffer->reused_ = buffer->takeWrittenPagesFrom(*donor) > 0;
        }
    }
    if (buffer->reused_ && contents == Contents::Zeroed)
        std::memset(buffer->bytes_, 0, size_t(bytes));
    buffer->volumeBlock_ = true;
    return buffer;
}

std::int64_t VoxelBuffer::fillUnviewedWithWrittenPages()
{
    if (mapped_ <= 0)
        return 0;
    if (const std::optional<KeptVolumeBlock> taken = takeKeptOrIdleFit(mapped_)) {
        // Given back once its pages are moved (a buffer of plain allocate is never kept).
        const std::shared_ptr<VoxelBuffer> donor(new VoxelBuffer(taken->bytes, taken->mapped, taken->mapped));
        return takeWrittenPagesFrom(*donor);
    }
    if (const std::shared_ptr<VoxelBuffer> donor = takeIdleSeriesBlock(mapped_))
        return takeWrittenPagesFrom(*donor);
    return 0;
}

void VoxelBuffer::keepPagesForAnotherBlock()
{
    QMutexLocker locker(&viewsMutex_);
    pagesKeptForAnother_ = true;
}

bool VoxelBuffer::holdsSlicesOfASeries() const
{
    QMutexLocker locker(&viewsMutex_);
    return holdsSeriesSlices_;
}

std::vector<std::pair<std::int64_t, std::int64_t>> VoxelBuffer::viewedPagesLocked() const
{
    const std::int64_t page = pageBytes();
    std::vector<std::pair<std::int64_t, std::int64_t>> viewed;
    if (wholeViews_ > 0) {
        viewed.emplace_back(0, mapped_);
        return viewed;
    }
    for (const auto& [range, count] : views_)
        viewed.emplace_back(range.first / page * page, (range.second + page - 1) / page * page);
    return viewed;
}

std::int64_t VoxelBuffer::takeWrittenPagesFrom(VoxelBuffer& donor)
{
    if (&donor == this || mapped_ <= 0 || donor.mapped_ <= 0) {
        QMutexLocker donorLocker(&donor.viewsMutex_);
        donor.pagesKeptForAnother_ = false;
        return 0;
    }
    // Two blocks' locks: only here, always the taker's first.
    QMutexLocker locker(&viewsMutex_);
    QMutexLocker donorLocker(&donor.viewsMutex_);
    std::vector<std::pair<std::int64_t, std::int64_t>> viewed = viewedPagesLocked();
    const std::vector<std::pair<std::int64_t, std::int64_t>> donorViewed = donor.viewedPagesLocked();
    viewed.insert(viewed.end(), donorViewed.begin(), donorViewed.end());
    std::sort(viewed.begin(), viewed.end());
    const std::int64_t end = std::min(mapped_, donor.mapped_);
    std::int64_t moved = 0;
    const auto move = [&](std::int64_t a, std::int64_t b) {
        b = std::min(b, end);
        if (b <= a)
            return;
        // The donor's pages come here (what was mapped here goes); the donor's range is mapped
        // again, unwritten, so the donor stays whole. Nothing views either range meanwhile: making
        // a view needs the locks held here.
        if (mremap(donor.bytes_ + a, size_t(b - a), size_t(b - a), MREMAP_MAYMOVE | MREMAP_FIXED, bytes_ + a)
            == MAP_FAILED)
            return;
        if (mmap(donor.bytes_ + a, size_t(b - a), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0)
            == MAP_FAILED)
            std::abort(); // a hole in a live block: any later decode into it would fault anyway
#ifdef MADV_HUGEPAGE
        madvise(donor.bytes_ + a, size_t(b - a), MADV_HUGEPAGE);
#endif
        moved += b - a;
    };
    std::int64_t from = 0;
    for (const auto& [first, last] : viewed) {
        if (from >= end)
            break;
        move(from, first);
        from = std::max(from, last);
    }
    move(from, end);
    donor.pagesKeptForAnother_ = false;
    // What it has left written is what its views still show: not worth keeping for a later volume.
    if (moved > 0)
        donor.volumeBlock_ = false;
    return moved;
}


std::int64_t VoxelBuffer::mappedSize(std::int64_t bytes)
{
    return mappedSizeFor(bytes);
}

void VoxelBuffer::viewMade(std::int64_t begin, std::int64_t end, bool whole)
{
    QMutexLocker locker(&viewsMutex_);
    ++views_[{begin, end}];
    wholeViews_ += whole ? 1 : 0;
}

void VoxelBuffer::viewReleased(std::int64_t begin, std::int64_t end, bool whole, bool lastHolder)
{
    QMutexLocker locker(&viewsMutex_);
    const auto it = views_.find({begin, end});
    if (it != views_.end() && --it->second <= 0)
        views_.erase(it);
    wholeViews_ -= whole ? 1 : 0;
    if (!holdsSeriesSlices_ || pagesKeptForAnother_ || mapped_ <= 0 || wholeViews_ > 0 || lastHolder)
        return;
    // The volume gone: every page no slice views; a slice gone: the pages of its slot.
    if (whole)
        giveBackUnviewedLocked(0, size_);
    else
        giveBackUnviewedLocked(begin, end);
}

void VoxelBuffer::holdSlicesOfASeries()
{
    QMutexLocker locker(&viewsMutex_);
    holdsSeriesSlices_ = true;
}

std::int64_t VoxelBuffer::viewedBytes() const
{
    QMutexLocker locker(&viewsMutex_);
    if (wholeViews_ > 0)
        return size_;
    std::int64_t covered = 0;
    std::int64_t reached = 0;
    for (const auto& [range, count] : views_) {
        const std::int64_t from = std::max(range.first, reached);
        if (range.second > from)
            covered += range.second - from;
        reached = std::max(reached, range.second);
    }
    return covered;
}

void VoxelBuffer::giveBackUnviewedLocked(std::int64_t begin, std::int64_t end)
{
    const std::int64_t page = pageBytes();
    const std::int64_t first = std::max<std::int64_t>(begin, 0) / page * page;
    const std::int64_t last = std::min((end + page - 1) / page * page, mapped_);
    std::int64_t from = first;
    const auto giveBack = [this](std::int64_t a, std::int64_t b) {
        if (b > a)
            madvise(bytes_ + a, size_t(b - a), MADV_DONTNEED);
    };
    // Views are ordered by their first byte: the pages between them (and past the last) are free.
    for (const auto& [range, count] : views_) {
        if (range.second <= from)
            continue;
        if (range.first >= last)
            break;
        giveBack(from, std::min(range.first / page * page, last));
        from = std::max(from, (range.second + page - 1) / page * page);
        if (from >= last)
            return;
    }
    giveBack(from, last);
}

void setIdleVolumeRelease(std::function<bool(std::int64_t, std::int64_t)> release)
{
    KeptVolumeBlocks& kept = keptVolumeBlocks();
    QMutexLocker locker(&kept.mutex);
    kept.releaseIdle = std::move(release);
}

void setIdleSeriesRelease(std::function<std::shared_ptr<VoxelBuffer>(std::int64_t, std::int64_t)> release)
{
    KeptVolumeBlocks& kept = keptVolumeBlocks();
    QMutexLocker locker(&kept.mutex);
    kept.releaseIdleSeries = std::move(release);
}

void setVolumeBlockRoom(std::int64_t bytes)
{
    std::vector<KeptVolumeBlock> beyond;
    {
        KeptVolumeBlocks& kept = keptVolumeBlocks();
        QMutexLocker locker(&kept.mutex);
        kept.room = std::max<std::int64_t>(bytes, 0);
        beyond = takeBlocksBeyondRoom(kept);
    }
    giveBack(beyond);
}

std::int64_t keptVolumeBlockBytes()
{
    KeptVolumeBlocks& kept = keptVolumeBlocks();
    QMutexLocker locker(&kept.mutex);
    return kept.keptBytes;
}

int keptVolumeBlockCount()
{
    KeptVolumeBlocks& kept = keptVolumeBlocks();
    QMutexLocker locker(&kept.mutex);
    return int(kept.blocks.size());
}

void releaseKeptVolumeBlocks()
{
    std::vector<KeptVolumeBlock> blocks;
    {
        KeptVolumeBlocks& kept = keptVolumeBlocks();
        QMutexLocker locker(&kept.mutex);
        blocks.swap(kept.blocks);
        kept.keptBytes = 0;
    }
    giveBack(blocks);
}

namespace {

struct SliceSlotEntry {
    std::weak_ptr<VoxelBuffer> block;
    std::shared_ptr<const SliceSlots> layout;
};

struct SliceSlotRegistry {
    QMutex mutex;
    QHash<QList<QString>, SliceSlotEntry> bySeries;
    QHash<QString, SliceSlotEntry> byImage;
};

SliceSlotRegistry& sliceSlotRegistry()
{
    static SliceSlotRegistry* registry = new SliceSlotRegistry; // outlives every static image
    return *registry;
}

std::optional<LiveSliceSlots> liveEntry(const SliceSlotEntry* entry)
{
    if (!entry)
        return std::nullopt;
    std::shared_ptr<VoxelBuffer> block = entry->block.lock();
    if (!block)
        return std::nullopt;
    return LiveSliceSlots{std::move(block), entry->layout};
}

} // namespace

void registerSliceSlots(const std::shared_ptr<VoxelBuffer>& block, SliceSlots layout)
{
    if (!block || layout.sortedIds.isEmpty())
        return;
    block->holdSlicesOfASeries();
    const SliceSlotEntry entry{block, std::make_shared<const SliceSlots>(std::move(layout))};
    SliceSlotRegistry& registry = sliceSlotRegistry();
    QMutexLocker locker(&registry.mutex);
    // Slots whose block is gone are dropped here, so the registry holds no more than the live ones.
    for (auto it = registry.bySeries.begin(); it != registry.bySeries.end();)
        it = it->block.expired() ? registry.bySeries.erase(it) : std::next(it);
    for (auto it = registry.byImage.begin(); it != registry.byImage.end();)
        it = it->block.expired() ? registry.byImage.erase(it) : std::next(it);
    registry.bySeries.insert(entry.layout->sortedIds, entry);
    for (const QString& imageId : entry.layout->sortedIds)
        registry.byImage.insert(imageId, entry);
}

std::optional<LiveSliceSlots> liveSlotsOfImage(const QString& imageId)
{
    SliceSlotRegistry& registry = sliceSlotRegistry();
    QMutexLocker locker(&registry.mutex);
    const auto it = registry.byImage.constFind(imageId);
    return liveEntry(it == registry.byImage.constEnd() ? nullptr : &it.value());
}

std::optional<LiveSliceSlots> liveSlotsOfSeries(const QList<QString>& sortedIds)
{
    SliceSlotRegistry& registry = sliceSlotRegistry();
    QMutexLocker locker(&registry.mutex);
    const auto it = registry.bySeries.constFind(sortedIds);
    return liveEntry(it == registry.bySeries.constEnd() ? nullptr : &it.value());
}

namespace {

// Two huge pages: images decoded at about the same time share one, and are evicted at about
// the same time, so a block seldom outlives most of its images.
constexpr std::int64_t kImageBlockBytes = 2 * kHugePage;
constexpr std::int64_t kImageAlignment = 64;

// Image blocks whose images are all gone, kept for the next images: writing memory the process
// has written before costs a small fraction of writing fresh pages. They are kept as they are:
// pages handed to the kernel to take back (MADV_FREE) cost more to write again than they save.
constexpr int kMaxSpareImageBlocks = 64;

struct SpareImageBlocks {
    QMutex mutex;
    std::vector<char*> blocks;
};

SpareImageBlocks& spareImageBlocks()
{
    static SpareImageBlocks* spares = new SpareImageBlocks; // outlives every static image
    return *spares;
}

// An image block from the allocator's heaps (far below the mmap threshold the program sets at
// start-up), so the memory of images freed earlier is written again instead of fresh pages.
// Huge pages are asked for where the block spans whole ones (not its first and last bytes, which
// share pages with the allocator's bookkeeping), so its first writes fault once per huge page.
char* takeHeapImageBlock()
{
    char* block = static_cast<char*>(std::aligned_alloc(size_t(kImageAlignment), size_t(kImageBlockBytes)));
    if (!block)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    const auto first = reinterpret_cast<std::uintptr_t>(block);
    const auto huge = std::uintptr_t(kHugePage);
    const std::uintptr_t begin = (first + huge - 1) / huge * huge;
    const std::uintptr_t end = (first + std::uintptr_t(kImageBlockBytes)) / huge * huge;
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), size_t(end - begin), MADV_HUGEPAGE); // a hint: refused, it changes nothing
#endif
    return block;
}

bool keepSpareImageBlock(char* block)
{
    SpareImageBlocks& spares = spareImageBlocks();
    QMutexLocker locker(&spares.mutex);
    if (int(spares.blocks.size()) >= kMaxSpareImageBlocks)
        return false;
    spares.blocks.push_back(block);
    return true;
}

char* takeSpareImageBlock()
{
    SpareImageBlocks& spares = spareImageBlocks();
    QMutexLocker locker(&spares.mutex);
    if (spares.blocks.empty())
        return nullptr;
    char* block = spares.blocks.back();
    spares.blocks.pop_back();
    return block;
}

} // namespace

VoxelBuffer::~VoxelBuffer()
{
    if (volumeBlock_) {
        // Kept while the room allows; otherwise given back.
        const KeptVolumeBlock block{bytes_, mapped_};
        std::vector<KeptVolumeBlock> beyond;
        {
            KeptVolumeBlocks& kept = keptVolumeBlocks();
            QMutexLocker locker(&kept.mutex);
            kept.blocks.push_back(block);
            kept.keptBytes += block.mapped;
            beyond = takeBlocksBeyondRoom(kept);
        }
        giveBack(beyond);
        return;
    }
    if (mapped_ > 0) {
        munmap(bytes_, size_t(mapped_));
        return;
    }
    if (!keepSpareImageBlock(bytes_))
        std::free(bytes_);
}

vtkSmartPointer<vtkDataArray> makeVoxelView(const std::shared_ptr<VoxelBuffer>& buffer, std::int64_t byteOffset,
                                            int scalarType, int components, std::int64_t tuples)
{
    if (!buffer || byteOffset < 0 || components <= 0 || tuples <= 0)
        return nullptr;
    vtkSmartPointer<vtkDataArray> array = vtkSmartPointer<vtkDataArray>::Take(vtkDataArray::CreateDataArray(scalarType));
    if (!array)
        return nullptr;
    const std::int64_t values = tuples * components;
    const std::int64_t bytes = values * array->GetDataTypeSize();
    if (bytes > buffer->size() - byteOffset)
        return nullptr;
    char* start = buffer->data() + byteOffset;
    const bool whole = byteOffset == 0 && bytes >= buffer->size();
    buffer->viewMade(byteOffset, byteOffset + bytes, whole);
    {
        ViewRegistry& views = registry();
        QMutexLocker locker(&views.mutex);
        views.owners.emplace(start, ViewOwner{buffer, byteOffset, byteOffset + bytes, whole});
    }
    array->SetNumberOfComponents(components);
    array->SetVoidArray(start, vtkIdType(values), 1); // no free function yet: nothing to release
    array->SetArrayFreeFunction(whole ? &releaseWholeView : &releasePartView);
    return array;
}

std::shared_ptr<VoxelBuffer> voxelBufferOf(vtkDataArray* array)
{
    if (!array)
        return nullptr;
    const void* start = array->GetVoidPointer(0);
    ViewRegistry& views = registry();
    QMutexLocker locker(&views.mutex);
    const auto it = views.owners.find(start);
    return it == views.owners.end() || it->second.buffer->sharedByImages_ ? nullptr : it->second.buffer;
}

namespace {

struct ImageBlockCursor {
    QMutex mutex;
    std::shared_ptr<VoxelBuffer> block;
    std::int64_t used = 0;
};

ImageBlockCursor& imageBlockCursor()
{
    static ImageBlockCursor* cursor = new ImageBlockCursor; // outlives every static image
    return *cursor;
}

} // namespace

std::int64_t spareImageBlockBytes()
{
    SpareImageBlocks& spares = spareImageBlocks();
    QMutexLocker locker(&spares.mutex);
    return std::int64_t(spares.blocks.size()) * kImageBlockBytes;
}

std::int64_t maxSpareImageBlockBytes()
{
    return kMaxSpareImageBlocks * kImageBlockBytes;
}

void releaseSpareImageBlocks()
{
    std::vector<char*> blocks;
    {
        SpareImageBlocks& spares = spareImageBlocks();
        QMutexLocker locker(&spares.mutex);
        blocks.swap(spares.blocks);
    }
    for (char* block : blocks)
        std::free(block);
}

vtkSmartPointer<vtkDataArray> allocateImageScalars(int scalarType, int components, std::int64_t tuples)
{
    vtkSmartPointer<vtkDataArray> probe = vtkSmartPointer<vtkDataArray>::Take(vtkDataArray::CreateDataArray(scalarType));
    if (!probe || components <= 0 || tuples <= 0)
        throw std::bad_alloc();
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(tuples * components, std::int64_t(probe->GetDataTypeSize()), &bytes))
        throw std::bad_alloc();
    const std::int64_t share = (bytes + kImageAlignment - 1) / kImageAlignment * kImageAlignment;
    std::shared_ptr<VoxelBuffer> buffer;
    std::int64_t offset = 0;
    if (share > kImageBlockBytes / 2) {
        buffer = VoxelBuffer::allocate(bytes);
        buffer->sharedByImages_ = true;
    } else {
        ImageBlockCursor& cursor = imageBlockCursor();
        std::shared_ptr<VoxelBuffer> fresh; // mapped outside the lock, so other decodes go on meanwhile
        for (;;) {
            QMutexLocker locker(&cursor.mutex);
            if (!cursor.block || cursor.used + share > cursor.block->size()) {
                if (!fresh) {
                    locker.unlock();
                    char* block = takeSpareImageBlock();
                    fresh.reset(new VoxelBuffer(block ? block : takeHeapImageBlock(), kImageBlockBytes, 0));
                    fresh->sharedByImages_ = true;
                    continue;
                }
                cursor.block = std::move(fresh); // the old block is now held by its images alone
                cursor.used = 0;
            }
            buffer = cursor.block;
            offset = cursor.used;
            cursor.used += share;
            break;
        }
    }
    vtkSmartPointer<vtkDataArray> array = makeVoxelView(buffer, offset, scalarType, components, tuples);
    if (!array)
        throw std::bad_alloc();
    return array;
}

} // namespace render::cache
