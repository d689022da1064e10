#pragma once

// A buffer that a thread reuses from one read to the next and grows only when a read needs more:
// fresh memory for every file costs far more than the copy into it.

#include <cstddef>
#include <memory>

namespace common::utils {

class ScratchBuffer {
public:
    // Room for at least `size` bytes, their old content undefined. Throws std::bad_alloc when the
    // memory cannot be had; the buffer is then empty, so a later smaller request allocates again
    // instead of being handed the pointer that was let go.
    char* reserve(std::size_t size)
    {
        if (capacity_ < size) {
            release();
            bytes_ = std::make_unique_for_overwrite<char[]>(size);
            capacity_ = size;
        }
        return bytes_.get();
    }

    void release()
    {
        bytes_.reset();
        capacity_ = 0;
    }

    std::size_t capacity() const { return capacity_; }
    char* data() const { return bytes_.get(); }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
};

} // namespace common::utils
