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
#include "render/tools/state.h"
#include "render/tools/window_level_tool.h"
#include "services/language_service.h"
#include "services/metadata_service.h"
#include "services/settings_sandbox.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_widget.h"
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

#include <vtkRenderer.h>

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

// Every block's centre on the screen against dcmtk's picture, channel by channel, within 2 levels
// (against its negative when `negative`). The blocks lie in the plane z = `z`: identity orientation,
// unit spacing, first voxel at the origin.
void expectBlocksAsDcmtk(Viewport& viewport, const QImage& reference, const std::string& what, double z = 0.0,
                         bool negative = false, int tolerance = 2)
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
        QRgb wanted = reference.pixel(i, j);
        if (negative)
            wanted = qRgb(255 - qRed(wanted), 255 - qGreen(wanted), 255 - qBlue(wanted));
        EXPECT_NEAR(qRed(shown), qRed(wanted), tolerance) << what << " block " << block;
        EXPECT_NEAR(qGreen(shown), qGreen(wanted), tolerance) << what << " block " << block;
        EXPECT_NEAR(qBlue(shown), qBlue(wanted), tolerance) << what << " block " << block;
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

namespace {

// The window line of a cell's bottom-left block; empty when hidden.
std::string windowLine(const ViewportCellBase& cell)
{
    const QWidget* overlay = cell.leftBottomOverlayWidget();
    if (!overlay || overlay->isHidden())
        return {};
    const QList<QLabel*> labels = overlay->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    return labels.isEmpty() || labels.first()->isHidden() ? std::string() : labels.first()->text().toStdString();
}

// A window/level drag on a viewport, through the tool as the pointer drives it; `claimed` is whether
// the tool takes the press (the drag is driven either way).
void dragWindow(const QString& viewportId, QPointF canvasDelta, bool claimed = true)
{
    render::tools::WindowLevelTool tool(render::tools::ToolProps{render::tools::WindowLevelTool::toolName(),
                                                                 QStringLiteral("display-lookup"), {}});
    render::tools::ToolEvent event;
    event.viewportId = viewportId;
    event.currentPoints.canvas = QPointF(100, 100);
    ASSERT_EQ(tool.mouseDownCallback(event), claimed);
    event.deltaPoints.canvas = canvasDelta;
    tool.mouseDragCallback(event);
    tool.mouseUpCallback(event);
}

std::string tableLine()
{
    return services::LanguageService::instance().text(QStringLiteral("viewport.overlay.imageVoiLut")).toStdString();
}

} // namespace

