#include "render/core/labelmap_overlay.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "support/render_fixtures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QThread>

#include <vtkImageProperty.h>
#include <vtkImageResliceMapper.h>
#include <vtkImageSlice.h>
#include <vtkImageSliceMapper.h>
#include <vtkIntArray.h>
#include <vtkLookupTable.h>
#include <vtkMatrix3x3.h>
#include <vtkMatrix4x4.h>
#include <vtkPointData.h>
#include <vtkPropCollection.h>
#include <vtkRenderer.h>
#include <vtkWeakPointer.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numeric>

using velmora::test::render::Geometry;
using velmora::test::render::cacheStackImage;
using velmora::test::render::cacheTestVolume;
using Overlay = Viewport::LabelmapOverlayImage;
using Rgba = std::array<double, 4>;

namespace {

// The trace switch is read once per process, at the first overlay operation that may trace.
const bool kLabelmapTraceOn = qputenv("DICOM_LABELMAP_TRACE", "1");

// VTK keeps table entries as bytes.
constexpr double kTableStep = 0.5 / 255.0;

const QList<Rgba> kColors{{0, 0, 0, 0}, {1, 0, 0, 0.5}, {0, 1, 0, 1}};

// A record that owns its labels: 0, 1, 2, 0, 1, 2, ...
Overlay ownedRecord(int x, int y, int z, qsizetype labelCount = -1, QList<Rgba> colors = kColors)
{
    auto labels = std::make_shared<QList<int>>();
    const qsizetype count = labelCount >= 0 ? labelCount : qsizetype(x) * y * z;
    for (qsizetype i = 0; i < count; ++i)
        labels->append(int(i % 3));
    Overlay record;
    record.dimensions = {x, y, z};
    record.scalarData = labels.get();
    record.ownedScalarData = std::move(labels);
    record.colorTable = std::move(colors);
    return record;
}

int propCount(vtkRenderer* renderer)
{
    return renderer ? renderer->GetViewProps()->GetNumberOfItems() : 0;
}

const int* labelsOf(vtkImageData* image)
{
    auto* ints = image ? vtkIntArray::SafeDownCast(image->GetPointData()->GetScalars()) : nullptr;
    return ints ? ints->GetPointer(0) : nullptr;
}

std::array<double, 4> tableEntry(vtkImageSlice* slice, double value)
{
    auto* table = vtkLookupTable::SafeDownCast(slice->GetProperty()->GetLookupTable());
    std::array<double, 4> rgba{-1, -1, -1, -1};
    if (table)
        table->GetTableValue(table->GetIndex(value), rgba.data());
    return rgba;
}

// Collects info lines written while it lives.
class InfoCapture {
public:
    InfoCapture()
    {
        lines().clear();
        previous() = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (type == QtInfoMsg && QByteArray(context.category ? context.category : "") == "default")
                lines().append(text);
            if (previous())
                previous()(type, context, text);
        });
    }
    ~InfoCapture() { qInstallMessageHandler(previous()); }

    static QStringList& lines()
    {
        static QStringList captured;
        return captured;
    }

    QStringList matching(const QString& start) const
    {
        QStringList result;
        for (const QString& line : lines())
            if (line.startsWith(start))
                result.append(line);
        return result;
    }

private:
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
};

