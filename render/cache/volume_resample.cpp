/*
 * Fills the voxels of a resampled grid from its source images, blending linearly along the slice
 * normal and bilinearly within each slice. For a given slice, tapsOf picks the images and weights,
 * and Resampler writes the voxels, by a plain copy where the image sits on whole pixels and by
 * weighted sums otherwise. FillAs schedules this: images arrive through add in any order, a slice
 * is filled once its images and image 0 are there, and finish supplies the rest and waits for
 * slices other threads are still filling. Its mutex guards the bookkeeping, while voxels are
 * written outside it, which works because each slice is claimed by one thread. resampleStack does
 * the whole job in one call.
 */
#include "render/cache/volume_resample.h"

#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkType.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

namespace render::cache {

namespace {

constexpr double kSnap = 1e-3; // offsets this close to a whole pixel or slice are whole

bool whole(double value)
{
    return std::abs(value - std::round(value)) < kSnap;
}

template <typename T>
T toSample(float value)
{
    if constexpr (std::is_floating_point_v<T>) {
        return T(value);
    } else {
        const double rounded = std::round(double(value));
        // 64-bit limits are not exact doubles: stay inside them.
        const double low = sizeof(T) >= 8 ? -9.0e18 : double(std::numeric_limits<T>::lowest());
        const double high = sizeof(T) >= 8 ? (std::is_signed_v<T> ? 9.0e18 : 1.8e19) : double(std::numeric_limits<T>::max());
        return T(std::clamp(rounded, std::is_signed_v<T> ? low : 0.0, high));
    }
}

// The images around a grid slice along the normal, with their weights: one image where the
// slice meets it, else the two on either side; in a gap too wide to bridge the image within half
// a step, or none (an empty slice).
struct Taps {
    size_t image[2] = {0, 0};
    float weight[2] = {1.0f, 0.0f};
    int count = 1;
};

// Needs heights in ascending order, in grid slices. With heights 0, 1.5 and 3, slice 2 lies a
// third of the way from the second image to the third, so it gets weights 0.667 and 0.333; slice 3
// meets the third image and takes it alone.
Taps tapsOf(const std::vector<double>& heights, int slice)
{
    const double z = double(slice);
    // Adding kSnap before the search makes an image a hair above the slice count as meeting it. k
    // is then the last image at or below the slice; a slice before the first image or past the
    // last one shows that end image alone.
    const auto above = std::upper_bound(heights.begin(), heights.end(), z + kSnap);
    const size_t k = above == heights.begin() ? 0 : size_t(above - heights.begin()) - 1;
    Taps taps;
    // Both entries name a real image even when the count becomes 0, since fillSlice and
    // claimIfReady look up image[0] before or without checking for an empty slice.
    taps.image[0] = taps.image[1] = k;
    // With neighbours at 0.4 and 5.4 the gap is 5 steps, so nothing is blended: slice 5 is 0.4
    // below the upper image and shows it, while slice 1 is 0.6 above the lower one and stays
    // empty.
    if (k + 1 < heights.size() && z - heights[k] > kSnap && heights[k + 1] - heights[k] > kWidestBridgedGap) {
        if (heights[k + 1] - z <= 0.5)
            taps.image[0] = taps.image[1] = k + 1;
        else if (z - heights[k] > 0.5)
            taps.count = 0;
        return taps;
    }
    if (k + 1 < heights.size() && z - heights[k] > kSnap) {
        const double t = (z - heights[k]) / (heights[k + 1] - heights[k]);
        // t is a fraction of the gap, so in a gap wider than one step this can hold although the
        // search found the upper image more than kSnap away: 0.002 short of it in a gap of 3 gives
        // t = 0.9993. The upper image is then taken alone.
        if (t > 1.0 - kSnap) {
            taps.image[0] = k + 1;
        } else {
            taps.image[1] = k + 1;
            taps.weight[0] = float(1.0 - t);
            taps.weight[1] = float(t);
            taps.count = 2;
        }
    }
    return taps;
}

std::vector<double> heightsOf(const StackLayout& layout)
{
    std::vector<double> heights;
    heights.reserve(layout.sourceIndex.size());
    for (const auto& index : layout.sourceIndex)
        heights.push_back(index[2]);
    return heights;
}

// Rounds half away from zero and clamps, as toSample does, in a form the compiler vectorises
// for the narrow integer types (most images); the others take toSample.
template <typename T>
void storeRow(const float* row, T* out, size_t count)
{
    if constexpr (std::is_floating_point_v<T>) {
        for (size_t v = 0; v < count; ++v)
            out[v] = T(row[v]);
    } else if constexpr (sizeof(T) <= 2) {
        constexpr float low = float(std::numeric_limits<T>::lowest());
        constexpr float high = float(std::numeric_limits<T>::max());
        for (size_t v = 0; v < count; ++v) {
            // Clamping comes before the conversion to int, so both that conversion and the later
            // one to T stay in range.
            const float x = std::min(std::max(row[v], low), high);
            int whole = int(x);
            const float rest = x - float(whole);
            // The int conversion cuts toward zero, so the rest carries the value's sign: -2.5
            // gives -2 with rest -0.5 and becomes -3, and 2.5 becomes 3. Comparisons added as
            // numbers keep the loop free of branches.
            whole += int(rest >= 0.5f) - int(rest <= -0.5f);
            out[v] = T(whole);
        }
    } else {
        for (size_t v = 0; v < count; ++v)
            out[v] = toSample<T>(row[v]);
    }
}

// Computes grid slices from source pixels it does not own; the target block and the sources must
// outlive the fills. fillSlice changes no member, so threads may run it at the same time on
// different slices, provided the sources it reads and the background are already set.
template <typename T>
class Resampler {
public:
    Resampler(const StackLayout& layout, T* target, int components, int columns, int rows, int sourceColumns,
              int sourceRows)
        : sourceIndex(layout.sourceIndex), heights(heightsOf(layout)), sourceColumns(sourceColumns),
          sourceRows(sourceRows), components(std::max(components, 1)), columns(columns), rows(rows), target(target)
    {
        sources.assign(sourceIndex.size(), nullptr);
    }

