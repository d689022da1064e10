// The selected cell's PNG snapshot and the information tab, through the real controller on screen.

#include "annotation_gl_support.h"

#include "app/standalone/controllers/standalone_app_controller.h"
#include "render/core/annotation_overlay.h"
#include "services/standalone/standalone_dicom_import_service.h"
#include "ui/center_view_panel.h"
#include "ui/default_mode_view.h"
#include "ui/stack_viewport_widget.h"
#include "ui/standalone_info_panel_view.h"
#include "ui/standalone_right_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>

#include <memory>

#include "support/app_profile.h"
#include "support/controller_dialogs.h"
#include "support/controller_launch.h"
#include "support/series_thumbnails.h"

using app::standalone::controllers::StandaloneAppController;
using velmora::test::AppProfile;
using velmora::test::waitUntil;
using namespace velmora::test::annotationgl;
using namespace render::tools;

namespace {

// Looks the series up in the groups the controller has loaded so far, so call it only after
// launchAndReadLibrary has returned.
services::models::DisplaySet seriesNamed(const StandaloneAppController& controller, const QString& description)
{
    return velmora::test::seriesNamed(controller.libraryGroups(), description);
}

// Compares red, green and blue separately and ignores alpha. With tolerance 40, yellow (255, 255,
// 0) still matches (215, 215, 40), but not (214, 255, 0), since one channel out of range is enough
// to fail.
bool colourNear(QRgb pixel, const QColor& colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance
           && std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// Pixels of the colour within a small square around the point.
int colouredAround(const QImage& image, QPointF at, const QColor& colour)
{
    // The centre is truncated to whole pixels, and the square reaches two pixels each way: (100.7,
    // 50.2) covers x 98 to 102 and y 48 to 52. Positions outside the image are skipped, so a point
    // near the border is checked on fewer than 25 pixels.
    int found = 0;
    for (int y = int(at.y()) - 2; y <= int(at.y()) + 2; ++y)
        for (int x = int(at.x()) - 2; x <= int(at.x()) + 2; ++x)
            if (image.rect().contains(x, y) && colourNear(image.pixel(x, y), colour, 40))
                ++found;
    return found;
}

// Gives each test its own profile with one study already imported. The tests create their
// controller afterwards, so its first library read finds the series. Tool state is reset on both
// sides of a test because the tool managers are singletons that outlive the fixture.
class SeriesSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        folder = profile.writeStudyFolder(QStringLiteral("study"));
        // A fatal failure here keeps the test body from running, so no test goes on to look for a
        // series that was never imported.
        ASSERT_TRUE(velmora::test::waitForFuture(
            services::standalone::StandaloneDicomImportService::instance().importPaths({folder.folder}), 120000));
        resetToolState();
    }
    void TearDown() override { resetToolState(); }

    // Nothing here looks at the series thumbnails.
    velmora::test::SeriesThumbnails thumbnails{false};
    AppProfile profile;
    AppProfile::StudyFolder folder;
    // A test sets savePath before it triggers a save and reads back in messages what the program
    // reported.
    velmora::test::ControllerDialogs answers;
};

} // namespace

