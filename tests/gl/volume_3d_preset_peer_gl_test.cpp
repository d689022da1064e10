// The 3D view's presets beside a plain VTK program: the same volume, the same transfer functions
// (read here from the preset texts by the test's own parser), shading, sample distance, mapper and
// camera, drawn by a bare vtkRenderWindow on the same software GL. The viewer's picture must stay
// close to the peer's, and neither may show the vertical barcode a ray caster draws when every ray
// samples a smooth edge at the same depths, nor the rings it draws on a ball.

#include "gl_test_support.h"
#include "render/cache/iimage_volume_cache.h"
#include "render/core/volume_viewport_3d.h"
#include "support/future_wait.h"
#include "render/core/volume_viewport_3d_presets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHash>

#include <vtkCamera.h>
#include <vtkColorTransferFunction.h>
#include <vtkGPUVolumeRayCastMapper.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPiecewiseFunction.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kViewSize = 320;
constexpr int kSide = 96;     // voxels across
constexpr int kSlices = 48;   // voxels along the cylinder's axis (z)
constexpr double kPixel = 1.0; // mm in plane
constexpr double kSlice = 1.5; // mm between slices

// A water cylinder (0 HU) along z in air, its wall blurred over 1.5 mm like a scanner's edge, or
// a ball of contrast (300 HU) in water for the aneurysm preset; modality values as floats, as the
// volume cache holds CT. `noise` adds that much (standard deviation, HU) of fixed-seed noise.
vtkSmartPointer<vtkImageData> phantom(bool ball, double noise)
{
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
    auto image = vtkSmartPointer<vtkImageData>::New();
    image->SetDimensions(kSide, kSide, kSlices);
    image->SetSpacing(kPixel, kPixel, kSlice);
    image->SetOrigin(-kSide * kPixel / 2, -kSide * kPixel / 2, -kSlices * kSlice / 2);
    image->AllocateScalars(VTK_FLOAT, 1);
    auto* voxels = static_cast<float*>(image->GetScalarPointer());
    for (int k = 0; k < kSlices; ++k)
        for (int j = 0; j < kSide; ++j)
            for (int i = 0; i < kSide; ++i) {
                double p[3];
                const int ijk[3] = {i, j, k};
                image->TransformIndexToPhysicalPoint(ijk, p);
                double inside; // mm inside the edge, negative outside
                double low, high;
                if (ball) {
                    inside = 30.0 - std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
                    low = 0.0;
                    high = 300.0;
                } else {
                    inside = std::min(38.0 - std::hypot(p[0], p[1]), 30.0 - std::abs(p[2]));
                    low = -1000.0;
                    high = 0.0;
                }
                const double edge = 0.5 * (1.0 + std::erf(inside / 1.5));
                *voxels++ = float(low + (high - low) * edge + (noise > 0 ? gauss(random) : 0.0));
            }
    return image;
}

// Numbers of a count-prefixed preset list, read independently of the viewer's parser.
std::vector<double> numbers(const QString& text)
{
    std::istringstream stream(text.toStdString());
    std::vector<double> values;
    double value = 0;
    while (stream >> value)
        values.push_back(value);
    if (!values.empty())
        values.erase(values.begin());
    return values;
}

