/*
 * Exercises a tool panel by sending it mouse and help events and checks the callbacks, tool tips
 * and painted pixels that result. A click on a tool only reports its id; the caller then sets the
 * active tool, which decides whether the brush size section shows. The texts come from a language
 * service shared by the whole program, so the tests set the language before they compare texts.
 */
#include "ui/center_tool_panel.h"

#include "services/language_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>

namespace {

// Delivers the event straight to the widget before returning, with pos in the widget's own
// coordinates. The last argument is the set of buttons still held after the event, so a release of
// the sole button passes none.
void sendMouse(QWidget* target, QEvent::Type type, const QPointF& pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, pos, target->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

// At height 116 the values run from 1 at y = 7 to 60 at y = 109, and positions beyond either end
// are clamped. The middle, y = 58, lies halfway: 1 + 59 / 2 = 30.5, rounded to 31.
TEST(CenterToolPanel, SliderMappingAndPreviewRadius)
{
    const struct {
        double y;
        int height;
        int value;
    } cases[] = {{0, 116, 1}, {7, 116, 1}, {58, 116, 31}, {109, 116, 60}, {500, 116, 60}, {-20, 116, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(CenterToolPanel::brushSizeForPosition(c.y, c.height), c.value) << c.y;
    EXPECT_EQ(CenterToolPanel::brushPreviewRadius(1), 2);
    EXPECT_EQ(CenterToolPanel::brushPreviewRadius(60), 9);
    EXPECT_EQ(CenterToolPanel::brushPreviewRadius(25), 5);
}

TEST(CenterToolPanel, ModeSelectionClicksAndBrushSize)
{
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
    CenterToolPanel panel;
    EXPECT_TRUE(panel.isHidden());
    panel.updateMode(CenterToolPanelMode::Visible);
    EXPECT_FALSE(panel.isHidden());
    panel.resize(42, 700);
    // Handles pending events such as layout requests before positions inside the buttons are used.
    QApplication::processEvents();

    QStringList measurement;
    QStringList segmentation;
    QList<int> sizes;
    panel.updateMeasurementToolSelectedCallback([&](const QString& id) { measurement.append(id); });
    panel.updateSegmentationToolSelectedCallback([&](const QString& id) { segmentation.append(id); });
    panel.updateSegmentationBrushSizeChangedCallback([&](int size) { sizes.append(size); });

    QWidget* length = panel.buttonForTool(QStringLiteral("length"));
    QWidget* eraser = panel.buttonForTool(QStringLiteral("eraser"));
    ASSERT_NE(length, nullptr);
    ASSERT_NE(eraser, nullptr);
    EXPECT_EQ(length->toolTip(), QStringLiteral("Length"));
    EXPECT_EQ(eraser->toolTip(), QStringLiteral("Planar eraser"));
    sendMouse(length, QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton, Qt::LeftButton);
    sendMouse(length, QEvent::MouseButtonRelease, QPointF(10, 10), Qt::LeftButton, Qt::NoButton);
    // Three releases follow this one press, and the eraser may be reported just once: a release
    // outside the button or of the right button must not select it.
    sendMouse(eraser, QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton, Qt::LeftButton);
    sendMouse(eraser, QEvent::MouseButtonRelease, QPointF(40, 10), Qt::LeftButton, Qt::NoButton); // dragged off
    sendMouse(eraser, QEvent::MouseButtonRelease, QPointF(10, 10), Qt::RightButton, Qt::NoButton);
    sendMouse(eraser, QEvent::MouseButtonRelease, QPointF(16, 16), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(measurement, QStringList({"length"}));
    EXPECT_EQ(segmentation, QStringList({"eraser"}));
    // The eraser was clicked, but the section stays hidden until the caller makes it the active
    // tool.
    EXPECT_TRUE(panel.brushSection()->isHidden());

    panel.updateActiveToolSelection(QStringLiteral("eraser"));
    EXPECT_FALSE(panel.brushSection()->isHidden());
    panel.updateActiveToolSelection(QStringLiteral("angle"));
    EXPECT_TRUE(panel.brushSection()->isHidden());
    panel.updateActiveToolSelection(QStringLiteral("sphere-brush"));
    // The section has just been shown again; its layout must settle before the slider is addressed
    // by height.
    QApplication::processEvents();

    QWidget* slider = panel.brushSlider();
    // Five events give two reports. 58 and 58.2 both map to 31, so the second press is silent; 200
    // and 300 both lie past the end and give 60 once.
    sendMouse(slider, QEvent::MouseButtonPress, QPointF(16, 58), Qt::LeftButton, Qt::LeftButton);
    sendMouse(slider, QEvent::MouseButtonPress, QPointF(16, 58.2), Qt::LeftButton, Qt::LeftButton);
    sendMouse(slider, QEvent::MouseMove, QPointF(16, 200), Qt::NoButton, Qt::LeftButton);
    sendMouse(slider, QEvent::MouseMove, QPointF(16, 300), Qt::NoButton, Qt::LeftButton);
    sendMouse(slider, QEvent::MouseMove, QPointF(16, 0), Qt::NoButton, Qt::NoButton); // no button: ignored
    EXPECT_EQ(sizes, QList<int>({31, 60}));
    EXPECT_EQ(panel.brushSizeText()->text(), QStringLiteral("60"));

    // Active button shows the accent fill; an idle one does not.
    const QImage shot = panel.grab().toImage();
    QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (dir.isEmpty())
        dir = QDir::temp().filePath(QStringLiteral("velmora-screenshots"));
    QDir().mkpath(dir);
    shot.save(QDir(dir).filePath(QStringLiteral("center_tool_panel.png")));
    // Both buttons are sampled at the same offset near the left edge, so that the colours are
    // comparable. mapTo turns the offset into panel coordinates, which the picture of the panel
    // uses.
    const QPoint activeCentre = panel.buttonForTool(QStringLiteral("sphere-brush"))->mapTo(&panel, QPoint(3, 16));
    const QColor active = shot.pixelColor(activeCentre);
    const QColor idle = shot.pixelColor(panel.buttonForTool(QStringLiteral("circle"))->mapTo(&panel, QPoint(3, 16)));
    // The margin of 10 demands a clear difference in the fill, not a rounding error.
    EXPECT_GT(active.green(), idle.green() + 10);
    EXPECT_EQ(idle, QColor(QStringLiteral("#1A1E21")));

    panel.updateMode(CenterToolPanelMode::Hidden);
    EXPECT_TRUE(panel.isHidden());
    EXPECT_EQ(panel.currentMode(), CenterToolPanelMode::Hidden);

    // The panel takes the new language when refreshTexts is called. The expected texts are read
    // from the service, so the test does not depend on the wording of the translation.
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("de"));
    panel.refreshTexts();
    EXPECT_EQ(eraser->toolTip(), services::LanguageService::instance().text(QStringLiteral("tool.planarEraser")));
    EXPECT_EQ(slider->toolTip(), services::LanguageService::instance().text(QStringLiteral("tool.brushSize")));
    // The service outlives this test, so English is put back for tests that run later in the same
    // process.
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
}

TEST(CenterToolPanel, ToolTipsOfTheButtonsAreReadable)
{
    services::LanguageService::instance().applyConfiguredLanguage(QStringLiteral("en"));
    // A style sheet applies to child widgets too, and QToolTip takes on the sheet of the widget it
    // is shown for, so this background can reach the tip. That is why the colours of the tip are
    // checked below.
    QWidget host;
    // The panel sits in a dark view, as in the window.
    host.setStyleSheet(QStringLiteral("background-color: #111418;"));
    // The host owns the panel and deletes it at the end of the test.
    auto* panel = new CenterToolPanel(&host);
    panel->updateMode(CenterToolPanelMode::Visible);
    panel->resize(42, 700);
    host.resize(42, 700);
    host.show();
    // Makes one of the two tested buttons active, so the loop covers an idle button and an active
    // one.
    panel->updateActiveToolSelection(QStringLiteral("brush"));
    QApplication::processEvents();
    for (const char* tool : {"length", "brush"}) {
        QWidget* button = panel->buttonForTool(QString::fromLatin1(tool));
        ASSERT_NE(button, nullptr) << tool;
        // A tool tip request as the pointer resting on the button makes it.
        const QPoint centre(button->width() / 2, button->height() / 2);
        QHelpEvent help(QEvent::ToolTip, centre, button->mapToGlobal(centre));
        QApplication::sendEvent(button, &help);
        QLabel* tip = nullptr;
        // The tip is a top-level window of its own, not a child of the button, and is found by the
        // object name Qt gives it. The visibility check skips a tip that is already hidden.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
                tip = qobject_cast<QLabel*>(widget);
        ASSERT_NE(tip, nullptr) << tool << ": no tool tip shown";
        EXPECT_EQ(tip->text(), button->toolTip());
        const QImage image = tip->grab().toImage();
        if (!qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS").isEmpty())
            image.save(QDir(qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS"))
                           .filePath(QStringLiteral("center_tool_tip_%1.png").arg(QLatin1String(tool))));
        // An opaque dark box holding light text, not a transparent or black one.
        const QColor corner = image.pixelColor(3, 3);
        // The name of a colour leaves out its alpha, so opacity needs a check of its own.
        EXPECT_EQ(corner.alpha(), 255) << tool;
        EXPECT_EQ(corner.name(), QStringLiteral("#242a30")) << tool;
        int lightPixels = 0;
        // Counts pixels with a grey value above 150. The box colour #242a30 has a grey value of
        // about 40, so the box itself adds nothing.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                lightPixels += qGray(image.pixel(x, y)) > 150 ? 1 : 0;
        EXPECT_GT(lightPixels, 10) << tool << ": no readable text in the tip";
        QToolTip::hideText();
    }
}
