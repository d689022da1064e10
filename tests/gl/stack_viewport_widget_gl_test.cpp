/*
 * Drives real stack viewport cells in a GL window and compares what they show with values worked
 * out independently. A test writes DICOM files to a temporary folder, builds a cell through the
 * fixture, hands it the image ids and waits until the viewport has rendered the id the cell wants;
 * then it reads labels, camera, properties or pixels. Expected texts come from dcmdump, expected
 * pixel values from pydicom, and orientation letters and SUV factors from formulas written here.
 * The metadata service, the settings and the rendering engine are process-wide singletons, so what
 * one test changes there has to be undone before the next one runs.
 */
#include "data/dicom/image_id.h"
#include "gl_projection.h"
#include "gl_test_support.h"
#include "render/cache/iimage_cache.h"
#include "render/cache/image_loader.h"
#include "render/core/events/render_events.h"
#include "render/core/rendering_engine.h"
#include "render/core/stack_viewport.h"
#include "render/core/volume_viewport.h"
#include "services/metadata_service.h"
#include "services/settings_sandbox.h"
#include "support/dicom_factory.h"
#include "support/future_wait.h"
#include "ui/cine_playback_widget.h"
#include "ui/stack_viewport_frame_widget.h"
#include "ui/stack_viewport_left_bottom_overlay.h"
#include "ui/stack_viewport_left_top_overlay.h"
#include "ui/stack_viewport_orientation_overlay.h"
#include "ui/stack_viewport_right_top_overlay.h"
#include "ui/stack_viewport_segmentation_overlay.h"
#include "ui/stack_viewport_widget.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

using namespace velmora::test::gl;
using velmora::test::DicomFile;
using velmora::test::DicomImageOptions;
using velmora::test::waitUntil;
namespace factory = velmora::test;

