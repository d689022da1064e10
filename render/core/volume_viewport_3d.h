#pragma once

#include "render/cache/iimage_volume.h"
#include "render/cache/volume_input.h"
#include "render/core/camera.h"
#include "render/core/viewport.h"
#include "render/polymorphicSegmentation/surface/surface_data.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <vtkSmartPointer.h>

#include <array>
#include <memory>
#include <optional>

class QLabel;
class QResizeEvent;
class vtkActor;
class vtkGenericOpenGLRenderWindow;
class vtkGPUVolumeRayCastMapper;
class vtkImageData;
class vtkPolyData;
class vtkRenderer;
class vtkTexture;
class vtkVolume;

namespace render::core {
class VolumeRenderWorker;
struct VolumeFrame;
} // namespace render::core

// The side of the patient the 3D camera looks at, in the patient frame of the volume
// (x to the patient's left, y to posterior, z to the head).
enum class VolumeViewport3DViewDirection : int {
    Anterior = 0,
    Posterior = 1,
    Left = 2,
    Right = 3,
    Superior = 4,
    Inferior = 5,
};

// Ray-cast rendering of one cached volume, seen from one of six named directions, with the
// built-in presets and optional segment surfaces drawn as meshes. The camera is refitted to the
// direction on every resize; mouse input is VTK's own camera interaction and sends no events.
// Where OpenGL works on another thread, the volume is ray cast there (VolumeRenderWorker) and each
// finished picture becomes the background the GUI window draws its surfaces over; a frame asked
// for by a render, a camera move or a preset is then announced (ImageRenderedEvent) when its
// picture is shown. A visible volume with visible surfaces is drawn here, as the surfaces must be
// depth-sorted into it.
// GUI thread; the operations that change state re-post themselves when called from elsewhere.
class VolumeViewport3D : public Viewport {
public:
    VolumeViewport3D(QString id, QWidget* parent);
    ~VolumeViewport3D() override;

    // While one exists, the viewport's operations draw nothing; the last one to go renders once if
    // any of them asked for a render. A software ray cast of a large volume takes seconds a frame,
    // and a hidden volume never reaches the graphics card. GUI thread.
    class RenderBatch {
    public:
        explicit RenderBatch(VolumeViewport3D* viewport);
        ~RenderBatch();
        RenderBatch(const RenderBatch&) = delete;
        RenderBatch& operator=(const RenderBatch&) = delete;

    private:
        QPointer<VolumeViewport3D> viewport;
    };

