#pragma once

#include "render/tools/stateManagement/segmentation/segmentation_types.h"

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace render::tools::stateManagement::segmentation {

// Process-wide owner of every segmentation, its label-map voxels and contour UIDs, the
// viewport representations, the colour tables and the active segment indices. GUI thread
// only. Every mutator returns false for a refused call (which changes nothing) and takes a
// trailing suppressEvents flag; events go out on the rendering engine's event target only
// after the whole change is made.
//
// Pointers returned by the voxel accessors point into the store and are valid until the
// next call that changes state; writers report their change with
// triggerSegmentationDataModified before calling any other mutator.
class SegmentationStateManager {
public:
    static SegmentationStateManager& instance();

    const SegmentationStateManager& state() const { return *this; }

    // Segmentations and segments.
    QList<Segmentation> getSegmentations() const;
    bool hasSegmentation(const QString& segmentationId) const;
    bool hasSegment(const QString& segmentationId, int segmentIndex) const;
    std::optional<Segmentation> getSegmentation(const QString& segmentationId) const;
    bool addSegmentation(const Segmentation& segmentation, bool suppressEvents);
    bool updateSegmentation(const Segmentation& segmentation, bool suppressEvents);
    bool updateSegmentationLabel(const QString& segmentationId, const QString& label, bool suppressEvents);
    bool removeSegmentation(const QString& segmentationId, bool suppressEvents);
    bool upsertSegment(const QString& segmentationId, const Segment& segment, bool makeActive, bool suppressEvents);
    bool removeSegment(const QString& segmentationId, int segmentIndex, std::optional<int> newActiveSegmentIndex,
                       bool suppressEvents);
    bool updateSegmentLabel(const QString& segmentationId, int segmentIndex, const QString& label,
                            bool suppressEvents);
    bool setSegmentLocked(const QString& segmentationId, int segmentIndex, bool locked, bool suppressEvents);
    bool setActiveSegmentIndex(const QString& segmentationId, int segmentIndex, bool suppressEvents);
    std::optional<int> getActiveSegmentIndex(const QString& segmentationId) const;
    QList<int> getLockedSegmentIndices(const QString& segmentationId) const;

    // Colour tables, addressed by their position.
    int addColorLUT(const QList<std::array<double, 4>>& colorLUT);
    std::optional<QList<std::array<double, 4>>> getColorLUT(int colorLUTIndex) const;
    int getNextColorLUTIndex() const;

    // Empties everything without an event.
    void resetState();

    // Label-map storage.
    // A new image takes `zeroSlice` when it is a zero list of rows × columns: one buffer shared
    // by every image made so (each gets its own at its first write), instead of one per image.
    bool ensureStackLabelmapImage(const QString& segmentationId, const QString& labelmapImageId, int rows,
                                  int columns, const QList<int>& zeroSlice = {});
    bool ensureVolumeLabelmap(const QString& segmentationId, const QString& volumeId,
                              const QString& referencedVolumeId, const std::array<int, 3>& dimensions);
    // As ensureVolumeLabelmap, holding these voxels (their count must match the dimensions)
    // without first making a zero buffer of the same size.
    bool setVolumeLabelmap(const QString& segmentationId, const QString& volumeId, const QString& referencedVolumeId,
                           const std::array<int, 3>& dimensions, QList<int> voxels);
    const LabelmapSegmentationDataStack* stackLabelmapData(const QString& segmentationId) const;
    const LabelmapSegmentationDataVolume* volumeLabelmapData(const QString& segmentationId) const;
    const QList<int>* volumeLabelmapScalarData(const QString& segmentationId) const;
    QList<int>* mutableVolumeLabelmapScalarData(const QString& segmentationId);
    const QList<int>* stackLabelmapScalarData(const QString& segmentationId, const QString& labelmapImageId) const;
    QList<int>* mutableStackLabelmapScalarData(const QString& segmentationId, const QString& labelmapImageId);
    QList<QString> getLabelmapImageIds(const QString& segmentationId) const;
    static QString labelmapReferenceKey(const QString& segmentationId, const QString& imageId);
    void setLabelmapImageIdReference(const QString& segmentationId, const QString& referencedImageId,
                                     const QString& labelmapImageId);
    QList<QString> getLabelmapImageIdsForImageId(const QString& segmentationId,
                                                 const QString& referencedImageId) const;
    // The one report of voxel changes; nothing for a segmentation that is not stored.
    void triggerSegmentationDataModified(const QString& segmentationId, const QList<int>& modifiedSlices,
                                         std::optional<int> segmentIndex) const;

    // Contour annotation UIDs per segment.
    bool hasContourData(const QString& segmentationId) const;
    bool ensureContourData(const QString& segmentationId, bool suppressEvents);
    bool addContourAnnotation(const QString& segmentationId, int segmentIndex, const QString& annotationUID,
                              bool suppressEvents);
    bool removeContourAnnotation(const QString& segmentationId, int segmentIndex, const QString& annotationUID,
                                 bool suppressEvents);
    QList<QString> getContourAnnotationUIDs(const QString& segmentationId, int segmentIndex) const;

    // Viewport representations.
    bool addSegmentationRepresentation(const QString& viewportId, const QString& segmentationId,
                                       SegmentationRepresentationType type, int colorLUTIndex, bool suppressEvents);
    QList<SegmentationRepresentation> getSegmentationRepresentations(const QString& viewportId) const;
    std::optional<SegmentationRepresentation> getSegmentationRepresentation(const QString& viewportId,
                                                                            const QString& segmentationId,
                                                                            SegmentationRepresentationType type) const;
    bool removeSegmentationRepresentations(const QString& viewportId, const QString& segmentationId,
                                           std::optional<SegmentationRepresentationType> type, bool suppressEvents);
    bool setActiveSegmentation(const QString& viewportId, const QString& segmentationId, bool suppressEvents);
    std::optional<SegmentationRepresentation> getActiveSegmentation(const QString& viewportId) const;
    bool setSegmentIndexVisibility(const QString& viewportId, const QString& segmentationId, int segmentIndex,
                                   bool visible, std::optional<SegmentationRepresentationType> type,
                                   bool suppressEvents);
    bool setSegmentationRepresentationVisibility(const QString& viewportId, const QString& segmentationId,
                                                 bool visible, std::optional<SegmentationRepresentationType> type,
                                                 bool suppressEvents);
    // An empty id matches every representation.
    QList<QString> getViewportIdsWithSegmentation(const QString& segmentationId) const;
    static QHash<int, SegmentRepresentationState> buildSegmentRepresentationStates(const Segmentation& segmentation);

    // Viewports a new segmentation is being made for: until it is shown there, no edit may
    // reach whatever segmentation they show now. Counted, so two creations may overlap.
    void beginPendingSegmentation(const QList<QString>& viewportIds);
    void endPendingSegmentation(const QList<QString>& viewportIds);
    bool isSegmentationPending(const QString& viewportId) const;

    SegmentationStateManager(const SegmentationStateManager&) = delete;
    SegmentationStateManager& operator=(const SegmentationStateManager&) = delete;

private:
    SegmentationStateManager() = default;
    ~SegmentationStateManager() = default;

    Segmentation* findSegmentation(const QString& segmentationId);
    const Segmentation* findSegmentation(const QString& segmentationId) const;

    QList<QList<std::array<double, 4>>> colorLUTs;
    QList<Segmentation> segmentations;
    // Tells the volume cache which volumes the volume label maps are drawn over.
    void syncReferencedVolumes() const;
    QHash<QString, QList<SegmentationRepresentation>> representations;
    QHash<QString, int> activeSegmentIndices;
    QHash<QString, QList<QString>> labelmapImageIdReferences;
    QHash<QString, int> pendingSegmentationViewports;
};

} // namespace render::tools::stateManagement::segmentation
