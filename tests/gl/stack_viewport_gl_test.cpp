#include "data/dicom/image_id.h"
#include "gl_projection.h"
#include "gl_test_support.h"
#include "render/core/events/render_events.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "render/core/load_image_to_qimage_feature.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "support/child_test.h"
#include "support/dicom_factory.h"
#include "support/jpeg2000_files.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>

#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/future_wait.h"

using namespace velmora::test::gl;
using velmora::test::DicomFile;
using velmora::test::DicomImageOptions;
using velmora::test::waitUntil;

namespace {

constexpr int kViewSize = 320;
constexpr int kImageSize = 16; // 4 x 4 blocks of 4 x 4 voxels

// The grey level a value must show with: 256 equal bins over the window's range, black to
// white (white to black inverted), clamped at both ends.
int expectedGrey(double modalityValue, double windowWidth, double windowCenter, bool inverted)
{
    const double lower = windowCenter - 0.5 - (windowWidth - 1.0) / 2.0;
    const double upper = windowCenter - 0.5 + (windowWidth - 1.0) / 2.0;
    const int bin = std::clamp(int(std::floor((modalityValue - lower) * 256.0 / (upper - lower))), 0, 255);
    return inverted ? 255 - bin : bin;
}

// A 16 x 16 image whose 4 x 4 blocks each hold one value, so linear interpolation leaves the
// block centres exact.
std::vector<int32_t> blockPixels(const std::array<int32_t, 16>& blockValues)
{
    std::vector<int32_t> values(size_t(kImageSize * kImageSize));
    for (int row = 0; row < kImageSize; ++row)
        for (int column = 0; column < kImageSize; ++column)
            values[size_t(row * kImageSize + column)] = blockValues[size_t((row / 4) * 4 + column / 4)];
    return values;
}

QString imageIdOf(const DicomFile& file)
{
    return data::dicom::wadouri::buildFileImageId(file.path, 1);
}

// Shows the image in a fresh, visible viewport and waits until it is on screen.
bool showImage(StackViewport& viewport, const QString& imageId, QSize size = QSize(kViewSize, kViewSize))
{
    viewport.resize(size);
    if (!showAndWait(viewport))
        return false;
    viewport.setStack({imageId}, 0);
    return waitUntil([&] { return viewport.getRenderedImageId() == imageId; }, 20000);
}

struct RenderCounter {
    explicit RenderCounter(vtkGenericOpenGLRenderWindow* window)
        : window(window)
    {
        auto callback = vtkSmartPointer<vtkCallbackCommand>::New();
        callback->SetClientData(&count);
        callback->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
        tag = window->AddObserver(vtkCommand::EndEvent, callback);
    }
    ~RenderCounter() { window->RemoveObserver(tag); }

    vtkGenericOpenGLRenderWindow* window;
    unsigned long tag = 0;
    int count = 0;
};

class StackViewportGl : public ::testing::Test {
protected:
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    QString folder() const { return directory.path(); }

    QTemporaryDir directory;
};

bool insideScaledChild()
{
    return qEnvironmentVariableIsSet("VELMORA_STACK_SCALED_CHILD");
}

// canvas -> world -> canvas at the widget's device pixel ratio, on an oblique image.
void checkCanvasWorldRoundTrip(const QString& folder, const QString& screenshotName)
{
    const std::vector<DicomFile> files = velmora::test::writeObliqueSeries(folder, 1);
    const DicomFile& file = files.front();
    StackViewport viewport(QStringLiteral("stack-1-1"), nullptr);
    ASSERT_TRUE(showImage(viewport, imageIdOf(file), QSize(300, 200)));
    saveScreenshot(viewport.grabFramebuffer(), screenshotName);

    // Pan and zoom a little so the view is not the fitted one.
    auto camera = *viewport.getCamera();
    const Vec3 right = cross(camera.viewUp, camera.viewPlaneNormal);
    camera.focalPoint = add(camera.focalPoint, right, 1.5);
    camera.position = add(camera.position, right, 1.5);
    camera.parallelScale *= 0.8;
    viewport.setCamera(camera);
    camera = *viewport.getCamera();

    const Vec3 origin = voxelWorld(file, 0, 0);
    const QSize widget = viewport.size();
    for (const QPointF canvas : {QPointF(150, 100), QPointF(10.5, 20.25), QPointF(295, 193), QPointF(90, 160)}) {
        SCOPED_TRACE(testing::Message() << canvas.x() << "," << canvas.y());
        const auto world = viewport.canvasToWorld(canvas);
        ASSERT_TRUE(world.has_value());
        EXPECT_NEAR(dot(add(*world, origin, -1.0), camera.viewPlaneNormal), 0.0, 1e-6) << "on the image plane";
        const QPointF projected = projectWithCamera(camera, widget, *world);
        EXPECT_NEAR(projected.x(), canvas.x(), 1e-3);
        EXPECT_NEAR(projected.y(), canvas.y(), 1e-3);
        const auto back = viewport.worldToCanvas(*world);
        ASSERT_TRUE(back.has_value());
        EXPECT_NEAR(back->x(), canvas.x(), 1e-6);
        EXPECT_NEAR(back->y(), canvas.y(), 1e-6);
    }
}

struct ThumbnailResult {
    int calls = 0;
    QImage image;
};

} // namespace

