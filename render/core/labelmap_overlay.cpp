#include "render/core/labelmap_overlay.h"

#include <vtkImageProperty.h>
#include <vtkImageSlice.h>
#include <vtkLookupTable.h>

#include <algorithm>
#include <cmath>

namespace render::core::labelmap {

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
    property->SetOpacity(1.0);
    property->SetLookupTable(createLabelmapLookupTable(colors));
    property->UseLookupTableScalarRangeOn();
    property->SetInterpolationTypeToNearest();
    return true;
}

std::int64_t labelCount(const std::array<std::int32_t, 3>& dimensions)
{
    if (dimensions[0] <= 0 || dimensions[1] <= 0 || dimensions[2] <= 0)
        return -1;
    return std::int64_t(dimensions[0]) * dimensions[1] * dimensions[2];
}

Viewport::LabelmapOverlayImage withOwnedLabels(const Viewport::LabelmapOverlayImage& overlayImage)
{
    Viewport::LabelmapOverlayImage record = overlayImage;
    if (record.scalarData) {
        auto labels = std::make_shared<QList<int>>(*record.scalarData);
        record.scalarData = labels.get();
        record.ownedScalarData = std::move(labels);
    }
    return record;
}

} // namespace render::core::labelmap
