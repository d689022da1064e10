#pragma once

#include "render/cache/iimage.h"
#include "render/cache/image_loader.h"
#include "render/core/viewport.h"

#include <QFuture>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>

#include <vtkSmartPointer.h>

#include <functional>
#include <optional>

class QLabel;
class QTimer;
class StackViewportLoadingIndicator;
class StackWheelFrameInteractorStyle;
class ToolInteractorStyle;
class vtkGenericOpenGLRenderWindow;
class vtkImageData;
class vtkImageSlice;
class vtkLookupTable;
class vtkProp;
class vtkRenderer;

// Shows one image of a stack at a time. The current image comes from the image cache at
// once when it is there, otherwise from an asynchronous load whose result is shown only if
// the image is still current when it arrives. Window/level, inversion, pan, zoom, rotation
// and cine playback act on the image on screen. GUI thread only, except resizeToFit and
// refreshRenderWindow, which move themselves to the widget's thread.
class StackViewport : public Viewport {
public:
    StackViewport(QString viewportId, QWidget* parent);
    ~StackViewport() override;

    // Input.
    void installToolInteractorStyle();
    void installWheelFrameInteractorStyle();
    void handleWheelFrameStep(int step);

    // Stack and index.
    void setStack(QList<QString> imageIds, int startIndex);
    void updateFrameManifest(QList<QString> imageIds);
    const QList<QString>& imageIds() const { return stackImageIds; }
    int currentImageIndex() const { return imageIndex; }
    int getCurrentImageIdIndex() const { return imageIndex; }
    QString currentImageId() const;
    // Moves the index without loading or rendering.
    void setCurrentImageIndex(int index);
    // Moves by delta, clamped or (loop) wrapped, and shows the new image; ends cine playback.
    void scroll(int delta, bool loop);
    void updateFrameStateChangedCallback(std::function<void(int index, int count)> callback);
    void notifyFrameStateChanged() const;

    // Cine playback; a stack of fewer than two images does not play.
    void play(int fps, bool loop);
    void pause();
    void setPlaybackFps(int fps);
    bool isPlaying() const { return playing; }

    // Display of the current image.
    void render();
    void applyIImage(const render::cache::IImage& image);
    void startRenderFuture(QFuture<render::cache::IImage> future, const QString& imageId);
    void onImageLoadFailed(const QString& imageId, const QString& reason);
    // The line shown over the view when the current image cannot be loaded (a file that does
    // not decode, say); empty shows nothing there. Replaces a line already shown.
    void setLoadFailureText(const QString& text);
    bool isLoadFailureShown() const;
    // The line saying the image shown has a lookup table that cannot be used, in the UI's language.
    void setUnusableLookupTableText(const QString& text);
    bool showsUnusableLookupTable() const;
    void clearRenderedImage();
    void clearStackToDefaultBackground();
    void showStatusOverlay(const QString& text, bool visible);
    void showLoadingOverlay(bool visible);
    void repositionStatusOverlays();
    bool isLoadingIndicatorVisible() const;
    // The id of the image whose pixels are on screen; empty when none.
    const QString& getRenderedImageId() const { return renderedImageId; }
    void refreshRenderWindow() override;
    void dispatchImageRenderedEvent(const QString& imageId) const;
    void dispatchPreStackNewImageEvent(const QString& imageId) const;

    // Display properties, window/level and inversion.
    render::core::StackViewportProperties getProperties() const;
    void setProperties(const render::core::StackViewportProperties& properties, bool suppressEvents);
    void resetProperties(bool suppressEvents);
    void setVOI(const render::core::VoiRange& range, bool suppressEvents);
    void setInvert(bool invert, bool suppressEvents);
    render::core::VoiRange getDefaultVoiRange(const render::cache::IImage& image) const;
    render::core::VoiRange getInitialVoiRange(const render::cache::IImage& image) const;
    // The user's inversion.
    bool isInverted() const { return invert; }
    // Whether the picture is drawn inverted: the grey image's own polarity (MONOCHROME1, or
    // Presentation LUT Shape INVERSE), turned over by the user's inversion. Colour is drawn as stored.
    bool effectiveInvert() const { return !rgb && invert != imageInvert; }
    // Whether the shown image is a colour image: drawn as stored, no window applies to it.
    bool showsColour() const { return rgb; }
    // Whether the picture is the shown image's own VOI LUT rather than a window over the range.
    bool showsImageVoiLut() const { return imageVoiLut && !voiExplicit && !rgb; }
    bool isInvertedDisplay() const override;
    void applyVoiRangeToActor(const render::core::VoiRange& range);
    void applyInvertToActor();
    void rebuildGrayscaleLookupTable(const render::core::VoiRange& range);
    void applyRendererBackground();
    void dispatchVoiModifiedEvent(const render::core::VoiRange& range, bool invertChanged) const;

    // Pipeline, camera and size.
    void rebuildRenderPipeline(vtkImageData* data, const render::core::VoiRange& range);
    std::optional<render::core::Camera> getCamera() const override;
    void setCamera(const render::core::Camera& camera) override;
    void rotateCameraViewUp(double degrees) override;
    // Fits the image into the widget again; with keepCamera the current camera stays.
    void resizeToFit(bool keepCamera);