namespace {

using FrameReport = std::tuple<int, int, bool>;

// Side length of the square test cells. Pointer positions that target voxels are projected through
// the camera and the viewport's current size, so they follow this value.
constexpr int kCellSize = 360;

// Ids are built by the same helper the loaders use, so they can be compared as plain strings with
// what the cell and the viewport report.
QString idOf(const DicomFile& file)
{
    return data::dicom::wadouri::buildFileImageId(file.path, 1);
}

// Keeps the order of the files, so position n in the list is frame n of the stack; the jump tests
// rely on ids.at(12) being index 12.
QList<QString> idsOf(const std::vector<DicomFile>& files)
{
    QList<QString> ids;
    for (const DicomFile& file : files)
        ids.append(idOf(file));
    return ids;
}

// Loads the images so their metadata is registered before a cell asks for it.
void preload(const QList<QString>& ids)
{
    // ASSERT_TRUE returns from this helper only, not from the calling test, and it is also why the
    // helper must return void.
    for (const QString& id : ids)
        ASSERT_TRUE(factory::waitForFuture(
            render::cache::loadAndCacheIImage(id, data::dicom::loaders::ImageRequestIntent::Display)));
}

// Polls until the rendered id equals the id the cell currently wants, so a late picture of an
// earlier image does not count. The empty check matters because a viewport that has rendered
// nothing reports an empty id, which would equal the id of an empty cell. If the wanted image is
// already on screen this returns true at once, so it proves no new render. False means the wait
// timed out.
bool waitRendered(StackViewportWidget& cell)
{
    return waitUntil(
        [&] {
            StackViewport* viewport = cell.renderViewport();
            return viewport && !cell.currentImageId().isEmpty()
                   && viewport->getRenderedImageId() == cell.currentImageId();
        },
        20000);
}

// The texts of an overlay's labels, in creation order; hidden labels give an empty text.
QStringList shownLines(const QWidget* overlay)
{
    // A hidden overlay gives an empty list, while a hidden label inside a shown overlay keeps its
    // place as an empty string. Callers can therefore pick a line by position, such as value(3)
    // for the image counter. isHidden() looks at the widget's own flag and not at whether its
    // parents are on screen.
    QStringList lines;
    if (!overlay || overlay->isHidden())
        return lines;
    for (const QLabel* label : overlay->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        lines.append(label->isHidden() ? QString() : label->text());
    return lines;
}

// A hidden or null marker reads as empty text. A shown marker must contain a label, since the
// result of findChild is used directly.
QString markerText(const QWidget* marker)
{
    if (!marker || marker->isHidden())
        return QString();
    return marker->findChild<QLabel*>()->text();
}

// An independent reading of what dcmdump prints for an attribute: the text between the brackets
// of its line, or the number after the tag when printed without brackets.
QString dcmdumpValue(const QString& path, const QString& tag)
{
    QProcess process;
    process.start(QStringLiteral("dcmdump"), {QStringLiteral("+P"), tag, path});
    // This is also the path taken when the program cannot be started. The marker text makes the
    // cause visible in the failed comparison, where an empty string would look like an empty
    // attribute.
    if (!process.waitForFinished(20000))
        return QStringLiteral("<dcmdump failed>");
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    // Takes the first bracketed text of the output, so a line holding [DOE^JOHN] gives DOE^JOHN.
    // DICOM pads values to an even length, which is why callers trim the result.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("\\[([^\\]]*)\\]")).match(output);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Stored value x slope + intercept of each pixel (row, column) of each file in turn, as pydicom
// reads the files: one run of the interpreter for them all.
std::vector<double> pydicomModalityValues(const QStringList& paths, const std::vector<std::pair<int, int>>& rowColumns)
{
    // The points come first as "row,column", then "--", then the paths; the script splits its
    // arguments at that separator. It loops over files outside and points inside, so the value of
    // point p in file f lands at f * pointCount + p. A file without rescale attributes is read
    // with slope 1 and intercept 0, and repr prints enough digits to get the same double back.
    QStringList arguments{QStringLiteral("-c"),
                          QStringLiteral("import sys, pydicom\n"
                                         "end = sys.argv.index('--')\n"
                                         "points = [tuple(int(x) for x in a.split(',')) for a in sys.argv[1:end]]\n"
                                         "for path in sys.argv[end + 1:]:\n"
                                         "    d = pydicom.dcmread(path)\n"
                                         "    s = float(getattr(d, 'RescaleSlope', 1)); b = float(getattr(d, 'RescaleIntercept', 0))\n"
                                         "    for r, c in points:\n"
                                         "        print(repr(float(d.pixel_array[r, c]) * s + b))\n")};
    // The pairs are (row, column), the reverse of the (i, j) voxel order used by the probes, so
    // callers swap them. Voxel (3, 5) is passed here as "5,3".
    for (const auto& [row, column] : rowColumns)
        arguments.append(QStringLiteral("%1,%2").arg(row).arg(column));
    arguments.append(QStringLiteral("--"));
    arguments.append(paths);
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"), arguments);
    std::vector<double> values;
    // A timeout or a missing interpreter gives an empty vector. Callers check the size before they
    // index into the result.
    if (!process.waitForFinished(30000))
        return values;
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        values.push_back(line.trimmed().toDouble());
    return values;
}

// The letters of a direction as the DICOM convention names them, written out here from the
// definition: L/R for x, P/A for y, H/F for z, larger components first, ties in x, y, z order.
QString letters(const Vec3& v)
{
    // Components up to 1e-4 are dropped, so rounding noise in a direction does not add a letter.
    // What is left is ordered by magnitude: (0.6, 0.8, 0) gives "PL", because y outweighs x.
    std::vector<std::pair<double, int>> parts;
    for (int axis = 0; axis < 3; ++axis) {
        if (std::fabs(v[axis]) > 1e-4)
            parts.emplace_back(std::fabs(v[axis]), axis);
    }
    // The sort has to be stable, since the parts were added in x, y, z order and ties must keep
    // it. (0.7071, 0.7071, 0) therefore reads "LP" and not "PL".
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QString text;
    for (const auto& [magnitude, axis] : parts) {
        // The sign picks the column of the table: DICOM patient axes grow towards left, posterior
        // and head, so index 1 holds L, P and H.
        const bool positive = v[axis] >= 0;
        const char* names[3][2] = {{"R", "L"}, {"A", "P"}, {"F", "H"}};
        text += QLatin1String(names[axis][positive ? 1 : 0]);
    }
    return text;
}

Vec3 negated(const Vec3& v)
{
    return {-v[0], -v[1], -v[2]};
}

// Delivers the event synchronously, so its effects can be checked on the next line. The position
// is local to the target, and the global one is derived from it.
void sendMouse(QWidget* target, QEvent::Type type, QPointF position, Qt::MouseButton button = Qt::NoButton)
{
    // The held-buttons state follows Qt's convention: a press includes its own button, a release
    // no longer does, and the moves sent here are hovers with nothing held.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
    QMouseEvent event(type, position, target->mapToGlobal(position), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Holds one cell and the folder its files live in. The cell is declared last, so even without
// TearDown it would be destroyed before the folder and the settings sandbox.
class StackViewportWidgetTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body. The invert default is set to a
    // known value because several tests expect an uninverted picture without saying so.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        services::MetaDataService::instance().init();
        services::SettingService::instance().setDefaultInvertForPtNm(false);
    }

    void TearDown() override
    {
        // The cell goes first, while the folder and the sandbox still exist. The invert default is
        // then put back, because the service outlives the fixture.
        cell.reset();
        services::SettingService::instance().setDefaultInvertForPtNm(false);
    }

    // Builds the fixture's cell at a grid position, which also decides its viewport id, and
    // returns once the window is shown. Tests must call it before show().
    StackViewportWidget& makeCell(int row = 1, int col = 1)
    {
        // The new cell is constructed before the assignment destroys an old one. A test that
        // rebuilds at the same position must therefore call cell.reset() first, so that the old
        // cell has released its viewport id.
        cell = std::make_unique<StackViewportWidget>(row, col, nullptr);
        cell->resize(kCellSize, kCellSize);
        // EXPECT instead of ASSERT, since a function that returns a reference cannot contain an
        // ASSERT.
        EXPECT_TRUE(showAndWait(*cell));
        return *cell;
    }

    // Hands a stack to the cell and waits for its picture. The initial index counts only for a
    // series the cell has not shown before; one that comes back resumes at its remembered frame.
    // An empty stack never satisfies the wait, so tests that empty the cell call updateStackData
    // directly.
    bool show(const QString& seriesId, const QList<QString>& ids, int initialIndex = 0)
    {
        cell->updateStackData(seriesId, ids, initialIndex);
        return waitRendered(*cell);
    }

    // The name is used both for the folder and as the last argument of the writer, so two series
    // in one test need different names.
    std::vector<DicomFile> writeSeries(const QString& name, DicomImageOptions options, int slices)
    {
        return factory::writeDicomSeries(dir.filePath(name), options, slices, 0.0, name);
    }

    velmora::test::SettingsSandbox sandbox;
    // Removes the folder and the files in it when it is destroyed, so nothing may still need the
    // files after the fixture is gone.
    QTemporaryDir dir;
    std::unique_ptr<StackViewportWidget> cell;
};

} // namespace

// One press has two consumers, the cell's click callback and the viewport's interactor. The test
// makes sure that reporting the click does not swallow the event, and that an event passed from
// child to parent is not reported twice.
TEST_F(StackViewportWidgetTest, RegistersItsIdReportsClicksOnceAndLetsThePressReachTheInteractor)
{
    const auto files = factory::writeCtSeries(dir.filePath(QStringLiteral("ct")), 2);
    makeCell(2, 3);
    EXPECT_EQ(cell->viewportId(), QStringLiteral("stack-2-3"));
    StackViewport* viewport = cell->renderViewport();
    ASSERT_NE(viewport, nullptr);
    // The engine must hand out the very same object the cell holds, found under the id made from
    // row 2 and column 3.
    EXPECT_EQ(RenderingEngine::instance()->getStackViewport(QStringLiteral("stack-2-3")), viewport);
    ASSERT_TRUE(show(QStringLiteral("ct"), idsOf(files)));

    std::vector<std::pair<int, int>> clicks;
    cell->updateViewportClickedCallback([&](int row, int col) { clicks.emplace_back(row, col); });
    int interactorPresses = 0;
    // The event target is shared by the viewports of the engine, hence the filter on the viewport
    // id.
    auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<render::events::MouseDownEvent>(
        [&](const render::events::MouseDownEvent& event) {
            if (event.viewportId == QStringLiteral("stack-2-3"))
                ++interactorPresses;
        });
    const QPointF centre(viewport->width() / 2.0, viewport->height() / 2.0);
    sendMouse(viewport, QEvent::MouseButtonPress, centre, Qt::LeftButton);
    sendMouse(viewport, QEvent::MouseButtonRelease, centre, Qt::LeftButton);
    // A press and its release together give a single report that carries the cell's own row and
    // column.
    EXPECT_EQ(clicks, (std::vector<std::pair<int, int>>{{2, 3}}));
    EXPECT_EQ(interactorPresses, 1);

    // Outside the viewport: the frame and the content widget report too.
    auto* frame = cell->frameWidget();
    ASSERT_NE(frame, nullptr);
    sendMouse(frame, QEvent::MouseButtonPress, QPointF(2, 2), Qt::LeftButton);
    EXPECT_EQ(clicks.size(), 2u); // the copy passed on to the content widget is not reported again
    // A press sent straight to the content widget must count, so only a copy that arrives from the
    // frame may be suppressed.
    sendMouse(frame->parentWidget(), QEvent::MouseButtonPress, QPointF(3, 7), Qt::LeftButton);
    EXPECT_EQ(clicks.size(), 3u);

    std::vector<std::pair<int, int>> clears;
    cell->updateSegmentationOverlayClearClickedCallback([&](int row, int col) { clears.emplace_back(row, col); });
    auto* segmentation = cell->segmentationOverlayWidget();
    ASSERT_NE(segmentation, nullptr);
    cell->updateSegmentationOverlay(QStringLiteral("Liver"));
    // Takes the first button found inside the overlay; a second button added there could be picked
    // instead.
    auto* clear = segmentation->findChild<QAbstractButton*>();
    ASSERT_NE(clear, nullptr);
    clear->click();
    EXPECT_EQ(clears, (std::vector<std::pair<int, int>>{{2, 3}}));
}

// Destroys a cell and builds another at the same place. The id must be free again in between,
// otherwise the engine could not register the new viewport under it.
TEST_F(StackViewportWidgetTest, ACellRebuiltAtTheSamePositionRegistersTheSameViewportId)
{
    bool disabledBeforeRelease = false;
    makeCell(1, 2);
    StackViewport* first = cell->renderViewport();
    ASSERT_NE(first, nullptr);
    // The listener uses the raw pointer to the first viewport. That works only because the event
    // is sent from inside the cell's destructor, before the viewport itself is released.
    auto subscription = RenderingEngine::instance()->eventTarget().addEventListener<render::events::ViewportDisabledEvent>(
        [&](const render::events::ViewportDisabledEvent& event) {
            // Dispatched by the cell's destructor while the viewport's own listeners still stand.
            if (event.viewportId == QStringLiteral("stack-1-2"))
                disabledBeforeRelease = first->eventTarget().listenerCount<render::events::ImageRenderedEvent>() == 1;
        });
    cell.reset();
    EXPECT_TRUE(disabledBeforeRelease);
    // Once the cell is gone the engine must answer null for its id and not keep the old pointer.
    EXPECT_EQ(RenderingEngine::instance()->getStackViewport(QStringLiteral("stack-1-2")), nullptr);
    makeCell(1, 2);
    ASSERT_NE(cell->renderViewport(), nullptr);
    EXPECT_EQ(RenderingEngine::instance()->getStackViewport(QStringLiteral("stack-1-2")), cell->renderViewport());
}

// One drag payload and the id it should lead to. The plain text is a distraction offered beside
// the real format, and by itself it must not be accepted.
struct DropCase {
    const char* name;
    QByteArray displaySetPayload; // empty with hasDisplaySet false: no such format at all
    bool hasDisplaySet;
    QString plainText;
    QString reported; // empty: refused
};

class StackViewportWidgetDrop : public StackViewportWidgetTest, public ::testing::WithParamInterface<DropCase> {};

// Sends a whole drag to the viewport, the frame and the content widget in turn, because the
// pointer can be over any of the three when the user lets go.
TEST_P(StackViewportWidgetDrop, AcceptsOnlyTheStudyListPayload)
{
    const DropCase& c = GetParam();
    makeCell(2, 1);
    std::vector<QString> dropped;
    cell->updateDisplaySetDroppedCallback([&](int row, int col, const QString& id) {
        EXPECT_EQ(row, 2);
        EXPECT_EQ(col, 1);
        dropped.push_back(id);
    });
    QMimeData mime;
    if (c.hasDisplaySet)
        mime.setData(QStringLiteral("application/x-dicom-display-set"), c.displaySetPayload);
    if (!c.plainText.isEmpty())
        mime.setText(c.plainText);

    const bool accept = !c.reported.isEmpty();
    StackViewport* viewport = cell->renderViewport();
    ASSERT_NE(viewport, nullptr);
    auto* frame = cell->frameWidget();
    // Enter, move and drop are sent in the order of a real drag, and each stage has to give the
    // same answer for a given payload.
    for (QWidget* target : std::vector<QWidget*>{viewport, frame, frame->parentWidget()}) {
        const QPoint at(20, 20);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // Clearing the flag first means that an accepted event was accepted by a handler and does
        // not merely carry the state its constructor left.
        enter.setAccepted(false);
        QApplication::sendEvent(target, &enter);
        EXPECT_EQ(enter.isAccepted(), accept) << c.name;
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        move.setAccepted(false);
        QApplication::sendEvent(target, &move);
        EXPECT_EQ(move.isAccepted(), accept) << c.name;
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        drop.setAccepted(false);
        QApplication::sendEvent(target, &drop);
        EXPECT_EQ(drop.isAccepted(), accept) << c.name;
    }
    // Three drops must give exactly three reports. A drop also reported by a parent widget would
    // make the list longer.
    if (accept)
        EXPECT_EQ(dropped, (std::vector<QString>{c.reported, c.reported, c.reported}));
    else
        EXPECT_TRUE(dropped.empty());
    // The parser is called directly with the same payload, so it cannot drift from what the
    // widgets accept. QString treats null and empty as equal, which lets a refused case match
    // either one; a null mime pointer must give an empty id as well.
    EXPECT_EQ(StackViewportWidget::parseDroppedSeriesId(&mime), c.reported);
    EXPECT_EQ(StackViewportWidget::parseDroppedSeriesId(nullptr), QString());
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, StackViewportWidgetDrop,
    ::testing::Values(DropCase{"PaddedId", QByteArray("  1.2.840.5 \n"), true, QStringLiteral("1.2.840.5"),
                               QStringLiteral("1.2.840.5")},
                      DropCase{"Utf8Id", QStringLiteral("série-1").toUtf8(), true, {}, QStringLiteral("série-1")},
                      DropCase{"PlainTextOnly", {}, false, QStringLiteral("1.2.840.5"), {}},
                      DropCase{"Blank", QByteArray(" \t\n "), true, {}, {}},
                      DropCase{"Empty", QByteArray(), true, {}, {}}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// Covers a cell that gets no viewport: it must still build its frame, answer queries with empty
// values, report playback as stopped and take drops.
TEST_F(StackViewportWidgetTest, WithoutAViewportTheCellStillFramesReportsDropsAndAnswersEmpty)
{
    // The id taken by another kind of viewport: the engine gives this cell none.
    RenderingEngine* engine = RenderingEngine::instance();
    ASSERT_TRUE(engine->addViewport(QStringLiteral("stack-3-3"), RenderViewportType::Volume));
    // The test takes ownership of the volume viewport the engine created. The pointer is declared
    // outside the inner block, so the object outlives the bare cell and the later removal from the
    // engine.
    std::unique_ptr<VolumeViewport> other(engine->getVolumeViewport(QStringLiteral("stack-3-3")));
    {
        StackViewportWidget bare(3, 3, nullptr);
        EXPECT_EQ(bare.renderViewport(), nullptr);
        EXPECT_NE(bare.frameWidget(), nullptr);
        std::vector<FrameReport> reports;
        bare.updatePlaybackFrameStateChangedCallback(
            [&](int index, int count, bool playing) { reports.emplace_back(index, count, playing); });
        bare.pause();
        bare.play(20);
        // Three identical reports: one at once when the callback is set, one from pause and one
        // from play. Index -1 with count 0 stands for a cell without images.
        EXPECT_EQ(reports, (std::vector<FrameReport>(3, FrameReport{-1, 0, false})));
        EXPECT_EQ(bare.currentImageId(), QString());
        // An empty id is never the current image, even though currentImageId() itself is empty
        // here.
        EXPECT_FALSE(bare.isCurrentImageId(QString()));
        EXPECT_FALSE(bare.jumpToImageId(QStringLiteral("x")));
        QString dropped;
        bare.updateDisplaySetDroppedCallback([&](int, int, const QString& id) { dropped = id; });
        QMimeData mime;
        mime.setData(QStringLiteral("application/x-dicom-display-set"), "abc");
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bare.frameWidget(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bare.frameWidget(), &drop);
        EXPECT_EQ(dropped, QStringLiteral("abc"));
        bare.updateStackData(QStringLiteral("s"), {QStringLiteral("x")}, 0); // nothing to do, nothing breaks
        // The series id stays empty because a cell without a viewport does not take over the
        // stack.
        EXPECT_EQ(bare.seriesId(), QString());
    }
    engine->removeViewport(QStringLiteral("stack-3-3"));
}

// A snapshot must leave out the selection border without changing the selection, so the cell is
// checked both in the picture and afterwards.
TEST_F(StackViewportWidgetTest, SnapshotOfTheSelectedCellHasNoAccentBorderAndTheCellStaysSelected)
{
    const auto files = factory::writeCtSeries(dir.filePath(QStringLiteral("ct")), 1);
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("ct"), idsOf(files)));
    cell->updateSelected(true);
    const QColor accent(QStringLiteral("#20D7E5"));
    // Counts pixels close to the accent colour in three rows. The top two rows catch the
    // horizontal edge of a border and the middle row catches its left and right sides. A channel
    // may differ by up to 19, so a red of 13 to 51 passes for the accent's 32, which allows for
    // blended edges.
    const auto accentPixels = [&](const QImage& image) {
        int count = 0;
        for (int x = 0; x < image.width(); ++x) {
            for (int y : {0, 1, image.height() / 2}) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - accent.red()) < 20 && std::abs(c.green() - accent.green()) < 20
                    && std::abs(c.blue() - accent.blue()) < 20)
                    ++count;
            }
        }
        return count;
    };
    const QImage snapshot = cell->grabViewportSnapshot().toImage();
    ASSERT_FALSE(snapshot.isNull());
    saveScreenshot(snapshot, QStringLiteral("stack_cell_snapshot"));
    EXPECT_EQ(accentPixels(snapshot), 0);
    EXPECT_TRUE(cell->isSelected());
    auto* frame = cell->frameWidget();
    // Besides showing that the border is back, this proves that the counter can find the accent at
    // all; without it the zero above could pass for the wrong reason.
    EXPECT_GT(accentPixels(frame->grab().toImage()), 0); // drawn selected again
}

