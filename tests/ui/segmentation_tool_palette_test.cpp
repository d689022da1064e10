/*
 * Drives the palette widget, its tool buttons, its brush preview and the instance hosted by
 * DefaultModeView through their public accessors, and checks what they hold and draw. Input is
 * simulated with mouse events sent directly to a button, and animations are moved by setting their
 * time, so these checks do not wait on an event loop. Drawing is checked by rendering widgets into
 * transparent images and reading pixels back. One test starts the test executable again as a child
 * process, because the scale factor must be set before the application starts.
 */
#include "ui/segmentation_tool_palette.h"
#include "ui/default_mode_view.h"

#include "common/utils/resource_paths.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QResizeEvent>
#include <QPropertyAnimation>
#include <QSlider>

namespace {

// The result keeps the order of buttons(), so index 0 is the planar brush and index 3 the sphere
// eraser, and a whole highlight state can be compared in one expectation.
QList<bool> highlights(const SegmentationToolPalette& palette)
{
    QList<bool> result;
    for (const SegmentationToolButton* button : palette.buttons())
        result.append(button->isSelected());
    return result;
}

// Sends only the release half of a click, with the position in the widget's own coordinates. The
// held-buttons argument is NoButton because Qt reports the state after the release. sendEvent
// delivers synchronously, so the event can live on the stack and its effects are visible on
// return.
void release(QWidget* widget, const QPointF& at, Qt::MouseButton button)
{
    QMouseEvent event(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Alpha of the preview's pixel at (x, 12) drawn for a brush size.
int previewAlpha(int brushSize, int x)
{
    BrushSizePreviewWidget preview;
    preview.updateBrushSize(brushSize);
    QImage image(preview.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so without this fill the alpha of unpainted pixels
    // would be arbitrary.
    image.fill(Qt::transparent);
    // Passing DrawChildren alone leaves out DrawWindowBackground, so the background does not fill
    // the image and alpha 0 means that the dot misses the pixel.
    preview.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return qAlpha(image.pixel(x, 12));
}

} // namespace

TEST(SegmentationToolPalette, ButtonsInTableOrderWithTheirSizes)
{
    SegmentationToolPalette floating(nullptr);
    EXPECT_EQ(floating.paletteMode(), SegmentationToolPaletteMode::Floating);
    EXPECT_EQ(floating.property("segmentationToolPaletteMode").toString(), QStringLiteral("floating"));
    QStringList ids;
    for (const SegmentationToolButton* button : floating.buttons()) {
        ids.append(button->id());
        EXPECT_EQ(button->size(), QSize(30, 30));
        ASSERT_FALSE(button->icon().isNull()) << button->id().toStdString();
        EXPECT_EQ(button->icon().deviceIndependentSize().toSize(), QSize(17, 17));
    }
    EXPECT_EQ(ids, QStringList({"brush", "sphere-brush", "eraser", "sphere-eraser"}));
    EXPECT_EQ(floating.buttons().at(0)->toolTip(), QStringLiteral("Planar brush"));
    EXPECT_EQ(floating.buttons().at(3)->toolTip(), QStringLiteral("Sphere eraser"));
    EXPECT_EQ(floating.slider()->toolTip(), QStringLiteral("Brush size"));
    EXPECT_EQ(floating.slider()->width(), 86);

    SegmentationToolPalette panel(SegmentationToolPaletteMode::Panel, nullptr);
    EXPECT_EQ(panel.property("segmentationToolPaletteMode").toString(), QStringLiteral("panel"));
    EXPECT_EQ(panel.width(), 240);
    for (SegmentationToolButton* button : panel.buttons()) {
        EXPECT_EQ(button->size(), QSize(34, 34));
        // Selecting the button before measuring checks that the 19 x 19 icon size also holds for
        // the selected state.
        button->updateSelected(true);
        EXPECT_EQ(button->icon().deviceIndependentSize().toSize(), QSize(19, 19));
    }
}

TEST(SegmentationToolPalette, HighlightFollowsTheActiveToolExactly)
{
    SegmentationToolPalette palette(nullptr);
    struct Case {
        const char* toolId;
        QList<bool> expected;
    };
    // The order matters, since one palette runs through all cases: "length" follows a highlighted
    // tool and must clear it, and so must "Brush", which also shows that ids are matched
    // case-sensitively. The empty id comes after "eraser" for the same reason.
    const Case cases[] = {
        {"sphere-eraser", {false, false, false, true}},
        {"length", {false, false, false, false}},
        {"brush", {true, false, false, false}},
        {"Brush", {false, false, false, false}},
        {"eraser", {false, false, true, false}},
        {"", {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toolId);
        palette.updateActiveToolSelection(QString::fromLatin1(c.toolId));
        EXPECT_EQ(highlights(palette), c.expected);
        // An id without a button is not remembered: after "length" activeTool() is empty, while
        // after "eraser" it returns "eraser".
        EXPECT_EQ(palette.activeTool(), c.expected.contains(true) ? QString::fromLatin1(c.toolId) : QString());
    }
    // A selected icon is tinted cyan.
    palette.updateActiveToolSelection(QStringLiteral("brush"));
    const QImage selected = palette.buttons().at(0)->icon().toImage();
    const QImage plain = palette.buttons().at(1)->icon().toImage();
    // Only fully opaque pixels are compared, because antialiased edge pixels are stored
    // premultiplied and may lose colour precision. If there is none, the invalid QColor returned
    // matches neither expected colour and the test fails.
    auto firstOpaque = [](const QImage& image) {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    return QColor(image.pixel(x, y));
        return QColor();
    };
    EXPECT_EQ(firstOpaque(selected), QColor(QStringLiteral("#16D4E3")));
    EXPECT_EQ(firstOpaque(plain), QColor(QStringLiteral("#C8D0D8")));
}

TEST(SegmentationToolPalette, ClicksReachOnlyAnInstalledCallbackAndNeverMoveTheHighlight)
{
    SegmentationToolPalette palette(nullptr);
    SegmentationToolButton* eraser = palette.buttons().at(2);
    release(eraser, QPointF(15, 15), Qt::LeftButton); // no callback: nothing
    EXPECT_TRUE(palette.activeTool().isEmpty());
    // A click does not select the button by itself; the highlight changes through
    // updateActiveToolSelection.
    EXPECT_EQ(highlights(palette), QList<bool>({false, false, false, false}));

    QStringList reported;
    palette.updateToolSelectedCallback([&reported](const QString& id) { reported.append(id); });
    release(eraser, QPointF(15, 15), Qt::LeftButton);
    release(eraser, QPointF(45, 15), Qt::LeftButton); // dragged off the button
    release(eraser, QPointF(15, 15), Qt::RightButton);
    // A press alone must not report. Of the four events sent after the callback is installed, only
    // the left release inside the 30 x 30 button counts, which leaves a single "eraser" in the
    // list.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(15, 15), eraser->mapToGlobal(QPointF(15, 15)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(eraser, &press);
    EXPECT_EQ(reported, QStringList({"eraser"}));
    EXPECT_TRUE(palette.activeTool().isEmpty());
}

TEST(SegmentationToolPalette, BrushSizeIsClampedAndDrivesPreviewLabelAndSlider)
{
    SegmentationToolPalette palette(nullptr);
    EXPECT_EQ(palette.currentBrushSize(), 25);
    EXPECT_EQ(palette.slider()->value(), 25);
    EXPECT_EQ(palette.valueLabel()->text(), QStringLiteral("25"));

    QList<int> reported;
    palette.updateBrushSizeChangedCallback([&reported](int size) { reported.append(size); });
    struct Case {
        int requested;
        int expected;
    };
    // The accepted range is 1 to 60: 0 and -5 become 1, 99 becomes 60, and 33 passes unchanged.
    // Each request also differs from the size before it, so preview, slider and label have to be
    // updated every time.
    for (const Case c : {Case{0, 1}, Case{99, 60}, Case{-5, 1}, Case{33, 33}}) {
        palette.updateBrushSize(c.requested, false);
        EXPECT_EQ(palette.currentBrushSize(), c.expected) << c.requested;
        EXPECT_EQ(palette.preview()->currentBrushSize(), c.expected);
        EXPECT_EQ(palette.slider()->value(), c.expected);
        EXPECT_EQ(palette.valueLabel()->text(), QString::number(c.expected));
    }
    // The slider's own report notifies; the quiet calls above only through it.
    reported.clear();
    // The slider stands at 33 after the loop, so this is a real change; QSlider emits valueChanged
    // only when the value differs. Exactly one report is expected, so setting the size must not
    // loop back into a second one.
    palette.slider()->setValue(60);
    EXPECT_EQ(palette.valueLabel()->text(), QStringLiteral("60"));
    EXPECT_EQ(reported, QList<int>({60}));

    // Dot radius 9 at 60 (the pixel 8.5 from the centre is covered), 5 at 25, 2 at 1.
    EXPECT_GT(previewAlpha(60, 20), 100);
    // The dot is centred at 12 and pixel 20 has its middle at 20.5, well outside radius 5. Pixel
    // 16, at 4.5 from the centre, is inside that radius but outside radius 2.
    EXPECT_EQ(previewAlpha(25, 20), 0);
    EXPECT_GT(previewAlpha(25, 16), 100);
    EXPECT_EQ(previewAlpha(1, 16), 0);
}

TEST(SegmentationToolPalette, ShowAnimationFadesAndDropsOntoTheAnchor)
{
    QWidget page;
    page.resize(600, 400);
    // The page owns the palette as its parent and deletes it when the test ends.
    auto* palette = new SegmentationToolPalette(&page);
    palette->updateAnchorPosition(QPoint(120, 8));
    EXPECT_EQ(palette->pos(), QPoint(120, 8));

    palette->playShowAnimation();
    // The drop starts 10 px above the anchor, so 8 becomes -2, and the position is set at once,
    // before any animation tick.
    EXPECT_EQ(palette->pos(), QPoint(120, -2));
    EXPECT_DOUBLE_EQ(palette->opacity()->opacity(), 0.0);
    EXPECT_EQ(palette->fadeAnimation()->duration(), 180);
    EXPECT_EQ(palette->dropAnimation()->duration(), 180);
    // Setting the time to the full duration applies the end values immediately, which keeps the
    // test independent of real time.
    palette->fadeAnimation()->setCurrentTime(180);
    palette->dropAnimation()->setCurrentTime(180);
    EXPECT_EQ(palette->pos(), QPoint(120, 8));
    EXPECT_DOUBLE_EQ(palette->opacity()->opacity(), 1.0);

    // Re-anchoring during the drop stops it on the new anchor; the fade goes on.
    palette->playShowAnimation();
    // A drop left running would keep moving the palette towards the old anchor and overwrite the
    // new position.
    palette->updateAnchorPosition(QPoint(200, 8));
    EXPECT_EQ(palette->dropAnimation()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(palette->fadeAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(palette->pos(), QPoint(200, 8));
}

TEST(SegmentationToolPalette, IconsAreTintedAtTheDevicePixelRatio)
{
    const QString path = common::utils::resolveIconPath(QStringLiteral("standalone_tool_brush.svg"));
    ASSERT_FALSE(path.isEmpty());
    const QPixmap doubled = SegmentationToolButton::tintIcon(path, QSize(17, 17), QColor(QStringLiteral("#16D4E3")), 2.0);
    ASSERT_FALSE(doubled.isNull());
    // The requested size is in logical pixels: 17 at ratio 2.0 gives 34 device pixels, and the
    // ratio stored on the pixmap brings it back to 17 when drawn.
    EXPECT_EQ(doubled.size(), QSize(34, 34));
    EXPECT_DOUBLE_EQ(doubled.devicePixelRatio(), 2.0);
    EXPECT_EQ(doubled.deviceIndependentSize().toSize(), QSize(17, 17));
    // An empty path and a missing file both give a null pixmap, which callers can test for.
    EXPECT_TRUE(SegmentationToolButton::tintIcon(QString(), QSize(17, 17), Qt::white, 2.0).isNull());
    EXPECT_TRUE(SegmentationToolButton::tintIcon(QStringLiteral("/no/such/icon.svg"), QSize(17, 17), Qt::white, 2.0)
                    .isNull());
}

// Qt reads QT_SCALE_FACTOR once, when the application starts: the check runs in a child process.
TEST(SegmentationToolPaletteScaled, ChildDrawsIconsFromDoubleDensityPixmaps)
{
    // The same test body serves parent and child. The variable is set only for the child, which
    // returns from this branch before reaching the code that starts a process, so it cannot spawn
    // itself again.
    if (qEnvironmentVariableIsSet("VELMORA_PALETTE_SCALE_CHILD")) {
        SegmentationToolPalette palette(nullptr);
        palette.show();
        QApplication::processEvents();
        SegmentationToolButton* button = palette.buttons().at(0);
        ASSERT_DOUBLE_EQ(button->devicePixelRatioF(), 2.0);
        button->rebuildIcon();
        EXPECT_EQ(button->icon().size(), QSize(34, 34));
        EXPECT_EQ(button->icon().deviceIndependentSize().toSize(), QSize(17, 17));
        // Drawn in the centred 17 x 17 square of the 30 x 30 button: device pixels 13 to 46.
        QImage image(QSize(60, 60), QImage::Format_ARGB32_Premultiplied);
        // With the ratio set, the 60 x 60 image covers the button's 30 x 30 logical pixels. The
        // icon's margin is (30 - 17) / 2 = 6.5 logical, or 13 device pixels, and its 34 pixels end
        // at 46.
        image.setDevicePixelRatio(2.0);
        image.fill(Qt::transparent);
        button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Grows into the bounding box of all painted pixels; a null QRect united with another
        // gives the other, so no first-pixel case is needed.
        QRect drawn;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 0)
                    drawn |= QRect(x, y, 1, 1);
        ASSERT_FALSE(drawn.isNull());
        EXPECT_TRUE(QRect(13, 13, 34, 34).contains(drawn)) << drawn.x() << "," << drawn.y() << " " << drawn.width();
        EXPECT_GT(drawn.width(), 20) << "drawn from the 34-pixel pixmap, not scaled up from 17";
        return;
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    environment.insert(QStringLiteral("VELMORA_PALETTE_SCALE_CHILD"), QStringLiteral("1"));
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_COUNT"));
    environment.remove(QStringLiteral("VELMORA_TEST_SHARD_INDEX"));
    // Inherited sharding variables could assign the one filtered test to another shard, and the
    // child would then run nothing.
    environment.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    environment.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    child.setProcessEnvironment(environment);
    // Merging stderr into stdout lets readAll return everything the child printed for the failure
    // messages.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=SegmentationToolPaletteScaled.*")});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // GoogleTest also exits with 0 when the filter selects no test, so the exit code alone would
    // not prove that the check ran.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
}

// The stack page's floating palette: created hidden, shown centred 8 px below the top edge and
// kept there when the page resizes, never left of the page; the active tool reaches it.
TEST(DefaultPageSegmentationPalette, HiddenUntilShownThenCentredAtTheTop)
{
    DefaultModeView page(nullptr);
    page.resize(800, 600);
    // A child widget counts as visible only while its parent is shown, so without this the
    // isVisible checks below could not succeed.
    page.show();
    SegmentationToolPalette* palette = page.segmentationToolPalette();
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->parentWidget(), &page);
    EXPECT_EQ(palette->paletteMode(), SegmentationToolPaletteMode::Floating);
    EXPECT_FALSE(palette->isVisible());

    page.updateSegmentationToolPaletteVisible(true);
    EXPECT_TRUE(palette->isVisible());
    ASSERT_GT(palette->width(), 0);
    // anchor() is compared rather than pos(), since the position differs from the anchor while a
    // drop is in progress.
    EXPECT_EQ(palette->anchor(), QPoint((800 - palette->width()) / 2, 8));

    struct Case {
        int width;
        int expectedX; // -1: centred
    };
    // Covers an odd page width, a page one pixel wider than the palette, where 1 / 2 truncates to
    // 0, and a page half as wide, where centring would give a negative x and 0 is expected
    // instead.
    for (const Case& c : {Case{1201, -1}, Case{palette->width() + 1, 0}, Case{palette->width() / 2, 0}}) {
        page.resize(c.width, 600);
        // Sending the resize event explicitly makes the page's handler run before the anchor is
        // read, whether or not resize() has already delivered one.
        QResizeEvent resize(page.size(), QSize());
        QApplication::sendEvent(&page, &resize);
        const int expected = c.expectedX < 0 ? (c.width - palette->width()) / 2 : c.expectedX;
        EXPECT_EQ(palette->anchor(), QPoint(expected, 8)) << "page width " << c.width;
    }

    page.updateActiveToolSelection(QStringLiteral("sphere-eraser"));
    EXPECT_EQ(palette->activeTool(), QStringLiteral("sphere-eraser"));
    page.updateSegmentationToolPaletteVisible(false);
    EXPECT_FALSE(palette->isVisible());
}
