#pragma once
// Size of the main window's content area, derived from the screen's work area
// (the screen without panels and docks).
#include <optional>

struct ScreenFrame {
  double width;
  double height;
};

struct ContentSize {
  int width;
  int height;
};

inline constexpr ContentSize kMinimumWindowSize{820, 620};
// Used when the display reports no monitor at all.
inline constexpr ScreenFrame kFallbackScreenFrame{1440, 900};
// Height of the strip above the web view that shows only the window colour.
inline constexpr int kTopBandHeight = 28;

// 94 % of the work area, floored, capped at 1220 x 890.
ContentSize windowContentSize(std::optional<ScreenFrame> workArea);

// The size below which the window cannot be made: kMinimumWindowSize, but
// never more than the first size on either side, so that on a small work area
// the minimum does not push the window beyond it.
ContentSize minimumWindowSize(ContentSize firstSize);