// Runs the frame controls through a table and checks the resulting index, the playing state and
// the last report, then lets cine playback run for real.
TEST_F(StackViewportWidgetTest, FrameJumpsPlayAndPauseReportIndexCountAndPlaying)
{
    const auto files = factory::writeCtSeries(dir.filePath(QStringLiteral("ct")), 20);
    // A separate one-image series. It supplies an id that is not in the main stack and later
    // serves as the stack with nowhere to go.
    const auto single = factory::writeCtSeries(dir.filePath(QStringLiteral("one")), 1, QStringLiteral("one"));
    const QList<QString> ids = idsOf(files);
    makeCell();
    std::vector<FrameReport> reports;
    cell->updatePlaybackFrameStateChangedCallback(
        [&](int index, int count, bool playing) { reports.emplace_back(index, count, playing); });
    ASSERT_EQ(reports, (std::vector<FrameReport>{{-1, 0, false}})); // at once, on an empty cell

    // play on an empty cell starts nothing and still reports.
    reports.clear();
    cell->play(30);
    EXPECT_EQ(reports, (std::vector<FrameReport>{{-1, 0, false}}));

    ASSERT_TRUE(show(QStringLiteral("ct"), ids));
    // Falls back to a report no cell can send, so a missing report shows up as a mismatch and
    // back() is not called on an empty vector.
    const auto lastReport = [&] { return reports.empty() ? FrameReport{-9, -9, false} : reports.back(); };

    // One action and its outcome. The expected index and playing state are checked in any case,
    // while the whole triple is compared only when the action has to report.
    struct Row {
        const char* name;
        int start;
        std::function<void()> act;
        bool reports;
        FrameReport expected;
    };
    // With 20 images, one step from index 19 gives 0 when wrapping and 19 when clamping, and the
    // clamped step still reports although the index did not move. An offset of 0, an id from
    // another series and an id in different letter case must change nothing and stay silent. After
    // a plain play the index is still 6, because the checks run straight after the call without
    // waiting.
    const std::vector<Row> rows{
        {"offset 0", 5, [&] { cell->jumpFrameByOffset(0, true); }, false, {5, 20, false}},
        {"wrap past the end", 19, [&] { cell->jumpFrameByOffset(1, true); }, true, {0, 20, false}},
        {"clamp at the end", 19, [&] { cell->jumpFrameByOffset(1, false); }, true, {19, 20, false}},
        {"wrap before the start", 0, [&] { cell->jumpFrameByOffset(-1, true); }, true, {19, 20, false}},
        {"index beyond the stack", 3, [&] { cell->jumpToFrameIndex(1000); }, true, {19, 20, false}},
        {"negative index", 3, [&] { cell->jumpToFrameIndex(-4); }, true, {0, 20, false}},
        {"first frame", 7, [&] { cell->jumpToFirstFrame(); }, true, {0, 20, false}},
        {"last frame", 7, [&] { cell->jumpToLastFrame(); }, true, {19, 20, false}},
        {"image id", 0, [&] { EXPECT_TRUE(cell->jumpToImageId(ids.at(12))); }, true, {12, 20, false}},
        {"image id of another series", 4,
         [&] { EXPECT_FALSE(cell->jumpToImageId(idOf(single.front()))); }, false, {4, 20, false}},
        {"image id in other letter case", 4, [&] { EXPECT_FALSE(cell->jumpToImageId(ids.at(9).toUpper())); }, false,
         {4, 20, false}},
        {"pause while paused", 6, [&] { cell->pause(); }, true, {6, 20, false}},
        {"play", 6, [&] { cell->play(5); }, true, {6, 20, true}},
        {"step while playing stops playback", 6,
         [&] {
             // Two calls in one action: the manual step has to end playback and still move from 6
             // to 7.
             cell->play(5);
             cell->jumpFrameByOffset(1, false);
         },
         true, {7, 20, false}},
    };
    for (const Row& row : rows) {
        // Playback left over from the previous row is stopped before the start index is set, and
        // the reports are cleared after that, so only those caused by the action are judged.
        cell->pause();
        cell->jumpToFrameIndex(row.start);
        ASSERT_EQ(cell->currentImageIndex(), row.start) << row.name;
        reports.clear();
        row.act();
        EXPECT_EQ(!reports.empty(), row.reports) << row.name;
        EXPECT_EQ(cell->currentImageIndex(), std::get<0>(row.expected)) << row.name;
        EXPECT_EQ(cell->isPlaying(), std::get<2>(row.expected)) << row.name;
        if (row.reports) {
            // Only the last report is compared, since one action may send more than one, such as
            // stopping playback and then moving.
            EXPECT_EQ(lastReport(), row.expected) << row.name;
        }
    }
    cell->pause();

    // Cine steps report (index, count, true); a pause ends with playing false.
    reports.clear();
    cell->play(60);
    // The start of playback already reports playing true, as the table shows, so at least three
    // such reports prove that frames really advanced.
    ASSERT_TRUE(waitUntil([&] {
        return std::count_if(reports.begin(), reports.end(), [](const FrameReport& r) { return std::get<2>(r); }) >= 3;
    }, 20000));
    cell->pause();
    EXPECT_EQ(lastReport(), (FrameReport{cell->currentImageIndex(), 20, false}));
    EXPECT_FALSE(cell->cinePlaybackWidget()->isVisible());

    // A one-image stack stays on index 0.
    ASSERT_TRUE(show(QStringLiteral("one"), idsOf(single)));
    cell->jumpToLastFrame();
    EXPECT_EQ(cell->currentImageIndex(), 0);
    // The overlay counts from one: index 0 of a single image reads 1/1. Its line is the fourth, at
    // position 3.
    EXPECT_EQ(shownLines(cell->rightTopOverlayWidget()).value(3),
              QStringLiteral("Im:<span style=\"color:#5ACCE6;\">1</span>/1"));
}

