/*
 * Checks how theme names, the desktop's dark preference and GTK_THEME become a light or dark
 * choice, and how that choice becomes a list of theme settings to try. The tests hand literal
 * values to the functions and compare what comes back, so they share no state and can run in any
 * order.
 */
#include "Appearance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Appearance, DarkThemeNames) {
  EXPECT_TRUE(themeNameIsDark("Adwaita-dark"));
  EXPECT_TRUE(themeNameIsDark("Adwaita:dark"));
  EXPECT_TRUE(themeNameIsDark("Yaru-DARK"));
  EXPECT_FALSE(themeNameIsDark("Adwaita"));
  // The dark word counts as an ending only: this name merely starts with it and is light.
  EXPECT_FALSE(themeNameIsDark("Darkness-light"));
  EXPECT_FALSE(themeNameIsDark(""));
}

TEST(Appearance, SystemPreference) {
  EXPECT_TRUE(systemPrefersDark(true, nullptr, "Adwaita"));
  EXPECT_TRUE(systemPrefersDark(false, nullptr, "Adwaita-dark"));
  // GTK_THEME, when set, is the theme in effect.
  EXPECT_TRUE(systemPrefersDark(false, "Adwaita:dark", "Adwaita"));
  // A set GTK_THEME also wins when it is the light one. An empty value counts as unset, so in the
  // next case the desktop's name decides again.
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
  // Only ":dark" is a variant to strip; "-dark" belongs to the theme's own name.
  EXPECT_EQ(themeNameWithoutVariant("Adwaita:dark"), "Adwaita");
  EXPECT_EQ(themeNameWithoutVariant("Adwaita-dark"), "Adwaita-dark");
  // The light name drops the dark ending together with its separator, if there is one. "dark"
  // alone would leave nothing, so it becomes Adwaita.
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
    // Dark keeps the desktop's name as it is, even a light one, and relies on preferDark.
    EXPECT_EQ(dark.themeName, family.desktop);
    EXPECT_TRUE(dark.preferDark);
  }
}

TEST(Appearance, ThemeCandidatesEndInTheBuiltInTheme) {
  auto names = [](bool dark, const char* desktop) {
    std::vector<std::string> out;
    for (const ThemeSettings& c : themeCandidatesFor(dark, desktop)) {
      EXPECT_EQ(c.preferDark, dark) << desktop;
      out.push_back(c.themeName);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // "Adwaita-dark" may not be installed: the built-in Adwaita's dark variant follows.
  EXPECT_EQ(names(true, "Adwaita-dark"), (Names{"Adwaita-dark", "Adwaita"}));
  // The light form already is the built-in theme, so it is listed once.
  EXPECT_EQ(names(false, "Adwaita-dark"), (Names{"Adwaita"}));
  // Order of preference: the desktop's exact name, its light form, then Adwaita.
  EXPECT_EQ(names(true, "Yaru_Dark"), (Names{"Yaru_Dark", "Yaru", "Adwaita"}));
  EXPECT_EQ(names(false, "Yaru_Dark"), (Names{"Yaru", "Adwaita"}));
  EXPECT_EQ(names(true, "Adwaita"), (Names{"Adwaita"}));
  EXPECT_EQ(names(false, ""), (Names{"", "Adwaita"}));
  // Light text on a dark theme, dark text on a light one.
  EXPECT_TRUE(textColourMeansDarkTheme(0.93, 0.93, 0.93));
  EXPECT_FALSE(textColourMeansDarkTheme(0.18, 0.20, 0.21));
}
