#pragma once

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// Segment volumes of a segmentation's volume label map: a snapshot taken on the GUI thread,
// counted on the thread pool.
namespace render::tools::utilities::segmentation {

// Kept in the input; volume is the only statistic computed.
enum class StatisticsMode : int { Default = 1 };

struct NamedStatistic {
    QString name;
    QString label;
    double value = 0.0;
    QString unit;
};

struct SegmentStatistics {
    int segmentIndex = 0;
    std::int64_t voxelCount = 0;
    NamedStatistic volume; // voxelCount x voxel volume, mm³
};

struct GetStatisticsInput {
    QString segmentationId;
    QList<int> segmentIndices; // normalised: >= 1, distinct, ascending
    std::array<int, 3> dimensions{0, 0, 0};
    QList<int> scalarData; // shared copy-on-write with the segmentation's voxels
    std::array<double, 3> spacing{1.0, 1.0, 1.0};
    StatisticsMode mode = StatisticsMode::Default;
};

struct GetStatisticsResult {
    bool success = false;
    QHash<int, SegmentStatistics> segments; // one entry per requested index, also when empty
};

// GUI thread. Empty when there is nothing to count or the reference volume is not cached with
// the label map's size (logged).
std::optional<GetStatisticsInput> createGetStatisticsInput(const QString& segmentationId,
                                                           const QList<int>& segmentIndices, StatisticsMode mode);
// Any thread; reads only its argument.
GetStatisticsResult getStatistics(const GetStatisticsInput& input);
// Runs getStatistics on a copy of the input on the work pool.
QFuture<GetStatisticsResult> getStatisticsAsync(const GetStatisticsInput& input);

} // namespace render::tools::utilities::segmentation
