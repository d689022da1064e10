/*
 * Shows label maps, one integer per voxel, as VTK slices coloured through a lookup table. Callers
 * own the tables of actors and images, and one key links an overlay's entries in both. Planes
 * using the same key can also show a single image through a process-wide table: planeLabelImageFor
 * looks there first and reports whether copyLabelsIntoImage still has to fill the image, and
 * shareLabelImage registers an image for the others. That table has no lock, so the functions
 * touching it must be called from one thread.
 */
#include "render/core/labelmap_overlay.h"

#include "common/utils/work_pool.h"

#include <QThreadPool>

#include <vtkImageData.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkImageProperty.h>
#include <vtkImageSlice.h>
#include <vtkLookupTable.h>
#include <vtkProp.h>
#include <vtkRenderer.h>
#include <vtkWeakPointer.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace render::core::labelmap {

namespace {

// The weak pointer lets an image die with its last user, so being listed here does not keep it
// alive. The labels pointer serves only as an identity to compare and is not read through.
struct SharedLabelImage {
    vtkWeakPointer<vtkImageData> image;
    const int* labels = nullptr; // the buffer of the list the image mirrors
    vtkSmartPointer<vtkImageData> held; // set while a HeldLabelImage keeps it
};

QHash<QString, SharedLabelImage>& sharedLabelImages()
{
    static QHash<QString, SharedLabelImage> images;
    return images;
}

bool hasDimensions(vtkImageData* image, const std::array<std::int32_t, 3>& dims)
{
    int d[3] = {0, 0, 0};
    image->GetDimensions(d);
    return d[0] == dims[0] && d[1] == dims[1] && d[2] == dims[2];
}

// The image of an overlay taken off a viewport. When nothing else holds it, it is freed on the
// pool: a CT label map's image is hundreds of megabytes, tens of milliseconds to give back. Its
// shared entry, whose weak pointer the freeing would clear, is dropped here first.
void releaseLabelImage(const QString& key, vtkSmartPointer<vtkImageData> image)
{
    if (!image || image->GetReferenceCount() > 1)
        return;
    auto& shared = sharedLabelImages();
    if (const auto it = shared.find(key); it != shared.end() && it->image.GetPointer() == image.GetPointer())
        shared.erase(it);
    common::utils::workPool()->start([image = std::move(image)]() mutable { image = nullptr; });
}

} // namespace

// The range runs from 0 to count - 1, so label i takes colour i: three colours give the range 0 to
// 2. An empty list still yields one entry, fully transparent.
vtkSmartPointer<vtkLookupTable> createLabelmapLookupTable(const QList<std::array<double, 4>>& colors)
{
    const vtkIdType count = std::max<vtkIdType>(vtkIdType(colors.size()), 1);
    auto table = vtkSmartPointer<vtkLookupTable>::New();
    table->SetNumberOfTableValues(count);
    table->SetTableRange(0.0, double(count - 1));
    for (vtkIdType i = 0; i < count; ++i) {
        std::array<double, 4> rgba{0.0, 0.0, 0.0, 0.0};
        if (i < colors.size())
            rgba = colors[i];
        // NaN is handled apart because std::clamp would let it through.
        for (double& channel : rgba)
            channel = std::isnan(channel) ? 0.0 : std::clamp(channel, 0.0, 1.0);
        table->SetTableValue(i, rgba.data());
    }
    table->Build();
    return table;
}

bool applyLabelmapProperty(vtkImageSlice* slice, const QList<std::array<double, 4>>& colors)
{
    vtkImageProperty* property = slice ? slice->GetProperty() : nullptr;
    if (!property)
        return false;
    // Transparency comes from the table's alpha alone.
    property->SetOpacity(1.0);
    property->SetLookupTable(createLabelmapLookupTable(colors));
    property->UseLookupTableScalarRangeOn();
    // Blending neighbouring labels would invent others: halfway between 1 and 3 lies 2, a
    // different label.
    property->SetInterpolationTypeToNearest();
    return true;
}

std::int64_t labelCount(const std::array<std::int32_t, 3>& dimensions)
{
    if (dimensions[0] <= 0 || dimensions[1] <= 0 || dimensions[2] <= 0)
        return -1;
    // Widening the first factor keeps the whole product in 64 bits: 2048 * 2048 * 1024 is
    // 4294967296, too large for 32.
    return std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2];
}

