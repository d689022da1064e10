/*
 * Drives VolumeViewport through small synthetic volumes and checks its slice arithmetic, image
 * lookup, camera, slab, VOI, inversion, cine and render behaviour. A test describes a volume as a
 * VolumeShape; show() caches it under an id and hands that id to a new viewport, and the test then
 * calls the viewport and reads back its state, its mapper or its lookup table. Events are gathered
 * by a Recorder attached after show(), so those sent during set-up are not counted. The volume
 * cache, image cache, metadata registry and rendering engine are process-wide and outlive a test,
 * so ids must differ between tests. Images and plane records have to be in place before the step
 * that looks them up.
 */
#include "render/core/volume_viewport.h"

#include "data/dicom/metadata/metadata_registry.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QRegularExpression>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <vtkImageResliceMapper.h>
#include <vtkImageSlice.h>
#include <vtkImageProperty.h>
#include <vtkLookupTable.h>
#include <vtkImageReslice.h>
#include <vtkMatrix3x3.h>
#include <vtkPointData.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "support/future_wait.h"

using render::cache::IImageVolume;
using render::cache::VolumeOrientation;
using render::core::Camera;
using render::core::VoiRange;
using Vec3 = std::array<double, 3>;

namespace {

// The slab render trace is read once per process, at the first slab render: switched on for the
// whole program before any test runs.
const bool kSlabTraceOn = qputenv("DICOM_CROSSHAIRS_SLAB_TRACE", "1");

// Reads the same by rows or by columns, so a row/column mix-up shows only with the direction
// matrices further down.
constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
// Columns: i runs along +x, j along -z, k along +y (a coronal acquisition).
constexpr std::array<double, 9> kCoronalAcquisition{1, 0, 0, 0, 0, -1, 0, 1, 0};

// Tests fill this by position, as in {{4, 5, 6}, {1.0, 1.0, 2.5}}, so the order of the fields is
// part of its use: a new field belongs at the end. The defaults give a 4 x 4 x 4 volume with
// values from 0 to 333.
struct VolumeShape {
    std::array<int, 3> dims{4, 4, 4};
    Vec3 spacing{1.0, 1.0, 1.0};
    Vec3 origin{0.0, 0.0, 0.0};
    std::array<double, 9> direction = kIdentity; // columns: world directions of i, j, k
    // One id for each k, in the order of the slices. With three ids, the one at index 1 counts as
    // the middle image. Left empty, the volume has no source images.
    QList<QString> imageIds;
    QString frameOfReferenceUID = QStringLiteral("1.2.3.4");
    // The default writes the index into the value: voxel (3, 5, 7) holds 753. While i and j stay
    // below 10 no two voxels share a value, so a wrong axis order or stride shows up as a wrong
    // number.
    std::function<double(int, int, int)> value = [](int i, int j, int k) { return i + 10.0 * j + 100.0 * k; };
    std::optional<render::cache::ImageDisplayDefaults> middleImageDisplay; // as the volume's build records it
};

// Builds a one-component float image whose geometry comes from the shape. Dimensions must be set
// before AllocateScalars, which sizes the buffer from them and leaves its contents undefined; the
// loop then writes each voxel.
vtkSmartPointer<vtkImageData> makeImageData(const VolumeShape& shape)
{
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(shape.dims[0], shape.dims[1], shape.dims[2]);
    image->SetSpacing(shape.spacing.data());
    image->SetOrigin(shape.origin.data());
    // vtkMatrix3x3 is row-major; the shape lists columns.
    const auto& d = shape.direction;
    // The first three arguments are the x components of i, j and k, hence d[0], d[3], d[6]. For
    // kCoronalAcquisition the rows become (1, 0, 0), (0, 0, 1), (0, -1, 0). Passing d in its
    // stored order would hand over the transpose, which for a rotation is the inverse turn.
    image->SetDirectionMatrix(d[0], d[3], d[6], d[1], d[4], d[7], d[2], d[5], d[8]);
    image->AllocateScalars(VTK_FLOAT, 1);
    // The cast holds only because the scalars were allocated as VTK_FLOAT with one component; the
    // two lines must change together.
    auto* voxels = static_cast<float*>(image->GetScalarPointer());
    // i runs fastest, then j, then k, as VTK lays out its scalars. In a 4 x 4 x 4 volume voxel (1,
    // 2, 3) sits at (3 * 4 + 2) * 4 + 1 = 57 and gets 321.
    for (int k = 0; k < shape.dims[2]; ++k)
        for (int j = 0; j < shape.dims[1]; ++j)
            for (int i = 0; i < shape.dims[0]; ++i)
                voxels[(k * shape.dims[1] + j) * shape.dims[0] + i] = float(shape.value(i, j, k));
    return image;
}

// Caches a volume under a fresh id and returns the id.
QString cacheVolume(const VolumeShape& shape)
{
    IImageVolume volume;
    // The cache is shared by the whole process, so a fixed id could bring back the volume of an
    // earlier test.
    volume.volumeId = QStringLiteral("mprtest:%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    volume.imageIds = shape.imageIds;
    volume.imageData = makeImageData(shape);
    volume.dimensions = {shape.dims[0], shape.dims[1], shape.dims[2]};
    volume.spacing = shape.spacing;
    volume.origin = shape.origin;
    volume.direction = shape.direction;
    volume.frameOfReferenceUID = shape.frameOfReferenceUID;
    volume.modality = QStringLiteral("CT");
    // Widening the first factor makes the whole product 64-bit. The 4 is the size of one float
    // voxel in bytes: 4 x 4 x 4 voxels take 256.
    volume.sizeInBytes = std::int64_t(shape.dims[0]) * shape.dims[1] * shape.dims[2] * 4;
    volume.middleImageDisplay = shape.middleImageDisplay;
    render::cache::IImageVolumeCache::instance().putVolume(volume);
    return volume.volumeId;
}

// Image-plane records for "mprplane:" ids, served through the process-wide registry.
struct PlaneTable {
    // Guards records, which the provider reads and setImagePosition writes.
    QMutex mutex;
    QHash<QString, data::dicom::ModuleMetadata> records;
};

// Gives access to the table and, on the first call, registers the provider that serves it. Because
// setImagePosition goes through here, no record can exist before the provider does. The table is
// static, so the provider can use it without a capture and for as long as the process runs.
PlaneTable& planes()
{
    static PlaneTable table;
    static std::once_flag registered;
    // A second registration would add another provider answering for the same ids, so the flag
    // lets it happen once even if several tests or threads get here.
    std::call_once(registered, [] {
        data::dicom::MetaData::instance().addProvider(
            [](const QString& typeKey, const QString& imageId) -> std::optional<data::dicom::ModuleMetadata> {
                // Answers for its own id prefix and for the plane module alone; any other question
                // gets nullopt, which keeps ids used elsewhere unaffected.
                if (!imageId.startsWith(QStringLiteral("mprplane:")) || typeKey != QStringLiteral("imagePlaneModule"))
                    return std::nullopt;
                QMutexLocker locker(&table.mutex);
                const auto it = table.records.constFind(imageId);
                if (it == table.records.constEnd())
                    return std::nullopt;
                // The record is copied into the return value before the locker is destroyed, so
                // the caller holds nothing that points into the hash.
                return *it;
            },
            50000);
    });
    return table;
}

// Fills in the position and leaves the other plane fields at their defaults. A second call with
// the same id replaces the record.
void setImagePosition(const QString& imageId, const Vec3& position)
{
    data::dicom::ImagePlaneModuleMetadata plane;
    plane.imagePositionPatient = std::vector<double>(position.begin(), position.end());
    // Fetched before the lock is taken, since the mutex lives in the table and the first call also
    // registers the provider.
    PlaneTable& table = planes();
    QMutexLocker locker(&table.mutex);
    table.records.insert(imageId, plane);
}

// Keeps a copy of each event the viewport sends, in order of arrival. The listeners capture this,
// so a Recorder must not be moved or copied once attached, and it has to live for as long as the
// viewport may still send events.
struct Recorder {
    std::vector<render::events::VolumeNewImageEvent> newImages;
    std::vector<render::events::VoiModifiedEvent> voi;
    std::vector<render::events::CameraModifiedEvent> cameras;
    std::vector<render::events::ImageRenderedEvent> rendered;
    std::vector<std::pair<int, int>> sliceStates;
    // Holds the subscription handles for the life of the Recorder. Being the last member it is
    // destroyed first, before the vectors that the listeners write to.
    std::vector<render::events::RenderEventTarget::Subscription> subscriptions;

    void attach(VolumeViewport& viewport)
    {
        auto& target = viewport.eventTarget();
        subscriptions.push_back(target.addEventListener<render::events::VolumeNewImageEvent>(
            [this](const auto& e) { newImages.push_back(e); }));
        subscriptions.push_back(
            target.addEventListener<render::events::VoiModifiedEvent>([this](const auto& e) { voi.push_back(e); }));
        subscriptions.push_back(target.addEventListener<render::events::CameraModifiedEvent>(
            [this](const auto& e) { cameras.push_back(e); }));
        subscriptions.push_back(target.addEventListener<render::events::ImageRenderedEvent>(
            [this](const auto& e) { rendered.push_back(e); }));
        // Setting the callback makes the viewport report its current slice state at once: an empty
        // viewport yields (-1, 0) straight away. Tests that count slice states therefore call
        // clear() after attach().
        viewport.updateSliceStateChangedCallback([this](int index, int count) { sliceStates.emplace_back(index, count); });
    }
    // Drops what was recorded but keeps the subscriptions, so recording goes on.
    void clear()
    {
        newImages.clear();
        voi.clear();
        cameras.clear();
        rendered.clear();
        sliceStates.clear();
    }
};

// The viewport is held by pointer so that a Shown can be returned and moved while the viewport
// itself keeps one address for its listeners.
struct Shown {
    std::unique_ptr<VolumeViewport> viewport;
    QString volumeId;
};

// Size and orientation are set before the volume, so the pipeline and first camera are built with
// them in place. The viewport id is the same on each call, and tests compare it with the id in the
// events. The volume id is handed back so that a test can set the volume again or remove it from
// the cache.
Shown show(const VolumeShape& shape, VolumeOrientation orientation = VolumeOrientation::Axial)
{
    Shown shown;
    shown.viewport = std::make_unique<VolumeViewport>(QStringLiteral("mpr-1-1"), nullptr);
    shown.viewport->resize(400, 300);
    shown.viewport->setOrientation(orientation);
    shown.volumeId = cacheVolume(shape);
    shown.viewport->setVolumes({render::cache::VolumeInput{shown.volumeId}});
    return shown;
}

// Puts the focal point at a given projection along the current normal, keeping the rest.
void moveFocalAlongNormal(VolumeViewport& viewport, double projection)
{
    Camera camera = *viewport.getCamera();
    const auto& n = camera.viewPlaneNormal;
    const double current = camera.focalPoint[0] * n[0] + camera.focalPoint[1] * n[1] + camera.focalPoint[2] * n[2];
    // Adding n times a distance raises the projection by exactly that distance because n has unit
    // length. Position and focal point move together, so the viewing direction and distance stay
    // as they were.
    for (int i = 0; i < 3; ++i) {
        camera.focalPoint[i] += n[i] * (projection - current);
        camera.position[i] += n[i] * (projection - current);
    }
    viewport.setCamera(camera);
}

// The dot product: for a unit normal, the signed distance of the point from the parallel plane
// through the world origin.
double projection(const Vec3& point, const Vec3& normal)
{
    return point[0] * normal[0] + point[1] * normal[1] + point[2] * normal[2];
}

// Returns null when there is no slice or the mapper is of another type. The pointer is not owned,
// and setting a volume builds a new mapper, so fetch it again afterwards.
vtkImageResliceMapper* mapperOf(const VolumeViewport& viewport)
{
    vtkImageSlice* slice = viewport.getImageSlice();
    return slice ? vtkImageResliceMapper::SafeDownCast(slice->GetMapper()) : nullptr;
}

} // namespace

// Slice count and spacing along the normal of plane families over volumes of different
// geometry; the spacing is what one scroll step moves the focal point.
TEST(VolumeViewportSlices, CountAndSpacingAlongTheNormal)
{
    struct Case {
        const char* name;
        VolumeShape shape;
        VolumeOrientation orientation;
        std::optional<Vec3> normal; // replaces the orientation's normal
        int slices;
        double spacing;
    };
    // Sine and cosine of 30 degrees, used both for the turned volume's columns and for the normals
    // that run along them.
    const double s30 = 0.5;
    const double c30 = std::sqrt(3.0) / 2.0;
    VolumeShape identity{{4, 5, 6}, {1.0, 1.0, 2.5}};
    // Here j runs along -z and k along y. An axial view therefore steps through the 7 rows at 0.7,
    // a coronal view through the 9 slices at 3.0.
    VolumeShape coronal{{3, 7, 9}, {0.5, 0.7, 3.0}, {10.0, -4.0, 2.0}, kCoronalAcquisition};
    // i and j turned by 30 degrees about z.
    VolumeShape turned{{6, 4, 3}, {2.0, 1.0, 3.0}, {0.0, 0.0, 0.0}, {c30, s30, 0, -s30, c30, 0, 0, 0, 1}};
    VolumeShape cube{{5, 5, 5}};
    // A single slice has no extent along z, so there is no interval to step over: the expected
    // count is 0, not 1.
    VolumeShape flat{{4, 4, 1}};
    // The expected count is the extent along the normal divided by the spacing, rounded, plus one.
    // For the identity volume seen axially that is 5 * 2.5 / 2.5 = 5 intervals, so 6 slices; for
    // the turned volume along i it is 10 / 2 = 5 intervals, again 6.
    const std::vector<Case> cases = {
        {"identity axial", identity, VolumeOrientation::Axial, {}, 6, 2.5},
        {"identity coronal", identity, VolumeOrientation::Coronal, {}, 5, 1.0},
        {"identity sagittal", identity, VolumeOrientation::Sagittal, {}, 4, 1.0},
        {"coronal acquisition, axial view cuts rows", coronal, VolumeOrientation::Axial, {}, 7, 0.7},
        {"coronal acquisition, coronal view cuts slices", coronal, VolumeOrientation::Coronal, {}, 9, 3.0},
        {"coronal acquisition, sagittal view cuts columns", coronal, VolumeOrientation::Sagittal, {}, 3, 0.5},
        {"turned, normal along i", turned, VolumeOrientation::Axial, Vec3{c30, s30, 0.0}, 6, 2.0},
        {"turned, normal along j", turned, VolumeOrientation::Axial, Vec3{-s30, c30, 0.0}, 4, 1.0},
        // Oblique: spacing sqrt(0.6^2 + 0.8^2) = 1, extent 4 * 0.6 + 4 * 0.8 = 5.6 rounds to 6 intervals.
        {"oblique through a cube", cube, VolumeOrientation::Axial, Vec3{0.0, 0.6, 0.8}, 7, 1.0},
        {"one voxel thick along the normal", flat, VolumeOrientation::Axial, {}, 0, 0.0},
        {"one voxel thick, seen from the side", flat, VolumeOrientation::Sagittal, {}, 4, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shown shown = show(c.shape, c.orientation);
        VolumeViewport& viewport = *shown.viewport;
        // Changing only the normal would leave the camera off the new viewing line, so the
        // position is put back on it, 50 in front of the focal point.
        if (c.normal) {
            Camera camera = *viewport.getCamera();
            camera.viewPlaneNormal = *c.normal;
            for (int i = 0; i < 3; ++i)
                camera.position[i] = camera.focalPoint[i] + (*c.normal)[i] * 50.0;
            viewport.setCamera(camera);
            // Onto the first slice: every corner of these volumes projects to 0 or more.
            moveFocalAlongNormal(viewport, 0.0);
        }
        EXPECT_EQ(viewport.getNumberOfSlices(), c.slices);
        if (c.slices == 0) {
            // With no slices both index queries give -1, and scrolling must leave the camera
            // alone.
            EXPECT_EQ(viewport.getSliceIndex(), -1);
            EXPECT_EQ(viewport.getCurrentImageIdIndex(), -1);
            const Camera before = *viewport.getCamera();
            viewport.scroll(1);
            EXPECT_TRUE(render::core::sameCamera(before, *viewport.getCamera()));
            continue;
        }
        const Camera before = *viewport.getCamera();
        // The start is slice 0 or the centre slice, and in these cases a next slice exists, so the
        // move is a full step and is not cut short at the end of the volume.
        viewport.scroll(1);
        const Camera after = *viewport.getCamera();
        const auto& n = before.viewPlaneNormal;
        EXPECT_NEAR(projection(after.focalPoint, n) - projection(before.focalPoint, n), c.spacing, 1e-9);
        EXPECT_NEAR(projection(after.position, n) - projection(before.position, n), c.spacing, 1e-9);
        // After a scroll the focal point lies on a slice, where the two index rules agree. For
        // slice 3 of 6, flooring gives floor(3 * 6 / 5) = floor(3.6) = 3 and rounding gives 3.
        // Between slices they can differ, as the next test shows.
        EXPECT_EQ(viewport.getSliceIndex(), viewport.getCurrentImageIdIndex());
    }
}

// The slice index floors over N + 1 cells, the image-id index rounds over N intervals; scroll
// starts from the rounded index clamped into the volume.
TEST(VolumeViewportSlices, IndexRulesAndScrollFromAnyFocalPoint)
{
    // Axial view of 5 slices at z = 0..4: the normal is (0, 0, -1), so slice 0 is at z = 4.
    VolumeShape shape{{3, 3, 5}};
    struct Case {
        double z;           // focal point height
        int sliceIndex;     // floor rule
        int imageIdIndex;   // rounding rule
        int scrollDelta;
        std::optional<double> zAfterScroll; // empty: scroll changes nothing
    };
    // With p = 4 - z, the floor rule is floor(p * 5 / 4). At z = 2, p is 2 and floor(2.5) = 2;
    // scrolling by -1 leads to slice 1 at z = 3. The row at z = 0.7 shows that scrolling starts
    // from the rounded index: from 3 it can still reach slice 4 at z = 0, while from the floored 4
    // it could not move. Scrolling by -10 from below the volume stops at slice 0, z = 4.
    const std::vector<Case> cases = {
        {4.0, 0, 0, 1, 3.0},
        {2.0, 2, 2, -1, 3.0},
        {3.3, 0, 1, 1, 2.0},   // p = 0.7: floor(0.875) = 0, round(0.7) = 1
        {0.7, 4, 3, 1, 0.0},   // p = 3.3: floor(4.125) = 4, round(3.3) = 3
        {3.55, 0, 0, 1, 3.0},  // p = 0.45
        {9.0, 0, 0, -1, std::nullopt}, // above the volume: clamped to slice 0, cannot go lower
        {9.0, 0, 0, 2, 2.0},
        {-3.0, 4, 4, 1, std::nullopt}, // below: clamped to the last slice
        {-3.0, 4, 4, -10, 4.0},
    };
    Shown shown = show(shape);
    VolumeViewport& viewport = *shown.viewport;
    ASSERT_EQ(viewport.getNumberOfSlices(), 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "z " << c.z << " delta " << c.scrollDelta);
        Camera camera = *viewport.getCamera();
        camera.focalPoint[2] = c.z;
        // The normal points down, so the camera stands below the focal point: z + (-1) * 50.
        camera.position[2] = c.z - 50.0;
        viewport.setCamera(camera);
        EXPECT_EQ(viewport.getSliceIndex(), c.sliceIndex);
        EXPECT_EQ(viewport.getCurrentImageIdIndex(), c.imageIdIndex);
        viewport.scroll(c.scrollDelta);
        const Camera after = *viewport.getCamera();
        // When the clamped target equals the clamped start, the focal point stays where it was
        // put, even outside the volume; scroll does not pull it onto the nearest slice.
        EXPECT_NEAR(after.focalPoint[2], c.zAfterScroll.value_or(c.z), 1e-9);
        EXPECT_NEAR(after.position[2] - after.focalPoint[2], -50.0, 1e-9);
        EXPECT_DOUBLE_EQ(after.focalPoint[0], camera.focalPoint[0]);
    }
}

// A scroll that changes the slice sends one new-image event, renders once and reports the slice
// state. A scroll that ends where it began does none of these.
TEST(VolumeViewportSlices, ScrollAnnouncesOnlyRealMoves)
{
    Shown shown = show(VolumeShape{{2, 2, 2}});
    VolumeViewport& viewport = *shown.viewport;
    Recorder recorder;
    recorder.attach(viewport);
    std::vector<render::events::VolumeNewImageEvent> engineEvents;
    // New-image events also arrive at the engine's own event target, so one listener there can
    // follow the viewports. The handle is kept in a variable so that the subscription lasts
    // through the test.
    auto engineSubscription = RenderingEngine::instance()->eventTarget().addEventListener<render::events::VolumeNewImageEvent>(
        [&](const auto& e) { engineEvents.push_back(e); });
    // Centre index 1 of 2: axial slice 0 (z = 1) because the normal points down.
    ASSERT_EQ(viewport.getSliceIndex(), 0);
    // Removes the state that was reported on attaching, so that the counts below belong to the
    // scroll.
    recorder.clear();

    viewport.scroll(1);
    EXPECT_EQ(viewport.getSliceIndex(), 1);
    ASSERT_EQ(recorder.newImages.size(), 1u);
    EXPECT_EQ(recorder.newImages[0].viewportId, QStringLiteral("mpr-1-1"));
    EXPECT_EQ(recorder.newImages[0].imageIndex, 1);
    EXPECT_EQ(recorder.newImages[0].numberOfSlices, 2);
    ASSERT_EQ(engineEvents.size(), 1u);
    EXPECT_EQ(recorder.rendered.size(), 1u);
    EXPECT_TRUE(recorder.cameras.empty()) << "scrolling is not a camera change";
    EXPECT_EQ(recorder.sliceStates.back(), std::make_pair(1, 2));

    recorder.clear();
    // Slice 1 is the last of two, so scrolling by 5 is clamped back to it and counts as no move,
    // just like a delta of 0.
    viewport.scroll(5);
    viewport.scroll(0);
    EXPECT_TRUE(recorder.newImages.empty());
    EXPECT_TRUE(recorder.rendered.empty());
    EXPECT_TRUE(recorder.sliceStates.empty());
}

// Jumping clamps its target to the valid slices. Unlike scroll, a jump to the slice already shown
// still renders and reports the state, but it sends no new-image event.
TEST(VolumeViewportSlices, JumpClampsAndReportsTheSameSlice)
{
    Shown shown = show(VolumeShape{{3, 3, 6}});
    VolumeViewport& viewport = *shown.viewport;
    Recorder recorder;
    recorder.attach(viewport);

    viewport.jumpToSliceIndex(-3);
    EXPECT_EQ(viewport.getSliceIndex(), 0);
    viewport.jumpToSliceIndex(1000);
    EXPECT_EQ(viewport.getSliceIndex(), 5);
    // Slice 5 is the last of six along the downward normal, which puts it at z = 0.
    EXPECT_NEAR(viewport.getCamera()->focalPoint[2], 0.0, 1e-9);

    recorder.clear();
    const Camera before = *viewport.getCamera();
    viewport.jumpToSliceIndex(5);
    EXPECT_TRUE(render::core::sameCamera(before, *viewport.getCamera()));
    EXPECT_EQ(recorder.rendered.size(), 1u);
    EXPECT_TRUE(recorder.newImages.empty());
    ASSERT_EQ(recorder.sliceStates.size(), 1u);
    EXPECT_EQ(recorder.sliceStates[0], std::make_pair(5, 6));
}

// Covers a viewport without a volume: queries give -1, 0, null or empty results, and calls that
// need a volume change nothing.
TEST(VolumeViewportSlices, EmptyViewportAndRefusedVolumes)
{
    VolumeViewport viewport(QStringLiteral("mpr-2-1"), nullptr);
    Recorder recorder;
    recorder.attach(viewport);
    EXPECT_EQ(recorder.sliceStates, (std::vector<std::pair<int, int>>{{-1, 0}}));
    EXPECT_EQ(viewport.getNumberOfSlices(), 0);
    EXPECT_EQ(viewport.getSliceIndex(), -1);
    EXPECT_TRUE(viewport.getViewReferenceId().isEmpty());
    EXPECT_FALSE(viewport.getImageData().has_value());
    EXPECT_EQ(viewport.getImageSlice(), nullptr);

    // An empty list, an empty id and an id missing from the cache are each refused, and the
    // viewport keeps no volume id from them.
    viewport.setVolumes({});
    viewport.setVolumes({render::cache::VolumeInput{QString()}});
    viewport.setVolumes({render::cache::VolumeInput{QStringLiteral("mprtest:not-cached")}});
    EXPECT_TRUE(viewport.volumeId().isEmpty());
    EXPECT_EQ(viewport.getImageSlice(), nullptr);

    recorder.clear();
    // Playback does not start without slices, yet the state (-1, 0) is reported once, so a
    // listener learns that nothing is playing. The jump below adds a second report.
    viewport.play(10, true);
    EXPECT_FALSE(viewport.isPlaying());
    EXPECT_EQ(recorder.sliceStates, (std::vector<std::pair<int, int>>{{-1, 0}}));
    viewport.jumpToSliceIndex(3);
    EXPECT_EQ(recorder.sliceStates.size(), 2u);
    // With nothing to draw, render() must not announce a rendered image.
    viewport.render();
    EXPECT_TRUE(recorder.rendered.empty());
}

// Setting a volume rebuilds the view even when the id is the one already shown: the slice is
// announced again and the user's inversion is dropped.
TEST(VolumeViewportSlices, EveryRebuildAnnouncesTheSlice)
{
    const VolumeShape shape{{3, 3, 4}};
    Shown shown = show(shape);
    VolumeViewport& viewport = *shown.viewport;
    Recorder recorder;
    recorder.attach(viewport);
    // Switched on beforehand so that the reset has something to undo; the true as second argument
    // keeps the change from sending an event.
    viewport.setInvert(true, true);
    viewport.setVolumes({render::cache::VolumeInput{shown.volumeId}});
    ASSERT_EQ(recorder.newImages.size(), 1u);
    EXPECT_EQ(recorder.newImages[0].imageIndex, viewport.getSliceIndex());
    EXPECT_EQ(recorder.newImages[0].numberOfSlices, 4);
    EXPECT_FALSE(viewport.isInverted()) << "a new volume starts upright";
    // Inputs after the first are ignored.
    const QString other = cacheVolume(VolumeShape{{3, 3, 9}});
    viewport.setVolumes({render::cache::VolumeInput{other}, render::cache::VolumeInput{shown.volumeId}});
    EXPECT_EQ(viewport.volumeId(), other);
    EXPECT_EQ(viewport.getNumberOfSlices(), 9);
}

// Checks the starting camera of each orientation on a volume whose axes are swapped, so that code
// mixing up index axes and world axes would miss the expected centre.
TEST(VolumeViewportSlices, CameraOfEachOrientationLooksAtTheCentreVoxel)
{
    const VolumeShape shape{{4, 6, 8}, {0.5, 0.7, 3.0}, {10.0, -4.0, 2.0}, kCoronalAcquisition};
    struct Case {
        VolumeOrientation orientation;
        Vec3 normal;
        Vec3 viewUp;
    };
    for (const Case& c : {Case{VolumeOrientation::Axial, {0, 0, -1}, {0, -1, 0}},
                          Case{VolumeOrientation::Coronal, {0, -1, 0}, {0, 0, 1}},
                          Case{VolumeOrientation::Sagittal, {1, 0, 0}, {0, 0, 1}}}) {
        Shown shown = show(shape, c.orientation);
        const Camera camera = *shown.viewport->getCamera();
        // Compared exactly: the normals and up vectors are axis-aligned and must carry no rounding
        // residue.
        EXPECT_EQ(camera.viewPlaneNormal, c.normal);
        EXPECT_EQ(camera.viewUp, c.viewUp);
        // Voxel (2, 3, 4): x = 10 + 2 * 0.5, y = -4 + 4 * 3, z = 2 - 3 * 0.7.
        EXPECT_NEAR(camera.focalPoint[0], 11.0, 1e-9);
        EXPECT_NEAR(camera.focalPoint[1], 8.0, 1e-9);
        EXPECT_NEAR(camera.focalPoint[2], -0.1, 1e-9);
        // The full diagonal between the outermost voxel centres, in world order: x 3 * 0.5 = 1.5,
        // y 7 * 3 = 21, z 5 * 0.7 = 3.5, together about 21.3. The camera stands that far from the
        // focal point along the normal.
        const double distance = std::sqrt(1.5 * 1.5 + 21.0 * 21.0 + 3.5 * 3.5);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(camera.position[i], camera.focalPoint[i] + c.normal[i] * distance, 1e-9);
        EXPECT_TRUE(camera.parallelProjection);
        ASSERT_TRUE(shown.viewport->getInitialCamera().has_value());
        EXPECT_TRUE(render::core::sameCamera(*shown.viewport->getInitialCamera(), camera));
    }
}

// The lookup by plane returns an image only when the plane is parallel to the slices and lies
// within half a spacing of one that has a position.
TEST(VolumeViewportImageIds, ClosestImageAndIdMatching)
{
    VolumeShape shape{{3, 3, 4}, {1.0, 1.0, 2.0}};
    for (int k = 0; k < 4; ++k) {
        const QString id = QStringLiteral("mprplane:wadouri:file:///series/%1.dcm?frame=1").arg(k);
        shape.imageIds.append(id);
        if (k != 2) // slice 2 has no plane record
            setImagePosition(id, {0.0, 0.0, 2.0 * k});
    }
    Shown shown = show(shape);
    VolumeViewport& viewport = *shown.viewport;
    const Vec3 down{0.0, 0.0, -1.0};
    // Images lie at z = 0, 2, 4 and 6. A height of 2.9 is 0.9 from image 1, inside the half
    // spacing of 1. At 3.1 the nearest is image 2, which has no record, and the answer is empty
    // instead of falling back to a neighbour.
    EXPECT_EQ(viewport.getClosestImageId({1.0, 1.0, 2.9}, down), shape.imageIds[1]);
    EXPECT_EQ(viewport.getClosestImageId({1.0, 1.0, 3.1}, down), QString()) << "nearest slice has no position";
    // The normal points the other way here: its sign does not matter for the match. At 7.5, one
    // line down, the distance to the last image is 1.5 and the lookup gives nothing.
    EXPECT_EQ(viewport.getClosestImageId({1.0, 1.0, 6.0}, {0.0, 0.0, 1.0}), shape.imageIds[3]);
    EXPECT_EQ(viewport.getClosestImageId({1.0, 1.0, 7.5}, down), QString()) << "more than half a spacing away";
    EXPECT_EQ(viewport.getClosestImageId({1.0, 1.0, 2.0}, {0.0, 0.1, 0.995}), QString()) << "tilted plane";

    viewport.jumpToSliceIndex(0); // z = 6
    // Slice numbers follow the downward normal while image ids follow k, so slice 0 is the last
    // image.
    EXPECT_EQ(viewport.getCurrentImageId(), shape.imageIds[3]);

    EXPECT_TRUE(viewport.hasImageId(shape.imageIds[0]));
    EXPECT_TRUE(viewport.hasImageId(QStringLiteral("wadors:wadouri:file:///series/0.dcm?frame=1")))
        << "only the scheme before the first colon differs";
    EXPECT_FALSE(viewport.hasImageId(QStringLiteral("mprplane:wadouri:file:///series/9.dcm?frame=1")));
    EXPECT_FALSE(viewport.hasImageId(QString()));
}

// The image a drawing on any plane is kept with: the one whose position lies nearest the point
// along the slice axis, however the plane shown lies and however far the point is.
TEST(VolumeViewportImageIds, NearestImageOnAnyPlane)
{
    // Heights are 0, 2, 4, 6 and 8, but image 2 gets no position and the id of image 4 is cleared
    // below, which leaves 0, 1 and 3 as candidates.
    VolumeShape shape{{3, 3, 5}, {1.0, 1.0, 2.0}};
    for (int k = 0; k < 5; ++k) {
        const QString id = QStringLiteral("mprplane:wadouri:file:///near/%1.dcm?frame=1").arg(k);
        shape.imageIds.append(id);
        if (k != 2) // slice 2 has no plane record
            setImagePosition(id, {0.0, 0.0, 2.0 * k});
    }
    shape.imageIds[4].clear(); // a grid slice without an image
    Shown shown = show(shape);
    VolumeViewport& viewport = *shown.viewport;
    // At height 4.2 the slice at 4 cannot be used, so 6 (1.8 away) wins over 2 (2.2 away). At
    // height 1 the images at 0 and 2 are equally near and the earlier one is kept. The point (-40,
    // 25, 2.4) shows that distance across the slices plays no part.
    const struct {
        const char* name;
        Vec3 point;
        QString expected;
    } cases[] = {
        {"on an image", {1.0, 1.0, 2.0}, shape.imageIds[1]},
        {"beside the plane, off the grid", {-40.0, 25.0, 2.4}, shape.imageIds[1]},
        {"nearest has no position", {1.0, 1.0, 4.2}, shape.imageIds[3]},
        {"tie keeps the earlier", {1.0, 1.0, 1.0}, shape.imageIds[0]},
        {"past the last image", {1.0, 1.0, 30.0}, shape.imageIds[3]},
        {"before the first", {1.0, 1.0, -9.0}, shape.imageIds[0]},
    };
    for (const auto& c : cases)
        EXPECT_EQ(viewport.getNearestImageId(c.point), c.expected) << c.name;
    // A sagittal plane has no image of its own, yet its drawing is kept with the nearest one.
    EXPECT_EQ(viewport.getClosestImageId({1.0, 1.0, 6.0}, {1.0, 0.0, 0.0}), QString());
    EXPECT_EQ(viewport.getNearestImageId({1.0, 1.0, 6.0}), shape.imageIds[3]);
    EXPECT_EQ(viewport.getNearestImageId({std::nan(""), 1.0, 6.0}), QString()) << "no distance to compare";

    // Without a volume there is no slice axis to measure along, and the result is an empty id.
    VolumeViewport empty(QStringLiteral("mprnear-empty"), nullptr);
    EXPECT_EQ(empty.getNearestImageId({0.0, 0.0, 0.0}), QString());
}

// The reference id joins the volume id, the slice index and the normal to three decimals.
TEST(VolumeViewportImageIds, ViewReferenceIdCarriesSliceAndNormal)
{
    Shown shown = show(VolumeShape{{3, 3, 50}});
    VolumeViewport& viewport = *shown.viewport;
    viewport.jumpToSliceIndex(42);
    // Replaces the id alone; the picture and slice stay, which is why index 42 is still reported.
    viewport.setVolumeId(QStringLiteral("mpr:series-1"));
    EXPECT_EQ(viewport.getViewReferenceId(),
              QStringLiteral("volumeId:mpr:series-1?sliceIndex=42&viewPlaneNormal=0.000,0.000,-1.000"));
    // This id already has a query part, so the slice index is joined with & and not with a second
    // question mark.
    viewport.setVolumeId(QStringLiteral("mpr:series-1?part=2"));
    EXPECT_EQ(viewport.getViewReferenceId(),
              QStringLiteral("volumeId:mpr:series-1?part=2&sliceIndex=42&viewPlaneNormal=0.000,0.000,-1.000"));
    // An empty id gives an empty reference even though a volume is still on display.
    viewport.setVolumeId(QString());
    EXPECT_TRUE(viewport.getViewReferenceId().isEmpty());
}

// setCamera repairs unusable values before it compares the result with the current camera, and it
// sends an event only if the two still differ.
TEST(VolumeViewportCamera, SetCameraNormalisesAndAnnouncesRealChanges)
{
    Shown sagittal = show(VolumeShape{}, VolumeOrientation::Sagittal);
    Camera camera = *sagittal.viewport->getCamera();
    // A zero normal comes back as the sagittal normal, a scale of 0 is raised to 1e-6, and
    // parallel projection is switched back on.
    camera.viewPlaneNormal = {0.0, 0.0, 0.0};
    camera.parallelScale = 0.0;
    camera.parallelProjection = false;
    sagittal.viewport->setCamera(camera);
    EXPECT_EQ(sagittal.viewport->getCamera()->viewPlaneNormal, (Vec3{1.0, 0.0, 0.0}));
    EXPECT_DOUBLE_EQ(sagittal.viewport->getCamera()->parallelScale, 1e-6);
    EXPECT_TRUE(sagittal.viewport->getCamera()->parallelProjection);

    Shown axial = show(VolumeShape{});
    VolumeViewport& viewport = *axial.viewport;
    Recorder recorder;
    recorder.attach(viewport);
    camera = *viewport.getCamera();
    // A zero up vector comes back as the axial one, and a normal of length 3 is scaled to 1. Both
    // match the camera in use, so no event follows.
    camera.viewUp = {0.0, 0.0, 0.0};
    camera.viewPlaneNormal = {0.0, 0.0, -3.0};
    viewport.setCamera(camera);
    EXPECT_EQ(viewport.getCamera()->viewUp, (Vec3{0.0, -1.0, 0.0}));
    EXPECT_EQ(viewport.getCamera()->viewPlaneNormal, (Vec3{0.0, 0.0, -1.0}));
    EXPECT_TRUE(recorder.cameras.empty()) << "normalised back to the same camera";

    viewport.setCamera(*viewport.getCamera());
    EXPECT_TRUE(recorder.cameras.empty());
    camera = *viewport.getCamera();
    // A shift of 2e-6 is already a real change. The event carries the old and the new camera, and
    // their difference must be the shift itself.
    camera.focalPoint[0] += 2e-6;
    viewport.setCamera(camera);
    ASSERT_EQ(recorder.cameras.size(), 1u);
    EXPECT_NEAR(recorder.cameras[0].camera.focalPoint[0] - recorder.cameras[0].previousCamera.focalPoint[0], 2e-6,
                1e-12);
    EXPECT_TRUE(recorder.rendered.empty()) << "setCamera leaves rendering to the caller";
}

// Mutators called from another thread are posted to the GUI thread, where they run later in the
// order they were called.
TEST(VolumeViewportCamera, OffThreadMutatorsRunOnTheGuiThread)
{
    Shown shown = show(VolumeShape{{3, 3, 6}});
    VolumeViewport& viewport = *shown.viewport;
    const int start = viewport.getSliceIndex();
    // Taken on the GUI thread before the worker starts, so the worker does not read the viewport's
    // camera.
    Camera moved = *viewport.getCamera();
    moved.parallelScale = 7.0;
    QThread* worker = QThread::create([&] {
        viewport.setCamera(moved);
        viewport.scroll(1);
        viewport.setSlabThickness(4.0);
        viewport.setBlendMode(VolumeBlendMode::MaximumIntensity);
    });
    worker->start();
    // wait() blocks the GUI thread without running its event loop, so none of the posted calls can
    // have run when the next checks are made. It must also come before the delete, as a QThread
    // may not be destroyed while it runs.
    worker->wait();
    delete worker;
    EXPECT_EQ(viewport.getSliceIndex(), start) << "nothing may happen on the worker thread";
    // 0.05 is the stored thickness of a viewport whose slab was never set.
    EXPECT_DOUBLE_EQ(viewport.getSlabThickness(), 0.05);
    EXPECT_NE(viewport.getCamera()->parallelScale, 7.0);
    // Posted in order; the blend mode comes last.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return mapperOf(viewport)->GetSlabType() == VTK_IMAGE_SLAB_MAX; }, 5000));
    // The blend mode was posted last, so once it has reached the mapper the three calls before it
    // have run as well.
    EXPECT_DOUBLE_EQ(viewport.getCamera()->parallelScale, 7.0);
    EXPECT_EQ(viewport.getSliceIndex(), start + 1);
    EXPECT_DOUBLE_EQ(viewport.getSlabThickness(), 4.0);
}

// Follows slab thickness and blend mode from the setters to the VTK mapper, and through a change
// of volume.
TEST(VolumeViewportSlab, ThicknessAndBlendModeReachTheMapper)
{
    // given goes into the setter, stored is what the viewport reports, and mapper is what VTK
    // receives. Below 0.1 the viewport stores 0.05 and the mapper gets 0, a plain slice: 0.09
    // becomes 0.05 and 0. From 0.1 upwards the value passes through unchanged.
    struct Case {
        double given;
        double stored;
        double mapper;
    };
    Shown shown = show(VolumeShape{});
    VolumeViewport& viewport = *shown.viewport;
    vtkImageResliceMapper* mapper = mapperOf(viewport);
    ASSERT_NE(mapper, nullptr);
    EXPECT_EQ(mapper->GetSlabType(), VTK_IMAGE_SLAB_MEAN) << "Average is the default";
    for (const Case& c : {Case{0.09, 0.05, 0.0}, Case{0.05, 0.05, 0.0}, Case{-4.0, 0.05, 0.0}, Case{2.0, 2.0, 2.0},
                          Case{0.1, 0.1, 0.1}, Case{30.0, 30.0, 30.0}}) {
        viewport.setSlabThickness(c.given);
        EXPECT_DOUBLE_EQ(viewport.getSlabThickness(), c.stored) << c.given;
        EXPECT_DOUBLE_EQ(mapper->GetSlabThickness(), c.mapper) << c.given;
        EXPECT_EQ(mapper->GetSlabSampleFactor(), 1);
    }
    viewport.setBlendMode(VolumeBlendMode::MaximumIntensity);
    EXPECT_EQ(mapper->GetSlabType(), VTK_IMAGE_SLAB_MAX);
    viewport.setBlendMode(VolumeBlendMode::Average);
    EXPECT_EQ(mapper->GetSlabType(), VTK_IMAGE_SLAB_MEAN);

    // Slab and blend survive a new volume; the mapper of the rebuilt pipeline gets them.
    viewport.setBlendMode(VolumeBlendMode::MaximumIntensity);
    viewport.setSlabThickness(6.0);
    viewport.setVolumes({render::cache::VolumeInput{cacheVolume(VolumeShape{})}});
    ASSERT_NE(mapperOf(viewport), mapper);
    EXPECT_EQ(mapperOf(viewport)->GetSlabType(), VTK_IMAGE_SLAB_MAX);
    EXPECT_DOUBLE_EQ(mapperOf(viewport)->GetSlabThickness(), 6.0);

    // Resets the blend mode along with the thickness: the mapper is back to the mean although
    // maximum intensity was set above.
    viewport.resetSlabThickness();
    EXPECT_EQ(mapperOf(viewport)->GetSlabType(), VTK_IMAGE_SLAB_MEAN);
    EXPECT_DOUBLE_EQ(mapperOf(viewport)->GetSlabThickness(), 0.0);
}

// The window comes from the middle image if it is cached, and otherwise from the volume's lowest
// and highest value.
TEST(VolumeViewportDisplay, DefaultVoiFromTheMiddleImageOrTheScalarRange)
{
    // A cached middle image with a window.
    VolumeShape withWindow{{3, 3, 3}};
    // The second of three ids is the middle image, so only b needs to be in the image cache.
    withWindow.imageIds = {QStringLiteral("mprvoi:a"), QStringLiteral("mprvoi:b"), QStringLiteral("mprvoi:c")};
    render::cache::IImage middle;
    middle.imageId = QStringLiteral("mprvoi:b");
    middle.imageData = makeImageData(VolumeShape{{3, 3, 1}});
    middle.windowWidth = 400.0;
    middle.windowCenter = 40.0;
    middle.sizeInBytes = 36;
    // Must be cached before show(), because the default window is chosen when the volume is set.
    render::cache::IImageCache::instance().putImage(middle);
    Shown shown = show(withWindow);
    auto properties = shown.viewport->getProperties();
    ASSERT_TRUE(properties.voiRange.has_value());
    // The linear window takes centre - 0.5 plus or minus (width - 1) / 2: 39.5 - 199.5 = -160 and
    // 39.5 + 199.5 = 239.
    EXPECT_DOUBLE_EQ(properties.voiRange->lower, -160.0);
    EXPECT_DOUBLE_EQ(properties.voiRange->upper, 239.0);
    EXPECT_EQ(properties.invert, std::optional<bool>(false));

    // No cached image: the scalar range 0..233 as dcmtk's min-max window takes it (width 234,
    // centre 117): 0 black, 233 white.
    Shown ramp = show(VolumeShape{{4, 4, 3}});
    properties = ramp.viewport->getProperties();
    EXPECT_DOUBLE_EQ(properties.voiRange->lower, 0.0);
    EXPECT_DOUBLE_EQ(properties.voiRange->upper, 233.0);

    // A constant volume: width 1, centre 0.5, the value at the lower end (black), a range setVOI
    // itself would refuse.
    VolumeShape constant{{2, 2, 2}};
    // With a width of 1 the half width (1 - 1) / 2 is 0, so both ends fall on 0.5 - 0.5 = 0.
    constant.value = [](int, int, int) { return 0.0; };
    Shown flat = show(constant);
    properties = flat.viewport->getProperties();
    EXPECT_DOUBLE_EQ(properties.voiRange->lower, 0.0);
    EXPECT_DOUBLE_EQ(properties.voiRange->upper, 0.0);

    VolumeViewport empty(QStringLiteral("mpr-2-2"), nullptr);
    EXPECT_FALSE(empty.getProperties().voiRange.has_value());
}

// The middle image's VOI LUT Function reaches the MPR view: the SUV window's LINEAR_EXACT ends are
// the values it names, SIGMOID is drawn as the standard's curve (half grey at the centre).
TEST(VolumeViewportDisplay, DefaultVoiTakesTheMiddleImagesFunction)
{
    struct Case {
        const char* name;
        render::cache::VoiFunction function;
        double width;
        double centre;
        VoiRange expected;
    };
    // LINEAR_EXACT uses centre plus or minus half the width, 3 - 3 = 0 and 3 + 3 = 6. The
    // sigmoid's range is still stated by the linear rule: 49.5 - 49.5 = 0 and 49.5 + 49.5 = 99.
    const Case cases[] = {
        {"SUV window", render::cache::VoiFunction::LinearExact, 6.0, 3.0, {0.0, 6.0}},
        {"sigmoid", render::cache::VoiFunction::Sigmoid, 100.0, 50.0, {0.0, 99.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeShape shape{{3, 3, 3}};
        // The function's number goes into the ids, so the second case does not find the first
        // case's image in the shared cache.
        const QString prefix = QStringLiteral("mprfunction-%1:").arg(int(c.function));
        shape.imageIds = {prefix + QLatin1Char('a'), prefix + QLatin1Char('b'), prefix + QLatin1Char('c')};
        render::cache::IImage middle;
        middle.imageId = shape.imageIds.at(1);
        middle.imageData = makeImageData(VolumeShape{{3, 3, 1}});
        middle.windowWidth = c.width;
        middle.windowCenter = c.centre;
        middle.voiFunction = c.function;
        middle.sizeInBytes = 36;
        render::cache::IImageCache::instance().putImage(middle);
        Shown shown = show(shape);
        const auto properties = shown.viewport->getProperties();
        EXPECT_EQ(properties.voiLutFunction, int(c.function));
        ASSERT_TRUE(properties.voiRange.has_value());
        EXPECT_DOUBLE_EQ(properties.voiRange->lower, c.expected.lower);
        EXPECT_DOUBLE_EQ(properties.voiRange->upper, c.expected.upper);
        auto* table = vtkLookupTable::SafeDownCast(shown.viewport->getImageSlice()->GetProperty()->GetLookupTable());
        ASSERT_NE(table, nullptr);
        double rgb[3];
        table->GetColor(c.centre, rgb);
        EXPECT_NEAR(rgb[0], 0.5, 0.01) << "half grey at the centre";
        // A quarter width above the centre tells the curves apart. The straight line gives 4.5 / 6
        // = 0.75, the sigmoid 1 / (1 + exp(-4 * 0.25)), about 0.731; a tolerance of 0.01 is small
        // enough to separate them.
        table->GetColor(c.centre + c.width / 4.0, rgb);
        const double wanted = c.function == render::cache::VoiFunction::Sigmoid ? 1.0 / (1.0 + std::exp(-1.0)) : 0.75;
        EXPECT_NEAR(rgb[0], wanted, 0.01);
    }
}

// The middle image's VOI LUT is the MPR view's default picture, upright or inverted; a window given
// afterwards, even one of the table's own range, is drawn linear in its place, and a new volume
// brings the table back.
TEST(VolumeViewportDisplay, TheMiddleImagesVoiLutIsTheDefaultUntilAWindowIsGiven)
{
    VolumeShape shape{{3, 3, 3}};
    shape.imageIds = {QStringLiteral("mprvoilut:a"), QStringLiteral("mprvoilut:b"), QStringLiteral("mprvoilut:c")};
    auto table = std::make_shared<render::cache::LookupTable>();
    // Input 100 takes the first entry, 101 the second and so on up to 103. With 8 bits an entry of
    // 128 is drawn as 128 / 255.
    table->firstMapped = 100;
    table->bits = 8;
    table->entries = {255, 0, 128, 64}; // not monotonic: no linear window draws it
    render::cache::IImage middle;
    middle.imageId = shape.imageIds.at(1);
    middle.imageData = makeImageData(VolumeShape{{3, 3, 1}});
    // The table's input range as a linear window, as the image's decoding states it.
    middle.windowWidth = 4.0;
    middle.windowCenter = 102.0;
    middle.voiLut = table;
    middle.sizeInBytes = 36;
    render::cache::IImageCache::instance().putImage(middle);

    // Reads the red channel of the table the slice is drawn with. The -1 start values make a
    // missing table fail the comparison instead of passing for black.
    const auto greyOf = [](VolumeViewport& viewport, double value) {
        auto* lut = vtkLookupTable::SafeDownCast(viewport.getImageSlice()->GetProperty()->GetLookupTable());
        EXPECT_NE(lut, nullptr);
        double rgb[3] = {-1.0, -1.0, -1.0};
        if (lut)
            lut->GetColor(value, rgb);
        return rgb[0];
    };
    // Checks inputs inside, between and beyond the entries: 100.5 still takes the entry of 100, 90
    // the first and 200 the last. When inverted, each expected grey g becomes 1 - g.
    const auto expectTable = [&](VolumeViewport& viewport, bool inverted) {
        // Each whole value takes its entry; values beyond the table its end entries.
        const std::vector<std::pair<double, double>> entries{
            {90.0, 1.0}, {100.0, 1.0}, {100.5, 1.0}, {101.0, 0.0}, {102.0, 128.0 / 255.0}, {103.0, 64.0 / 255.0},
            {200.0, 64.0 / 255.0}};
        for (const auto& [value, grey] : entries)
            EXPECT_NEAR(greyOf(viewport, value), inverted ? 1.0 - grey : grey, 1e-6) << "value " << value;
    };

    Shown shown = show(shape);
    VolumeViewport& viewport = *shown.viewport;
    // Kept to be given back below as a window, which shows that equal numbers still count as a
    // window of the user's own.
    const VoiRange ownRange = *viewport.getProperties().voiRange;
    EXPECT_DOUBLE_EQ(ownRange.lower, 100.0);
    EXPECT_DOUBLE_EQ(ownRange.upper, 103.0);
    expectTable(viewport, false);
    viewport.setInvert(true, true);
    expectTable(viewport, true);
    viewport.setInvert(false, true);

    // A dragged window of the table's own range: linear over it, black to white.
    viewport.setProperties(render::core::VolumeViewportProperties{ownRange, 0, std::nullopt}, true);
    EXPECT_NEAR(greyOf(viewport, 100.0), 0.0, 1e-6);
    EXPECT_NEAR(greyOf(viewport, 103.0), 1.0, 1e-6);
    EXPECT_LT(greyOf(viewport, 101.0), greyOf(viewport, 102.0));

    // The volume shown again starts from its default picture.
    viewport.setVolumes({render::cache::VolumeInput{shown.volumeId}});
    expectTable(viewport, false);
    // setVOI alone also takes the table's place: 101 is now drawn as 101 / 255, where the table
    // had it black.
    viewport.setVOI({0.0, 255.0}, true);
    EXPECT_NEAR(greyOf(viewport, 101.0), 101.0 / 255.0, 0.01);
}

// A volume shows with its middle image's polarity (MONOCHROME1 inverted), from the image cache or,
// once the cache has let the image go, from what the volume recorded of it; the user's inversion
// turns the picture over on top of it, and the next volume shows with its own.
TEST(VolumeViewportDisplay, EachVolumeShowsWithItsMiddleImagesPolarityAndTheUsersInversionTurnsIt)
{
    const auto greyAt = [](VolumeViewport& viewport, double value) {
        auto* lut = vtkLookupTable::SafeDownCast(viewport.getImageSlice()->GetProperty()->GetLookupTable());
        double rgb[3] = {-1.0, -1.0, -1.0};
        if (lut)
            lut->GetColor(value, rgb);
        return rgb[0];
    };
    const auto background = [](VolumeViewport& viewport) { return viewport.getRenderer()->GetBackground()[0]; };
    // Width 101 and centre 50.5 give the range 50 - 50 = 0 to 50 + 50 = 100, so the greys at 0 and
    // 100 are the two ends of the window.
    render::cache::ImageDisplayDefaults monochrome1;
    monochrome1.windowWidth = 101.0;
    monochrome1.windowCenter = 50.5;
    monochrome1.invert = true;

    struct Case {
        const char* name;
        bool cached;   // the middle image is in the image cache
        bool recorded; // the volume recorded the middle image's picture
    };
    // Each source is tried by itself; if both were present, a failure to read one would stay
    // hidden behind the other.
    for (const Case c : {Case{"cached image", true, false}, Case{"recorded picture", false, true}}) {
        SCOPED_TRACE(c.name);
        VolumeShape shape{{3, 3, 3}};
        // A fresh prefix for each case keeps the image cached in the first one out of reach of the
        // second, which must rely on the volume's record.
        const QString prefix = QStringLiteral("mprpolarity-%1:").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
        shape.imageIds = {prefix + QLatin1Char('a'), prefix + QLatin1Char('b'), prefix + QLatin1Char('c')};
        if (c.recorded)
            shape.middleImageDisplay = monochrome1;
        if (c.cached) {
            render::cache::IImage middle;
            middle.imageId = shape.imageIds.at(1);
            middle.imageData = makeImageData(VolumeShape{{3, 3, 1}});
            middle.windowWidth = monochrome1.windowWidth;
            middle.windowCenter = monochrome1.windowCenter;
            middle.invert = true;
            middle.photometricInterpretation = QStringLiteral("MONOCHROME1");
            middle.sizeInBytes = 36;
            render::cache::IImageCache::instance().putImage(middle);
        }
        Shown shown = show(shape);
        VolumeViewport& viewport = *shown.viewport;
        Recorder recorder;
        recorder.attach(viewport);
        EXPECT_FALSE(viewport.isInverted()) << "the user's inversion";
        // What is shown is the image's polarity turned over once more if the user inverts:
        // inverted and not turned gives inverted, inverted and turned gives upright.
        EXPECT_TRUE(viewport.showsInverted());
        EXPECT_NEAR(greyAt(viewport, 0.0), 1.0, 1e-6) << "the lowest value white";
        EXPECT_NEAR(greyAt(viewport, 100.0), 0.0, 1e-6);
        // The background goes with the picture: 1.0 while it is inverted and 0.02 while it is
        // upright.
        EXPECT_DOUBLE_EQ(background(viewport), 1.0);

        viewport.setInvert(true, false);
        EXPECT_FALSE(viewport.showsInverted());
        EXPECT_NEAR(greyAt(viewport, 0.0), 0.0, 1e-6);
        EXPECT_NEAR(greyAt(viewport, 100.0), 1.0, 1e-6);
        EXPECT_DOUBLE_EQ(background(viewport), 0.02);
        // The two flags differ on purpose: the event tells how the picture now looks (upright),
        // while getProperties() tells what the user chose (inverted).
        ASSERT_EQ(recorder.voi.size(), 1u);
        EXPECT_FALSE(recorder.voi.back().invert) << "the event states the picture";
        EXPECT_TRUE(recorder.voi.back().invertStateChanged);
        EXPECT_TRUE(viewport.getProperties().invert.value_or(false));

        // The volume shown again: its own polarity, the user's inversion gone.
        viewport.setVolumes({render::cache::VolumeInput{shown.volumeId}});
        EXPECT_TRUE(viewport.showsInverted());
        EXPECT_NEAR(greyAt(viewport, 0.0), 1.0, 1e-6);

        // A MONOCHROME2 volume after it shows upright.
        const QString upright = cacheVolume(VolumeShape{{3, 3, 3}});
        viewport.setVolumes({render::cache::VolumeInput{upright}});
        EXPECT_FALSE(viewport.showsInverted());
        EXPECT_LT(greyAt(viewport, 0.0), greyAt(viewport, 100.0));
        EXPECT_DOUBLE_EQ(background(viewport), 0.02);
    }
}

// Checks which calls send a VoiModifiedEvent, how many they send, and what the event says about
// the inversion.
TEST(VolumeViewportDisplay, VoiAndInversionEvents)
{
    VolumeViewport empty(QStringLiteral("mpr-2-2"), nullptr);
    Recorder emptyRecorder;
    emptyRecorder.attach(empty);
    empty.setInvert(true, false);
    EXPECT_TRUE(empty.isInverted());
    EXPECT_TRUE(emptyRecorder.voi.empty()) << "no VOI yet, nothing to announce";
    // The user's inversion is remembered without a volume, but no picture is there to be shown
    // inverted.
    EXPECT_FALSE(empty.isInvertedDisplay());

    Shown shown = show(VolumeShape{});
    VolumeViewport& viewport = *shown.viewport;
    Recorder recorder;
    recorder.attach(viewport);

    // One call and the events it must cause. The steps share a viewport, so each begins in the
    // state the previous one left; inserting or moving one changes what counts as new for those
    // after it.
    struct Step {
        const char* name;
        std::function<void()> action;
        int events;             // VoiModifiedEvents sent by the step
        bool invertStateChanged; // of the last one
    };
    using render::core::VolumeViewportProperties;
    const VoiRange start = *viewport.getProperties().voiRange;
    // Range and inversion together send one event. If the range changes, that event carries the
    // new inversion in invert and leaves invertStateChanged false; if the range is the same or
    // refused, as 5 to 5 is, the event is sent for the inversion with the flag true. The
    // suppressed VOI does take effect, so later steps start from 20 to 80.
    const std::vector<Step> steps = {
        {"new VOI", [&] { viewport.setVOI({10.0, 90.0}, false); }, 1, false},
        {"same VOI within 1e-6", [&] { viewport.setVOI({10.0 + 5e-7, 90.0}, false); }, 0, false},
        {"empty VOI", [&] { viewport.setVOI({90.0, 10.0}, false); }, 0, false},
        {"NaN VOI", [&] { viewport.setVOI({std::nan(""), 10.0}, false); }, 0, false},
        {"suppressed VOI", [&] { viewport.setVOI({20.0, 80.0}, true); }, 0, false},
        {"inversion", [&] { viewport.setInvert(true, false); }, 1, true},
        {"same inversion", [&] { viewport.setInvert(true, false); }, 0, false},
        {"properties: inversion only",
         [&] { viewport.setProperties(VolumeViewportProperties{std::nullopt, 1, false}, false); }, 1, true},
        {"properties: inversion and new VOI",
         [&] { viewport.setProperties(VolumeViewportProperties{VoiRange{0.0, 50.0}, 1, true}, false); }, 1, false},
        // The record also carries the VOI already shown: the inversion must still be announced.
        {"properties: inversion and unchanged VOI",
         [&] { viewport.setProperties(VolumeViewportProperties{VoiRange{0.0, 50.0}, 1, false}, false); }, 1, true},
        {"properties: inversion and refused VOI",
         [&] { viewport.setProperties(VolumeViewportProperties{VoiRange{5.0, 5.0}, 1, true}, false); }, 1, true},
        {"properties: nothing new",
         [&] { viewport.setProperties(VolumeViewportProperties{VoiRange{0.0, 50.0}, 1, true}, false); }, 0, false},
        {"properties suppressed",
         [&] { viewport.setProperties(VolumeViewportProperties{VoiRange{1.0, 60.0}, 2, false}, true); }, 0, false},
    };
    // Makes sure the first step is a real change; otherwise its expected event would never come.
    EXPECT_FALSE(start == (VoiRange{10.0, 90.0}));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        recorder.voi.clear();
        step.action();
        ASSERT_EQ(int(recorder.voi.size()), step.events);
        if (step.events > 0) {
            EXPECT_EQ(recorder.voi.back().invertStateChanged, step.invertStateChanged);
            // Shown and chosen inversion coincide here because this volume has no middle image
            // with a polarity of its own.
            EXPECT_EQ(recorder.voi.back().invert, viewport.isInverted());
            EXPECT_EQ(recorder.voi.back().range, *viewport.getProperties().voiRange);
            EXPECT_EQ(recorder.voi.back().viewportId, QStringLiteral("mpr-1-1"));
        }
    }
    const auto properties = viewport.getProperties();
    // The last step was suppressed, yet its values are in force: suppression holds back the event,
    // not the change.
    EXPECT_EQ(properties.voiRange, std::optional<VoiRange>(VoiRange{1.0, 60.0}));
    EXPECT_EQ(properties.voiLutFunction, 2);
    EXPECT_EQ(properties.invert, std::optional<bool>(false));
    EXPECT_FALSE(viewport.isInvertedDisplay());
}

// The image data must describe the volume's own geometry, not that of the plane shown, and its
// accessors follow the viewport when the volume changes.
TEST(VolumeViewportDisplay, ImageDataDescribesTheTrueGeometryAndReadsTheLiveVolume)
{
    VolumeShape shape{{4, 6, 8}, {0.5, 0.7, 3.0}, {10.0, -4.0, 2.0}, kCoronalAcquisition};
    shape.frameOfReferenceUID = QStringLiteral("1.2.840.99");
    Shown shown = show(shape);
    VolumeViewport& viewport = *shown.viewport;
    auto data = viewport.getImageData();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->dimensions, (std::array<int, 3>{4, 6, 8}));
    EXPECT_EQ(data->direction, kCoronalAcquisition);
    EXPECT_EQ(data->spacing, (Vec3{0.5, 0.7, 3.0}));
    EXPECT_EQ(data->origin, (Vec3{10.0, -4.0, 2.0}));
    EXPECT_EQ(data->frameOfReferenceUID, QStringLiteral("1.2.840.99"));
    EXPECT_EQ(data->modality, QStringLiteral("CT"));
    EXPECT_TRUE(data->hasPixelSpacing);
    // The last voxel of the 4 x 6 x 8 volume. Index 4 on the next line is one past the end of i
    // and gives nullopt.
    EXPECT_EQ(data->getScalarValue(3, 5, 7), std::optional<double>(3 + 50 + 700));
    EXPECT_EQ(data->getScalarValue(4, 0, 0), std::nullopt);
    // i adds 1 * 0.5 to x, k adds 3 * 3 to y, and j takes 2 * 0.7 from z: (10.5, 5, 0.6).
    const auto world = data->indexToWorld({1.0, 2.0, 3.0});
    ASSERT_TRUE(world.has_value());
    EXPECT_NEAR((*world)[0], 10.5, 1e-9);
    EXPECT_NEAR((*world)[1], 5.0, 1e-9);
    EXPECT_NEAR((*world)[2], 0.6, 1e-9);
    const auto index = viewport.worldToIndex(*world);
    ASSERT_TRUE(index.has_value());
    EXPECT_NEAR((*index)[2], 3.0, 1e-9);

    // The accessors read whatever the viewport shows when they are called.
    viewport.setVolumes({render::cache::VolumeInput{cacheVolume(VolumeShape{{2, 2, 2}})}});
    // Asked through the object obtained before the change, and answered from the new volume, whose
    // voxel (1, 1, 1) holds 1 + 10 + 100.
    EXPECT_EQ(data->getDimensions(), (std::array<int, 3>{2, 2, 2}));
    EXPECT_EQ(data->getScalarValue(1, 1, 1), std::optional<double>(111));
}

// The viewport must not depend on the cache entry after the volume has been set, since the cache
// may drop it while the picture is still on screen.
TEST(VolumeViewportDisplay, FrameOfReferenceOutlivesTheCacheEntry)
{
    VolumeShape shape;
    shape.frameOfReferenceUID = QStringLiteral("1.2.840.7");
    Shown shown = show(shape);
    EXPECT_EQ(shown.viewport->getFrameOfReferenceUID(), QStringLiteral("1.2.840.7"));
    render::cache::IImageVolumeCache::instance().removeVolume(shown.volumeId);
    ASSERT_FALSE(render::cache::IImageVolumeCache::instance().getVolume(shown.volumeId).has_value());
    EXPECT_EQ(shown.viewport->getFrameOfReferenceUID(), QStringLiteral("1.2.840.7"))
        << "the view still shows the volume";
    EXPECT_EQ(shown.viewport->getNumberOfSlices(), 4);
    // Clearing the id ends the link to the volume, and the frame of reference becomes empty with
    // it.
    shown.viewport->setVolumeId(QString());
    EXPECT_TRUE(shown.viewport->getFrameOfReferenceUID().isEmpty());
}

// Checks the timer behind cine playback, the stop at the last slice, the wrap to slice 0 and the
// stop when a volume is set.
TEST(VolumeViewportCine, PlaysStopsAndLoops)
{
    Shown shown = show(VolumeShape{{2, 2, 3}});
    VolumeViewport& viewport = *shown.viewport;
    // The timer is a child object of the viewport, so the test can read its interval and state
    // directly.
    auto* timer = viewport.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->timerType(), Qt::PreciseTimer);

