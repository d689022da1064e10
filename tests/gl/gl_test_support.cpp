#include "gl_test_support.h"

#include <QScreen>
#include <QTest>

namespace velmora::test::gl {

bool showAndWait(QWidget& widget)
{
    widget.show();
    if (!QTest::qWaitForWindowExposed(&widget, 10000))
        return false;
    // Let the first paint and any queued renders run.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    return true;
}

QImage grabFromScreen(QWidget& window, const std::function<bool(const QImage&)>& accept, int attempts)
{
    QImage image;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        window.raise();
        window.update();
        QTest::qWait(50 + 100 * attempt);
        image = window.screen()->grabWindow(window.winId()).toImage();
        if (accept(image))
            break;
    }
    return image;
}

} // namespace velmora::test::gl
