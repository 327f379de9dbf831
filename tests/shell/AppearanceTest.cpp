#include "Appearance.h"

#include <gtest/gtest.h>

TEST(Appearance, DarkThemeNames) {
  EXPECT_TRUE(themeNameIsDark("Adwaita-dark"));
  EXPECT_TRUE(themeNameIsDark("Adwaita:dark"));
  EXPECT_TRUE(themeNameIsDark("Yaru-DARK"));
  EXPECT_FALSE(themeNameIsDark("Adwaita"));
  EXPECT_FALSE(themeNameIsDark("Darkness-light"));
  EXPECT_FALSE(themeNameIsDark(""));
}

TEST(Appearance, SystemPreference) {
  EXPECT_TRUE(systemPrefersDark(true, nullptr, "Adwaita"));
  EXPECT_TRUE(systemPrefersDark(false, nullptr, "Adwaita-dark"));
  // GTK_THEME, when set, is the theme in effect.
  EXPECT_TRUE(systemPrefersDark(false, "Adwaita:dark", "Adwaita"));
  EXPECT_FALSE(systemPrefersDark(false, "Adwaita", "Adwaita-dark"));
  EXPECT_TRUE(systemPrefersDark(false, "", "Adwaita-dark"));
}

TEST(Appearance, PinnedAppearanceWinsOverSystem) {
  for (bool systemDark : {false, true}) {
    EXPECT_FALSE(appearanceIsDark(Appearance::Light, systemDark));
    EXPECT_TRUE(appearanceIsDark(Appearance::Dark, systemDark));
    EXPECT_EQ(appearanceIsDark(Appearance::System, systemDark), systemDark);
  }
  EXPECT_EQ(backgroundColour(true).red, 9);
  EXPECT_EQ(backgroundColour(true).blue, 11);
  EXPECT_EQ(backgroundColour(false).green, 245);
  EXPECT_EQ(backgroundColour(false).blue, 247);
}
