#pragma once

#include "render/cache/iimage_volume.h"
#include "render/cache/volume_input.h"
#include "render/core/viewport.h"

#include <vtkSmartPointer.h>

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QResizeEvent;
class QTimer;
class ToolInteractorStyle;
class vtkGenericOpenGLRenderWindow;
class vtkImageData;
class vtkImageSlice;
class vtkLookupTable;
class vtkProp;
class vtkRenderer;

// The MPR view: one plane cut through a cached volume, resliced by VTK. The plane is always
// the one through the camera's focal point, perpendicular to its view-plane normal, so the
// camera is the only record of the slice shown: indices are computed from the focal point and
// moving through slices moves the camera. GUI thread only; setVolumes, scroll, setCamera,
// setSlabThickness and setBlendMode re-post themselves when called from another thread.
class VolumeViewport : public Viewport {
public:
    VolumeViewport(QString id, QWidget* parent);
    ~VolumeViewport() override;

    // Shows the cached volume named by the first input; an id that is not cached changes nothing.
    void setVolumes(const QList<render::cache::VolumeInput>& inputs);
    void setVolumeId(QString id);
    const QString& volumeId() const { return shownVolumeId; }
    // Lets go of the shown volume's voxels and the pipeline over them (a view being removed), so
    // that the volume is held by the cache alone and its block can serve the next volume.
    void releaseVolume();
    // Takes effect at the next pipeline rebuild.
    void setOrientation(render::cache::VolumeOrientation value) { viewOrientation = value; }
    render::cache::VolumeOrientation orientation() const { return viewOrientation; }

    // 0 slices and index -1 while no slice range exists (no volume, one voxel thick along the normal).
    int getNumberOfSlices() const;
    int getSliceIndex() const;
    int getCurrentImageIdIndex() const;
    void scroll(int delta);
    void jumpToSliceIndex(int index);

    void updateSliceStateChangedCallback(std::function<void(int, int)> callback);
    void notifySliceStateChanged() const;

    void play(int fps, bool loop);
    void pause();
    void setPlaybackFps(int fps);
    bool isPlaying() const { return playing; }

    // The source image lying within half a spacing of the plane; empty for a tilted plane.
    QString getClosestImageId(const std::array<double, 3>& point, const std::array<double, 3>& normal) const;
    // The source image whose plane lies nearest the point, whatever the plane shown: the image a
    // drawing on a plane of no single image is kept with. Empty without a volume or positions.
    QString getNearestImageId(const std::array<double, 3>& point) const;
    QString getCurrentImageId() const;
    bool hasImageId(const QString& imageId) const;

    QString getViewReferenceId() const override;

    // Renders now and announces the image rendered.
    void render();
    void refreshRenderWindow() override;

    void installToolInteractorStyle();
    void showStatusOverlay(const QString& text, bool visible);

    // Camera. setCamera neither renders nor announces a slice; the caller renders.
    std::optional<render::core::Camera> getCamera() const override;
    void setCamera(const render::core::Camera& camera) override;
    void applyCameraToRenderer();
    // Half the world height that fits the whole slice into the widget.
    double defaultCameraParallelScale() const;
    void resetCameraParallelScale();
    void refitCameraToViewportSize();

    // Slab: thicknesses up to 0.050001 are a plain slice. Neither renders nor announces.
    void setSlabThickness(double thickness);
    void resetSlabThickness();
    double getSlabThickness() const { return slabThickness; }
    void setBlendMode(VolumeBlendMode mode);
    void syncMapperSlabThickness();
    void syncMapperBlendMode();

    // VOI and inversion.
    void applyDefaultVoi(const render::cache::IImageVolume& volume);
    void applyVoiToActor();
    void rebuildGrayscaleLookupTable(const render::core::VoiRange& range);
    void setVOI(const render::core::VoiRange& range, bool suppressEvents);
    void setInvert(bool value, bool suppressEvents);
    // The user's inversion.
    bool isInverted() const { return invert; }
    // Whether the picture is inverted: the volume's own polarity, turned over by the user's inversion.
    bool showsInverted() const { return invert != imageInvert; }
    // Whether the picture is the middle image's own VOI LUT rather than a window over the range.
    bool showsImageVoiLut() const { return imageVoiLut != nullptr; }
    void setProperties(const render::core::VolumeViewportProperties& properties, bool suppressEvents);
    render::core::VolumeViewportProperties getProperties() const;
    void dispatchVoiModifiedEvent(const render::core::VoiRange& range, bool invertStateChanged) const;

