// The draw and edit cycle of the annotation tools on real stack viewports registered with the
// engine: gesture scripts through the tool framework's listeners, the annotation events they
// announce, the handles they leave, the interaction record and the pointer's cursor; press and
// hover picking; edits that meet pointer events from other viewports.
#include "annotation_gl_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QVariantMap>

#include <cmath>
#include <string>
#include <vector>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using render::tools::stateManagement::Annotation;
namespace at = velmora::test::annotation;
namespace sm = render::tools::stateManagement;

namespace {

// Gesture points in these tests are canvas pixels inside this square, so a position such as (20,
// 240) is still within the viewport while lying far from the shapes being drawn.
constexpr QSize kView(256, 256);

// One 64 x 64 CT image (row spacing 0.8, column spacing 0.6) written once for the program.
const velmora::test::DicomFile& ctFile()
{
    // The directory is declared before the file so that it exists when the lambda writes into it.
    // Both are statics because QTemporaryDir deletes its folder when destroyed; a plain local
    // would take the image away as soon as the function returned.
    static QTemporaryDir directory;
    static const velmora::test::DicomFile file = [] {
        auto options = velmora::test::ctOptions();
        options.rows = 64;
        options.columns = 64;
        return velmora::test::writeDicomImage(directory.path(), QStringLiteral("ct.dcm"), options);
    }();
    return file;
}

// Events without the selection changes, as "kind@viewport".
std::vector<std::string> annotationEvents(const at::AnnotationEventLog& log)
{
    std::vector<std::string> out;
    for (const std::string& entry : log.entries) {
        if (entry == "selection")
            continue;
        // An entry is cut at its first ':' and its last '@', and what lies between is dropped:
        // "completed:x@cycle-a" becomes "completed@cycle-a". An entry that ends in '@' names no
        // viewport, which is why additions and removals are expected as "added@" and "removed@".
        // An entry without '@' would make substr throw std::out_of_range.
        const auto colon = entry.find(':');
        const auto at = entry.rfind('@');
        out.push_back(entry.substr(0, colon) + entry.substr(at));
    }
    return out;
}

// A count of 0 gives an empty list. A negative count would turn into a huge size_t and make the
// constructor throw, so callers pass the number of moves or drags they expect to be announced.
std::vector<std::string> repeat(const std::string& entry, int times)
{
    return std::vector<std::string>(size_t(times), entry);
}

// Keeps the order of the parts, as the result is compared element by element with the log:
// {"added@"}, two modifications and {"completed@cycle-a"} give four entries in that sequence.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Viewports a and b share the first tool group and c sits alone in the second, so a test can send
// an event to a neighbour of the same group or to a different group. The three show one image and
// hence one frame of reference.
class AnnotationCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tool state and annotations live in singletons that outlast a test, so they are cleared
        // before the fixture builds on them and again in TearDown.
        resetToolState();
        imageId = imageIdOf(ctFile());
        for (auto* view : {&a, &b, &c}) {
            // A fatal failure in SetUp makes GoogleTest skip the test body, so no script runs
            // against a viewport that has no window or image.
            ASSERT_TRUE(view->shown);
            ASSERT_TRUE(showStackImage(*view->get(), imageId));
        }
        runRenderPasses();
    }

    void TearDown() override
    {
        resetToolState();
        runRenderPasses();
    }

    void makeGroups(const QString& active)
    {
        // Both old guards go before new ones are built. With a plain assignment, make_unique would
        // first construct a second guard of the same id, and the old guard's destructor would run
        // only after that.
        group1.reset();
        group2.reset();
        group1 = std::make_unique<ToolGroupGuard>(QStringLiteral("cycle-g1"), active,
                                                  QList<QString>{QStringLiteral("cycle-a"), QStringLiteral("cycle-b")});
        group2 = std::make_unique<ToolGroupGuard>(QStringLiteral("cycle-g2"), active,
                                                  QList<QString>{QStringLiteral("cycle-c")});
        runRenderPasses();
    }

    // Asks by the frame of reference of the first viewport. Since the three viewports show the
    // same image, annotations drawn in the other two are found as well, and the size checks below
    // count across viewports.
    QList<std::shared_ptr<Annotation>> annotationsOf(const QString& toolName) const
    {
        return sm::getAnnotations(toolName, a->getFrameOfReferenceUID());
    }

    // Precondition: the viewport can map the point, because the result is dereferenced as it is.
    // The tests pass handles and text box corners of annotations drawn on the shown image.
    QPointF canvasOf(const Vec3& world, const ShownStack& view) const { return *view->worldToCanvas(world); }

    // A handle has gone from canvas to world and back, so it is compared within a thousandth of a
    // pixel rather than exactly. Both axes use EXPECT, so a miss in x still reports y.
    static void expectNear(QPointF actual, QPointF expected, const char* what)
    {
        EXPECT_NEAR(actual.x(), expected.x(), 1e-3) << what;
        EXPECT_NEAR(actual.y(), expected.y(), 1e-3) << what;
    }

    QString imageId;
    // Members are destroyed in reverse order: the tool groups declared below go before the
    // viewports whose ids they hold. Keep the viewports above the groups.
    ShownStack a{QStringLiteral("cycle-a"), RenderViewportType::Stack, kView};
    ShownStack b{QStringLiteral("cycle-b"), RenderViewportType::Stack, kView};
    ShownStack c{QStringLiteral("cycle-c"), RenderViewportType::Stack, kView};
    std::unique_ptr<ToolGroupGuard> group1;
    std::unique_ptr<ToolGroupGuard> group2;
    Pointer pointer;
};

