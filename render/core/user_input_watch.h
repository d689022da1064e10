#pragma once

#include <chrono>

namespace render::core {

// GUI-thread work that can wait (a thumbnail's graphics set-up and first frame, each tens of
// milliseconds of the thread in software OpenGL) keeps out of the way of a hand on the mouse or
// the keyboard: for a short while after any pointer, wheel or key input to the application it
// holds back, so that a click following a move of the pointer is taken at once. The application
// is watched from the first call on. GUI thread only.
bool isUserInputRecent();

// How long work holds back after input.
inline constexpr std::chrono::milliseconds kUserInputQuietSpan{200};

// Changes the span (tests: a span of hours holds for as long as the test wants, zero lets go).
void setUserInputQuietSpan(std::chrono::milliseconds span);

} // namespace render::core
