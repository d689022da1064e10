#pragma once

// The one entry point through which the controller and start-up create, show, edit, keep
// and delete segmentations. A stateless singleton over stores it does not own: the
// segmentation state (voxels, segments, viewport representations), the library's
// segmentation rows and one label-map file per segmentation. Edits are synchronous and
// GUI-thread only; asynchronous operations return a QFuture whose continuations run on the
// GUI thread, and refuse a request outright with an already finished future carrying a
// std::runtime_error.

#include "render/polymorphicSegmentation/surface/surface_data.h"
#include "services/models/segmentation_entity.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <array>
#include <functional>
#include <optional>

#include <cstdint>

namespace render::tools::stateManagement::segmentation {
struct SegmentationEditCompletedEvent;
}

namespace services {

class SegmentationService {
public:
    struct AddSegmentationInput {
        QString seriesId;
        QString volumeId;
        QList<QString> imageIds;
        QList<QString> viewportIds;
        QString label;
        QString segmentationId;
        QList<models::SegmentEntity> segments;
    };

    struct PrepareSegmentationVolumeInput {
        QString segmentationId;
        QString seriesId;
        QString volumeId;
        QList<QString> imageIds;
    };

    struct ApplySegmentationInput {
        QString segmentationId;
        QString seriesId;
        QString volumeId;
        QList<QString> imageIds;
        QList<QString> viewportIds;
    };

    struct SegmentationAutosavePlaceholderInput {
        QString segmentationId;
        QString viewportId; // logged only
        QString toolName;   // logged only
        int segmentIndex = 0; // logged only
    };

    // One series of the library, for the restore at start-up.
    struct PersistentSegmentationDisplaySetInput {
        QString studyInstanceUid;
        QString seriesInstanceUid;
    };

    struct ImportTotalSegmentatorLabelmapInput {
        QString seriesId;
        QString volumeId;
        QList<QString> imageIds;
        QList<QString> viewportIds;
        QString path;
        QString label;
        QString segmentationId;
    };

    struct ImportTotalSegmentatorLabelmapResult {
        bool success = false;
        QString segmentationId;
        int firstNonZeroSlice = -1;
        std::int64_t nonZeroVoxels = 0;
        int maxSegmentIndex = 0;
        bool hasLabelNames = false;
    };

    struct ExportSegmentationInput {
        QString segmentationId;
        QString path;
    };

    // One series offered to the report restore.
    struct ReportRestoreDisplaySetInput {
        QString seriesId;
        QString label;
        QList<QString> imageIds;
        QString volumeId;
    };

    struct DeleteSegmentResult {
        bool deleted = false;
        bool segmentationDeleted = false;
        std::int32_t activeSegmentIndex = 0;
        // After a removal of the segment alone: finishes on the GUI thread once its voxels,
        // cleared on the pool, are in the label map and its save has started; true when a voxel
        // changed. Not set otherwise.
        QFuture<bool> voxelsCleared;
    };

    static SegmentationService& instance();

    SegmentationService(const SegmentationService&) = delete;
    SegmentationService& operator=(const SegmentationService&) = delete;

    // Queries.
    bool hasSegmentation(const QString& segmentationId) const;
    bool hasVolumeLabelmapData(const QString& segmentationId) const;
    bool hasNonZeroVolumeLabelmapData(const QString& segmentationId) const;
    // The same answer for the label map as it is now, scanned on the pool (a shared snapshot).
    QFuture<bool> scanNonZeroVolumeLabelmapData(const QString& segmentationId) const;
    // The stored label-map file exists but could not be read at the segmentation's first use:
    // the segmentation stays without voxels, preparing and applying it fail with the reader's
    // text key, and its file is kept as it is (never saved over in this run).
    bool isLabelmapUnreadable(const QString& segmentationId) const;
    // A stored label map that does not fit the volume its series now builds (its size differs, or
    // its file places it elsewhere than that volume's grid by half a voxel or more, the sizes then
    // being equal): it is kept as stored, file and row, and never placed on that volume. Known
    // once an apply or a preparation has tried to bind it; gone when it binds or is deleted.
    struct StoredLabelmapMisfit {
        std::array<int, 3> storedDimensions{};
        std::array<int, 3> seriesDimensions{};
    };
    std::optional<StoredLabelmapMisfit> storedLabelmapMisfit(const QString& segmentationId) const;
    QList<models::SegmentationEntity> segmentations() const;

    // Creation.
    QFuture<bool> addLocalSegmentation(const AddSegmentationInput& input) const;
    QFuture<bool> addStackSegmentation(const AddSegmentationInput& input) const;
    QFuture<bool> addVolumeSegmentation(const AddSegmentationInput& input) const;

