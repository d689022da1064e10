/*
 * Shows one image of a list of image ids at a time in a VTK render window inside a Qt widget. A
 * change of stack or position moves imageIndex and calls render(), which draws a cached image
 * straight away through applyIImage() or clears the view, shows the spinner and hands the load to
 * startRenderFuture(), whose outcome comes back through handleLoadOutcome(). An outcome whose id
 * is no longer the current one is not drawn, so imageIndex says what is wanted and renderedImageId
 * what is on screen. The VOI function has to be settled before a default window is computed, and
 * the grey lookup table refilled before a draw, because window, function, inversion and the
 * image's VOI LUT all end up in that table. Widgets and VTK objects belong to the widget's thread;
 * the label-map methods that take new data, like resizeToFit(), queue themselves there when called
 * from another one.
 */
#include "render/core/stack_viewport.h"

#include "common/utils/pool_tasks.h"
#include "data/dicom/metadata/metadata_registry.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "render/core/events/render_events.h"
#include "render/core/image_data_vtk.h"
#include "render/core/labelmap_overlay.h"
#include "render/core/rendering_engine.h"
#include "render/core/user_input_watch.h"
#include "render/core/vec3.h"
#include "render/core/tool_interactor_style.h"

#include <QException>
#include <QFutureWatcher>
#include <QLabel>
#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QPen>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <vtkCamera.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkImageData.h>
#include <vtkImageProperty.h>
#include <vtkImageSlice.h>
#include <vtkImageSliceMapper.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>
#include <vtkLookupTable.h>
#include <vtkMatrix3x3.h>
#include <vtkProp.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>

using data::dicom::loaders::ImageRequestIntent;
using render::core::Camera;
using render::core::VoiRange;

// Spinner shown over the viewport while the current image loads.
class StackViewportLoadingIndicator : public QWidget {
public:
    // The timer runs from construction on, also while the widget is hidden, so show() alone is
    // enough to get a moving spinner; an update() on a hidden widget paints nothing.
    explicit StackViewportLoadingIndicator(QWidget* parent)
        : QWidget(parent)
        , timer(new QTimer(this))
    {
        setAttribute(Qt::WA_TranslucentBackground);
        // repositionStatusOverlays() stretches this widget over the whole viewport, so without
        // this attribute it would swallow the mouse and wheel input meant for the image while a
        // load runs.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        timer->setInterval(80);
        QObject::connect(timer, &QTimer::timeout, this, [this] {
            // Twelve steps of 30 degrees make one turn, so at 80 ms a step the arc goes round in
            // 0.96 s; the remainder keeps the angle between 0 and 330.
            angle = (angle + 30) % 360;
            update();
        });
        timer->start();
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QWidget::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        constexpr double kSize = 28.0;
        // Centres the ring in whatever area the widget covers: in a view of 400 x 300 its corner
        // lies at (186, 136).
        const QRectF square((width() - kSize) / 2.0, (height() - kSize) / 2.0, kSize, kSize);
        QPen pen(QColor(70, 82, 94, 150), 3, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(pen);
        // Qt counts arc angles in sixteenths of a degree, hence the factor 16 here and below; this
        // is the full ring, drawn first so that the bright arc lies on top of it.
        painter.drawArc(square, 0, 360 * 16);
        pen.setColor(QColor(QStringLiteral("#20D7E5")));
        painter.setPen(pen);
        // An arc of 105 degrees starting at the current angle. Positive Qt angles run
        // counter-clockwise, so the growing angle turns the arc that way.
        painter.drawArc(square, angle * 16, 105 * 16);
    }

private:
    int angle = 0;
    QTimer* timer;
};

namespace {

// An absolute tolerance with several uses here: comparing window bounds, camera numbers and image
// geometry, telling a zero length or divisor, and as the smallest parallel scale setCamera()
// accepts.
constexpr double kEpsilon = 1e-6;
// How long holdSingleRender() waits before it looks again whether a thumbnail may be drawn.
constexpr int kThumbnailFrameRetryMs = 16;
constexpr double kNormalBackground[3] = {0.02, 0.03, 0.04};

using Vec3 = std::array<double, 3>;

using render::core::vec3::cross;
using render::core::vec3::dot;
using render::core::vec3::length;
using render::core::vec3::normalisedOr;

// VTK's image mappers start threads of their own at every render to turn the slice into a
// texture, and end them again. For a slice of a few hundred thousand pixels starting them costs
// more than they save: one thread for each million pixels.
int textureThreadsFor(vtkImageData* data)
{
    // The division rounds down: 512 x 512 is 262,144 pixels and gives 0, raised to one thread;
    // 2048 x 2048 is 4,194,304 pixels and gives four, if the processor has that many. No data
    // counts as 0 pixels and also gives one thread.
    constexpr vtkIdType kPixelsPerThread = vtkIdType(1) << 20;
    const vtkIdType pixels = data ? data->GetNumberOfPoints() : 0;
    // idealThreadCount() is kept at 1 or more because std::clamp is undefined when its upper bound
    // lies below its lower one.
    return int(std::clamp<vtkIdType>(pixels / kPixelsPerThread, 1, std::max(1, QThread::idealThreadCount())));
}

// Keeps a drawn image's wait until its window takes the frame up for the screen (the window's
// next update), so work held back for the image does not come between its draw and the screen.
// A window that never updates lets it go after a while.
class FramePresentWatch : public QObject {
public:
    // The window is the parent, so the watch and the wait it holds go with the window if that is
    // closed before a frame is taken up. Otherwise the watch deletes itself in release().
    FramePresentWatch(QWidget* window, render::cache::ShownImageWait wait)
        : QObject(window)
        , wait(std::move(wait))
    {
        window->installEventFilter(this);
        // The watch itself is the timer's context, so a timeout that comes after its deletion
        // calls nothing.
        QTimer::singleShot(kLongestHold, this, [this] { release(); });
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        // The filter sees the event before the window handles it, so the wait ends as the update
        // begins, not after it.
        if (event->type() == QEvent::UpdateRequest)
            release();
        // The event is only observed; returning true would keep the window from ever repainting.
        return false;
    }

private:
    static constexpr int kLongestHold = 250; // milliseconds

    // Can be reached twice, by the update and by the timeout, in either order; the emptied
    // optional makes the second call do nothing. Deletion is deferred because the first call may
    // come from inside this object's own event filter.
    void release()
    {
        if (!wait)
            return;
        wait.reset();
        deleteLater();
    }

