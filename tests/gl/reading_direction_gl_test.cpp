// The wheel and the inverted display of one real CT series in a stack view and in the axial MPR
// view side by side: the tool service set up as the program does it, QWheelEvents on the VTK host
// widgets, positions read back from the files with pydicom, and the inverted background looked
// at on the screen.
#include "data/dicom/image_id.h"
#include "gl_test_support.h"
#include "tool_service_gl_support.h"
#include "render/cache/create_and_cache_volume.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "services/metadata_service.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <vector>

namespace {

namespace gl = velmora::test::gl;
namespace factory = velmora::test;

constexpr int kCell = 300;
constexpr int kSlices = 9;
constexpr double kTopZ = 40.0;
constexpr double kStep = 2.5;

// Image Position (Patient) z of each file as pydicom reads it, by path.
QHash<QString, double> pydicomZ(const std::vector<factory::DicomFile>& files)
{
    QStringList arguments{QStringLiteral("-c"),
                          QStringLiteral("import sys, pydicom\n"
                                         "for p in sys.argv[1:]:\n"
                                         "    print(p + '\\t' + repr(float(pydicom.dcmread(p).ImagePositionPatient[2])))\n")};
    for (const auto& file : files)
        arguments.append(file.path);
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"), arguments);
    QHash<QString, double> z;
    if (!process.waitForFinished(30000))
        return z;
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        if (parts.size() == 2)
            z.insert(parts[0], parts[1].toDouble());
    }
    return z;
}

