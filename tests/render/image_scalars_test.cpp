#include "render/cache/voxel_buffer.h"

#include <gtest/gtest.h>

#include <vtkDataArray.h>
#include <vtkType.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using render::cache::allocateImageScalars;

struct Allocated {
    vtkSmartPointer<vtkDataArray> array;
    std::uint8_t pattern;
};

void fill(const Allocated& a)
{
    const std::int64_t bytes = a.array->GetNumberOfValues() * a.array->GetDataTypeSize();
    std::memset(a.array->GetVoidPointer(0), a.pattern, size_t(bytes));
}

bool intact(const Allocated& a)
{
    const std::int64_t bytes = a.array->GetNumberOfValues() * a.array->GetDataTypeSize();
    const auto* p = static_cast<const std::uint8_t*>(a.array->GetVoidPointer(0));
    for (std::int64_t i = 0; i < bytes; ++i)
        if (p[i] != a.pattern)
            return false;
    return true;
}

} // namespace

// Images carved from shared blocks must never overlap, must outlive the images released
// around them, and count as owning their memory (not as views of a volume).
TEST(ImageScalarsTest, ImagesNeverOverlapAndOutliveTheirNeighbours)
{
    struct Size {
        int type;
        int components;
        std::int64_t tuples;
    };
    const std::vector<Size> sizes = {
        {VTK_FLOAT, 1, 512 * 512},       // a quarter of a block
        {VTK_SHORT, 1, 512 * 512},       // an eighth
        {VTK_UNSIGNED_CHAR, 3, 7 * 13},  // odd size: the next one must stay aligned
        {VTK_FLOAT, 1, 1024 * 1024},     // larger than a block's share: a buffer of its own
        {VTK_UNSIGNED_SHORT, 1, 1000 * 1001},
    };
    std::vector<Allocated> all;
    for (int round = 0; round < 6; ++round) {
        for (const Size& size : sizes) {
            Allocated a{allocateImageScalars(size.type, size.components, size.tuples),
                        std::uint8_t(1 + all.size() % 250)};
            ASSERT_TRUE(a.array);
            EXPECT_EQ(a.array->GetDataType(), size.type);
            EXPECT_EQ(a.array->GetNumberOfComponents(), size.components);
            EXPECT_EQ(a.array->GetNumberOfTuples(), size.tuples);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.array->GetVoidPointer(0)) % 64, 0u);
            EXPECT_FALSE(render::cache::voxelBufferOf(a.array));
            fill(a);
            all.push_back(a);
        }
        // Release every other image; the survivors keep their memory.
        for (size_t i = 0; i < all.size(); i += 2)
            all[i].array = nullptr;
        std::erase_if(all, [](const Allocated& a) { return !a.array; });
    }
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_TRUE(intact(all[i])) << "image " << i;
}

// Blocks whose images are all gone are kept, up to a bound, and serve later images (their pages
// have been written before, far cheaper than fresh ones); what the later images hold stays theirs.
TEST(ImageScalarsTest, ReleasedBlocksServeLaterImagesUpToABound)
{
    using render::cache::maxSpareImageBlockBytes;
    using render::cache::spareImageBlockBytes;
    constexpr std::int64_t kImageBytes = 512 * 512 * 4;
    const auto allocate = [](int count, std::uint8_t firstPattern) {
        std::vector<Allocated> images;
        for (int i = 0; i < count; ++i) {
            Allocated a{allocateImageScalars(VTK_FLOAT, 1, 512 * 512), std::uint8_t(firstPattern + i % 100)};
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.array->GetVoidPointer(0)) % 64, 0u);
            fill(a);
            images.push_back(a);
        }
        return images;
    };
    std::vector<Allocated> images = allocate(40, 10); // ten blocks' worth
    const std::int64_t sparesBefore = spareImageBlockBytes();
    images.clear();
    // Every block but the one still being filled is kept.
    EXPECT_GE(spareImageBlockBytes(), sparesBefore + 36 * kImageBytes);

    images = allocate(40, 100);
    EXPECT_LE(spareImageBlockBytes(), sparesBefore + 4 * kImageBytes);
    for (size_t i = 0; i < images.size(); ++i)
        EXPECT_TRUE(intact(images[i])) << "image " << i;

    // Far more than the bound: the rest is given back.
    const int many = int(maxSpareImageBlockBytes() / kImageBytes) + 80;
    images = allocate(many, 1);
    images.clear();
    EXPECT_EQ(spareImageBlockBytes(), maxSpareImageBlockBytes());
}