    std::optional<render::cache::ShownImageWait> wait;
};

// The columns of a VTK direction matrix are the world directions of the image axes: 0 along a row,
// 1 from row to row, 2 from slice to slice.
Vec3 matrixColumn(vtkMatrix3x3* matrix, int column)
{
    return {matrix->GetElement(0, column), matrix->GetElement(1, column), matrix->GetElement(2, column)};
}

// False whenever either number is NaN, so a range or a camera containing NaN never counts as
// unchanged.
bool nearlyEqual(double a, double b)
{
    return std::abs(a - b) <= kEpsilon;
}

bool sameRange(const VoiRange& a, const VoiRange& b)
{
    return nearlyEqual(a.lower, b.lower) && nearlyEqual(a.upper, b.upper);
}

// The image's own window as a range, in the relations of the VOI function (1: exact linear).
VoiRange defaultRange(const render::cache::IImage& image, int function)
{
    // With width 400 and center 40, function 1 gives -160 to 240. The other functions give 39.5 -
    // 199.5 = -160 to 39.5 + 199.5 = 239, the relation in which the bounds are the first and last
    // of 400 whole values.
    const double width = image.windowWidth;
    const double center = image.windowCenter;
    if (function == 1)
        return {center - width / 2.0, center + width / 2.0};
    return {center - 0.5 - (width - 1.0) / 2.0, center - 0.5 + (width - 1.0) / 2.0};
}

bool validRange(const VoiRange& range)
{
    // NaN bounds fail the comparison too.
    return range.lower < range.upper;
}

// The thirteen numbers and the flag, each number within the tolerance.
bool sameCameraInline(const Camera& a, const Camera& b)
{
    // Compares component by component, so two vectors count as equal when no single coordinate
    // differs by more than the tolerance.
    auto close = [](const Vec3& x, const Vec3& y) {
        return nearlyEqual(x[0], y[0]) && nearlyEqual(x[1], y[1]) && nearlyEqual(x[2], y[2]);
    };
    return close(a.viewPlaneNormal, b.viewPlaneNormal) && close(a.viewUp, b.viewUp)
        && close(a.focalPoint, b.focalPoint) && close(a.position, b.position)
        && nearlyEqual(a.parallelScale, b.parallelScale) && a.parallelProjection == b.parallelProjection;
}

void applyWindowLevel(vtkImageSlice* slice, vtkLookupTable* table, double window, double level)
{
    if (!slice || !slice->GetProperty())
        return;
    vtkImageProperty* property = slice->GetProperty();
    property->SetColorWindow(window);
    property->SetColorLevel(level);
    property->SetLookupTable(table);
    // With a table, the table's own range decides the mapping and the window and level above are
    // not used for it. Colour images come with a null table, and then window and level do decide.
    property->SetUseLookupTableScalarRange(table != nullptr);
    property->SetInterpolationTypeToLinear();
    property->Modified();
}

// Looks along the slice normal with the image's first row at the top, and fits the view.
void applyImageCameraOrientation(vtkRenderer* renderer, vtkImageData* data)
{
    if (!renderer || !data)
        return;
    vtkCamera* camera = renderer->GetActiveCamera();
    vtkMatrix3x3* direction = data->GetDirectionMatrix();
    if (camera && direction) {
        // Column 1 points from one image row to the next, that is down the picture; negated below,
        // it becomes the view's up direction and puts the first row at the top.
        const Vec3 rowAxis = matrixColumn(direction, 1);
        const Vec3 normal = matrixColumn(direction, 2);
        const double rowLength = length(rowAxis);
        const double normalLength = length(normal);
        if (rowLength > kEpsilon && normalLength > kEpsilon) {
            const Vec3 up{-rowAxis[0] / rowLength, -rowAxis[1] / rowLength, -rowAxis[2] / rowLength};
            camera->ParallelProjectionOn();
            camera->SetViewUp(up.data());
            camera->SetFocalPoint(0.0, 0.0, 0.0);
            // Only the direction from position to focal point matters here, since ResetCamera()
            // then moves both to frame the visible props. For an identity direction matrix the
            // camera stands at (0, 0, -1) with up (0, -1, 0) and looks along +z, so columns grow
            // to the right and rows downwards.
            camera->SetPosition(-normal[0] / normalLength, -normal[1] / normalLength, -normal[2] / normalLength);
            renderer->ResetCamera();
            camera->ParallelProjectionOn();
            camera->SetViewUp(up.data());
            renderer->ResetCameraClippingRange();
            return;
        }
    }
    // Reached when the direction matrix is missing or has a column of no length: the view is
    // fitted, but the camera keeps the orientation it had.
    renderer->ResetCamera();
}

// Turns a point in render window pixels into world coordinates, where z is the depth between the
// near plane (0) and the far plane (1). VTK returns homogeneous coordinates, so the result has to
// be divided by the fourth one, and a fourth one near zero stands for no finite point.
std::optional<Vec3> displayToWorld(vtkRenderer* renderer, double x, double y, double z)
{
    if (!renderer)
        return std::nullopt;
    renderer->SetDisplayPoint(x, y, z);
    renderer->DisplayToView();
    renderer->ViewToWorld();
    double world[4];
    renderer->GetWorldPoint(world);
    if (std::abs(world[3]) <= kEpsilon)
        return std::nullopt;
    return Vec3{world[0] / world[3], world[1] / world[3], world[2] / world[3]};
}

// A metadata query for an image whose file cannot be read throws; the viewport asks
// on the GUI thread and treats that as no answer.
template <typename Module>
std::optional<Module> queryMetadata(const QString& imageId)
{
    try {
        return data::dicom::MetaData::instance().get<Module>(imageId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool hasPixelSpacingForImageId(const QString& imageId)
{
    const auto plane = queryMetadata<data::dicom::ImagePlaneModuleMetadata>(imageId);
    // A record filled with default values counts as having no spacing, so lengths are not reported
    // as calibrated on the strength of numbers the image never gave.
    if (!plane || plane->usingDefaultValues)
        return false;
    return plane->rowPixelSpacing && plane->columnPixelSpacing && *plane->rowPixelSpacing > 0.0
        && *plane->columnPixelSpacing > 0.0;
}

std::optional<render::core::ImageScaling> scalingOf(const render::cache::IImagePrescale& prescale)
{
    return render::core::imageScalingOf(prescale);
}

} // namespace

StackViewport::StackViewport(QString viewportId, QWidget* parent)
    : Viewport(std::move(viewportId), RenderViewportType::Stack, parent)
{
    setStyleSheet(QStringLiteral("background-color: #05070B;"));
    setEnableTouchEventProcessing(false);

    stackRenderWindow = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
    renderer = vtkSmartPointer<vtkRenderer>::New();
    // Needs the renderer created just above; applyRendererBackground() returns without doing
    // anything while there is none.
    applyRendererBackground();
    stackRenderWindow->AddRenderer(renderer);
    setRenderWindow(stackRenderWindow);

    statusLabel = new QLabel(this);
    statusLabel->setAlignment(Qt::AlignCenter);
    statusLabel->setStyleSheet(QStringLiteral(
        "color: #DCE3EF; background-color: rgba(9, 11, 16, 170);border: 1px solid #2E3648; border-radius: 6px; "
        "padding: 6px 10px;"));
    statusLabel->hide();

    // One line at the foot of the view while the image shown has a lookup table it cannot use.
    lookupTableNotice = new QLabel(this);
    lookupTableNotice->setAlignment(Qt::AlignCenter);
    lookupTableNotice->setStyleSheet(statusLabel->styleSheet());
    // The notice lies over the image, so the mouse has to pass through it to the tools beneath.
    lookupTableNotice->setAttribute(Qt::WA_TransparentForMouseEvents);
    lookupTableNotice->setText(QStringLiteral("Lookup table damaged: image shown without it"));
    lookupTableNotice->hide();

    loadingIndicator = new StackViewportLoadingIndicator(this);
    loadingIndicator->hide();

    qInfo().noquote() << QStringLiteral("StackViewport 未加载序列，隐藏状态覆盖层");
    showStatusOverlay(QString(), false);

    playbackTimer = new QTimer(this);
    // Qt's default coarse timer may be off by five percent of the interval, which shows as uneven
    // cine playback.
    playbackTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(playbackTimer, &QTimer::timeout, this, [this] { onPlaybackTick(); });
}

StackViewport::~StackViewport()
{
    playbackTimer->stop();
}

vtkRenderer* StackViewport::getRenderer() const
{
    return renderer.Get();
}

// ---------------------------------------------------------------------------------------------
// Input

void StackViewport::installToolInteractorStyle()
{
    // Creates the style at the first call and reuses it after that. An interactor holds one style
    // at a time, so this replaces the wheel style; rebuildRenderPipeline() calls it and so puts
    // the tool style in place at each rebuild.
    vtkGenericRenderWindowInteractor* windowInteractor = interactor();
    if (!windowInteractor)
        return;
    if (!toolInteractorStyle) {
        toolInteractorStyle = vtkSmartPointer<ToolInteractorStyle>::New();
        toolInteractorStyle->setViewportId(id());
    }
    windowInteractor->SetInteractorStyle(toolInteractorStyle);
}

void StackViewport::installWheelFrameInteractorStyle()
{
    // Counterpart of installToolInteractorStyle(): installing this style takes the tool style off
    // the interactor, while the viewport keeps both objects for the next switch.
    vtkGenericRenderWindowInteractor* windowInteractor = interactor();
    if (!windowInteractor)
        return;
    if (!wheelFrameInteractorStyle) {
        wheelFrameInteractorStyle = vtkSmartPointer<StackWheelFrameInteractorStyle>::New();
        // The steps go to scroll() without looping, so the wheel stops at the first and the last
        // image.
        wheelFrameInteractorStyle->setFrameStepHandler([this](int step) { scroll(step, false); });
    }
    windowInteractor->SetInteractorStyle(wheelFrameInteractorStyle);
}

void StackViewport::handleWheelFrameStep(int step)
{
    scroll(step, false);
}

// ---------------------------------------------------------------------------------------------
// Stack and index

void StackViewport::setStack(QList<QString> ids, int startIndex)
{
    // Sent before anything changes, as in the other methods that move the view, so a listener can
    // still read the state that is about to go.
    dispatchViewChangingEvent();
    stopPlayback();
    stackImageIds = std::move(ids);
    // Lets go of the old stack's block. A layout of that stack still under way keeps its own
    // pointer to the old holder and fills that one, so a late result cannot end up in the new
    // stack's slots.
    stackSlots.reset();
    renderedImageId.clear();

    voiRange.reset();
    voiExplicit = false;
    imageInvert = false;
    // Nothing of the last image's picture passes to this stack's: its window went above, with it
    // the function given for that window, and its own function and VOI LUT go here.
    windowVoiFunction.reset();
    imageVoiFunction = 0;
    imageVoiLut.reset();
    // Has to follow the resets around it, because it picks the function from exactly these fields.
    // A function chosen without a window is not among those reset, so it goes on applying to the
    // new stack.
    settleVoiFunction();
    applyRendererBackground();
    // The first image of this stack captures a new reference camera.
    clearInitialCamera();
    // Even a cached image with the same size and spacing as the last one must go through a
    // rebuild, which fits the camera to the new stack; applyIImage() would otherwise keep the old
    // zoom and pan.
    pipelineDirty = true;

    const int count = int(stackImageIds.size());
    if (count > 0) {
        // A negative start becomes the first image and one past the end the last: a start of 12 in
        // a stack of 10 gives index 9.
        imageIndex = startIndex < 0 ? 0 : std::min(startIndex, count - 1);
        // The image to show is asked for before anything else of the new stack is done here, so its
        // read and decode run while this thread reports the frame and clears the view.
        if (!render::cache::IImageCache::instance().getImage(currentImageId())) {
            // The id is stored beside the future so that render() can tell whether this request is
            // for the image it is about to show, and takes it over instead of asking again.
            earlyLoadImageId = currentImageId();
            earlyLoad = render::cache::loadAndCacheIImage(earlyLoadImageId, currentImageIntent());
        }
        reportFrameState(imageIndex, count);
        render();
        // The shown image was asked for first, with the higher intent; the rest follows, each image
        // into its place in a block shaped as the stack's volume once that is laid out, so MPR on it
        // needs no copy into fresh memory.
        render::cache::queueIImageLoads(stackImageIds, ImageRequestIntent::Prefetch);
        // The holder is shared between this viewport and the callback below. The callback captures
        // the holder and not the viewport, so it can run after the viewport is gone.
        stackSlots = std::make_shared<std::shared_ptr<const void>>();
        // Watched, not continued: the layout's future is shared with every other asker of the series.
        const QFuture<std::shared_ptr<const void>> laidOut =
            render::cache::layOutSeriesSlots(stackImageIds, ImageRequestIntent::Prefetch);
        common::utils::whenFinished(laidOut, QCoreApplication::instance(), [held = stackSlots, laidOut] {
            if (!laidOut.isCanceled() && laidOut.resultCount() > 0)
                *held = laidOut.result();
        });
        return;
    }

    // An empty stack: no position, no picture, no window. The index -1 makes currentImageId()
    // return an empty id, which the other methods take as nothing to show.
    imageIndex = -1;
    pipelineDirty = false;
    // Passing the stored id matches whatever wait is open, so work held back for the image just
    // dropped is let go at once.
    endShownImageWait(shownImageWaitId);
    reportFrameState(-1, 0);
    loadingIndicator->hide();
    showStatusOverlay(QString(), false);
    voiRange.reset();
    invert = false;
    imageInvert = false;
    voiExplicit = false;
    applyRendererBackground();
    clearRenderedImage();
    qInfo().noquote() << QStringLiteral("StackViewport setStack 跳过：当前序列为空");
    showStatusOverlay(QString(), false);
}

// Swaps the list of ids under a running view and follows the shown image by its id, not by its
// place. With c shown out of a, b, c, the new list x, a, b, c moves the index from 2 to 3 and
// keeps the picture. Window, inversion and camera are not reset here, unlike in setStack().
void StackViewport::updateFrameManifest(QList<QString> ids)
{
    if (ids == stackImageIds)
        return;
    const QString remembered = currentImageId();
    // Listeners are told only when the shown image leaves the list; a mere change of its position
    // is not a change of view.
    if (!remembered.isEmpty() && !ids.contains(remembered))
        dispatchViewChangingEvent();
    stackImageIds = std::move(ids);
    const int count = int(stackImageIds.size());
    if (count > 0) {
        const qsizetype position = remembered.isEmpty() ? -1 : stackImageIds.indexOf(remembered);
        // If the shown image is gone, the old position is kept as far as the new list reaches:
        // index 5 becomes 3 in a list of four, and the -1 of a stack that was empty becomes 0.
        if (position >= 0)
            imageIndex = int(position);
        else
            imageIndex = std::clamp(imageIndex, 0, count - 1);
        reportFrameState(imageIndex, count);
        render();
        return;
    }
    stopPlayback();
    imageIndex = -1;
    renderedImageId.clear();
    reportFrameState(-1, 0);
    clearStackToDefaultBackground();
    qInfo().noquote() << QStringLiteral("StackViewport updateFrameManifest 跳过：当前序列为空");
    showStatusOverlay(QString(), false);
}

QString StackViewport::currentImageId() const
{
    // Gives an empty id for an index outside the list, so callers need only that one test before
    // they load or query.
    if (imageIndex < 0 || imageIndex >= stackImageIds.size())
        return {};
    return stackImageIds.at(imageIndex);
}

// Moves and reports the position but draws nothing; the picture follows with the next render(). In
// an empty stack the index is set to -1 and that is reported.
void StackViewport::setCurrentImageIndex(int index)
{
    const int count = int(stackImageIds.size());
    if (count == 0) {
        imageIndex = -1;
        reportFrameState(-1, 0);
        return;
    }
    const int clamped = std::clamp(index, 0, count - 1);
    if (clamped == imageIndex)
        return;
    dispatchViewChangingEvent();
    imageIndex = clamped;
    reportFrameState(imageIndex, count);
}

void StackViewport::scroll(int delta, bool loop)
{
    const int count = int(stackImageIds.size());
    if (count == 0 || delta == 0)
        return;
    // A step by hand ends cine playback, even when the step then leads nowhere because the stack
    // is at its end.
    if (playing)
        stopPlayback();
    // 64 bits: a huge delta must not overflow before it is wrapped or clamped.
    long long target = static_cast<long long>(imageIndex) + delta;
    if (!loop) {
        target = std::clamp<long long>(target, 0, count - 1);
    } else {
        // The remainder takes the sign of the dividend in C++: from index 1 of 10 images, a step
        // of -3 gives -2, and adding the count makes it 8.
        target %= count;
        if (target < 0)
            target += count;
    }
    // Nothing is sent or drawn when the step stays on the same image, as at the end of the stack
    // or after a looped step by a whole number of rounds.
    if (target == imageIndex)
        return;
    dispatchViewChangingEvent();
    imageIndex = int(target);
    reportFrameState(imageIndex, count);
    dispatchActiveFrameChanged();
    render();
    // After render() the ids differ when the image was not cached and is still on its way. Only
    // then has the user overtaken the prefetch; while images come from the cache, nothing is
    // queued again.
    if (renderedImageId != currentImageId())
        queueImagesAhead(delta > 0 ? 1 : -1);
}

void StackViewport::queueImagesAhead(int direction)
{
    // A user scrolling faster than the stack's prefetch decodes overtakes it, and that prefetch,
    // served in stack order, then decodes the images behind the user while every further step waits
    // for its own image. Queued again, the images ahead form the newest batch of the same intent,
    // which the decode queue serves first. The look-ahead is bounded so a step stays cheap.
    constexpr int kPositionsAhead = 256;
    const int count = int(stackImageIds.size());
    render::cache::IImageCache& cache = render::cache::IImageCache::instance();
    QList<QString> ahead;
    // Starts at the image after the current one and ends at the end of the stack without wrapping.
    // Cached images count towards the limit too: from index 10 going forward, at most 11 to 266
    // are looked at.
    for (int i = imageIndex + direction, seen = 0; i >= 0 && i < count && seen < kPositionsAhead; i += direction, ++seen) {
        const QString& id = stackImageIds.at(i);
        if (!cache.containsImage(id))
            ahead.append(id);
    }
    if (!ahead.isEmpty())
        render::cache::queueIImageLoads(ahead, ImageRequestIntent::Prefetch);
}

void StackViewport::dispatchActiveFrameChanged() const
{
    // Only ids of the form stack-row-column send the event: stack-2-3 stands for row 2, column 3.
    // Empty parts are kept, so an id such as stack--3 still has three parts and then fails as a
    // number instead of being read with a part missing.
    const QStringList parts = id().split(QLatin1Char('-'), Qt::KeepEmptyParts);
    if (parts.size() != 3 || parts.at(0) != QLatin1String("stack"))
        return;
    bool rowOk = false;
    bool columnOk = false;
    const int row = parts.at(1).toInt(&rowOk, 10);
    const int column = parts.at(2).toInt(&columnOk, 10);
    // Rows and columns count from 1, so zero or a negative number is refused like text that is no
    // number.
    if (!rowOk || !columnOk || row <= 0 || column <= 0)
        return;
    render::events::StackViewportActiveFrameChangedEvent event;
    event.viewportId = id();
    event.row = row;
    event.column = column;
    event.imageId = currentImageId();
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

void StackViewport::updateFrameStateChangedCallback(std::function<void(int, int)> callback)
{
    frameStateChangedCallback = std::move(callback);
    // Called at once with the present state, so a callback set after the stack was loaded does not
    // stay blank until the next step. An empty callback simply ends the reports.
    if (frameStateChangedCallback)
        frameStateChangedCallback(imageIndex, int(stackImageIds.size()));
}

void StackViewport::notifyFrameStateChanged() const
{
    reportFrameState(imageIndex, int(stackImageIds.size()));
}

void StackViewport::reportFrameState(int index, int count) const
{
    if (frameStateChangedCallback)
        frameStateChangedCallback(index, count);
}

// ---------------------------------------------------------------------------------------------
// Cine playback

namespace {

// The rate must be at least 1, which both callers see to. Timer intervals are whole milliseconds:
// 30 frames a second gives 33 ms, and above 1000 frames the quotient 0 is raised to 1.
int playbackInterval(int fps)
{
    return std::max(1, 1000 / fps);
}

} // namespace

void StackViewport::play(int fps, bool loop)
{
    // One image has nothing to play through: the cine controls keep showing it stopped, as the
    // MPR cells do for a plane without depth.
    if (stackImageIds.size() < 2)
        return;
    playbackLoop = loop;
    // A rate below 1 falls back to 20 frames a second. Starting a timer that already runs restarts
    // it, so calling play() again changes rate and looping without a stop.
    playbackFps = fps < 1 ? 20 : fps;
    playbackTimer->start(playbackInterval(playbackFps));
    playing = true;
}

void StackViewport::pause()
{
    stopPlayback();
}

// While playback is stopped only the number is stored; while it runs, the timer starts again with
// the new interval, so the next frame comes a full new interval after this call.
void StackViewport::setPlaybackFps(int fps)
{
    playbackFps = fps < 1 ? 20 : fps;
    if (playing && playbackTimer)
        playbackTimer->start(playbackInterval(playbackFps));
}

void StackViewport::stopPlayback()
{
    playbackTimer->stop();
    playing = false;
}

void StackViewport::onPlaybackTick()
{
    const int count = int(stackImageIds.size());
    if (count == 0) {
        stopPlayback();
        return;
    }
    // Tested on the tick after the last image was shown, so without looping that image too stands
    // for its full interval before playback ends.
    if (imageIndex >= count - 1 && !playbackLoop) {
        stopPlayback();
        return;
    }
    dispatchViewChangingEvent();
    // The position advances whether or not the previous image has arrived. A load slower than the
    // frame rate is overtaken, and its result is dropped when it comes.
    imageIndex = imageIndex < count - 1 ? imageIndex + 1 : 0;
    reportFrameState(imageIndex, count);
    render();
    // Same test as in scroll(): the image was not cached, so the images ahead are queued anew,
    // here always in the forward direction.
    if (renderedImageId != currentImageId())
        queueImagesAhead(1);
}

// ---------------------------------------------------------------------------------------------
// Display

void StackViewport::render()
{
    // Draws the current image in this call when it is cached; otherwise it empties the view and
    // leaves the drawing to the end of the load. It can be called again at any time, since the
    // outcome of an earlier load is checked against the current id.
    const QString imageId = currentImageId();
    if (imageId.isEmpty()) {
        qInfo().noquote() << QStringLiteral("StackViewport render 跳过：当前 imageId 为空");
        showStatusOverlay(QString(), false);
        return;
    }
    QFuture<render::cache::IImage> early;
    if (earlyLoadImageId == imageId)
        early = earlyLoad;
    // The early request is good for one call. It is dropped even when the id does not match, so an
    // abandoned future does not keep its decoded image in memory.
    earlyLoad = {};
    earlyLoadImageId.clear();
    if (const std::optional<render::cache::IImage> cached = render::cache::IImageCache::instance().getImage(imageId)) {
        // Asked for by the new stack and decoded already: it still goes first until its window
        // takes the frame up, as when it is drawn at the end of its load.
        if (early.isValid() && currentImageIntent() == ImageRequestIntent::Display) {
            shownImageWait.emplace();
            shownImageWaitId = imageId;
        }
        // Runs when this block is left, also by an exception. By then applyIImage() has set
        // renderedImageId, by which endShownImageWait() tells that the image was drawn. Without an
        // open wait for this id it does nothing.
        const auto ended = qScopeGuard([this, imageId] { endShownImageWait(imageId); });
        applyIImage(*cached);
        return;
    }

    // Asked for (by setStack, or here) before the view is cleared and the spinner shown.
    const ImageRequestIntent intent = currentImageIntent();
    // Only an image a cell shows opens a wait. holdSingleRender() holds thumbnails back while such
    // images load, so a thumbnail with a wait of its own would be holding itself back. There is
    // one wait at a time: emplace() ends that of an image asked for earlier.
    if (intent == ImageRequestIntent::Display) {
        shownImageWait.emplace();
        shownImageWaitId = imageId;
    }
    const QFuture<render::cache::IImage> load =
        early.isValid() ? early : render::cache::loadAndCacheIImage(imageId, intent);

    // This also sets imageData to null, so the loaded image goes through the first branch of
    // applyIImage(), which builds the pipeline anew and fits the camera.
    clearRenderedImage();
    showStatusOverlay(QString(), false);
    statusLabel->hide();
    loadingIndicator->show();
    // Has to come after show(), because only overlays that are visible are laid out.
    repositionStatusOverlays();
    loadingIndicator->raise();
    startRenderFuture(load, imageId);
}

ImageRequestIntent StackViewport::currentImageIntent() const
{
    // A thumbnail's own image loads at the thumbnails' intent, below what cells show.
    const bool thumbnailWaits = singleRenderCallback && singleRenderImageId == currentImageId();
    return thumbnailWaits ? ImageRequestIntent::Thumbnail : ImageRequestIntent::Display;
}

void StackViewport::endShownImageWait(const QString& imageId)
{
    // The id is compared so that the late end of an overtaken load does not close the wait of the
    // image asked for since.
    if (imageId != shownImageWaitId || !shownImageWait)
        return;
    QWidget* shownIn = window();
    // The wait is passed on only when its image was drawn in a visible window, where a screen
    // update is to be expected. After a failure, when overtaken or in a hidden window, it ends
    // right here. The watch belongs to the window and deletes itself.
    if (renderedImageId == imageId && shownIn && shownIn->isVisible())
        new FramePresentWatch(shownIn, std::move(*shownImageWait));
    // Moving out of the optional leaves a moved-from value inside it, so it still has to be
    // emptied for the test above to work the next time.
    shownImageWait.reset();
    shownImageWaitId.clear();
}

void StackViewport::startRenderFuture(QFuture<render::cache::IImage> future, const QString& imageId)
{
    // Stale results are dropped on arrival, not cancelled: the load still fills the cache.
    // The watcher is a child of the viewport, so nothing runs once the viewport is gone (a
    // continuation bound to a destroyed context asserts in this Qt version).
    renderFuture = future;
    auto handled = std::make_shared<bool>(false); // GUI thread only
    auto* watcher = new QFutureWatcher<render::cache::IImage>(this);
    QObject::connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, imageId, handled] {
        // The watcher is removed on this path whether or not the continuation below has already
        // dealt with the outcome.
        watcher->deleteLater();
        // exchange() returns the old flag and sets it in one step, so of the two routes the one
        // that comes first handles the outcome and the other does nothing.
        if (!std::exchange(*handled, true))
            handleLoadOutcome(watcher->future(), imageId);
    });
    watcher->setFuture(future);
    // The image loader finishes a request's future on the GUI thread, in the step that ends the
    // load: taken there, the image is drawn without waiting its turn in the event queue once more.
    // The watcher stays for a future finished elsewhere, or cancelled (no continuation runs then).
    QPointer<StackViewport> guard(this);
    // On a future that has already finished, then() with a synchronous launch runs the
    // continuation within this very call, so the image may be drawn before startRenderFuture()
    // returns.
    future.then(QtFuture::Launch::Sync, [guard, imageId, handled](const QFuture<render::cache::IImage>& finished) {
        // If the future was finished on another thread, this continuation runs there and must not
        // touch the viewport or the flag; the watcher then delivers the outcome on the GUI thread.
        if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread())
            return;
        // Unlike the watcher, the continuation does not end with the viewport, so the guarded
        // pointer is tested first: it is null once the viewport has been destroyed.
        if (guard && !std::exchange(*handled, true))
            guard->handleLoadOutcome(finished, imageId);
    });
}

void StackViewport::handleLoadOutcome(const QFuture<render::cache::IImage>& finished, const QString& imageId,
                                      bool graphicsTried)
{
    // A thumbnail may be put off here. In that case the same outcome comes back through a timer,
    // and nothing below, including the end of the wait, may run yet.
    if (singleRenderCallback && imageId == singleRenderImageId && holdSingleRender(finished, imageId, graphicsTried))
        return;
    QFuture<render::cache::IImage> future = finished;
    // Drawn, failed or overtaken by a later image: this view no longer waits for it.
    const auto ended = qScopeGuard([this, imageId] { endShownImageWait(imageId); });
    try {
        // The future has finished, so this does not block; it is called for the exception it
        // throws if the load failed.
        future.waitForFinished(); // rethrows the load's failure
        if (future.resultCount() < 1) {
            // Ended cancelled: a failure too, or a thumbnail waiting for it would never
            // complete and the spinner would never stop.
            onImageLoadFailed(imageId, QStringLiteral("cancelled"));
            return;
        }
        const render::cache::IImage image = future.resultAt(0);
        // If the user has moved on in the meantime, the image is neither drawn nor reported as a
        // failure. An exception from applyIImage(), such as for an image without pixel data, is
        // caught below and treated like a failed load.
        if (currentImageId() == imageId && image.imageId == imageId)
            applyIImage(image);
    } catch (const QException&) {
        // Comes before std::exception because QException derives from it and would otherwise be
        // caught there.
        onImageLoadFailed(imageId, QStringLiteral("QException"));
    } catch (const std::exception& error) {
        onImageLoadFailed(imageId, QString::fromUtf8(error.what()));
    } catch (...) {
        onImageLoadFailed(imageId, QStringLiteral("unknown"));
    }
}

// Returns true when it has taken the outcome over and will pass it to handleLoadOutcome() later,
// so the caller has to stop; false means draw now.
bool StackViewport::holdSingleRender(const QFuture<render::cache::IImage>& finished, const QString& imageId,
                                     bool graphicsTried)
{
    // A thumbnail's frame takes the GUI thread for its OpenGL set-up and for its first draw (a
    // pipeline and shaders of its own): it waits while an image a cell is to show loads (drawn now,
    // it would come first on this thread) and while a hand is on the mouse or the keyboard.
    if (render::cache::isShownImageLoading() || render::core::isUserInputRecent()) {
        // The finished future is captured by value, which keeps its result alive between tries.
        // The wait has no limit: the thumbnail is tried again every 16 ms until both conditions
        // have passed.
        QTimer::singleShot(kThumbnailFrameRetryMs, this, [this, finished, imageId, graphicsTried] {
            handleLoadOutcome(finished, imageId, graphicsTried);
        });
        return true;
    }
    // The set-up and the draw in turns of their own, so input that comes meanwhile is taken between
    // them. A set-up that failed is not tried again: the draw then fails.
    if (!graphicsTried && !isGraphicsReady() && finished.resultCount() > 0) {
        // The set-up happens in this turn and the draw in the next one. The true handed on marks
        // the set-up as tried, so a failure cannot lead to an endless round of attempts.
        prepareGraphics();
        QTimer::singleShot(0, this, [this, finished, imageId] { handleLoadOutcome(finished, imageId, true); });
        return true;
    }
    return false;
}

void StackViewport::onImageLoadFailed(const QString& imageId, const QString& reason)
{
    // The failure of an image the user has already left is not shown: the view belongs to a later
    // image by now.
    if (currentImageId() != imageId)
        return;
    qWarning().noquote() << QStringLiteral("StackViewport 图像加载失败，结束 Loading")
                         << QStringLiteral("imageId=") + imageId << QStringLiteral("reason=") + reason;
    loadingIndicator->hide();
    // Said in the view: an empty view with the image's number in its corner would look like a
    // black image.
    showStatusOverlay(loadFailureText, true);
    // The null image tells whoever asked for the thumbnail that there is none; without this call
    // the callback would stay pending until the next request.
    if (singleRenderCallback && imageId == singleRenderImageId)
        finishSingleRender(QImage());
}

void StackViewport::setLoadFailureText(const QString& text)
{
    // Asked before the text is replaced, since isLoadFailureShown() compares the label with the
    // stored text and would no longer recognise the old message. This way a message on screen
    // changes along with its text, for example on a change of language.
    const bool shown = isLoadFailureShown();
    loadFailureText = text;
    if (shown)
        showStatusOverlay(loadFailureText, true);
}

bool StackViewport::isLoadFailureShown() const
{
    // The failure is recognised by its text, so an empty text never counts as shown. isVisibleTo()
    // asks whether the label would be visible if the viewport were, so the answer also holds while
    // the viewport itself is hidden.
    return !loadFailureText.isEmpty() && statusLabel->isVisibleTo(this) && statusLabel->text() == loadFailureText;
}

// Decides whether the standing slice and camera can take the new image. An image must be shown
// already, since imageData is read without a test; applyIImage() checks that first. The origin is
// not compared: it differs from slice to slice in a series, and a rebuild at each step would fit
// the camera again and lose zoom and pan.
bool StackViewport::needsPipelineRebuild(vtkImageData* data) const
{
    if (pipelineDirty || !imageSlice || !vtkImageSliceMapper::SafeDownCast(imageSlice->GetMapper()))
        return true;
    if (data->GetScalarType() != imageData->GetScalarType()
        || data->GetNumberOfScalarComponents() != imageData->GetNumberOfScalarComponents())
        return true;
    int newDimensions[3];
    int oldDimensions[3];
    data->GetDimensions(newDimensions);
    imageData->GetDimensions(oldDimensions);
    const double* newSpacing = data->GetSpacing();
    const double* oldSpacing = imageData->GetSpacing();
    for (int i = 0; i < 3; ++i) {
        if (newDimensions[i] != oldDimensions[i] || !nearlyEqual(newSpacing[i], oldSpacing[i]))
            return true;
    }
    vtkMatrix3x3* newDirection = data->GetDirectionMatrix();
    vtkMatrix3x3* oldDirection = imageData->GetDirectionMatrix();
    // A matrix on one side only means a rebuild; with none on either side there is nothing that
    // differs.
    if (!newDirection || !oldDirection)
        return newDirection != oldDirection;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            if (!nearlyEqual(newDirection->GetElement(row, column), oldDirection->GetElement(row, column)))
                return true;
        }
    }
    return false;
}