    // The vector has its full size from construction, so setting one image's pointer moves no
    // other entry that a running fillSlice may be reading.
    void setSource(size_t image, const T* pixels) { sources[image] = pixels; }

    // Places no image covers take the lowest value of the first image (0 for colour).
    void takeBackground()
    {
        if (components != 1)
            return;
        // Reads image 0, so its source must be set first. FillAs::take does both in that order
        // under its lock, before a slice can be claimed, so the background no longer changes once
        // filling starts.
        const T* first = sources.front();
        T lowest = first[0];
        for (qint64 i = 1, count = qint64(sourceColumns) * sourceRows; i < count; ++i)
            lowest = std::min(lowest, first[i]);
        background = float(lowest);
    }

    const std::vector<double>& sliceHeights() const { return heights; }

    // Writes one whole slice into the target. row is scratch space that the caller keeps between
    // slices to save allocations; each thread needs its own.
    void fillSlice(int slice, std::vector<float>& row) const
    {
        const Taps taps = tapsOf(heights, slice);
        const int tapCount = taps.count;
        const size_t rowValues = size_t(columns) * size_t(components);
        // Slices lie one after another in the block: with 4 columns, 3 rows and 1 component, slice
        // 2 starts at value 24.
        T* out = target + size_t(slice) * size_t(rows) * rowValues;
        const auto& first = sourceIndex[taps.image[0]];
        if (tapCount == 0) { // no image near: empty
            std::fill(out, out + size_t(rows) * rowValues, toSample<T>(background));
            return;
        }
        // A single image on whole pixels needs no blending, so its samples are copied unchanged
        // instead of passing through float.
        if (tapCount == 1 && whole(first[0]) && whole(first[1])) {
            copyShifted(taps.image[0], int(std::lround(first[0])), int(std::lround(first[1])), out);
            return;
        }
        row.assign(rowValues, 0.0f);
        for (int j = 0; j < rows; ++j) {
            // addRow accumulates, so the row must start from zero for each grid row; the weights
            // of the one or two images then add up to one.
            std::fill(row.begin(), row.end(), 0.0f);
            for (int t = 0; t < tapCount; ++t)
                addRow(taps.image[t], taps.weight[t], j, row.data());
            storeRow(row.data(), out + size_t(j) * rowValues, rowValues);
        }
    }

private:
    const T* sourceRow(size_t image, int sourceRowIndex) const
    {
        if (sourceRowIndex < 0 || sourceRowIndex >= sourceRows)
            return nullptr;
        return sources[image] + size_t(sourceRowIndex) * size_t(sourceColumns) * size_t(components);
    }