// Puts the cine control into its playing state while the cell itself is paused, then steps one
// frame. The step must bring the control back in line with the cell.
TEST_F(StackViewportWidgetTest, AFrameChangeWhileNotPlayingShowsTheCineControlPaused)
{
    const auto files = factory::writeCtSeries(dir.filePath(QStringLiteral("ct")), 4);
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("ct"), idsOf(files)));
    cell->cinePlaybackWidget()->updatePlaying(true);
    cell->jumpFrameByOffset(1, false);
    // The play button shows "play" again: the widget is no longer in its playing state.
    bool toggledTo = false;
    cell->cinePlaybackWidget()->updatePlaybackToggledCallback([&](bool playing, int) { toggledTo = playing; });
    // Toggling reports the opposite of the control's present state, so true means it was showing
    // paused. The flag starts false, so a callback that never comes fails the test too.
    cell->cinePlaybackWidget()->togglePlaying();
    EXPECT_TRUE(toggledTo);
}

// Switches between two series and checks what each one remembers: frame, window, inversion and
// zoom. A window set by the user is kept, whereas a default window is to be worked out again on
// return.
TEST_F(StackViewportWidgetTest, ASeriesComesBackWithItsFrameWindowInvertAndZoom)
{
    const auto a = writeSeries(QStringLiteral("a"), factory::ctOptions(), 12);
    const auto b = writeSeries(QStringLiteral("b"), factory::ctOptions(), 3);
    makeCell();
    StackViewport* viewport = cell->renderViewport();
    ASSERT_TRUE(show(QStringLiteral("A"), idsOf(a)));
    // The untouched scale of the camera. Zooming by 2 halves the parallel scale, so the restored
    // camera is later compared with half of this value.
    const double freshScale = viewport->getCamera()->parallelScale;

    cell->jumpToFrameIndex(10);
    cell->zoomByFactor(2.0);
    EXPECT_NEAR(cell->leftBottomData().zoomPercent.value_or(0), 200.0, 1e-6);
    // Sets the window on the viewport directly, without going through the cell. The cell must
    // therefore read the viewport's state when it leaves the series instead of relying on its own
    // calls.
    render::core::StackViewportProperties window; // as a window/level tool sets it
    window.voiRange = render::core::VoiRange{-100.0, 300.0};
    viewport->setProperties(window, false);
    cell->applyInvertAndCache(true);

    // First visit to B, so the requested index 1 is honoured, and the inversion of A must not leak
    // into it.
    ASSERT_TRUE(show(QStringLiteral("B"), idsOf(b), 1));
    EXPECT_EQ(cell->currentImageIndex(), 1);
    EXPECT_FALSE(viewport->getProperties().invert.value_or(true));
    const render::core::VoiRange defaultB = *viewport->getProperties().voiRange;

    ASSERT_TRUE(show(QStringLiteral("A"), idsOf(a), 0));
    // Index 0 was requested, but the remembered frame 10 takes precedence.
    EXPECT_EQ(cell->currentImageIndex(), 10);
    const render::core::StackViewportProperties properties = viewport->getProperties();
    ASSERT_TRUE(properties.voiRange.has_value());
    EXPECT_EQ(*properties.voiRange, (render::core::VoiRange{-100.0, 300.0}));
    // The flag must be false for a restored user window; B, whose window comes from the image, has
    // it true further down.
    EXPECT_FALSE(properties.voiFromImage);
    EXPECT_TRUE(properties.invert.value_or(false));
    EXPECT_TRUE(cell->invertedPresentation());
    EXPECT_NEAR(viewport->getCamera()->parallelScale, freshScale / 2.0, freshScale * 1e-6);

    // B's default window was not kept: its cache holds no range, and it shows its default again.
    const auto cachedB = cell->cachedState(QStringLiteral("B"));
    // B has a cache entry with properties but without a range. Storing the default range would
    // freeze it as if the user had chosen it.
    ASSERT_TRUE(cachedB.has_value());
    ASSERT_TRUE(cachedB->properties.has_value());
    EXPECT_FALSE(cachedB->properties->voiRange.has_value());
    ASSERT_TRUE(show(QStringLiteral("B"), idsOf(b), 0));
    EXPECT_EQ(cell->currentImageIndex(), 1);
    EXPECT_EQ(*viewport->getProperties().voiRange, defaultB);
    EXPECT_TRUE(viewport->getProperties().voiFromImage);

    // Emptying keeps the cache.
    cell->updateStackData(QString(), {}, 0);
    EXPECT_EQ(cell->seriesId(), QString());
    // Clearing the cell drops the current series id but not the remembered states, so A returns to
    // frame 10 once more.
    ASSERT_TRUE(show(QStringLiteral("A"), idsOf(a), 0));
    EXPECT_EQ(cell->currentImageIndex(), 10);
}

