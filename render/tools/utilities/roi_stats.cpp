/*
 * Computes the pixel statistics of a region of interest in three steps that build on each other.
 * Two corners become a voxel box clamped to the image, the voxels of that box are scanned through
 * an optional inside test, and the result is merged into an annotation's statistics map. Each step
 * works on its arguments alone and keeps no state between calls.
 */
#include "render/tools/utilities/roi_stats.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace render::tools::utilities {

namespace {

QVariantMap makeNamedStat(const QString& name, const QString& label, double value, const QString& unit)
{
    QVariantMap stat;
    stat.insert(QStringLiteral("name"), name);
    stat.insert(QStringLiteral("label"), label);
    stat.insert(QStringLiteral("value"), value);
    stat.insert(QStringLiteral("unit"), unit);
    stat.insert(QStringLiteral("type"), QStringLiteral("Scalar"));
    return stat;
}

// CT is HU whatever the scaling record says, and modalities other than CT and PT get an empty
// unit. For PT the unit depends on what scaling was really applied.
QString modalityUnitOf(const render::core::IImageData& imageData)
{
    if (imageData.modality == QStringLiteral("CT"))
        return QStringLiteral("HU");
    if (imageData.modality != QStringLiteral("PT"))
        return {};
    if (!imageData.scaling)
        return QStringLiteral("raw");
    const auto& parameters = imageData.scaling->parameters;
    // The decoder applies no NaN factor, so such values are not SUV.
    if (imageData.scaling->applied && parameters && parameters->suvFactor && !std::isnan(*parameters->suvFactor))
        return QStringLiteral("SUV");
    // Otherwise the values are the file's, in its own unit.
    if (parameters && !parameters->units.isEmpty())
        return parameters->units;
    // Reached when there is neither a usable SUV factor nor a unit name.
    return imageData.scaling->applied ? QStringLiteral("unitless") : QStringLiteral("raw");
}

} // namespace

RoiIndexBounds makeClampedBounds(const render::core::IImageData& imageData, const std::array<double, 3>& cornerA,
                                 const std::array<double, 3>& cornerB)
{
    const auto& dims = imageData.dimensions;
    if (dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0)
        return {};
    std::array<std::int64_t, 3> low{};
    std::array<std::int64_t, 3> high{};
    for (int axis = 0; axis < 3; ++axis) {
        // Both ends are floored to the voxel index below them and the range is inclusive: corners
        // at 5.2 and 1.9 give 1 to 5.
        const double lo = std::floor(std::min(cornerA[axis], cornerB[axis]));
        const double hi = std::floor(std::max(cornerA[axis], cornerB[axis]));
        // Clamped into a range that survives the integer conversion; NaN corners give nothing.
        if (std::isnan(lo) || std::isnan(hi))
            return {};
        // Converting a double outside the integer's range is undefined behaviour; infinite corners
        // end up at the limits here.
        low[axis] = std::int64_t(std::clamp(lo, -1e9, 1e9));
        high[axis] = std::int64_t(std::clamp(hi, -1e9, 1e9));
    }
    for (int axis = 0; axis < 3; ++axis) {
        // A box wholly outside must be rejected before clamping, which would otherwise pull it
        // onto the border: with 10 voxels, 12 to 15 would become 9 to 9.
        if (high[axis] < 0 || low[axis] >= dims[axis])
            return {};
    }
    RoiIndexBounds bounds;
    bounds.iMin = std::int32_t(std::clamp<std::int64_t>(low[0], 0, dims[0] - 1));
    // The upper ends need no lower clamp, since negative ones were rejected above.
    bounds.iMax = std::int32_t(std::min<std::int64_t>(high[0], dims[0] - 1));
    bounds.jMin = std::int32_t(std::clamp<std::int64_t>(low[1], 0, dims[1] - 1));
    bounds.jMax = std::int32_t(std::min<std::int64_t>(high[1], dims[1] - 1));
    bounds.kMin = std::int32_t(std::clamp<std::int64_t>(low[2], 0, dims[2] - 1));
    bounds.kMax = std::int32_t(std::min<std::int64_t>(high[2], dims[2] - 1));
    bounds.valid = true;
    return bounds;
}

