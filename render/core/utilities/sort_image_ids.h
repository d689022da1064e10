#pragma once

#include <QList>
#include <QString>

#include <array>

namespace render::core::utilities {

struct SortedImageIdsResult {
    QList<QString> sortedImageIds; // every input id once per occurrence, in slice order
    std::array<double, 3> origin{0.0, 0.0, 0.0}; // image position of the first sorted id
    double spacing = 1.0;                        // between slices, always > 0
};

// Orders the ids of one series along the scan normal of the first id (ascending
// position along it) and derives the volume origin and the slice spacing from the
// image-plane metadata. Ids at equal positions keep their input order.
// Throws std::runtime_error on an empty list, missing metadata or an invalid normal.
SortedImageIdsResult sortImageIdsAndGetSpacing(const QList<QString>& imageIds);

} // namespace render::core::utilities