// The plain VTK program: the preset's functions and lighting on a bare property, the viewer's
// sample distance and camera, rendered by a window of its own and read back as RGB.
QImage peerPicture(vtkImageData* image, const render::core::VolumeViewportPreset& preset, vtkCamera* viewerCamera,
                   bool jitter)
{
    vtkNew<vtkColorTransferFunction> colour;
    const std::vector<double> c = numbers(preset.colorTransfer);
    for (std::size_t i = 0; i + 3 < c.size(); i += 4)
        colour->AddRGBPoint(c[i], c[i + 1], c[i + 2], c[i + 3]);
    vtkNew<vtkPiecewiseFunction> opacity;
    const std::vector<double> o = numbers(preset.scalarOpacity);
    for (std::size_t i = 0; i + 1 < o.size(); i += 2)
        opacity->AddPoint(o[i], o[i + 1]);
    vtkNew<vtkPiecewiseFunction> gradient;
    const std::vector<double> g = numbers(preset.gradientOpacity);
    gradient->AddPoint(g[0], g[1]);
    gradient->AddPoint(g[2], g[3]);

    const double* spacing = image->GetSpacing();
    const double sampleDistance = (spacing[0] + spacing[1] + spacing[2]) / 6.0;
    vtkNew<vtkVolumeProperty> property;
    property->SetColor(colour);
    property->SetScalarOpacity(opacity);
    property->SetGradientOpacity(gradient);
    property->SetInterpolationTypeToLinear();
    property->SetShade(preset.shade == QLatin1String("1"));
    property->SetAmbient(preset.ambient.toDouble());
    property->SetDiffuse(preset.diffuse.toDouble());
    property->SetSpecular(preset.specular.toDouble());
    property->SetSpecularPower(preset.specularPower.toDouble());
    property->SetScalarOpacityUnitDistance(sampleDistance);

    vtkNew<vtkGPUVolumeRayCastMapper> mapper;
    mapper->SetInputData(image);
    mapper->AutoAdjustSampleDistancesOff();
    mapper->SetSampleDistance(float(sampleDistance));
    mapper->SetUseJittering(jitter);
    vtkNew<vtkVolume> volume;
    volume->SetMapper(mapper);
    volume->SetProperty(property);

    vtkNew<vtkRenderer> renderer;
    renderer->SetBackground(0.02, 0.03, 0.04);
    renderer->AddVolume(volume);
    renderer->GetActiveCamera()->DeepCopy(viewerCamera);
    vtkNew<vtkRenderWindow> window;
    window->SetOffScreenRendering(1);
    window->SetMultiSamples(0);
    window->AddRenderer(renderer);
    window->SetSize(kViewSize, kViewSize);
    window->Render();

    vtkNew<vtkUnsignedCharArray> pixels;
    window->GetRGBACharPixelData(0, 0, kViewSize - 1, kViewSize - 1, 0, pixels);
    QImage picture(kViewSize, kViewSize, QImage::Format_RGB32);
    const unsigned char* p = pixels->GetPointer(0);
    // VTK's rows run from the bottom up.
    for (int y = 0; y < kViewSize; ++y)
        for (int x = 0; x < kViewSize; ++x) {
            const unsigned char* px = p + 4 * ((kViewSize - 1 - y) * kViewSize + x);
            picture.setPixel(x, y, qRgb(px[0], px[1], px[2]));
        }
    return picture;
}

