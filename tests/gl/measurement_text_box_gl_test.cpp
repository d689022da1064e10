// Measurement text boxes on a real CT image in a stack viewport beside the measurement panel, as
// the controller wires them: where a length's box stands against its line, and an arrow whose note
// is typed into its card keeps it on the card and in the library as its note, with no text drawn.
#include "annotation_gl_support.h"

#include "render/core/annotation_overlay.h"
#include "render/tools/utilities/drawing/text_box.h"
#include "services/measurement_service.h"
#include "services/standalone/standalone_dicom_database.h"
#include "ui/standalone_measurement_panel_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <cmath>

using namespace render::tools;
using namespace velmora::test::annotationgl;
using services::MeasurementService;
using services::standalone::StandaloneDicomDatabase;
namespace sm = render::tools::stateManagement;
namespace gl = velmora::test::gl;
namespace models = standalone::services::models;
namespace boxes = render::tools::utilities::drawing;

namespace {

class MeasurementTextBoxes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        databasePath = dir.filePath(QStringLiteral("library.sqlite"));
        StandaloneDicomDatabase::instance().setDatabasePath(databasePath);
        ASSERT_TRUE(StandaloneDicomDatabase::instance().init());
        resetToolState();
        auto& service = MeasurementService::instance();
        service.init();
        service.updateMeasurementsChangedCallback([this](const models::MeasurementListData& list) {
            panel->updateMeasurements(list);
        });
        panel->updateNoteChangedCallback(
            [](const QString& id, const QString& note) { MeasurementService::instance().updateNote(id, note); });

        viewport = addStackBeside(window, panel, viewportId, QSize(420, 420));
        group = std::make_unique<ToolGroupGuard>(QStringLiteral("text-box-g"), QStringLiteral("Length"),
                                                 QList<QString>{viewportId});
        const auto files = velmora::test::writeCtSeries(dir.filePath(QStringLiteral("ct")), 1);
        imageId = imageIdOf(files[0]);
        ASSERT_TRUE(gl::showAndWait(window));
        ASSERT_TRUE(showStackImage(*viewport, imageId));
        runRenderPasses();
    }

    void TearDown() override
    {
        MeasurementService::instance().updateMeasurementsChangedCallback(nullptr);
        sm::removeAllAnnotations();
        group.reset();
        State::instance().removeEnabledElement(viewportId);
        RenderingEngine::instance()->removeViewport(viewportId);
        window.hide();
        viewport->setParent(nullptr);
        delete viewport;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        StandaloneDicomDatabase::instance().setDatabasePath(QString());
    }

    // A press, two moves and a release with the mouse, then the pointer parked in a corner.
    void dragOnImage(QPoint from, QPoint to)
    {
        QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(viewport, (from + to) / 2);
        QTest::mouseMove(viewport, to);
        QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, to);
        QTest::mouseMove(viewport, QPoint(2, viewport->height() - 2));
        QCoreApplication::processEvents();
        runRenderPasses();
    }

    QWidget* cardOf(const QString& id) const
    {
        for (QWidget* card : panel->findChildren<QWidget*>(QStringLiteral("measurementCard")))
            if (card->property("measurementCardStaticSignature").toString().startsWith(id))
                return card;
        return nullptr;
    }

    // The label and note columns of the record's row, as the sqlite3 tool reads the library file.
    QString storedLabelAndNote(const QString& id) const
    {
        QProcess process;
        process.start(QStringLiteral("sqlite3"),
                      {databasePath, QStringLiteral("SELECT ifnull(label, '') || '|' || ifnull(note, '') "
                                                    "FROM standalone_measurements WHERE id = '%1';")
                                         .arg(id)});
        if (!process.waitForFinished(20000))
            return QStringLiteral("<sqlite3 failed>");
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    QTemporaryDir dir;
    QString databasePath;
    QString imageId;
    const QString viewportId = QStringLiteral("text-box-stack");
    QWidget window;
    StandaloneMeasurementPanelView* panel = new StandaloneMeasurementPanelView(&window);
    StackViewport* viewport = nullptr;
    std::unique_ptr<ToolGroupGuard> group;
};

} // namespace

