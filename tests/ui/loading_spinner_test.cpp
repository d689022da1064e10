#include "ui/loading_spinner.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QPaintEvent>
#include <QRegion>

#include "support/future_wait.h"

using velmora::test::waitUntil;

namespace {

// Records the area of each paint event of the watched widget together with its angle.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(LoadingSpinner* spinner)
        : watched(spinner)
    {
        spinner->installEventFilter(this);
    }

    struct Paint {
        int angle;
        QRegion region;
    };
    QList<Paint> paints;

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (object == watched && event->type() == QEvent::Paint)
            paints.append({watched->currentAngle(), static_cast<QPaintEvent*>(event)->region()});
        return false;
    }

private:
    LoadingSpinner* watched;
};

} // namespace

// The spinner covers a whole view; a step of its arc repaints the arc and little more, as over a
// GL view every repaint has the window composed again, and a large dirty area makes each one dear.
TEST(LoadingSpinnerTest, AStepRepaintsTheWholeArcAndLittleElse)
{
    for (const QSize size : {QSize(960, 734), QSize(301, 199)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        QWidget host;
        host.resize(size);
        auto* spinner = new LoadingSpinner(&host);
        spinner->setGeometry(QRect(QPoint(0, 0), size));
        host.show();
        PaintRecorder recorder(spinner);
        const int shownAngle = spinner->currentAngle();
        // Two steps after the one shown: the first may still carry the show's whole-widget paint.
        ASSERT_TRUE(waitUntil([&] {
            return std::any_of(recorder.paints.cbegin(), recorder.paints.cend(), [&](const auto& paint) {
                return paint.angle == (shownAngle + 60) % 360;
            });
        }));
        const auto step = std::find_if(recorder.paints.cbegin(), recorder.paints.cend(), [&](const auto& paint) {
            return paint.angle == (shownAngle + 60) % 360;
        });
        // The arc's pen is 3 pixels wide with round caps and antialiased edges.
        const QRect arc = spinner->arcSquare().adjusted(-2.0, -2.0, 2.0, 2.0).toAlignedRect();
        EXPECT_TRUE(step->region.contains(arc)) << "the arc is not repainted whole";
        const QRect painted = step->region.boundingRect();
        EXPECT_LE(painted.width(), arc.width() + 4);
        EXPECT_LE(painted.height(), arc.height() + 4);
    }
}