// Mean absolute difference per channel, 0..255.
double meanDifference(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

// How strongly the picture changes across a banding direction against along it, inside the
// object's middle: across columns and along rows for the upright cylinder, along radii and around
// the centre for the ball. A barcode or rings give a large ratio, a smooth or noisy picture one
// near 1 or below.
struct Stripes {
    double across = 0; // mean grey step across the bands
    double along = 0;  // mean grey step along them
};

double greyAt(const QImage& picture, double x, double y)
{
    const int x0 = int(std::floor(x));
    const int y0 = int(std::floor(y));
    const double fx = x - x0;
    const double fy = y - y0;
    const auto g = [&](int px, int py) { return double(qGray(picture.pixel(px, py))); };
    return (1 - fy) * ((1 - fx) * g(x0, y0) + fx * g(x0 + 1, y0)) + fy * ((1 - fx) * g(x0, y0 + 1) + fx * g(x0 + 1, y0 + 1));
}

Stripes stripes(const QImage& picture, bool rings)
{
    Stripes s;
    int n = 0;
    const double centre = kViewSize / 2.0;
    const int lo = kViewSize * 3 / 8;
    const int hi = kViewSize * 5 / 8;
    for (int y = lo; y < hi; ++y)
        for (int x = lo; x < hi; ++x) {
            double across[2] = {1.0, 0.0};
            if (rings) {
                const double dx = x + 0.5 - centre;
                const double dy = y + 0.5 - centre;
                const double r = std::hypot(dx, dy);
                if (r < 4.0)
                    continue;
                across[0] = dx / r;
                across[1] = dy / r;
            }
            const double g = greyAt(picture, x, y);
            s.across += std::abs(greyAt(picture, x + across[0], y + across[1]) - g);
            s.along += std::abs(greyAt(picture, x - across[1], y + across[0]) - g);
            ++n;
        }
    s.across /= n;
    s.along /= n;
    return s;
}

render::core::VolumeViewportPreset presetNamed(const QString& name)
{
    for (const auto& preset : render::core::viewportPresets())
        if (preset.name == name)
            return preset;
    ADD_FAILURE() << "no preset " << name.toStdString();
    return {};
}

TEST(Volume3DPresetPeerGl, PresetsMatchAPlainVtkProgramWithoutABarcode)
{
    struct Case {
        const char* preset;
        const char* volume;
    };
    const Case cases[] = {
        {"CT-Soft-Tissue", "cylinder"}, {"CT-Muscle", "cylinder"}, {"CT-Cardiac", "cylinder"},
        {"CT-Bone", "cylinder"},        {"CT-Fat", "cylinder"},    {"CT-Lung", "cylinder"},
        {"CT-AAA", "ball"},             {"CT-Soft-Tissue", "noisy"}, {"CT-Muscle", "noisy"},
    };
    VolumeViewport3D viewport(QStringLiteral("standalone-volume-3d-peer"), nullptr);
    viewport.resize(kViewSize, kViewSize);
    ASSERT_TRUE(velmora::test::gl::showAndWait(viewport));
    // The cylinder, the ball, and the cylinder with 20 HU of noise as a scanner gives it.
    const QHash<QString, std::pair<bool, double>> volumes{
        {QStringLiteral("cylinder"), {false, 0.0}}, {QStringLiteral("ball"), {true, 0.0}},
        {QStringLiteral("noisy"), {false, 20.0}}};
    const auto volumeId = [](const char* name) { return QStringLiteral("peer:%1").arg(QLatin1String(name)); };
    for (auto it = volumes.cbegin(); it != volumes.cend(); ++it) {
        render::cache::IImageVolume volume;
        volume.volumeId = QStringLiteral("peer:%1").arg(it.key());
        volume.imageData = phantom(it.value().first, it.value().second);
        volume.dimensions = {kSide, kSide, kSlices};
        volume.spacing = {kPixel, kPixel, kSlice};
        volume.modality = QStringLiteral("CT");
        volume.sizeInBytes = std::int64_t(kSide) * kSide * kSlices * 4;
        render::cache::IImageVolumeCache::instance().putVolume(volume);
    }

    // The viewer's pictures first: the peer's window makes its own GL context current behind Qt's back.
    struct Shown {
        QImage picture;
        vtkSmartPointer<vtkCamera> camera;
        bool jitter = false;
    };
    std::vector<Shown> shown;
    for (const Case& c : cases) {
        viewport.setVolumes({{volumeId(c.volume)}});
        viewport.setViewDirection(QStringLiteral("Anterior"));
        viewport.setPreset(QString::fromLatin1(c.preset));
        viewport.render();
        QApplication::processEvents();
        ASSERT_TRUE(velmora::test::waitUntil([&] { return !viewport.isFramePending(); }, 60000))
            << "the volume's picture never arrived";
        Shown s;
        s.picture = viewport.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        s.camera = vtkSmartPointer<vtkCamera>::New();
        s.camera->DeepCopy(viewport.renderer()->GetActiveCamera());
        s.jitter = viewport.volumeMapper()->GetUseJittering();
        shown.push_back(s);
    }
    viewport.hide();

    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        const QString name = QString::fromLatin1(c.preset);
        const QString shot = QStringLiteral("preset_%1_%2").arg(name, QLatin1String(c.volume));
        SCOPED_TRACE(shot.toStdString());
        const QImage& viewer = shown[n].picture;
        ASSERT_EQ(viewer.size(), QSize(kViewSize, kViewSize));
        vtkImageData* image = render::cache::IImageVolumeCache::instance()
                                  .getVolume(volumeId(c.volume))
                                  ->imageData.Get();
        const QImage peer = peerPicture(image, presetNamed(name), shown[n].camera, shown[n].jitter);
        velmora::test::gl::saveScreenshot(viewer, shot + QStringLiteral("_viewer"));
        velmora::test::gl::saveScreenshot(peer, shot + QStringLiteral("_peer"));

        const double difference = meanDifference(viewer, peer);
        const bool ball = QLatin1String(c.volume) == QLatin1String("ball");
        const Stripes v = stripes(viewer, ball);
        std::printf("%-34s viewer-peer mean difference %.2f; across/along bands: viewer %.2f/%.2f\n",
                    qPrintable(shot), difference, v.across, v.along);
        EXPECT_LT(difference, 3.0);
        // A barcode differs from column to column and hardly from row to row; rings likewise.
        const bool banded = v.across >= 2.0 * v.along + 0.5;
        EXPECT_FALSE(banded) << "bands: " << v.across << " across, " << v.along << " along";
        if (banded) {
            // The peer without jitter, for the reader to compare: a ray caster's own bands look so.
            const QImage plainPeer = peerPicture(image, presetNamed(name), shown[n].camera, false);
            velmora::test::gl::saveScreenshot(plainPeer, shot + QStringLiteral("_peer_unjittered"));
            const Stripes p = stripes(plainPeer, ball);
            std::printf("%-34s peer without jitter: across/along bands %.2f/%.2f\n", qPrintable(shot), p.across,
                        p.along);
        }
    }
    for (const QString& name : volumes.keys())
        render::cache::IImageVolumeCache::instance().removeVolume(QStringLiteral("peer:%1").arg(name));
}

} // namespace