    // The image at a whole-pixel offset: its rows copied, background around them.
    void copyShifted(size_t image, int dx, int dy, T* out) const
    {
        const T fill = toSample<T>(background);
        const size_t rowValues = size_t(columns) * size_t(components);
        // Grid columns [begin, end) are those the image covers. With dx = 2, 5 image columns and 8
        // grid columns they are 2 to 6, with background in 0, 1 and 7; with dx = -1 they are 0 to
        // 3 and the copy starts at image column 1.
        const int begin = std::max(dx, 0);
        const int end = std::min(dx + sourceColumns, columns);
        // When the source already is this slice's memory there is nothing to move, and memcpy must
        // not be given overlapping ranges. Slices named by slicesTakenWhole are the ones where an
        // image can sit like this.
        if (dx == 0 && dy == 0 && sourceColumns == columns && sourceRows == rows && sources[image] == out)
            return; // decoded in place
        for (int j = 0; j < rows; ++j) {
            T* line = out + size_t(j) * rowValues;
            const T* source = sourceRow(image, j - dy);
            // An image entirely to the left or right of the grid gives end <= begin; leaving here
            // keeps the unsigned lengths below from wrapping around.
            if (!source || end <= begin) {
                std::fill(line, line + rowValues, fill);
                continue;
            }
            std::fill(line, line + size_t(begin) * components, fill);
            std::memcpy(line + size_t(begin) * components, source + size_t(begin - dx) * components,
                        size_t(end - begin) * components * sizeof(T));
            std::fill(line + size_t(end) * components, line + rowValues, fill);
        }
    }

    // Adds weight x the image's bilinear samples under grid row j.
    void addRow(size_t image, float weight, int j, float* row) const
    {
        const auto& index = sourceIndex[image];
        // Grid row j expressed in image rows. With the image's first row at 1.25, grid row 3 falls
        // at 1.75: a quarter of image row 1 and three quarters of row 2.
        const double y = double(j) - index[1];
        const double y0 = std::floor(y);
        double fy = y - y0;
        if (fy < kSnap)
            fy = 0.0;
        if (fy > 1.0 - kSnap) // the next row alone
            fy = 1.0;
        // The image column under grid column 0. The fraction is the same for every column, so it
        // is worked out once. With the image starting at 0.3, x is -0.3, firstColumn is -1 and fx
        // is 0.7: grid column 0 takes 0.3 of the background and 0.7 of image column 0.
        const double x = -index[0];
        const double x0 = std::floor(x);
        double fx = x - x0;
        if (fx < kSnap)
            fx = 0.0;
        if (fx > 1.0 - kSnap)
            fx = 1.0;
        const int firstColumn = int(x0);
        for (int r = 0; r < 2; ++r) {
            const float rowWeight = weight * float(r == 0 ? 1.0 - fy : fy);
            if (rowWeight == 0.0f)
                continue;
            const T* source = sourceRow(image, int(y0) + r);
            if (!source) {
                // A row outside the image still contributes its share as background; otherwise the
                // weights would not add up to one and the image's border would fade toward zero.
                const float add = rowWeight * background;
                for (size_t v = 0, n = size_t(columns) * components; v < n; ++v)
                    row[v] += add;
                continue;
            }
            const float w0 = rowWeight * float(1.0 - fx);
            const float w1 = rowWeight * float(fx);
            // Columns whose samples all lie in the image take a plain loop over their values; the
            // few at the edges check each sample.
            const int begin = std::clamp(-firstColumn, 0, columns);
            // A blend with the next column needs that column inside the image too, so the plain
            // loop ends one column earlier when w1 is used. For 5 image columns, firstColumn -1
            // and 6 grid columns it covers 1 to 4, leaving 0 and 5 to addEdge. The lower bound
            // begin keeps the range from turning negative when the image misses the grid.
            const int end = std::clamp(sourceColumns - (w1 != 0.0f ? 1 : 0) - firstColumn, begin, columns);
            addEdge(source, firstColumn, w0, w1, 0, begin, row);
            addEdge(source, firstColumn, w0, w1, end, columns, row);
            const size_t values = size_t(end - begin) * components;
            const T* s0 = source + size_t(begin + firstColumn) * components;
            float* out = row + size_t(begin) * components;
            if (w1 == 0.0f) {
                for (size_t v = 0; v < values; ++v)
                    out[v] += w0 * float(s0[v]);
            } else {
                const T* s1 = s0 + components;
                for (size_t v = 0; v < values; ++v)
                    out[v] += w0 * float(s0[v]) + w1 * float(s1[v]);
            }
        }
    }

