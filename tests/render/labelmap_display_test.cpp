/*
 * Checks how labelmap_display turns a segmentation held by the manager into overlay calls on a
 * viewport. Tests put images or volumes in the cache, add segmentation "S" and its labels,
 * register a representation under the viewport's id, then call render or updateRepresentationData.
 * A recording subclass logs the resulting overlay calls and forwards them to the real viewport, so
 * both the request and the resulting actor can be checked. The manager is shared state: labels and
 * representation must be there before the display is called. Volume viewports are expected to get
 * the whole label volume, stack viewports one merged slice, and other kinds no overlay.
 */
#include "segmentation_test_support.h"

#include "render/cache/iimage_volume_cache.h"
#include "render/cache/volume_input.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "render/tools/displayTools/labelmap/labelmap_display.h"
#include "render/tools/stateManagement/segmentation/config/segmentation_color.h"
#include "support/render_fixtures.h"

#include <QCoreApplication>

#include <vtkImageData.h>
#include <vtkIntArray.h>
#include <vtkPointData.h>

namespace {

using namespace velmora::test::segmentation;
using velmora::test::render::Geometry;
using seg::SegmentationRepresentationType;
namespace display = render::tools::displayTools::labelmap;
using Rgba = std::array<double, 4>;

// Records what the display hands to the viewport, then lets the real viewport act on it.
struct OverlayCalls {
    // Entries have the form "verb:id" in call order, so one list comparison checks which calls
    // were made, their order and that nothing else was sent.
    QStringList calls;
    Viewport::LabelmapOverlayImage lastUpsert;
    QList<int> lastData;
    const QList<int>* lastDataAddress = nullptr;
    QList<int> lastSlices;
    QList<Rgba> lastColors;
};

// Base is the real viewport class, and the inherited constructors let a test build it just like
// the plain one. Each override logs first and then calls Base, so hasLabelmapOverlayActor and
// labelmapOverlayImage still reflect real behaviour.
template <typename Base>
class Recording : public Base {
public:
    using Base::Base;
    void upsertLabelmapOverlayActor(const QString& id, const Viewport::LabelmapOverlayImage& image) override
    {
        log.calls << "upsert:" + id;
        log.lastUpsert = image;
        Base::upsertLabelmapOverlayActor(id, image);
    }
    void updateLabelmapOverlayActorData(const QString& id, const QList<int>& data, const QList<int>& slices) override
    {
        log.calls << "data:" + id;
        log.lastData = data;
        log.lastDataAddress = &data;
        log.lastSlices = slices;
        Base::updateLabelmapOverlayActorData(id, data, slices);
    }
    void updateLabelmapOverlayActorColorTable(const QString& id, const QList<Rgba>& colors) override
    {
        log.calls << "colors:" + id;
        log.lastColors = colors;
        Base::updateLabelmapOverlayActorColorTable(id, colors);
    }
    void removeLabelmapOverlayActor(const QString& id) override
    {
        log.calls << "remove:" + id;
        Base::removeLabelmapOverlayActor(id);
    }
    OverlayCalls log;
};

// Neither a stack nor an MPR viewport, like the 3D view.
class OtherViewport : public Viewport {
public:
    OtherViewport() : Viewport(QStringLiteral("other"), RenderViewportType::Volume3D, nullptr) {}
    QString getFrameOfReferenceUID() const override { return {}; }
    std::optional<std::array<double, 3>> canvasToWorld(const QPointF&) const override { return std::nullopt; }
    std::optional<QPointF> worldToCanvas(const std::array<double, 3>&) const override { return std::nullopt; }
    std::optional<render::core::IImageData> getImageData() const override { return std::nullopt; }
};

// Gives null when there is no image or its scalars are not a vtkIntArray, so callers assert on the
// pointer before indexing. Labels run x first, then y, then slice.
const int* labelsOf(vtkImageData* image)
{
    auto* ints = image ? vtkIntArray::SafeDownCast(image->GetPointData()->GetScalars()) : nullptr;
    return ints ? ints->GetPointer(0) : nullptr;
}

class LabelmapDisplayTest : public SegmentationStateTest {
protected:
    void TearDown() override
    {
        // deleteLater only takes effect when events are processed, and no event loop runs in these
        // tests. Flushing the deferred deletes here destroys such objects before the base fixture
        // tears down its own state.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SegmentationStateTest::TearDown();
    }

