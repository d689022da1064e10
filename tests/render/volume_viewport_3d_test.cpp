/*
 * Checks a 3D volume viewport and its preset and surface mesh helpers by looking at the VTK
 * objects they leave behind. Fixture tests build a small image, put it in the process-wide volume
 * cache, hand its id to the viewport, and then read the actor, mapper, camera or surfaces that
 * result. Event handlers count renders and collect camera events, so a test can also tell whether
 * a call redrew or stayed silent. The cache outlives a single test, so each cached id has to be
 * recorded for removal at the end. Tests without the fixture cover number parsing, the preset
 * table, polygon walking and key building.
 */
#include "render/cache/iimage_volume_cache.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/volume_viewport_3d.h"
#include "render/core/volume_viewport_3d_presets.h"
#include "render/core/volume_viewport_3d_surface_mesh.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkColorTransferFunction.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkImageData.h>
#include <vtkPiecewiseFunction.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkPointData.h>
#include <vtkRenderer.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "support/future_wait.h"

using render::core::VolumeViewportPreset;
using render::polymorphicSegmentation::surface::SurfaceData;

namespace {

using Point2 = std::array<double, 2>;
using Point4 = std::array<double, 4>;

// VTK reports a colour node as six numbers: position, red, green, blue, midpoint and sharpness.
// The buffer must hold all six, but only the first four are kept for comparison. A null function
// gives an empty list, because the loop condition tests the pointer before asking for its size.
std::vector<Point4> colourNodes(vtkColorTransferFunction* function)
{
    std::vector<Point4> nodes;
    for (int i = 0; function && i < function->GetSize(); ++i) {
        double node[6];
        function->GetNodeValue(i, node);
        nodes.push_back({node[0], node[1], node[2], node[3]});
    }
    return nodes;
}

// An opacity node has four numbers: position, opacity, midpoint and sharpness. The last two are
// dropped. As with the colours, a null function reads as no nodes.
std::vector<Point2> opacityNodes(vtkPiecewiseFunction* function)
{
    std::vector<Point2> nodes;
    for (int i = 0; function && i < function->GetSize(); ++i) {
        double node[4];
        function->GetNodeValue(i, node);
        nodes.push_back({node[0], node[1]});
    }
    return nodes;
}

// N is deduced from the first argument, since a braced list in the second cannot take part in
// deduction; that is why callers can write the expected nodes as plain braces. The size check has
// to come first, because the loops index both lists by the expected length. If it fails, it leaves
// this helper but not the test that called it.
template <std::size_t N>
void expectNodes(const std::vector<std::array<double, N>>& actual, const std::vector<std::array<double, N>>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        for (std::size_t c = 0; c < N; ++c)
            EXPECT_NEAR(actual[i][c], expected[i][c], 1e-9) << "node " << i << " value " << c;
}

// A short volume of shorts: value = i + 10 j + 100 k.
vtkSmartPointer<vtkImageData> makeVolumeImage(std::array<int, 3> dims, std::array<double, 3> spacing,
                                              std::array<double, 3> origin)
{
    // Dimensions must be set before the scalars are allocated, as the allocation takes its size
    // from them.
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(dims[0], dims[1], dims[2]);
    image->SetSpacing(spacing.data());
    image->SetOrigin(origin.data());
    image->AllocateScalars(VTK_SHORT, 1);
    // VTK stores x fastest, then y, then z, so one running pointer is enough as long as i is the
    // innermost loop. Voxel (3, 4, 5) gets 3 + 40 + 500 = 543. Sizes must stay small enough for
    // the sum to fit a short; 64 x 32 x 16 peaks at 63 + 310 + 1500 = 1873.
    auto* voxels = static_cast<short*>(image->GetScalarPointer());
    for (int k = 0; k < dims[2]; ++k)
        for (int j = 0; j < dims[1]; ++j)
            for (int i = 0; i < dims[0]; ++i)
                *voxels++ = short(i + 10 * j + 100 * k);
    return image;
}

// Builds a cache record around the image and stores it under the id. It does not note the id for
// cleanup, so a fixture test that calls it directly must add the id to cachedIds itself.
render::cache::IImageVolume cacheVolume(const QString& id, vtkSmartPointer<vtkImageData> image)
{
    render::cache::IImageVolume volume;
    volume.volumeId = id;
    volume.imageData = image;
    int dims[3];
    image->GetDimensions(dims);
    volume.dimensions = {dims[0], dims[1], dims[2]};
    volume.frameOfReferenceUID = QStringLiteral("1.2.3.4");
    volume.modality = QStringLiteral("CT");
    // The scaling is marked as already applied, so the intercept is carried as information and
    // does not alter the voxels: the image data test reads 543 at (3, 4, 5) and also finds the
    // intercept of -1024 in the record.
    volume.prescale = render::cache::IImagePrescale{true, true, render::cache::IImagePrescaleParameters{
                                                                      QStringLiteral("CT"), 1.0, -1024.0, {}}};
    // Two bytes per short: a 4 x 5 x 6 image has 120 values and is entered as 240 bytes. Another
    // scalar type in makeVolumeImage would need another factor here.
    volume.sizeInBytes = image->GetPointData()->GetScalars()->GetNumberOfValues() * 2;
    render::cache::IImageVolumeCache::instance().putVolume(volume);
    return volume;
}

// Keeps the order of the ids, which matters because the viewport looks at the first one. An empty
// string stays in the list as an entry with an empty id.
QList<render::cache::VolumeInput> inputs(std::initializer_list<const char*> ids)
{
    QList<render::cache::VolumeInput> list;
    for (const char* id : ids)
        list.append({QString::fromLatin1(id)});
    return list;
}

// The renderer's actors (surfaces), not counting volumes.
int actorCount(vtkRenderer* renderer)
{
    return renderer->GetActors()->GetNumberOfItems();
}

// A tetrahedron with four points and four triangles. The polygon list is flat: a count, then that
// many point indices, so "3, 0, 1, 2" is one triangle. The offset shifts the shape along x only,
// which lets a test recognise a new mesh by its lower x bound.
SurfaceData triangleSurface(int segmentIndex, float offset = 0.0f)
{
    SurfaceData surface;
    surface.segmentIndex = segmentIndex;
    surface.points = {offset, 0, 0, offset + 1, 0, 0, offset, 1, 0, offset, 0, 1};
    surface.polys = {3, 0, 1, 2, 3, 0, 1, 3, 3, 0, 2, 3, 3, 1, 2, 3};
    return surface;
}

// Gives each test a fresh viewport, with counters for what it announces. The counters run on
// through the whole test, so a test that asks about one call takes the count before it or clears
// the camera events first.
class VolumeViewport3DTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        viewport = std::make_unique<VolumeViewport3D>(QStringLiteral("standalone-volume-3d-1"), nullptr);
        viewport->resize(400, 300);
        // Besides counting, the handler checks each render event of each fixture test: it must
        // name this viewport and carry no image id, since a volume view does not show one single
        // image. Both handlers capture the fixture, which outlives the viewport destroyed in
        // TearDown.
        renderedSubscription = viewport->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
            [this](const render::events::ImageRenderedEvent& event) {
                ++renders;
                EXPECT_EQ(event.viewportId, QStringLiteral("standalone-volume-3d-1"));
                EXPECT_TRUE(event.imageId.isEmpty());
            });
        cameraSubscription = viewport->eventTarget().addEventListener<render::events::CameraModifiedEvent>(
            [this](const render::events::CameraModifiedEvent& event) { cameraEvents.push_back(event); });
    }

    void TearDown() override
    {
        // The viewport goes first, so the volume it draws is still cached while it is being
        // destroyed. Removing the ids afterwards matters because several tests reuse "vol:a" with
        // different sizes in the same shared cache.
        viewport.reset();
        render::cache::IImageVolumeCache::instance().removeVolumes(cachedIds);
    }

    // The volume has to be cached before setVolumes runs, because the viewport receives only the
    // id and finds the image through the cache. The id is also noted for TearDown.
    void showVolume(const QString& id, vtkSmartPointer<vtkImageData> image)
    {
        cacheVolume(id, image);
        cachedIds.append(id);
        viewport->setVolumes({{id}});
    }

    // The three spacings differ, yet add up to 3.0, so the mean is 1.0 and the expected sample
    // distance is a round 0.5.
    void showDefaultVolume() { showVolume(QStringLiteral("vol:a"), makeVolumeImage({4, 5, 6}, {0.5, 0.7, 1.8}, {-10, 20, 5})); }

    std::unique_ptr<VolumeViewport3D> viewport;
    QList<QString> cachedIds;
    int renders = 0;
    std::vector<render::events::CameraModifiedEvent> cameraEvents;
    render::events::RenderEventTarget::Subscription renderedSubscription;
    render::events::RenderEventTarget::Subscription cameraSubscription;
};

