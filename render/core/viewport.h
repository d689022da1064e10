#pragma once

#include "render/core/camera.h"
#include "render/core/events/render_event_target.h"
#include "render/core/image_data.h"
#include "render/core/view_records.h"
#include "render/core/vtk_host_widget.h"

#include <QList>
#include <QPointF>
#include <QString>

#include <array>
#include <memory>
#include <optional>

class AnnotationOverlay;
class QHideEvent;
class QResizeEvent;

// Abstract base of the stack, MPR and 3D viewports: a VTK host widget with an id and a kind,
// a camera interface with zoom and a reference ("initial") camera, coalesced render requests,
// its own event target and a transparent annotation overlay kept above the image at full size.
// The base builds no VTK pipeline. GUI thread only, except requestRenderWindow.
class Viewport : public render::core::VtkHostWidget {
public:
    // Style records handed over by the annotation drawing functions and the brush tools.
    // Colours are red, green and blue in 0..1; the viewport clamps them and makes them opaque.
    struct AnnotationLineActorStyle {
        std::array<double, 3> color{1.0, 1.0, 1.0};
        double lineWidth = 1.0;
        double opacity = 1.0;
        bool dashed = false;
    };

    struct AnnotationPolylineActorStyle {
        std::array<double, 3> color{1.0, 1.0, 1.0};
        double lineWidth = 1.0;
        double opacity = 1.0;
        bool closed = false;
        bool dashed = false;
    };

    struct AnnotationPointActorStyle {
        std::array<double, 3> color{1.0, 1.0, 1.0};
        double radius = 1.0;
        double lineWidth = 1.0;
        double opacity = 1.0;
    };

    struct AnnotationTextActorStyle {
        std::array<double, 3> color{1.0, 1.0, 1.0}; // text and border
        std::array<double, 3> backgroundColor{0.0, 0.0, 0.0};
        int fontSize = 12;
        double lineHeight = 1.0;
        double opacity = 1.0;
        bool drawBackground = false;
        double backgroundOpacity = 1.0;
        bool drawBorder = false;
    };

    struct BrushCursorActorStyle {
        std::array<double, 3> color{1.0, 1.0, 1.0};
        double radius = 1.0;
        double lineWidth = 1.0;
        double opacity = 1.0;
    };

    // A label map handed to a viewport: labels x fastest, then y, then z; entry k of the
    // colour table (RGBA in 0..1) colours label k. Copies share the label and colour lists.
    struct LabelmapOverlayImage {
        std::array<std::int32_t, 3> dimensions{0, 0, 0};
        std::shared_ptr<QList<int>> ownedScalarData; // keeps a list made for this record alive
        const QList<int>* scalarData = nullptr;     // never owned through this pointer
        QList<std::array<double, 4>> colorTable;
    };

    Viewport(QString id, RenderViewportType type, QWidget* parent);
    ~Viewport() override;

    Viewport(const Viewport&) = delete;
    Viewport& operator=(const Viewport&) = delete;

