/*
 * Turns a work area, which may be absent, into the window's first and smallest sizes as whole
 * numbers.
 */
#include "WindowGeometry.h"

#include <algorithm>
#include <cmath>

ContentSize windowContentSize(std::optional<ScreenFrame> workArea) {
  const ScreenFrame frame = workArea.value_or(kFallbackScreenFrame);
  // 1440 x 900 gives 1353, capped to 1220, by 846.
  const double width = std::min(std::floor(frame.width * 0.94), 1220.0);
  const double height = std::min(std::floor(frame.height * 0.94), 890.0);
  return {static_cast<int>(width), static_cast<int>(height)};
}

ContentSize minimumWindowSize(ContentSize firstSize) {
  return {std::min(kMinimumWindowSize.width, firstSize.width), std::min(kMinimumWindowSize.height, firstSize.height)};
}