    // Binding and display.
    QFuture<bool> prepareSegmentationVolumeData(const PrepareSegmentationVolumeInput& input) const;
    QFuture<bool> applySegmentationToViewports(const ApplySegmentationInput& input, bool activate) const;
    bool addSegmentationRepresentationsToViewports(const QString& segmentationId, const QList<QString>& viewportIds,
                                                   bool activate) const;

    // Segment editing; each rewrites the segmentation's row when it took effect.
    bool addSegment(const QString& segmentationId) const;
    bool setActiveSegment(const QString& segmentationId, int segmentIndex) const;
    bool renameSegment(const QString& segmentationId, int segmentIndex, const QString& name) const;
    bool renameSegmentation(const QString& segmentationId, const QString& name) const;
    bool setSegmentVisibility(const QString& segmentationId, int segmentIndex, bool visible) const;
    bool setSegmentationVisibility(const QString& segmentationId, bool visible) const;
    // The segment leaves the state and the row at once; its voxels follow (voxelsCleared).
    DeleteSegmentResult deleteSegment(const QString& segmentationId, int segmentIndex) const;
    bool deleteSegmentation(const QString& segmentationId) const;

    // Start-up: recreates the stored segmentations of these series as shells (rows only; the
    // voxels are read the first time a shell is prepared or applied). Gives the number restored.
    int restorePersistentSegmentations(const QList<PersistentSegmentationDisplaySetInput>& displaySets) const;

    // Reads a NIfTI label map (or a folder of masks) on the pool and makes it a new, unbound
    // segmentation on the GUI thread. Reader refusals arrive as the future's exception with
    // their text key.
    QFuture<ImportTotalSegmentatorLabelmapResult>
    addVolumeSegmentationFromTotalSegmentatorPath(const ImportTotalSegmentatorLabelmapInput& input) const;
    // Writes the segmentation's label map as it is now, on the pool. False when there is
    // nothing to write; writer failures arrive as the exception with their text key.
    QFuture<bool> exportSegmentationToNifti(const ExportSegmentationInput& input) const;

    // Rasterises every contour of the segmentation into its bound volume label map (cleared
    // first) on the pool and writes the result back on the GUI thread. True when the voxels
    // were replaced.
    QFuture<bool> convertContourToLabelmap(const QString& segmentationId) const;
    // One mesh per label of the bound volume label map, meshed on the pool; an empty list when
    // there is nothing to mesh.
    QFuture<QList<render::polymorphicSegmentation::surface::SurfaceData>>
    computeSurfaceData(const QString& segmentationId) const;
    // Computes every segment's volume on the pool and caches it in the segment records
    // ("volumeValue", "volumeUnit"). True when the values were written.
    QFuture<bool> updateStatistics(const QString& segmentationId) const;
    // Recreates the contour segmentations of report data (a JSON array) for the offered series;
    // gives the number of outer contours registered. Kept for the run only: no row, no file.
    QFuture<int> restoreSegmentationsFromReportData(const QString& reportData,
                                                    const QList<ReportRestoreDisplaySetInput>& displaySets) const;

    // Saves the segmentation's label map in the background after an edit; reports only in
    // the log. Saves of one segmentation run one after another, a waiting save giving way
    // to a newer one.
    void requestAutosavePlaceholder(const SegmentationAutosavePlaceholderInput& input) const;
    // Blocks until every label-map save started so far has ended (at quit, so no edit is
    // lost). False when the time ran out first, or while a deleted segment's voxels are still
    // being cleared (their save is asked for in the GUI thread's event loop).
    bool waitForLabelmapSaves(int timeoutMs) const;

    // Told on the GUI thread when a segmentation's label-map save fails and its saves had not
    // failed before (once until one succeeds again): the id and why. The edit stays in memory
    // and the next change or retryFailedLabelmapSaves saves it again.
    using LabelmapSaveFailureHandler = std::function<void(const QString& segmentationId, const QString& reason)>;
    void setLabelmapSaveFailureHandler(LabelmapSaveFailureHandler handler) const;
    // Segmentations whose latest label-map save failed, and why the latest one failed.
    QList<QString> segmentationsWithFailedSaves() const;
    QString labelmapSaveFailureReason(const QString& segmentationId) const;
    // Saves each of those again from the voxels in memory (at quit, before waitForLabelmapSaves).
    void retryFailedLabelmapSaves() const;

    // Absolute path of a segmentation's label-map file in the library's segmentations
    // folder (created here); empty for an empty id. An id that is not a safe file name
    // ("../", separators, other characters) is replaced by a hash of it.
    static QString persistentLabelmapPathForSegmentation(const QString& segmentationId);

private:
    SegmentationService() = default;
};

// The application shell's listener of SegmentationEditCompletedEvent: asks for the autosave
// of the edited segmentation.
void handleSegmentationEditCompleted(
    const render::tools::stateManagement::segmentation::SegmentationEditCompletedEvent& event);

} // namespace services
