// MPR mode through the real controller on screen: the grid actions it refuses, with their
// messages, and the MPR-area snapshot, whose PNG must hold the three planes the cells show.

#include "gl_test_support.h"
#include "tool_service_gl_support.h"

#include "app/standalone/controllers/standalone_app_controller.h"
#include "app/standalone/standalone_browser_window.h"
#include "render/core/annotation_overlay.h"
#include "render/core/volume_viewport.h"
#include "services/language_service.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "services/standalone_setting_service.h"
#include "ui/center_view_panel.h"
#include "ui/mpr_grid_view.h"
#include "ui/mpr_mode_view.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_right_panel.h"
#include "ui/top_nav_tool_button.h"
#include "ui/top_panel.h"
#include "ui/volume_viewport_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>

#include <cmath>

#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/future_wait.h"
#include "support/controller_launch.h"
#include "support/series_thumbnails.h"

using app::standalone::controllers::StandaloneAppController;
using Kind = app::standalone::ui::StandaloneMessageDialogType;
using velmora::test::AppProfile;
using velmora::test::waitUntil;

namespace {

// The test volume: 40 x 40 pixels of 1 mm, 40 slices 1 mm apart, 0 HU everywhere but three bright
// 10 mm bars, one along each axis, placed so that each plane through the volume's centre crosses
// exactly one of them, in a corner of its own:
//   along z at columns and rows 4..13      -> the axial plane shows it at the top left;
//   along y at columns and slices 26..35   -> the coronal plane at the top right;
//   along x at rows 26..35, slices 4..13   -> the sagittal plane at the bottom right.
constexpr int kSize = 40;
constexpr int kBright = 1000; // HU

bool inBar(int column, int row, int slice)
{
    const auto low = [](int v) { return v >= 4 && v < 14; };
    const auto high = [](int v) { return v >= 26 && v < 36; };
    return (low(column) && low(row)) || (high(column) && high(slice)) || (high(row) && low(slice));
}

QString writeBarVolume(const QString& folder)
{
    velmora::test::DicomImageOptions options = velmora::test::ctOptions();
    options.rows = kSize;
    options.columns = kSize;
    options.pixelSpacing = std::array<double, 2>{1.0, 1.0};
    options.sliceThickness = 1.0;
    options.imagePositionPatient = std::array<double, 3>{-20.0, -20.0, -20.0};
    options.windowCenter = 500.0;
    options.windowWidth = 1000.0;
    options.seriesDescription = QStringLiteral("Bar phantom");
    options.seriesNumber = 5;
    velmora::test::writeDicomSeries(folder, options, kSize, 1.0, QStringLiteral("bar"),
                                    [](int slice, velmora::test::DicomImageOptions& each) {
                                        each.pixelValues.assign(size_t(kSize * kSize), 1024);
                                        for (int row = 0; row < kSize; ++row)
                                            for (int column = 0; column < kSize; ++column)
                                                if (inBar(column, row, slice))
                                                    each.pixelValues[size_t(row * kSize + column)] = 1024 + kBright;
                                    });
    return folder;
}

// The profile's home has no downloads folder: the save dialogs propose the home folder.
QString proposedFolder()
{
    return QDir::homePath();
}

void clickTopButton(StandaloneBrowserWindow& window, const char* id)
{
    TopNavToolButton* button = window.topPanel()->registeredButton(QString::fromLatin1(id));
    ASSERT_NE(button, nullptr) << id;
    ASSERT_TRUE(button->buttonEnabled()) << id;
    QTest::mouseClick(button, Qt::LeftButton);
    QApplication::processEvents();
}

class MprSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        // The messages are checked as English texts, whatever the machine's language.
        previousLanguage = services::SettingService::instance().language();
        services::SettingService::instance().setLanguage(QStringLiteral("en"));
    }
    void TearDown() override
    {
        controller.reset();
        services::SettingService::instance().setLanguage(previousLanguage);
        services::LanguageService::instance().applyConfiguredLanguage(previousLanguage);
    }

    void importBarVolume()
    {
        const QString folder = writeBarVolume(profile.path(QStringLiteral("bars")));
        const auto result = velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({folder}), 120000);
        ASSERT_TRUE(result);
    }

    // The controller launched and its window shown at a fixed size.
    void start()
    {
        // The program's two tool groups, as its start-up builds them (every test of this program
        // starts without them).
        ASSERT_TRUE(velmora::test::gl::startToolServiceWithFreshGroups());
        controller = std::make_unique<StandaloneAppController>(qApp);
        EXPECT_TRUE(velmora::test::launchAndReadLibrary(*controller)) << "the library read never came back";
        controller->browserWindow().resize(1440, 900);
        ASSERT_TRUE(velmora::test::gl::showAndWait(controller->browserWindow()));
        QApplication::processEvents();
    }

    StandaloneBrowserWindow& window() { return controller->browserWindow(); }
    MprGridView* grid() { return window().centerViewPanel()->mprPage()->grid(); }

    // Every MPR cell shows the series' volume.
    bool mprShown()
    {
        MprGridView* g = grid();
        if (!g)
            return false;
        const QList<VolumeViewportWidget*> cells = g->orderedVolumeViewportWidgets();
        if (cells.size() != 3)
            return false;
        for (VolumeViewportWidget* cell : cells)
            if (cell->volumeId().isEmpty() || cell->isLoadingVisible() || cell->totalSliceCount() <= 0)
                return false;
        return true;
    }

    // Nothing here looks at the series thumbnails.
    velmora::test::SeriesThumbnails thumbnails{false};
    AppProfile profile;
    QString previousLanguage;
    velmora::test::ControllerDialogs dialogs;
    std::unique_ptr<StandaloneAppController> controller;
};

} // namespace