// Follows the setting that inverts PET by default through series changes, manual toggles and a
// reset. The setting itself does not touch the cell; applyDefaultInvertForPtNmSetting() has to be
// called after a change.
TEST_F(StackViewportWidgetTest, PetFollowsTheDefaultInvertSwitchWhichOverridesAManualToggle)
{
    DicomImageOptions pt = factory::petOptions();
    // Lower case with blanks around it, so the modality comparison has to trim and to ignore case.
    pt.modality = QStringLiteral(" pt ");
    const auto pet = writeSeries(QStringLiteral("pt"), pt, 2);
    const auto mr = writeSeries(QStringLiteral("mr"), factory::mrOptions(), 2);
    // Registers the metadata beforehand, so the modality is known as soon as the series is set.
    // The next test covers the opposite order.
    preload(idsOf(pet));
    preload(idsOf(mr));
    services::SettingService::instance().setDefaultInvertForPtNm(true);
    makeCell();
    StackViewport* viewport = cell->renderViewport();

    ASSERT_TRUE(show(QStringLiteral("PT"), idsOf(pet)));
    // The fallback in value_or is chosen so that an unset value fails: false where true is
    // expected, and true where false is expected.
    EXPECT_TRUE(viewport->getProperties().invert.value_or(false));
    EXPECT_TRUE(cell->invertedPresentation());
    ASSERT_TRUE(show(QStringLiteral("MR"), idsOf(mr)));
    EXPECT_FALSE(viewport->getProperties().invert.value_or(true));

    // Switch off while the MR series is shown: the PT series in the cache follows.
    services::SettingService::instance().setDefaultInvertForPtNm(false);
    // Applied while MR is on screen, this must leave the MR picture alone and still change the
    // remembered state of the PT series.
    cell->applyDefaultInvertForPtNmSetting();
    EXPECT_FALSE(viewport->getProperties().invert.value_or(true));
    ASSERT_TRUE(show(QStringLiteral("PT"), idsOf(pet)));
    EXPECT_FALSE(viewport->getProperties().invert.value_or(true));

    // A manual toggle, then the switch on and off again: the switch wins.
    cell->toggleInvertAndCache();
    EXPECT_TRUE(viewport->getProperties().invert.value_or(false));
    services::SettingService::instance().setDefaultInvertForPtNm(true);
    // The manual toggle and the switch both ask for inversion here, so this step alone does not
    // tell them apart. Turning the switch off next does: a toggle that still ruled would keep the
    // picture inverted.
    cell->applyDefaultInvertForPtNmSetting();
    EXPECT_TRUE(viewport->getProperties().invert.value_or(false));
    services::SettingService::instance().setDefaultInvertForPtNm(false);
    cell->applyDefaultInvertForPtNmSetting();
    EXPECT_FALSE(viewport->getProperties().invert.value_or(true));

    // A reset keeps the configured default.
    services::SettingService::instance().setDefaultInvertForPtNm(true);
    // The setting was changed without being applied, so an inverted picture after the reset shows
    // that the reset reads the setting itself.
    cell->resetView();
    EXPECT_TRUE(viewport->getProperties().invert.value_or(false));
    EXPECT_TRUE(viewport->getProperties().voiFromImage);
}

// The modality becomes known only with the first loaded image, so the default inversion has to be
// applied late, and the series must be marked as following the setting from then on.
TEST_F(StackViewportWidgetTest, PetShownBeforeItsMetadataIsKnownIsInvertedOnceItHasRendered)
{
    const auto pet = writeSeries(QStringLiteral("pt"), factory::petOptions(), 2);
    services::SettingService::instance().setDefaultInvertForPtNm(true);
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("PT"), idsOf(pet))); // no image loaded before: no metadata yet
    // show() returns once the image id is rendered, and the late inversion may come after that,
    // hence a second wait.
    EXPECT_TRUE(waitUntil([&] { return cell->renderViewport()->getProperties().invert.value_or(false); }, 5000));
    EXPECT_TRUE(cell->invertedPresentation());
    ASSERT_TRUE(cell->cachedState(QStringLiteral("PT")).has_value());
    EXPECT_TRUE(cell->cachedState(QStringLiteral("PT"))->followsDefaultInvert);
    // Later switch changes reach it like any PT series.
    services::SettingService::instance().setDefaultInvertForPtNm(false);
    cell->applyDefaultInvertForPtNmSetting();
    EXPECT_FALSE(cell->renderViewport()->getProperties().invert.value_or(true));
}

// Toggles inversion in the gap between setting a series and its first picture; finishing the
// series change must not overwrite the choice.
TEST_F(StackViewportWidgetTest, ToggleBeforeTheFirstRenderSurvivesTheRestore)
{
    const auto a = writeSeries(QStringLiteral("a"), factory::ctOptions(), 2);
    const auto b = writeSeries(QStringLiteral("b"), factory::ctOptions(), 2);
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("A"), idsOf(a)));
    // Called directly because show() would wait for the picture, and the toggle has to come before
    // it.
    cell->updateStackData(QStringLiteral("B"), idsOf(b), 0);
    cell->toggleInvertAndCache(); // B has not rendered yet
    ASSERT_TRUE(waitRendered(*cell));
    EXPECT_TRUE(cell->renderViewport()->getProperties().invert.value_or(false));
}

// The options come from a function, so they are built when the test runs and not while the suite
// is being registered.
struct OverlayTextCase {
    const char* name;
    std::function<DicomImageOptions()> options;
};

class StackViewportWidgetOverlayText : public StackViewportWidgetTest,
                                       public ::testing::WithParamInterface<OverlayTextCase> {};

