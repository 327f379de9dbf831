/*
 * Turns a light or dark choice into GTK theme settings, using only the arguments passed in and no
 * shared state. themeNameIsDark is the base test: systemPrefersDark applies it to the theme in
 * effect, and lightThemeName uses it to learn whether there is an ending to cut.
 * themeCandidatesFor builds on both to list fallbacks, and textColourMeansDarkTheme judges the
 * colours a loaded theme really has.
 */
#include "Appearance.h"

#include <algorithm>
#include <cctype>

bool themeNameIsDark(std::string_view themeName) {
  constexpr std::string_view suffix = "dark";
  if (themeName.size() < suffix.size()) return false;
  const std::string_view tail = themeName.substr(themeName.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // The cast keeps bytes above 127, as in UTF-8 names, from reaching tolower as negative values,
    // for which it is undefined.
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  }
  return true;
}

bool systemPrefersDark(bool preferDarkSetting, const char* envTheme, std::string_view settingsTheme) {
  if (preferDarkSetting) return true;
  if (envTheme != nullptr && *envTheme != '\0') return themeNameIsDark(envTheme);
  return themeNameIsDark(settingsTheme);
}

bool appearanceIsDark(Appearance pinned, bool systemDark) {
  switch (pinned) {
    case Appearance::Light: return false;
    case Appearance::Dark: return true;
    case Appearance::System: break;
  }
  return systemDark;
}

std::string themeNameWithoutVariant(std::string_view gtkTheme) {
  const auto colon = gtkTheme.rfind(':');
  return std::string(colon == std::string_view::npos ? gtkTheme : gtkTheme.substr(0, colon));
}

std::string lightThemeName(std::string_view themeName) {
  if (!themeNameIsDark(themeName)) return std::string(themeName);
  // The 4 is the length of "dark", which the test above has found at the end. "Yaru_Dark" becomes
  // "Yaru_", then "Yaru"; one separator at most is dropped.
  std::string_view light = themeName.substr(0, themeName.size() - 4);
  if (!light.empty() && (light.back() == '-' || light.back() == '_' || light.back() == ':' || light.back() == ' ')) {
    light.remove_suffix(1);
  }
  return light.empty() ? std::string("Adwaita") : std::string(light);
}

ThemeSettings themeSettingsFor(bool dark, std::string_view desktopThemeName) {
  if (dark) return {std::string(desktopThemeName), true};
  return {lightThemeName(desktopThemeName), false};
}

std::vector<ThemeSettings> themeCandidatesFor(bool dark, std::string_view desktopThemeName) {
  std::vector<ThemeSettings> candidates{themeSettingsFor(dark, desktopThemeName)};
  // Repeats are skipped by name: dark with "Adwaita-dark" yields "Adwaita-dark" and "Adwaita", not
  // "Adwaita" twice.
  for (std::string name : {lightThemeName(desktopThemeName), std::string("Adwaita")}) {
    const bool known = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const ThemeSettings& c) { return c.themeName == name; });
    if (!known && !name.empty()) candidates.push_back({std::move(name), dark});
  }
  return candidates;
}

bool textColourMeansDarkTheme(double red, double green, double blue) {
  // The Rec. 709 luminance weights add up to 1, so the sum stays within 0..1. Pure green (0.7152)
  // counts as light, pure red (0.2126) does not.
  return 0.2126 * red + 0.7152 * green + 0.0722 * blue > 0.5;
}