void StackViewport::captureInitialCamera()
{
    // This camera is the reference whose focal point rotateCameraViewUp() turns about. Without an
    // active camera the earlier reference stays.
    if (const std::optional<Camera> camera = getCamera())
        setInitialCamera(*camera);
}

// Takes a decoded image into the view and draws it. It either builds the pipeline or, when size,
// type and orientation match, only swaps the data under the standing camera. The order matters:
// the image's properties first, then function and window, then the draw, and the events last.
void StackViewport::applyIImage(const render::cache::IImage& image)
{
    if (currentImageId() != image.imageId)
        return;
    if (!image.imageData)
        throw std::runtime_error("applyIImage: imageData 为空");

    // Another colour layout needs a rebuild even where the sizes agree, since grey images are
    // drawn through a lookup table and colour images without one.
    if (image.photometricInterpretation != photometricInterpretation || image.numberOfComponents != components
        || image.rgb != rgb)
        pipelineDirty = true;
    photometricInterpretation = image.photometricInterpretation;
    components = image.numberOfComponents;
    rgb = image.rgb;
    // The window a colour image's own record gives spans its samples: drawn through it, whatever
    // function the grey images are drawn in.
    colourRange = rgb ? std::optional(defaultRange(image, 0)) : std::nullopt;

    setHasPixelSpacing(image.imageId.isEmpty() ? false : hasPixelSpacingForImageId(image.imageId));
    // A calibration belongs to the image it was made for and must not pass to the next one.
    setCalibration(std::nullopt);
    scaling = scalingOf(image.prescale);

    imageInvert = image.invert;
    applyRendererBackground();

    imageVoiLut = image.voiLut;
    // The image's function and VOI LUT must be in place and settled before the next step, because
    // getInitialVoiRange() computes the image's default window with voiLutFunction.
    imageVoiFunction = int(image.voiFunction);
    settleVoiFunction();
    const VoiRange range = getInitialVoiRange(image);
    // No event is due only when both the range and the image are the ones already shown, as when
    // the same image is drawn again. A new image with an equal range still sends one, since its
    // function or VOI LUT may differ.
    const bool voiEventDue =
        !(voiRange && sameRange(*voiRange, range) && renderedImageId == image.imageId);

    vtkImageData* data = image.imageData.Get();
    if (!imageData) {
        rebuildRenderPipeline(data, range);
        captureInitialCamera();
        voiRange = range;
        pipelineDirty = false;
    } else if (needsPipelineRebuild(data)) {
        // Unlike for the first image, the reference camera is captured only if there is none:
        // setStack() clears it, so the first image of a new stack sets it and later rebuilds leave
        // it alone.
        rebuildRenderPipeline(data, range);
        pipelineDirty = false;
        if (!getInitialCamera())
            captureInitialCamera();
    } else {
        imageData = data;
        // The cast cannot give null here, because needsPipelineRebuild() asks for a rebuild when
        // the mapper is of another type. Feeding the new data to the same mapper is what keeps the
        // camera where the user left it.
        vtkImageSliceMapper::SafeDownCast(imageSlice->GetMapper())->SetInputData(data);
        applyVoiRangeToActor(range);
        voiRange = range;
        // Before the frame is drawn, so overlays can draw their slice of the new image first.
        dispatchPreStackNewImageEvent(image.imageId);
        // The new slice may lie outside the near and far planes fitted to the last one and would
        // then be cut away, so the range is reset before the draw.
        renderer->ResetCameraClippingRange();
        renderNow();
        pipelineDirty = false;
        if (!getInitialCamera())
            captureInitialCamera();
    }

    // Set only after the draw. scroll() and onPlaybackTick() compare it with the current id to see
    // whether an image is still awaited, and endShownImageWait() to see whether its image reached
    // the view.
    renderedImageId = image.imageId;
    loadingIndicator->hide();
    showStatusOverlay(QString(), false);
    showUnusableLookupTableNotice(image.unusableLookupTable);
    if (voiEventDue)
        dispatchVoiModifiedEvent(range, false);
    dispatchImageRenderedEvent(renderedImageId);

    // The frame is grabbed after the draw and after the overlays were hidden, so the thumbnail
    // gets the finished picture.
    if (singleRenderCallback && image.imageId == singleRenderImageId)
        finishSingleRender(captureCurrentFrame());
}

