#include "Appearance.h"

#include <cctype>

bool themeNameIsDark(std::string_view themeName) {
  constexpr std::string_view suffix = "dark";
  if (themeName.size() < suffix.size()) return false;
  const std::string_view tail = themeName.substr(themeName.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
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