// ---- presets ----

TEST(VolumeViewportPresetNumbers, ReadsNumbersUpToTheFirstTokenThatIsNotOne)
{
    struct Case {
        const char* text;
        std::vector<double> expected;
    };
    // Parsing stops at the first token that does not start as a number, and a token with a numeric
    // start still gives that part before the stop: "2 12abc 5" yields 2 and 12 but not 5. A comma
    // ends a number as well, so "1,5 2" yields just 1. Tabs, line breaks and repeated blanks
    // separate tokens like a single blank.
    const Case cases[] = {
        {"4 0 1 255 1", {4, 0, 1, 255, 1}},
        {"", {}},
        {"   ", {}},
        {"3 7 x 9", {3, 7}},
        {"2 12abc 5", {2, 12}},
        {"3\t-900.0\n0.0374849  985.12 ", {3, -900.0, 0.0374849, 985.12}},
        {"x 1 2", {}},
        {"1,5 2", {1}},
    };
    for (const auto& c : cases) {
        const auto numbers = render::core::parsePresetNumbers(QString::fromUtf8(c.text));
        // The sizes must match before the values are compared by index. A mismatch ends the whole
        // test, so later cases are then not tried.
        ASSERT_EQ(numbers.size(), c.expected.size()) << c.text;
        for (std::size_t i = 0; i < numbers.size(); ++i)
            EXPECT_DOUBLE_EQ(numbers[i], c.expected[i]) << c.text;
    }
}

TEST(VolumeViewportPresets, TableHasTheTwentySixNamesInOrder)
{
    // List equality also compares the order, so adding, renaming or moving a preset in the table
    // requires the same change here.
    const QStringList expected = {
        "CT-AAA", "CT-AAA2", "CT-Bone", "CT-Bones", "CT-Cardiac", "CT-Cardiac2", "CT-Cardiac3",
        "CT-Chest-Contrast-Enhanced", "CT-Chest-Vessels", "CT-Coronary-Arteries", "CT-Coronary-Arteries-2",
        "CT-Coronary-Arteries-3", "CT-Cropped-Volume-Bone", "CT-Fat", "CT-Liver-Vasculature", "CT-Lung", "CT-MIP",
        "CT-Muscle", "CT-Pulmonary-Arteries", "CT-Soft-Tissue", "CT-Air", "MR-Angio", "MR-Default", "MR-MIP",
        "MR-T2-Brain", "DTI-FA-Brain"};
    EXPECT_EQ(VolumeViewport3D::availablePresetNames(), expected);
}

TEST(VolumeViewportPresets, EveryListCountMatchesItsNumbersAndPointsAreWhole)
{
    for (const auto& preset : render::core::viewportPresets()) {
        // The first number in a list says how many numbers follow it. In "4 0 1 255 1" the 4
        // stands before two points, (0, 1) and (255, 1).
        for (const QString* list : {&preset.colorTransfer, &preset.scalarOpacity, &preset.gradientOpacity}) {
            const auto numbers = render::core::parsePresetNumbers(*list);
            ASSERT_FALSE(numbers.empty()) << preset.name.toStdString();
            // Every text is read to its end: no token stops the parse early.
            EXPECT_EQ(std::size_t(numbers[0]), numbers.size() - 1) << preset.name.toStdString();
        }
        // After the count, colours come in groups of four (position, red, green, blue) and
        // opacities in pairs (position, opacity). A remainder would mean that a point has been cut
        // off.
        EXPECT_EQ((render::core::parsePresetNumbers(preset.colorTransfer).size() - 1) % 4, 0u)
            << preset.name.toStdString();
        EXPECT_EQ((render::core::parsePresetNumbers(preset.scalarOpacity).size() - 1) % 2, 0u)
            << preset.name.toStdString();
        EXPECT_EQ(preset.interpolation, QStringLiteral("1"));
    }
}

TEST(VolumeViewportPresets, SixPresetsSwitchShadingOff)
{
    const QStringList unshaded = {"CT-Coronary-Arteries", "CT-Cropped-Volume-Bone", "CT-Fat",
                                  "CT-Liver-Vasculature", "CT-Soft-Tissue", "MR-MIP"};
    for (const auto& preset : render::core::viewportPresets()) {
        auto volume = vtkSmartPointer<vtkVolume>::New();
        // Shading starts at the opposite of the expected result. A preset that left the switch
        // alone would therefore fail, whichever way it is meant to end.
        volume->GetProperty()->SetShade(0, unshaded.contains(preset.name) ? 1 : 0);
        render::core::applyPresetToVolumeActor(volume, preset);
        EXPECT_EQ(volume->GetProperty()->GetShade(0), unshaded.contains(preset.name) ? 0 : 1)
            << preset.name.toStdString();
    }
}

