#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <vtkDataArray.h>
#include <vtkSmartPointer.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace render::cache {

// One block of voxel memory, mapped once for a whole volume (with transparent huge
// pages where the kernel offers them: first writes to fresh small pages cost far more).
// Slices are decoded straight into their place in it, and the slice images and the
// volume are arrays that view it; the block lives until the last of them is gone.
class VoxelBuffer {
public:
    // Fresh zeroed memory, given back to the system with the buffer. Throws std::bad_alloc when
    // the memory cannot be mapped.
    static std::shared_ptr<VoxelBuffer> allocate(std::int64_t bytes);

    // What a volume's block must hold when it is handed out: zeros, or anything, as the caller
    // writes every byte before any of it is read.
    enum class Contents { Zeroed, Overwritten };
    // A volume's block: a kept block (see the kept volume blocks below) that fits when there is
    // one, else the block of an idle cached volume that fits (setIdleVolumeRelease), fresh memory
    // otherwise; once the last view is gone the block is kept for a later volume while the volume
    // budget has room for it. A reused block still holds an earlier volume's voxels: with Zeroed
    // they are cleared first. Throws std::bad_alloc.
    // With IdleVolumes::Keep no cached volume is let go for it (a block laid out ahead, for slices).
    enum class IdleVolumes { MayRelease, Keep };
    static std::shared_ptr<VoxelBuffer> allocateVolume(std::int64_t bytes, Contents contents,
                                                       IdleVolumes idle = IdleVolumes::MayRelease);
    // The bytes a block of this size is mapped with (whole huge pages from one on).
    static std::int64_t mappedSize(std::int64_t bytes);
    std::int64_t mappedSize() const { return mapped_; }
    // Whether the block goes to the kept volume blocks when the buffer goes (allocateVolume's).
    bool isVolumeBlock() const { return volumeBlock_; }
    ~VoxelBuffer();

    VoxelBuffer(const VoxelBuffer&) = delete;
    VoxelBuffer& operator=(const VoxelBuffer&) = delete;

    char* data() const { return bytes_; }
    std::int64_t size() const { return size_; }

    // Whether the block came from the kept volume blocks (for tests and benchmarks).
    bool reused() const { return reused_; }

    // The bytes the block's live views cover (a view of the whole block covers all of it).
    std::int64_t viewedBytes() const;

    // Called by the view registry as arrays view the block and let it go. Once a block holds slices
    // of a laid-out series, the pages only views that are gone covered are given back to the system
    // while no view of the whole block (a volume) lives: the image cache's evictions then free their
    // memory although other slices keep the block. A later decode into such a slot makes its view
    // first and writes it again. Not when the view let go was the block's last holder: the whole
    // block is then kept for a later volume, written pages and all.
    void viewMade(std::int64_t begin, std::int64_t end, bool whole);
    void viewReleased(std::int64_t begin, std::int64_t end, bool whole, bool lastHolder);
    void holdSlicesOfASeries();
    bool holdsSlicesOfASeries() const;

    // A block about to give its written pages to another (see setIdleSeriesRelease): no page is given
    // back as its views go, until takeWrittenPagesFrom has moved them.
    void keepPagesForAnotherBlock();

    // Moves the written pages of the donor that no live view of either block covers into this block
    // at the same offsets (the kernel moves them, nothing is copied or zeroed); the donor gets
    // unwritten memory in their place. Returns the bytes moved.
    std::int64_t takeWrittenPagesFrom(VoxelBuffer& donor);
    // This block's bytes no live view covers.
    std::int64_t unviewedBytes() const { return size_ - viewedBytes(); }

    // Fills the pages of this block (one of a laid-out series) that no view covers with written
    // memory: a kept block's, or that of an idle volume given up for it (setIdleVolumeRelease,
    // setIdleSeriesRelease), so that the slices decoded into it meet no fresh pages. Returns the
    // bytes moved; 0 when there was none to take.
    std::int64_t fillUnviewedWithWrittenPages();

private:
    VoxelBuffer(char* bytes, std::int64_t size, std::int64_t mapped) : bytes_(bytes), size_(size), mapped_(mapped) {}
    friend vtkSmartPointer<vtkDataArray> allocateImageScalars(int, int, std::int64_t);
    friend std::shared_ptr<VoxelBuffer> voxelBufferOf(vtkDataArray*);
    // With viewsMutex_ held: gives back the whole pages of [begin, end) that no live view covers.
    void giveBackUnviewedLocked(std::int64_t begin, std::int64_t end);
    // With viewsMutex_ held: the page-rounded ranges live views cover, ordered.
    std::vector<std::pair<std::int64_t, std::int64_t>> viewedPagesLocked() const;

    char* bytes_;
    std::int64_t size_;
    std::int64_t mapped_;             // 0 for memory of the allocator's heaps
    bool sharedByImages_ = false; // memory of allocateImageScalars, not of a volume
    std::atomic<bool> volumeBlock_{false}; // offered to the kept volume blocks when the buffer goes
    bool reused_ = false;

