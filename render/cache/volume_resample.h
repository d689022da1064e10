#pragma once

#include "render/cache/stack_layout.h"

#include <vtkSmartPointer.h>

#include <memory>
#include <vector>

class vtkImageData;

namespace render::cache {

// Fills every slice of the volume's grid from the images of a resampled layout (one per entry
// of layout.imageIds, all of one size, sample type and component count): bilinear within an
// image, linear between the two images around each grid slice along the normal; where a grid
// slice meets an image at a whole-pixel offset its samples are copied. Places no image covers
// take the lowest value of the first image (0 for colour), as do grid slices in a gap wider than
// kWidestBridgedGap steps farther than half a step from an image. `threads` threads share the slices.
// A grid slice whose image already lies in its place (decoded there) is left as it is.
void resampleStack(const StackLayout& layout, const std::vector<vtkImageData*>& images, vtkImageData* volume,
                   int threads);

// Fills the grid of a resampled layout while its images are decoded: a grid slice is filled on the
// thread that hands over the last image it is made of, with that image still in the core's cache,
// so the blend and the first writes to the grid's memory overlap the decoding of the others.
class GridFill {
public:
    // The grid in `block` (which must outlive the fill and every thread handing over images):
    // layout.slices slices of columns x rows samples of scalarType with `components` components,
    // made of images of imageColumns x imageRows. Null for a sample type that cannot be blended.
    static std::shared_ptr<GridFill> create(const StackLayout& layout, void* block, int scalarType, int components,
                                            int columns, int rows, int imageColumns, int imageRows);
    virtual ~GridFill() = default;

    // Image k of layout.imageIds, decoded (any thread). An image that does not fit the grid is not
    // used, and finish() then refuses.
    virtual void add(size_t k, const vtkSmartPointer<vtkImageData>& image) = 0;

    // With every image of the layout, in order: fills the slices still left on `threads` threads
    // and waits for those being filled elsewhere. False when an image does not fit the grid.
    virtual bool finish(const std::vector<vtkImageData*>& images, int threads) = 0;
};

// Per image of a resampled layout, the grid slice that is exactly that image (the grid as wide
// and tall as the image, the image unshifted and on the slice), into which it may be decoded
// directly; -1 for an image only blended into the grid.
std::vector<int> slicesTakenWhole(const StackLayout& layout);

} // namespace render::cache