void settle()
{
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// An oblique, mirrored plane: the overlay must take over all of it.
const Geometry kStackGeometry{{6, 4, 1}, {0.5, 0.8, 2.0}, {-10.0, 5.0, 2.0}, {0, 1, 0, -1, 0, 0, 0, 0, 1}};

class StackOverlayTest : public ::testing::Test {
protected:
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void showImage(const Geometry& geometry = kStackGeometry)
    {
        viewport.setStack({cacheStackImage(geometry, [](int i, int j) { return i + 10.0 * j; })}, 0);
        ASSERT_FALSE(viewport.getRenderedImageId().isEmpty());
    }

    StackViewport viewport{QStringLiteral("stack-lm"), nullptr};
};

class VolumeOverlayTest : public ::testing::Test {
protected:
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void showVolume(const Geometry& geometry = kVolumeGeometry)
    {
        viewport.resize(300, 200);
        viewport.setVolumes({render::cache::VolumeInput{cacheTestVolume(geometry, [](int i, int j, int k) {
            return i + 10.0 * j + 100.0 * k;
        })}});
        ASSERT_NE(viewport.getImageSlice(), nullptr);
    }

    static inline const Geometry kVolumeGeometry{{4, 3, 2}, {0.7, 0.9, 2.5}, {3.0, -4.0, 10.0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    VolumeViewport viewport{QStringLiteral("mpr-lm"), nullptr};
};

} // namespace

// Colour k for label k, the last colour above the table, channels clamped, and a transparent
// entry for an empty table.
TEST(LabelmapLookupTable, EntriesFollowTheColourTable)
{
    using render::core::labelmap::createLabelmapLookupTable;
    const double nan = std::nan("");
    struct Case {
        const char* name;
        QList<Rgba> colors;
        double value;
        Rgba expected;
    };
    const Case cases[] = {
        {"label 0", kColors, 0.0, {0, 0, 0, 0}},
        {"label 1", kColors, 1.0, {1, 0, 0, 0.5}},
        {"label 2", kColors, 2.0, {0, 1, 0, 1}},
        {"above the table", kColors, 7.0, {0, 1, 0, 1}},
        {"clamped channels", {{0, 0, 0, 0}, {1.5, -0.2, 0.25, 2.0}}, 1.0, {1, 0, 0.25, 1}},
        {"NaN channel", {{0, 0, 0, 0}, {nan, 0.5, 0.5, 1.0}}, 1.0, {0, 0.5, 0.5, 1}},
        {"empty table", {}, 3.0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = createLabelmapLookupTable(c.colors);
        EXPECT_EQ(table->GetNumberOfTableValues(), std::max<qsizetype>(c.colors.size(), 1));
        Rgba rgba{};
        table->GetTableValue(table->GetIndex(c.value), rgba.data());
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR(rgba[ch], c.expected[ch], kTableStep) << "channel " << ch;
    }
}

TEST(LabelmapLookupTable, LabelCountIsComputedInSixtyFourBits)
{
    using render::core::labelmap::labelCount;
    EXPECT_EQ(labelCount({65536, 65536, 1}), std::int64_t(1) << 32); // 0 in 32 bits
    EXPECT_EQ(labelCount({3, 4, 5}), 60);
    EXPECT_EQ(labelCount({3, 0, 5}), -1);
    EXPECT_EQ(labelCount({3, 4, -1}), -1);
}

// Upserts that cannot be served change nothing, on both viewports.
TEST_F(StackOverlayTest, RefusedUpsertsChangeNothing)
{
    viewport.upsertLabelmapOverlayActor(QStringLiteral("seg"), ownedRecord(6, 4, 1));
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(QStringLiteral("seg"))) << "no image on screen yet";

    showImage();
    const int before = propCount(viewport.getRenderer());
    Overlay noLabels = ownedRecord(6, 4, 1);
    noLabels.scalarData = nullptr;
    struct Case {
        const char* name;
        QString key;
        Overlay record;
    };
    const Case cases[] = {
        {"empty key", QString(), ownedRecord(6, 4, 1)},
        {"two slices", QStringLiteral("seg"), ownedRecord(6, 4, 2)},
        {"one label short", QStringLiteral("seg"), ownedRecord(6, 4, 1, 23)},
        {"one label over", QStringLiteral("seg"), ownedRecord(6, 4, 1, 25)},
        {"zero columns", QStringLiteral("seg"), ownedRecord(0, 4, 1, 0)},
        {"negative rows", QStringLiteral("seg"), ownedRecord(6, -4, 1, 0)},
        {"no labels", QStringLiteral("seg"), noLabels},
        {"32-bit wrap", QStringLiteral("seg"), ownedRecord(65536, 65536, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        viewport.upsertLabelmapOverlayActor(c.key, c.record);
        EXPECT_FALSE(viewport.hasLabelmapOverlayActor(c.key));
        EXPECT_EQ(viewport.labelmapOverlayImage(c.key), nullptr);
        EXPECT_EQ(propCount(viewport.getRenderer()), before);
    }
}

TEST_F(VolumeOverlayTest, RefusedUpsertsChangeNothing)
{
    viewport.upsertLabelmapOverlayActor(QStringLiteral("seg"), ownedRecord(4, 3, 2));
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(QStringLiteral("seg"))) << "no volume shown yet";

    showVolume();
    const int before = propCount(viewport.getRenderer());
    const struct {
        const char* name;
        QString key;
        Overlay record;
    } cases[] = {
        {"empty key", QString(), ownedRecord(4, 3, 2)},
        {"one label short", QStringLiteral("seg"), ownedRecord(4, 3, 2, 23)},
        {"zero slices", QStringLiteral("seg"), ownedRecord(4, 3, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewport.upsertLabelmapOverlayActor(c.key, c.record);
        EXPECT_FALSE(viewport.hasLabelmapOverlayActor(c.key));
        EXPECT_EQ(propCount(viewport.getRenderer()), before);
    }

    // A single-slice label volume is a valid MPR record.
    viewport.upsertLabelmapOverlayActor(QStringLiteral("flat"), ownedRecord(4, 3, 1));
    EXPECT_TRUE(viewport.hasLabelmapOverlayActor(QStringLiteral("flat")));
    EXPECT_EQ(propCount(viewport.getRenderer()), before + 1);
}

// The stack overlay copies the plane and the geometry of the image on screen, is refreshed in
// place while its size stays, and gets a new label image under the same slice when it changes.
TEST_F(StackOverlayTest, UpsertCopiesLabelsAndGeometryAndReusesWhatFits)
{
    showImage();
    Overlay record = ownedRecord(6, 4, 1);
    viewport.upsertLabelmapOverlayActor(QStringLiteral("seg"), record);
    ASSERT_TRUE(viewport.hasLabelmapOverlayActor(QStringLiteral("seg")));

    vtkImageData* image = viewport.labelmapOverlayImage(QStringLiteral("seg"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetScalarType(), VTK_INT);
    EXPECT_NE(labelsOf(image), record.scalarData->constData()) << "the stack keeps its own copy";
    EXPECT_TRUE(std::equal(record.scalarData->cbegin(), record.scalarData->cend(), labelsOf(image)));
    for (int a = 0; a < 3; ++a) {
        EXPECT_DOUBLE_EQ(image->GetSpacing()[a], kStackGeometry.spacing[a]);
        EXPECT_DOUBLE_EQ(image->GetOrigin()[a], kStackGeometry.origin[a]);
    }
    EXPECT_DOUBLE_EQ(image->GetDirectionMatrix()->GetElement(0, 1), -1.0);
    EXPECT_DOUBLE_EQ(image->GetDirectionMatrix()->GetElement(1, 0), 1.0);

    vtkPropCollection* props = viewport.getRenderer()->GetViewProps();
    ASSERT_EQ(props->GetNumberOfItems(), 2);
    auto* slice = vtkImageSlice::SafeDownCast(props->GetItemAsObject(1));
    ASSERT_NE(slice, nullptr) << "the overlay is drawn after the image";
    auto* mapper = vtkImageSliceMapper::SafeDownCast(slice->GetMapper());
    ASSERT_NE(mapper, nullptr);
    EXPECT_EQ(mapper->GetOrientation(), 2);
    EXPECT_EQ(mapper->GetSliceNumber(), 0);
    EXPECT_EQ(slice->GetProperty()->GetInterpolationType(), VTK_NEAREST_INTERPOLATION);
    EXPECT_DOUBLE_EQ(slice->GetProperty()->GetOpacity(), 1.0);
    EXPECT_TRUE(slice->GetProperty()->GetUseLookupTableScalarRange());
    EXPECT_NEAR(tableEntry(slice, 2.0)[1], 1.0, kTableStep);

    // Same size: image and slice stay, labels and colours are new.
    Overlay second = ownedRecord(6, 4, 1, -1, {{0, 0, 0, 0}, {0, 0, 1, 1}, {1, 1, 0, 1}});
    (*second.ownedScalarData)[5] = 7;
    viewport.upsertLabelmapOverlayActor(QStringLiteral("seg"), second);
    EXPECT_EQ(viewport.labelmapOverlayImage(QStringLiteral("seg")), image);
    EXPECT_EQ(props->GetNumberOfItems(), 2);
    EXPECT_EQ(vtkImageSlice::SafeDownCast(props->GetItemAsObject(1)), slice);
    EXPECT_EQ(labelsOf(image)[5], 7);
    EXPECT_NEAR(tableEntry(slice, 1.0)[2], 1.0, kTableStep);

    // Another size: a new label image, given to the existing slice's mapper.
    viewport.upsertLabelmapOverlayActor(QStringLiteral("seg"), ownedRecord(3, 8, 1));
    vtkImageData* resized = viewport.labelmapOverlayImage(QStringLiteral("seg"));
    ASSERT_NE(resized, nullptr);
    int dims[3];
    resized->GetDimensions(dims);
    EXPECT_EQ(dims[0], 3);
    EXPECT_EQ(dims[1], 8);
    EXPECT_EQ(vtkImageSlice::SafeDownCast(props->GetItemAsObject(1)), slice);
    EXPECT_EQ(mapper->GetInput(), resized);
}

TEST_F(StackOverlayTest, DataColourAndRemoveOperations)
{
    showImage();
    const QString key = QStringLiteral("seg");
    viewport.upsertLabelmapOverlayActor(key, ownedRecord(6, 4, 1));
    vtkImageData* image = viewport.labelmapOverlayImage(key);
    ASSERT_NE(image, nullptr);

    QList<int> labels(24, 2);
    labels[0] = 1;
    viewport.updateLabelmapOverlayActorData(key, labels, {7, 8}); // slice list not used
    EXPECT_TRUE(std::equal(labels.cbegin(), labels.cend(), labelsOf(image)));

    const struct {
        const char* name;
        QString key;
        QList<int> labels;
    } refused[] = {
        {"empty key", QString(), QList<int>(24, 1)},
        {"unknown key", QStringLiteral("other"), QList<int>(24, 1)},
        {"empty list", key, {}},
        {"one label short", key, QList<int>(23, 1)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        viewport.updateLabelmapOverlayActorData(c.key, c.labels, {});
        EXPECT_TRUE(std::equal(labels.cbegin(), labels.cend(), labelsOf(image)));
    }

    auto* slice = vtkImageSlice::SafeDownCast(viewport.getRenderer()->GetViewProps()->GetItemAsObject(1));
    ASSERT_NE(slice, nullptr);
    viewport.updateLabelmapOverlayActorColorTable(key, {{0, 0, 0, 0}, {0.2, 0.4, 0.6, 0.8}});
    const Rgba entry = tableEntry(slice, 1.0);
    EXPECT_NEAR(entry[0], 0.2, kTableStep);
    EXPECT_NEAR(entry[3], 0.8, kTableStep);
    viewport.updateLabelmapOverlayActorColorTable(key, {});
    EXPECT_NEAR(tableEntry(slice, 1.0)[3], 0.0, kTableStep) << "an empty table hides every label";

    viewport.removeLabelmapOverlayActor(key);
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(key));
    EXPECT_EQ(viewport.labelmapOverlayImage(key), nullptr);
    EXPECT_EQ(propCount(viewport.getRenderer()), 1);
    viewport.removeLabelmapOverlayActor(key);
    EXPECT_EQ(propCount(viewport.getRenderer()), 1);
}

// Overlays belong to the image they were made for: a new pipeline or a cleared image drops them.
TEST_F(StackOverlayTest, ClearingAndRebuildingDropTheOverlays)
{
    showImage();
    viewport.upsertLabelmapOverlayActor(QStringLiteral("a"), ownedRecord(6, 4, 1));
    viewport.upsertLabelmapOverlayActor(QStringLiteral("b"), ownedRecord(6, 4, 1));
    EXPECT_EQ(propCount(viewport.getRenderer()), 3);

    viewport.clearLabelmapOverlayActors();
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(QStringLiteral("a")));
    EXPECT_EQ(viewport.labelmapOverlayImage(QStringLiteral("b")), nullptr);
    EXPECT_EQ(propCount(viewport.getRenderer()), 1);

    viewport.upsertLabelmapOverlayActor(QStringLiteral("a"), ownedRecord(6, 4, 1));
    Geometry other = kStackGeometry;
    other.dims = {5, 5, 1};
    showImage(other);
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(QStringLiteral("a")));
    EXPECT_EQ(propCount(viewport.getRenderer()), 1);

    viewport.upsertLabelmapOverlayActor(QStringLiteral("a"), ownedRecord(5, 5, 1));
    viewport.clearRenderedImage();
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(QStringLiteral("a")));
}

// VTK objects live on the GUI thread: a worker's calls are queued there, with their own share
// of the labels.
TEST_F(StackOverlayTest, WorkerThreadCallsRunOnTheGuiThread)
{
    showImage();
    const QString key = QStringLiteral("seg");
    auto runOnWorker = [](std::function<void()> work) {
        std::unique_ptr<QThread> worker(QThread::create(std::move(work)));
        worker->start();
        return worker->wait(10000);
    };
    ASSERT_TRUE(runOnWorker([this, key] {
        QList<int> labels(24, 2);
        Overlay record;
        record.dimensions = {6, 4, 1};
        record.scalarData = &labels;
        record.colorTable = kColors;
        viewport.upsertLabelmapOverlayActor(key, record);
    }));
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(key));
    settle();
    ASSERT_TRUE(viewport.hasLabelmapOverlayActor(key));
    EXPECT_EQ(labelsOf(viewport.labelmapOverlayImage(key))[23], 2);

    ASSERT_TRUE(runOnWorker([this, key] { viewport.updateLabelmapOverlayActorData(key, QList<int>(24, 1), {}); }));
    EXPECT_EQ(labelsOf(viewport.labelmapOverlayImage(key))[23], 2);
    settle();
    EXPECT_EQ(labelsOf(viewport.labelmapOverlayImage(key))[23], 1);

    ASSERT_TRUE(runOnWorker([this, key] { viewport.removeLabelmapOverlayActor(key); }));
    settle();
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(key));
}

// The MPR overlay keeps its own labels: it holds no share of the caller's list, so a brush
// writing into that list never copies the whole volume, and a data update copies only the
// slices it names.
TEST_F(VolumeOverlayTest, LabelsAreCopiedAndUpdatesCopyOnlyTheNamedSlices)
{
    showVolume();
    const QString key = QStringLiteral("seg");
    auto labels = std::make_unique<QList<int>>(24, 0);
    std::iota(labels->begin(), labels->end(), 0);
    Overlay record;
    record.dimensions = {4, 3, 2};
    record.scalarData = labels.get();
    record.colorTable = kColors;
    viewport.upsertLabelmapOverlayActor(key, record);
    ASSERT_TRUE(viewport.hasLabelmapOverlayActor(key));
    vtkImageData* image = viewport.labelmapOverlayImage(key);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(labelsOf(image), labels->constData());

    // Writing into the list after the upsert does not detach it: nobody else holds it.
    const int* storage = labels->constData();
    (*labels)[0] = 99;  // slice 0
    (*labels)[12] = 77; // slice 1
    EXPECT_EQ(labels->constData(), storage);
    EXPECT_EQ(labelsOf(image)[0], 0);

    // Slice 1 named: only that slice is taken over.
    viewport.updateLabelmapOverlayActorData(key, *labels, {1});
    EXPECT_EQ(labelsOf(image)[0], 0);
    EXPECT_EQ(labelsOf(image)[12], 77);
    EXPECT_EQ(labels->constData(), storage);
    // Out-of-range slices are skipped; no slices means all.
    viewport.updateLabelmapOverlayActorData(key, *labels, {-1, 2});
    EXPECT_EQ(labelsOf(image)[0], 0);
    viewport.updateLabelmapOverlayActorData(key, *labels, {});
    EXPECT_EQ(labelsOf(image)[0], 99);

    labels.reset(); // the overlay does not depend on the caller's storage
    int sum = 0;
    for (int i = 0; i < 24; ++i)
        sum += labelsOf(image)[i];
    EXPECT_EQ(sum, 99 + 77 - 12 + 23 * 24 / 2);

    // A list of another size is refused and the labels stay.
    viewport.updateLabelmapOverlayActorData(key, QList<int>(25, 1), {});
    EXPECT_EQ(labelsOf(image)[0], 99);
    viewport.updateLabelmapOverlayActorData(key, {}, {});
    EXPECT_EQ(labelsOf(image)[0], 99);
}

// The planes of one label list draw from one image: the second and third plane take the first
// one's image instead of a copy of the whole label map, an edit written through any plane shows in
// all, and other labels get an image of their own. Once no plane holds the image, the next plane
// copies the labels afresh.
TEST_F(VolumeOverlayTest, PlanesOfOneLabelListShareOneImage)
{
    showVolume();
    VolumeViewport sagittal{QStringLiteral("mpr-lm-s"), nullptr};
    VolumeViewport coronal{QStringLiteral("mpr-lm-c"), nullptr};
    for (VolumeViewport* plane : {&sagittal, &coronal}) {
        plane->resize(300, 200);
        plane->setVolumes({render::cache::VolumeInput{cacheTestVolume(kVolumeGeometry, [](int, int, int) { return 0.0; })}});
    }
    const QString key = QStringLiteral("shared");
    QList<int> labels(24, 0);
    std::iota(labels.begin(), labels.end(), 0);
    Overlay record;
    record.dimensions = {4, 3, 2};
    record.scalarData = &labels;
    record.colorTable = kColors;
    const QList<VolumeViewport*> planes{&viewport, &sagittal, &coronal};
    for (VolumeViewport* plane : planes)
        plane->upsertLabelmapOverlayActor(key, record);
    vtkImageData* image = viewport.labelmapOverlayImage(key);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(labelsOf(image), labels.constData()) << "the planes hold no share of the list";
    for (VolumeViewport* plane : planes) {
        EXPECT_EQ(plane->labelmapOverlayImage(key), image) << plane->id().toStdString();
        auto* mapper = vtkImageResliceMapper::SafeDownCast(plane->labelmapOverlaySlice(key)->GetMapper());
        EXPECT_EQ(mapper->GetInput(), image) << plane->id().toStdString();
    }

    // A stroke on slice 1 reported to every plane, as the data-modified listener does.
    labels[13] = 42;
    for (VolumeViewport* plane : planes)
        plane->updateLabelmapOverlayActorData(key, labels, {1});
    EXPECT_EQ(labelsOf(image)[13], 42);

    // Other labels under the same key: an image of their own, the first planes keep theirs.
    QList<int> others(24, 2);
    Overlay otherRecord = record;
    otherRecord.scalarData = &others;
    coronal.upsertLabelmapOverlayActor(key, otherRecord);
    EXPECT_NE(coronal.labelmapOverlayImage(key), image);
    EXPECT_EQ(labelsOf(coronal.labelmapOverlayImage(key))[0], 2);
    EXPECT_EQ(sagittal.labelmapOverlayImage(key), image);
    EXPECT_EQ(labelsOf(image)[0], 0);

    // A plane given its labels again copies them, edits made without a report included.
    labels[0] = 7;
    viewport.upsertLabelmapOverlayActor(key, record);
    EXPECT_EQ(labelsOf(image)[0], 7);

    for (VolumeViewport* plane : planes)
        plane->removeLabelmapOverlayActor(key);
    labels[1] = 9; // unreported: no plane follows the list any more
    sagittal.upsertLabelmapOverlayActor(key, record);
    EXPECT_EQ(labelsOf(sagittal.labelmapOverlayImage(key))[1], 9);
}

// An image made ahead for a label list (the zero image "+" makes on the pool) is what the planes
// take while it is held; one that no plane took is gone with the hold.
TEST_F(VolumeOverlayTest, AHeldImageIsTakenByThePlanesWhileHeld)
{
    using render::core::labelmap::HeldLabelImage;
    using render::core::labelmap::makeZeroLabelImage;
    showVolume();
    const QString key = QStringLiteral("held");
    const QList<int> zeros(24, 0);
    Overlay record;
    record.dimensions = {4, 3, 2};
    record.scalarData = &zeros;
    record.colorTable = kColors;

    vtkWeakPointer<vtkImageData> untaken;
    {
        vtkSmartPointer<vtkImageData> made = makeZeroLabelImage({4, 3, 2});
        ASSERT_NE(made, nullptr);
        untaken = made;
        const HeldLabelImage held(key, std::move(made), zeros);
    }
    EXPECT_EQ(untaken.GetPointer(), nullptr) << "no plane took it: it went with the hold";
    EXPECT_EQ(render::core::labelmap::sharedLabelImage(key, {4, 3, 2}, zeros), nullptr);

    vtkSmartPointer<vtkImageData> made = makeZeroLabelImage({4, 3, 2});
    vtkImageData* expected = made;
    EXPECT_EQ(labelsOf(made)[23], 0);
    {
        const HeldLabelImage held(key, std::move(made), zeros);
        viewport.upsertLabelmapOverlayActor(key, record);
    }
    EXPECT_EQ(viewport.labelmapOverlayImage(key), expected);
    EXPECT_EQ(render::core::labelmap::sharedLabelImage(key, {4, 3, 2}, zeros), expected)
        << "the plane keeps it shared";
    EXPECT_EQ(makeZeroLabelImage({4, 0, 2}), nullptr);
}

// The overlay is a thin slice that follows the camera through the volume's own matrix,
// whatever slab the image uses.
TEST_F(VolumeOverlayTest, OverlaySliceFollowsTheImageSliceAndStaysThin)
{
    Geometry oblique = kVolumeGeometry;
    oblique.direction = {0, 1, 0, 1, 0, 0, 0, 0, -1};
    showVolume(oblique);
    const QString key = QStringLiteral("seg");
    viewport.upsertLabelmapOverlayActor(key, ownedRecord(4, 3, 2));
    vtkImageSlice* slice = viewport.labelmapOverlaySlice(key);
    ASSERT_NE(slice, nullptr);
    auto* mapper = vtkImageResliceMapper::SafeDownCast(slice->GetMapper());
    ASSERT_NE(mapper, nullptr);
    EXPECT_TRUE(mapper->GetSliceFacesCamera());
    EXPECT_TRUE(mapper->GetSliceAtFocalPoint());
    EXPECT_FALSE(mapper->GetJumpToNearestSlice());
    EXPECT_DOUBLE_EQ(mapper->GetSlabThickness(), 0.0);
    // Drawn in the opaque pass over the image: as translucent geometry it would make VTK set up its
    // order-independent translucency in the plane.
    EXPECT_FALSE(slice->GetForceTranslucent());
    EXPECT_FALSE(slice->HasTranslucentPolygonalGeometry());
    EXPECT_FALSE(slice->GetPickable());

    // Same world placement as the image: identical slice matrices, identical mapper geometry.
    vtkMatrix4x4* imageMatrix = viewport.getImageSlice()->GetUserMatrix();
    ASSERT_NE(imageMatrix, nullptr);
    ASSERT_NE(slice->GetUserMatrix(), nullptr);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_DOUBLE_EQ(slice->GetUserMatrix()->GetElement(r, c), imageMatrix->GetElement(r, c));
    auto* imageMapper = vtkImageResliceMapper::SafeDownCast(viewport.getImageSlice()->GetMapper());
    vtkImageData* imageInput = vtkImageData::SafeDownCast(imageMapper->GetInput());
    vtkImageData* labelInput = viewport.labelmapOverlayImage(key);
    for (int a = 0; a < 3; ++a) {
        EXPECT_DOUBLE_EQ(labelInput->GetSpacing()[a], imageInput->GetSpacing()[a]);
        EXPECT_DOUBLE_EQ(labelInput->GetOrigin()[a], imageInput->GetOrigin()[a]);
    }

    const vtkMTimeType before = mapper->GetMTime();
    viewport.setSlabThickness(5.0);
    EXPECT_GT(mapper->GetMTime(), before);
    EXPECT_DOUBLE_EQ(mapper->GetSlabThickness(), 0.0);
    EXPECT_GT(imageMapper->GetSlabThickness(), 0.0);

    // A new volume rebuilds the pipeline and drops the overlays.
    showVolume();
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(key));
    EXPECT_EQ(viewport.labelmapOverlayImage(key), nullptr);
}

