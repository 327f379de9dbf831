#include "WindowGeometry.h"

#include <gtest/gtest.h>

TEST(WindowGeometry, ContentSizeFromWorkArea) {
  struct Case {
    std::optional<ScreenFrame> workArea;
    int width;
    int height;
  };
  const Case cases[] = {
      {ScreenFrame{1024, 768}, 962, 721},   // 94 %, floored
      {ScreenFrame{2560, 1415}, 1220, 890}, // both caps
      {std::nullopt, 1220, 846},            // no monitor: 1440 x 900
      {ScreenFrame{1297, 946}, 1219, 889},  // just under both caps
      {ScreenFrame{1299, 947}, 1220, 890},  // just over them
      {ScreenFrame{800, 600}, 752, 564},    // below the usual minimum window size
  };
  for (const Case& c : cases) {
    const ContentSize size = windowContentSize(c.workArea);
    EXPECT_EQ(size.width, c.width) << (c.workArea ? c.workArea->width : -1);
    EXPECT_EQ(size.height, c.height) << (c.workArea ? c.workArea->height : -1);
  }
}

TEST(WindowGeometry, MinimumSizeNeverExceedsTheFirstSize) {
  struct Case {
    ContentSize first;
    int width;
    int height;
  };
  const Case cases[] = {
      {{1203, 752}, 820, 620},  // room enough: the usual minimum
      {{752, 564}, 752, 564},   // an 800 x 600 work area: the first size is the minimum
      {{962, 600}, 820, 600},   // each side on its own
      {{800, 700}, 800, 620},
  };
  for (const Case& c : cases) {
    const ContentSize minimum = minimumWindowSize(c.first);
    EXPECT_EQ(minimum.width, c.width) << c.first.width << "x" << c.first.height;
    EXPECT_EQ(minimum.height, c.height) << c.first.width << "x" << c.first.height;
  }
}
