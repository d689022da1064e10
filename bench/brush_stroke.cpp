// Brush stroke cost: a 512 x 512 x 300 label map (0.7 mm) bound to a CT volume generated in
// memory, shown in three MPR viewports and a stack viewport; a scripted stroke of 100 drag
// events with "Brush" or "SphereBrush" at 25 mm, each sent through the engine's event target
// and timed until the coalesced render pass and the repaints are done. Beside it, in the same
// run, the bare fill function on a private buffer of the same size along the same path, with
// the ratio. Bytes allocated per event are counted through the allocator. Needs a display.
#include "common/utils/address_sanitizer.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/init.h"
#include "render/tools/segmentation/brush_fill.h"
#include "render/tools/segmentation/brush_tool.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "render/tools/stateManagement/segmentation/segmentation_rendering_engine.h"
#include "render/tools/stateManagement/segmentation/segmentation_state_manager.h"
#include "render/tools/tool_group.h"
#include "render/tools/tool_group_manager.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>

#include <vtkImageData.h>
#include <vtkSmartPointer.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

// Allocation counting. Under AddressSanitizer its malloc hooks see every allocation; otherwise
// the program's own malloc family, forwarding to glibc's, interposes on every library's calls.
namespace {
// Running total of bytes asked for, from all threads. Nothing is subtracted on a free, so the
// difference between two reads is what was allocated in between, not what is still held. Relaxed
// ordering is enough, as the number guards no other data.
std::atomic<std::int64_t> allocatedBytes{0};
}

