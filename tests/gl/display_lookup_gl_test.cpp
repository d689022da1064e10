// How an image's colour, lookup tables, VOI LUT Function and Presentation LUT Shape make its
// picture: files written by pydicom at test time (tests/support/display_lut_files.py), each block's
// colour on the screen against dcmtk's picture of the same file at the same window, and the value
// the read-out shows against numpy's reading of the file.

#include "data/dicom/image_id.h"
#include "gl_projection.h"
#include "gl_test_support.h"
#include "render/cache/volume_input.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "services/language_service.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/volume_viewport_widget.h"
#include "support/future_wait.h"
#include "support/python_fixture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

using namespace velmora::test::gl;
using velmora::test::waitUntil;

namespace {

constexpr int kViewSize = 256;

// A window set as the user drags one: centre and width in the relations of the image's VOI LUT
// Function, and dcmtk's options for the same picture.
struct Drag {
    double centre;
    double width;
    QStringList dcmtk;
};

struct Case {
    const char* name;        // a case of display_lut_files.py
    QStringList dcmtk;       // dcmj2pnm's options for the image's own picture
    std::optional<Drag> drag;
    bool unusableTable = false; // the file's lookup table is damaged and not used
};

// LINEAR_EXACT maps c - w/2 .. c + w/2 onto black .. white; dcmtk knows only LINEAR, whose window
// c + 1/2, w + 1 names the same ends.
QStringList exactAsLinear(double centre, double width)
{
    return {QStringLiteral("+Wfl"), QStringLiteral("+Ww"), QString::number(centre + 0.5, 'g', 17),
            QString::number(width + 1.0, 'g', 17)};
}

QStringList window(double centre, double width)
{
    return {QStringLiteral("+Ww"), QString::number(centre, 'g', 17), QString::number(width, 'g', 17)};
}

const QStringList kFileWindow{QStringLiteral("+Wi"), QStringLiteral("1")};

const Case kCases[] = {
    // Colour is shown as stored, whatever window the file gives for grey.
    {"rgb_no_window", {}, std::nullopt},
    {"rgb_with_window", {}, std::nullopt},
    {"ybr_full", {}, std::nullopt},
    {"palette", {}, std::nullopt},
    // Modality LUT Sequences: the window is laid on the table's values.
    {"mlut16", kFileWindow, Drag{1200, 800, window(1200, 800)}},
    {"mlut8", {QStringLiteral("+Wm")}, std::nullopt},
    {"mlut_signed", kFileWindow, std::nullopt},
    {"mlut_65536", kFileWindow, std::nullopt},
    // A damaged table is not used: the stored values are shown as they are.
    {"mlut_damaged", {QStringLiteral("-M"), QStringLiteral("+Wi"), QStringLiteral("1")}, std::nullopt, true},
    // VOI LUT Sequence where the file gives no window; a dragged window replaces it.
    {"voilut", {QStringLiteral("+Wl"), QStringLiteral("1")}, Drag{400, 600, window(400, 600)}},
    {"voilut_8bit", {QStringLiteral("+Wl"), QStringLiteral("1")}, std::nullopt},
    // A damaged VOI LUT is not used: without a window the image's own range is shown.
    {"voilut_damaged", {QStringLiteral("+Wm")}, std::nullopt, true},
    // The VOI LUT Functions, for the file's window and a dragged one.
    {"sigmoid_wide", kFileWindow, Drag{300, 100, {QStringLiteral("+Wfs"), QStringLiteral("+Ww"), QStringLiteral("300"),
                                                  QStringLiteral("100")}}},
    {"sigmoid_narrow", kFileWindow, Drag{700, 1500, {QStringLiteral("+Wfs"), QStringLiteral("+Ww"),
                                                     QStringLiteral("700"), QStringLiteral("1500")}}},
    {"linear_exact_narrow", exactAsLinear(500, 2), Drag{450, 10, exactAsLinear(450, 10)}},
    {"linear_exact_wide", exactAsLinear(500.5, 301), Drag{600, 1000, exactAsLinear(600, 1000)}},
    // Presentation LUT Shape INVERSE: inverted as MONOCHROME1; once only on MONOCHROME1.
    {"inverse", kFileWindow, Drag{300, 200, window(300, 200)}},
    {"inverse_monochrome1", kFileWindow, std::nullopt},
};

class DisplayLookupGl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory = new QTemporaryDir;
        QString error;
        const std::optional<QByteArray> out =
            velmora::test::runPythonFixture(QStringLiteral("display_lut_files.py"), directory->path(), &error);
        ASSERT_TRUE(out.has_value()) << error.toStdString();
        written = new QJsonObject(QJsonDocument::fromJson(*out).object());
    }
    static void TearDownTestSuite()
    {
        delete written;
        written = nullptr;
        delete directory;
        directory = nullptr;
    }
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    static QTemporaryDir* directory;
    static QJsonObject* written;
};