    // A rate of 0 falls back to 50 ms, which is 20 frames a second. At 3000 frames a second the
    // interval would be a fraction of a millisecond, so it is held at 1 ms.
    viewport.play(0, true);
    EXPECT_TRUE(viewport.isPlaying());
    EXPECT_EQ(timer->interval(), 50);
    viewport.play(3000, true);
    EXPECT_EQ(timer->interval(), 1);
    // During playback a new rate reaches the timer at once.
    viewport.setPlaybackFps(0);
    EXPECT_EQ(timer->interval(), 50);
    viewport.pause();
    EXPECT_FALSE(viewport.isPlaying());
    EXPECT_FALSE(timer->isActive());
    viewport.setPlaybackFps(40);
    EXPECT_FALSE(timer->isActive()) << "changing the rate does not start playback";

    // Without loop: runs to the last slice and stops with a final report.
    Recorder recorder;
    recorder.attach(viewport);
    viewport.jumpToSliceIndex(0);
    recorder.clear();
    // The first tick moves on from the slice shown, so starting at 0 the events are 1 and 2, with
    // none for slice 0.
    viewport.play(500, false);
    ASSERT_TRUE(velmora::test::waitUntil([&] { return !viewport.isPlaying(); }, 5000));
    EXPECT_EQ(viewport.getSliceIndex(), 2);
    std::vector<int> shownSlices;
    for (const auto& e : recorder.newImages)
        shownSlices.push_back(e.imageIndex);
    EXPECT_EQ(shownSlices, (std::vector<int>{1, 2}));
    EXPECT_EQ(recorder.sliceStates.back(), std::make_pair(2, 3));