// Removes the picture and what describes it, but not the window, the function or the inversion,
// which stay for the image that follows. With imageData null, the coordinate methods return
// nothing until an image is drawn again.
void StackViewport::clearRenderedImage()
{
    clearLabelmapOverlayActors();
    // This takes out the remaining props, the image slice among them; the label-map overlays were
    // released just before, so that their containers do not keep actors the renderer no longer
    // has.
    renderer->RemoveAllViewProps();
    clearAnnotationActors();
    imageData = nullptr;
    rgb = false;
    colourRange.reset();
    components = 1;
    photometricInterpretation.clear();
    scaling.reset();
    imageSlice = nullptr;
    renderedImageId.clear();
    showUnusableLookupTableNotice(false);
    renderNow();
}

void StackViewport::clearStackToDefaultBackground()
{
    loadingIndicator->hide();
    showStatusOverlay(QString(), false);
    voiRange.reset();
    invert = false;
    imageInvert = false;
    voiExplicit = false;
    windowVoiFunction.reset();
    imageVoiFunction = 0;
    imageVoiLut.reset();
    settleVoiFunction();
    renderer->SetBackground(kNormalBackground[0], kNormalBackground[1], kNormalBackground[2]);
    clearRenderedImage();
}

void StackViewport::showStatusOverlay(const QString& text, bool visible)
{
    // A request to show an empty text hides the label instead of leaving an empty box, which is
    // how the calls with an empty string clear a message.
    const bool shown = visible && !text.isEmpty();
    statusLabel->setText(shown ? text : QString());
    statusLabel->setVisible(shown);
    if (shown) {
        // Message and spinner exclude each other. Hiding the message leaves the spinner as it is,
        // so render() can clear an old message and show the spinner in any order.
        loadingIndicator->hide();
        repositionStatusOverlays();
        statusLabel->raise();
    }
}