// Series of several modalities and VOI LUT Functions shown in turn in one cell, as a user opens
// them, each again after the others and with and without a dragged window: every one draws as
// dcmtk draws its file (with the dragged window where one was dragged on that series), whatever
// the cell showed before, and the overlay states the window drawn.
TEST_F(DisplayLookupGl, EverySeriesInACellShowsWithItsOwnPictureWhateverCameBefore)
{
    ASSERT_NE(written, nullptr);
    velmora::test::SettingsSandbox sandbox;
    services::MetaDataService::instance().init();
    struct Step {
        const char* name;   // a case of display_lut_files.py, one series
        int frame;          // the frame shown, from 1
        const char* window; // the overlay's window line for the file's own window
        std::optional<QPointF> drag; // dragged after the file's own picture was checked
        QStringList dragged;         // dcmtk's options for the dragged window
        const char* draggedWindow;   // and the overlay's line for it
    };
    // The drag: 4 levels a pixel, right widens, down raises the centre (the CR's 2000 / 1000
    // becomes 2100 / 800).
    const QStringList crDragged{QStringLiteral("+Wfs"), QStringLiteral("+Ww"), QStringLiteral("800"), QStringLiteral("2100")};
    const std::vector<Step> steps = {
        {"cell_mr", 1, "WW/WL: 1200/600", {}, {}, nullptr},
        {"cell_ct", 1, "WW/WL: 400/40", {}, {}, nullptr},
        {"cell_ct_sigmoid", 1, "WW/WL: 400/40", {}, {}, nullptr},
        {"cell_mr", 1, "WW/WL: 1200/600", {}, {}, nullptr},
        {"cell_ct", 1, "WW/WL: 400/40", {}, {}, nullptr},
        {"cell_ct_sigmoid", 1, "WW/WL: 400/40", {}, {}, nullptr},
        {"cell_pt", 1, "WW/WL: 5000/2500", {}, {}, nullptr},
        {"cell_frames", 2, "WW/WL: 800/400", {}, {}, nullptr},
        {"cell_cr_mono1_sigmoid", 1, "WW/WL: 2000/1000", QPointF(25, -50), crDragged, "WW/WL: 2100/800"},
        {"cell_mr", 1, "WW/WL: 1200/600", {}, {}, nullptr},
        {"cell_frames", 2, "WW/WL: 800/400", {}, {}, nullptr},
        {"cell_ct", 1, "WW/WL: 400/40", {}, {}, nullptr},
        {"cell_cr_mono1_sigmoid", 1, nullptr, {}, {}, nullptr}, // comes back with its dragged window
        {"cell_pt", 1, "WW/WL: 5000/2500", {}, {}, nullptr},
    };
    StackViewportWidget cell(1, 1, nullptr);
    cell.resize(300, 300);
    ASSERT_TRUE(showAndWait(cell));
    StackViewport* viewport = cell.renderViewport();
    ASSERT_NE(viewport, nullptr);
    QHash<QString, std::pair<QStringList, QString>> draggedOn; // series: dcmtk's options, overlay line
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        SCOPED_TRACE(testing::Message() << "step " << n << " " << step.name);
        const QString name = QLatin1String(step.name);
        const QString path = pathOf(*written, name);
        ASSERT_FALSE(path.isEmpty());
        QList<QString> ids;
        const int frames = step.frame > 1 ? 3 : 1;
        for (int frame = 1; frame <= frames; ++frame)
            ids.append(data::dicom::wadouri::buildFileImageId(path, frame));
        cell.updateStackData(name, ids, step.frame - 1);
        const QString shown = ids.at(step.frame - 1);
        ASSERT_TRUE(waitUntil([&] { return viewport->getRenderedImageId() == shown; }, 20000));
        const double z = viewport->getImageData()->origin[2];
        const QString out = directory->path() + QStringLiteral("/cell_%1_").arg(n) + name;
        QStringList own{QStringLiteral("+Wi"), QStringLiteral("1"), QStringLiteral("+F"), QString::number(step.frame)};
        if (draggedOn.contains(name)) {
            expectBlocksAsDcmtk(*viewport, dcmtkPicture(path, draggedOn[name].first, out + QStringLiteral(".pnm")),
                                "the series' dragged window", z);
            EXPECT_EQ(windowLine(cell), draggedOn[name].second.toStdString());
            continue;
        }
        expectBlocksAsDcmtk(*viewport, dcmtkPicture(path, own, out + QStringLiteral(".pnm")), "own window", z);
        EXPECT_EQ(windowLine(cell), step.window);
        if (step.drag) {
            dragWindow(viewport->id(), *step.drag);
            expectBlocksAsDcmtk(*viewport, dcmtkPicture(path, step.dragged, out + QStringLiteral("_drag.pnm")),
                                "dragged window", z);
            EXPECT_EQ(windowLine(cell), step.draggedWindow);
            draggedOn.insert(name, {step.dragged, QLatin1String(step.draggedWindow)});
        }
    }
    render::tools::State::instance().setInteractingWithTool(false);
}

