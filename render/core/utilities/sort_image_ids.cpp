/*
 * Puts slice ids in spatial order and derives the volume origin and a slice spacing. The first
 * id's metadata fixes the reference position and the unit normal. Each id is then reduced to a
 * signed distance along that normal, the distances are sorted, and origin and spacing are read
 * from the sorted result. A missing plane record, position or direction ends the call with an
 * exception, so no partial result is returned.
 */
#include "render/core/utilities/sort_image_ids.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "data/dicom/metadata/modules.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace render::core::utilities {

namespace {

struct DistanceImageId {
    double distance = 0.0;
    QString imageId;
};

using Point3 = std::array<double, 3>;

[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

// An empty id, no answer from the registry and an answer of another type all end in fail, which
// never returns, so no return statement follows it.
data::dicom::ImagePlaneModuleMetadata requireImagePlane(const QString& imageId)
{
    if (!imageId.isEmpty()) {
        const auto answer = data::dicom::MetaData::instance().get(
            QString::fromLatin1(data::dicom::metadataModules::imagePlaneModule), imageId);
        if (answer) {
            if (const auto* plane = std::get_if<data::dicom::ImagePlaneModuleMetadata>(&*answer))
                return *plane;
        }
    }
    fail(QStringLiteral("sortImageIdsAndGetSpacing: 缺失 imagePlaneModule %1").arg(imageId));
}

Point3 requirePoint3(const data::dicom::OptionalNumberList& values, const QString& name)
{
    if (!values || values->size() < 3)
        fail(QStringLiteral("sortImageIdsAndGetSpacing: 缺失 %1").arg(name));
    return {(*values)[0], (*values)[1], (*values)[2]};
}

double dot(const Point3& a, const Point3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double positiveOr(const std::optional<double>& value, double fallback)
{
    return value && *value > 0.0 ? *value : fallback;
}

} // namespace

SortedImageIdsResult sortImageIdsAndGetSpacing(const QList<QString>& imageIds)
{
    if (imageIds.isEmpty())
        throw std::runtime_error("sortImageIdsAndGetSpacing: imageIds 不能为空");

    const QString positionName = QStringLiteral("imagePositionPatient");
    const data::dicom::ImagePlaneModuleMetadata first = requireImagePlane(imageIds.first());
    const Point3 p0 = requirePoint3(first.imagePositionPatient, positionName);
    const Point3 r = requirePoint3(first.rowCosines, QStringLiteral("rowCosines"));
    const Point3 c = requirePoint3(first.columnCosines, QStringLiteral("columnCosines"));

    // Row cross column: (1,0,0) and (0,1,0) give (0,0,1). Parallel or zero cosines give a length
    // near zero and are rejected below.
    Point3 normal{r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2], r[0] * c[1] - r[1] * c[0]};
    const double length = std::sqrt(dot(normal, normal));
    // The negated test also rejects a normal made of NaNs.
    if (!(length > 1e-6))
        throw std::runtime_error("sortImageIdsAndGetSpacing: 扫描法线无效");
    for (double& v : normal)
        v /= length;

    std::vector<DistanceImageId> elements;
    elements.reserve(static_cast<size_t>(imageIds.size()));
    for (const QString& imageId : imageIds) {
        const Point3 p = requirePoint3(requireImagePlane(imageId).imagePositionPatient, positionName);
        const Point3 delta{p0[0] - p[0], p0[1] - p[1], p0[2] - p[2]};
        // Measured from this slice back to the first, so the value falls as the position along the
        // normal rises. With normal (0,0,1) and z of 0, 10 and 5 the distances are 0, -10 and -5,
        // and the descending sort yields z 0, 5, 10.
        elements.push_back(DistanceImageId{dot(delta, normal), imageId});
    }

    // Stable: slices at one position (or without a distinct one) keep the caller's
    // instance and frame order instead of an arbitrary one.
    std::stable_sort(elements.begin(), elements.end(),
                     [](const DistanceImageId& a, const DistanceImageId& b) { return a.distance > b.distance; });

    SortedImageIdsResult result;
    result.sortedImageIds.reserve(imageIds.size());
    for (const DistanceImageId& element : elements)
        result.sortedImageIds.append(element.imageId);

    result.origin = requirePoint3(requireImagePlane(result.sortedImageIds.first()).imagePositionPatient, positionName);

    const qsizetype count = imageIds.size();
    if (count >= 2) {
        // The mean gap over the whole extent: sorted distances 0, -5 and -10 give 10 / 2 = 5. It
        // is zero when the ids share one position; the first id's thickness, or 1, is used then.
        const double s = std::abs(elements.back().distance - elements.front().distance) / double(count - 1);
        if (s > 0.0)
            result.spacing = s;
        else
            result.spacing = first.sliceThickness ? positiveOr(first.sliceThickness, 1.0) : 1.0;
    } else if (first.sliceThickness && *first.sliceThickness > 0.0) {
        // A single slice has no gap to measure, so the first positive value among thickness,
        // column spacing and row spacing is taken, else 1.
        result.spacing = *first.sliceThickness;
    } else if (first.columnPixelSpacing && *first.columnPixelSpacing > 0.0) {
        result.spacing = *first.columnPixelSpacing;
    } else {
        result.spacing = positiveOr(first.rowPixelSpacing, 1.0);
    }
    return result;
}

} // namespace render::core::utilities