void StackViewport::showLoadingOverlay(bool visible)
{
    if (!visible) {
        loadingIndicator->hide();
        return;
    }
    statusLabel->hide();
    loadingIndicator->show();
    repositionStatusOverlays();
    loadingIndicator->raise();
}

void StackViewport::repositionStatusOverlays()
{
    // Only visible overlays are laid out, so whoever shows one has to call this afterwards. A
    // label of 150 in a view of 400 is placed at x = 125; one wider than the view starts at 0, so
    // that the beginning of the text stays readable.
    if (statusLabel && statusLabel->isVisibleTo(this)) {
        statusLabel->adjustSize();
        const int dx = width() - statusLabel->width();
        const int dy = height() - statusLabel->height();
        statusLabel->move(dx > 1 ? dx / 2 : 0, dy > 1 ? dy / 2 : 0);
    }
    if (loadingIndicator && loadingIndicator->isVisibleTo(this))
        loadingIndicator->setGeometry(0, 0, width(), height());
    if (lookupTableNotice && lookupTableNotice->isVisibleTo(this)) {
        lookupTableNotice->adjustSize();
        const int dx = width() - lookupTableNotice->width();
        // Centred across and 8 pixels above the lower edge; in a view too low for that, it stays
        // at the top edge instead of moving out of sight.
        lookupTableNotice->move(dx > 1 ? dx / 2 : 0, std::max(height() - lookupTableNotice->height() - 8, 0));
    }
}

void StackViewport::setUnusableLookupTableText(const QString& text)
{
    lookupTableNotice->setText(text);
    // The new text may have another width, so a notice on screen has to be sized and centred
    // again.
    repositionStatusOverlays();
}

bool StackViewport::showsUnusableLookupTable() const
{
    return lookupTableNotice && lookupTableNotice->isVisibleTo(this);
}

void StackViewport::showUnusableLookupTableNotice(bool visible)
{
    lookupTableNotice->setVisible(visible);
    if (visible)
        lookupTableNotice->raise();
    // Comes after setVisible(), since a hidden notice is skipped and would keep an outdated place.
    repositionStatusOverlays();
}

bool StackViewport::isLoadingIndicatorVisible() const
{
    return loadingIndicator && loadingIndicator->isVisibleTo(this);
}

void StackViewport::refreshRenderWindow()
{
    // The render window may only be drawn on the widget's thread. From another thread the call
    // goes to requestRenderWindow() instead of drawing here.
    if (QThread::currentThread() != thread()) {
        requestRenderWindow();
        return;
    }
    renderNow();
}

void StackViewport::renderNow()
{
    if (stackRenderWindow)
        stackRenderWindow->Render();
}