    // Coordinates and what is shown.
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF& canvas) const override;
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>& world) const override;
    std::optional<std::array<double, 3>> worldToIndex(const std::array<double, 3>& world) const;
    std::optional<std::array<double, 3>> indexToWorld(const std::array<double, 3>& index) const;
    std::optional<render::core::IImageData> getImageData() const override;
    QString getFrameOfReferenceUID() const override;
    QString getViewReferenceId() const override;

    // Single-image (thumbnail) rendering: shows imageId as a one-image stack and calls the
    // callback once, with the rendered frame or a null image. A newer request ends a pending
    // one with a null image.
    void renderSingleImage(const QString& imageId, std::function<void(const QImage&)> callback);
    void finishSingleRender(const QImage& image);
    QImage captureCurrentFrame();

    vtkRenderer* getRenderer() const;

    // Label-map overlays over the image on screen, one per segmentation id; a refused call
    // changes nothing. None of them renders. Upsert, data update, colour update and remove
    // re-post themselves from other threads, VTK being GUI-thread only.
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
    // The overlay's label image, for inspection; null when the id has none.
    vtkImageData* labelmapOverlayImage(const QString& segmentationId) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void onPlaybackTick();
    void reportFrameState(int index, int count) const;
    void renderNow();
    void stopPlayback();
    // After a step onto an image that must be loaded: the images beyond it in the direction
    // of travel (+1 or -1) are queued again as the newest prefetch.
    void queueImagesAhead(int direction);
    void dispatchActiveFrameChanged() const;
    bool needsPipelineRebuild(vtkImageData* data) const;
    void captureInitialCamera();
    void handleLoadOutcome(const QFuture<render::cache::IImage>& finished, const QString& imageId,
                           bool graphicsTried = false);
    // Whether the pending single-image render puts its frame off to a later turn (and sees to it).
    bool holdSingleRender(const QFuture<render::cache::IImage>& finished, const QString& imageId,
                          bool graphicsTried);
    data::dicom::loaders::ImageRequestIntent currentImageIntent() const;
    void endShownImageWait(const QString& imageId);

    QList<QString> stackImageIds;
    int imageIndex = -1;
    QString renderedImageId;
    QLabel* statusLabel = nullptr;                              // child widget
    QString loadFailureText;
    QLabel* lookupTableNotice = nullptr;                        // child widget
    void showUnusableLookupTableNotice(bool visible);
    StackViewportLoadingIndicator* loadingIndicator = nullptr;  // child widget
    vtkSmartPointer<vtkGenericOpenGLRenderWindow> stackRenderWindow;
    vtkSmartPointer<vtkRenderer> renderer;
    vtkSmartPointer<vtkImageData> imageData;
    std::optional<render::core::ImageScaling> scaling;
    std::optional<render::core::VoiRange> voiRange;
    bool pipelineDirty = false;
    bool voiExplicit = false;
    int voiLutFunction = 0; // the function in force, settled by settleVoiFunction
    int imageVoiFunction = 0; // the shown image's own
    std::optional<int> chosenVoiFunction; // given alone through the properties: every default window's
    std::optional<int> windowVoiFunction; // given with the explicit window: goes with it
    void settleVoiFunction();
    // The shown image's VOI LUT: the picture while no window is set explicitly.
    std::shared_ptr<const render::cache::LookupTable> imageVoiLut;
    bool invert = false;
    bool imageInvert = false;
    bool rgb = false;
    // The shown colour image's own range, the one that draws its samples as stored; whatever window
    // the grey images of the stack have, it is not laid on colour.
    std::optional<render::core::VoiRange> colourRange;
    int components = 1;
    QString photometricInterpretation;
    vtkSmartPointer<vtkLookupTable> lookupTable;
    vtkSmartPointer<vtkImageSlice> imageSlice;
    QHash<QString, vtkSmartPointer<vtkProp>> labelmapOverlayActors;
    QHash<QString, vtkSmartPointer<vtkImageData>> labelmapOverlayImages;
    vtkSmartPointer<StackWheelFrameInteractorStyle> wheelFrameInteractorStyle;
    vtkSmartPointer<ToolInteractorStyle> toolInteractorStyle;
    QFuture<render::cache::IImage> renderFuture; // the latest load of the current image
    // The load setStack asked for ahead of render, which takes it up.
    QFuture<render::cache::IImage> earlyLoad;
    // The stack's slots laid out in a block shaped as its volume, held while the stack is shown.
    std::shared_ptr<std::shared_ptr<const void>> stackSlots;
    QString earlyLoadImageId;
    // Held from the request of the image to show until it is drawn or has failed.
    std::optional<render::cache::ShownImageWait> shownImageWait;
    QString shownImageWaitId;
    QTimer* playbackTimer = nullptr; // child object
    bool playbackLoop = true;
    int playbackFps = 20;
    bool playing = false;
    QString singleRenderImageId;
    std::function<void(const QImage&)> singleRenderCallback;
    std::function<void(int, int)> frameStateChangedCallback;
};