TEST(VolumeViewportPresets, ShortListsLeaveFunctionsEmptyOrThePropertyUnchanged)
{
    auto volume = vtkSmartPointer<vtkVolume>::New();
    vtkVolumeProperty* property = volume->GetProperty();
    property->SetShade(0, 0);
    property->SetAmbient(0, 0.7);
    // VTK raises the modification time when a setter changes something, so comparing it later
    // catches a change to any setting of the property, not just to the two read back below.
    const auto before = property->GetMTime();

    // Fewer than one colour point: nothing at all changes.
    VolumeViewportPreset noColour{"x", "3 0 1 1", "4 0 0 1 1", "4 0 1 255 1", "1", "1", "0.1", "0.9", "0.2", "10"};
    // The colour list holds three numbers after its count, one short of a point. That alone must
    // stop the whole preset, even though its opacity lists and lighting texts are usable.
    render::core::applyPresetToVolumeActor(volume, noColour);
    EXPECT_EQ(property->GetMTime(), before);
    EXPECT_EQ(property->GetShade(0), 0);
    EXPECT_DOUBLE_EQ(property->GetAmbient(0), 0.7);

    // One colour point with a trailing partial group; one opacity number; three gradient numbers;
    // lighting texts that are not numbers.
    VolumeViewportPreset shortLists{"y", "7 5 0.1 0.2 0.3 9 9 9", "1 5", "3 0 1 255", "0", "2", "abc", "", "1x", "10"};
    // Seven colour numbers make one full group, (5, 0.1, 0.2, 0.3), and the remaining three 9s are
    // dropped. The opacity lists are treated more strictly: one number, or three, gives no points
    // at all, so not even (0, 1) survives from "0 1 255".
    render::core::applyPresetToVolumeActor(volume, shortLists);
    expectNodes(colourNodes(property->GetRGBTransferFunction(0)), {{5, 0.1, 0.2, 0.3}});
    // When no opacity function has been set, VTK supplies a default one that has points. An empty
    // list here therefore shows that an empty function was really installed.
    EXPECT_TRUE(opacityNodes(property->GetScalarOpacity(0)).empty());
    EXPECT_TRUE(opacityNodes(property->GetGradientOpacity(0)).empty());
    EXPECT_EQ(property->GetShade(0), 0); // "2" is not "1"
    // A lighting text must be a number as a whole, otherwise it counts as 0. So "1x" gives 0,
    // unlike the list parser, which would take the 1 from it.
    EXPECT_DOUBLE_EQ(property->GetAmbient(0), 0.0);
    EXPECT_DOUBLE_EQ(property->GetDiffuse(0), 0.0);
    EXPECT_DOUBLE_EQ(property->GetSpecular(0), 0.0);
    EXPECT_DOUBLE_EQ(property->GetSpecularPower(0), 10.0);
    // Interpolation "0" keeps what the property had (nearest by default).
    EXPECT_EQ(property->GetInterpolationType(), VTK_NEAREST_INTERPOLATION);

    render::core::applyPresetToVolumeActor(nullptr, shortLists); // no crash
}

TEST_F(VolumeViewport3DTest, NewVolumeStartsWithCtAaa)
{
    showDefaultVolume();
    ASSERT_NE(viewport->volumeActor(), nullptr);
    vtkVolumeProperty* property = viewport->volumeActor()->GetProperty();

    expectNodes(colourNodes(property->GetRGBTransferFunction(0)),
                {{-3024, 0, 0, 0},
                 {143.556, 0.615686, 0.356863, 0.184314},
                 {166.222, 0.882353, 0.603922, 0.290196},
                 {214.389, 1, 1, 1},
                 {419.736, 1, 0.937033, 0.954531},
                 {3071, 0.827451, 0.658824, 1}});
    expectNodes(opacityNodes(property->GetScalarOpacity(0)), {{-3024, 0},
                                                              {143.556, 0},
                                                              {166.222, 0.686275},
                                                              {214.389, 0.696078},
                                                              {419.736, 0.833333},
                                                              {3071, 0.803922}});
    expectNodes(opacityNodes(property->GetGradientOpacity(0)), {{0, 1}, {255, 1}});
    // Gradient opacity stays switched on although the curve above is flat at 1 and so does not
    // weaken anything.
    EXPECT_EQ(property->GetDisableGradientOpacity(0), 0);
    EXPECT_EQ(property->GetIndependentComponents(), 1);
    EXPECT_EQ(property->GetInterpolationType(), VTK_LINEAR_INTERPOLATION);
    EXPECT_EQ(property->GetShade(0), 1);
    EXPECT_DOUBLE_EQ(property->GetAmbient(0), 0.1);
    EXPECT_DOUBLE_EQ(property->GetDiffuse(0), 0.9);
    EXPECT_DOUBLE_EQ(property->GetSpecular(0), 0.2);
    EXPECT_DOUBLE_EQ(property->GetSpecularPower(0), 10.0);
    // Half the mean spacing (0.5 + 0.7 + 1.8) / 6.
    EXPECT_NEAR(property->GetScalarOpacityUnitDistance(0), 0.5, 1e-12);

    // Automatic adjustment must be off, or VTK could replace the distance set here with its own
    // choice while rendering. The tolerance is wider than for the property because the mapper
    // stores the distance as a float.
    vtkGPUVolumeRayCastMapper* mapper = viewport->volumeMapper();
    ASSERT_NE(mapper, nullptr);
    EXPECT_EQ(mapper->GetAutoAdjustSampleDistances(), 0);
    EXPECT_NEAR(mapper->GetSampleDistance(), 0.5, 1e-6);
    EXPECT_EQ(mapper->GetBlendMode(), vtkVolumeMapper::COMPOSITE_BLEND);
    // The cached voxels themselves, not a copy.
    EXPECT_EQ(mapper->GetInput(),
              render::cache::IImageVolumeCache::instance().getVolume(QStringLiteral("vol:a"))->imageData.Get());
}