void StackViewport::dispatchImageRenderedEvent(const QString& imageId) const
{
    // Goes to listeners of this viewport first and then to those of the whole engine, as the other
    // events that are sent to both targets do.
    render::events::ImageRenderedEvent event;
    event.viewportId = id();
    event.imageId = imageId;
    eventTarget().dispatchEvent(event);
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

void StackViewport::dispatchPreStackNewImageEvent(const QString& imageId) const
{
    render::events::PreStackNewImageEvent event;
    event.viewportId = id();
    event.imageId = imageId;
    // applyIImage() sends this only where it swaps an image into the standing pipeline. The first
    // image of a view and images that need a rebuild are drawn without it.
    event.imageIdIndex = imageIndex;
    eventTarget().dispatchEvent(event);
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Display properties, window/level and inversion

render::core::StackViewportProperties StackViewport::getProperties() const
{
    render::core::StackViewportProperties properties;
    properties.voiRange = voiRange;
    properties.voiLutFunction = voiLutFunction;
    properties.voiFromImage = !voiExplicit;
    // This is the user's own switch, without the inversion the image itself asks for; the events
    // carry the effective inversion instead.
    properties.invert = invert;
    return properties;
}

// Picks the function in force: first the one given with the user's window, then one chosen on its
// own, last the image's. It has to be called after a change to voiExplicit or to any of these
// three fields, and before a window or a table is made from voiLutFunction.
void StackViewport::settleVoiFunction()
{
    if (voiExplicit && windowVoiFunction)
        voiLutFunction = *windowVoiFunction;
    else if (chosenVoiFunction)
        voiLutFunction = *chosenVoiFunction;
    else
        voiLutFunction = imageVoiFunction;
}

void StackViewport::setProperties(const render::core::StackViewportProperties& properties, bool suppressEvents)
{
    // A function given with a range belongs to that window and goes when the window goes (a new
    // stack, a reset). One given alone, other than the default, holds for the default windows that
    // follow, until a reset. Where none was given the shown image's own stands: properties with
    // neither (an inversion alone) keep it.
    const int functionBefore = voiLutFunction;
    // A function other than the default that comes without a range while the user's window is in
    // force belongs to that window as well, not to the default windows.
    if (properties.voiRange || (voiExplicit && properties.voiLutFunction != 0))
        windowVoiFunction = properties.voiLutFunction;
    else if (properties.voiLutFunction != 0)
        chosenVoiFunction = properties.voiLutFunction;
    if (properties.voiRange) {
        // With the window becoming the user's, rebuildGrayscaleLookupTable() stops using the
        // image's VOI LUT. The picture then changes even if the range is the one already shown, so
        // this has to be noted before voiExplicit is set.
        const bool lutLeft = !voiExplicit && imageVoiLut;
        voiExplicit = true;
        settleVoiFunction();
        const bool functionChanged = voiLutFunction != functionBefore;
        const VoiRange& range = *properties.voiRange;
        // Same range, other picture: the table is filled again and drawn although setVOI() would
        // see nothing new in the range.
        if (validRange(range) && (functionChanged || lutLeft) && voiRange && sameRange(*voiRange, range)) {
            applyVoiRangeToActor(range);
            renderNow();
            // The range stayed but the picture did not: the overlay states the window now drawn.
            if (!suppressEvents)
                dispatchVoiModifiedEvent(range, false);
        } else if (validRange(range) && (!voiRange || !sameRange(*voiRange, range))) {
            voiRange = range;
            applyVoiRangeToActor(range);
            renderNow();
            if (!suppressEvents)
                dispatchVoiModifiedEvent(range, false);
        }
    } else {
        settleVoiFunction();
    }
    if (properties.invert && *properties.invert != invert) {
        invert = *properties.invert;
        // Inversion is part of the grey table, so the table must be refilled before the draw. The
        // range used here is the one the part above may just have set.
        if (voiRange)
            applyVoiRangeToActor(*voiRange);
        applyRendererBackground();
        renderNow();
        if (!suppressEvents && voiRange)
            dispatchVoiModifiedEvent(*voiRange, true);
    }
}

void StackViewport::resetProperties(bool suppressEvents)
{
    const QString imageId = currentImageId();
    if (imageId.isEmpty())
        return;
    // The reset needs the image's own window, function and VOI LUT. While the image is not in the
    // cache there is nothing to reset to, and the call changes nothing.
    const std::optional<render::cache::IImage> image = render::cache::IImageCache::instance().getImage(imageId);
    if (!image)
        return;

    // What was shown is noted before any field changes, so it can be compared afterwards to find
    // out what has to be drawn and reported.
    const bool wasInverted = effectiveInvert();
    const bool lutReturns = voiExplicit && image->voiLut;
    const int functionBefore = voiLutFunction;
    // The image's own picture: its function, whatever was given before.
    imageVoiFunction = int(image->voiFunction);
    chosenVoiFunction.reset();
    windowVoiFunction.reset();
    voiExplicit = false;
    settleVoiFunction();
    imageVoiLut = image->voiLut;
    // Computed after settleVoiFunction(), as the bounds depend on the function: the same center
    // and width give other bounds under function 1.
    const VoiRange range = getDefaultVoiRange(*image);
    invert = false;
    imageInvert = image->invert;
    const bool inversionChanged = wasInverted != effectiveInvert();

    applyRendererBackground();
    const std::optional<VoiRange> before = voiRange;
    // Inversion, function and VOI LUT are already the image's own at this point, so a draw in
    // setVOI() shows the complete reset. Its event is held back when the inversion changed too, so
    // that listeners get one event, with the inversion flag, instead of two.
    setVOI(range, suppressEvents || inversionChanged);
    // The same conditions under which setVOI() draws, tested against the range from before the
    // call.
    const bool rangeRendered = validRange(range) && (!before || !sameRange(*before, range));

    // setVOI() returns early for an unchanged range and leaves the table as it was, so it is
    // filled again here for a changed function, inversion or VOI LUT.
    if (voiRange)
        applyVoiRangeToActor(*voiRange);
    // setVOI draws only a new range; a change of inversion, the image's own table back or its own
    // function must be drawn too, and the last two said like a new range.
    const bool pictureChanged = lutReturns || functionBefore != voiLutFunction;
    if ((inversionChanged || pictureChanged) && !rangeRendered)
        renderNow();
    if (voiRange && inversionChanged && !suppressEvents)
        dispatchVoiModifiedEvent(*voiRange, true);
    else if (voiRange && pictureChanged && !rangeRendered && !suppressEvents)
        dispatchVoiModifiedEvent(*voiRange, false);
}

// Ignores a range that is empty, reversed, NaN or already shown. It does not mark the window as
// the user's: unless setProperties() has done so, the next image comes with its own default
// window.
void StackViewport::setVOI(const VoiRange& range, bool suppressEvents)
{
    if (!validRange(range))
        return;
    if (voiRange && sameRange(*voiRange, range))
        return;
    voiRange = range;
    applyVoiRangeToActor(range);
    renderNow();
    if (!suppressEvents)
        dispatchVoiModifiedEvent(range, false);
}

void StackViewport::setInvert(bool value, bool suppressEvents)
{
    if (invert == value)
        return;
    invert = value;
    // The grey table carries the inversion and has to be filled again; without a range there is no
    // table to fill yet, and only the background changes.
    if (voiRange)
        applyVoiRangeToActor(*voiRange);
    applyRendererBackground();
    renderNow();
    if (!suppressEvents && voiRange)
        dispatchVoiModifiedEvent(*voiRange, true);
}

VoiRange StackViewport::getDefaultVoiRange(const render::cache::IImage& image) const
{
    return defaultRange(image, voiLutFunction);
}

// The user's window stays in force from image to image of a stack. Without one, each image starts
// with the window from its own record.
VoiRange StackViewport::getInitialVoiRange(const render::cache::IImage& image) const
{
    if (voiRange && voiExplicit)
        return *voiRange;
    return getDefaultVoiRange(image);
}

bool StackViewport::isInvertedDisplay() const
{
    return effectiveInvert();
}

void StackViewport::applyVoiRangeToActor(const VoiRange& range)
{
    // For grey images the window is the inverse of defaultRange(): bounds of -160 and 239 give a
    // width of 400 and a level of 40 again. The mapping itself comes from the table, whose range
    // the property uses.
    if (!rgb) {
        rebuildGrayscaleLookupTable(range);
        applyWindowLevel(imageSlice, lookupTable, std::abs(range.upper - range.lower) + 1.0,
                         (range.lower + range.upper + 1.0) / 2.0);
    } else {
        // Colour samples map straight from the range's lower end (black) to its upper end (full
        // intensity), so the image's own range shows them exactly as stored. A window set on the
        // grey images of the stack is theirs: colour is never drawn through it.
        const VoiRange& drawn = colourRange.value_or(range);
        // An image window of width 256 and center 128 gives bounds of 0 and 255, hence window 255
        // and level 127.5: a sample of 0 is black and one of 255 full. The small floor keeps the
        // window from being zero when both bounds coincide.
        applyWindowLevel(imageSlice, nullptr, std::max(std::abs(drawn.upper - drawn.lower), 1e-6),
                         (drawn.lower + drawn.upper) / 2.0);
    }
}

void StackViewport::applyInvertToActor()
{
    if (voiRange)
        applyVoiRangeToActor(*voiRange);
}

void StackViewport::rebuildGrayscaleLookupTable(const VoiRange& range)
{
    // Created once and then refilled in place. A window set by the user takes precedence over the
    // image's VOI LUT, so null is passed for the LUT in that case.
    if (!lookupTable)
        lookupTable = vtkSmartPointer<vtkLookupTable>::New();
    render::cache::lookup_tables::fillGreyTable(lookupTable, range.lower, range.upper, voiLutFunction,
                                                effectiveInvert(), voiExplicit ? nullptr : imageVoiLut.get());
}

void StackViewport::applyRendererBackground()
{
    if (!renderer)
        return;
    // The background follows the effective inversion: an inverted image has a light surround, and
    // a dark frame would stand out around it.
    if (effectiveInvert())
        renderer->SetBackground(1.0, 1.0, 1.0);
    else
        renderer->SetBackground(kNormalBackground[0], kNormalBackground[1], kNormalBackground[2]);
}

void StackViewport::dispatchVoiModifiedEvent(const VoiRange& range, bool invertChanged) const
{
    render::events::VoiModifiedEvent event;
    event.viewportId = id();
    event.range = range;
    event.voiLutFunction = voiLutFunction;
    // The effective inversion, the image's own included, is what the picture shows; invertChanged
    // tells listeners whether this event is about the inversion or about the window.
    event.invert = effectiveInvert();
    event.invertStateChanged = invertChanged;
    event.imageVoiLut = showsImageVoiLut();
    event.colour = rgb;
    eventTarget().dispatchEvent(event);
    RenderingEngine::instance()->eventTarget().dispatchEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Pipeline, camera and size

void StackViewport::rebuildRenderPipeline(vtkImageData* data, const VoiRange& range)
{
    if (!data)
        throw std::runtime_error("rebuildRenderPipeline: imageData 为空");
    imageData = data;
    // This takes the label-map slices out of the view as well, so their containers are emptied
    // below. Otherwise hasLabelmapOverlayActor() would report overlays that are no longer drawn;
    // they have to be added again for the new image.
    renderer->RemoveAllViewProps();
    labelmapOverlayActors.clear();
    labelmapOverlayImages.clear();

    auto mapper = vtkSmartPointer<vtkImageSliceMapper>::New();
    mapper->SetNumberOfThreads(textureThreadsFor(data)); // the images that follow have its size
    mapper->SetInputData(data);
    mapper->SetSliceNumber(0);
    // Orientation 2 cuts across the z axis, in which the image has its single slice, number 0.
    mapper->SetOrientation(2);
    imageSlice = vtkSmartPointer<vtkImageSlice>::New();
    imageSlice->SetMapper(mapper);

    applyVoiRangeToActor(range);
    voiRange = range;

    renderer->AddViewProp(imageSlice);
    // The slice must be in the renderer by now: ResetCamera() fits the view to the visible props
    // and would find none before.
    applyImageCameraOrientation(renderer, imageData);

    if (vtkGenericRenderWindowInteractor* windowInteractor = interactor()) {
        if (!windowInteractor->GetInitialized())
            windowInteractor->Initialize();
        installToolInteractorStyle();
    }
    renderNow();
}

std::optional<Camera> StackViewport::getCamera() const
{
    // GetActiveCamera() creates a camera when there is none, so this is asked first; a mere query
    // must not change the renderer.
    if (!renderer || !renderer->IsActiveCameraCreated())
        return std::nullopt;
    vtkCamera* vtkCam = renderer->GetActiveCamera();
    if (!vtkCam)
        return std::nullopt;
    Camera camera;
    const double* projection = vtkCam->GetDirectionOfProjection();
    // The normal points from the image to the viewer, against the direction of projection: a
    // camera looking along +z gives (0, 0, -1).
    camera.viewPlaneNormal = {-projection[0], -projection[1], -projection[2]};
    const double* up = vtkCam->GetViewUp();
    camera.viewUp = {up[0], up[1], up[2]};
    const double* focal = vtkCam->GetFocalPoint();
    camera.focalPoint = {focal[0], focal[1], focal[2]};
    const double* position = vtkCam->GetPosition();
    camera.position = {position[0], position[1], position[2]};
    camera.parallelScale = vtkCam->GetParallelScale();
    camera.parallelProjection = vtkCam->GetParallelProjection() != 0;
    return camera;
}

// Changes the camera and sends the events but does not draw; the caller follows with a draw, as
// rotateCameraViewUp() does.
void StackViewport::setCamera(const Camera& camera)
{
    if (!renderer || !renderer->IsActiveCameraCreated())
        return;
    vtkCamera* vtkCam = renderer->GetActiveCamera();
    if (!vtkCam)
        return;
    const std::optional<Camera> before = getCamera();
    // Sent while the old camera is still in place, and only when the new one really differs, so
    // setting the same camera again stays silent.
    if (before && !sameCameraInline(*before, camera))
        dispatchViewChangingEvent();
    vtkCam->SetParallelProjection(camera.parallelProjection ? 1 : 0);
    vtkCam->SetViewUp(camera.viewUp.data());
    vtkCam->SetFocalPoint(camera.focalPoint.data());
    vtkCam->SetPosition(camera.position.data());
    // A parallel scale of zero would leave a view of no height, so small and negative values are
    // raised to kEpsilon.
    vtkCam->SetParallelScale(std::max(camera.parallelScale, kEpsilon));
    renderer->ResetCameraClippingRange();
    // Read back from VTK instead of taken from the argument, so the event reports the camera in
    // force, for example with the scale that was raised.
    const std::optional<Camera> after = getCamera();
    if (before && after && !sameCameraInline(*before, *after))
        dispatchCameraModifiedEvent(*before, *after);
}

void StackViewport::rotateCameraViewUp(double degrees)
{
    const std::optional<Camera> camera = getCamera();
    if (!camera)
        return;
    const std::optional<Camera> initial = getInitialCamera();
    // Without a reference camera there is no centre to turn about, so the base class's turn is
    // used.
    if (!initial) {
        Viewport::rotateCameraViewUp(degrees);
        return;
    }
    const Vec3 n = normalisedOr(camera->viewPlaneNormal, {0.0, 0.0, 1.0});
    const Vec3 u = normalisedOr(camera->viewUp, {0.0, -1.0, 0.0});
    // Up cross normal gives the screen's right: with up (0, -1, 0) and normal (0, 0, -1) it is (1,
    // 0, 0). The second arguments are fallbacks for vectors too short to normalise.
    const Vec3 r = normalisedOr(cross(u, n), {1.0, 0.0, 0.0});
    const double theta = degrees * std::numbers::pi / 180.0;
    Vec3 turnedUp{};
    for (int i = 0; i < 3; ++i)
        turnedUp[i] = u[i] * std::cos(theta) + r[i] * std::sin(theta);
    const Vec3 newUp = normalisedOr(turnedUp, u);
    const Vec3 newRight = normalisedOr(cross(newUp, n), r);

    // Turn about the centre captured when the image was last fitted.
    const Vec3& pivot = initial->focalPoint;
    const Vec3 d{camera->focalPoint[0] - pivot[0], camera->focalPoint[1] - pivot[1],
                 camera->focalPoint[2] - pivot[2]};
    // The offset from pivot to focal point is measured in the old screen axes and laid out again
    // in the new ones, so the pivot keeps its place in a panned view. An offset of 10 along the
    // old right (1, 0, 0) becomes 10 along the new right (0, 1, 0) after a turn of 90 degrees. The
    // part along the normal is dropped.
    const double alongRight = dot(r, d);
    const double alongUp = dot(u, d);
    const Vec3 oldOffset{camera->position[0] - camera->focalPoint[0], camera->position[1] - camera->focalPoint[1],
                         camera->position[2] - camera->focalPoint[2]};
    const double distance = length(oldOffset);

    Camera turned = *camera;
    turned.viewPlaneNormal = n;
    turned.viewUp = newUp;
    for (int i = 0; i < 3; ++i) {
        turned.focalPoint[i] = pivot[i] + alongRight * newRight[i] + alongUp * newUp[i];
        // The camera keeps its distance from the focal point and stands exactly along the normal
        // from it.
        turned.position[i] = turned.focalPoint[i] + n[i] * distance;
    }
    setCamera(turned);
    refreshRenderWindow();
}

void StackViewport::resizeEvent(QResizeEvent* event)
{
    Viewport::resizeEvent(event);
    // Done even without an image, since the spinner or a failure message may be on screen just
    // then; only the event below needs an image.
    repositionStatusOverlays();
    if (!imageData)
        return;
    render::events::ViewportResizedEvent resized;
    resized.viewportId = id();
    resized.width = width();
    resized.height = height();
    RenderingEngine::instance()->eventTarget().dispatchEvent(resized);
}

void StackViewport::resizeToFit(bool keepCamera)
{
    if (QThread::currentThread() != thread()) {
        // With this object as the context, the queued call is dropped if the viewport is destroyed
        // before it runs.
        QMetaObject::invokeMethod(this, [this, keepCamera] { resizeToFit(keepCamera); }, Qt::QueuedConnection);
        return;
    }
    if (!imageData || !renderer)
        return;
    // The refitted camera becomes the new reference for turns of the view. With keepCamera, zoom
    // and pan stay, and the picture is only drawn again at the present size.
    if (!keepCamera) {
        applyImageCameraOrientation(renderer, imageData);
        captureInitialCamera();
    }
    renderNow();
    render::events::ViewportResizedEvent resized;
    resized.viewportId = id();
    resized.width = width();
    resized.height = height();
    RenderingEngine::instance()->eventTarget().dispatchEvent(resized);
}

// ---------------------------------------------------------------------------------------------
// Coordinates and what is shown

std::optional<std::array<double, 3>> StackViewport::canvasToWorld(const QPointF& canvas) const
{
    // Finds the point of the image plane under a widget position by shooting a ray from the near
    // to the far plane through it. It gives nothing without an image, with an empty widget or
    // window, or when the ray runs along the plane.
    if (!renderer || !stackRenderWindow || !imageData)
        return std::nullopt;
    const int widgetWidth = width();
    const int widgetHeight = height();
    const int* size = stackRenderWindow->GetSize();
    if (widgetWidth <= 0 || widgetHeight <= 0 || size[0] <= 0 || size[1] <= 0)
        return std::nullopt;
    // Widget and render window may differ in pixel size, and Qt counts y from the top while VTK
    // counts it from the bottom. In a widget of 400 x 300 over a window of 800 x 600, (100, 75)
    // becomes x = 200 and y = 225 * 600 / 300 = 450.
    const double x = double(size[0]) * canvas.x() / widgetWidth;
    const double y = (widgetHeight - canvas.y()) * double(size[1]) / widgetHeight;
    const auto nearPoint = displayToWorld(renderer, x, y, 0.0);
    const auto farPoint = displayToWorld(renderer, x, y, 1.0);
    if (!nearPoint || !farPoint)
        return std::nullopt;

    Vec3 normal{0.0, 0.0, 1.0};
    if (vtkMatrix3x3* direction = imageData->GetDirectionMatrix())
        normal = normalisedOr(matrixColumn(direction, 2), {0.0, 0.0, 1.0});
    const double* originValues = imageData->GetOrigin();
    const Vec3 origin{originValues[0], originValues[1], originValues[2]};
    const Vec3 e{(*farPoint)[0] - (*nearPoint)[0], (*farPoint)[1] - (*nearPoint)[1], (*farPoint)[2] - (*nearPoint)[2]};
    const double denominator = dot(e, normal);
    if (std::abs(denominator) <= kEpsilon)
        return std::nullopt;
    const Vec3 toOrigin{origin[0] - (*nearPoint)[0], origin[1] - (*nearPoint)[1], origin[2] - (*nearPoint)[2]};
    // The fraction of the ray at which it meets the plane: from z = -10 to z = 10 with the plane
    // at z = 0 it is 10 / 20 = 0.5. It is not limited to 0 to 1, nor is the point limited to the
    // image's extent.
    const double t = dot(toOrigin, normal) / denominator;
    return Vec3{(*nearPoint)[0] + t * e[0], (*nearPoint)[1] + t * e[1], (*nearPoint)[2] + t * e[2]};
}

std::optional<QPointF> StackViewport::worldToCanvas(const std::array<double, 3>& world) const
{
    if (!renderer || !stackRenderWindow || !imageData)
        return std::nullopt;
    const int widgetWidth = width();
    const int widgetHeight = height();
    const int* size = stackRenderWindow->GetSize();
    if (widgetWidth <= 0 || widgetHeight <= 0 || size[0] <= 0 || size[1] <= 0)
        return std::nullopt;
    renderer->SetWorldPoint(world[0], world[1], world[2], 1.0);
    renderer->WorldToView();
    renderer->ViewToDisplay();
    double display[3];
    renderer->GetDisplayPoint(display);
    // The inverse of the scaling in canvasToWorld(): display point (200, 450) in a window of 800 x
    // 600 comes back as (100, 75) in a widget of 400 x 300.
    return QPointF(widgetWidth * display[0] / size[0], widgetHeight - display[1] * widgetHeight / size[1]);
}

// The result is continuous: whole numbers are pixel centres, and points beside the image give
// indices below 0 or beyond its size, which the caller has to check.
std::optional<std::array<double, 3>> StackViewport::worldToIndex(const std::array<double, 3>& world) const
{
    if (!imageData)
        return std::nullopt;
    double index[3];
    imageData->TransformPhysicalPointToContinuousIndex(world.data(), index);
    return Vec3{index[0], index[1], index[2]};
}

std::optional<std::array<double, 3>> StackViewport::indexToWorld(const std::array<double, 3>& index) const
{
    if (!imageData)
        return std::nullopt;
    double world[3];
    imageData->TransformContinuousIndexToPhysicalPoint(index.data(), world);
    return Vec3{world[0], world[1], world[2]};
}

std::optional<render::core::IImageData> StackViewport::getImageData() const
{
    if (!imageData)
        return std::nullopt;
    render::core::IImageData record;
    render::core::fillImageDataGeometry(record, imageData);
    // The function looks imageData up when it is called, so it follows a swapped image and gives
    // null once the view is cleared. It holds this viewport's pointer and can be called only while
    // the viewport lives.
    render::core::bindImageDataAccessors(record, [this]() -> vtkImageData* { return imageData.Get(); });
    const QString imageId = currentImageId();
    if (!imageId.isEmpty()) {
        if (const auto series = queryMetadata<data::dicom::GeneralSeriesModuleMetadata>(imageId))
            record.modality = series->modality.value_or(QString());
    }
    record.frameOfReferenceUID = getFrameOfReferenceUID();
    record.hasPixelSpacing = !imageId.isEmpty() && hasPixelSpacingForImageId(imageId);
    record.calibration = getCalibration();
    record.scaling = scaling;
    return record;
}

QString StackViewport::getFrameOfReferenceUID() const
{
    const QString imageId = currentImageId();
    if (imageId.isEmpty())
        return {};
    const auto plane = queryMetadata<data::dicom::ImagePlaneModuleMetadata>(imageId);
    if (!plane || !plane->frameOfReferenceUID)
        return {};
    return *plane->frameOfReferenceUID;
}

QString StackViewport::getViewReferenceId() const
{
    const QString imageId = currentImageId();
    if (imageId.isEmpty())
        return {};
    return QStringLiteral("imageId:%1").arg(imageId);
}

// ---------------------------------------------------------------------------------------------
// Single-image (thumbnail) rendering

void StackViewport::renderSingleImage(const QString& imageId, std::function<void(const QImage&)> callback)
{
    if (imageId.isEmpty()) {
        if (callback)
            callback(QImage());
        return;
    }
    // A request still open is answered with a null image before the new one takes its place, so
    // its caller does not wait for ever.
    if (singleRenderCallback)
        finishSingleRender(QImage());
    // Id and callback have to be stored before setStack(), which reads them through
    // currentImageIntent() to ask for the load at the thumbnails' intent. If the image is cached,
    // the callback may run before this method returns.
    singleRenderImageId = imageId;
    singleRenderCallback = std::move(callback);
    setStack({imageId}, 0);
}

void StackViewport::finishSingleRender(const QImage& image)
{
    if (!singleRenderCallback) {
        singleRenderImageId.clear();
        return;
    }
    // Cleared before the call: the callback may start another render or remove this viewport.
    std::function<void(const QImage&)> callback = std::move(singleRenderCallback);
    // A moved-from std::function is in an unspecified state, so it is set to empty for the tests
    // of singleRenderCallback to hold.
    singleRenderCallback = nullptr;
    if (!singleRenderImageId.isNull())
        singleRenderImageId.clear();
    callback(image);
}

QImage StackViewport::captureCurrentFrame()
{
    if (!imageData)
        return QImage();
    return grabFramebuffer();
}

// ---------------------------------------------------------------------------------------------
// Label-map overlays

namespace {

// The overlay takes spacing, origin and direction from the image it lies on, so equal indices fall
// on the same place in the world.
void copyLabelmapGeometry(vtkImageData* from, vtkImageData* to)
{
    to->SetSpacing(from->GetSpacing());
    to->SetOrigin(from->GetOrigin());
    if (vtkMatrix3x3* direction = from->GetDirectionMatrix())
        to->SetDirectionMatrix(direction);
}

} // namespace

void StackViewport::upsertLabelmapOverlayActor(const QString& segmentationId,
                                               const Viewport::LabelmapOverlayImage& overlayImage)
{
    if (QThread::currentThread() != thread()) {
        // The overlay record only points to its labels, and the queued call runs after this one
        // has returned. A copy that owns them is made first, as the caller's list may have changed
        // or gone by then.
        const Viewport::LabelmapOverlayImage record = render::core::labelmap::withOwnedLabels(overlayImage);
        QMetaObject::invokeMethod(
            this, [this, segmentationId, record] { upsertLabelmapOverlayActor(segmentationId, record); },
            Qt::QueuedConnection);
        return;
    }
    // Accepts only a single slice whose label list has exactly the size its dimensions give,
    // 262,144 labels for 512 x 512 x 1; anything else leaves the overlays as they were.
    const auto& dims = overlayImage.dimensions;
    if (segmentationId.isEmpty() || !renderer || !imageData || dims[2] != 1 || !overlayImage.scalarData
        || render::core::labelmap::labelCount(dims) != std::int64_t(overlayImage.scalarData->size()))
        return;

    vtkImageData* image = render::core::labelmap::labelImageFor(labelmapOverlayImages, segmentationId, dims);
    // Taken from the image shown now, as the overlay's record is used here only for dimensions,
    // labels and colours.
    copyLabelmapGeometry(imageData, image);
    if (!render::core::labelmap::copyLabelsIntoImage(image, *overlayImage.scalarData))
        return;

    // The first function serves an overlay that already has a slice and only exchanges its input;
    // the second builds mapper and slice for a new one, set up like those of the image itself.
    vtkImageSlice* slice = render::core::labelmap::overlaySliceFor(
        renderer, labelmapOverlayActors, segmentationId,
        [image](vtkImageSlice* existing) {
            if (auto* mapper = vtkImageSliceMapper::SafeDownCast(existing->GetMapper())) {
                mapper->SetInputData(image);
                mapper->Modified();
            }
        },
        [image] {
            auto mapper = vtkSmartPointer<vtkImageSliceMapper>::New();
            mapper->SetNumberOfThreads(textureThreadsFor(image));
            mapper->SetInputData(image);
            mapper->SetSliceNumber(0);
            mapper->SetOrientation(2);
            auto created = vtkSmartPointer<vtkImageSlice>::New();
            created->SetMapper(mapper);
            return created;
        });
    render::core::labelmap::applyLabelmapProperty(slice, overlayImage.colorTable);
    // Marks the slice as changed for the next draw; this method does not call for one itself.
    slice->Modified();
}

bool StackViewport::hasLabelmapOverlayActor(const QString& segmentationId) const
{
    return !segmentationId.isEmpty() && labelmapOverlayActors.contains(segmentationId);
}

void StackViewport::updateLabelmapOverlayActorData(const QString& segmentationId, const QList<int>& scalarData,
                                                   const QList<int>&)
{
    if (QThread::currentThread() != thread()) {
        // The list is captured by value, which for a QList shares the data until someone changes
        // it, so queueing the labels costs little. The unnamed last parameter is not used: the
        // whole slice is copied each time.
        QMetaObject::invokeMethod(
            this, [this, segmentationId, scalarData] { updateLabelmapOverlayActorData(segmentationId, scalarData, {}); },
            Qt::QueuedConnection);
        return;
    }
    // An id without an overlay gives null and the call ends: labels are only refreshed here, while
    // upsertLabelmapOverlayActor() creates overlays.
    vtkImageData* image = segmentationId.isEmpty() ? nullptr : labelmapOverlayImages.value(segmentationId).Get();
    if (!image || scalarData.isEmpty())
        return;
    int dims[3];
    image->GetDimensions(dims);
    // Multiplied in 64 bits, so that large dimensions cannot overflow before the comparison with
    // the number of labels.
    if (dims[2] != 1 || std::int64_t(dims[0]) * dims[1] != std::int64_t(scalarData.size()))
        return;
    // The shown image may have changed since the overlay was made, so its position is taken over
    // again before the labels are drawn.
    if (imageData)
        copyLabelmapGeometry(imageData, image);
    if (!render::core::labelmap::copyLabelsIntoImage(image, scalarData))
        return;
    if (vtkProp* slice = labelmapOverlayActors.value(segmentationId).Get())
        slice->Modified();
}

void StackViewport::updateLabelmapOverlayActorColorTable(const QString& segmentationId,
                                                         const QList<std::array<double, 4>>& colorTable)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this,
            [this, segmentationId, colorTable] { updateLabelmapOverlayActorColorTable(segmentationId, colorTable); },
            Qt::QueuedConnection);
        return;
    }
    // An unknown id gives a null pointer here, which the cast passes on and the next test catches.
    auto* slice = vtkImageSlice::SafeDownCast(labelmapOverlayActors.value(segmentationId));
    if (!slice || segmentationId.isEmpty())
        return;
    if (render::core::labelmap::applyLabelmapProperty(slice, colorTable))
        slice->GetProperty()->Modified();
    slice->Modified();
}

void StackViewport::removeLabelmapOverlayActor(const QString& segmentationId)
{
    // Calls queued from one thread run in the order they were posted, so a removal posted after an
    // update of the same overlay also takes effect after it.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, segmentationId] { removeLabelmapOverlayActor(segmentationId); }, Qt::QueuedConnection);
        return;
    }
    if (!renderer || segmentationId.isEmpty())
        return;
    render::core::labelmap::removeOverlay(renderer, labelmapOverlayActors, labelmapOverlayImages, segmentationId);
}

void StackViewport::clearLabelmapOverlayActors()
{
    render::core::labelmap::clearOverlays(renderer, labelmapOverlayActors, labelmapOverlayImages);
}

void StackViewport::addLabelmapOverlayActorsToRenderer()
{
    render::core::labelmap::addOverlaysTo(renderer, labelmapOverlayActors);
}

vtkImageData* StackViewport::labelmapOverlayImage(const QString& segmentationId) const
{
    // The pointer stays owned by the container: it is null for an unknown id and must not be kept
    // beyond the overlay's removal or the next rebuild of the pipeline.
    return labelmapOverlayImages.value(segmentationId).Get();
}