    // Columns [from, to) of a row, each sample checked against the image's edges.
    void addEdge(const T* source, int firstColumn, float w0, float w1, int from, int to, float* row) const
    {
        for (int i = from; i < to; ++i) {
            const int s0 = i + firstColumn;
            const int s1 = s0 + 1;
            for (int c = 0; c < components; ++c) {
                const float v0 =
                    s0 >= 0 && s0 < sourceColumns ? float(source[size_t(s0) * components + c]) : background;
                float sum = w0 * v0;
                if (w1 != 0.0f)
                    sum += w1 * (s1 >= 0 && s1 < sourceColumns ? float(source[size_t(s1) * components + c])
                                                               : background);
                row[size_t(i) * components + c] += sum;
            }
        }
    }

    std::vector<std::array<double, 3>> sourceIndex;
    // Borrowed pointers, null until setSource. FillAs keeps images passed to add alive; those
    // first seen in finish are the caller's to keep until it returns.
    std::vector<const T*> sources;
    std::vector<double> heights;
    int sourceColumns = 0;
    int sourceRows = 0;
    int components = 1;
    int columns = 0;
    int rows = 0;
    T* target = nullptr;
    float background = 0.0f;
};

// The pixels of an image that fits the grid's images (size, sample type, components, a whole
// slice of values), else null.
template <typename T>
const T* pixelsOf(vtkImageData* image, int scalarType, int columns, int rows, int components)
{
    // The scalar type is compared first because the cast to T below relies on it.
    if (!image || image->GetScalarType() != scalarType
        || std::max(image->GetNumberOfScalarComponents(), 1) != components)
        return nullptr;
    int dims[3] = {0, 0, 0};
    image->GetDimensions(dims);
    vtkDataArray* scalars = image->GetPointData()->GetScalars();
    if (dims[0] != columns || dims[1] != rows || !scalars)
        return nullptr;
    const auto* pixels = static_cast<const T*>(image->GetScalarPointer(0, 0, 0));
    const auto* begin = static_cast<const T*>(scalars->GetVoidPointer(0));
    // Counts the values from the first pixel to the end of the array, so an image whose array is
    // shorter than its dimensions promise is turned down rather than read past its end.
    if (!pixels || pixels < begin
        || scalars->GetNumberOfValues() - (pixels - begin) < qint64(columns) * rows * components)
        return nullptr;
    return pixels;
}

// Each slice goes from waiting to claimed to filled and never back. Claiming happens under the
// mutex and hands the slice to one thread, which fills it unlocked and then marks it.
template <typename T>
class FillAs final : public GridFill {
public:
    FillAs(const StackLayout& layout, T* block, int scalarType, int components, int columns, int rows,
           int imageColumns, int imageRows)
        : resampler(layout, block, components, columns, rows, imageColumns, imageRows), scalarType(scalarType),
          imageColumns(imageColumns), imageRows(imageRows), components(std::max(components, 1)),
          present(layout.sourceIndex.size(), 0), state(size_t(std::max(layout.slices, 0)), kWaiting),
          kept(layout.sourceIndex.size()), slicesOf(layout.sourceIndex.size())
    {
        // Works out each slice's images once, and the reverse list of slices per image, so that
        // add checks just the slices its image touches. With heights 0, 1.5 and 3, image 1 is
        // listed for slices 1 and 2. Empty slices are listed under no image; they are claimed when
        // image 0 arrives or in finish.
        for (int slice = 0; slice < int(state.size()); ++slice) {
            taps.push_back(tapsOf(resampler.sliceHeights(), slice));
            for (int t = 0; t < taps.back().count; ++t)
                slicesOf[taps.back().image[t]].push_back(slice);
        }
    }