TEST_F(VolumeOverlayTest, ColourUpdateAndRemove)
{
    showVolume();
    const QString key = QStringLiteral("seg");
    viewport.updateLabelmapOverlayActorColorTable(key, kColors); // nothing to update yet
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(key));

    viewport.upsertLabelmapOverlayActor(key, ownedRecord(4, 3, 2));
    vtkImageSlice* slice = viewport.labelmapOverlaySlice(key);
    ASSERT_NE(slice, nullptr);
    viewport.updateLabelmapOverlayActorColorTable(key, {{0, 0, 0, 0}, {0.1, 0.2, 0.3, 0.4}});
    EXPECT_NEAR(tableEntry(slice, 1.0)[2], 0.3, kTableStep);
    EXPECT_NEAR(tableEntry(slice, 1.0)[3], 0.4, kTableStep);

    const int withOverlay = propCount(viewport.getRenderer());
    viewport.removeLabelmapOverlayActor(key);
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(key));
    EXPECT_EQ(viewport.labelmapOverlayImage(key), nullptr);
    EXPECT_EQ(propCount(viewport.getRenderer()), withOverlay - 1);
    viewport.removeLabelmapOverlayActor(key);
    EXPECT_EQ(propCount(viewport.getRenderer()), withOverlay - 1);
}