    // A volume of the given geometry whose slice k came from image id "<volume>#k".
    QString cacheVolumeWithImageIds(const Geometry& g, QList<QString> imageIds = {})
    {
        const QString id = velmora::test::render::cacheTestVolume(g, [](int i, int j, int k) {
            return i + 10.0 * j + 100.0 * k;
        });
        auto volume = render::cache::IImageVolumeCache::instance().getVolume(id);
        // An empty list means default ids, one per slice. A test passes its own list to tie a
        // slice to a stack image: position k in the list is slice k.
        if (imageIds.isEmpty()) {
            for (int k = 0; k < g.dims[2]; ++k)
                imageIds << QStringLiteral("%1#%2").arg(id).arg(k);
        }
        volume->imageIds = imageIds;
        // Stored again so that later lookups by id find the volume with its image ids.
        render::cache::IImageVolumeCache::instance().putVolume(*volume);
        return id;
    }

    // Returns a copy, so a test can change active, visible or colorLUTIndex without altering the
    // manager. The lookup result is dereferenced unchecked: the representation must already have
    // been added for this viewport id.
    seg::SegmentationRepresentation labelmapRepresentation(const QString& viewportId)
    {
        return *manager().getSegmentationRepresentation(viewportId, "S", SegmentationRepresentationType::Labelmap);
    }

    // 4 x 3 x 2 voxels, so a slice holds 12 labels and the whole volume 24. The label indices in
    // the tests rest on these sizes.
    static inline const Geometry kVolume{{4, 3, 2}, {0.7, 0.9, 2.5}, {3.0, -4.0, 10.0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
};

TEST_F(LabelmapDisplayTest, VolumeViewportGetsTheWholeLabelVolumeAndItsUpdates)
{
    Recording<VolumeViewport> viewport{QStringLiteral("mpr-1-1"), nullptr};
    viewport.resize(300, 200);
    const QString volumeId = cacheVolumeWithImageIds(kVolume);
    viewport.setVolumes({render::cache::VolumeInput{volumeId}});

    add(makeSegmentation("S", {1, 2, 3}, 1));
    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "labelmap:S", volumeId, {4, 3, 2}));
    seg::config::ensureDefaultColorLUT();
    ASSERT_TRUE(manager().addSegmentationRepresentation("mpr-1-1", "S", SegmentationRepresentationType::Labelmap, 0, true));
    // Hiding segment 3 must show up only as zero alpha in its colour entry; the labels themselves
    // stay as they are.
    ASSERT_TRUE(manager().setSegmentIndexVisibility("mpr-1-1", "S", 3, false, std::nullopt, true));

    EXPECT_TRUE(display::render(viewport, labelmapRepresentation("mpr-1-1")));
    EXPECT_EQ(viewport.log.calls, QStringList{"upsert:S"});
    EXPECT_EQ(viewport.log.lastUpsert.dimensions, (std::array<int, 3>{4, 3, 2}));
    EXPECT_EQ(viewport.log.lastUpsert.scalarData, manager().volumeLabelmapScalarData("S")); // not copied
    ASSERT_TRUE(viewport.hasLabelmapOverlayActor("S"));

    const auto table = seg::config::defaultColorLUT();
    const QList<Rgba>& colors = viewport.log.lastUpsert.colorTable;
    ASSERT_EQ(colors.size(), 256);
    // Label 0 is background and must stay fully transparent, or the overlay would tint the whole
    // image.
    EXPECT_EQ(colors[0][3], 0.0);
    EXPECT_EQ(colors[3][3], 0.0); // hidden segment
    // Labels 4 and 200 are not segments of "S" but still get the table's colour at the active
    // alpha of 0.5.
    for (int i : {1, 2, 4, 200}) {
        EXPECT_EQ(colors[i][3], 0.5) << i;
        EXPECT_EQ(colors[i][0], table[i][0]) << i;
    }

    // A second render only refreshes the colours; an inactive representation is fainter.
    viewport.log.calls.clear();
    seg::SegmentationRepresentation inactive = labelmapRepresentation("mpr-1-1");
    inactive.active = false;
    EXPECT_TRUE(display::render(viewport, inactive));
    // No data call is expected here: the overlay was already given the manager's own label list,
    // and only the colours differ.
    EXPECT_EQ(viewport.log.calls, QStringList{"colors:S"});
    EXPECT_DOUBLE_EQ(viewport.log.lastColors[1][3], 0.4);