QTemporaryDir* DisplayLookupGl::directory = nullptr;
QJsonObject* DisplayLookupGl::written = nullptr;

const Case& caseNamed(const char* name)
{
    for (const Case& c : kCases)
        if (std::string_view(c.name) == name)
            return c;
    throw std::invalid_argument(name);
}

// dcmtk's picture of the file: PGM for grey, PPM for colour.
QImage dcmtkPicture(const QString& file, const QStringList& options, const QString& out)
{
    QProcess dcmtk;
    dcmtk.start(QStringLiteral("dcmj2pnm"), options + QStringList{file, out});
    if (!dcmtk.waitForFinished(60000) || dcmtk.exitCode() != 0) {
        ADD_FAILURE() << dcmtk.readAllStandardError().toStdString();
        return {};
    }
    return QImage(out);
}

// Every block's centre on the screen against dcmtk's picture, channel by channel, within 2 levels.
// The blocks lie in the plane z = `z`: identity orientation, unit spacing, first voxel at the origin.
void expectBlocksAsDcmtk(Viewport& viewport, const QImage& reference, const std::string& what, double z = 0.0)
{
    ASSERT_EQ(reference.size(), QSize(16, 16)) << what;
    const QImage frame = viewport.grabFramebuffer();
    const auto camera = *viewport.getCamera();
    const double ratio = viewport.effectiveDevicePixelRatio();
    for (int block = 0; block < 16; ++block) {
        const int i = (block % 4) * 4 + 2;
        const int j = (block / 4) * 4 + 2;
        const QPointF at = projectWithCamera(camera, viewport.size(), Vec3{double(i), double(j), z}) * ratio;
        const QRgb shown = frame.pixel(int(at.x()), int(at.y()));
        const QRgb wanted = reference.pixel(i, j);
        EXPECT_NEAR(qRed(shown), qRed(wanted), 2) << what << " block " << block;
        EXPECT_NEAR(qGreen(shown), qGreen(wanted), 2) << what << " block " << block;
        EXPECT_NEAR(qBlue(shown), qBlue(wanted), 2) << what << " block " << block;
    }
}

// A window set as the user drags one, in the relations of the viewport's VOI LUT Function.
template <typename Properties>
void setDraggedWindow(Properties& properties, const Drag& drag)
{
    const bool exact = properties.voiLutFunction == 1;
    properties.voiRange = exact ? render::core::VoiRange{drag.centre - drag.width / 2.0, drag.centre + drag.width / 2.0}
                                : render::core::VoiRange{drag.centre - 0.5 - (drag.width - 1.0) / 2.0,
                                                         drag.centre - 0.5 + (drag.width - 1.0) / 2.0};
}

} // namespace