// Calls from a worker take effect on the GUI thread; the queued upsert owns its labels, so the
// worker's list may be gone by then.
TEST_F(VolumeOverlayTest, WorkerThreadCallsRunOnTheGuiThread)
{
    showVolume();
    const QString key = QStringLiteral("seg");
    QThread* worker = QThread::create([this, key] {
        QList<int> labels(24, 2);
        Overlay record;
        record.dimensions = {4, 3, 2};
        record.scalarData = &labels;
        record.colorTable = kColors;
        viewport.upsertLabelmapOverlayActor(key, record);
    });
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    delete worker;
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(key)) << "not before the event loop ran the call";
    settle();
    ASSERT_TRUE(viewport.hasLabelmapOverlayActor(key));
    const int* labels = labelsOf(viewport.labelmapOverlayImage(key));
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(labels[0], 2);
    EXPECT_EQ(labels[23], 2);

    worker = QThread::create([this, key] {
        viewport.updateLabelmapOverlayActorData(key, QList<int>(24, 1), {1});
        viewport.updateLabelmapOverlayActorColorTable(key, {{0, 0, 0, 0}, {0, 0, 1, 1}});
    });
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    delete worker;
    settle();
    // The queued update carries its slice list: slice 1 is taken over, slice 0 stays.
    EXPECT_EQ(labelsOf(viewport.labelmapOverlayImage(key))[7], 2);
    EXPECT_EQ(labelsOf(viewport.labelmapOverlayImage(key))[19], 1);
    EXPECT_NEAR(tableEntry(viewport.labelmapOverlaySlice(key), 1.0)[2], 1.0, kTableStep);

    worker = QThread::create([this, key] { viewport.removeLabelmapOverlayActor(key); });
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    delete worker;
    EXPECT_TRUE(viewport.hasLabelmapOverlayActor(key));
    settle();
    EXPECT_FALSE(viewport.hasLabelmapOverlayActor(key));
}