// Expects bounds whose valid flag the caller has checked: it is not read here, and all-zero bounds
// cover voxel (0, 0, 0).
RoiPixelStats calculateRoiPixelStats(const render::core::IImageData& imageData, const RoiIndexBounds& bounds,
                                     const std::function<bool(const std::array<double, 3>&)>& isInside)
{
    if (!imageData.getScalarValue || bounds.kMin > bounds.kMax)
        return {};
    std::int32_t count = 0;
    double mean = 0.0;
    double sumSquaredDeviations = 0.0;
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    for (int k = bounds.kMin; k <= bounds.kMax; ++k) {
        for (int j = bounds.jMin; j <= bounds.jMax; ++j) {
            for (int i = bounds.iMin; i <= bounds.iMax; ++i) {
                // An empty function accepts every voxel in the bounds.
                if (isInside && !isInside({double(i), double(j), double(k)}))
                    continue;
                const std::optional<double> value = imageData.getScalarValue(i, j, k);
                if (!value || std::isnan(*value))
                    continue;
                ++count;
                // Welford's running method needs no second pass. delta uses the mean before the
                // update and the next product the mean after it, so the order of these lines
                // matters. Values 2, 4, 9 give means 2, 3, 5 and sums 0, 2, 26, the same as 9 + 1
                // + 16 around the final mean.
                const double delta = *value - mean;
                mean += delta / count;
                sumSquaredDeviations += (*value - mean) * delta;
                minimum = std::min(minimum, *value);
                maximum = std::max(maximum, *value);
            }
        }
    }
    // Leaves before the division by count and before the infinite start values of minimum and
    // maximum could get out.
    if (count == 0)
        return {};
    RoiPixelStats stats;
    stats.count = count;
    stats.mean = mean;
    stats.max = maximum;
    stats.min = minimum;
    // Divides by count, not count - 1, so a single voxel gives 0.
    stats.stdDev = std::sqrt(sumSquaredDeviations / count);
    stats.modalityUnit = modalityUnitOf(imageData);
    stats.statsArray = {
        makeNamedStat(QStringLiteral("mean"), QStringLiteral("Mean Pixel"), stats.mean, stats.modalityUnit),
        makeNamedStat(QStringLiteral("max"), QStringLiteral("Max Pixel"), stats.max, stats.modalityUnit),
        makeNamedStat(QStringLiteral("min"), QStringLiteral("Min Pixel"), stats.min, stats.modalityUnit),
        makeNamedStat(QStringLiteral("stdDev"), QStringLiteral("Standard Deviation"), stats.stdDev,
                      stats.modalityUnit),
    };
    stats.valid = true;
    return stats;
}

void insertRoiPixelStats(QMap<QString, QVariant>& targetStats, const RoiPixelStats& stats)
{
    // The tool computes its statistics again on every text pass: earlier entries of the same
    // names are replaced, not repeated. Entries of other names (the tool's own) stay in place.
    QSet<QString> names;
    for (const QVariant& stat : stats.statsArray)
        names.insert(stat.toMap().value(QStringLiteral("name")).toString());
    // A missing entry converts to an empty list, so the first insertion needs no special case.
    QList<QVariant> combined = targetStats.value(QStringLiteral("statsArray")).toList();
    combined.removeIf([&names](const QVariant& stat) {
        return names.contains(stat.toMap().value(QStringLiteral("name")).toString());
    });
    // Appended after the removal, so fresh entries follow the ones that were kept.
    combined.append(stats.statsArray);
    targetStats.insert(QStringLiteral("mean"), stats.mean);
    targetStats.insert(QStringLiteral("max"), stats.max);
    targetStats.insert(QStringLiteral("min"), stats.min);
    targetStats.insert(QStringLiteral("stdDev"), stats.stdDev);
    targetStats.insert(QStringLiteral("modalityUnit"), stats.modalityUnit);
    targetStats.insert(QStringLiteral("statsArray"), combined);
}

} // namespace render::tools::utilities