TEST_F(DisplayLookupGl, EachFileShowsAsDcmtkShowsItAndReadsOutAsNumpy)
{
    ASSERT_NE(written, nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const QJsonObject entry = written->value(QLatin1String(c.name)).toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        ASSERT_FALSE(path.isEmpty());
        const QString imageId = data::dicom::wadouri::buildFileImageId(path, 1);

        StackViewport viewport(QStringLiteral("stack-1-1"), nullptr);
        viewport.resize(kViewSize, kViewSize);
        ASSERT_TRUE(showAndWait(viewport));
        viewport.setStack({imageId}, 0);
        ASSERT_TRUE(waitUntil([&] { return viewport.getRenderedImageId() == imageId; }, 20000));
        const QString out = directory->path() + QLatin1Char('/') + QLatin1String(c.name);
        expectBlocksAsDcmtk(viewport, dcmtkPicture(path, c.dcmtk, out + QStringLiteral(".pnm")), "own window");
        EXPECT_EQ(viewport.showsUnusableLookupTable(), c.unusableTable);

        // The value under each block's centre is the modality value numpy reads from the file.
        const QJsonArray modality = entry.value(QStringLiteral("modality")).toArray();
        const auto imageData = viewport.getImageData();
        ASSERT_TRUE(imageData.has_value());
        for (qsizetype block = 0; block < modality.size(); ++block) {
            const std::optional<double> value =
                imageData->getScalarValue(int(block % 4) * 4 + 2, int(block / 4) * 4 + 2, 0);
            ASSERT_TRUE(value.has_value());
            EXPECT_DOUBLE_EQ(*value, modality.at(block).toDouble()) << "block " << block;
        }

        if (c.drag) {
            auto properties = viewport.getProperties();
            setDraggedWindow(properties, *c.drag);
            viewport.setProperties(properties, false);
            expectBlocksAsDcmtk(viewport, dcmtkPicture(path, c.drag->dcmtk, out + QStringLiteral("_drag.pnm")),
                                "dragged window");
            // Reset brings the image's own picture back.
            viewport.resetProperties(false);
            expectBlocksAsDcmtk(viewport, dcmtkPicture(path, c.dcmtk, out + QStringLiteral(".pnm")), "after reset");
        }
    }
}

namespace {

// The files of the series the MPR tests show, and of the multi-frame image's frames as single images.
QJsonObject writeSeriesFiles(const QString& folder, const QStringList& singleImageCases, int slices)
{
    QStringList wanted{QStringLiteral("voilut_frame_0"), QStringLiteral("voilut_frame_1"),
                       QStringLiteral("voilut_frame_2")};
    for (const QString& name : singleImageCases)
        for (int k = 0; k < slices; ++k)
            wanted << QStringLiteral("%1@%2").arg(name).arg(k);
    QString error;
    const std::optional<QByteArray> out =
        velmora::test::runPythonFixture(QStringLiteral("display_lut_files.py"), folder, &error, wanted);
    EXPECT_TRUE(out.has_value()) << error.toStdString();
    return out ? QJsonDocument::fromJson(*out).object() : QJsonObject();
}

QString pathOf(const QJsonObject& written, const QString& name)
{
    return written.value(name).toObject().value(QStringLiteral("path")).toString();
}

} // namespace

// Each frame of a multi-frame image shows through its own VOI LUT (its Frame VOI LUT item), as dcmtk
// shows the frame written as a single image with that table.
TEST_F(DisplayLookupGl, EachFrameShowsThroughItsOwnVoiLut)
{
    ASSERT_NE(written, nullptr);
    const QJsonObject frames = writeSeriesFiles(directory->path(), {}, 0);
    const QString path = pathOf(*written, QStringLiteral("voilut_frames"));
    ASSERT_FALSE(path.isEmpty());
    StackViewport viewport(QStringLiteral("stack-1-1"), nullptr);
    viewport.resize(kViewSize, kViewSize);
    ASSERT_TRUE(showAndWait(viewport));
    QList<QString> ids;
    for (int frame = 1; frame <= 3; ++frame)
        ids.append(data::dicom::wadouri::buildFileImageId(path, frame));
    for (int frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        viewport.setStack(ids, frame - 1);
        ASSERT_TRUE(waitUntil([&] { return viewport.getRenderedImageId() == ids.at(frame - 1); }, 20000));
        const QString single = pathOf(frames, QStringLiteral("voilut_frame_%1").arg(frame - 1));
        expectBlocksAsDcmtk(viewport,
                            dcmtkPicture(single, {QStringLiteral("+Wl"), QStringLiteral("1")},
                                         single + QStringLiteral(".pnm")),
                            "frame's table", 2.0 * (frame - 1));
        EXPECT_FALSE(viewport.showsUnusableLookupTable());
    }
}