TEST_F(VolumeViewport3DTest, CtFatUsesTwoGradientPointsAndNoShading)
{
    showDefaultVolume();
    // Showing the volume may already have rendered, so the count is taken here. On the GUI thread
    // the preset takes effect before the call returns and causes exactly one render.
    const int rendersBefore = renders;
    viewport->setPreset(QStringLiteral("CT-Fat"));
    EXPECT_EQ(renders, rendersBefore + 1);
    vtkVolumeProperty* property = viewport->volumeActor()->GetProperty();
    expectNodes(opacityNodes(property->GetGradientOpacity(0)), {{0, 1}, {985.12, 1}});
    EXPECT_EQ(property->GetShade(0), 0);
    EXPECT_EQ(colourNodes(property->GetRGBTransferFunction(0)).size(), 9u);
    // Only a narrow band is visible: opacity rises from 0 at -100 to 0.15 at -99, holds until -60
    // and is back at 0 by -59.
    expectNodes(opacityNodes(property->GetScalarOpacity(0)),
                {{-1000, 0}, {-100, 0}, {-99, 0.15}, {-60, 0.15}, {-59, 0}, {101.2, 0}, {952, 0}});
    EXPECT_DOUBLE_EQ(property->GetAmbient(0), 0.2);
    EXPECT_DOUBLE_EQ(property->GetSpecularPower(0), 1.0);
}

TEST_F(VolumeViewport3DTest, UnknownPresetNamesChangeNothingAndDoNotRender)
{
    showDefaultVolume();
    // Starting from a preset other than the default matters: if an unknown name fell back to
    // CT-AAA, shading would switch on and the gradient function would change, and both are checked
    // below.
    viewport->setPreset(QStringLiteral("CT-Fat"));
    vtkVolumeProperty* property = viewport->volumeActor()->GetProperty();
    vtkPiecewiseFunction* gradient = property->GetGradientOpacity(0);
    const int rendersBefore = renders;
    // Names must match exactly. The four cases cover wrong case, an empty name, a trailing blank
    // and a mere beginning of a name.
    for (const char* name : {"ct-aaa", "", "CT-AAA ", "CT"}) {
        viewport->setPreset(QString::fromLatin1(name));
        EXPECT_EQ(property->GetGradientOpacity(0), gradient) << name;
    }
    EXPECT_EQ(renders, rendersBefore);
    EXPECT_EQ(property->GetShade(0), 0);
}

TEST_F(VolumeViewport3DTest, PresetFromAWorkerThreadTakesEffectOnTheGuiThread)
{
    showDefaultVolume();
    vtkVolumeProperty* property = viewport->volumeActor()->GetProperty();
    VolumeViewport3D* target = viewport.get();
    QThread* callerThread = nullptr;
    // A thread of its own: a pool task may be run by the waiting thread itself.
    std::thread worker([target, &callerThread] {
        callerThread = QThread::currentThread();
        target->setPreset(QStringLiteral("CT-Fat"));
    });
    // Joining does not process Qt events, so the queued call cannot have run by the time of the
    // shading check that follows. The join also makes it safe to read callerThread, which the
    // worker wrote.
    worker.join();
    EXPECT_NE(callerThread, QThread::currentThread());
    // Not yet: the call is queued.
    EXPECT_EQ(property->GetShade(0), 1);
    // The queued call runs once the GUI thread handles its events, so the test has to wait here.
    // Shading dropping to 0 is the sign that CT-Fat has arrived.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return property->GetShade(0) == 0; }, 5000));
    expectNodes(opacityNodes(property->GetGradientOpacity(0)), {{0, 1}, {985.12, 1}});
}

TEST_F(VolumeViewport3DTest, ANewVolumeReturnsToTheDefaultPreset)
{
    showDefaultVolume();
    viewport->setPreset(QStringLiteral("CT-Fat"));
    showVolume(QStringLiteral("vol:b"), makeVolumeImage({3, 3, 3}, {1, 1, 1}, {0, 0, 0}));
    // The property is fetched after the switch, not kept from before, since the new volume may
    // come with a new actor. With a spacing of 1 on each axis the unit distance is 3 / 6 = 0.5.
    vtkVolumeProperty* property = viewport->volumeActor()->GetProperty();
    EXPECT_EQ(property->GetShade(0), 1);
    expectNodes(opacityNodes(property->GetGradientOpacity(0)), {{0, 1}, {255, 1}});
    EXPECT_NEAR(property->GetScalarOpacityUnitDistance(0), 0.5, 1e-12);
}

// ---- volumes, cameras and image data ----