    // An edit reaches the overlay through a data update naming the slices.
    (*manager().mutableVolumeLabelmapScalarData("S"))[4 * 3 + 5] = 2;
    viewport.log.calls.clear();
    EXPECT_TRUE(display::updateRepresentationData(viewport, labelmapRepresentation("mpr-1-1"), {1}));
    EXPECT_EQ(viewport.log.calls, QStringList{"data:S"});
    EXPECT_EQ(viewport.log.lastSlices, QList<int>{1});
    const int* labels = labelsOf(viewport.labelmapOverlayImage("S"));
    ASSERT_NE(labels, nullptr);
    // Index 17 is 12 + 4 * 1 + 1, that is slice 1, y 1, x 1, which matches the slice named in the
    // update.
    EXPECT_EQ(labels[4 * 3 + 5], 2);

    // Hidden: an update leaves the overlay, a render removes it.
    seg::SegmentationRepresentation hidden = labelmapRepresentation("mpr-1-1");
    hidden.visible = false;
    EXPECT_FALSE(display::updateRepresentationData(viewport, hidden, {}));
    EXPECT_TRUE(viewport.hasLabelmapOverlayActor("S"));
    EXPECT_FALSE(display::render(viewport, hidden));
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor("S"));
}

TEST_F(LabelmapDisplayTest, VolumeListShorterThanItsDimensionsIsNeverHandedOver)
{
    Recording<VolumeViewport> viewport{QStringLiteral("mpr-1-1"), nullptr};
    viewport.resize(300, 200);
    viewport.setVolumes({render::cache::VolumeInput{cacheVolumeWithImageIds(kVolume)}});
    seg::Segmentation s = makeSegmentation("S", {1}, 1);
    s.labelmap = seg::LabelmapSegmentationData{};
    // 23 labels are one short of 4 * 3 * 2 = 24, so reading by the dimensions would run past the
    // end. The parentheses matter: QList<int>{23, 1} would be a list of two values.
    s.labelmap->volume = seg::LabelmapSegmentationDataVolume{"labelmap:S", "", {4, 3, 2}, QList<int>(23, 1)};
    add(s);
    ASSERT_TRUE(manager().addSegmentationRepresentation("mpr-1-1", "S", SegmentationRepresentationType::Labelmap, 0, true));

    EXPECT_FALSE(display::render(viewport, labelmapRepresentation("mpr-1-1")));
    // The refused render still sends a remove, so an overlay left from earlier valid labels could
    // not stay on screen.
    EXPECT_EQ(viewport.log.calls, QStringList{"remove:S"});
    EXPECT_FALSE(display::updateRepresentationData(viewport, labelmapRepresentation("mpr-1-1"), {0}));
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor("S"));

    // A table the manager does not hold gives an empty colour table; the overlay is still made.
    s.labelmap->volume->scalarData = QList<int>(24, 1);
    ASSERT_TRUE(manager().updateSegmentation(s, true));
    seg::SegmentationRepresentation unknownTable = labelmapRepresentation("mpr-1-1");
    // Set on the local copy only; the representation in the manager keeps its own index.
    unknownTable.colorLUTIndex = 9;
    EXPECT_TRUE(display::render(viewport, unknownTable));
    EXPECT_TRUE(viewport.log.lastUpsert.colorTable.isEmpty());
    EXPECT_TRUE(viewport.hasLabelmapOverlayActor("S"));
}