// The MPR page of a series of each kind: the axial plane as dcmtk shows the series' middle image,
// a dragged window as dcmtk shows that window, and the line above the planes for a damaged table.
TEST_F(DisplayLookupGl, EachSeriesShowsInMprAsDcmtkShowsItsImages)
{
    ASSERT_NE(written, nullptr);
    constexpr int kSlices = 3;
    // 16-bit entries and a dragged window; the two kinds of damaged table.
    const QStringList singleImageCases{QStringLiteral("voilut"), QStringLiteral("mlut_damaged"),
                                       QStringLiteral("voilut_damaged")};
    const QJsonObject files = writeSeriesFiles(directory->path(), singleImageCases, kSlices);
    struct Series {
        QString name;
        QList<QString> ids;
        QString middle; // the middle slice as a single image
        const Case* shown; // how dcmtk shows the middle image
    };
    std::vector<Series> series;
    for (const QString& name : singleImageCases) {
        Series one{name, {}, pathOf(files, name + QStringLiteral("@1")), &caseNamed(name.toLatin1().constData())};
        for (int k = 0; k < kSlices; ++k)
            one.ids.append(data::dicom::wadouri::buildFileImageId(pathOf(files, QStringLiteral("%1@%2").arg(name).arg(k)), 1));
        series.push_back(one);
    }
    // The frames of a multi-frame image: the middle frame's own VOI LUT, of 8-bit entries.
    Series frames{QStringLiteral("voilut_frames"), {}, pathOf(files, QStringLiteral("voilut_frame_1")), &caseNamed("voilut")};
    for (int frame = 1; frame <= kSlices; ++frame)
        frames.ids.append(data::dicom::wadouri::buildFileImageId(pathOf(*written, QStringLiteral("voilut_frames")), frame));
    series.push_back(frames);

    MprModeView page(nullptr);
    page.resize(600, 400);
    ASSERT_TRUE(showAndWait(page));
    const QString damaged = services::LanguageService::instance().text(QStringLiteral("viewport.status.lookupTableUnusable"));
    for (const Series& one : series) {
        SCOPED_TRACE(one.name.toStdString());
        const Case& c = *one.shown;
        ASSERT_FALSE(one.middle.isEmpty());
        // The series' id names the volume; one of its own for each run of the program.
        const QString seriesId = QStringLiteral("%1:%2").arg(directory->path(), one.name);
        page.updateMprData(seriesId, one.ids);
        VolumeViewport* axial = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                axial = page.grid() ? page.grid()->findViewportWidgetByRowCol(1, 1)->renderViewport() : nullptr;
                return axial && axial->volumeId() == render::cache::seriesVolumeId(seriesId)
                       && axial->getProperties().voiRange.has_value();
            },
            20000));
        ASSERT_EQ(axial->orientation(), render::cache::VolumeOrientation::Axial);
        ASSERT_EQ(axial->getNumberOfSlices(), kSlices);
        // The middle slice, at z = 2 mm.
        axial->jumpToSliceIndex(kSlices / 2);
        ASSERT_NEAR(axial->getCamera()->focalPoint[2], 2.0, 1e-6);
        const QString file = directory->path() + QStringLiteral("/mpr_") + one.name;
        expectBlocksAsDcmtk(*axial, dcmtkPicture(one.middle, c.dcmtk, file + QStringLiteral(".pnm")), "own window", 2.0);

        QLabel* notice = page.volumeNoticeLine();
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->isVisible(), c.unusableTable);
        EXPECT_EQ(notice->text(), c.unusableTable ? damaged : QString());

        if (c.drag) {
            auto properties = axial->getProperties();
            setDraggedWindow(properties, *c.drag);
            axial->setProperties(properties, false);
            expectBlocksAsDcmtk(*axial, dcmtkPicture(one.middle, c.drag->dcmtk, file + QStringLiteral("_drag.pnm")),
                                "dragged window", 2.0);
        }
    }
}