TEST_F(VolumeViewport3DTest, ShowsOnlyTheFirstCachedVolumeAndKeepsItOnAMiss)
{
    // An empty list and a list with an empty id both leave the viewport without a volume. In that
    // state it reports 0 slices and index -1; once a volume is shown, these become 1 and 0.
    viewport->setVolumes({});
    viewport->setVolumes(inputs({""}));
    EXPECT_TRUE(viewport->getViewReferenceId().isEmpty());
    EXPECT_FALSE(viewport->getImageData().has_value());
    EXPECT_EQ(viewport->getNumberOfSlices(), 0);
    EXPECT_EQ(viewport->getCurrentImageIdIndex(), -1);
    EXPECT_EQ(viewport->volumeActor(), nullptr);

    cacheVolume(QStringLiteral("vol:first"), makeVolumeImage({2, 2, 2}, {1, 1, 1}, {0, 0, 0}));
    cacheVolume(QStringLiteral("vol:second"), makeVolumeImage({3, 3, 3}, {1, 1, 1}, {0, 0, 0}));
    // These volumes were cached directly, so their ids must be added by hand for TearDown.
    cachedIds << QStringLiteral("vol:first") << QStringLiteral("vol:second");
    viewport->setVolumes(inputs({"vol:first", "vol:second"}));
    EXPECT_EQ(viewport->getViewReferenceId(), QStringLiteral("volumeId:vol:first"));
    EXPECT_EQ(viewport->getFrameOfReferenceUID(), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(viewport->getImageData()->dimensions, (std::array<int, 3>{2, 2, 2}));
    EXPECT_EQ(viewport->getNumberOfSlices(), 1);
    EXPECT_EQ(viewport->getCurrentImageIdIndex(), 0);
    EXPECT_TRUE(viewport->getCurrentImageId().isEmpty());

    vtkVolume* actor = viewport->volumeActor();
    // Only the first id is looked up. The second one is cached, but the viewport does not fall
    // through to it; it keeps the old volume and even the same actor.
    viewport->setVolumes(inputs({"vol:missing", "vol:second"}));
    EXPECT_EQ(viewport->volumeId(), QStringLiteral("vol:first"));
    EXPECT_EQ(viewport->volumeActor(), actor);
    EXPECT_EQ(viewport->getImageData()->dimensions, (std::array<int, 3>{2, 2, 2}));
}

TEST_F(VolumeViewport3DTest, ImageDataReadsTheShownVolume)
{
    showVolume(QStringLiteral("vol:a"), makeVolumeImage({4, 5, 6}, {0.5, 0.7, 1.8}, {-10, 20, 5}));
    const auto data = viewport->getImageData();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->spacing, (std::array<double, 3>{0.5, 0.7, 1.8}));
    EXPECT_EQ(data->origin, (std::array<double, 3>{-10, 20, 5}));
    EXPECT_EQ(data->modality, QStringLiteral("CT"));
    EXPECT_EQ(data->frameOfReferenceUID, QStringLiteral("1.2.3.4"));
    EXPECT_TRUE(data->hasPixelSpacing);
    ASSERT_TRUE(data->scaling.has_value());
    EXPECT_TRUE(data->scaling->applied);
    ASSERT_TRUE(data->scaling->parameters.has_value());
    EXPECT_DOUBLE_EQ(data->scaling->parameters->rescaleIntercept, -1024.0);

    EXPECT_EQ(data->getScalarValue(3, 4, 5), std::optional<double>(3 + 40 + 500));
    // Valid indices run from 0 to size - 1 on each axis. The cases try one step below x and one
    // step past the end of x, y and z in the 4 x 5 x 6 volume; each gives no value instead of
    // reading outside the voxels.
    EXPECT_FALSE(data->getScalarValue(-1, 0, 0).has_value());
    EXPECT_FALSE(data->getScalarValue(4, 0, 0).has_value());
    EXPECT_FALSE(data->getScalarValue(0, 5, 0).has_value());
    EXPECT_FALSE(data->getScalarValue(0, 0, 6).has_value());

    const auto world = viewport->indexToWorld({2, 1, 1});
    ASSERT_TRUE(world.has_value());
    // World position is origin plus index times spacing: -10 + 2 * 0.5 = -9, 20 + 1 * 0.7 = 20.7
    // and 5 + 1 * 1.8 = 6.8. Converting back must return the starting index.
    EXPECT_NEAR((*world)[0], -9.0, 1e-9);
    EXPECT_NEAR((*world)[1], 20.7, 1e-9);
    EXPECT_NEAR((*world)[2], 6.8, 1e-9);
    const auto index = viewport->worldToIndex(*world);
    ASSERT_TRUE(index.has_value());
    EXPECT_NEAR((*index)[0], 2.0, 1e-9);
    EXPECT_NEAR((*index)[2], 1.0, 1e-9);
    // A canvas point has no single world position in this view, so there is no result even while a
    // volume is shown.
    EXPECT_FALSE(viewport->canvasToWorld(QPointF(10, 10)).has_value());

    // The accessors follow the viewport's volume, not the moment the record was made.
    showVolume(QStringLiteral("vol:b"), makeVolumeImage({2, 2, 2}, {1, 1, 1}, {0, 0, 0}));
    // The record was taken while "vol:a" was shown, yet it now answers for "vol:b". Voxel (3, 4,
    // 5) lies outside the 2 x 2 x 2 volume and therefore has no value any more.
    EXPECT_EQ(data->getDimensions(), (std::array<int, 3>{2, 2, 2}));
    EXPECT_FALSE(data->getScalarValue(3, 4, 5).has_value());
}

TEST_F(VolumeViewport3DTest, DirectionCamerasLookAtTheNamedSide)
{
    // 40 x 30 x 20 voxels of 1 mm from (0, 0, 0): the centre is (19.5, 14.5, 9.5).
    showVolume(QStringLiteral("vol:a"), makeVolumeImage({40, 30, 20}, {1, 1, 1}, {0, 0, 0}));
    struct Case {
        const char* name;
        std::array<double, 3> normal;
        std::array<double, 3> up;
    };
    // The normal points from the focal point towards the camera. "Anterior" thus places the camera
    // on the -y side, looking along +y with z upwards.
    const Case cases[] = {
        {"Anterior", {0, -1, 0}, {0, 0, 1}}, {"Posterior", {0, 1, 0}, {0, 0, 1}},
        {"Left", {1, 0, 0}, {0, 0, 1}},     {"Right", {-1, 0, 0}, {0, 0, 1}},
        {"Superior", {0, 0, 1}, {0, -1, 0}}, {"Inferior", {0, 0, -1}, {0, 1, 0}},
    };
    // The camera stands one box diagonal away from the centre, measured between the outermost
    // voxel centres: 39, 29 and 19 mm, which gives about 52.2 mm.
    const double distance = std::sqrt(39.0 * 39 + 29 * 29 + 19 * 19);
    for (const auto& c : cases) {
        // Cleared on each pass so that the size check counts the events of this one direction
        // change.
        cameraEvents.clear();
        viewport->setViewDirection(QString::fromLatin1(c.name));
        ASSERT_EQ(cameraEvents.size(), 1u) << c.name;
        const auto camera = *viewport->getCamera();
        EXPECT_EQ(camera.viewPlaneNormal, c.normal) << c.name;
        EXPECT_EQ(camera.viewUp, c.up) << c.name;
        EXPECT_EQ(camera.focalPoint, (std::array<double, 3>{19.5, 14.5, 9.5})) << c.name;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(camera.position[i], camera.focalPoint[i] + distance * c.normal[i], 1e-9) << c.name;
        EXPECT_TRUE(camera.parallelProjection);
        EXPECT_TRUE(render::core::sameCamera(cameraEvents[0].camera, camera));
        // A direction change also renews the initial camera, which is what zoom and reset refer
        // to.
        EXPECT_TRUE(render::core::sameCamera(*viewport->getInitialCamera(), camera));

        // VTK's camera follows: the projection direction is the reverse of the normal.
        vtkCamera* vtkCam = viewport->renderer()->GetActiveCamera();
        const double* projection = vtkCam->GetDirectionOfProjection();
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(projection[i], -c.normal[i], 1e-9) << c.name;
        EXPECT_NEAR(vtkCam->GetParallelScale(), camera.parallelScale, 1e-9);
    }
}