// An image drawn through its VOI LUT says so in the overlay, in the stack view and in MPR, until a
// window is dragged; a reset brings the table and its line back.
TEST_F(DisplayLookupGl, TheOverlayStatesThatTheFilesTableIsDrawn)
{
    ASSERT_NE(written, nullptr);
    velmora::test::SettingsSandbox sandbox;
    services::MetaDataService::instance().init();
    const QString table = pathOf(*written, QStringLiteral("voilut"));
    const QString windowed = pathOf(*written, QStringLiteral("cell_mr"));
    {
        StackViewportWidget cell(1, 1, nullptr);
        cell.resize(300, 300);
        ASSERT_TRUE(showAndWait(cell));
        StackViewport* viewport = cell.renderViewport();
        const auto show = [&](const QString& path) {
            const QString id = data::dicom::wadouri::buildFileImageId(path, 1);
            cell.updateStackData(path, {id}, 0);
            return waitUntil([&] { return viewport->getRenderedImageId() == id; }, 20000);
        };
        ASSERT_TRUE(show(table));
        EXPECT_EQ(windowLine(cell), tableLine());
        ASSERT_TRUE(show(windowed));
        EXPECT_EQ(windowLine(cell), "WW/WL: 1200/600");
        ASSERT_TRUE(show(table));
        EXPECT_EQ(windowLine(cell), tableLine());
        dragWindow(viewport->id(), QPointF(0, 0));
        EXPECT_FALSE(viewport->showsImageVoiLut());
        // The table's input span, 1024 values from 0, now drawn as a linear window.
        EXPECT_EQ(windowLine(cell), "WW/WL: 1024/512");
        cell.resetView();
        EXPECT_EQ(windowLine(cell), tableLine());
        expectBlocksAsDcmtk(*viewport, dcmtkPicture(table, {QStringLiteral("+Wl"), QStringLiteral("1")},
                                                    directory->path() + QStringLiteral("/table_reset.pnm")),
                            "the table after a reset");
    }

    const QJsonObject files = writeSeriesFiles(directory->path() + QStringLiteral("/overlay"), {QStringLiteral("voilut")}, 3);
    QList<QString> ids;
    for (int k = 0; k < 3; ++k)
        ids.append(data::dicom::wadouri::buildFileImageId(pathOf(files, QStringLiteral("voilut@%1").arg(k)), 1));
    MprModeView page(nullptr);
    page.resize(1200, 800);
    ASSERT_TRUE(showAndWait(page));
    const QString seriesId = directory->path() + QStringLiteral(":overlay-voilut");
    page.updateMprData(seriesId, ids);
    VolumeViewportWidget* cell = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            cell = page.grid() ? page.grid()->findViewportWidgetByRowCol(1, 1) : nullptr;
            return cell && cell->renderViewport()->volumeId() == render::cache::seriesVolumeId(seriesId)
                   && cell->renderViewport()->getProperties().voiRange.has_value();
        },
        20000));
    EXPECT_TRUE(cell->renderViewport()->showsImageVoiLut());
    page.toggleInvertForAllViewports();
    EXPECT_EQ(windowLine(*cell), tableLine()) << "an inverted table is still the table";
    dragWindow(cell->renderViewport()->id(), QPointF(0, 0));
    EXPECT_EQ(windowLine(*cell), "WW/WL: 1024/512");
    render::tools::State::instance().setInteractingWithTool(false);
}

// A MONOCHROME1 series shows in MPR inverted, as dcmtk shows its middle image, in all three planes;
// the page's invert turns it positive and back. A MONOCHROME2 series after it shows upright.
TEST_F(DisplayLookupGl, AMonochrome1SeriesShowsInvertedInMpr)
{
    ASSERT_NE(written, nullptr);
    constexpr int kSlices = 3;
    const QJsonObject files = writeSeriesFiles(directory->path() + QStringLiteral("/polarity"),
                                               {QStringLiteral("mono1_linear"), QStringLiteral("voilut")}, kSlices);
    const auto seriesOf = [&](const QString& name) {
        QList<QString> ids;
        for (int k = 0; k < kSlices; ++k)
            ids.append(data::dicom::wadouri::buildFileImageId(pathOf(files, QStringLiteral("%1@%2").arg(name).arg(k)), 1));
        return ids;
    };
    MprModeView page(nullptr);
    page.resize(600, 400);
    ASSERT_TRUE(showAndWait(page));
    const auto show = [&](const QString& name) {
        const QString seriesId = directory->path() + QStringLiteral(":polarity-") + name;
        page.updateMprData(seriesId, seriesOf(name));
        return waitUntil(
            [&] {
                if (!page.grid())
                    return false;
                for (VolumeViewportWidget* cell : page.grid()->orderedVolumeViewportWidgets()) {
                    if (!cell || cell->renderViewport()->volumeId() != render::cache::seriesVolumeId(seriesId)
                        || !cell->renderViewport()->getProperties().voiRange)
                        return false;
                }
                return true;
            },
            20000);
    };
    ASSERT_TRUE(show(QStringLiteral("mono1_linear")));
    const QString middle = pathOf(files, QStringLiteral("mono1_linear@1"));
    const QImage reference = dcmtkPicture(middle, kFileWindow, directory->path() + QStringLiteral("/mono1_middle.pnm"));
    VolumeViewport* axial = page.grid()->findViewportWidgetByRowCol(1, 1)->renderViewport();
    ASSERT_EQ(axial->orientation(), render::cache::VolumeOrientation::Axial);
    axial->jumpToSliceIndex(kSlices / 2);
    expectBlocksAsDcmtk(*axial, reference, "MONOCHROME1 as the file defines", 2.0);
    for (VolumeViewportWidget* cell : page.grid()->orderedVolumeViewportWidgets()) {
        EXPECT_TRUE(cell->renderViewport()->showsInverted()) << cell->viewportId().toStdString();
        EXPECT_TRUE(cell->invertedPresentation()) << "the texts are those of a light picture";
        EXPECT_DOUBLE_EQ(cell->renderViewport()->getRenderer()->GetBackground()[0], 1.0);
    }

    page.toggleInvertForAllViewports();
    expectBlocksAsDcmtk(*axial, reference, "turned positive by the user", 2.0, true);
    for (VolumeViewportWidget* cell : page.grid()->orderedVolumeViewportWidgets()) {
        EXPECT_FALSE(cell->renderViewport()->showsInverted());
        EXPECT_FALSE(cell->invertedPresentation());
    }
    page.toggleInvertForAllViewports();
    expectBlocksAsDcmtk(*axial, reference, "inverted again", 2.0);

    // A MONOCHROME2 series next: upright.
    ASSERT_TRUE(show(QStringLiteral("voilut")));
    axial = page.grid()->findViewportWidgetByRowCol(1, 1)->renderViewport();
    axial->jumpToSliceIndex(kSlices / 2);
    const QString upright = pathOf(files, QStringLiteral("voilut@1"));
    expectBlocksAsDcmtk(*axial, dcmtkPicture(upright, caseNamed("voilut").dcmtk, directory->path() + QStringLiteral("/after_mono1.pnm")),
                        "the next series upright", 2.0);
    EXPECT_FALSE(axial->showsInverted());
}