// Reuses the key's image when its size fits and otherwise replaces it. A new image has no scalars
// yet; copyLabelsIntoImage allocates them. The returned pointer is borrowed from the table.
vtkImageData* labelImageFor(OverlayImageTable& images, const QString& key, const std::array<std::int32_t, 3>& dims)
{
    vtkImageData* image = images.value(key).Get();
    int existing[3] = {0, 0, 0};
    if (image)
        image->GetDimensions(existing);
    if (image && existing[0] == dims[0] && existing[1] == dims[1] && existing[2] == dims[2])
        return image;
    auto created = vtkSmartPointer<vtkImageData>::New();
    created->SetExtent(0, dims[0] - 1, 0, dims[1] - 1, 0, dims[2] - 1);
    images.insert(key, created);
    return created;
}

vtkImageSlice* overlaySliceFor(vtkRenderer* renderer, OverlayActorTable& actors, const QString& key,
                               const std::function<void(vtkImageSlice*)>& refresh,
                               const std::function<vtkSmartPointer<vtkImageSlice>()>& create)
{
    const vtkSmartPointer<vtkProp> prop = actors.value(key);
    if (auto* slice = vtkImageSlice::SafeDownCast(prop)) {
        refresh(slice);
        return slice;
    }
    // Reached with a prop only when the key holds something other than an image slice; it has to
    // leave the renderer before its table entry is replaced.
    if (prop)
        renderer->RemoveViewProp(prop);
    const vtkSmartPointer<vtkImageSlice> created = create();
    actors.insert(key, created);
    renderer->AddViewProp(created);
    return created;
}

void removeOverlay(vtkRenderer* renderer, OverlayActorTable& actors, OverlayImageTable& images, const QString& key)
{
    vtkSmartPointer<vtkImageData> image = images.take(key);
    // The prop goes out of scope with this statement, so an image reference it alone kept is gone
    // before releaseLabelImage reads the reference count.
    if (const vtkSmartPointer<vtkProp> prop = actors.take(key); prop && renderer)
        renderer->RemoveViewProp(prop);
    releaseLabelImage(key, std::move(image));
}

void clearOverlays(vtkRenderer* renderer, OverlayActorTable& actors, OverlayImageTable& images)
{
    if (renderer) {
        for (const vtkSmartPointer<vtkProp>& prop : std::as_const(actors))
            renderer->RemoveViewProp(prop);
    }
    actors.clear();
    const OverlayImageTable removed = std::exchange(images, OverlayImageTable());
    for (auto it = removed.cbegin(); it != removed.cend(); ++it)
        releaseLabelImage(it.key(), it.value());
}

void addOverlaysTo(vtkRenderer* renderer, const OverlayActorTable& actors)
{
    if (!renderer)
        return;
    for (const vtkSmartPointer<vtkProp>& prop : actors) {
        if (prop)
            renderer->AddViewProp(prop); // a prop already there is not added twice
    }
}

// Copies the whole list, or only the listed k slices when there are any. A label count that does
// not match the image's dimensions returns false and leaves the image untouched.
bool copyLabelsIntoImage(vtkImageData* image, const QList<int>& labels, const QList<int>& slices)
{
    if (!image)
        return false;
    int dims[3];
    image->GetDimensions(dims);
    const std::int64_t count = labelCount({dims[0], dims[1], dims[2]});
    if (count <= 0 || count != std::int64_t(labels.size()))
        return false;
    auto* ints = vtkIntArray::SafeDownCast(image->GetPointData()->GetScalars());
    bool copyAll = slices.isEmpty();
    if (!ints || ints->GetNumberOfComponents() != 1 || std::int64_t(ints->GetNumberOfValues()) != count) {
        image->AllocateScalars(VTK_INT, 1);
        ints = vtkIntArray::SafeDownCast(image->GetPointData()->GetScalars());
        // A fresh buffer has undefined contents, so copying just the listed slices would leave
        // garbage in the rest.
        copyAll = true;
        if (!ints)
            return false;
    }
    int* target = ints->GetPointer(0);
    if (copyAll) {
        std::copy(labels.cbegin(), labels.cend(), target);
    } else {
        // Slices lie one after another: at 4 by 3 voxels a plane is 12 labels, and slice 2 covers
        // labels 24 to 35.
        const std::int64_t plane = std::int64_t(dims[0]) * dims[1];
        for (int k : slices) {
            if (k < 0 || k >= dims[2])
                continue;
            std::copy_n(labels.constData() + plane * k, plane, target + plane * k);
        }
    }
    // Writing through the raw pointer goes unnoticed by VTK; without these calls the old labels
    // could stay on screen.
    ints->Modified();
    image->Modified();
    return true;
}

