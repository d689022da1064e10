#include "render/core/utilities/jump_to_slice.h"

#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"

#include <algorithm>

namespace render::core::utilities {

void jumpToSlice(const QString& viewportId, int index)
{
    if (viewportId.isEmpty())
        return;
    RenderingEngine* engine = RenderingEngine::instance();
    if (!engine)
        return;
    if (StackViewport* stack = engine->getStackViewport(viewportId)) {
        const int count = int(stack->imageIds().size());
        if (count < 1)
            return;
        const int target = std::clamp(index, 0, count - 1);
        const int current = stack->getCurrentImageIdIndex();
        if (current < 0)
            return;
        if (target == current) {
            stack->render();
            return;
        }
        stack->scroll(target - current, false);
        return;
    }
    if (VolumeViewport* volume = engine->getVolumeViewport(viewportId)) {
        const int count = volume->getNumberOfSlices();
        if (count < 1 || volume->getSliceIndex() < 0)
            return;
        // The viewport's own jump lands on the target also from a focal point between two
        // slices, where the shown index and scroll's starting index differ by one.
        volume->jumpToSliceIndex(std::clamp(index, 0, count - 1));
    }
}

} // namespace render::core::utilities
