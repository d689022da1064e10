/*
 * Screens image-plane numbers before arithmetic relies on them, and works out a frame's position
 * from its offset along the slice normal. The three checks depend on their arguments alone.
 * gridFrameOffsetPosition runs the orientation check before it looks at the data set, because its
 * last step divides by the length of the normal.
 */
#include "data/dicom/frame_geometry.h"

#include "data/dicom/tag_read.h"

#include <QMutexLocker>

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>

#include <algorithm>
#include <cmath>

namespace data::dicom::frame_geometry {

namespace {

double length(double x, double y, double z)
{
    return std::sqrt(x * x + y * y + z * z);
}

// Whether (0028,0009) holds the tag (3004,000C), as little-endian AT.
bool incrementsByGridFrameOffsets(const gdcm::DataSet& dataSet)
{
    // Held until return, because `value` points into bytes the data set owns.
    QMutexLocker locker(&tagRead::gdcmDataSetReadMutex());
    const gdcm::Tag pointer(0x0028, 0x0009);
    if (!dataSet.FindDataElement(pointer))
        return false;
    const gdcm::ByteValue* value = dataSet.GetDataElement(pointer).GetByteValue();
    if (!value || !value->GetPointer() || value->GetLength() < 4)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(value->GetPointer());
    // The pointer may name several tags, 4 bytes each; a tail shorter than a tag is ignored. With
    // 10 bytes, the tags at 0 and 4 are read and the last two bytes left.
    for (uint32_t i = 0; i + 3 < value->GetLength(); i += 4) {
        const unsigned group = p[i] | (p[i + 1] << 8);
        const unsigned element = p[i + 2] | (p[i + 3] << 8);
        if (group == 0x3004 && element == 0x000C)
            return true;
    }
    return false;
}

} // namespace

bool usableOrientation(const std::array<double, 6>& o)
{
    for (const double v : o)
        if (!std::isfinite(v))
            return false;
    const double r = length(o[0], o[1], o[2]);
    const double c = length(o[3], o[4], o[5]);
    if (r < 1e-6 || c < 1e-6)
        return false;
    const double nx = o[1] * o[5] - o[2] * o[4];
    const double ny = o[2] * o[3] - o[0] * o[5];
    const double nz = o[0] * o[4] - o[1] * o[3];
    // This ratio is the sine of the angle between row and column, so cosines need not have unit
    // length; 1e-3 rejects directions within about 0.06 degrees of parallel or opposite.
    return length(nx, ny, nz) / (r * c) > 1e-3;
}

bool usableSpacing(double rowSpacing, double columnSpacing)
{
    constexpr double kLeast = 1e-4;
    constexpr double kMost = 1e4;
    const auto usable = [](double v) { return std::isfinite(v) && v >= kLeast && v <= kMost; };
    return usable(rowSpacing) && usable(columnSpacing);
}

bool usablePosition(const std::array<double, 3>& position)
{
    constexpr double kFarthest = 1e7;
    return std::all_of(position.begin(), position.end(),
                       [](double v) { return std::isfinite(v) && std::abs(v) <= kFarthest; });
}

std::optional<std::array<double, 3>> gridFrameOffsetPosition(const gdcm::DataSet& dataSet, int frame,
                                                             const std::array<double, 3>& firstPosition,
                                                             const std::array<double, 6>& o)
{
    if (frame < 1 || !usableOrientation(o) || !incrementsByGridFrameOffsets(dataSet))
        return std::nullopt;
    const std::optional<QList<QVariant>> offsets = tagRead::readTagNumberValues(dataSet, 0x3004, 0x000C, frame);
    if (!offsets || offsets->size() < frame)
        return std::nullopt;
    // For frame 3, offsets 0, 3, 6 and 100, 103, 106 both give a shift of 6; frame 1 stays at
    // firstPosition.
    const double shift = offsets->at(frame - 1).toDouble() - offsets->at(0).toDouble();
    if (!std::isfinite(shift))
        return std::nullopt;
    double n[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    const double norm = length(n[0], n[1], n[2]);
    std::array<double, 3> p = firstPosition;
    // Dividing by the norm keeps the distance moved equal to `shift` when the cosines are not unit
    // vectors.
    for (int i = 0; i < 3; ++i)
        p[size_t(i)] += shift * n[i] / norm;
    return p;
}

} // namespace data::dicom::frame_geometry
