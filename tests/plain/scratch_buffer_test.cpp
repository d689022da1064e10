// The read buffer a thread keeps between files, after an allocation that fails for real: the C
// library's allocator refuses a request larger than any address space, and the buffer must then
// be empty, not left with a capacity whose memory it no longer holds.

#include "common/utils/scratch_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

TEST(ScratchBuffer, RefusedGrowthLeavesItEmptyAndTheNextSmallerReadGetsMemory)
{
    common::utils::ScratchBuffer scratch;
    char* first = scratch.reserve(4096);
    ASSERT_NE(first, nullptr);
    std::memset(first, 7, 4096);
    EXPECT_EQ(scratch.reserve(1024), first) << "a smaller read reuses the buffer";

    // Read from a runtime value, so the compiler cannot see the size coming.
    volatile std::size_t impossible = std::size_t(1) << 62;
    EXPECT_THROW(scratch.reserve(impossible), std::bad_alloc);
    EXPECT_EQ(scratch.capacity(), 0u);
    EXPECT_EQ(scratch.data(), nullptr);

    // The read that follows on the same thread: before, it was handed the null pointer.
    char* next = scratch.reserve(2048);
    ASSERT_NE(next, nullptr);
    std::memset(next, 9, 2048);
    EXPECT_GE(scratch.capacity(), 2048u);
}