TEST_F(MprSnapshotTest, MprModeRefusesTheGridSnapshotAndTheTagsButtonWithTheirMessages)
{
    importBarVolume();
    start();
    const auto series = velmora::test::seriesNamed(controller->libraryGroups(), QStringLiteral("Bar phantom"));
    ASSERT_FALSE(series.seriesInstanceUid.isEmpty());
    controller->handleDisplaySetClicked(series);
    ASSERT_TRUE(waitUntil([&] { return !controller->currentDefaultViewportId().isEmpty(); }, 60000));
    dialogs.clear();

    clickTopButton(window(), "mpr");
    ASSERT_TRUE(controller->isMprMode());
    ASSERT_TRUE(waitUntil([&] { return mprShown(); }, 120000));
    dialogs.savePath = profile.path(QStringLiteral("never"));

    // The top panel's snapshot button saves grid cells only.
    clickTopButton(window(), "snapshot");
    EXPECT_EQ(dialogs.messages, QStringList{QStringLiteral("Screenshot | Screenshots currently support preview-mode views only.")});
    EXPECT_EQ(dialogs.kinds, QList<Kind>{Kind::Info});
    EXPECT_TRUE(dialogs.proposed.isEmpty()) << "no save dialog";

    // The tags button of the information tab, although a grid cell was selected before.
    dialogs.clear();
    QPushButton* tags = window().rightPanel()->infoPanelView()->dicomTagsButton();
    ASSERT_NE(tags, nullptr);
    tags->click();
    QApplication::processEvents();
    EXPECT_EQ(dialogs.messages, QStringList{QStringLiteral("DICOM Tags | DICOM tags can currently be viewed only for the current frame in a normal Stack view.")});
    EXPECT_EQ(dialogs.kinds, QList<Kind>{Kind::Info});
    EXPECT_EQ(velmora::test::shownTagDialog(), nullptr);

    // Export is not refused in MPR mode: it saves the series the MPR view shows.
    dialogs.clear();
    dialogs.savePath = profile.path(QStringLiteral("exported"));
    clickTopButton(window(), "export");
    ASSERT_TRUE(waitUntil([&] { return !dialogs.messages.isEmpty(); }, 60000));
    EXPECT_EQ(dialogs.proposed, QStringList{QDir(proposedFolder()).filePath(QStringLiteral("Bar phantom.zip"))});
    EXPECT_EQ(dialogs.messages.first(), QStringLiteral("Export Series | Exported %1 DICOM files: %2")
                                            .arg(kSize)
                                            .arg(dialogs.savePath + QStringLiteral(".zip")));
    EXPECT_TRUE(QFileInfo::exists(dialogs.savePath + QStringLiteral(".zip")));

    // Nothing was written by the refused snapshot.
    EXPECT_FALSE(QFileInfo::exists(profile.path(QStringLiteral("never"))));
    EXPECT_FALSE(QFileInfo::exists(profile.path(QStringLiteral("never.png"))));

    // Back in the grid, the MPR-area snapshot refuses in turn.
    dialogs.clear();
    clickTopButton(window(), "browse-mode");
    ASSERT_FALSE(controller->isMprMode());
    controller->handleStandaloneActionClicked(QStringLiteral("mpr-snapshot-test"));
    EXPECT_EQ(dialogs.messages, QStringList{QStringLiteral("Screenshot | Please load a series in MPR first.")});
    EXPECT_EQ(dialogs.kinds, QList<Kind>{Kind::Info});
    EXPECT_TRUE(dialogs.proposed.isEmpty());
}