    // Canvas points are logical widget pixels, origin top-left.
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>& world) const override;
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF& canvas) const override;
    std::optional<std::array<double, 3>> worldToIndex(const std::array<double, 3>& world) const;
    std::optional<std::array<double, 3>> indexToWorld(const std::array<double, 3>& index) const;

    std::optional<render::core::IImageData> getImageData() const override;
    // Of the volume shown, also after the volume cache dropped it.
    QString getFrameOfReferenceUID() const override;

    // The VTK objects, for the overlays and for inspection; null before the first volume.
    vtkRenderer* getRenderer() const;
    vtkImageSlice* getImageSlice() const;

    // Label-map overlays over the slice, one per segmentation id: a thin slice of the label volume
    // that follows the camera whatever the image's slab. The label image keeps its own copy of
    // the labels; a data update copies only the slices it names (all when it names none). Upsert,
    // data update, colour update and remove re-post themselves from other threads; a refused
    // call changes nothing. None of them renders.
    void upsertLabelmapOverlayActor(const QString& segmentationId,
                                    const Viewport::LabelmapOverlayImage& overlayImage) override;
    bool hasLabelmapOverlayActor(const QString& segmentationId) const override;
    void updateLabelmapOverlayActorData(const QString& segmentationId, const QList<int>& scalarData,
                                        const QList<int>& modifiedSlices) override;
    void updateLabelmapOverlayActorColorTable(const QString& segmentationId,
                                              const QList<std::array<double, 4>>& colorTable) override;
    void removeLabelmapOverlayActor(const QString& segmentationId) override;
    void clearLabelmapOverlayActors();
    void addLabelmapOverlayActorsToRenderer();
    // After the image's slab thickness changed: the overlays keep their thin slice.
    void markLabelmapOverlayActorsModified();
    vtkImageData* labelmapOverlayImage(const QString& segmentationId) const;
    vtkImageSlice* labelmapOverlaySlice(const QString& segmentationId) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildSliceRenderPipeline(const render::cache::IImageVolume& volume);
    void initializeCameraForVolume(const render::cache::IImageVolume& volume);
    void syncMapperSliceFromCamera();
    void dispatchVolumeNewImageEventIfNeeded();
    // Puts the plane onto slice `target` of `last + 1`, t being where the focal point lies
    // between the first (0) and the last (1) slice, and renders.
    void moveToSlice(long target, long last, double t, double spacing);
    void dispatchImageRenderedEvent() const;
    void renderWindowTraced(const QString& what);
    void playbackTick();
    void stopPlayback();
    void applyBackground();
    const std::optional<std::array<double, 3>>& imagePositionOf(int slice) const;
    QString imageIdNearest(const std::array<double, 3>& point, const std::array<double, 3>& normal,
                           double limit) const;
    void traceLabelmapUpsert(const QString& segmentationId, const Viewport::LabelmapOverlayImage& overlayImage) const;
    void traceLabelmapData(const QString& segmentationId, const QList<int>& scalarData, const int dims[3],
                           qsizetype modifiedSlices) const;

    QString shownVolumeId;
    render::cache::VolumeOrientation viewOrientation = render::cache::VolumeOrientation::Axial;
    vtkSmartPointer<vtkGenericOpenGLRenderWindow> window;
    vtkSmartPointer<vtkRenderer> renderer;
    vtkSmartPointer<vtkImageData> imageData; // the volume's voxels with their true geometry
    // The same voxels with zero origin and identity direction: VTK's reslice mapper ignores the
    // direction matrix, so origin and direction go into the slice actor's matrix instead.
    vtkSmartPointer<vtkImageData> mapperImageData;
    vtkSmartPointer<vtkImageSlice> imageSlice;
    QHash<QString, vtkSmartPointer<vtkProp>> labelmapOverlayActors;
    QHash<QString, vtkSmartPointer<vtkImageData>> labelmapOverlayImages;
    render::core::Camera camera{
        {0.0, 0.0, 1.0}, {0.0, -1.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, 1.0, true};
    std::optional<render::core::VoiRange> voiRange;
    int voiLutFunction = 0;
    // The middle image's VOI LUT, its picture while the default VOI stands; a window given
    // afterwards replaces it.
    std::shared_ptr<const render::cache::LookupTable> imageVoiLut;
    bool invert = false;      // the user's
    bool imageInvert = false; // the middle image's own: MONOCHROME1 or Presentation LUT Shape INVERSE
    vtkSmartPointer<vtkLookupTable> lookupTable;
    double slabThickness = 0.05;
    VolumeBlendMode blendMode = VolumeBlendMode::Average;
    int lastNewImageSliceIndex = -1;
    std::optional<render::cache::IImageVolume> volume;
    vtkSmartPointer<ToolInteractorStyle> toolInteractorStyle;
    QLabel* statusLabel = nullptr;  // child widget
    QTimer* playbackTimer = nullptr; // child object
    bool playbackLoop = true;
    int playbackFps = 20;
    bool playing = false;
    std::function<void(int, int)> sliceStateChangedCallback;
    // Image positions of the volume's slices, looked up once per volume; a missing one is asked again.
    mutable std::vector<std::optional<std::array<double, 3>>> imagePositions;
    mutable std::vector<bool> imagePositionKnown;
};