void wheel(QWidget* widget, int angle)
{
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QTest::mouseMove(widget, at.toPoint());
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

class ReadingDirection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        services::MetaDataService::instance().init();
        ASSERT_TRUE(gl::startToolServiceWithFreshGroups());
        auto* layout = new QGridLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* engine = RenderingEngine::instance();
        engine->addViewport(stackId, RenderViewportType::Stack);
        stack = engine->getStackViewport(stackId);
        engine->addViewport(axialId, RenderViewportType::Volume);
        axial = engine->getVolumeViewport(axialId);
        axial->setOrientation(render::cache::VolumeOrientation::Axial);
        layout->addWidget(stack, 0, 0);
        layout->addWidget(axial, 0, 1);
        window.resize(2 * kCell, kCell);
        ASSERT_TRUE(gl::showAndWait(window));
    }

    void TearDown() override
    {
        window.hide();
        for (Viewport* viewport : std::vector<Viewport*>{stack, axial}) {
            RenderingEngine::instance()->removeViewport(viewport->id());
            delete viewport;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A 9-slice axial CT series whose instance numbers run from the head down (as scanners
    // usually number them) or from the feet up; both views show it from its middle image.
    void showSeries(bool numberedFromTheHead)
    {
        factory::DicomImageOptions options = factory::ctOptions();
        options.rows = 32;
        options.columns = 32;
        files = factory::writeDicomSeries(dir.filePath(numberedFromTheHead ? "head" : "feet"), options, kSlices, kStep,
                                          QStringLiteral("slice"), [&](int i, factory::DicomImageOptions& o) {
                                              const double z = numberedFromTheHead ? kTopZ - i * kStep
                                                                                   : kTopZ - (kSlices - 1 - i) * kStep;
                                              o.imagePositionPatient = std::array<double, 3>{-20.0, -30.0, z};
                                          });
        const QHash<QString, double> zOfPath = pydicomZ(files);
        ASSERT_EQ(zOfPath.size(), kSlices);
        QList<QString> ids;
        for (const auto& file : files) {
            ids.append(data::dicom::wadouri::buildFileImageId(file.path, 1));
            zOfId.insert(ids.back(), zOfPath.value(file.path, NAN));
        }
        stack->setStack(ids, kSlices / 2);
        ASSERT_TRUE(velmora::test::waitUntil([&] { return stack->getRenderedImageId() == ids[kSlices / 2]; }, 20000));
        // The cache keeps volumes by id for the whole program: one id per series folder.
        const QString volumeId = QStringLiteral("reading-direction:%1").arg(dir.filePath(numberedFromTheHead ? "head" : "feet"));
        ASSERT_TRUE(velmora::test::waitForFuture(render::cache::createAndCacheVolume(volumeId, ids)));
        axial->setVolumes({render::cache::VolumeInput{volumeId}});
        axial->refitCameraToViewportSize();
        axial->render();
        axial->jumpToSliceIndex(kSlices / 2);
        ASSERT_EQ(axial->getSliceIndex(), kSlices / 2);
    }

    double stackZ() const { return zOfId.value(stack->imageIds().value(stack->getCurrentImageIdIndex()), NAN); }
    double axialZ() const { return zOfId.value(axial->getCurrentImageId(), NAN); }

    const QString stackId = QStringLiteral("stack-1-1");
    const QString axialId = QStringLiteral("mpr-1-1");
    QTemporaryDir dir;
    QWidget window;
    StackViewport* stack = nullptr;
    VolumeViewport* axial = nullptr;
    std::vector<factory::DicomFile> files;
    QHash<QString, double> zOfId; // pydicom's reading of each image's position
};

} // namespace

// The stack steps through the series in instance-number order; the axial MPR plane steps along
// its view normal (0, 0, -1), towards the feet for a backward notch, whatever the numbering. For
// the usual numbering from the head down the two agree notch by notch.
TEST_F(ReadingDirection, WheelNotchesInTheStackAndTheAxialPlane)
{
    for (const bool fromTheHead : {true, false}) {
        SCOPED_TRACE(fromTheHead ? "numbered from the head" : "numbered from the feet");
        showSeries(fromTheHead);
        const double stackStart = stackZ();
        const double axialStart = axialZ();
        ASSERT_DOUBLE_EQ(stackStart, axialStart) << "both start on the middle image";
        for (const int angle : {-120, -120, 120}) {
            const double stackBefore = stackZ();
            const double axialBefore = axialZ();
            wheel(stack, angle);
            wheel(axial, angle);
            const double stackMove = stackZ() - stackBefore;
            const double axialMove = axialZ() - axialBefore;
            const double backward = angle < 0 ? 1.0 : -1.0;
            // The stack: the next instance for a backward notch.
            EXPECT_NEAR(stackMove, backward * (fromTheHead ? -kStep : kStep), 1e-6) << angle;
            // The axial plane: one slice towards the feet for a backward notch.
            EXPECT_NEAR(axialMove, backward * -kStep, 1e-6) << angle;
            if (fromTheHead)
                EXPECT_NEAR(stackMove, axialMove, 1e-6) << "the same way in both views";
        }
    }
}

// Inverted, both views show the image's grey levels reversed on a white canvas; back to normal,
// the canvas is near black again.
TEST_F(ReadingDirection, InvertedCanvasIsWhiteInBothViews)
{
    showSeries(true);
    const auto corner = [](const QImage& image, QWidget* view, QWidget& window) {
        const QPoint origin = view->mapTo(&window, QPoint(0, 0));
        return gl::greyAt(image, origin.x() + 3, origin.y() + 3);
    };
    for (const bool inverted : {true, false}) {
        SCOPED_TRACE(inverted ? "inverted" : "normal");
        stack->setInvert(inverted, false);
        axial->setInvert(inverted, false);
        const QImage screen = gl::grabFromScreen(window, [&](const QImage& image) {
            return inverted ? corner(image, stack, window) > 250 && corner(image, axial, window) > 250
                            : corner(image, stack, window) < 20 && corner(image, axial, window) < 20;
        });
        gl::saveScreenshot(screen, inverted ? QStringLiteral("reading_direction_inverted")
                                            : QStringLiteral("reading_direction_normal"));
        for (QWidget* view : {static_cast<QWidget*>(stack), static_cast<QWidget*>(axial)}) {
            if (inverted)
                EXPECT_EQ(corner(screen, view, window), 255);
            else
                EXPECT_LT(corner(screen, view, window), 20);
        }
    }
}