TEST_F(SeriesSnapshotTest, SnapshotHoldsTheDrawnLengthInItsColour)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneBrowserWindow& window = controller.browserWindow();
    window.resize(1280, 800);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    controller.handleDisplaySetClicked(seriesNamed(controller, QStringLiteral("Chest CT axial")));
    StackViewport* viewport = nullptr;
    // The click does not guarantee a finished picture, so the viewport is looked up again on each
    // poll until it exists and reports a rendered image. The pointer from the last poll is the one
    // used below.
    ASSERT_TRUE(waitUntil([&] {
        viewport = RenderingEngine::instance()->getStackViewport(controller.currentDefaultViewportId());
        return viewport && !viewport->getRenderedImageId().isEmpty();
    }, 60000));
    const QString viewportId = controller.currentDefaultViewportId();

    // The cell's own tool group when the program built one, else one for this test.
    std::unique_ptr<ToolGroupGuard> own;
    ToolGroup* group = ToolGroupManager::instance().getToolGroupForViewport(viewportId);
    if (!group) {
        // The guard is held by the outer variable so that its tool group lasts to the end of the
        // test, not just to the end of this block.
        own = std::make_unique<ToolGroupGuard>(QStringLiteral("snapshot-g"), QStringLiteral("Length"),
                                               QList<QString>{viewportId});
        group = own->group;
    } else {
        registerAnnotationTools();
        if (!group->getTool(QStringLiteral("Length")))
            group->addTool(QStringLiteral("Length"));
        // Binding Length to the primary button without a modifier makes the plain drag below draw
        // a line.
        group->setToolActive(QStringLiteral("Length"), {{MouseButton::Primary, ModifierKey::None}});
    }

    // Fractions of the viewport keep the line inside whatever size the layout gives. In a 1000 by
    // 800 viewport it runs from (300, 280) to (700, 480).
    const QPointF from(viewport->width() * 0.3, viewport->height() * 0.35);
    const QPointF to(viewport->width() * 0.7, viewport->height() * 0.6);
    Pointer pointer;
    pointer.down(viewportId, from);
    pointer.drag(viewportId, (from + to) / 2.0);
    pointer.drag(viewportId, to);
    pointer.up(viewportId, to);
    // The pointer leaves the line, so it is drawn in its plain colour.
    pointer.move(viewportId, QPointF(5, 5));
    runRenderPasses();
    ASSERT_EQ(stateManagement::getAnnotations(QStringLiteral("Length"), viewport->getFrameOfReferenceUID()).size(), 1);
    // Must come before the snapshot: the pixel checks expect the colour of an unselected line, and
    // the render pass after this call redraws it that way.
    stateManagement::deselectAnnotation(QString());
    runRenderPasses();

    // The path is given without a suffix, while the file is read back with ".png", so this also
    // checks that saving adds the extension.
    answers.savePath = profile.path(QStringLiteral("length-shot"));
    controller.handleSnapshotClicked();
    ASSERT_FALSE(answers.messages.isEmpty());
    const QImage png(answers.savePath + QStringLiteral(".png"));
    ASSERT_FALSE(png.isNull()) << answers.messages.last().toStdString();
    velmora::test::gl::saveScreenshot(png, QStringLiteral("snapshot_with_length"));

    // The overlay draws the unselected line in the measurement colour of the tool style.
    const QColor lineColour(255, 255, 0);
    // Checking the overlay's own line items first separates a wrong drawing colour from a line
    // that is merely missing or misplaced in the PNG.
    bool drawnInColour = false;
    for (const AnnotationOverlay::LineItem& line : viewport->overlay()->lines())
        drawnInColour = drawnInColour || line.color == lineColour;
    EXPECT_TRUE(drawnInColour);
    // The PNG is the cell's content: the viewport lies inside it.
    StackViewportWidget* cell = controller.browserWindow().centerViewPanel()->defaultPage()->findViewportWidgetByRowCol(1, 1);
    ASSERT_NE(cell, nullptr);
    const QPointF offset = viewport->mapTo(cell->content(), QPoint(0, 0));
    // Converts widget coordinates to PNG pixels, which differ on a scaled display. With content
    // 800 wide and a PNG 1600 wide the ratio is 2. For the line from (300, 280) to (700, 480) and
    // an offset of (10, 20), t = 0.25 gives (410, 350), hence pixel (820, 700).
    const double ratio = png.width() / double(cell->content()->width());
    int onLine = 0;
    for (double t : {0.25, 0.4, 0.6, 0.75}) {
        const QPointF at = (offset + from + (to - from) * t) * ratio;
        // Each sample adds at most one, however many pixels match, so a total of 4 means that all
        // four places were hit.
        onLine += colouredAround(png, at, lineColour) > 0 ? 1 : 0;
    }
    EXPECT_EQ(onLine, 4) << "the line's pixels have the measurement colour";
    // Away from the line the image has no such colour.
    EXPECT_EQ(colouredAround(png, (offset + QPointF(viewport->width() * 0.7, viewport->height() * 0.3)) * ratio, lineColour),
              0);
}

TEST_F(SeriesSnapshotTest, InformationTabScreenshot)
{
    StandaloneAppController controller(qApp);
    EXPECT_TRUE(velmora::test::launchAndReadLibrary(controller)) << "the library read never came back";
    StandaloneBrowserWindow& window = controller.browserWindow();
    window.resize(1440, 900);
    ASSERT_TRUE(velmora::test::gl::showAndWait(window));
    controller.handleDisplaySetClicked(seriesNamed(controller, QStringLiteral("Chest CT axial")));
    auto* info = window.rightPanel()->infoPanelView();
    ASSERT_NE(info, nullptr);
    info->noteEditButton()->click();
    // The note mixes markup characters, an umlaut and Chinese text, so the screenshot shows how
    // each of them is displayed.
    info->noteTextEdit()->setPlainText(QStringLiteral("Nodule 3 mm, <b>not bold</b>, Größe 肺结节"));
    info->noteConfirmButton()->click();
    // Lets pending layout and paint events run before the panel is grabbed.
    QApplication::processEvents();
    const QImage grab = window.rightPanel()->grab().toImage();
    velmora::test::gl::saveScreenshot(grab, QStringLiteral("information_tab"));
    ASSERT_FALSE(grab.isNull());
    // Every shown text lies within the tab's width.
    for (const QLabel* label : info->findChildren<QLabel*>()) {
        // Visibility is asked relative to the tab, so labels hidden inside it are skipped whatever
        // the state of its parents.
        if (!label->isVisibleTo(info) || label->text().isEmpty())
            continue;
        // Maps the label's right edge into the tab's coordinates: a label at x 20 that is 200 wide
        // ends at 220, which must not exceed the tab's width.
        EXPECT_LE(label->mapTo(info, QPoint(label->width(), 0)).x(), info->width()) << label->text().toStdString();
    }
}
