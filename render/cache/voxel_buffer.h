#pragma once

#include <vtkDataArray.h>
#include <vtkSmartPointer.h>

#include <cstdint>
#include <memory>

namespace render::cache {

// One block of voxel memory, mapped once for a whole volume (with transparent huge
// pages where the kernel offers them: first writes to fresh small pages cost far more).
// Slices are decoded straight into their place in it, and the slice images and the
// volume are arrays that view it; the block lives until the last of them is gone.
class VoxelBuffer {
public:
    // Throws std::bad_alloc when the memory cannot be mapped.
    static std::shared_ptr<VoxelBuffer> allocate(std::int64_t bytes);
    ~VoxelBuffer();

    VoxelBuffer(const VoxelBuffer&) = delete;
    VoxelBuffer& operator=(const VoxelBuffer&) = delete;

    char* data() const { return bytes_; }
    std::int64_t size() const { return size_; }

private:
    VoxelBuffer(char* bytes, std::int64_t size, std::int64_t mapped) : bytes_(bytes), size_(size), mapped_(mapped) {}
    friend vtkSmartPointer<vtkDataArray> allocateImageScalars(int, int, std::int64_t);
    friend std::shared_ptr<VoxelBuffer> voxelBufferOf(vtkDataArray*);

    char* bytes_;
    std::int64_t size_;
    std::int64_t mapped_;             // 0 for memory of the allocator's heaps
    bool sharedByImages_ = false; // memory of allocateImageScalars, not of a volume
};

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
