#include "common/utils/allocator_tuning.h"
#include "common/utils/address_sanitizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

// Frames of a few MiB come from the heaps once tuned: glibc counts the blocks it maps one by one.
TEST(AllocatorTuning, FrameSizedBlocksComeFromTheHeap)
{
#if VELMORA_ADDRESS_SANITIZER || !defined(__GLIBC__) || !defined(M_MMAP_THRESHOLD)
    GTEST_SKIP() << "glibc's own allocator is not the one in use";
#else
    common::utils::tuneAllocator();
    const size_t mappedBefore = mallinfo2().hblks;
    void* frame = std::malloc(size_t(4) << 20);
    ASSERT_NE(frame, nullptr);
    std::memset(frame, 1, size_t(4) << 20);
    EXPECT_EQ(mallinfo2().hblks, mappedBefore) << "a 4 MiB block was mapped on its own";
    std::free(frame);
    // Beyond the threshold glibc still maps: the count moves, so the check above can fail.
    void* large = std::malloc(size_t(common::utils::kAllocatorMmapThresholdBytes) * 2);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(mallinfo2().hblks, mappedBefore + 1);
    std::free(large);
#endif
}