TEST_F(LabelmapDisplayTest, StackImageMergesItsStackSliceWithTheVolumeSlice)
{
    Recording<StackViewport> viewport{QStringLiteral("stack-1-1"), nullptr};
    const Geometry plane{{4, 3, 1}, {0.7, 0.9, 2.5}, {3.0, -4.0, 10.0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const QString imageId = velmora::test::render::cacheStackImage(plane, [](int i, int j) { return i + j; });
    viewport.setStack({imageId}, 0);
    ASSERT_EQ(viewport.currentImageId(), imageId);
    // Listing the stack image second makes it slice 1 of the volume, which is how the display can
    // match the image to a volume slice.
    const QString volumeId = cacheVolumeWithImageIds(kVolume, {QStringLiteral("other"), imageId});

    add(makeSegmentation("S", {1, 2, 5}, 1));
    // Entries 0 to 5 have alpha 1 here, yet the overlay must end up with 0 for background and 0.5
    // for label 5, so the alpha does not come straight from the table.
    manager().addColorLUT({{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {0, 1, 1, 1}});
    // Rows come before columns here, 3 then 4, while the overlay dimensions are given as width 4,
    // height 3.
    ASSERT_TRUE(manager().ensureStackLabelmapImage("S", "labelmap:S:" + imageId, 3, 4));
    manager().setLabelmapImageIdReference("S", imageId, "labelmap:S:" + imageId);
    manager().mutableStackLabelmapScalarData("S", "labelmap:S:" + imageId)->fill(2);
    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "labelmap:S", volumeId, {4, 3, 2}));
    (*manager().mutableVolumeLabelmapScalarData("S"))[12 + 1 + 4 * 2] = 5; // slice 1, x 1, y 2
    ASSERT_TRUE(manager().addSegmentationRepresentation("stack-1-1", "S", SegmentationRepresentationType::Labelmap, 0, true));

    EXPECT_TRUE(display::render(viewport, labelmapRepresentation("stack-1-1")));
    EXPECT_EQ(viewport.log.calls, QStringList{"upsert:S"});
    EXPECT_EQ(viewport.log.lastUpsert.dimensions, (std::array<int, 3>{4, 3, 1}));
    const int* labels = labelsOf(viewport.labelmapOverlayImage("S"));
    ASSERT_NE(labels, nullptr);
    // Volume index 12 + 1 + 4 * 2 = 21 lies in slice 1 and becomes 21 - 12 = 9 in the single
    // slice. There the volume's 5 wins over the stack's 2; elsewhere the stack label remains.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(labels[i], i == 1 + 4 * 2 ? 5 : 2) << i;
    EXPECT_DOUBLE_EQ(viewport.log.lastUpsert.colorTable[0][3], 0.0);
    EXPECT_DOUBLE_EQ(viewport.log.lastUpsert.colorTable[5][3], 0.5);

    // A second render sends data and colours; an update sends data only.
    viewport.log.calls.clear();
    EXPECT_TRUE(display::render(viewport, labelmapRepresentation("stack-1-1")));
    EXPECT_TRUE(display::updateRepresentationData(viewport, labelmapRepresentation("stack-1-1"), {}));
    // Unlike the volume case, the second render resends data, because the merged slice is combined
    // from two label sources and is not a list the manager holds.
    EXPECT_EQ(viewport.log.calls, (QStringList{"data:S", "colors:S", "data:S"}));
}

TEST_F(LabelmapDisplayTest, StackImageWithoutUsableLabelsHasNoOverlay)
{
    Recording<StackViewport> viewport{QStringLiteral("stack-1-1"), nullptr};
    const Geometry plane{{4, 3, 1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    const QString imageId = velmora::test::render::cacheStackImage(plane, [](int i, int j) { return i + j; });
    viewport.setStack({imageId}, 0);
    const QString volumeId = cacheVolumeWithImageIds(kVolume); // does not list the image

    add(makeSegmentation("S", {1}, 1));
    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "labelmap:S", volumeId, {4, 3, 2}));
    ASSERT_TRUE(manager().addSegmentationRepresentation("stack-1-1", "S", SegmentationRepresentationType::Labelmap, 0, true));
    EXPECT_FALSE(display::render(viewport, labelmapRepresentation("stack-1-1")));
    EXPECT_EQ(viewport.log.calls, QStringList{"remove:S"});

    // A stack buffer made for a smaller size than the form now records is not read.
    ASSERT_TRUE(manager().ensureStackLabelmapImage("S", "lm", 2, 2));
    ASSERT_TRUE(manager().ensureStackLabelmapImage("S", "lm2", 3, 4));
    manager().setLabelmapImageIdReference("S", imageId, "lm");
    EXPECT_FALSE(display::render(viewport, labelmapRepresentation("stack-1-1")));
    EXPECT_FALSE(display::updateRepresentationData(viewport, labelmapRepresentation("stack-1-1"), {}));
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor("S"));
}

TEST_F(LabelmapDisplayTest, OtherViewportKindsOnlyRemove)
{
    OtherViewport viewport;
    add(makeSegmentation("S", {1}, 1));
    ASSERT_TRUE(manager().ensureVolumeLabelmap("S", "labelmap:S", "", {2, 2, 2}));
    // Built by hand, since no representation is registered for this viewport. The segmentation
    // does have volume labels, so the refusal comes from the viewport kind and not from missing
    // data.
    seg::SegmentationRepresentation representation;
    representation.segmentationId = "S";
    EXPECT_FALSE(display::render(viewport, representation));
    EXPECT_FALSE(display::updateRepresentationData(viewport, representation, {}));
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor("S"));
}

} // namespace