// With nothing else on the image the box stands 25 pixels right of the line's right end (left of
// its left end near the right edge), centred on the line's height, and its link starts at the end
// nearest to it.
TEST_F(MeasurementTextBoxes, LengthBoxStandsBesideItsLine)
{
    group->activateOnly(QStringLiteral("Length"));
    const struct {
        const char* name;
        QPoint from, to;
        bool boxOnTheLeft;
    } cases[] = {
        {"middle", {120, 150}, {200, 230}, false},
        {"near the right edge", {300, 100}, {390, 160}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sm::removeAllAnnotations();
        dragOnImage(c.from, c.to);
        const auto annotations = sm::getAllAnnotations();
        ASSERT_EQ(annotations.size(), 1);
        const auto& annotation = annotations.front();
        const QList<boxes::TextBoxRect> drawn = boxes::getRegisteredTextBoxes(viewportId);
        ASSERT_EQ(drawn.size(), 1);
        const boxes::TextBoxRect box = drawn.front();
        const QPointF a = *viewport->worldToCanvas(annotation->handlePoints[0]);
        const QPointF b = *viewport->worldToCanvas(annotation->handlePoints[1]);
        const double gap = c.boxOnTheLeft ? std::min(a.x(), b.x()) - (box.x + box.width)
                                          : box.x - std::max(a.x(), b.x());
        EXPECT_NEAR(gap, 25.0, 1.0);
        EXPECT_NEAR(box.y + box.height / 2.0, (a.y() + b.y()) / 2.0, 1.0);
        const auto& texts = viewport->overlay()->texts();
        ASSERT_TRUE(texts.contains(annotation->annotationUID + QStringLiteral("-text-1")));
        gl::saveScreenshot(gl::grabFromScreen(window, [](const QImage&) { return true; }),
                           QStringLiteral("text_box_length_%1").arg(c.boxOnTheLeft ? "left" : "right"));
    }
}

// An arrow shows no text of its own: the note typed on its card stays on the card, as its note,
// and in the library's note column; the arrow's label stays empty.
TEST_F(MeasurementTextBoxes, ArrowNoteStaysOnItsCardAndNothingIsWrittenAtTheArrow)
{
    group->activateOnly(QStringLiteral("ArrowAnnotate"));
    const QPoint tip(120, 220), tail(200, 150);
    dragOnImage(tip, tail);
    const auto records = MeasurementService::instance().data().records;
    ASSERT_EQ(records.size(), 1);
    const QString id = records[0].id;
    const auto arrow = sm::getAnnotation(id);
    ASSERT_TRUE(arrow);
    QWidget* card = cardOf(id);
    ASSERT_TRUE(card);
    QTest::mouseClick(card->findChild<QToolButton*>(QStringLiteral("measurementNoteEditButton")), Qt::LeftButton);
    QTest::keyClicks(card->findChild<QTextEdit*>(QStringLiteral("measurementNoteEdit")), QStringLiteral(" Nodule 4 mm "));
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("measurementNoteConfirmButton")), Qt::LeftButton);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    triggerAnnotationRenderForViewportIds({viewportId});
    runRenderPasses();

    // On the image: the arrow, and no text box, link or text beside it.
    EXPECT_TRUE(arrow->label.isEmpty());
    EXPECT_FALSE(viewport->overlay()->texts().contains(id + QStringLiteral("-text-1")));
    EXPECT_FALSE(viewport->overlay()->lines().contains(id + QStringLiteral("-link-1")));
    EXPECT_TRUE(boxes::getRegisteredTextBoxes(viewportId).isEmpty());
    EXPECT_TRUE(viewport->overlay()->polylines().contains(id + QStringLiteral("-arrow")));

    // On its card: no value, and the note in the note area; in the library: the note only.
    card = cardOf(id);
    ASSERT_TRUE(card);
    const auto* valueless = card->findChild<QLabel*>(QStringLiteral("measurementValuelessLabel"));
    ASSERT_TRUE(valueless);
    EXPECT_EQ(valueless->text(), QStringLiteral("No value"));
    EXPECT_EQ(card->findChild<QTextEdit*>(QStringLiteral("measurementNoteEdit"))->toPlainText(),
              QStringLiteral("Nodule 4 mm"));
    EXPECT_EQ(MeasurementService::instance().data().records[0].note, QStringLiteral("Nodule 4 mm"));
    EXPECT_TRUE(MeasurementService::instance().data().records[0].annotationData.label.isEmpty());
    EXPECT_EQ(storedLabelAndNote(id), QStringLiteral("|Nodule 4 mm"));
    gl::saveScreenshot(gl::grabFromScreen(window, [](const QImage&) { return true; }),
                       QStringLiteral("text_box_arrow_note"));
}
