#pragma once
// The window's appearance: pinned by the page to light or dark, or following
// the system. On this platform "the system is dark" means the desktop asks
// GTK for a dark theme: either gtk-application-prefer-dark-theme is set, or
// the theme in effect (GTK_THEME when set, else gtk-theme-name) names a dark
// variant, i.e. its name ends in "dark" ("Adwaita-dark", "Adwaita:dark").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Appearance {
  System,  // no appearance of its own: follow the desktop
  Light,
  Dark,
};

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

inline constexpr Rgb kLightBackground{245, 245, 247};
inline constexpr Rgb kDarkBackground{9, 9, 11};

// True when a GTK theme name denotes a dark theme (case-insensitive suffix "dark").
bool themeNameIsDark(std::string_view themeName);

// The desktop's preference from the values GTK exposes. `envTheme` is the
// GTK_THEME variable (null or empty when unset); it overrides `settingsTheme`.
bool systemPrefersDark(bool preferDarkSetting, const char* envTheme, std::string_view settingsTheme);

bool appearanceIsDark(Appearance pinned, bool systemDark);

// The theme name of GTK_THEME's "NAME:VARIANT" form (the whole text when it
// names no variant).
std::string themeNameWithoutVariant(std::string_view gtkTheme);

// The light theme of a theme's family: the name without its "dark" ending and
// the separator before it ("Adwaita-dark", "Yaru_Dark", "ArcDark" give
// "Adwaita", "Yaru", "Arc"); a name that does not say dark is its own light
// theme; a name that is nothing but "dark" gives GTK's default, "Adwaita".
std::string lightThemeName(std::string_view themeName);

// What GTK's settings must say for the window to look light or dark on a
// desktop whose theme is `desktopThemeName`: the theme to load and its dark
// preference (which also darkens the decorations and is the web view's
// prefers-color-scheme). Dark keeps the desktop's theme and asks for its dark
// variant; light loads the family's light theme without it.
struct ThemeSettings {
  std::string themeName;
  bool preferDark;
};
ThemeSettings themeSettingsFor(bool dark, std::string_view desktopThemeName);

// The settings to try, in order, for a light or dark window: first
// themeSettingsFor's, then the family's light theme with the wanted variant,
// then GTK's built-in Adwaita, whose light and dark variants are always
// there. A theme name GTK cannot find (a dark theme whose package is not
// installed) makes GTK load its light default whatever the name says, so the
// caller keeps the first candidate whose loaded colours match.
std::vector<ThemeSettings> themeCandidatesFor(bool dark, std::string_view desktopThemeName);

// True when a theme's text colour (components 0..1) is light, i.e. the theme
// that GTK loaded is a dark one.
bool textColourMeansDarkTheme(double red, double green, double blue);

inline Rgb backgroundColour(bool dark) { return dark ? kDarkBackground : kLightBackground; }
