#pragma once

namespace common::utils {

// Sets glibc's allocator for a program that decodes images on several threads: blocks up to
// 32 MiB (a frame, a codec's work buffers) come from the heaps instead of fresh mappings, and
// freed memory is given back only above 128 MiB at a heap's top. By default glibc maps and
// unmaps such blocks per frame, and every first write to a fresh page then faults under the
// process's one memory-map lock, which serialises the decoding threads. Call once, early in
// main; does nothing under other allocators.
void tuneAllocator();

// The values tuneAllocator sets, for the benchmarks' reports.
constexpr long kAllocatorMmapThresholdBytes = 32L * 1024 * 1024;
constexpr long kAllocatorTrimThresholdBytes = 128L * 1024 * 1024;

} // namespace common::utils