// With tracing on, each operation writes its line with the counts of the labels it was given.
TEST_F(VolumeOverlayTest, TraceLinesCountTheLabels)
{
    ASSERT_TRUE(kLabelmapTraceOn);
    showVolume(); // axial: the plane shown is slice index 1 of 2 along z
    const QString key = QStringLiteral("seg");
    InfoCapture capture;
    // Labels 1 at x = 0 on both z slices, and 2 at (3, 2, 1).
    QList<int> labels(24, 0);
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 3; ++y)
            labels[z * 12 + y * 4] = 1;
    labels[1 * 12 + 2 * 4 + 3] = 2;
    Overlay record;
    record.dimensions = {4, 3, 2};
    record.scalarData = &labels;
    record.colorTable = kColors;
    viewport.upsertLabelmapOverlayActor(key, record);
    const int slice = viewport.getSliceIndex();
    ASSERT_GE(slice, 0);
    const int onPlane = slice == 1 ? 4 : 3;

    const QStringList upserts = capture.matching(QStringLiteral("Volume Labelmap overlay 已更新:"));
    ASSERT_EQ(upserts.size(), 1);
    EXPECT_EQ(upserts[0], QStringLiteral("Volume Labelmap overlay 已更新: viewportId= \"mpr-lm\" segmentationId= \"seg\" "
                                         "dimensions= 4 3 2 nonZeroVoxels= 7 currentPlaneNonZero= %1 "
                                         "firstVisibleAlpha= 0.5")
                              .arg(onPlane));

    labels[0] = 0;
    viewport.updateLabelmapOverlayActorData(key, labels, {0, 1});
    const QStringList updates = capture.matching(QStringLiteral("Volume Labelmap overlay 数据刷新:"));
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates[0], QStringLiteral("Volume Labelmap overlay 数据刷新: viewportId= \"mpr-lm\" segmentationId= \"seg\" "
                                         "modifiedSlices= 2 nonZeroVoxels= 6 currentPlaneNonZero= %1 sliceIndex= %2")
                              .arg(slice == 1 ? 4 : 2)
                              .arg(slice));

    viewport.updateLabelmapOverlayActorColorTable(key, {{0, 0, 0, 0.9}});
    const QStringList colours = capture.matching(QStringLiteral("Volume Labelmap overlay 颜色刷新:"));
    ASSERT_EQ(colours.size(), 1);
    EXPECT_TRUE(colours[0].endsWith(QStringLiteral("firstVisibleAlpha= 0"))) << colours[0].toStdString();
}