    // May be called from several threads, in any image order. An unknown index or a repeated image
    // is ignored. An image that does not fit refuses the whole fill: later calls do nothing and
    // finish returns false.
    void add(size_t image, const vtkSmartPointer<vtkImageData>& data) override
    {
        std::vector<int> ready;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (image >= present.size() || present[image] || refused)
                return;
            const T* pixels = pixelsOf<T>(data, scalarType, imageColumns, imageRows, components);
            if (!pixels) {
                refused = true;
                return;
            }
            // Holds a reference because the resampler stores a bare pointer into this image, and a
            // slice using it may be filled much later, when its other image arrives.
            kept[image] = data;
            take(image, pixels);
            if (!present[0])
                return; // the background is not known yet
            // Images that came before image 0 could claim nothing, so its arrival has to look at
            // every slice, not just at its own.
            if (image == 0) {
                for (int slice = 0; slice < int(state.size()); ++slice)
                    claimIfReady(slice, ready);
            } else {
                for (int slice : slicesOf[image])
                    claimIfReady(slice, ready);
            }
        }
        // Runs without the lock so that several images' threads can fill at once; the claimed
        // slices belong to this thread alone.
        std::vector<float> row;
        for (int slice : ready)
            resampler.fillSlice(slice, row);
        markFilled(ready);
    }

    // Returns true once every slice is filled, false if an image was refused or the number of
    // images is wrong. Entries for images already added are not looked at, so they may be null.
    bool finish(const std::vector<vtkImageData*>& images, int threads) override
    {
        std::vector<int> left;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (refused || images.size() != present.size())
                return false;
            for (size_t image = 0; image < images.size(); ++image) {
                if (present[image])
                    continue;
                const T* pixels = pixelsOf<T>(images[image], scalarType, imageColumns, imageRows, components);
                if (!pixels) {
                    refused = true;
                    return false;
                }
                take(image, pixels);
            }
            // All images are present now, so this claims every slice still waiting, the empty ones
            // included.
            for (int slice = 0; slice < int(state.size()); ++slice)
                claimIfReady(slice, left);
        }
        std::atomic<size_t> next{0};
        // Threads draw the next slice from a shared counter, so cheap copies and costly blends
        // even out between them.
        const auto work = [&] {
            std::vector<float> row;
            for (size_t i = next++; i < left.size(); i = next++)
                resampler.fillSlice(left[i], row);
        };
        std::vector<std::thread> helpers;
        // The calling thread works as well, hence the start at 1: with 4 threads allowed and 2
        // slices left, one helper is started. Helpers use this function's locals by reference and
        // must be joined before it returns.
        for (int t = 1; t < std::min<int>(threads, int(left.size())); ++t)
            helpers.emplace_back(work);
        work();
        for (std::thread& helper : helpers)
            helper.join();
        markFilled(left);
        // Slices an image's thread is filling right now.
        std::unique_lock<std::mutex> lock(mutex);
        // Slices claimed by an add on another thread are not in left, so joining the helpers is
        // not enough to know that the block is complete.
        filled.wait(lock, [this] { return std::all_of(state.begin(), state.end(), [](char s) { return s == kFilled; }); });
        return true;
    }

private:
    static constexpr char kWaiting = 0;
    static constexpr char kClaimed = 1;
    static constexpr char kFilled = 2;