    // With loop: continues at slice 0.
    recorder.clear();
    viewport.play(500, true);
    // Waits for at least four because more ticks may arrive before pause(); for the same reason
    // only the first four are compared. Playback starts on the last slice, so the first event is
    // the wrap to 0.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return recorder.newImages.size() >= 4; }, 5000));
    viewport.pause();
    shownSlices.clear();
    for (const auto& e : recorder.newImages)
        shownSlices.push_back(e.imageIndex);
    EXPECT_EQ(std::vector<int>(shownSlices.begin(), shownSlices.begin() + 4), (std::vector<int>{0, 1, 2, 0}));

    // A new volume stops playback.
    viewport.play(20, true);
    viewport.setVolumes({render::cache::VolumeInput{shown.volumeId}});
    EXPECT_FALSE(viewport.isPlaying());
}

namespace {

// A Qt message handler is a plain function and cannot capture, so the target list is reached
// through this pointer. It is null except while a test is capturing.
QStringList* capturedLines = nullptr;

// Keeps debug lines only. Other messages are swallowed for as long as the handler is installed,
// since nothing is passed on to the previous one.
void captureMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (capturedLines && type == QtDebugMsg)
        capturedLines->append(text);
}

} // namespace

// Checks that each drawing path announces the image it shows, and that a thick slab also writes a
// timing line.
TEST(VolumeViewportRender, RenderAnnouncesTheImageAndTracesSlabTimes)
{
    // If the variable could not be set, the line counts below would fail for an unrelated reason,
    // so the test stops here.
    ASSERT_TRUE(kSlabTraceOn);
    VolumeShape shape{{3, 3, 4}, {1.0, 1.0, 2.0}};
    for (int k = 0; k < 4; ++k) {
        shape.imageIds.append(QStringLiteral("mprplane:render/%1").arg(k));
        setImagePosition(shape.imageIds.last(), {0.0, 0.0, 2.0 * k});
    }
    Shown shown = show(shape);
    VolumeViewport& viewport = *shown.viewport;
    Recorder recorder;
    recorder.attach(viewport);
    std::vector<render::events::ImageRenderedEvent> engineEvents;
    auto engineSubscription =
        RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [&](const auto& e) { engineEvents.push_back(e); });

    QStringList lines;
    // Set before the handler is installed and cleared after the old one is back, so the handler
    // does not lose lines or write to a list that is gone.
    capturedLines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    viewport.render(); // a plain slice: no trace
    viewport.setSlabThickness(3.0);
    viewport.render();
    viewport.refreshRenderWindow();
    // Two requests before the event loop runs are merged into one drawing, which processEvents()
    // carries out.
    viewport.requestRenderWindow();
    viewport.requestRenderWindow();
    QCoreApplication::processEvents();
    qInstallMessageHandler(previous);
    capturedLines = nullptr;

    ASSERT_EQ(recorder.rendered.size(), 4u) << "render, refresh and one coalesced request";
    EXPECT_EQ(engineEvents.size(), 4u);
    // Centre slice 2 (z = 4) is the one shown.
    EXPECT_EQ(recorder.rendered[0].imageId, shape.imageIds[2]);
    EXPECT_EQ(recorder.rendered[0].viewportId, QStringLiteral("mpr-1-1"));
    // One line fewer than there were renders, because the first was drawn without a slab.
    ASSERT_EQ(lines.size(), 3);
    // The thickness is written with three decimals and the time with two. The direct render has
    // its own wording; the refresh and the merged request share the queued one.
    const QRegularExpression direct(QStringLiteral(
        "^CROSSHAIRS_SLAB_TRACE 渲染 视口=mpr-1-1 厚层=3\\.000 VTK渲染耗时ms=\\d+\\.\\d\\d$"));
    const QRegularExpression queued(QStringLiteral(
        "^CROSSHAIRS_SLAB_TRACE 排队渲染 视口=mpr-1-1 厚层=3\\.000 VTK渲染耗时ms=\\d+\\.\\d\\d$"));
    EXPECT_TRUE(direct.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(queued.match(lines[1]).hasMatch()) << lines[1].toStdString();
    EXPECT_TRUE(queued.match(lines[2]).hasMatch()) << lines[2].toStdString();

    // A plane tilted off the slices has no source image.
    Camera tilted = *viewport.getCamera();
    // Tilted by about 17 degrees and slightly shorter than unit length, which setCamera corrects.
    // The render is still announced, but with an empty image id.
    tilted.viewPlaneNormal = {0.0, 0.3, -0.95};
    viewport.setCamera(tilted);
    recorder.rendered.clear();
    viewport.render();
    ASSERT_EQ(recorder.rendered.size(), 1u);
    EXPECT_TRUE(recorder.rendered[0].imageId.isEmpty());
}