// Finds the image that mirrors exactly this list, judged by buffer address rather than by content.
// Copies of a QList share their buffer until one is modified, so they match too.
vtkImageData* sharedLabelImage(const QString& key, const std::array<std::int32_t, 3>& dims, const QList<int>& labels)
{
    auto& images = sharedLabelImages();
    const auto it = images.constFind(key);
    if (it == images.cend())
        return nullptr;
    vtkImageData* image = it->image.GetPointer();
    if (!image) {
        images.erase(it);
        return nullptr;
    }
    // The entry stays on a mismatch, since other planes may still show its image.
    if (labels.isEmpty() || it->labels != labels.constData() || !hasDimensions(image, dims))
        return nullptr;
    return image;
}

void shareLabelImage(const QString& key, vtkImageData* image, const QList<int>& labels)
{
    if (key.isEmpty() || !image || labels.isEmpty())
        return;
    SharedLabelImage& entry = sharedLabelImages()[key];
    // A hold on an earlier image would keep it alive under an entry that now describes another
    // one.
    if (entry.held && entry.held.GetPointer() != image)
        entry.held = nullptr;
    entry.image = image;
    entry.labels = labels.constData();
}

// The second value returned is true when the caller still has to copy the labels into the image,
// and false when a shared image already has them.
PlaneLabelImage planeLabelImageFor(OverlayImageTable& images, const QString& key,
                                   const std::array<std::int32_t, 3>& dims, const QList<int>& labels)
{
    vtkImageData* own = images.value(key).Get();
    if (vtkImageData* shared = sharedLabelImage(key, dims, labels)) {
        // A plane given its labels again copies them: they may have changed unreported.
        if (shared == own)
            return {own, true};
        images.insert(key, shared);
        return {shared, false};
    }
    const auto entry = sharedLabelImages().constFind(key);
    // Dropping it from this plane's table forces labelImageFor to create a new image; reusing it
    // would overwrite what the other planes show.
    if (own && entry != sharedLabelImages().cend() && entry->image.GetPointer() == own)
        images.remove(key); // other planes show another list with it
    return {labelImageFor(images, key, dims), true};
}

vtkSmartPointer<vtkImageData> makeZeroLabelImage(const std::array<std::int32_t, 3>& dims)
{
    const std::int64_t count = labelCount(dims);
    if (count <= 0)
        return nullptr;
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetExtent(0, dims[0] - 1, 0, dims[1] - 1, 0, dims[2] - 1);
    image->AllocateScalars(VTK_INT, 1);
    auto* ints = vtkIntArray::SafeDownCast(image->GetPointData()->GetScalars());
    if (!ints || std::int64_t(ints->GetNumberOfValues()) != count)
        return nullptr;
    // Every page written here: a plane cutting across the slices first would otherwise fault in
    // tens of thousands of pages on the GUI thread.
    std::fill_n(ints->GetPointer(0), count, 0);
    return image;
}

HeldLabelImage::HeldLabelImage(const QString& key, vtkSmartPointer<vtkImageData> image, const QList<int>& labels)
    : key(key)
    , image(std::move(image))
{
    // The parameter of the same name has been moved from, so the member is read through this.
    if (!this->image)
        return;
    shareLabelImage(key, this->image, labels);
    sharedLabelImages()[key].held = this->image;
}

HeldLabelImage::~HeldLabelImage()
{
    auto& images = sharedLabelImages();
    const auto it = images.find(key);
    // The entry may have passed to another image meanwhile; then its hold is not this object's to
    // clear.
    if (it != images.end() && image && it->held == image) {
        it->held = nullptr;
        image = nullptr; // the entry's weak pointer empties itself when no plane took the image
        // Tested only after both strong references are dropped, so a pointer that is still set
        // means a plane uses the image and the entry must stay for sharing.
        if (!it->image)
            images.erase(it);
    }
}

// Gives the record its own share in the label list, so the raw pointer outlives the caller's list.
// The QList copy is cheap and keeps the same buffer address until one side is modified, so
// sharedLabelImage can still match it. A record without labels is returned as it is.
Viewport::LabelmapOverlayImage withOwnedLabels(const Viewport::LabelmapOverlayImage& overlayImage)
{
    Viewport::LabelmapOverlayImage record = overlayImage;
    if (record.scalarData) {
        auto labels = std::make_shared<QList<int>>(*record.scalarData);
        // Taken before the move below, which leaves labels null.
        record.scalarData = labels.get();
        record.ownedScalarData = std::move(labels);
    }
    return record;
}

} // namespace render::core::labelmap