// Stores known values in the files, reads them back with dcmdump and builds the expected lines
// from that output. The shown image is the first of three, which is why the first file is the one
// to read.
TEST_P(StackViewportWidgetOverlayText, CornerLinesEqualWhatDcmdumpReads)
{
    DicomImageOptions options = GetParam().options();
    options.patientName = QStringLiteral("DOE^JOHN");
    options.patientId = QStringLiteral("PID-42");
    options.patientSex = QStringLiteral("F");
    options.patientAge = QStringLiteral("052Y");
    options.seriesNumber = 7;
    options.seriesDescription = QStringLiteral("Axial 2.5 mm");
    options.seriesDate = QStringLiteral("20240131");
    options.seriesTime = QStringLiteral("093015.123");
    options.sliceThickness = 2.5;
    // Slice location is added as a raw element. A negative value with two decimals uses the number
    // format to its full width.
    options.extraElements.push_back(factory::textElement(0x0020, 0x1041, "DS", QByteArray("-12.75")));
    const auto files = writeSeries(QStringLiteral("s"), options, 3);
    const QString path = files.front().path;
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("S"), idsOf(files)));

    // The stored DOE^JOHN reads as a name: family name, comma, given name.
    QString name = dcmdumpValue(path, QStringLiteral("0010,0010")).trimmed();
    // Confirms that dcmdump really delivered the stored name before the expected text is derived
    // from it.
    EXPECT_EQ(name, QStringLiteral("DOE^JOHN"));
    // Splits at the caret, so DOE^JOHN becomes "DOE, JOHN".
    name = name.section(QLatin1Char('^'), 0, 0) + QStringLiteral(", ") + name.section(QLatin1Char('^'), 1, 1);
    const QString id = dcmdumpValue(path, QStringLiteral("0010,0020")).trimmed();
    const QString sex = dcmdumpValue(path, QStringLiteral("0010,0040")).trimmed();
    const QString age = dcmdumpValue(path, QStringLiteral("0010,1010")).trimmed();
    // The age 052Y goes through a number to lose its leading zero, giving "F / 52Y". Taking three
    // digits and adding Y suits an age given in years.
    EXPECT_EQ(shownLines(cell->leftTopOverlayWidget()),
              (QStringList{name, QStringLiteral("ID: ") + id,
                           sex + QStringLiteral(" / ") + QString::number(age.left(3).toInt()) + QStringLiteral("Y")}));

    const QString modality = dcmdumpValue(path, QStringLiteral("0008,0060")).trimmed();
    const QString number = dcmdumpValue(path, QStringLiteral("0020,0011")).trimmed();
    const QString description = dcmdumpValue(path, QStringLiteral("0008,103e")).trimmed();
    const QString date = dcmdumpValue(path, QStringLiteral("0008,0021")).trimmed();
    const QString time = dcmdumpValue(path, QStringLiteral("0008,0031")).trimmed();
    const QString thickness = dcmdumpValue(path, QStringLiteral("0018,0050")).trimmed();
    const QString location = dcmdumpValue(path, QStringLiteral("0020,1041")).trimmed();
    const QString accent = QStringLiteral("#5ACCE6");
    const QString dateText = date.left(4) + "-" + date.mid(4, 2) + "-" + date.mid(6, 2);
    const QString timeText = time.left(2) + ":" + time.mid(2, 2) + ":" + time.mid(4, 2);
    // The overlay's number format: whole numbers bare, others with at most two decimals.
    const auto number2 = [](const QString& text) {
        // 2.5 is first written as "2.50" and loses its zero, giving "2.5"; -12.75 keeps both
        // decimals; a thickness of 3 would be written bare. The point is removed only after the
        // zeros.
        const double v = text.toDouble();
        if (std::fabs(v - std::round(v)) < 1e-6)
            return QString::number(qint64(std::round(v)));
        QString s = QString::number(v, 'f', 2);
        while (s.endsWith('0'))
            s.chop(1);
        if (s.endsWith('.'))
            s.chop(1);
        return s;
    };
    EXPECT_EQ(shownLines(cell->rightTopOverlayWidget()),
              (QStringList{modality + QStringLiteral("  <span style=\"color:%1;\">Se:%2</span>").arg(accent, number),
                           description, dateText + " " + timeText,
                           QStringLiteral("Im:<span style=\"color:%1;\">1</span>/3").arg(accent),
                           QStringLiteral("ST: %1  SL: %2").arg(number2(thickness), number2(location))}));

    // The window line for the VOI range (-160, 240).
    cell->renderViewport()->setVOI({-160.0, 240.0}, false);
    // The width counts both ends, 240 - (-160) + 1 = 401, and the centre lies half a unit above
    // the middle, 40.5. This matches DICOM's linear window, where 40.5 - 0.5 plus or minus 400 / 2
    // gives back -160 and 240.
    EXPECT_DOUBLE_EQ(cell->leftBottomData().windowWidth.value_or(0), 401.0);
    EXPECT_DOUBLE_EQ(cell->leftBottomData().windowCenter.value_or(0), 40.5);
    EXPECT_EQ(shownLines(cell->leftBottomOverlayWidget()).value(0), QStringLiteral("WW/WL: 401/40.5"));
    saveScreenshot(cell->grabViewportSnapshot().toImage(), QStringLiteral("stack_cell_overlays_") + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Modalities, StackViewportWidgetOverlayText,
                         ::testing::Values(OverlayTextCase{"CT", [] { return factory::ctOptions(); }},
                                           OverlayTextCase{"PT", [] { return factory::petOptions(); }},
                                           OverlayTextCase{"MR", [] { return factory::mrOptions(); }}),
                         [](const ::testing::TestParamInfo<OverlayTextCase>& info) {
                             return std::string(info.param.name);
                         });

// The first three numbers are the direction in which a row runs, the last three the direction in
// which a column runs, both in patient axes.
struct OrientationCase {
    const char* name;
    std::array<double, 6> iop;
};

class StackViewportWidgetOrientation : public StackViewportWidgetTest,
                                       public ::testing::WithParamInterface<OrientationCase> {};

// Checks the left and top markers first unrotated and then through four quarter turns, which must
// end where they began.
TEST_P(StackViewportWidgetOrientation, MarkersNameTheEdgesAndFollowRotation)
{
    const OrientationCase& c = GetParam();
    DicomImageOptions options = factory::ctOptions();
    options.imageOrientationPatient = c.iop;
    const auto files = writeSeries(QStringLiteral("o"), options, 1);
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("O"), idsOf(files)));
    const Vec3 row{c.iop[0], c.iop[1], c.iop[2]};
    const Vec3 column{c.iop[3], c.iop[4], c.iop[5]};
    const auto* top = cell->topOrientationOverlayWidget();
    const auto* left = cell->leftOrientationOverlayWidget();
    // Unrotated: the left edge faces against the row direction, the top edge against the column one.
    EXPECT_EQ(markerText(left), letters(negated(row)));
    EXPECT_EQ(markerText(top), letters(negated(column)));

    // Each clockwise quarter turn brings the old bottom edge to the left and the old left edge to the top.
    Vec3 leftFacing = negated(row);
    Vec3 topFacing = negated(column);
    for (int turn = 1; turn <= 4; ++turn) {
        cell->rotateClockwise90();
        // The old bottom is taken from the old top before that is overwritten, and the top takes
        // the old left before that changes in turn. For the axial case the first turn gives P at
        // the left and R at the top.
        const Vec3 bottomFacing = negated(topFacing);
        topFacing = leftFacing;
        leftFacing = bottomFacing;
        // The label is read right after the rotation without waiting, so the markers have to be
        // updated within the call.
        EXPECT_EQ(markerText(left), letters(leftFacing)) << "turn " << turn;
        EXPECT_EQ(markerText(top), letters(topFacing)) << "turn " << turn;
    }
}