    // "volumeId:<id>", or empty before a volume is shown.
    QString getViewReferenceId() const override;
    QString getFrameOfReferenceUID() const override;
    // Points cannot be picked in the 3D view: always empty.
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF& canvas) const override;
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>& world) const override;
    std::optional<render::core::IImageData> getImageData() const override;
    std::optional<render::core::Camera> getCamera() const override;
    void setCamera(const render::core::Camera& camera) override;
    void refreshRenderWindow() override;

    // Shows the cached volume named by the first input; a cache miss keeps what is shown.
    void setVolumes(const QList<render::cache::VolumeInput>& inputs);
    // Drops the shown volume and its picture: the view is empty until another volume is set, so
    // a volume that fails to build never leaves an earlier series' picture under its message.
    void clearVolume();
    // Renders now when a volume is shown.
    void render();
    // An exact direction name; any other text changes nothing.
    void setViewDirection(const QString& name);
    static QStringList availableViewDirectionNames();
    // Direction names with their values, in the order offered to the user.
    static QList<QPair<QString, VolumeViewport3DViewDirection>> viewDirectionOptions();
    VolumeViewport3DViewDirection viewDirection() const { return direction; }
    void setMainVolumeVisible(bool visible);

    // An exact preset name; any other text changes nothing.
    void setPreset(const QString& name);
    static QStringList availablePresetNames();
    // Sets the opacity unit distance and applies the default preset; does not render.
    void applyDefaultPreset();

    // Segment surfaces, keyed "<segmentationId>|<segmentIndex>".
    void addOrUpdateSegmentationSurface(const QString& segmentationId,
                                        const render::polymorphicSegmentation::surface::SurfaceData& surface,
                                        const std::array<double, 4>& rgba);
    // The same with the mesh already made (render::core::drawnSurfaceMesh), e.g. on a worker.
    void addOrUpdateSegmentationSurface(const QString& segmentationId, int segmentIndex,
                                        const vtkSmartPointer<vtkPolyData>& drawn, bool visible,
                                        const std::array<double, 4>& rgba);
    void setSegmentationSurfaceVisible(const QString& segmentationId, int segmentIndex, bool visible);
    void setSegmentationSurfacesVisible(const QString& segmentationId, bool visible);
    // An empty id clears every surface.
    void clearSegmentationSurfaces(const QString& segmentationId);
    static QString surfaceActorKey(const QString& segmentationId, int segmentIndex);

    const QString& volumeId() const { return shownVolumeId; }
    int getNumberOfSlices() const;
    int getCurrentImageIdIndex() const;
    QString getCurrentImageId() const;
    std::optional<std::array<double, 3>> worldToIndex(const std::array<double, 3>& world) const;
    std::optional<std::array<double, 3>> indexToWorld(const std::array<double, 3>& index) const;
    void initializeCameraForVolume();
    void resetCameraForViewDirection(VolumeViewport3DViewDirection viewDirection, bool dispatchEvent);
    double defaultCameraParallelScale() const;
    void applyCameraToRenderer();
    void rebuildRenderPipeline(const render::cache::IImageVolume& volume);
    void showStatusOverlay(const QString& text, bool visible);
    void dispatchImageRenderedEvent();

    // Half the mean voxel spacing (at least 1e-6); 0.5 without an image.
    static double volumeSampleDistance(vtkImageData* image);

    // Read access for the windows and tests.
    vtkRenderer* renderer() const;
    vtkVolume* volumeActor() const;
    vtkGPUVolumeRayCastMapper* volumeMapper() const;
    vtkActor* surfaceActor(const QString& key) const;
    QStringList surfaceActorKeys() const;
    QLabel* statusOverlay() const { return statusLabel; }
    // The volume's picture is drawn on the worker thread (made when a volume is first drawn).
    bool drawsVolumeOffThread() const;
    // Process-wide, for viewports that have not made their worker yet; on by default. The
    // benchmark turns it off to measure drawing on the GUI thread beside it.
    static void setDrawingOffThreadAllowed(bool allowed);
    // A frame asked of the worker thread has not been shown yet.
    bool isFramePending() const { return requestedFrame > answeredFrame; }
    // The worker thread is drawing a frame right now.
    bool isFrameBeingDrawn() const;
    // The number of the worker's frame on screen (as VolumeFrameRequest::serial); 0 for none.
    quint64 shownFrameSerial() const { return shownFrame; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool offWidgetThread() const;
    bool volumeGoesToWorker();
    void beforeRendererPass();
    void afterRendererPass();
    void requestWorkerFrameIfChanged();
    void showWorkerFrame(const render::core::VolumeFrame& frame);
    void stopWorker();
    void startNewPicture();
    // Renders the window; true when the volume's picture is still to come from the worker.
    bool renderWindowNow();

    QString shownVolumeId;
    vtkSmartPointer<vtkGenericOpenGLRenderWindow> window;
    vtkSmartPointer<vtkRenderer> volumeRenderer;
    vtkSmartPointer<vtkImageData> imageData;
    vtkSmartPointer<vtkImageData> drawnImage; // the mapper's input: imageData, or a slab of a thin one
    vtkSmartPointer<vtkGPUVolumeRayCastMapper> mapper;
    vtkSmartPointer<vtkVolume> volume;
    QHash<QString, vtkSmartPointer<vtkActor>> surfaceActors;
    render::core::Camera camera;
    std::optional<render::cache::IImageVolume> shownVolume;
    VolumeViewport3DViewDirection direction = VolumeViewport3DViewDirection::Anterior;
    QLabel* statusLabel = nullptr; // child widget, owned through Qt
    int renderHolds = 0;
    bool renderHeld = false;

    // Drawing on the worker thread.
    struct WorkerFrameKey {
        vtkImageData* voxels = nullptr;
        unsigned long propertyTime = 0;
        unsigned long mapperTime = 0;
        std::array<double, 14> camera{};
        int width = 0;
        int height = 0;
        bool operator==(const WorkerFrameKey&) const = default;
    };
    std::unique_ptr<render::core::VolumeRenderWorker> renderWorker;
    bool workerTried = false;
    vtkSmartPointer<vtkImageData> workerVoxels; // the shown voxels, shared for the worker
    vtkSmartPointer<vtkTexture> frameTexture; // the picture as VTK draws it, where frames are not painted as images
    QImage framePicture;
    std::optional<WorkerFrameKey> requestedKey;
    quint64 requestedFrame = 0;
    quint64 answeredFrame = 0;
    quint64 firstFrameOfPicture = 1; // frames asked for before show another series, preset or direction
    quint64 shownFrame = 0;
    bool frameOfVolumeShown = false;
    bool volumeHiddenForPass = false;
    bool passUsedWorker = false;
    unsigned long rendererStartTag = 0;
    unsigned long rendererEndTag = 0;
};