// The second point is the exact middle of the line from the first to the third. The fourth lies
// about 73 px off that line, so a press there does not pick it: (100 * 110 - 80 * 20) / 128.06 =
// 73.4.
const QPointF p0(80, 80);
const QPointF pm(130, 120);
const QPointF p1(180, 160);
const QPointF p2(100, 190);

} // namespace

TEST_F(AnnotationCycle, GestureScriptsAnnounceEditAndRestore)
{
    const std::string A = "@cycle-a";
    using Step = std::function<void(Pointer&)>;
    // One row of the table. The script is a list of closures instead of direct calls, so that the
    // loop can look at the cursor and the interaction record between the first step and the rest.
    struct Case {
        const char* name;
        QString tool;
        std::function<void(Pointer&)> before; // draws what the script edits; its events are not checked
        std::vector<Step> script;
        std::vector<std::string> events;
        QList<QPointF> handles; // expected canvas handles of the annotation
        bool textBoxMoved = false;
        int annotations = 1;
        bool hidesCursor = true; // the first press hides the pointer
    };
    const QString vp = QStringLiteral("cycle-a");
    // These factories return closures that are stored in the table and run later, so the id and
    // the point are captured by value; a reference to the parameter would dangle once the factory
    // returned.
    auto down = [vp](QPointF p) -> Step { return [vp, p](Pointer& x) { x.down(vp, p); }; };
    auto drag = [vp](QPointF p) -> Step { return [vp, p](Pointer& x) { x.drag(vp, p); }; };
    auto move = [vp](QPointF p) -> Step { return [vp, p](Pointer& x) { x.move(vp, p); }; };
    auto up = [vp](QPointF p) -> Step { return [vp, p](Pointer& x) { x.up(vp, p); }; };
    auto drawLine = [vp](Pointer& x) {
        x.down(vp, p0);
        x.drag(vp, p1);
        x.up(vp, p1);
        x.move(vp, QPointF(20, 240)); // away from the line: no highlight
    };
    const QPointF lineMiddle((p0.x() + p1.x()) / 2.0, (p0.y() + p1.y()) / 2.0);
    // 4 px off the line's middle, perpendicular to it.
    const double norm = std::hypot(p1.x() - p0.x(), p1.y() - p0.y());
    // The direction (100, 80) turned by a quarter is (-80, 100); divided by 128.06 and times 4 it
    // gives about (-2.5, 3.1), so the press lands near (127.5, 123.1). That is close enough to
    // pick the outline, yet some 64 px from either end, so no handle can claim the press.
    const QPointF nearLine = lineMiddle + QPointF(-(p1.y() - p0.y()) / norm * 4.0, (p1.x() - p0.x()) / norm * 4.0);
    const QPointF offset(-30, 25);

    // In the expected events a modification stands for one drag or move that carried a point;
    // presses and releases add none. Two drags therefore give two modifications, and a closing
    // click adds only the completion. In the third row the closing press is at p2 but the line
    // still ends at p1, where the last move left it: the press ends the drawing without moving the
    // handle. The last row sends a press with no world point, after which the lone release must
    // change nothing.
    const std::vector<Case> cases{
        {"press, drag, release", "Length", {}, {down(p0), drag(pm), drag(p1), up(p1)},
         concat({{"added@"}, repeat("modified" + A, 2), {"completed" + A}}), {p0, p1}},
        {"press and release, move, click", "Length", {}, {down(p0), up(p0), move(pm), move(p1), down(p1), up(p1)},
         concat({{"added@"}, repeat("modified" + A, 2), {"completed" + A}}), {p0, p1}},
        {"a second press while drawing click by click", "Length", {},
         {down(p0), up(p0), move(p1), down(p2), up(p2)},
         concat({{"added@"}, repeat("modified" + A, 1), {"completed" + A}}), {p0, p1}},
        {"handle drag", "Length", drawLine, {down(p1), drag(pm), drag(p2), up(p2)},
         concat({repeat("modified" + A, 2), {"completed" + A}}), {p0, p2}},
        {"whole line move", "Length", drawLine, {down(nearLine), drag(nearLine + offset), up(nearLine + offset)},
         concat({repeat("modified" + A, 1), {"completed" + A}}), {p0 + offset, p1 + offset}},
        {"arrow: press, drag, release", "ArrowAnnotate", {}, {down(p0), drag(p1), up(p1)},
         concat({{"added@"}, repeat("modified" + A, 1), {"completed" + A}}), {p0, p1}},
        {"press without a world point", "Length", {},
         {[vp](Pointer& x) { x.send(Pointer::Kind::Down, vp, p0, std::nullopt, true); }, up(p0)}, {}, {}, false, 0,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Without this reset the annotation of the previous row would still be stored, would be
        // counted by the size check below and could be picked by the next press.
        resetToolState();
        makeGroups(k.tool);
        // Read before the preparing gesture as well, so that the final comparison covers that
        // gesture and the script together.
        const Qt::CursorShape cursorBefore = a->cursor().shape();
        if (k.before) {
            k.before(pointer);
            runRenderPasses();
        }
        // The log is created only after the preparing gesture and its render passes, which is what
        // keeps their events out of the comparison.
        at::AnnotationEventLog log;
        bool first = true;
        for (const Step& step : k.script) {
            step(pointer);
            if (first) {
                first = false;
                // Compares two booleans, so the row whose press begins nothing also fails if the
                // cursor disappears. The check belongs to the first step only, as the last step of
                // each script brings the cursor back.
                EXPECT_EQ(a->cursor().shape() == Qt::BlankCursor, k.hidesCursor);
                if (k.hidesCursor) {
                    EXPECT_TRUE(State::instance().isInteractingWithTool());
                    EXPECT_EQ(State::instance().interactingToolName(), k.tool);
                }
            }
        }
        EXPECT_EQ(annotationEvents(log), k.events);
        EXPECT_FALSE(State::instance().isInteractingWithTool());
        EXPECT_FALSE(State::instance().isMultiPartToolActive());
        EXPECT_EQ(a->cursor().shape(), cursorBefore) << "cursor restored";
        const auto annotations = annotationsOf(k.tool);
        ASSERT_EQ(annotations.size(), k.annotations);
        if (k.annotations == 0)
            continue;
        const auto annotation = annotations.front();
        // Must stay fatal: the loop below indexes the annotation's points by the expected count.
        ASSERT_EQ(annotation->handlePoints.size(), k.handles.size());
        for (int i = 0; i < k.handles.size(); ++i)
            expectNear(canvasOf(annotation->handlePoints[i], a), k.handles[i], "handle");
        EXPECT_EQ(annotation->textBox.hasMoved, k.textBoxMoved);
        EXPECT_FALSE(annotation->highlighted);
        for (const auto& e : log.annotations)
            EXPECT_EQ(e, annotation) << "every event carries the live record";
        group1.reset();
        group2.reset();
    }
}

TEST_F(AnnotationCycle, TextBoxDragMovesOnlyTheBoxWhichLaterPassesKeep)
{
    makeGroups(QStringLiteral("Length"));
    pointer.down(QStringLiteral("cycle-a"), p0);
    pointer.drag(QStringLiteral("cycle-a"), p1);
    pointer.up(QStringLiteral("cycle-a"), p1);
    // The text box gets its world rectangle from a render pass, so one has to run before its
    // corners are read.
    runRenderPasses();
    auto annotation = annotationsOf(QStringLiteral("Length")).front();
    // A reference into the live annotation, so it changes with later passes. The corners are
    // turned into canvas points straight away and thereby keep the position from before the drag.
    const auto& box = annotation->textBox.worldBoundingBox;
    const QPointF topLeft = canvasOf(box.topLeft, a);
    const QPointF bottomRight = canvasOf(box.bottomRight, a);
    ASSERT_GT(bottomRight.x() - topLeft.x(), 5.0) << "the pass stored the drawn box";
    const QPointF inside = (topLeft + bottomRight) / 2.0;
    const QList<Vec3> handlesBefore = annotation->handlePoints;
    ToolEvent probe;
    probe.viewportId = QStringLiteral("cycle-a");
    probe.currentPoints.canvas = inside;
    // A stale handle index is planted so that the call has something to clear. The search radius
    // of 1000 px exceeds the diagonal of the view, about 362 px, so both ends of the line are in
    // range and the result -1, meaning the text box, can only come from the order of the tests.
    annotation->activeHandleIndex = 0;
    EXPECT_EQ(group1->tool<LengthTool>(QStringLiteral("Length"))->getHandleNearImagePoint(probe, annotation, 1000.0), -1)
        << "the box answers before any handle, however near";
    EXPECT_FALSE(annotation->activeHandleIndex.has_value());

    at::AnnotationEventLog log;
    pointer.down(QStringLiteral("cycle-a"), inside);
    pointer.drag(QStringLiteral("cycle-a"), inside + QPointF(20, 30));
    pointer.up(QStringLiteral("cycle-a"), inside + QPointF(20, 30));
    // One drag announces one modification and the release the completion, just as for a handle
    // edit; the difference lies in what moved, so the world handles are compared exactly.
    EXPECT_EQ(annotationEvents(log), (std::vector<std::string>{"modified@cycle-a", "completed@cycle-a"}));
    EXPECT_TRUE(annotation->textBox.hasMoved);
    EXPECT_EQ(annotation->handlePoints, handlesBefore);
    // The pass recomputes the rectangle. Had it placed the box afresh beside the line, the shift
    // of 20 px would be lost. The tolerance of 1.5 px is wider than for handles, which do not pass
    // through text layout.
    runRenderPasses();
    EXPECT_NEAR(canvasOf(annotation->textBox.worldBoundingBox.topLeft, a).x(), topLeft.x() + 20.0, 1.5)
        << "the pass draws the moved box where it was put";
}

TEST_F(AnnotationCycle, AngleByClicksAndByDragAgreeAndTheFlagIsClearedAfterEveryEdit)
{
    makeGroups(QStringLiteral("Angle"));
    const QString vp = QStringLiteral("cycle-a");
    // One arm is horizontal and the other vertical, each 70 px long. Axis-aligned arms stay
    // perpendicular even with different row and column spacing, so the expected value is exactly
    // 90 degrees.
    const QPointF vertex(130, 130);
    const QPointF armA(60, 130);
    const QPointF armB(130, 60);

    at::AnnotationEventLog clicks;
    pointer.click(vp, armA);
    // Between two clicks the button is up although the drawing goes on; this flag is what marks
    // that state.
    EXPECT_TRUE(State::instance().isMultiPartToolActive());
    pointer.move(vp, vertex);
    pointer.click(vp, vertex); // adds the third point, announces nothing
    pointer.move(vp, armB);
    pointer.click(vp, armB);
    EXPECT_EQ(annotationEvents(clicks),
              (std::vector<std::string>{"added@", "modified@cycle-a", "modified@cycle-a", "completed@cycle-a"}));
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
    EXPECT_FALSE(group1->tool<AngleTool>(QStringLiteral("Angle"))->isMultiPartDrawing());

    // The same shape 60 px lower, drawn the other way: the release of the drag fixes the vertex,
    // and the second arm then follows the pointer until a click ends it.
    pointer.down(vp, armA + QPointF(0, 60));
    pointer.drag(vp, vertex + QPointF(0, 60));
    pointer.up(vp, vertex + QPointF(0, 60));
    pointer.move(vp, armB + QPointF(0, 60));
    pointer.click(vp, armB + QPointF(0, 60));
    EXPECT_FALSE(State::instance().isMultiPartToolActive());

    runRenderPasses();
    const auto angles = annotationsOf(QStringLiteral("Angle"));
    ASSERT_EQ(angles.size(), 2);
    // Statistics are cached per view, so the lookup goes through the view's reference id first and
    // the name of the value second.
    const QString key = a->getViewReferenceId();
    for (const auto& angle : angles) {
        ASSERT_EQ(angle->handlePoints.size(), 3);
        const QVariant value = angle->cachedStats.value(key).toMap().value(QStringLiteral("angle"));
        ASSERT_EQ(value.typeId(), QMetaType::Double);
        EXPECT_NEAR(value.toDouble(), 90.0, 1e-9);
    }

    // Dragging the vertex of a finished angle: one completed event, still three points.
    at::AnnotationEventLog edit;
    pointer.move(vp, vertex);
    pointer.down(vp, vertex);
    // The angle already has three points, so a press on one of them is an ordinary handle edit and
    // must not reopen the drawing by clicks.
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
    pointer.drag(vp, vertex + QPointF(5, 5));
    pointer.up(vp, vertex + QPointF(5, 5));
    EXPECT_EQ(annotationEvents(edit), (std::vector<std::string>{"modified@cycle-a", "completed@cycle-a"}));
    // The list holds shared pointers to the stored annotations, so the copy taken before the edit
    // still shows the edited points.
    EXPECT_EQ(angles.front()->handlePoints.size(), 3);
    EXPECT_FALSE(State::instance().isMultiPartToolActive());

    // A click on the vertex right after the third point places no second arm: the angle waits for
    // its end, and announces nothing meanwhile.
    const QPointF v3(200, 200);
    pointer.down(vp, QPointF(200, 100));
    pointer.drag(vp, v3);
    pointer.up(vp, v3);
    // Starts after the first arm's release, so that only the two clicks at the vertex can reach
    // it. The second of them is off by (2, 1), about 2.2 px, and still counts as being on the
    // vertex.
    at::AnnotationEventLog onVertex;
    pointer.click(vp, v3);
    pointer.click(vp, v3 + QPointF(2, 1));
    EXPECT_TRUE(State::instance().isMultiPartToolActive());
    EXPECT_TRUE(State::instance().isInteractingWithTool());
    // Checked before the next move, since that move carries the end of the second arm and would be
    // announced as a modification.
    EXPECT_TRUE(annotationEvents(onVertex).empty());
    pointer.move(vp, QPointF(140, 200));
    pointer.click(vp, QPointF(140, 200));
    EXPECT_FALSE(State::instance().isMultiPartToolActive());
    runRenderPasses();
    // New annotations are appended, so the angle drawn last is at the end of the list.
    const auto last = annotationsOf(QStringLiteral("Angle")).last();
    ASSERT_EQ(last->handlePoints.size(), 3);
    expectNear(canvasOf(last->handlePoints[2], a), QPointF(140, 200), "the end of the second arm");
    const QVariant value = last->cachedStats.value(key).toMap().value(QStringLiteral("angle"));
    ASSERT_EQ(value.typeId(), QMetaType::Double);
    EXPECT_NEAR(value.toDouble(), 90.0, 1e-9);
}

TEST_F(AnnotationCycle, AngleArmsAtTheDegenerateLimit)
{
    makeGroups(QStringLiteral("Angle"));
    auto* tool = group1->tool<AngleTool>(QStringLiteral("Angle"));
    struct Case {
        double arm;
        std::optional<double> angle; // empty: incomplete
    };
    // The limit itself is excluded: an arm of 1e-6 in world units counts as missing, one of 2e-6
    // already gives a right angle. The other arm keeps a length of 5, so only the short one
    // decides.
    for (const Case& k : {Case{1e-6, std::nullopt}, Case{2e-6, 90.0}, Case{1.0, 90.0}}) {
        SCOPED_TRACE(k.arm);
        auto annotation = std::make_shared<Annotation>();
        // The vertex is the middle point, here the origin; the first and third points are the ends
        // of the arms.
        annotation->handlePoints = {{k.arm, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 5.0, 0.0}};
        // This call both returns the text and stores the value in the annotation's cache, so it
        // has to come before the cache is read. No drawing or render pass is involved.
        const auto lines = tool->textLines(annotation, a.get());
        const QVariant stored = annotation->cachedStats.value(a->getViewReferenceId()).toMap().value("angle");
        if (k.angle) {
            ASSERT_EQ(lines, QList<QString>{QStringLiteral("90.00 °")});
            EXPECT_NEAR(stored.toDouble(), *k.angle, 1e-9);
        } else {
            EXPECT_TRUE(lines.isEmpty());
            EXPECT_EQ(stored, QVariant(QStringLiteral("Incomplete Angle")));
        }
    }
    // Arms of length 3 and 5 on one axis give the two ends of the range: folded onto each other 0
    // degrees, opposed 180. Both must be shown as angles and not be taken for an incomplete one.
    for (const auto& [end, text] : {std::pair{Vec3{5.0, 0.0, 0.0}, "0.00 °"}, std::pair{Vec3{-5.0, 0.0, 0.0}, "180.00 °"}}) {
        auto annotation = std::make_shared<Annotation>();
        annotation->handlePoints = {{3.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, end};
        EXPECT_EQ(tool->textLines(annotation, a.get()), QList<QString>{QString::fromUtf8(text)});
    }
}

TEST_F(AnnotationCycle, ClickByClickEditsIgnoreOtherViewportsAndEndInTheirOwn)
{
    for (const QString& toolName : {QStringLiteral("Length"), QStringLiteral("Angle")}) {
        for (const QString& releaseIn : {QStringLiteral("cycle-b"), QStringLiteral("cycle-c")}) {
            SCOPED_TRACE((toolName + " released in " + releaseIn).toStdString());
            // Rounds share the viewports and the singletons, so each begins with an empty store
            // and new groups for its tool.
            resetToolState();
            makeGroups(toolName);
            const Qt::CursorShape cursorA = a->cursor().shape();
            at::AnnotationEventLog log;
            pointer.click(QStringLiteral("cycle-a"), p0);
            pointer.move(QStringLiteral("cycle-a"), p1);
            ASSERT_EQ(a->cursor().shape(), Qt::BlankCursor);
            // Moves over the other viewport leave the edit alone.
            pointer.move(releaseIn, p2);
            // Holding the shared pointer keeps the annotation alive after it leaves the store, so
            // the later check can ask whether this very one is gone and not merely how many
            // remain.
            const auto annotation = annotationsOf(toolName).front();
            expectNear(canvasOf(annotation->handlePoints[1], a), p1, "handle stays");
            // A click over the other viewport leaves the drawing before its next click: it keeps
            // only its clicked point, which is no shape, and goes, a line as an angle's first arm;
            // the click then begins the tool's drawing there, as any click there.
            const bool angle = toolName == QLatin1String("Angle");
            pointer.click(releaseIn, p2);
            const auto events = annotationEvents(log);
            // Fatal, because back() on an empty vector is undefined.
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(std::count(events.begin(), events.end(), "removed@"), 1);
            EXPECT_EQ(std::count(events.begin(), events.end(), "completed@cycle-a"), 0);
            EXPECT_EQ(events.back(), "added@");
            EXPECT_FALSE(annotationsOf(toolName).contains(annotation));
            EXPECT_TRUE(State::instance().isInteractingWithTool());
            // The click happened in another viewport, yet the cursor of the one where the drawing
            // began has to return.
            EXPECT_EQ(a->cursor().shape(), cursorA);

            // Every tool can draw again: the press in the first viewport leaves that drawing too.
            pointer.down(QStringLiteral("cycle-a"), p2);
            pointer.drag(QStringLiteral("cycle-a"), pm);
            pointer.up(QStringLiteral("cycle-a"), pm);
            // Just one is left: the drawing begun by the click elsewhere went with the press here.
            // For Angle the remaining one is still unfinished at this point.
            EXPECT_EQ(annotationsOf(toolName).size(), 1);
            if (angle) {
                // An angle has only its first arm after the drag, so it needs a move and a click
                // for the second; a line was complete at the release.
                pointer.move(QStringLiteral("cycle-a"), p0);
                pointer.click(QStringLiteral("cycle-a"), p0);
            }
            EXPECT_FALSE(State::instance().isInteractingWithTool());
            EXPECT_FALSE(State::instance().isMultiPartToolActive());
            const auto finished = annotationEvents(log);
            // The log has run since the start of the round, so the count of one also shows that
            // neither abandoned drawing was announced as completed.
            EXPECT_EQ(std::count(finished.begin(), finished.end(), "completed@cycle-a"), 1);
            group1.reset();
            group2.reset();
        }
    }
}

// A press alone gives a new annotation no size: a click over another viewport then removes it,
// whether that viewport is in the drawing's group or another one, and whatever the tool.
TEST_F(AnnotationCycle, APressAloneEndsWithNothingWhenTheNextClickIsElsewhere)
{
    for (const QString& toolName : {QStringLiteral("Length"), QStringLiteral("Angle"), QStringLiteral("ArrowAnnotate")}) {
        for (const QString& clickIn : {QStringLiteral("cycle-b"), QStringLiteral("cycle-c")}) {
            SCOPED_TRACE((toolName + " then a click in " + clickIn).toStdString());
            // A round with Angle ends while its second arm is still open, so the following round
            // depends on this reset.
            resetToolState();
            makeGroups(toolName);
            at::AnnotationEventLog log;
            // Press and release at one spot: the annotation is stored at once, although its points
            // still coincide, and waits for the next click.
            pointer.click(QStringLiteral("cycle-a"), p0);
            ASSERT_EQ(annotationsOf(toolName).size(), 1);
            const auto pressed = annotationsOf(toolName).front();
            // The click elsewhere removes it and begins the tool's drawing there, as any click there.
            pointer.click(clickIn, p2);
            runRenderPasses();
            EXPECT_FALSE(annotationsOf(toolName).contains(pressed));
            const auto events = annotationEvents(log);
            EXPECT_EQ(std::count(events.begin(), events.end(), "completed@cycle-a"), 0);
            EXPECT_EQ(std::count(events.begin(), events.end(), "removed@"), 1);
            EXPECT_EQ(events.back(), "added@");

            // The next press starts a drawing of its own, and that one goes as well.
            pointer.down(QStringLiteral("cycle-a"), p0);
            pointer.drag(QStringLiteral("cycle-a"), p1);
            pointer.up(QStringLiteral("cycle-a"), p1);
            // Counts only the drawing begun by this last press; the one from the click elsewhere
            // has been removed.
            EXPECT_EQ(annotationsOf(toolName).size(), 1);
            group1.reset();
            group2.reset();
        }
    }
}

TEST_F(AnnotationCycle, HandleOfAnyToolBeatsAnyOutlineWhateverTheOrder)
{
    for (const bool lengthFirst : {true, false}) {
        SCOPED_TRACE(lengthFirst ? "Length first" : "Arrow first");
        resetToolState();
        // The order in which tools are handed to the group is the variable here: if picking simply
        // took the first tool with a match, the two rounds would choose different annotations.
        const QList<QString> order = lengthFirst ? QList<QString>{"Length", "ArrowAnnotate", "Angle"}
                                                 : QList<QString>{"ArrowAnnotate", "Length", "Angle"};
        ToolGroupGuard guard(QStringLiteral("cycle-g1"), QStringLiteral("Length"), {QStringLiteral("cycle-a")}, order);
        const QString vp = QStringLiteral("cycle-a");
        // A line through (130, 130) and an arrow whose tail sits 3 px from it.
        pointer.down(vp, QPointF(60, 130));
        pointer.drag(vp, QPointF(200, 130));
        pointer.up(vp, QPointF(200, 130));
        // Swaps the primary button to the arrow, so the next press starts an arrow and not a
        // second line. The press at (130, 40) is 90 px from the line, too far to pick it.
        guard.group->setToolActive(QStringLiteral("ArrowAnnotate"), {{MouseButton::Primary, ModifierKey::None}});
        guard.group->setToolPassive(QStringLiteral("Length"));
        pointer.down(vp, QPointF(130, 40));
        pointer.drag(vp, QPointF(130, 127));
        pointer.up(vp, QPointF(130, 127));
        // The line's tool is active again for the deciding press, so the arrow has to win as a
        // passive tool, whichever was listed first.
        guard.group->setToolActive(QStringLiteral("Length"), {{MouseButton::Primary, ModifierKey::None}});
        guard.group->setToolPassive(QStringLiteral("ArrowAnnotate"));
        const auto arrow = annotationsOf(QStringLiteral("ArrowAnnotate")).front();
        const auto line = annotationsOf(QStringLiteral("Length")).front();

        pointer.down(vp, QPointF(130, 130)); // 3 px from the tail, 0 px from the line
        EXPECT_EQ(State::instance().interactingToolName(), QStringLiteral("ArrowAnnotate"));
        EXPECT_EQ(sm::getAnnotationsSelected(), QList<QString>{arrow->annotationUID});
        pointer.drag(vp, QPointF(140, 150));
        pointer.up(vp, QPointF(140, 150));
        expectNear(canvasOf(arrow->handlePoints[1], a), QPointF(140, 150), "the tail moved");
        // Had the press taken the outline, the whole line would have shifted by (10, 20) and this
        // end would be at (70, 150).
        expectNear(canvasOf(line->handlePoints[0], a), QPointF(60, 130), "the line stayed");
        EXPECT_EQ(annotationsOf(QStringLiteral("Length")).size(), 1);
        runRenderPasses();
    }
}

TEST_F(AnnotationCycle, OutlineProximityAndUnpickableAnnotations)
{
    makeGroups(QStringLiteral("Length"));
    const QString vp = QStringLiteral("cycle-a");
    pointer.down(vp, QPointF(60, 130));
    pointer.drag(vp, QPointF(200, 130));
    pointer.up(vp, QPointF(200, 130));
    const auto line = annotationsOf(QStringLiteral("Length")).front();
    // Presses, drags 4 px down and returns how many lines exist afterwards. An unchanged count
    // means that the press picked a line; one more means that it started a new one. The first call
    // moves the line for real, from y 130 to 134, so later positions must not rely on the drawn
    // coordinates.
    auto countAfterPressAt = [&](QPointF p) {
        pointer.down(vp, p);
        // Past the slack within which a new line has no length.
        pointer.drag(vp, p + QPointF(0, 4));
        pointer.up(vp, p + QPointF(0, 4));
        return annotationsOf(QStringLiteral("Length")).size();
    };
    EXPECT_EQ(countAfterPressAt(QPointF(130, 136)), 1) << "6 px from the outline moves the line";
    EXPECT_EQ(countAfterPressAt(QPointF(130, 146)), 2) << "7 px from the outline draws a new line";

    // Locked, hidden and off-slice annotations are neither picked nor highlighted.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
    };
    // Copied after the presses above have moved the line, as the point that each refused edit must
    // leave untouched.
    const Vec3 handleWorld = line->handlePoints[0];
    const QString referenced = line->referencedImageId;
    // Each state comes with its undo because the same line runs through the three cases; a state
    // left in place would hide what the next one does.
    const Case cases[] = {
        {"locked", [&] { sm::setAnnotationLocked(line->annotationUID, true); },
         [&] { sm::setAnnotationLocked(line->annotationUID, false); }},
        {"hidden", [&] { sm::setAnnotationVisibility(line->annotationUID, false); },
         [&] { sm::setAnnotationVisibility(line->annotationUID, true); }},
        {"off the shown image", [&] { line->referencedImageId = QStringLiteral("wadouri:file:///other.dcm?frame=1"); },
         [&] { line->referencedImageId = referenced; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.make();
        const QPointF handle = canvasOf(line->handlePoints[0], a);
        // Cleared by hand, so that a highlight left from an earlier gesture cannot be mistaken for
        // one set by this move.
        line->highlighted = false;
        pointer.move(vp, handle);
        EXPECT_FALSE(line->highlighted);
        EXPECT_FALSE(line->activeHandleIndex.has_value());
        const int before = annotationsOf(QStringLiteral("Length")).size();
        // The press is exactly on the handle, where a pickable line would be edited. Growth by one
        // shows that it fell through to a new drawing.
        pointer.down(vp, handle);
        pointer.drag(vp, handle + QPointF(30, 30));
        pointer.up(vp, handle + QPointF(30, 30));
        const auto after = annotationsOf(QStringLiteral("Length"));
        EXPECT_EQ(after.size(), before + 1) << "a new line instead";
        sm::removeAnnotation(after.last()->annotationUID); // its handle would be picked in the next case
        EXPECT_EQ(line->handlePoints[0], handleWorld);
        k.undo();
    }
}

TEST_F(AnnotationCycle, HoverHighlightsEveryAnnotationUnderThePointerWithOneRenderPerChange)
{
    makeGroups(QStringLiteral("Length"));
    const QString vp = QStringLiteral("cycle-a");
    for (const auto& [from, to] : {std::pair{QPointF(60, 130), QPointF(200, 130)},
                                   std::pair{QPointF(130, 60), QPointF(130, 200)}}) {
        pointer.down(vp, from);
        pointer.drag(vp, to);
        pointer.up(vp, to);
    }
    const auto lines = annotationsOf(QStringLiteral("Length"));
    ASSERT_EQ(lines.size(), 2);
    // Takes the pointer off both lines and lets the pending pass run. The assertion below makes
    // sure that a flag seen in the first step was raised by that step.
    pointer.move(vp, QPointF(20, 240));
    runRenderPasses();
    auto& scheduler = sm::AnnotationRenderingEngine::instance();
    ASSERT_FALSE(scheduler.isRenderPending());

    struct Step {
        QPointF at;
        bool render;
        bool firstHighlighted;
        bool secondHighlighted;
        std::optional<int> firstHandle;
    };
    const Step steps[] = {
        {QPointF(130, 130), true, true, true, std::nullopt},  // both outlines cross here
        {QPointF(131, 131), false, true, true, std::nullopt}, // nothing changed
        {QPointF(196, 133), true, true, false, 1},            // within 8 px of the first line's end
        {QPointF(197, 134), false, true, false, 1},
        {QPointF(20, 240), true, false, false, std::nullopt}, // away from both
        {QPointF(25, 240), false, false, false, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.at.x() << "," << step.at.y());
        pointer.move(vp, step.at);
        // Read before the passes run. Comparing the whole set also shows that no other viewport
        // was asked to draw.
        EXPECT_EQ(scheduler.flaggedViewports(), step.render ? QSet<QString>{vp} : QSet<QString>{});
        EXPECT_EQ(lines[0]->highlighted, step.firstHighlighted);
        EXPECT_EQ(lines[1]->highlighted, step.secondHighlighted);
        EXPECT_EQ(lines[0]->activeHandleIndex, step.firstHandle);
        // Clears the request, so that the flag checked in the next step cannot be a leftover.
        runRenderPasses();
    }
}

TEST_F(AnnotationCycle, NonFiniteHandlesAreSkippedWhileTheOthersAreDrawn)
{
    makeGroups(QStringLiteral("Length"));
    const QString vp = QStringLiteral("cycle-a");
    pointer.down(vp, p0);
    pointer.drag(vp, p1);
    pointer.up(vp, p1);
    pointer.down(vp, p2);
    pointer.drag(vp, pm);
    pointer.up(vp, pm);
    auto lines = annotationsOf(QStringLiteral("Length"));
    ASSERT_EQ(lines.size(), 2);
    // Only the second point becomes non-finite. The first, at p0, stays valid, which lets the
    // queries below show that the whole annotation is passed over and not just the broken point.
    lines[0]->handlePoints[1][0] = std::nan("");
    auto* tool = group1->tool<LengthTool>(QStringLiteral("Length"));
    EXPECT_TRUE(tool->renderAnnotation(vp)) << "the finite line is still drawn";
    ToolEvent event;
    event.viewportId = vp;
    event.currentPoints.canvas = p0;
    // Asked at the exact place of the finite handle, and still no handle is offered; the outline
    // query must refuse in the same way.
    EXPECT_FALSE(tool->getHandleNearImagePoint(event, lines[0], 8.0));
    EXPECT_FALSE(tool->isPointNearTool(event, lines[0], 6.0));
    event.currentPoints.canvas = p2;
    // The other line answers as usual: index 0 is its first point, where it was pressed.
    EXPECT_EQ(tool->getHandleNearImagePoint(event, lines[1], 8.0), 0);
    // Puts a finite number back before TearDown runs its render passes. It is not the former
    // coordinate, as nothing reads the line after this.
    lines[0]->handlePoints[1][0] = 0.0;
}

TEST_F(AnnotationCycle, TextBoxOfAnAngleThatBecameIncompleteTakesNoPress)
{
    makeGroups(QStringLiteral("Angle"));
    const QString vp = QStringLiteral("cycle-a");
    const QPointF armA(60, 130), vertex(130, 130), armB(130, 60);
    pointer.down(vp, armA);
    pointer.drag(vp, vertex);
    pointer.up(vp, vertex);
    pointer.move(vp, armB);
    pointer.click(vp, armB);
    // Moves off the angle, then lets a pass store the text box of the complete shape.
    pointer.move(vp, QPointF(20, 240));
    runRenderPasses();
    const auto angle = annotationsOf(QStringLiteral("Angle")).front();
    const QPointF boxCentre =
        (canvasOf(angle->textBox.worldBoundingBox.topLeft, a) + canvasOf(angle->textBox.worldBoundingBox.bottomRight, a)) / 2.0;
    // The two negative checks at the end need a real box: with an empty one they would hold for
    // the wrong reason.
    ASSERT_NE(angle->textBox.worldBoundingBox.topLeft, angle->textBox.worldBoundingBox.bottomRight);

    // The second arm dragged back onto the vertex: no angle, no text box.
    pointer.down(vp, armB);
    pointer.drag(vp, vertex);
    pointer.up(vp, vertex);
    // The pass recomputes the statistics, and the assertion below confirms that the angle did
    // become incomplete before its old box is probed.
    runRenderPasses();
    ASSERT_EQ(angle->cachedStats.value(a->getViewReferenceId()).toMap().value("angle"),
              QVariant(QStringLiteral("Incomplete Angle")));
    ToolEvent event;
    event.viewportId = vp;
    event.currentPoints.canvas = boxCentre;
    EXPECT_FALSE(group1->tool<AngleTool>(QStringLiteral("Angle"))->isPointInsideTextBox(a.get(), angle, boxCentre));
    // The result -1 stands for the text box. Any other answer is accepted, since the point asks
    // only whether the vanished box still catches a press at its former centre.
    EXPECT_NE(group1->tool<AngleTool>(QStringLiteral("Angle"))->getHandleNearImagePoint(event, angle, 8.0), -1);
}

TEST_F(AnnotationCycle, PressOnAViewportWithoutAnImageCreatesNothing)
{
    // Shown without an image, and declared before its guard so that the group is destroyed first.
    // The fixture's own groups are not built in this test.
    ShownStack empty(QStringLiteral("cycle-empty"), RenderViewportType::Stack, kView);
    ToolGroupGuard guard(QStringLiteral("cycle-g3"), QStringLiteral("Length"), {empty.viewportId});
    const Qt::CursorShape before = empty->cursor().shape();
    at::AnnotationEventLog log;
    pointer.down(empty.viewportId, p0);
    pointer.drag(empty.viewportId, p1);
    pointer.up(empty.viewportId, p1);
    // Looks at the raw entries and not the filtered events, so even a change of selection would
    // fail here.
    EXPECT_TRUE(log.entries.empty());
    EXPECT_TRUE(sm::getAllAnnotations().isEmpty());
    EXPECT_FALSE(State::instance().isInteractingWithTool());
    EXPECT_EQ(empty->cursor().shape(), before);
    EXPECT_NE(empty->cursor().shape(), Qt::BlankCursor);
}