// The oblique plane has unequal parts, so its left marker reads AR with the larger part first. In
// the last case both parts are equal and axis order decides, giving RA.
INSTANTIATE_TEST_SUITE_P(Planes, StackViewportWidgetOrientation,
                         ::testing::Values(OrientationCase{"Axial", {1, 0, 0, 0, 1, 0}},
                                           OrientationCase{"Coronal", {1, 0, 0, 0, 0, -1}},
                                           OrientationCase{"Sagittal", {0, 1, 0, 0, 0, -1}},
                                           OrientationCase{"Oblique", {0.6, 0.8, 0, 0, 0, -1}},
                                           OrientationCase{"EqualParts", {0.7071067811865476, 0.7071067811865476, 0,
                                                                          0, 0, -1}}),
                         [](const ::testing::TestParamInfo<OrientationCase>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// Treats the files as one PET series of the library, so the scaling service gives their SUV
// factor; returns it (70 kg, 370 MBq injected 3600 s before the series time).
double usePetScaling(const std::vector<DicomFile>& files)
{
    // The group is filled from the first file's study and series uids, while the image ids cover
    // all files passed in.
    const DicomFile& file = files.front();
    services::models::DisplaySet set;
    set.seriesInstanceUid = file.seriesInstanceUid;
    set.modality = QStringLiteral("PT");
    set.imageIds = idsOf(files);
    services::models::StudyDisplaySetGroup group;
    group.studyInstanceUid = file.studyInstanceUid;
    group.displaySets = {set};
    // The scaling table is process-wide, so a test that calls this must rebuild it with an empty
    // list afterwards.
    services::MetaDataService::instance().rebuildStandaloneScaling({group}, std::nullopt);
    // Body weight in grams divided by the activity left after decay: 70000 / (370e6 * 0.6846) is
    // about 0.000276, so 10000 Bq/ml is an SUV of about 2.76. It is computed here and not asked
    // from the service, so it must match the weight, dose and times in the PET files.
    return 70.0 * 1000.0 / (370e6 * std::exp2(-3600.0 / 6586.2));
}

} // namespace

// suv tells whether the scaling is set up before the series is shown, which decides both the
// factor and the unit expected.
struct ReadoutCase {
    const char* name;
    std::function<DicomImageOptions()> options;
    QString unit; // after the number; empty: none
    bool suv;
};

class StackViewportWidgetReadout : public StackViewportWidgetTest,
                                   public ::testing::WithParamInterface<ReadoutCase> {
protected:
    // Drops the SUV scaling so that later tests see unscaled PET. The override has to call the
    // base version itself, otherwise the cell and the invert setting would not be cleaned up
    // there.
    void TearDown() override
    {
        services::MetaDataService::instance().rebuildStandaloneScaling({}, std::nullopt);
        StackViewportWidgetTest::TearDown();
    }
};

// Moves the pointer to projected voxel centres and compares the readout with the file's value,
// then checks the ways in which the readout has to vanish.
TEST_P(StackViewportWidgetReadout, ValueUnderThePointerEqualsTheFileReadByPydicom)
{
    const ReadoutCase& c = GetParam();
    const auto files = writeSeries(QStringLiteral("r"), c.options(), 1);
    const DicomFile& file = files.front();
    // The scaling is set up before the series is shown, so the cell finds the factor from the
    // start. Without it the expected value is the plain rescaled one.
    const double suvFactor = c.suv ? usePetScaling(files) : 1.0;
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("R"), idsOf(files)));
    StackViewport* viewport = cell->renderViewport();
    auto* segmentation = cell->segmentationOverlayWidget();
    // isVisibleTo(cell) also takes hidden parents below the cell into account, so a label inside a
    // hidden container is left out.
    const auto readout = [&] {
        QStringList texts;
        for (const QLabel* label : segmentation->findChildren<QLabel*>())
            if (label->isVisibleTo(cell.get()) && !label->text().isEmpty())
                texts.append(label->text());
        return texts;
    };

    // Includes both corners of the 16 x 16 image, where an index that is off by one would miss the
    // picture.
    const std::vector<std::pair<int, int>> probes{{3, 5}, {0, 0}, {15, 15}, {9, 2}}; // (i, j)
    std::vector<std::pair<int, int>> rowColumns;
    for (const auto& [i, j] : probes)
        rowColumns.emplace_back(j, i);
    const std::vector<double> fileValues = pydicomModalityValues({file.path}, rowColumns);
    ASSERT_EQ(fileValues.size(), probes.size());
    for (size_t p = 0; p < probes.size(); ++p) {
        const auto [i, j] = probes[p];
        const QPointF at = projectWithCamera(*viewport->getCamera(), viewport->size(), voxelWorld(file, i, j));
        sendMouse(viewport, QEvent::MouseMove, at);
        const double expected = fileValues[p] * suvFactor;
        ASSERT_FALSE(std::isnan(expected));
        const QStringList texts = readout();
        // Two lines are expected, the position and the value. The other overlay labels have to be
        // hidden or empty.
        ASSERT_EQ(texts.size(), 2) << c.name << " at " << i << "," << j;
        EXPECT_EQ(texts.at(0), QStringLiteral("X: %1  Y: %2").arg(i).arg(j));
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^Value: (-?[0-9]+\\.[0-9]{2})( (.+))?$")).match(texts.at(1));
        ASSERT_TRUE(match.hasMatch()) << texts.at(1).toStdString();
        // Rounding to two decimals can shift the value by 0.005; the rest of the tolerance covers
        // a tie and single-precision storage. For a value of 1000 it comes to 0.0061.
        EXPECT_NEAR(match.captured(1).toDouble(), expected, 0.0051 + std::fabs(expected) * 1e-6) << c.name;
        EXPECT_EQ(match.captured(3), c.unit);
    }

    // Off the image the readout clears; leaving the viewport clears it too.
    const QPointF outside =
        projectWithCamera(*viewport->getCamera(), viewport->size(), voxelWorld(file, 16.0, 4.0));
    // Column 16 is one past the last index 15, so the point lies half a voxel beyond the image's
    // edge.
    sendMouse(viewport, QEvent::MouseMove, outside);
    EXPECT_TRUE(readout().isEmpty());
    sendMouse(viewport, QEvent::MouseMove, projectWithCamera(*viewport->getCamera(), viewport->size(), voxelWorld(file, 4, 4)));
    // Brings the readout back first, since the check after the leave event would mean nothing if
    // it were already empty.
    EXPECT_FALSE(readout().isEmpty());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
    EXPECT_TRUE(readout().isEmpty());

    // With the master switch off the lines stay hidden.
    StackViewportOverlayVisibilityConfig off;
    // The pointer moves again after the switch, so new values must not make the lines reappear.
    off.viewportOverlayVisible = false;
    cell->updateViewportOverlayVisibility(off);
    sendMouse(viewport, QEvent::MouseMove, projectWithCamera(*viewport->getCamera(), viewport->size(), voxelWorld(file, 4, 4)));
    EXPECT_TRUE(readout().isEmpty());
    EXPECT_TRUE(cell->leftTopOverlayWidget()->isHidden());
    EXPECT_TRUE(cell->rightTopOverlayWidget()->isHidden());
}

// The SUV window 6/3 the overlay states is the picture's: SUV 0 black, SUV 6 and above white,
// SUV 5 five sixths of the way.
TEST_F(StackViewportWidgetTest, PetPictureEndsWhereTheOverlaysSuvWindowSays)
{
    // The same factor usePetScaling() returns, needed earlier because the pixel values must be
    // known before the files are written. The two are compared once the files exist.
    const double suvFactor = 70.0 * 1000.0 / (370e6 * std::exp2(-3600.0 / 6586.2));
    DicomImageOptions options = factory::petOptions();
    // One SUV for each 4 x 4 block of the image, placed on both sides of the window's upper end at
    // 6.
    const std::array<double, 16> suv{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 5.9, 6, 7, 8};
    options.pixelValues.resize(16 * 16);
    // Row 9, column 6 falls in block (9 / 4) * 4 + 6 / 4 = 9 and gets SUV 4.5. Dividing by slope
    // and factor gives the stored number; rounding it shifts the SUV a little, so the expected
    // grey is later worked out from the value read back.
    for (int row = 0; row < 16; ++row)
        for (int column = 0; column < 16; ++column)
            options.pixelValues[size_t(row * 16 + column)] =
                int32_t(std::lround(suv[size_t((row / 4) * 4 + column / 4)] / (*options.rescaleSlope * suvFactor)));
    const auto files = writeSeries(QStringLiteral("suvwindow"), options, 1);
    const DicomFile& file = files.front();
    EXPECT_DOUBLE_EQ(usePetScaling(files), suvFactor);
    // This test uses the plain fixture, whose TearDown does not clear the scaling. The guard also
    // runs when an ASSERT leaves the test early.
    const auto rebuildAfter = qScopeGuard([] { services::MetaDataService::instance().rebuildStandaloneScaling({}, std::nullopt); });
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("SUVW"), idsOf(files)));
    EXPECT_EQ(shownLines(cell->leftBottomOverlayWidget()).value(0), QStringLiteral("WW/WL: 6/3"));
    StackViewport* viewport = cell->renderViewport();
    // An inverted display would turn the expected greys around.
    ASSERT_FALSE(viewport->isInvertedDisplay());
    // Reads the voxel at offset 2 in each block as (row, column); block 5 gives (6, 6). The direct
    // neighbours of that voxel lie in the same block, so smoothing between voxels does not mix in
    // another SUV.
    const std::vector<double> values = pydicomModalityValues({file.path}, [] {
        std::vector<std::pair<int, int>> centres;
        for (int block = 0; block < 16; ++block)
            centres.emplace_back((block / 4) * 4 + 2, (block % 4) * 4 + 2);
        return centres;
    }());
    ASSERT_EQ(values.size(), 16u);
    const QImage frame = viewport->grabFramebuffer();
    for (int block = 0; block < 16; ++block) {
        const double value = values[size_t(block)] * suvFactor;
        // Linear from 0 to 6 and clamped: SUV 3 gives 128, SUV 5 about 213, and both 6 and 8 give
        // 255.
        const int expected = int(std::lround(std::clamp(value / 6.0, 0.0, 1.0) * 255.0));
        const QPointF at = projectWithCamera(*viewport->getCamera(), viewport->size(),
                                             voxelWorld(file, (block % 4) * 4 + 2, (block / 4) * 4 + 2));
        EXPECT_NEAR(qRed(frame.pixel(int(at.x()), int(at.y()))), expected, 2) << "SUV " << value;
    }
}

