#pragma once

#include <QTest>
#include <QWidget>

#include <stdexcept>

namespace velmora::bench {

// Shows the window and waits until the window system has exposed it.
inline void showExposed(QWidget& window)
{
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        throw std::runtime_error("the window was never exposed");
}

} // namespace velmora::bench
