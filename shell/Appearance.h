#pragma once
// The window's appearance: pinned by the page to light or dark, or following
// the system. On this platform "the system is dark" means the desktop asks
// GTK for a dark theme: either gtk-application-prefer-dark-theme is set, or
// the theme in effect (GTK_THEME when set, else gtk-theme-name) names a dark
// variant, i.e. its name ends in "dark" ("Adwaita-dark", "Adwaita:dark").
#include <cstdint>
#include <string_view>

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

inline Rgb backgroundColour(bool dark) { return dark ? kDarkBackground : kLightBackground; }