namespace {

// A stack of files of display_lut_files.py, one image id each (the frame given after '#').
QList<QString> stackOf(const QJsonObject& written, const QStringList& names)
{
    QList<QString> ids;
    for (const QString& name : names) {
        const QStringList parts = name.split(QLatin1Char('#'));
        const QString path = pathOf(written, parts.first());
        EXPECT_FALSE(path.isEmpty()) << name.toStdString();
        ids.append(data::dicom::wadouri::buildFileImageId(path, parts.size() > 1 ? parts.at(1).toInt() : 1));
    }
    return ids;
}

} // namespace

// Invert turns the picture over whatever the file's polarity: in one stack of MONOCHROME1 (with a
// SIGMOID function too), MONOCHROME2, Presentation LUT Shape INVERSE (on either), an image drawn through
// its VOI LUT and a multi-frame image's frame, every image shows as
// dcmtk shows its file, and after the cell's Invert as the negative of that, also after another series
// was shown in the cell meanwhile; a reset brings each file's own picture back.
TEST_F(DisplayLookupGl, InvertTurnsEveryGreyPictureOverWhateverItsPolarity)
{
    ASSERT_NE(written, nullptr);
    velmora::test::SettingsSandbox sandbox;
    services::MetaDataService::instance().init();
    struct Image {
        const char* name; // a case of display_lut_files.py, '#' and the frame for a multi-frame
        bool ownInversion; // the file's own polarity draws it inverted
        const char* window = "+Wi"; // dcmtk's option for the file's own picture: its window or its table
    };
    const Image images[] = {
        {"mono1_linear", true}, {"cell_ct", false}, {"inverse", true}, {"cell_frames#2", false},
        {"inverse_monochrome1", true}, {"cell_cr_mono1_sigmoid", true}, {"voilut", false, "+Wl"},
    };
    QStringList names;
    for (const Image& image : images)
        names << QLatin1String(image.name);
    const QList<QString> ids = stackOf(*written, names);

    StackViewportWidget cell(1, 1, nullptr);
    cell.resize(300, 300);
    ASSERT_TRUE(showAndWait(cell));
    StackViewport* viewport = cell.renderViewport();
    ASSERT_NE(viewport, nullptr);
    const auto showIndex = [&](int index) {
        cell.jumpToFrameIndex(index);
        return waitUntil([&] { return viewport->getRenderedImageId() == ids.at(index); }, 20000);
    };
    // Every image of the stack in turn, as dcmtk draws its file, or the negative of that.
    const auto expectStack = [&](bool usersInversion, const char* what) {
        for (int index = 0; index < int(ids.size()); ++index) {
            const Image& image = images[index];
            SCOPED_TRACE(testing::Message() << what << ": " << image.name);
            ASSERT_TRUE(showIndex(index));
            const QStringList parts = QString::fromLatin1(image.name).split(QLatin1Char('#'));
            const QString path = pathOf(*written, parts.first());
            const QStringList own{QLatin1String(image.window), QStringLiteral("1"), QStringLiteral("+F"),
                                  parts.size() > 1 ? parts.at(1) : QStringLiteral("1")};
            const QImage reference =
                dcmtkPicture(path, own, directory->path() + QStringLiteral("/polarity_%1.pnm").arg(index));
            expectBlocksAsDcmtk(*viewport, reference, what, viewport->getImageData()->origin[2], usersInversion);
            const bool drawnInverted = image.ownInversion != usersInversion;
            EXPECT_EQ(viewport->isInverted(), usersInversion);
            EXPECT_EQ(viewport->isInvertedDisplay(), drawnInverted);
            EXPECT_DOUBLE_EQ(viewport->getRenderer()->GetBackground()[0], drawnInverted ? 1.0 : 0.02);
            EXPECT_EQ(cell.invertedPresentation(), drawnInverted) << "the texts are those of the picture drawn";
        }
    };

    cell.updateStackData(QStringLiteral("polarity"), ids, 0);
    expectStack(false, "as the files define");

    // Invert on the MONOCHROME1 image, as the toolbar's button asks the cell.
    ASSERT_TRUE(showIndex(0));
    cell.toggleInvertAndCache();
    saveScreenshot(cell.grab().toImage(), QStringLiteral("monochrome1_inverted_by_the_user"));
    expectStack(true, "inverted by the user");

    // Another series in the cell and this one back: it comes back with the user's inversion.
    const QList<QString> other = stackOf(*written, {QStringLiteral("cell_mr")});
    cell.updateStackData(QStringLiteral("other"), other, 0);
    ASSERT_TRUE(waitUntil([&] { return viewport->getRenderedImageId() == other.first(); }, 20000));
    EXPECT_FALSE(viewport->isInverted()) << "the user's inversion is that series' own";
    EXPECT_FALSE(viewport->isInvertedDisplay());
    // It comes back on the image it was left on, the last.
    cell.updateStackData(QStringLiteral("polarity"), ids, 0);
    ASSERT_TRUE(waitUntil([&] { return viewport->getRenderedImageId() == ids.last(); }, 20000));
    expectStack(true, "inverted, after another series");

    // Invert again turns it back; a reset after Invert brings back each file's own picture.
    cell.toggleInvertAndCache();
    expectStack(false, "inverted twice");
    cell.toggleInvertAndCache();
    ASSERT_TRUE(showIndex(2));
    cell.resetView();
    expectStack(false, "after a reset");
}