    // Live views by their byte range [begin, end), with their count. A give-back and the making of a
    // view both hold the mutex, so no page is given back between a view's making and its first write.
    mutable QMutex viewsMutex_;
    std::map<std::pair<std::int64_t, std::int64_t>, int> views_;
    int wholeViews_ = 0;
    bool holdsSeriesSlices_ = false;
    bool pagesKeptForAnother_ = false;
};

// Kept volume blocks. The first write to each fresh page of a volume's block costs the kernel's
// zeroing of it, far more than the copy itself on a loaded machine; a block the process has
// written before costs only the copy. So blocks of volumes that are gone are kept (at most two)
// for later volumes, and a volume that no one shows gives its block to the next volume that
// needs one. Nothing is made ready ahead: memory is taken when a volume is asked for. Kept
// blocks count against the volume budget: the volume cache tells the room it has left (its limit
// less its volumes' bytes), and blocks beyond it are given back.

// Sets the room; blocks beyond it are given back at once. The volume cache calls it whenever its
// bytes or limit change.
void setVolumeBlockRoom(std::int64_t bytes);

// Asked when no kept block fits a volume: let go of an idle volume whose block is mapped with
// between the two sizes (bytes, inclusive), so that the block comes to the kept ones; true when
// one was let go. The volume cache sets it; it is called without any lock of the blocks held.
void setIdleVolumeRelease(std::function<bool(std::int64_t atLeast, std::int64_t atMost)> release);

// Asked when neither a kept block nor an idle volume held by the cache alone fits a volume: give up
// the least recently used idle volume whose block holds a laid-out series' slices and is mapped with
// between the two sizes, with the slices of it only the image cache holds, and hand its block over
// (its pages kept, keepPagesForAnotherBlock) so that its written pages go to the new volume; slices
// someone else still shows keep their pages. Null when there is none. The volume cache sets it; it
// is called without any lock of the blocks held.
void setIdleSeriesRelease(std::function<std::shared_ptr<VoxelBuffer>(std::int64_t atLeast, std::int64_t atMost)> release);

// The bytes of the blocks kept now, and their number.
std::int64_t keptVolumeBlockBytes();
int keptVolumeBlockCount();

// Gives every kept block back (cold caches for benchmarks and tests).
void releaseKeptVolumeBlocks();

// Slots of a series' slices in a volume's block, in the order its volume holds them. Every decode
// of one of these slices goes into its slot while anything still holds the block (a slice decoded
// there, a load waiting to, a volume), so a volume of the series later views the block as it is
// instead of copying the slices into fresh memory. Only weak references are kept here: the block
// goes with its last holder, and the slots with it.
struct SliceSlots {
    QList<QString> sortedIds;
    QHash<QString, qint64> offsets; // byte offset of each id's slot
    int columns = 0;
    int rows = 0;
    int scalarType = 0;
    int components = 0;
    std::int64_t bytesPerSlice = 0;
};
struct LiveSliceSlots {
    std::shared_ptr<VoxelBuffer> block;
    std::shared_ptr<const SliceSlots> layout;
};
// Registers the slots laid out in the block (replacing earlier slots of the same images).
void registerSliceSlots(const std::shared_ptr<VoxelBuffer>& block, SliceSlots layout);
// The live slots that hold the image, or that hold exactly these slices in this order.
std::optional<LiveSliceSlots> liveSlotsOfImage(const QString& imageId);
std::optional<LiveSliceSlots> liveSlotsOfSeries(const QList<QString>& sortedIds);

// A data array of the scalar type over `values` values at byteOffset of the buffer,
// keeping the buffer alive until the array releases its memory. Null when the range
// does not fit the buffer or the type is unknown.
vtkSmartPointer<vtkDataArray> makeVoxelView(const std::shared_ptr<VoxelBuffer>& buffer, std::int64_t byteOffset,
                                            int scalarType, int components, std::int64_t tuples);

// The buffer an array views, or null for an array that owns its memory (an array of
// allocateImageScalars counts as owning its part of the block).
std::shared_ptr<VoxelBuffer> voxelBufferOf(vtkDataArray* array);

// Scalars for one display image. Fresh memory is expensive here (the first write to each new
// small page costs far more than the decode), so images are carved one after another from
// blocks of the allocator's heaps, whose freed memory later blocks reuse, with transparent huge
// pages asked for where a block spans them; once its last image is gone a block is kept for later
// images (a bounded number of them) or given back to the allocator. Images above a block's share
// get a mapped buffer of their own. Throws std::bad_alloc.
vtkSmartPointer<vtkDataArray> allocateImageScalars(int scalarType, int components, std::int64_t tuples);

// Bytes of image blocks kept for later images, and the most that is kept.
std::int64_t spareImageBlockBytes();
std::int64_t maxSpareImageBlockBytes();

// Gives every kept image block back to the allocator, so nothing is set aside for later images.
void releaseSpareImageBlocks();

} // namespace render::cache
