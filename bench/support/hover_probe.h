#pragma once

// The pointer moved on and off a button of the real window, its hover read back from the screen:
// a GUI thread held shows neither, so each answer is a pause of the GUI thread seen from outside.

#include "bench/support/real_window.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::bench {

class HoverProbe {
public:
    HoverProbe(Screen& screen, const ScreenRect& button)
        : screen(screen)
        // A strip inside the button's left edge: its hovered background, never its icon or caption.
        , sample{button.x + 3, button.y + button.height / 2 - 3, 4, 6}
        , on{button.centreX(), button.centreY()}
        , off{button.x - 3, button.centreY()}
    {
        screen.pointTo(off.first, off.second);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        plain = screen.grey(sample, 1);
        screen.pointTo(on.first, on.second);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // A busy machine may take longer to paint the first hover.
        const std::int64_t giveUp = epochMicroseconds() + 20'000'000;
        do {
            hovered = screen.grey(sample, 1);
        } while (!plain.empty() && plain == hovered && epochMicroseconds() < giveUp);
        if (plain.empty() || plain == hovered)
            throw std::runtime_error("the button shows no hover on the screen");
        hoveredNow = true;
    }

    // Moves the pointer to the other side and waits for the screen to show it: milliseconds.
    double answer()
    {
        hoveredNow = !hoveredNow;
        const auto& [x, y] = hoveredNow ? on : off;
        const std::vector<std::uint8_t>& expected = hoveredNow ? hovered : plain;
        const std::int64_t start = epochMicroseconds();
        screen.pointTo(x, y);
        while (screen.grey(sample, 1) != expected) {
            if (epochMicroseconds() - start > 60'000'000)
                throw std::runtime_error("the hover never followed the pointer");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return (epochMicroseconds() - start) / 1000.0;
    }

private:
    Screen& screen;
    ScreenRect sample;
    std::pair<int, int> on, off;
    std::vector<std::uint8_t> plain, hovered;
    bool hoveredNow = false;
};

} // namespace velmora::bench
