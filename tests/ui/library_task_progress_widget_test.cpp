// The progress line above the study list: the bar's "done / total", the busy bar while the total is
// not known, the Cancel button; and steps that only mark the bar for the next paint, since a
// repaint inside each step flushes the whole window, OpenGL views included, many times a second
// during a long import.

#include "ui/library_task_progress_widget.h"
#include "support/future_wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

namespace {

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST(LibraryTaskProgressWidget, StepsShowDoneOfTotalAndPaintOnTheNextTurn)
{
    LibraryTaskProgressWidget widget;
    widget.resize(280, 64);
    int cancels = 0;
    widget.setCancelClickedHandler([&cancels] { ++cancels; });
    widget.updateProgress(QStringLiteral("Importing files"), 0, 3000, true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget, velmora::test::kShortestStateDeadlineMs)) << "the window never became exposed";
    QCoreApplication::processEvents();

    QProgressBar* bar = widget.progressBar();
    PaintCounter counter;
    bar->installEventFilter(&counter);
    for (int step = 1; step <= 50; ++step)
        widget.updateProgress(QStringLiteral("Importing files"), step * 20, 3000, true);
    EXPECT_EQ(counter.paints, 0) << "no step paints at once";
    EXPECT_EQ(bar->text(), QStringLiteral("1000 / 3000"));
    EXPECT_TRUE(QTest::qWaitFor([&counter] { return counter.paints > 0; }, 5000)) << "the bar is painted after";
    EXPECT_LE(counter.paints, 2) << "fifty steps, one paint";

    EXPECT_EQ(widget.textLabel()->text(), QStringLiteral("Importing files"));
    ASSERT_TRUE(widget.cancelButton()->isVisible());
    QTest::mouseClick(widget.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);

    // While the files are counted the bar is busy, without a number; a delete has no Cancel.
    widget.updateProgress(QStringLiteral("Looking for files: 12 found"), 0, 0, false);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0);
    EXPECT_FALSE(bar->isTextVisible());
    EXPECT_FALSE(widget.cancelButton()->isVisible());
    widget.hideProgress();
    EXPECT_FALSE(widget.isVisible());
}

} // namespace
