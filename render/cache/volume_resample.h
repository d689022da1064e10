#pragma once

#include "render/cache/stack_layout.h"

#include <vector>

class vtkImageData;

namespace render::cache {

// Fills every slice of the volume's grid from the images of a resampled layout (one per entry
// of layout.imageIds, all of one size, sample type and component count): bilinear within an
// image, linear between the two images around each grid slice along the normal; where a grid
// slice meets an image at a whole-pixel offset its samples are copied. Places no image covers
// take the lowest value of the first image (0 for colour). `threads` threads share the slices.
// A grid slice whose image already lies in its place (decoded there) is left as it is.
void resampleStack(const StackLayout& layout, const std::vector<vtkImageData*>& images, vtkImageData* volume,
                   int threads);

// Per image of a resampled layout, the grid slice that is exactly that image (the grid as wide
// and tall as the image, the image unshifted and on the slice), into which it may be decoded
// directly; -1 for an image only blended into the grid.
std::vector<int> slicesTakenWhole(const StackLayout& layout);

} // namespace render::cache
