// How an image's colour, lookup tables, VOI LUT Function and Presentation LUT Shape make its
// picture: files written by pydicom at test time (tests/support/display_lut_files.py), each block's
// colour on the screen against dcmtk's picture of the same file at the same window, and the value
// the read-out shows against numpy's reading of the file.

#include "data/dicom/image_id.h"
#include "gl_projection.h"
#include "gl_test_support.h"
#include "render/core/stack_viewport.h"
#include "support/future_wait.h"
#include "support/python_fixture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <array>
#include <optional>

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
void expectBlocksAsDcmtk(StackViewport& viewport, const QImage& reference, const std::string& what)
{
    ASSERT_EQ(reference.size(), QSize(16, 16)) << what;
    const QImage frame = viewport.grabFramebuffer();
    const auto camera = *viewport.getCamera();
    for (int block = 0; block < 16; ++block) {
        const int i = (block % 4) * 4 + 2;
        const int j = (block / 4) * 4 + 2;
        // Identity orientation, unit spacing, first voxel at the origin.
        const QPointF at = projectWithCamera(camera, viewport.size(), Vec3{double(i), double(j), 0.0});
        const QRgb shown = frame.pixel(int(at.x()), int(at.y()));
        const QRgb wanted = reference.pixel(i, j);
        EXPECT_NEAR(qRed(shown), qRed(wanted), 2) << what << " block " << block;
        EXPECT_NEAR(qGreen(shown), qGreen(wanted), 2) << what << " block " << block;
        EXPECT_NEAR(qBlue(shown), qBlue(wanted), 2) << what << " block " << block;
    }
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
            const bool exact = properties.voiLutFunction == 1;
            properties.voiRange = exact ? render::core::VoiRange{c.drag->centre - c.drag->width / 2.0,
                                                                 c.drag->centre + c.drag->width / 2.0}
                                        : render::core::VoiRange{c.drag->centre - 0.5 - (c.drag->width - 1.0) / 2.0,
                                                                 c.drag->centre - 0.5 + (c.drag->width - 1.0) / 2.0};
            viewport.setProperties(properties, false);
            expectBlocksAsDcmtk(viewport, dcmtkPicture(path, c.drag->dcmtk, out + QStringLiteral("_drag.pnm")),
                                "dragged window");
            // Reset brings the image's own picture back.
            viewport.resetProperties(false);
            expectBlocksAsDcmtk(viewport, dcmtkPicture(path, c.dcmtk, out + QStringLiteral(".pnm")), "after reset");
        }
    }
}