TEST_F(VolumeViewport3DTest, WrongCaseDirectionChangesNothingAndAnEarlyDirectionIsKept)
{
    // With no volume there is no box to aim a camera at, so the direction is only stored. It takes
    // effect when the volume is shown below, where the normal comes out as (1, 0, 0) for "Left".
    viewport->setViewDirection(QStringLiteral("Left"));
    EXPECT_EQ(viewport->viewDirection(), VolumeViewport3DViewDirection::Left);
    EXPECT_TRUE(cameraEvents.empty()); // no volume: stored only
    // Direction names are case-sensitive. A wrong case or an empty name must leave the stored
    // "Left" in place, not fall back to a default.
    viewport->setViewDirection(QStringLiteral("superior"));
    viewport->setViewDirection(QStringLiteral(""));
    EXPECT_EQ(viewport->viewDirection(), VolumeViewport3DViewDirection::Left);

    showVolume(QStringLiteral("vol:a"), makeVolumeImage({4, 4, 4}, {1, 1, 1}, {0, 0, 0}));
    EXPECT_EQ(viewport->getCamera()->viewPlaneNormal, (std::array<double, 3>{1, 0, 0}));
    EXPECT_TRUE(cameraEvents.empty()); // the rebuild sends no camera event
    EXPECT_EQ(VolumeViewport3D::availableViewDirectionNames(),
              (QStringList{"Anterior", "Posterior", "Left", "Right", "Superior", "Inferior"}));
}

TEST_F(VolumeViewport3DTest, ParallelScaleFitsTheBoxToTheWidgetsAspect)
{
    // 64 x 32 x 16 voxels of 2 x 1 x 3 mm: seen from the front the box is 128 mm wide and 48 mm high.
    showVolume(QStringLiteral("vol:a"), makeVolumeImage({64, 32, 16}, {2, 1, 3}, {0, 0, 0}));
    // The expected value is a VTK parallel scale, which is half the visible height in world units.
    // A width therefore has to be halved and divided by the aspect ratio before it can be compared
    // with the half height.
    struct Case {
        int width;
        int height;
        double expected;
    };
    // halfHeight = (48 - 1) / 2 = 23.5; widthTerm = 128 - 2 = 126, divided by the aspect.
    const Case cases[] = {
        {400, 400, 1.08 * 63.0},           // square: the width decides
        {800, 200, 1.08 * 23.5},           // wide: the height decides
        {200, 400, 1.08 * 126.0},          // tall: the width decides twice as much
    };
    // Worked through: at 400 x 400 the width needs 126 / 2 = 63, more than 23.5. At 800 x 200 the
    // aspect is 4, so it needs only 15.75 and the height wins. At 200 x 400 the aspect is 0.5 and
    // the width needs 126. The factor 1.08 then leaves a margin around the box.
    for (const auto& c : cases) {
        viewport->resize(c.width, c.height);
        // The direction is set again after the resize so that the camera is computed for the new
        // widget size.
        viewport->setViewDirection(QStringLiteral("Anterior"));
        EXPECT_NEAR(viewport->defaultCameraParallelScale(), c.expected, 1e-9) << c.width << "x" << c.height;
        EXPECT_NEAR(viewport->getCamera()->parallelScale, c.expected, 1e-9);
    }
}

TEST_F(VolumeViewport3DTest, SingleVoxelVolumeKeepsAUnitDistance)
{
    // With one voxel the distance between the outermost centres is 0 on each axis. Without a
    // minimum, the camera would sit on its own focal point and have no viewing direction.
    showVolume(QStringLiteral("vol:a"), makeVolumeImage({1, 1, 1}, {1, 1, 1}, {5, 6, 7}));
    const auto camera = *viewport->getCamera();
    EXPECT_EQ(camera.focalPoint, (std::array<double, 3>{5, 6, 7}));
    EXPECT_EQ(camera.position, (std::array<double, 3>{5, 5, 7})); // Anterior: one unit towards -y
    EXPECT_GE(camera.parallelScale, 1.0);
}

TEST_F(VolumeViewport3DTest, SetCameraStoresAppliesAndAnnouncesEvenWithoutVolume)
{
    render::core::Camera camera;
    // A parallel scale of 0 would show nothing, so the viewport raises it to 1e-6 when it stores
    // the camera.
    camera.parallelScale = 0.0;
    camera.focalPoint = {1, 2, 3};
    viewport->setCamera(camera);
    ASSERT_EQ(cameraEvents.size(), 1u);
    EXPECT_DOUBLE_EQ(viewport->getCamera()->parallelScale, 1e-6);
    // Without a volume the camera is stored and announced, but nothing is rendered.
    EXPECT_EQ(renders, 0);

    showVolume(QStringLiteral("vol:a"), makeVolumeImage({4, 4, 4}, {1, 1, 1}, {0, 0, 0}));
    const int rendersBefore = renders;
    camera.parallelScale = 12.0;
    camera.viewPlaneNormal = {0, 0, 1};
    camera.viewUp = {0, 1, 0};
    camera.position = {1, 2, 50};
    viewport->setCamera(camera);
    EXPECT_EQ(renders, rendersBefore + 1);
    EXPECT_NEAR(viewport->renderer()->GetActiveCamera()->GetParallelScale(), 12.0, 1e-12);
    // Zoom measures against the direction camera of the volume.
    viewport->setZoom(2.0, false);
    // The scale set by hand was 12, but zoom 2 halves the scale of the initial camera instead.
    // That camera still comes from the volume, because setCamera does not replace it.
    EXPECT_NEAR(viewport->getCamera()->parallelScale, viewport->getInitialCamera()->parallelScale / 2.0, 1e-9);
    viewport->resetCamera();
    EXPECT_TRUE(render::core::sameCamera(*viewport->getCamera(), *viewport->getInitialCamera()));
}

TEST_F(VolumeViewport3DTest, MainVolumeVisibilityIsNotRememberedForTheNextVolume)
{
    viewport->setMainVolumeVisible(false); // no actor: nothing
    showDefaultVolume();
    viewport->setMainVolumeVisible(false);
    EXPECT_EQ(viewport->volumeActor()->GetVisibility(), 0);
    // Hiding acts on the current actor only. The next volume starts visible, whatever was done to
    // the one before.
    showVolume(QStringLiteral("vol:b"), makeVolumeImage({2, 2, 2}, {1, 1, 1}, {0, 0, 0}));
    EXPECT_EQ(viewport->volumeActor()->GetVisibility(), 1);
}

// ---- surfaces ----

