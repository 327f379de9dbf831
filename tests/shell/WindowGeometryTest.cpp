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
      {ScreenFrame{800, 600}, 752, 564},    // below the minimum window size: the minimum is GTK's to enforce
  };
  for (const Case& c : cases) {
    const ContentSize size = windowContentSize(c.workArea);
    EXPECT_EQ(size.width, c.width) << (c.workArea ? c.workArea->width : -1);
    EXPECT_EQ(size.height, c.height) << (c.workArea ? c.workArea->height : -1);
  }
}