    // Under the mutex.
    void take(size_t image, const T* pixels)
    {
        resampler.setSource(image, pixels);
        present[image] = 1;
        if (image == 0)
            resampler.takeBackground();
    }

    // Under the mutex: claims a waiting slice whose images are all there.
    void claimIfReady(int slice, std::vector<int>& ready)
    {
        const Taps& t = taps[size_t(slice)];
        // The second image counts only for a blended slice. Testing the state first keeps a slice
        // from being claimed twice, for instance by each of its two images.
        if (state[size_t(slice)] != kWaiting || !present[t.image[0]] || (t.count == 2 && !present[t.image[1]]))
            return;
        state[size_t(slice)] = kClaimed;
        ready.push_back(slice);
    }

    void markFilled(const std::vector<int>& slices)
    {
        if (slices.empty())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int slice : slices)
                state[size_t(slice)] = kFilled;
        }
        filled.notify_all();
    }

    Resampler<T> resampler;
    const int scalarType;
    const int imageColumns;
    const int imageRows;
    const int components;
    std::vector<Taps> taps;
    std::mutex mutex;
    std::condition_variable filled;
    bool refused = false;
    std::vector<char> present;
    std::vector<char> state;
    std::vector<vtkSmartPointer<vtkImageData>> kept;
    std::vector<std::vector<int>> slicesOf;
};

} // namespace

// Gives, per image, the grid slice that is exactly that image, or -1. With no in-plane offsets or
// extra pixels, heights 0, 1.5 and 3 and 4 slices, the result is 0, -1, 3, as slices 1 and 2 are
// blends. If several slices show the same image, the first is reported.
std::vector<int> slicesTakenWhole(const StackLayout& layout)
{
    std::vector<int> slices(layout.sourceIndex.size(), -1);
    if (layout.extraColumns != 0 || layout.extraRows != 0 || slices.empty())
        return slices;
    const std::vector<double> heights = heightsOf(layout);
    for (int slice = 0; slice < layout.slices; ++slice) {
        const Taps taps = tapsOf(heights, slice);
        const auto& index = layout.sourceIndex[taps.image[0]];
        if (taps.count == 1 && whole(index[0]) && whole(index[1]) && std::lround(index[0]) == 0
            && std::lround(index[1]) == 0 && slices[taps.image[0]] < 0)
            slices[taps.image[0]] = slice;
    }
    return slices;
}

// Picks the FillAs for the block's sample type and returns null when there is nothing to fill or
// the type is not supported. The block must hold columns x rows x slices x components samples of
// scalarType and outlive the fill, which does not own it.
std::shared_ptr<GridFill> GridFill::create(const StackLayout& layout, void* block, int scalarType, int components,
                                           int columns, int rows, int imageColumns, int imageRows)
{
    if (!block || layout.slices <= 0 || layout.sourceIndex.empty())
        return nullptr;
    switch (scalarType) {
        vtkTemplateMacro(return std::make_shared<FillAs<VTK_TT>>(layout, static_cast<VTK_TT*>(block), scalarType, components,
                                                                 columns, rows, imageColumns, imageRows));
    default:
        return nullptr;
    }
}

// Passes all images straight to finish. The first image sets the expected size; if another differs
// in size, type or components, finish refuses before any slice is written and the volume stays as
// it was. The volume's scalars must already be allocated.
void resampleStack(const StackLayout& layout, const std::vector<vtkImageData*>& images, vtkImageData* volume,
                   int threads)
{
    if (images.empty() || !images.front() || !volume || images.size() != layout.sourceIndex.size())
        return;
    int grid[3] = {0, 0, 0};
    volume->GetDimensions(grid);
    int image[3] = {0, 0, 0};
    images.front()->GetDimensions(image);
    if (const std::shared_ptr<GridFill> fill =
            GridFill::create(layout, volume->GetScalarPointer(0, 0, 0), volume->GetScalarType(),
                             std::max(volume->GetNumberOfScalarComponents(), 1), grid[0], grid[1], image[0], image[1]))
        fill->finish(images, std::max(threads, 1));
}

} // namespace render::cache