#if VELMORA_ADDRESS_SANITIZER
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                          void (*freeHook)(const volatile void*));
namespace {
void countMalloc(const volatile void*, size_t size)
{
    allocatedBytes.fetch_add(std::int64_t(size), std::memory_order_relaxed);
}
// The hooks are installed as a pair, so a free hook is passed too; it does nothing because frees
// leave the total alone.
void ignoreFree(const volatile void*) {}
// The comma expression turns the install call into an initialiser, so the hooks go in during
// static initialisation, before main. Allocations made earlier are not counted.
const bool hooksInstalled = (__sanitizer_install_malloc_and_free_hooks(countMalloc, ignoreFree), true);
} // namespace
#else
extern "C" {
// The glibc entry points behind the public names. The replacements below must call these, since
// calling malloc from within malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t size)
{
    allocatedBytes.fetch_add(std::int64_t(size), std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    allocatedBytes.fetch_add(std::int64_t(count * size), std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
// Counts the whole new size, not the growth: taking a block from 100 to 150 bytes adds 150.
void* realloc(void* pointer, size_t size)
{
    allocatedBytes.fetch_add(std::int64_t(size), std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
// Replaced together with the other three so that blocks from __libc_malloc go back to the same
// allocator.
void free(void* pointer)
{
    __libc_free(pointer);
}
}
#endif

namespace {

namespace seg = render::tools::stateManagement::segmentation;
using Vec3 = std::array<double, 3>;

constexpr int kColumns = 512;
constexpr int kRows = 512;
constexpr int kSlices = 300;
constexpr double kSpacing = 0.7;
// Side of each square viewport in pixels. The stroke's path has to stay within it: the drags reach
// x = 360 and the lowest row lies at y = 345.
constexpr int kView = 420;
constexpr int kEventsPerStroke = 100;
const QString kVolumeId = QStringLiteral("bench:brush-volume");

// The volume's image list and the stack image both take their ids from here, so slice 150 has one
// id in both caches.
QString imageIdOf(int k)
{
    return QStringLiteral("bench-brush:%1").arg(k);
}

// Plain pointers to viewports obtained from the rendering engine; nothing here deletes them.
struct Scene {
    VolumeViewport* mpr[3] = {};
    StackViewport* stack = nullptr;
};

// Fills both caches under the ids that the viewports later ask for. The geometry is written twice,
// on the VTK image and on the cache entry, and the two must agree.
void cacheVolumeAndStackImage()
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(kColumns, kRows, kSlices);
    image->SetSpacing(kSpacing, kSpacing, kSpacing);
    image->SetOrigin(-180.0, -180.0, -100.0);
    image->AllocateScalars(VTK_SHORT, 1);
    auto* voxels = static_cast<std::int16_t*>(image->GetScalarPointer());
    for (std::int64_t k = 0; k < kSlices; ++k)
        for (std::int64_t j = 0; j < kRows; ++j)
            for (std::int64_t i = 0; i < kColumns; ++i) {
                // An elliptic cylinder with half axes of 200 and 150 voxels. Inside, values run
                // from 40 to 69; outside they are -1000. At i = 256, j = 256, k = 0 the sum 512
                // leaves 2 after division by 30, giving 42; at i = 456, x is exactly 1, so the
                // voxel is outside.
                const double x = (i - 256.0) / 200.0, y = (j - 256.0) / 150.0;
                voxels[(k * kRows + j) * kColumns + i] = std::int16_t(x * x + y * y < 1.0 ? 40 + (i + j + k) % 30 : -1000);
            }
    render::cache::IImageVolume volume;
    volume.volumeId = kVolumeId;
    volume.imageData = image;
    volume.dimensions = {kColumns, kRows, kSlices};
    volume.spacing = {kSpacing, kSpacing, kSpacing};
    volume.origin = {-180.0, -180.0, -100.0};
    volume.modality = QStringLiteral("CT");
    // Two bytes per 16-bit voxel: 512 * 512 * 300 * 2 = 157,286,400.
    volume.sizeInBytes = std::int64_t(kColumns) * kRows * kSlices * 2;
    for (int k = 0; k < kSlices; ++k)
        volume.imageIds.append(imageIdOf(k));
    render::cache::IImageVolumeCache::instance().putVolume(volume);

    // The stack viewport shows slice 150 of the same series.
    auto slice = vtkSmartPointer<vtkImageData>::New();
    slice->SetDimensions(kColumns, kRows, 1);
    slice->SetSpacing(kSpacing, kSpacing, kSpacing);
    // Places the slice where the volume has it: -100 + 150 * 0.7 = 5 mm.
    slice->SetOrigin(-180.0, -180.0, -100.0 + 150 * kSpacing);
    slice->AllocateScalars(VTK_FLOAT, 1);
    auto* pixels = static_cast<float*>(slice->GetScalarPointer());
    for (std::int64_t p = 0; p < std::int64_t(kColumns) * kRows; ++p)
        pixels[p] = float(voxels[150 * std::int64_t(kColumns) * kRows + p]);
    render::cache::IImage stackImage;
    stackImage.imageId = imageIdOf(150);
    stackImage.imageData = slice;
    stackImage.windowWidth = 400;
    stackImage.windowCenter = 40;
    stackImage.numberOfComponents = 1;
    stackImage.photometricInterpretation = QStringLiteral("MONOCHROME2");
    stackImage.sizeInBytes = std::int64_t(kColumns) * kRows * 4;
    // The floats are copied from the volume's voxels unchanged, so the image is marked as
    // prescaled already, with factor 1 and offset 0.
    stackImage.prescale.requested = true;
    stackImage.prescale.applied = true;
    stackImage.prescale.parameters = render::cache::IImagePrescaleParameters{QStringLiteral("CT"), 1.0, 0.0, {}};
    render::cache::IImageCache::instance().putImage(stackImage);
}

// Builds the windows, caches and segmentation on the first call and returns the same scene
// afterwards. Both benchmark runs share it, so tool bindings and painted voxels carry over from
// one to the next unless the run resets them.
Scene& scene()
{
    static Scene built = [] {
        Scene s;
        render::tools::init();
        render::tools::addBrushToolInstancesToToolGroups();
        // Must come before the viewports are filled, since setVolumes and setStack are given only
        // ids.
        cacheVolumeAndStackImage();
        auto* engine = RenderingEngine::instance();
        const QString ids[3] = {"mpr-1-1", "mpr-2-1", "mpr-1-2"};
        const render::cache::VolumeOrientation orientations[3] = {
            render::cache::VolumeOrientation::Axial, render::cache::VolumeOrientation::Coronal,
            render::cache::VolumeOrientation::Sagittal};
        for (int v = 0; v < 3; ++v) {
            engine->addViewport(ids[v], RenderViewportType::Volume);
            VolumeViewport* viewport = engine->getVolumeViewport(ids[v]);
            viewport->resize(kView, kView);
            // Side by side with 10 pixel gaps: x = 10, 440 and 870, then 1300 for the stack
            // viewport, so no window covers another.
            viewport->move(10 + v * (kView + 10), 10);
            viewport->setOrientation(orientations[v]);
            viewport->show();
            (void)QTest::qWaitForWindowExposed(viewport, 10000);
            viewport->setVolumes({render::cache::VolumeInput{kVolumeId}});
            viewport->refitCameraToViewportSize();
            viewport->installToolInteractorStyle();
            render::tools::ToolGroupManager::instance().getToolGroup("mpr")->addViewport(ids[v]);
            s.mpr[v] = viewport;
        }
        engine->addViewport("stack-1-1", RenderViewportType::Stack);
        s.stack = engine->getStackViewport("stack-1-1");
        s.stack->resize(kView, kView);
        s.stack->move(10 + 3 * (kView + 10), 10);
        s.stack->show();
        (void)QTest::qWaitForWindowExposed(s.stack, 10000);
        s.stack->setStack({imageIdOf(150)}, 0);
        // The stack viewport joins another tool group than the MPR views. The brush is activated
        // for "mpr" only; this viewport takes part by showing the same segmentation.
        render::tools::ToolGroupManager::instance().getToolGroup("default")->addViewport("stack-1-1");

        auto& manager = seg::SegmentationStateManager::instance();
        seg::config::ensureDefaultColorLUT();
        seg::Segmentation segmentation;
        segmentation.segmentationId = QStringLiteral("bench");
        segmentation.segments.insert(1, seg::Segment{1, QStringLiteral("one"), false, true, {}});
        manager.addSegmentation(segmentation, true);
        manager.setActiveSegmentIndex(QStringLiteral("bench"), 1, true);
        // The label map takes the volume's dimensions, so one voxel index addresses both.
        manager.ensureVolumeLabelmap(QStringLiteral("bench"), QStringLiteral("labelmap:bench"), kVolumeId,
                                     {kColumns, kRows, kSlices});
        for (const QString& id : {ids[0], ids[1], ids[2], QStringLiteral("stack-1-1")})
            manager.addSegmentationRepresentation(id, QStringLiteral("bench"),
                                                  seg::SegmentationRepresentationType::Labelmap, 0, false);
        // Lets events queued by the set-up run now, so that they do not fall into the first timed
        // drag.
        for (int i = 0; i < 20; ++i)
            QApplication::processEvents();
        return s;
    }();
    return built;
}

// Runs the event loop until the coalesced segmentation pass and every repaint it asked for ran.
void drain(const Scene& s)
{
    // Every turn checks the pass and all four viewports anew, because a pass that has just run may
    // have asked for repaints. The turn limit ends the wait even if something stays pending.
    for (int turn = 0; turn < 50; ++turn) {
        QApplication::processEvents();
        bool pending = seg::SegmentationRenderingEngine::instance().isRenderQueued() || s.stack->isRenderPending();
        for (VolumeViewport* viewport : s.mpr)
            pending = pending || viewport->isRenderPending();
        if (!pending)
            return;
    }
}

// Builds a press, drag or release event from canvas points, adding world points through the
// viewport's current camera. Only the canvas part of the delta is set.
template <typename Event>
Event pointerEvent(Viewport* viewport, QPointF canvas, QPointF press, QPointF last)
{
    Event event;
    event.viewportId = viewport->id();
    event.mouseButton = render::events::MouseButton::Primary;
    event.modifierKey = render::events::ModifierKey::None;
    event.startPoints = {press, viewport->canvasToWorld(press)};
    event.lastPoints = {last, viewport->canvasToWorld(last)};
    event.currentPoints = {canvas, viewport->canvasToWorld(canvas)};
    event.deltaPoints.canvas = canvas - last;
    return event;
}

void BM_BrushStroke(benchmark::State& state)
{
    const char* tool = state.range(0) == 0 ? "Brush" : "SphereBrush";
    Scene& s = scene();
    auto* group = render::tools::ToolGroupManager::instance().getToolGroup("mpr");
    // Clears active tools first, so the brush bound by an earlier run does not share the primary
    // button with the one under test.
    for (const QString& name : group->toolNames())
        group->setToolPassive(name);
    group->replaceToolActiveBindings(QString::fromLatin1(tool),
                                     {{render::events::MouseButton::Primary, render::events::ModifierKey::None}});
    auto& target = RenderingEngine::instance()->eventTarget();
    VolumeViewport* axial = s.mpr[0];
    const auto image = axial->getImageData();
    // In millimetres, about 35.7 voxels at 0.7 mm. It goes to the bare fill only; the ratio
    // compares equal work only while the brush tool's own size is the same.
    const double radius = 25.0;

    // The same path's world points drive the bare fill on a private buffer, timed apart.
    QList<int> privateBuffer(qsizetype(kColumns) * kRows * kSlices, 0);
    double bareSeconds = 0.0;
    double eventSeconds = 0.0;
    std::int64_t bareBytes = 0;
    std::int64_t strokeBytes = 0;
    std::int64_t events = 0;
    int stroke = 0;
    int step = kEventsPerStroke; // start with a press
    QPointF press, last;
    std::optional<Vec3> previousWorld;

    for (auto _ : state) {
        // True on the first iteration and after every 100 drags. The release, the clearing and the
        // new press happen with the benchmark's clock paused.
        if (step == kEventsPerStroke) {
            state.PauseTiming();
            if (events > 0)
                target.dispatchEvent(pointerEvent<render::events::MouseUpEvent>(axial, last, press, last));
            // Each stroke on fresh voxels: a new row, and the map cleared when the rows run out.
            const int row = stroke++ % 6;
            if (row == 0) {
                seg::SegmentationStateManager::instance().mutableVolumeLabelmapScalarData("bench")->fill(0);
                // The fill wrote straight into the buffer, so the change is announced separately.
                seg::SegmentationStateManager::instance().triggerSegmentationDataModified("bench", {}, std::nullopt);
                privateBuffer.fill(0);
            }
            // Rows lie 55 pixels apart, from y = 70 for row 0 to y = 345 for row 5.
            press = QPointF(60.0, 70.0 + 55.0 * row);
            last = press;
            target.dispatchEvent(pointerEvent<render::events::MouseDownEvent>(axial, press, press, press));
            // Finishes the press's own painting before timing resumes, so the first drag does not
            // pay for it.
            drain(s);
            previousWorld = axial->canvasToWorld(press);
            step = 0;
            state.ResumeTiming();
        }
        // Moves 3 pixels per drag: x = 63 at step 0 and x = 360 at step 99.
        const QPointF current(60.0 + 3.0 * (step + 1), press.y());
        const std::int64_t before = allocatedBytes.load();
        const auto eventStarted = std::chrono::steady_clock::now();
        target.dispatchEvent(pointerEvent<render::events::MouseDragEvent>(axial, current, press, last));
        drain(s);
        eventSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - eventStarted).count();
        // Takes in allocations by every thread between the two reads, rendering included.
        strokeBytes += allocatedBytes.load() - before;
        ++events;

        // The bare fill runs with the clock paused, so it enters only its own sums and not the
        // benchmark's reported time.
        state.PauseTiming();
        const auto world = axial->canvasToWorld(current);
        if (world && image && image->worldToIndex) {
            const auto centre = image->worldToIndex(*world);
            // Previous and current centres are both passed on, as the fill takes the stretch
            // between two events and not just one point. After a press, the previous point is the
            // press itself.
            const auto previous = previousWorld ? image->worldToIndex(*previousWorld) : std::nullopt;
            const std::int64_t bareBefore = allocatedBytes.load();
            const auto started = std::chrono::steady_clock::now();
            if (centre) {
                if (state.range(0) == 0)
                    render::tools::segmentation::fill::fillVolumeCircle(
                        privateBuffer, {kColumns, kRows, kSlices}, {kSpacing, kSpacing, kSpacing},
                        render::cache::VolumeOrientation::Axial, *centre, previous, radius, 1);
                else
                    render::tools::segmentation::fill::fillVolumeSphere(privateBuffer, {kColumns, kRows, kSlices},
                                                                       {kSpacing, kSpacing, kSpacing}, *centre,
                                                                       previous, radius, 1);
            }
            bareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            bareBytes += allocatedBytes.load() - bareBefore;
        }
        previousWorld = world;
        last = current;
        ++step;
        state.ResumeTiming();
    }
    // Ends the last stroke, so the shared scene is not left with a drag under way when the next
    // run starts.
    target.dispatchEvent(pointerEvent<render::events::MouseUpEvent>(axial, last, press, last));
    drain(s);

    state.SetLabel(tool);
    // At least 1, so the averages below never divide by zero.
    const double n = double(std::max<std::int64_t>(events, 1));
    state.counters["bytes_per_event"] = double(strokeBytes) / n;
    state.counters["bare_fill_ms"] = 1000.0 * bareSeconds / n;
    state.counters["bare_fill_bytes"] = double(bareBytes) / n;
    state.counters["event_ms"] = 1000.0 * eventSeconds / n;
    // Both sums cover the same drags, so their quotient equals that of the averages: 0.5 s against
    // 0.1 s gives 5. It is 0 when no bare time was measured.
    state.counters["ratio_event_to_bare_fill"] = bareSeconds > 0.0 ? eventSeconds / bareSeconds : 0.0;
}
// The fixed count makes a run exactly one stroke of 100 drags on row 0; a higher count would move
// on to further rows. Wall time is reported, so waiting counts as well as processor time.
BENCHMARK(BM_BrushStroke)
    ->ArgName("sphere")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kEventsPerStroke)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