TEST_F(StackViewportGl, FramebufferShowsTheWindowedModalityValues)
{
    // Modality values spread below, across and above the window [-160, 239].
    const std::array<double, 16> modality{-1000, -200, -160, -150, -100, -40, 0, 20,
                                          40,    80,   120,  160,  200,  230, 239, 600};
    std::array<int32_t, 16> stored{};
    DicomImageOptions options = velmora::test::ctOptions();
    for (size_t k = 0; k < stored.size(); ++k)
        stored[k] = int32_t(std::lround((modality[k] - *options.rescaleIntercept) / *options.rescaleSlope));
    options.pixelValues = blockPixels(stored);
    const DicomFile file = velmora::test::writeDicomImage(folder(), QStringLiteral("blocks.dcm"), options);

    StackViewport viewport(QStringLiteral("stack-1-1"), nullptr);
    ASSERT_TRUE(showImage(viewport, imageIdOf(file)));
    QImage frame = viewport.grabFramebuffer();
    saveScreenshot(frame, QStringLiteral("stack_viewport_blocks"));
    ASSERT_EQ(frame.size(), QSize(kViewSize, kViewSize));

    auto checkBlocks = [&](const QImage& image, double width, double center, bool inverted) {
        const auto camera = *viewport.getCamera();
        for (int block = 0; block < 16; ++block) {
            const double i = (block % 4) * 4 + 1.5;
            const double j = (block / 4) * 4 + 1.5;
            const QPointF at = projectWithCamera(camera, viewport.size(), voxelWorld(file, i, j));
            const double value = file.modalityValueAt(0, int(j), int(i));
            const int expected = expectedGrey(value, width, center, inverted);
            const QRgb pixel = image.pixel(int(at.x()), int(at.y()));
            EXPECT_NEAR(qRed(pixel), expected, 2) << "block " << block << " value " << value;
            EXPECT_EQ(qRed(pixel), qGreen(pixel));
            EXPECT_EQ(qRed(pixel), qBlue(pixel));
        }
    };
    checkBlocks(frame, *options.windowWidth, *options.windowCenter, false);
    // Outside the image: the normal background.
    EXPECT_NEAR(qRed(frame.pixel(2, 2)), int(std::lround(0.02 * 255)), 1);

    // Window/level: the range [-1000, 1000] is width 2001, centre 0.5 in the DICOM formula.
    viewport.setVOI({-1000.0, 1000.0}, false);
    frame = viewport.grabFramebuffer();
    checkBlocks(frame, 2001.0, 0.5, false);

    viewport.setInvert(true, false);
    frame = viewport.grabFramebuffer();
    saveScreenshot(frame, QStringLiteral("stack_viewport_blocks_inverted"));
    checkBlocks(frame, 2001.0, 0.5, true);
    EXPECT_EQ(qRed(frame.pixel(2, 2)), 255) << "inverted background is white";
}