TEST_F(MprSnapshotTest, MprSnapshotOfAnEmptyMprViewAsksForASeries)
{
    start();
    clickTopButton(window(), "mpr");
    ASSERT_TRUE(controller->isMprMode());
    dialogs.clear();
    dialogs.savePath = profile.path(QStringLiteral("empty"));
    controller->handleStandaloneActionClicked(QStringLiteral("mpr-snapshot-test"));
    EXPECT_EQ(dialogs.messages, QStringList{QStringLiteral("Screenshot | Please load a series in MPR first.")});
    EXPECT_EQ(dialogs.kinds, QList<Kind>{Kind::Info});
    EXPECT_TRUE(dialogs.proposed.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(profile.path(QStringLiteral("empty.png"))));
}

namespace {

// Reference-line colours of the crosshairs, by the plane the line stands for.
const QColor kAxialLine(20, 184, 166);
const QColor kCoronalLine(244, 169, 80);
const QColor kSagittalLine(99, 102, 241);

// A pixel of the colour at some strength: a thin line drawn across two pixel rows lends each of
// them part of its colour over the black background.
bool tintedWith(QRgb pixel, const QColor& colour)
{
    const double p[3] = {double(qRed(pixel)), double(qGreen(pixel)), double(qBlue(pixel))};
    const double c[3] = {double(colour.red()), double(colour.green()), double(colour.blue())};
    const double k = (p[0] * c[0] + p[1] * c[1] + p[2] * c[2]) / (c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (k < 0.3 || k > 1.15)
        return false;
    for (int i = 0; i < 3; ++i)
        if (std::abs(p[i] - k * c[i]) > 20.0)
            return false;
    return true;
}

bool white(QRgb pixel)
{
    return qRed(pixel) >= 235 && qGreen(pixel) >= 235 && qBlue(pixel) >= 235;
}

// One plane as the user sees it: the cell, the bar's centre in millimetres right of and below the
// plane's centre on screen (patient right on the left in axial and coronal views, anterior on the
// left in the sagittal view, head up), and the crosshair colours of its horizontal and vertical lines.
struct PlaneExpectation {
    const char* name;
    int row;
    int column;
    QPointF barCentreMm;
    QColor horizontalLine;
    QColor verticalLine;
    QColor ownColour;
};

} // namespace

TEST_F(MprSnapshotTest, MprSnapshotActionWritesTheThreePlanesAndTheirCrosshairs)
{
    importBarVolume();
    start();
    clickTopButton(window(), "mpr");
    ASSERT_TRUE(waitUntil([&] { return mprShown(); }, 120000));
    clickTopButton(window(), "crosshairs");
    // Each plane draws the other two planes' reference lines.
    ASSERT_TRUE(waitUntil([&] {
        for (VolumeViewportWidget* cell : grid()->orderedVolumeViewportWidgets())
            if (cell->renderViewport()->overlay()->lines().size() < 2)
                return false;
        return true;
    }, 30000));

    dialogs.savePath = profile.path(QStringLiteral("mpr-area"));
    const QDateTime before = QDateTime::currentDateTime();
    controller->handleStandaloneActionClicked(QStringLiteral("mpr-snapshot-test"));
    const QDateTime after = QDateTime::currentDateTime();
    const QString written = dialogs.savePath + QStringLiteral(".png");

    // The proposed name and the report.
    ASSERT_EQ(dialogs.proposed.size(), 1);
    EXPECT_EQ(dialogs.filters, QStringList{QStringLiteral("PNG (*.png)")});
    QStringList names;
    for (QDateTime t = before.addMSecs(-before.time().msec()); t <= after; t = t.addSecs(1))
        names << QDir(proposedFolder()).filePath(QStringLiteral("dicom-mpr-snapshot-%1.png")
                                                     .arg(t.toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    EXPECT_TRUE(names.contains(dialogs.proposed.first())) << dialogs.proposed.first().toStdString();
    EXPECT_EQ(dialogs.messages, QStringList{QStringLiteral("Screenshot | Screenshot saved: ") + written});
    EXPECT_EQ(dialogs.kinds, QList<Kind>{Kind::Info});

    QImage png(written);
    ASSERT_FALSE(png.isNull());
    velmora::test::gl::saveScreenshot(png, QStringLiteral("mpr_snapshot_action"));
    MprGridView* area = grid();
    const qreal ratio = area->devicePixelRatioF();
    EXPECT_EQ(png.size(), area->size() * ratio) << "the whole MPR area in device pixels";
    EXPECT_TRUE(png.hasAlphaChannel());
    png = png.convertToFormat(QImage::Format_ARGB32);

    // What the screen shows of the window, for the same cells.
    QImage screen = velmora::test::gl::grabFromScreen(window(), [](const QImage& image) { return !image.isNull(); });
    ASSERT_FALSE(screen.isNull());
    screen = screen.convertToFormat(QImage::Format_ARGB32);
    const QPoint areaInWindow = area->mapTo(&window(), QPoint(0, 0));

    const PlaneExpectation planes[] = {
        {"axial", 1, 1, QPointF(-11.5, -11.5), kCoronalLine, kSagittalLine, kAxialLine},
        {"coronal", 2, 1, QPointF(10.5, -10.5), kAxialLine, kSagittalLine, kCoronalLine},
        {"sagittal", 1, 2, QPointF(10.5, 11.5), kAxialLine, kCoronalLine, kSagittalLine},
    };
    QRegion cellsRegion;
    for (const PlaneExpectation& plane : planes) {
        SCOPED_TRACE(plane.name);
        VolumeViewportWidget* cell = area->findViewportWidgetByRowCol(plane.row, plane.column);
        ASSERT_NE(cell, nullptr);
        cellsRegion += QRect(cell->mapTo(area, QPoint(0, 0)), cell->size());
        VolumeViewport* viewport = cell->renderViewport();
        const QPoint origin = viewport->mapTo(area, QPoint(0, 0));
        const QRect viewportRect(origin, viewport->size());
        const auto camera = viewport->getCamera();
        ASSERT_TRUE(camera.has_value());
        // A parallel camera's scale is half the viewport's height in millimetres.
        const double pixelsPerMm = viewport->height() / (2.0 * camera->parallelScale);
        const QPointF centre = QPointF(origin) + QPointF(viewport->width() / 2.0, viewport->height() / 2.0);
        const QPointF barCentre = centre + plane.barCentreMm * pixelsPerMm;
        const double half = 5.0 * pixelsPerMm;
        const QRectF bar(barCentre - QPointF(half, half), barCentre + QPointF(half, half));

        // The bar of this plane, white, and nothing else white in the cell.
        int inside = 0;
        int insideWhite = 0;
        int outsideWhite = 0;
        // The planes are resampled linearly: the edges ramp over one voxel around the bar's border.
        const double ramp = 0.5 * pixelsPerMm + 2.0;
        const QRectF core = bar.adjusted(ramp, ramp, -ramp, -ramp);
        const QRectF halo = bar.adjusted(-ramp, -ramp, ramp, ramp);
        for (int y = viewportRect.top(); y <= viewportRect.bottom(); ++y) {
            for (int x = viewportRect.left(); x <= viewportRect.right(); ++x) {
                const QPointF at(x + 0.5, y + 0.5);
                const bool isWhite = white(png.pixel(int(x * ratio), int(y * ratio)));
                if (core.contains(at)) {
                    ++inside;
                    insideWhite += isWhite ? 1 : 0;
                } else if (!halo.contains(at)) {
                    outsideWhite += isWhite ? 1 : 0;
                }
            }
        }
        ASSERT_GT(inside, 100);
        EXPECT_GE(insideWhite, inside * 98 / 100) << "the bar where this plane crosses it";
        EXPECT_EQ(outsideWhite, 0) << "no other bar in this plane";

        // The crosshair lines through the centre in the other planes' colours, not in its own.
        const auto lineAt = [&](QPointF at, const QColor& colour) {
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    if (tintedWith(png.pixel(int((at.x() + dx) * ratio), int((at.y() + dy) * ratio)), colour))
                        return true;
            return false;
        };
        for (double t : {-0.35, -0.2, 0.2, 0.35}) {
            EXPECT_TRUE(lineAt(centre + QPointF(t * viewport->width(), 0), plane.horizontalLine)) << "horizontal at " << t;
            EXPECT_TRUE(lineAt(centre + QPointF(0, t * viewport->height()), plane.verticalLine)) << "vertical at " << t;
        }
        // The middle of the plane, clear of the corner texts, holds no line of its own colour.
        const QRect middle = viewportRect.adjusted(viewportRect.width() / 4, viewportRect.height() / 4,
                                                   -viewportRect.width() / 4, -viewportRect.height() / 4);
        int ownColour = 0;
        for (int y = middle.top(); y <= middle.bottom(); ++y)
            for (int x = middle.left(); x <= middle.right(); ++x)
                ownColour += tintedWith(png.pixel(int(x * ratio), int(y * ratio)), plane.ownColour) ? 1 : 0;
        EXPECT_EQ(ownColour, 0) << "a plane draws no line of its own";

        // The cell's pixels are the ones on screen, apart from the frame the snapshot leaves out.
        const QRect inner = QRect(cell->mapTo(area, QPoint(0, 0)), cell->size()).adjusted(4, 4, -4, -4);
        qint64 difference = 0;
        for (int y = inner.top(); y <= inner.bottom(); ++y) {
            for (int x = inner.left(); x <= inner.right(); ++x) {
                const QRgb shot = png.pixel(int(x * ratio), int(y * ratio));
                const QRgb shown = screen.pixel(int((x + areaInWindow.x()) * ratio), int((y + areaInWindow.y()) * ratio));
                difference += std::abs(qRed(shot) - qRed(shown)) + std::abs(qGreen(shot) - qGreen(shown))
                              + std::abs(qBlue(shot) - qBlue(shown));
            }
        }
        const double meanDifference = double(difference) / (3.0 * inner.width() * inner.height());
        EXPECT_LT(meanDifference, 1.0) << "the snapshot holds what the cell shows";
    }

    // Between and around the cells the snapshot is transparent.
    int opaqueOutside = 0;
    int transparentInside = 0;
    for (int y = 0; y < area->height(); ++y) {
        for (int x = 0; x < area->width(); ++x) {
            const int alpha = qAlpha(png.pixel(int(x * ratio), int(y * ratio)));
            if (cellsRegion.contains(QPoint(x, y)))
                transparentInside += alpha < 255 ? 1 : 0;
            else
                opaqueOutside += alpha > 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(opaqueOutside, 0);
    EXPECT_EQ(transparentInside, 0);
    velmora::test::gl::saveScreenshot(screen, QStringLiteral("mpr_snapshot_screen"));
}