// A window set by hand belongs to the grey images it was set on: in a series mixing CT and MR images
// with RGB, PALETTE COLOR and YBR_FULL ones, the colour images are drawn as stored (as dcmtk draws
// them) whatever window the grey ones have, the overlay shows no window line over them, a drag on a
// colour image changes nothing, and the cell's record of the series carries no window to colour.
TEST_F(DisplayLookupGl, AWindowSetByHandChangesTheGreyImagesOnly)
{
    ASSERT_NE(written, nullptr);
    velmora::test::SettingsSandbox sandbox;
    services::MetaDataService::instance().init();
    const QStringList names{QStringLiteral("cell_ct"), QStringLiteral("cell_mr"), QStringLiteral("rgb_with_window"),
                            QStringLiteral("palette"), QStringLiteral("ybr_full")};
    const QList<QString> ids = stackOf(*written, names);
    constexpr int kFirstColour = 2;

    StackViewportWidget cell(1, 1, nullptr);
    cell.resize(300, 300);
    ASSERT_TRUE(showAndWait(cell));
    StackViewport* viewport = cell.renderViewport();
    ASSERT_NE(viewport, nullptr);
    const auto showIndex = [&](int index) {
        cell.jumpToFrameIndex(index);
        return waitUntil([&] { return viewport->getRenderedImageId() == ids.at(index); }, 20000);
    };
    int shot = 0;
    const auto expectAsDcmtk = [&](int index, const QStringList& options, const char* what) {
        SCOPED_TRACE(testing::Message() << what << ": " << names.at(index).toStdString());
        const QString path = pathOf(*written, names.at(index));
        const QImage reference =
            dcmtkPicture(path, options, directory->path() + QStringLiteral("/mixed_%1.pnm").arg(shot++));
        // RGB and palette colours within a level of their stored values; YBR_FULL's conversion to RGB
        // rounds as dcmtk's within two.
        const bool storedRgb = index >= kFirstColour && names.at(index) != QLatin1String("ybr_full");
        expectBlocksAsDcmtk(*viewport, reference, what, 0.0, false, storedRgb ? 1 : 2);
    };
    // Every colour image of the series as stored, no window line over it.
    const auto expectColoursAsStored = [&](const char* what) {
        for (int index = kFirstColour; index < int(ids.size()); ++index) {
            ASSERT_TRUE(showIndex(index));
            expectAsDcmtk(index, {}, what);
            EXPECT_TRUE(viewport->showsColour());
            EXPECT_EQ(windowLine(cell), "") << what << ": " << names.at(index).toStdString();
        }
    };
    const QStringList ownWindow{QStringLiteral("+Wi"), QStringLiteral("1")};
    const QStringList handWindow = window(280, 880);

    cell.updateStackData(QStringLiteral("mixed"), ids, 0);
    ASSERT_TRUE(showIndex(0));
    expectAsDcmtk(0, ownWindow, "the CT's own window");
    EXPECT_EQ(windowLine(cell), "WW/WL: 400/40");
    expectColoursAsStored("no window set");

    // The CT dragged to 880/280: the grey images take it, the colour ones do not.
    ASSERT_TRUE(showIndex(0));
    dragWindow(viewport->id(), QPointF(120, 60));
    expectAsDcmtk(0, handWindow, "the CT dragged");
    EXPECT_EQ(windowLine(cell), "WW/WL: 880/280");
    ASSERT_TRUE(showIndex(1));
    expectAsDcmtk(1, handWindow, "the MR under the dragged window");
    expectColoursAsStored("a window dragged on the CT");
    saveScreenshot(cell.grab().toImage(), QStringLiteral("mixed_series_colour_after_a_ct_window"));

    // A drag on a colour image changes nothing, there or on the grey images.
    ASSERT_TRUE(showIndex(kFirstColour));
    dragWindow(viewport->id(), QPointF(-50, 80), false);
    expectAsDcmtk(kFirstColour, {}, "dragged on itself");
    EXPECT_EQ(windowLine(cell), "");
    ASSERT_TRUE(showIndex(0));
    expectAsDcmtk(0, handWindow, "the CT after a drag on a colour image");
    EXPECT_EQ(windowLine(cell), "WW/WL: 880/280");

    // The cell's record of the series, left on a colour image: that image comes back as stored, the
    // CT with its dragged window.
    ASSERT_TRUE(showIndex(3));
    const QList<QString> other = stackOf(*written, {QStringLiteral("cell_pt")});
    cell.updateStackData(QStringLiteral("other"), other, 0);
    ASSERT_TRUE(waitUntil([&] { return viewport->getRenderedImageId() == other.first(); }, 20000));
    cell.updateStackData(QStringLiteral("mixed"), ids, 0);
    ASSERT_TRUE(waitUntil([&] { return viewport->getRenderedImageId() == ids.at(3); }, 20000));
    expectAsDcmtk(3, {}, "back from another series");
    EXPECT_EQ(windowLine(cell), "");
    expectColoursAsStored("back from another series");
    ASSERT_TRUE(showIndex(0));
    expectAsDcmtk(0, handWindow, "the CT back from another series");
    EXPECT_EQ(windowLine(cell), "WW/WL: 880/280");

    // After a reset, a drag on a colour image first leaves the grey images their own windows.
    cell.resetView();
    expectAsDcmtk(0, ownWindow, "the CT after a reset");
    ASSERT_TRUE(showIndex(4));
    dragWindow(viewport->id(), QPointF(30, -40), false);
    expectAsDcmtk(4, {}, "dragged on itself after a reset");
    ASSERT_TRUE(showIndex(0));
    expectAsDcmtk(0, ownWindow, "the CT after a drag on a colour image only");
    EXPECT_EQ(windowLine(cell), "WW/WL: 400/40");
    ASSERT_TRUE(showIndex(1));
    expectAsDcmtk(1, ownWindow, "the MR after a drag on a colour image only");

    // Invert while a colour image is shown: the grey images turn, the colour stays as stored.
    ASSERT_TRUE(showIndex(kFirstColour));
    cell.toggleInvertAndCache();
    expectAsDcmtk(kFirstColour, {}, "inverted by the user");
    EXPECT_FALSE(viewport->isInvertedDisplay());
    ASSERT_TRUE(showIndex(0));
    const QString ct = pathOf(*written, names.at(0));
    expectBlocksAsDcmtk(*viewport, dcmtkPicture(ct, ownWindow, directory->path() + QStringLiteral("/mixed_ct.pnm")),
                        "the CT inverted", 0.0, true);
    render::tools::State::instance().setInteractingWithTool(false);
}