// An image without a window of its own is shown as dcmtk shows it with its min-max window
// (dcmj2pnm +Wm): its lowest value black, its highest white, a flat image (air only, as at the
// ends of a scan) black. Each block's grey against dcmtk's picture of the same file.
TEST_F(StackViewportGl, AnImageWithoutAWindowShowsAsDcmtksMinMaxWindow)
{
    struct Case {
        const char* name;
        std::array<int32_t, 16> stored;
    };
    const Case cases[] = {
        {"flat, air only", {24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24}},
        {"flat, water", {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024}},
        {"two values", {0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0}},
        {"spread", {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomImageOptions options = velmora::test::ctOptions();
        options.windowCenter.reset();
        options.windowWidth.reset();
        options.pixelValues = blockPixels(c.stored);
        const QString name = QStringLiteral("nowindow_%1").arg(int(&c - cases));
        const DicomFile file = velmora::test::writeDicomImage(folder(), name + QStringLiteral(".dcm"), options);
        const QString pgm = folder() + QLatin1Char('/') + name + QStringLiteral(".pgm");
        QProcess dcmtk;
        dcmtk.start(QStringLiteral("dcmj2pnm"), {QStringLiteral("+Wm"), file.path, pgm});
        ASSERT_TRUE(dcmtk.waitForFinished(60000) && dcmtk.exitCode() == 0) << dcmtk.readAllStandardError().toStdString();
        const QImage reference(pgm);
        ASSERT_EQ(reference.size(), QSize(kImageSize, kImageSize));

        StackViewport viewport(QStringLiteral("stack-1-1"), nullptr);
        ASSERT_TRUE(showImage(viewport, imageIdOf(file)));
        const QImage frame = viewport.grabFramebuffer();
        const auto camera = *viewport.getCamera();
        for (int block = 0; block < 16; ++block) {
            const int i = (block % 4) * 4 + 1;
            const int j = (block / 4) * 4 + 1;
            const QPointF at = projectWithCamera(camera, viewport.size(), voxelWorld(file, i + 0.5, j + 0.5));
            EXPECT_NEAR(qRed(frame.pixel(int(at.x()), int(at.y()))), qGray(reference.pixel(i, j)), 2)
                << "block " << block << " stored " << c.stored[size_t(block)];
        }
    }
}

// Whether the picture holds a pixel whose channels stand as the colour's do: every pair of
// channels more than 100 apart in the colour is more than 100 apart, the same way, in the pixel.
static bool showsColour(const QRgb pixel, const std::array<int, 3>& colour)
{
    const int shown[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (colour[size_t(a)] - colour[size_t(b)] > 100 && shown[a] - shown[b] <= 100)
                return false;
    return true;
}

// Colour files whose decoders give YCbCr (a baseline JPEG of dcmtk's encoder, YBR_FULL_422) or RGB
// (JPEG 2000 with its colour transform, YBR_RCT and YBR_ICT) show their colours, not the grey of a
// single channel, in a viewport and in a thumbnail.
TEST_F(StackViewportGl, ColourFramesShowTheirColoursInViewsAndThumbnails)
{
    constexpr int size = 32; // 2 x 2 blocks of 16 x 16 voxels, whole JPEG blocks
    const std::array<std::array<int, 3>, 4> colours{{{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {230, 220, 40}}};
    DicomImageOptions options = velmora::test::rgbOptions(0);
    options.rows = size;
    options.columns = size;
    options.pixelValues.clear();
    QByteArray ppm = QStringLiteral("P6\n%1 %1\n255\n").arg(size).toLatin1();
    for (int row = 0; row < size; ++row)
        for (int column = 0; column < size; ++column)
            for (int c = 0; c < 3; ++c) {
                options.pixelValues.push_back(colours[size_t((row / 16) * 2 + column / 16)][size_t(c)]);
                ppm.append(char(options.pixelValues.back()));
            }
    const DicomFile rgb = velmora::test::writeDicomImage(folder(), QStringLiteral("rgb.dcm"), options);
    struct Case {
        const char* name;
        const char* photometric; // JPEG 2000 label, or null for dcmtk's baseline JPEG
        QStringList encoder;
    };
    const Case cases[] = {{"jpeg", nullptr, {}},
                          {"j2k_rct", "YBR_RCT", {}},
                          {"j2k_ict", "YBR_ICT", {QStringLiteral("-I")}}};
    int viewportNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DicomFile file = rgb;
        file.path = folder() + QStringLiteral("/%1.dcm").arg(QString::fromLatin1(c.name));
        if (c.photometric) {
            QString error;
            ASSERT_TRUE(velmora::test::writeJpeg2000Frames(rgb.path, file.path, {ppm}, c.encoder,
                                                           QStringLiteral("1.2.840.10008.1.2.4.91"),
                                                           QString::fromLatin1(c.photometric), &error))
                << error.toStdString();
        } else {
            ASSERT_EQ(QProcess::execute(QStringLiteral("dcmcjpeg"), {QStringLiteral("+eb"), rgb.path, file.path}), 0);
        }

        StackViewport viewport(QStringLiteral("stack-1-%1").arg(++viewportNumber), nullptr);
        ASSERT_TRUE(showImage(viewport, imageIdOf(file)));
        const QImage frame = viewport.grabFramebuffer();
        saveScreenshot(frame, QStringLiteral("stack_viewport_colour_%1").arg(QString::fromLatin1(c.name)));
        const auto camera = *viewport.getCamera();
        for (int block = 0; block < 4; ++block) {
            const QPointF at = projectWithCamera(camera, viewport.size(),
                                                 voxelWorld(file, (block % 2) * 16 + 7.5, (block / 2) * 16 + 7.5));
            // The default window stretches the channels; their order and distance stay.
            EXPECT_TRUE(showsColour(frame.pixel(int(at.x()), int(at.y())), colours[size_t(block)])) << "block " << block;
        }

        render::core::LoadImageToQImageFeature thumbnails(nullptr);
        ThumbnailResult thumbnail;
        thumbnails.requestImage(imageIdOf(file), [&](const QImage& image) {
            ++thumbnail.calls;
            thumbnail.image = image;
        }, false);
        ASSERT_TRUE(waitUntil([&] { return thumbnail.calls > 0; }, 20000));
        ASSERT_FALSE(thumbnail.image.isNull());
        saveScreenshot(thumbnail.image, QStringLiteral("stack_thumbnail_colour_%1").arg(QString::fromLatin1(c.name)));
        for (int block = 0; block < 4; ++block) {
            bool found = false;
            for (int y = 0; y < thumbnail.image.height() && !found; ++y)
                for (int x = 0; x < thumbnail.image.width() && !found; ++x)
                    found = showsColour(thumbnail.image.pixel(x, y), colours[size_t(block)]);
            EXPECT_TRUE(found) << "block " << block << " in the thumbnail";
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(StackViewportGl, Monochrome1ShowsInvertedGreyOnAWhiteBackground)
{
    DicomImageOptions options = velmora::test::monochrome1Options();
    options.pixelValues = blockPixels({0, 100, 500, 1000, 1500, 2000, 2047, 2048, 2100, 2500, 3000, 3500, 3900, 4000,
                                       4095, 3333});
    const DicomFile file = velmora::test::writeDicomImage(folder(), QStringLiteral("mono1.dcm"), options);

    StackViewport viewport(QStringLiteral("stack-1-2"), nullptr);
    ASSERT_TRUE(showImage(viewport, imageIdOf(file)));
    const QImage frame = viewport.grabFramebuffer();
    saveScreenshot(frame, QStringLiteral("stack_viewport_monochrome1"));
    EXPECT_TRUE(viewport.isInvertedDisplay());
    const auto camera = *viewport.getCamera();
    for (int block = 0; block < 16; ++block) {
        const double i = (block % 4) * 4 + 1.5;
        const double j = (block / 4) * 4 + 1.5;
        const QPointF at = projectWithCamera(camera, viewport.size(), voxelWorld(file, i, j));
        const double value = file.modalityValueAt(0, int(j), int(i));
        EXPECT_NEAR(greyAt(frame, int(at.x()), int(at.y())),
                    expectedGrey(value, *options.windowWidth, *options.windowCenter, true), 2)
            << "block " << block << " value " << value;
    }
    EXPECT_EQ(greyAt(frame, 2, 2), 255);
}

TEST_F(StackViewportGl, ResetThatOnlyChangesTheInversionDrawsAgain)
{
    const DicomFile file = velmora::test::writeDicomImage(folder(), QStringLiteral("ct.dcm"), velmora::test::ctOptions());
    StackViewport viewport(QStringLiteral("stack-1-1"), nullptr);
    ASSERT_TRUE(showImage(viewport, imageIdOf(file)));
    viewport.setInvert(true, true);
    QApplication::processEvents();

    RenderCounter renders(viewport.renderWindow());
    viewport.resetProperties(false);
    EXPECT_GE(renders.count, 1) << "the inversion changed, so the picture must be drawn again";
    EXPECT_FALSE(viewport.isInvertedDisplay());
    EXPECT_NEAR(qRed(viewport.grabFramebuffer().pixel(2, 2)), int(std::lround(0.02 * 255)), 1);

    renders.count = 0;
    viewport.resetProperties(false);
    EXPECT_EQ(renders.count, 0) << "nothing changed";
}

TEST_F(StackViewportGl, ObliqueImageShowsItsFirstRowAtTheTopAndTurnsCounterClockwise)
{
    DicomImageOptions options = velmora::test::obliqueCtOptions();
    // First block row bright (1000 HU), the rest dark (-1000 HU).
    options.pixelValues = blockPixels({2024, 2024, 2024, 2024, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24});
    const DicomFile file = velmora::test::writeDicomImage(folder(), QStringLiteral("oblique.dcm"), options);

    StackViewport viewport(QStringLiteral("stack-1-1"), nullptr);
    ASSERT_TRUE(showImage(viewport, imageIdOf(file)));
    QImage frame = viewport.grabFramebuffer();
    saveScreenshot(frame, QStringLiteral("stack_viewport_oblique"));

    auto camera = *viewport.getCamera();
    const QSize size = viewport.size();
    const QPointF topLeft = projectWithCamera(camera, size, voxelWorld(file, 0, 0));
    const QPointF topRight = projectWithCamera(camera, size, voxelWorld(file, 15, 0));
    const QPointF bottomLeft = projectWithCamera(camera, size, voxelWorld(file, 0, 15));
    // The file's direction cosines carry six decimals, so a row is level within a thousandth of a pixel.
    EXPECT_NEAR(topLeft.y(), topRight.y(), 1e-3) << "rows run horizontally";
    EXPECT_NEAR(topLeft.x(), bottomLeft.x(), 1e-3) << "columns run vertically";
    EXPECT_LT(topLeft.y(), bottomLeft.y()) << "the first row is above the last";
    EXPECT_LT(topLeft.x(), topRight.x()) << "the first column is on the left";

    auto greyAtVoxel = [&](const QImage& image, double i, double j) {
        const QPointF at = projectWithCamera(*viewport.getCamera(), size, voxelWorld(file, i, j));
        return greyAt(image, int(at.x()), int(at.y()));
    };
    // Scan down the middle column of the picture: bright first, then dark.
    EXPECT_EQ(greyAtVoxel(frame, 7.5, 1.5), 255);
    EXPECT_EQ(greyAtVoxel(frame, 7.5, 12.0), 0);
    const QPointF top = projectWithCamera(camera, size, voxelWorld(file, 7.5, 1.5));
    const QPointF bottom = projectWithCamera(camera, size, voxelWorld(file, 7.5, 12.0));
    EXPECT_NEAR(top.x(), bottom.x(), 1e-3);
    EXPECT_EQ(greyAt(frame, int(top.x()), int(top.y())), 255);
    EXPECT_EQ(greyAt(frame, int(bottom.x()), int(bottom.y())), 0);

    // A positive angle turns the picture counter-clockwise: the first row goes to the left,
    // about the fitted centre.
    const QPointF centreBefore = projectWithCamera(camera, size, voxelWorld(file, 7.5, 7.5));
    viewport.rotateCameraViewUp(90.0);
    frame = viewport.grabFramebuffer();
    saveScreenshot(frame, QStringLiteral("stack_viewport_oblique_rotated"));
    camera = *viewport.getCamera();
    const QPointF firstRow = projectWithCamera(camera, size, voxelWorld(file, 7.5, 1.5));
    const QPointF lastRow = projectWithCamera(camera, size, voxelWorld(file, 7.5, 14.0));
    EXPECT_LT(firstRow.x(), lastRow.x());
    EXPECT_NEAR(firstRow.y(), lastRow.y(), 1e-3);
    EXPECT_EQ(greyAt(frame, int(firstRow.x()), int(firstRow.y())), 255);
    EXPECT_EQ(greyAt(frame, int(lastRow.x()), int(lastRow.y())), 0);
    const QPointF centreAfter = projectWithCamera(camera, size, voxelWorld(file, 7.5, 7.5));
    EXPECT_NEAR(centreAfter.x(), centreBefore.x(), 1e-6);
    EXPECT_NEAR(centreAfter.y(), centreBefore.y(), 1e-6);
}

TEST_F(StackViewportGl, CanvasWorldCanvasRoundTripAtRatioOne)
{
    ASSERT_EQ(qApp->devicePixelRatio(), 1.0);
    checkCanvasWorldRoundTrip(folder(), QStringLiteral("stack_viewport_round_trip_ratio1"));
}

TEST_F(StackViewportGl, ThumbnailIsSeventyPixelsSquarePlainAndInvertedAndCleansUp)
{
    DicomImageOptions options = velmora::test::ctOptions();
    options.rows = 64;
    options.columns = 64;
    options.pixelSpacing = std::array<double, 2>{0.5, 0.5};
    // A diagonal ramp across the window, with a bright square in the first rows' left corner.
    options.pixelValues.resize(64 * 64);
    for (int row = 0; row < 64; ++row)
        for (int column = 0; column < 64; ++column)
            options.pixelValues[size_t(row * 64 + column)] =
                (row < 12 && column < 12) ? 3000 : 1024 - 160 + (row + column) * 400 / 126;
    const DicomFile file = velmora::test::writeDicomImage(folder(), QStringLiteral("thumb.dcm"), options);
    const QString imageId = imageIdOf(file);

    std::vector<render::events::VoiModifiedEvent> vois;
    auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<render::events::VoiModifiedEvent>(
        [&](const render::events::VoiModifiedEvent& e) {
            if (RenderingEngine::isOffscreenViewportId(e.viewportId))
                vois.push_back(e);
        });
    const QList<QString> idsBefore = RenderingEngine::instance()->viewportIds();

    render::core::LoadImageToQImageFeature feature(nullptr);
    // Not cached yet: the image loads first (held until the offscreen viewport is looked at).
    ThumbnailResult plain;
    std::optional<PoolHold> poolHold(std::in_place);
    feature.requestImage(imageId, [&](const QImage& image) {
        ++plain.calls;
        plain.image = image;
    }, false);
    EXPECT_EQ(plain.calls, 0);
    QPointer<QWidget> host;
    QPointer<StackViewport> offscreen;
    for (const QString& id : RenderingEngine::instance()->viewportIds()) {
        if (!idsBefore.contains(id)) {
            EXPECT_TRUE(id.startsWith(QStringLiteral("renderGPUViewport-") + imageId + QStringLiteral("-")));
            offscreen = RenderingEngine::instance()->getStackViewport(id);
        }
    }
    ASSERT_TRUE(offscreen);
    host = offscreen->window();
    ASSERT_NE(host.data(), static_cast<QWidget*>(offscreen.data()));
    EXPECT_EQ(host->size(), QSize(70, 70));
    EXPECT_TRUE(host->testAttribute(Qt::WA_TransparentForMouseEvents));
    poolHold.reset();
    ASSERT_TRUE(waitUntil([&] { return plain.calls > 0; }, 20000));
    EXPECT_EQ(plain.calls, 1);
    ASSERT_FALSE(plain.image.isNull());
    EXPECT_EQ(plain.image.size(), QSize(70, 70));
    EXPECT_EQ(plain.image.devicePixelRatio(), 1.0);
    saveScreenshot(plain.image, QStringLiteral("stack_thumbnail_plain"));
    EXPECT_EQ(RenderingEngine::instance()->viewportIds().size(), idsBefore.size()) << "the viewport is unregistered";

    // Cached now: rendered and delivered inside the call.
    ThumbnailResult inverted;
    feature.requestImage(imageId, [&](const QImage& image) {
        ++inverted.calls;
        inverted.image = image;
    }, true);
    ASSERT_EQ(inverted.calls, 1);
    ASSERT_FALSE(inverted.image.isNull());
    EXPECT_EQ(inverted.image.size(), QSize(70, 70));
    saveScreenshot(inverted.image, QStringLiteral("stack_thumbnail_inverted"));

    // Grey values mirrored, on the image and on the background alike.
    for (const QPoint at : {QPoint(35, 35), QPoint(30, 40), QPoint(45, 28)}) {
        EXPECT_NEAR(greyAt(plain.image, at.x(), at.y()) + greyAt(inverted.image, at.x(), at.y()), 255, 4)
            << at.x() << "," << at.y();
    }
    EXPECT_LT(greyAt(plain.image, 1, 1), 10);
    EXPECT_GT(greyAt(inverted.image, 1, 1), 245);
    // The bright corner sits at the image's top left.
    EXPECT_GT(greyAt(plain.image, 14, 14), 245);
    EXPECT_LT(greyAt(plain.image, 50, 50), 250);
    EXPECT_LT(greyAt(inverted.image, 14, 14), 10);

    // The inversion was set quietly: only image displays reported a VOI.
    ASSERT_FALSE(vois.empty());
    for (const auto& e : vois)
        EXPECT_FALSE(e.invertStateChanged);

    // The host goes at the next turn, and its viewport with it.
    EXPECT_FALSE(host.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(host.isNull());
    EXPECT_TRUE(offscreen.isNull());
}

// A clicked series' image goes first on the GUI thread: it is asked for before the new stack's
// frame is reported, it counts as loading from its request until its window has taken up the
// drawn frame (no gap in between where held-back work could start), and a thumbnail whose image
// arrived first draws only after it. The order is recorded at every event the loop delivers, both
// when the image is decoded before the cell comes to draw it and when its load ends later.
TEST_F(StackViewportGl, TheShownImageGoesFirstFromItsRequestToItsWindowsUpdate)
{
    using render::cache::isShownImageLoading;
    enum class Decoded { BeforeTheCellDraws, AfterTheCellDraws };
    for (const Decoded decoded : {Decoded::BeforeTheCellDraws, Decoded::AfterTheCellDraws}) {
        const bool early = decoded == Decoded::BeforeTheCellDraws;
        SCOPED_TRACE(early ? "decoded before the cell draws" : "decoded after the cell draws");
        DicomImageOptions options = velmora::test::ctOptions();
        options.rows = options.columns = 64;
        const QString tag = early ? QStringLiteral("early") : QStringLiteral("late");
        const QString shown =
            imageIdOf(velmora::test::writeDicomImage(folder(), tag + QStringLiteral("-shown.dcm"), options));
        const QString thumb =
            imageIdOf(velmora::test::writeDicomImage(folder(), tag + QStringLiteral("-thumb.dcm"), options));

        QWidget window;
        window.resize(kViewSize, kViewSize);
        auto* cell = new StackViewport(QStringLiteral("stack-1-1"), &window);
        cell->setGeometry(0, 0, kViewSize, kViewSize);
        ASSERT_TRUE(showAndWait(window));
        ASSERT_TRUE(waitUntil([&] { return !isShownImageLoading(); }, 20000));

        // The thumbnail's image is decoded before the cell asks for its own; its hand-over waits in
        // the event queue, ahead of the cell's.
        render::core::LoadImageToQImageFeature thumbnails(nullptr);
        int thumbnailCalls = 0;
        // Held, or the image could be decoded before the request comes to draw and be drawn in it.
        std::optional<PoolHold> thumbnailHold(std::in_place);
        thumbnails.requestImage(thumb, [&](const QImage&) { ++thumbnailCalls; }, false);
        ASSERT_EQ(thumbnailCalls, 0);
        thumbnailHold.reset();
        const auto decodedWithoutEvents = [](const QString& imageId) {
            QElapsedTimer decoding;
            decoding.start();
            while (!render::cache::IImageCache::instance().getImage(imageId) && decoding.elapsed() < 20000)
                QThread::yieldCurrentThread();
            return render::cache::IImageCache::instance().getImage(imageId).has_value();
        };
        ASSERT_TRUE(decodedWithoutEvents(thumb));

        // The pool's threads held until the cell has drawn its cleared view: the load ends after.
        std::optional<PoolHold> poolHold;
        if (!early)
            poolHold.emplace();

        std::vector<std::string> order;
        const auto note = [&](const char* step) {
            if (std::find(order.begin(), order.end(), step) == order.end())
                order.emplace_back(step);
        };
        auto rendered =
            RenderingEngine::instance()->eventTarget().addEventListener<render::events::ImageRenderedEvent>(
                [&](const render::events::ImageRenderedEvent& e) {
                    if (e.imageId == shown)
                        note("cell drawn");
                    else if (e.imageId == thumb && RenderingEngine::isOffscreenViewportId(e.viewportId))
                        note("thumbnail drawn");
                });
        bool stackSet = false;
        bool loadingAtFrameReport = false;
        bool decodedAtFrameReport = false;
        cell->updateFrameStateChangedCallback([&](int, int) {
            if (!stackSet)
                return; // the call that reports the state as the callback is set
            loadingAtFrameReport = isShownImageLoading();
            // Between its request and the cell's draw, with no event delivered meanwhile.
            if (early)
                decodedAtFrameReport = decodedWithoutEvents(shown);
        });
        EventProbe probe([&](QObject* receiver, QEvent* event) {
            const bool drawn = cell->getRenderedImageId() == shown;
            if (drawn && receiver == &window && event->type() == QEvent::UpdateRequest)
                note("window updated");
            if (!isShownImageLoading())
                note(drawn ? "loading ended" : "loading ended before the draw");
        });

        stackSet = true;
        cell->setStack({shown}, 0);
        EXPECT_TRUE(loadingAtFrameReport) << "the image is asked for before the frame is reported";
        EXPECT_EQ(decodedAtFrameReport, early);
        EXPECT_EQ(cell->getRenderedImageId() == shown, early);
        poolHold.reset();
        ASSERT_TRUE(waitUntil([&] { return thumbnailCalls == 1; }, 20000));
        EXPECT_EQ(order, (std::vector<std::string>{"cell drawn", "window updated", "loading ended", "thumbnail drawn"}));
    }
}

TEST_F(StackViewportGl, TwoThumbnailsOfOneImageAtOnceAndAFailingOne)
{
    const DicomFile file = velmora::test::writeDicomImage(folder(), QStringLiteral("twice.dcm"), velmora::test::ctOptions());
    const QString imageId = imageIdOf(file);
    const QString missing = data::dicom::wadouri::buildFileImageId(directory.filePath(QStringLiteral("none.dcm")), 1);
    render::core::LoadImageToQImageFeature feature(nullptr);
    ThumbnailResult first;
    ThumbnailResult second;
    ThumbnailResult failed;
    const qsizetype registered = RenderingEngine::instance()->viewportIds().size();
    feature.requestImage(imageId, [&](const QImage& image) { ++first.calls; first.image = image; }, false);
    feature.requestImage(imageId, [&](const QImage& image) { ++second.calls; second.image = image; }, false);
    feature.requestImage(missing, [&](const QImage& image) { ++failed.calls; failed.image = image; }, false);
    // A decode needs no turn of the GUI thread, so the image can be cached before the second
    // request, which is then served at once; a served request has removed its viewport.
    EXPECT_EQ(RenderingEngine::instance()->viewportIds().size(),
              registered + 3 - (first.calls + second.calls + failed.calls))
        << "a viewport per request still waiting";
    QPointer<QWidget> failingHost;
    for (const QString& id : RenderingEngine::instance()->viewportIds()) {
        if (id.startsWith(QStringLiteral("renderGPUViewport-") + missing + QStringLiteral("-")))
            failingHost = RenderingEngine::instance()->getStackViewport(id)->window();
    }
    ASSERT_TRUE(failingHost);

    ASSERT_TRUE(waitUntil([&] { return first.calls && second.calls && failed.calls; }, 20000));
    EXPECT_EQ(first.image.size(), QSize(70, 70));
    EXPECT_EQ(second.image.size(), QSize(70, 70));
    EXPECT_EQ(first.image, second.image);
    EXPECT_TRUE(failed.image.isNull());
    EXPECT_EQ(failed.calls, 1);
    EXPECT_EQ(RenderingEngine::instance()->viewportIds().size(), registered);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(failingHost.isNull()) << "the host window of a failed request is deleted too";
}

// Device pixel ratio 2: Qt fixes the ratio at start-up, so these run in a child process with
// QT_SCALE_FACTOR=2.
TEST(StackViewportGlScaled, ChildAtScaleFactorTwoPasses)
{
    if (insideScaledChild())
        GTEST_SKIP() << "this is the child";
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    environment.insert(QStringLiteral("VELMORA_STACK_SCALED_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                velmora::test::childTestArguments(QStringLiteral("StackViewportGlScaledChild.*")));
    ASSERT_TRUE(child.waitForFinished(300000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests.")) << output.toStdString();
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}

TEST(StackViewportGlScaledChild, DISABLED_CanvasWorldCanvasRoundTripAtRatioTwo)
{
    if (!insideScaledChild())
        GTEST_SKIP() << "runs in a child process at scale factor 2";
    ASSERT_EQ(qApp->devicePixelRatio(), 2.0);
    QTemporaryDir directory;
    checkCanvasWorldRoundTrip(directory.path(), QStringLiteral("stack_viewport_round_trip_ratio2"));
}

TEST(StackViewportGlScaledChild, DISABLED_ThumbnailIsSeventyLogicalAndDevicePixels)
{
    if (!insideScaledChild())
        GTEST_SKIP() << "runs in a child process at scale factor 2";
    QTemporaryDir directory;
    const DicomFile file =
        velmora::test::writeDicomImage(directory.path(), QStringLiteral("ct.dcm"), velmora::test::ctOptions());
    render::core::LoadImageToQImageFeature feature(nullptr);
    ThumbnailResult result;
    feature.requestImage(imageIdOf(file), [&](const QImage& image) { ++result.calls; result.image = image; }, false);
    ASSERT_TRUE(waitUntil([&] { return result.calls > 0; }, 20000));
    ASSERT_FALSE(result.image.isNull());
    EXPECT_EQ(result.image.size(), QSize(70, 70));
    EXPECT_EQ(result.image.devicePixelRatio(), 1.0);
    saveScreenshot(result.image, QStringLiteral("stack_thumbnail_ratio2"));
}