    virtual QString getViewReferenceId() const;
    virtual QString getFrameOfReferenceUID() const = 0;
    virtual std::optional<std::array<double, 3>> canvasToWorld(const QPointF& canvas) const = 0;
    virtual std::optional<QPointF> worldToCanvas(const std::array<double, 3>& world) const = 0;
    virtual std::optional<render::core::IImageData> getImageData() const = 0;
    virtual bool isInvertedDisplay() const;
    virtual std::optional<render::core::Camera> getCamera() const;
    virtual void setCamera(const render::core::Camera& camera);
    // Initial parallel scale over the current one; 1 without either camera.
    virtual double getZoom() const;
    virtual void setZoom(double zoom, bool storeAsInitialCamera);
    // Turns the view-up toward the screen's right by the angle, so the picture turns counter-clockwise.
    virtual void rotateCameraViewUp(double degrees);
    virtual void resetCamera();
    virtual void clearAnnotationActors();
    virtual void beginAnnotationRenderPass();
    virtual void endAnnotationRenderPass();
    virtual void upsertLineAnnotationActor(const QString& id, const QPointF& start, const QPointF& end,
                                           const Viewport::AnnotationLineActorStyle& style);
    virtual void upsertPolylineAnnotationActor(const QString& id, const QList<QPointF>& points,
                                               const Viewport::AnnotationPolylineActorStyle& style);
    virtual void upsertPointAnnotationActor(const QString& id, const QPointF& center,
                                            const Viewport::AnnotationPointActorStyle& style);
    virtual void upsertTextAnnotationActor(const QString& id, const QPointF& position, const QList<QString>& lines,
                                           const Viewport::AnnotationTextActorStyle& style);
    virtual void upsertBrushCursorActor(const QString& id, const QPointF& center,
                                        const Viewport::BrushCursorActorStyle& style);
    virtual void removeBrushCursorActor(const QString& id);
    // Renders at once; subclasses draw their pipeline here.
    virtual void refreshRenderWindow();
    // Any thread: queues at most one refreshRenderWindow per event-loop turn on the viewport's thread.
    virtual void requestRenderWindow();
    // Any thread: like requestRenderWindow, but the viewports asked this way render one per
    // event-loop turn of the GUI thread, in the order asked, so the window answers between their
    // renders. A request of either kind meanwhile joins the waiting one.
    void requestRenderWindowInOwnTurn();
    virtual void upsertLabelmapOverlayActor(const QString& segmentationId,
                                            const Viewport::LabelmapOverlayImage& overlayImage);
    virtual bool hasLabelmapOverlayActor(const QString& segmentationId) const;
    virtual void updateLabelmapOverlayActorData(const QString& segmentationId, const QList<int>& scalarData,
                                                const QList<int>& modifiedSlices);
    virtual void updateLabelmapOverlayActorColorTable(const QString& segmentationId,
                                                      const QList<std::array<double, 4>>& colorTable);
    virtual void removeLabelmapOverlayActor(const QString& segmentationId);

    const QString& id() const { return viewportId; }
    RenderViewportType type() const { return viewportType; }
    render::events::RenderEventTarget& eventTarget() { return viewportEventTarget; }
    const render::events::RenderEventTarget& eventTarget() const { return viewportEventTarget; }
    bool getHasPixelSpacing() const { return hasPixelSpacing; }
    void setHasPixelSpacing(bool value) { hasPixelSpacing = value; }
    std::optional<render::core::IImageCalibration> getCalibration() const { return calibration; }
    void setCalibration(std::optional<render::core::IImageCalibration> value) { calibration = std::move(value); }
    std::optional<render::core::Camera> getInitialCamera() const { return initialCamera; }
    void setInitialCamera(const render::core::Camera& camera) { initialCamera = camera; }
    // Forgets the reference camera, e.g. when a new stack replaces the image it was fitted to.
    void clearInitialCamera() { initialCamera.reset(); }
    // A coalesced refresh is queued and has not started yet.
    bool isRenderPending() const { return renderPending; }
    AnnotationOverlay* overlay() const { return annotationOverlay; }
    void raiseAnnotationOverlay();
    // Dispatches one ViewChangingEvent on the engine's target; called before the change.
    void dispatchViewChangingEvent() const;
    // Dispatches one CameraModifiedEvent on this viewport's target, then on the engine's.
    void dispatchCameraModifiedEvent(const render::core::Camera& previous,
                                     const render::core::Camera& current) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Leaving the screen (another mode's page, a closed window) ends what is drawn in the view.
    void hideEvent(QHideEvent* event) override;

private:
    QString viewportId;
    RenderViewportType viewportType;
    bool hasPixelSpacing = true;
    std::optional<render::core::IImageCalibration> calibration;
    std::optional<render::core::Camera> initialCamera;
    render::events::RenderEventTarget viewportEventTarget;
    bool renderPending = false;
    static void renderNextWaitingForItsTurn();
    AnnotationOverlay* annotationOverlay = nullptr; // child widget, owned through Qt
};
