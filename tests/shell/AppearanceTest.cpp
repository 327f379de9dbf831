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

TEST(Appearance, ThemeSettingsForEachAppearance) {
  EXPECT_EQ(themeNameWithoutVariant("Adwaita:dark"), "Adwaita");
  EXPECT_EQ(themeNameWithoutVariant("Adwaita-dark"), "Adwaita-dark");
  const struct {
    const char* desktop;
    const char* light;
  } families[] = {
      {"Adwaita", "Adwaita"},  {"Adwaita-dark", "Adwaita"}, {"Yaru_Dark", "Yaru"}, {"ArcDark", "Arc"},
      {"Darkness-light", "Darkness-light"}, {"dark", "Adwaita"},
  };
  for (const auto& family : families) {
    EXPECT_EQ(lightThemeName(family.desktop), family.light) << family.desktop;
    const ThemeSettings light = themeSettingsFor(false, family.desktop);
    EXPECT_EQ(light.themeName, family.light) << family.desktop;
    EXPECT_FALSE(light.preferDark);
    const ThemeSettings dark = themeSettingsFor(true, family.desktop);
    EXPECT_EQ(dark.themeName, family.desktop);
    EXPECT_TRUE(dark.preferDark);
  }
}
