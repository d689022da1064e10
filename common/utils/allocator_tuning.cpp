#include "common/utils/allocator_tuning.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace common::utils {

void tuneAllocator()
{
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    // A fixed threshold also stops glibc from moving it (and the trim threshold) as blocks are freed.
    mallopt(M_MMAP_THRESHOLD, int(kAllocatorMmapThresholdBytes));
    mallopt(M_TRIM_THRESHOLD, int(kAllocatorTrimThresholdBytes));
#endif
}

} // namespace common::utils
