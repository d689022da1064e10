/*
 * Grabs a small frame widget as an image and reads single pixels, to check its outline, its corner
 * masks and how the border overlay behaves above the content. Each test builds a Cell, changes the
 * frame through its own calls and then compares colours at fixed points, or sends a click through
 * the window.
 */
#include "ui/stack_viewport_frame_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Content that fills the frame like a viewport, in a colour of its own, counting presses.
class Content : public QWidget {
public:
    explicit Content(QWidget* parent)
        : QWidget(parent)
    {
        setAutoFillBackground(true);
        QPalette p = palette();
        // Reads back as #c86432, the colour the tests expect wherever the content shows through.
        p.setColor(QPalette::Window, QColor(200, 100, 50));
        setPalette(p);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

struct Cell {
    Cell()
    {
        frame.resize(100, 80);
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(0, 0, 0, 0);
        content = new Content(&frame);
        layout->addWidget(content);
        // The content was created after the frame, and Qt stacks a new child above its older
        // siblings, so the overlay is raised again to stay on top.
        frame.raiseBorderOverlay();
        frame.show();
        QApplication::processEvents();
    }
    QImage grab() { return frame.grab().toImage(); }

    StackViewportFrameWidget frame{nullptr};
    // Owned by the frame through Qt's parent link, so Cell must not delete it.
    Content* content = nullptr;
};

QString at(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y).name();
}

} // namespace

TEST(StackViewportFrameWidget, OutlineAndCornersForEachLook)
{
    Cell cell;
    QImage image = cell.grab();
    EXPECT_EQ(at(image, 0, 0), QStringLiteral("#111418")) << "corner mask";
    EXPECT_EQ(at(image, 99, 79), QStringLiteral("#111418"));
    EXPECT_EQ(at(image, 50, 0), QStringLiteral("#242a30")) << "1-pixel default outline";
    EXPECT_EQ(at(image, 50, 1), QStringLiteral("#c86432")) << "content right inside the outline";
    EXPECT_EQ(at(image, 50, 40), QStringLiteral("#c86432"));

    cell.frame.updateSelected(true);
    image = cell.grab(); // no event loop turn: the overlay painted at once
    EXPECT_EQ(at(image, 50, 0), QStringLiteral("#20d7e5"));
    EXPECT_EQ(at(image, 50, 1), QStringLiteral("#20d7e5")) << "2 pixels wide when selected";
    EXPECT_EQ(at(image, 50, 2), QStringLiteral("#c86432"));
    EXPECT_EQ(at(image, 0, 0), QStringLiteral("#111418"));

    cell.frame.updateSelected(false);
    image = cell.grab();
    EXPECT_EQ(at(image, 50, 0), QStringLiteral("#242a30"));
    EXPECT_EQ(at(image, 50, 1), QStringLiteral("#c86432"));

    cell.frame.updateBorderVisible(false);
    image = cell.grab();
    EXPECT_EQ(at(image, 0, 0), QStringLiteral("#c86432")) << "no masks: the content's square corners show";
    cell.frame.updateBorderVisible(true);
    EXPECT_EQ(at(cell.grab(), 0, 0), QStringLiteral("#111418"));
}

TEST(StackViewportFrameWidget, OverlayFollowsResizesAndLetsMouseThrough)
{
    Cell cell;
    cell.frame.resize(160, 120);
    QApplication::processEvents();
    EXPECT_EQ(cell.frame.borderOverlayWidget()->geometry(), QRect(0, 0, 160, 120));
    EXPECT_EQ(at(cell.grab(), 159, 60), QStringLiteral("#242a30"));
    // The overlay covers the whole frame, this point included. childAt skips it only while it is
    // transparent for mouse events; otherwise it would be returned here instead of the content.
    EXPECT_EQ(cell.frame.childAt(80, 1), cell.content);
    // Going through the window lets Qt choose the receiving widget; a click sent straight to the
    // content would bypass that choice.
    QTest::mouseClick(cell.frame.windowHandle(), Qt::LeftButton, {}, QPoint(80, 1));
    EXPECT_EQ(cell.content->presses, 1) << "a press on the outline reaches the content";
}