// The pointer is moved once and then stays still, so a new value can only come from the image
// change itself.
TEST_F(StackViewportWidgetTest, ReadoutFollowsTheImageUnderAStillPointer)
{
    const auto files = writeSeries(QStringLiteral("w"), factory::ctOptions(), 3);
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("W"), idsOf(files)));
    StackViewport* viewport = cell->renderViewport();
    const auto valueText = [&]() -> QString {
        const auto labels = cell->segmentationOverlayWidget()->findChildren<QLabel*>();
        for (const QLabel* label : labels)
            if (label->isVisibleTo(cell.get()) && label->text().startsWith(QLatin1String("Value: ")))
                return label->text();
        return QString();
    };
    const int i = 6, j = 9;
    sendMouse(viewport, QEvent::MouseMove,
              projectWithCamera(*viewport->getCamera(), viewport->size(), voxelWorld(files[0], i, j)));
    // Three files with one point each, so entry n belongs to frame n. The probe is swapped to
    // (row, column) here.
    const std::vector<double> expected = pydicomModalityValues({files[0].path, files[1].path, files[2].path}, {{j, i}});
    ASSERT_EQ(expected.size(), 3u);
    // The pointer stays where it is while the images change under it, forwards and back.
    for (const int index : {1, 2, 0}) {
        const QString wanted = QStringLiteral("Value: %1 HU").arg(expected[size_t(index)], 0, 'f', 2);
        cell->jumpToFrameIndex(index);
        // The text has to match exactly. It is polled because the new value depends on an image
        // that may still be loading.
        EXPECT_TRUE(waitUntil([&] { return valueText() == wanted; }, 10000))
            << "image " << index << ": shown " << valueText().toStdString() << ", file holds "
            << wanted.toStdString();
    }
    // Two images of the series differ at the probe, so the test sees a change.
    EXPECT_NE(expected[0], expected[1]);
    // After the pointer left, a new image brings no readout back.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
    cell->jumpToFrameIndex(1);
    // Waiting for the picture first gives a wrongly returning readout the chance to appear before
    // its absence is checked.
    ASSERT_TRUE(waitRendered(*cell));
    EXPECT_TRUE(valueText().isEmpty());
}

// The PET cases without SUV use the same kind of file but skip the scaling setup, so the number
// stays as stored and the unit comes from the file.
INSTANTIATE_TEST_SUITE_P(Modalities, StackViewportWidgetReadout,
                         ::testing::Values(ReadoutCase{"CT", [] { return factory::ctOptions(); }, QStringLiteral("HU"),
                                                       false},
                                           ReadoutCase{"MR", [] { return factory::mrOptions(); }, QString(), false},
                                           ReadoutCase{"PET", [] { return factory::petOptions(); },
                                                       QStringLiteral("SUV"), true},
                                           // Without the SUV factor the values carry the file's unit.
                                           ReadoutCase{"PETWithoutSuv", [] { return factory::petOptions(); },
                                                       QStringLiteral("Bq/ml"), false},
                                           ReadoutCase{"PETCountsWithoutSuv",
                                                       [] {
                                                           // petOptions() must supply the PET block, since it
                                                           // is accessed without a check. Only the unit text
                                                           // changes, which must turn the readout's unit into
                                                           // "counts".
                                                           DicomImageOptions o = factory::petOptions();
                                                           o.pet->units = QStringLiteral("CNTS");
                                                           return o;
                                                       },
                                                       QStringLiteral("counts"), false}),
                         [](const ::testing::TestParamInfo<ReadoutCase>& info) {
                             return std::string(info.param.name);
                         });

// Feeds the overlay a description that looks like markup, a huge series number and a thickness
// that is no number.
TEST_F(StackViewportWidgetTest, BadTextsShowAsTextAndNothingCrashes)
{
    DicomImageOptions options = factory::ctOptions();
    options.seriesDescription = QStringLiteral("<img src=\"x.png\"><b>x");
    options.extraElements.push_back(factory::textElement(0x0020, 0x0011, "IS", QByteArray("1e300")));
    options.extraElements.push_back(factory::textElement(0x0018, 0x0050, "DS", QByteArray("NaN")));
    const auto files = writeSeries(QStringLiteral("bad"), options, 1);
    makeCell();
    ASSERT_TRUE(show(QStringLiteral("BAD"), idsOf(files)));
    const QStringList lines = shownLines(cell->rightTopOverlayWidget());
    ASSERT_GE(lines.size(), 2);
    // The second label holds the description. It must be set to plain text, because labels beside
    // it use rich text for their coloured parts and would interpret the tags.
    auto* description = cell->rightTopOverlayWidget()->findChildren<QLabel*>().value(1);
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->text(), QStringLiteral("<img src=\"x.png\"><b>x"));
    EXPECT_EQ(description->textFormat(), Qt::PlainText);
    // A series number beyond the 64-bit range is not shown as a wrapped-around integer.
    EXPECT_FALSE(lines.value(0).isEmpty());
    // These digits are 2 to the power of 63, the size of the lowest 64-bit integer, which an
    // out-of-range conversion of 1e300 commonly ends in.
    EXPECT_FALSE(lines.value(0).contains(QStringLiteral("9223372036854775808")));
}

// Two cells share the engine, and one is given a file that does not exist. The failed load has to
// end cleanly in its own cell while the other one renders and steps.
TEST_F(StackViewportWidgetTest, ACellWhoseImagesFailToLoadLeavesTheOtherCellWorking)
{
    const auto files = factory::writeCtSeries(dir.filePath(QStringLiteral("ct")), 2);
    makeCell(1, 1);
    // A different column gives it its own viewport id. As a local it is destroyed at the end of
    // the test body, before TearDown removes the fixture's cell.
    StackViewportWidget broken(1, 2, nullptr);
    broken.resize(kCellSize, kCellSize);
    ASSERT_TRUE(showAndWait(broken));
    const QString missing = data::dicom::wadouri::buildFileImageId(dir.filePath(QStringLiteral("missing.dcm")), 1);
    // Set directly, since show() works on the fixture's cell and a wait for this picture could
    // only time out.
    broken.updateStackData(QStringLiteral("MISSING"), {missing}, 0);
    ASSERT_TRUE(show(QStringLiteral("CT"), idsOf(files)));
    // The loading indicator going away is the sign that the failed load has been dealt with; only
    // then do the checks on the cell's final state mean something.
    EXPECT_TRUE(waitUntil([&] { return !broken.renderViewport()->isLoadingIndicatorVisible(); }, 20000));
    EXPECT_EQ(broken.renderViewport()->getRenderedImageId(), QString());
    // The cell keeps the series it was given even though no image of it could be shown.
    EXPECT_EQ(broken.seriesId(), QStringLiteral("MISSING"));
    cell->jumpFrameByOffset(1, false);
    EXPECT_TRUE(waitRendered(*cell));
    EXPECT_EQ(cell->currentImageIndex(), 1);
}