TEST(VolumeViewport3DSurfaceMesh, PolygonWalkKeepsWholeTrianglesWithKnownPoints)
{
    using Triangles = std::vector<std::array<vtkIdType, 3>>;
    struct Case {
        const char* what;
        QList<int> polys;
        vtkIdType pointCount;
        Triangles expected;
    };
    // The walk reads a count, then steps over that many indices. It keeps a polygon only if the
    // count is 3 and each index lies between 0 and pointCount - 1. In the quad case it passes 4
    // and its four indices, then keeps (0, 2, 3). Counts of zero or less use up just their own
    // entry. A count that runs past the end stops the walk, and the largest int must do so without
    // overflowing the position.
    const Case cases[] = {
        {"one triangle", {3, 0, 1, 2}, 3, {{0, 1, 2}}},
        {"quad skipped", {4, 0, 1, 2, 3, 3, 0, 2, 3}, 4, {{0, 2, 3}}},
        {"cut short", {3, 0, 1}, 3, {}},
        {"trailing partial polygon", {3, 0, 1, 2, 3, 1}, 3, {{0, 1, 2}}},
        {"segment skipped", {2, 0, 1, 3, 2, 1, 0}, 3, {{2, 1, 0}}},
        {"negative count counts as 0", {-5, 3, 0, 1, 2}, 3, {{0, 1, 2}}},
        {"zero count", {0, 3, 1, 2, 0}, 3, {{1, 2, 0}}},
        {"index past the points", {3, 0, 1, 3, 3, 0, 1, 2}, 3, {{0, 1, 2}}},
        {"negative index", {3, -1, 1, 2}, 3, {}},
        {"no points", {3, 0, 0, 0}, 0, {}},
        {"empty", {}, 3, {}},
        {"huge count", {2147483647, 3, 0, 1, 2}, 3, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render::core::surfaceTriangles(c.polys, c.pointCount), c.expected) << c.what;
}

TEST(VolumeViewport3DSurfaceMesh, MeshCarriesPointsTrianglesAndNormals)
{
    const SurfaceData surface = triangleSurface(1);
    // The twelve coordinates of four points grow to fourteen. The two extra values do not fill a
    // point, so the mesh still has four.
    QList<float> points = surface.points;
    points << 9.0f << 9.0f; // a partial point is ignored
    const auto mesh = render::core::buildSurfaceMesh(points, surface.polys);
    EXPECT_EQ(mesh->GetNumberOfPoints(), 4);
    EXPECT_EQ(mesh->GetNumberOfPolys(), 4);
    double p[3];
    mesh->GetPoint(1, p);
    EXPECT_EQ(p[0], 1.0);

    const auto drawn = render::core::surfaceWithNormals(mesh);
    EXPECT_EQ(drawn->GetNumberOfPolys(), 4);
    ASSERT_NE(drawn->GetPointData()->GetNormals(), nullptr);

    // A cut-off polygon and an index past the points both leave the mesh without triangles. The
    // drawn surface is then completely empty, although the source points were valid.
    const auto noTriangles = render::core::buildSurfaceMesh(surface.points, {3, 0, 1});
    EXPECT_EQ(render::core::surfaceWithNormals(noTriangles)->GetNumberOfPoints(), 0);
    const auto damaged = render::core::buildSurfaceMesh(surface.points, {3, 0, 1, 400});
    EXPECT_EQ(render::core::surfaceWithNormals(damaged)->GetNumberOfPoints(), 0);
}

TEST(VolumeViewport3DSurfaceKeys, JoinIdAndIndexWithABar)
{
    EXPECT_EQ(VolumeViewport3D::surfaceActorKey(QStringLiteral("abc"), 3), QStringLiteral("abc|3"));
    // The id is not escaped, so it may contain a bar itself. The index is what follows the last
    // bar, and clearing by "id|" can also reach longer ids, as a later test shows.
    EXPECT_EQ(VolumeViewport3D::surfaceActorKey(QStringLiteral("abc|x"), -2), QStringLiteral("abc|x|-2"));
}

TEST_F(VolumeViewport3DTest, SurfacesAreStoredByKeyWithTheirColourAndVisibility)
{
    showDefaultVolume();
    // A segment index of 0 and an empty segmentation id are both refused, so a good mesh alone
    // does not create a surface.
    viewport->addOrUpdateSegmentationSurface(QStringLiteral("abc"), triangleSurface(0), {1, 0, 0, 1});
    viewport->addOrUpdateSegmentationSurface(QString(), triangleSurface(1), {1, 0, 0, 1});
    EXPECT_TRUE(viewport->surfaceActorKeys().isEmpty());

    SurfaceData hidden = triangleSurface(3);
    hidden.visible = false;
    const int rendersBefore = renders;
    viewport->addOrUpdateSegmentationSurface(QStringLiteral("abc"), hidden, {0.2, 0.4, 0.6, 0.5});
    // Adding a surface renders once even when the surface is hidden.
    EXPECT_EQ(renders, rendersBefore + 1);
    EXPECT_EQ(viewport->surfaceActorKeys(), QStringList{"abc|3"});
    vtkActor* actor = viewport->surfaceActor(QStringLiteral("abc|3"));
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(actor->GetVisibility(), 0);
    vtkProperty* property = actor->GetProperty();
    // The first three colour components go to the actor's colour and the fourth becomes its
    // opacity.
    EXPECT_DOUBLE_EQ(property->GetColor()[2], 0.6);
    EXPECT_DOUBLE_EQ(property->GetOpacity(), 0.5);
    EXPECT_EQ(property->GetInterpolation(), VTK_PHONG);
    EXPECT_DOUBLE_EQ(property->GetAmbient(), 0.25);
    EXPECT_DOUBLE_EQ(property->GetDiffuse(), 0.75);
    EXPECT_DOUBLE_EQ(property->GetSpecular(), 0.15);
    EXPECT_DOUBLE_EQ(property->GetSpecularPower(), 20.0);
    EXPECT_EQ(actorCount(viewport->renderer()), 1);

    // The same segment again: one actor, the new mesh and colour, visibility from the record.
    SurfaceData moved = triangleSurface(3, 50.0f);
    viewport->addOrUpdateSegmentationSurface(QStringLiteral("abc"), moved, {0.9, 0.8, 0.7, 1.0});
    // An update reuses the actor, which is why the property pointer taken earlier can still be
    // read for the new colour.
    EXPECT_EQ(viewport->surfaceActor(QStringLiteral("abc|3")), actor);
    EXPECT_EQ(actorCount(viewport->renderer()), 1);
    EXPECT_EQ(actor->GetVisibility(), 1);
    EXPECT_DOUBLE_EQ(property->GetColor()[0], 0.9);
    // Follows the actor to its mapper and on to the mesh being drawn. The lower x bound of 50 is
    // the offset of the moved surface, so the old mesh is really gone.
    auto* input = vtkPolyData::SafeDownCast(vtkPolyDataMapper::SafeDownCast(actor->GetMapper())->GetInput());
    ASSERT_NE(input, nullptr);
    EXPECT_DOUBLE_EQ(input->GetBounds()[0], 50.0);

    // A damaged mesh is stored as an empty surface under its key.
    SurfaceData damaged = triangleSurface(4);
    // The only triangle points at index 99 of four points, so no triangle remains. The key is
    // still created, with a mesh of zero points.
    damaged.polys = {3, 0, 1, 99};
    viewport->addOrUpdateSegmentationSurface(QStringLiteral("abc"), damaged, {1, 1, 1, 1});
    ASSERT_NE(viewport->surfaceActor(QStringLiteral("abc|4")), nullptr);
    auto* empty = vtkPolyDataMapper::SafeDownCast(viewport->surfaceActor(QStringLiteral("abc|4"))->GetMapper())
                      ->GetInput();
    EXPECT_EQ(empty->GetNumberOfPoints(), 0);
}

TEST_F(VolumeViewport3DTest, VisibilityOneByOneAndPerSegmentation)
{
    showDefaultVolume();
    // One id is the beginning of the other, so a comparison without the bar would let calls for
    // "abc" hit "abcd" as well.
    for (const char* id : {"abc", "abcd"})
        for (int index : {1, 2})
            viewport->addOrUpdateSegmentationSurface(QString::fromLatin1(id), triangleSurface(index), {1, 0, 0, 1});

    int rendersBefore = renders;
    viewport->setSegmentationSurfaceVisible(QStringLiteral("abc"), 2, false);
    EXPECT_EQ(viewport->surfaceActor(QStringLiteral("abc|2"))->GetVisibility(), 0);
    EXPECT_EQ(renders, rendersBefore + 1);
    // Neither a missing surface nor index 0 causes a render, so the count stays where the
    // successful call left it.
    viewport->setSegmentationSurfaceVisible(QStringLiteral("abc"), 7, false); // no such surface
    viewport->setSegmentationSurfaceVisible(QStringLiteral("abc"), 0, false);
    EXPECT_EQ(renders, rendersBefore + 1);

    rendersBefore = renders;
    viewport->setSegmentationSurfacesVisible(QStringLiteral("abcd"), false);
    EXPECT_EQ(renders, rendersBefore + 1); // once for both
    EXPECT_EQ(viewport->surfaceActor(QStringLiteral("abcd|1"))->GetVisibility(), 0);
    EXPECT_EQ(viewport->surfaceActor(QStringLiteral("abcd|2"))->GetVisibility(), 0);
    EXPECT_EQ(viewport->surfaceActor(QStringLiteral("abc|1"))->GetVisibility(), 1);

    rendersBefore = renders;
    // An unknown id, an empty id and a bare beginning of an id match nothing here. In particular,
    // empty does not mean all, as it does when clearing.
    viewport->setSegmentationSurfacesVisible(QStringLiteral("xyz"), false);
    viewport->setSegmentationSurfacesVisible(QStringLiteral(""), false);
    viewport->setSegmentationSurfacesVisible(QStringLiteral("ab"), false); // "ab|" is no prefix here
    EXPECT_EQ(renders, rendersBefore);
    EXPECT_EQ(viewport->surfaceActor(QStringLiteral("abc|1"))->GetVisibility(), 1);
}

TEST_F(VolumeViewport3DTest, ClearingTakesTheSegmentationsPrefix)
{
    showDefaultVolume();
    for (const char* id : {"abc", "abcd", "abc|x"})
        for (int index : {1, 2})
            viewport->addOrUpdateSegmentationSurface(QString::fromLatin1(id), triangleSurface(index), {1, 0, 0, 1});
    ASSERT_EQ(actorCount(viewport->renderer()), 6);

    int rendersBefore = renders;
    // The prefix "abc|" matches "abc|1", "abc|2", "abc|x|1" and "abc|x|2", so four of the six
    // surfaces go. The keys of "abcd" have a "d" where the bar would be and stay.
    viewport->clearSegmentationSurfaces(QStringLiteral("abc"));
    // "abc|" also prefixes the keys of segmentation "abc|x".
    EXPECT_EQ(viewport->surfaceActorKeys(), (QStringList{"abcd|1", "abcd|2"}));
    EXPECT_EQ(actorCount(viewport->renderer()), 2);
    EXPECT_EQ(renders, rendersBefore + 1);

    rendersBefore = renders;
    viewport->clearSegmentationSurfaces(QStringLiteral("nothing"));
    EXPECT_EQ(renders, rendersBefore + 1); // renders even when nothing went
    // An empty id clears the surfaces of all segmentations. The volume is not a surface, so it
    // must remain in the renderer.
    viewport->clearSegmentationSurfaces(QString());
    EXPECT_TRUE(viewport->surfaceActorKeys().isEmpty());
    EXPECT_EQ(actorCount(viewport->renderer()), 0);
    EXPECT_NE(viewport->volumeActor(), nullptr);
    EXPECT_EQ(viewport->renderer()->GetVolumes()->GetNumberOfItems(), 1);
}

TEST_F(VolumeViewport3DTest, ANewVolumeRemovesEverySurface)
{
    showDefaultVolume();
    viewport->addOrUpdateSegmentationSurface(QStringLiteral("abc"), triangleSurface(1), {1, 0, 0, 1});
    showVolume(QStringLiteral("vol:b"), makeVolumeImage({2, 2, 2}, {1, 1, 1}, {0, 0, 0}));
    // Both the key list and the renderer are checked, since an actor dropped from one could still
    // be left in the other.
    EXPECT_TRUE(viewport->surfaceActorKeys().isEmpty());
    EXPECT_EQ(actorCount(viewport->renderer()), 0);
}

TEST_F(VolumeViewport3DTest, SurfaceCallsFromAWorkerArriveQueued)
{
    showDefaultVolume();
    VolumeViewport3D* target = viewport.get();
    // The two calls depend on their order: hiding a surface that is not stored yet does nothing.
    // If the queue did not keep the order, the surface would stay visible and the last wait would
    // run out.
    std::thread worker([target] {
        target->addOrUpdateSegmentationSurface(QStringLiteral("seg"), triangleSurface(2), {0, 1, 0, 1});
        target->setSegmentationSurfaceVisible(QStringLiteral("seg"), 2, false);
    });
    worker.join();
    // The join handled no events, so neither call has taken effect yet.
    EXPECT_TRUE(viewport->surfaceActorKeys().isEmpty());
    // This wait has to come before the next one, which uses the actor without checking it for
    // null.
    ASSERT_TRUE(velmora::test::waitUntil([&] { return viewport->surfaceActor(QStringLiteral("seg|2")) != nullptr; }, 5000));
    ASSERT_TRUE(velmora::test::waitUntil(
        [&] { return viewport->surfaceActor(QStringLiteral("seg|2"))->GetVisibility() == 0; }, 5000));
}

} // namespace
