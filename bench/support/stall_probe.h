#pragma once

// The longest gap between the firings of a 5 ms timer on the GUI thread while the probe lives.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace velmora::bench {

class StallProbe {
public:
    StallProbe()
    {
        timer.setInterval(5);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            if (last >= 0)
                longestMs = std::max(longestMs, (now - last) / 1e6);
            last = now;
        });
        clock.start();
        timer.start();
    }
    double longestMs = 0.0;

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = -1;
};

} // namespace velmora::bench
