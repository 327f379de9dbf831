#include "WebPolicy.h"

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char toAsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The engine's fallback name: the text after the last '/', or the whole URL
// when there is none, with ':' (not allowed in its file names) as '_'.
std::string lastSegmentAsFileName(std::string_view url) {
  const auto slash = url.rfind('/');
  std::string segment(slash == std::string_view::npos ? url : url.substr(slash + 1));
  for (char& c : segment) {
    if (c == ':') c = '_';
  }
  return segment;
}

// True when `name` is `stem`, or `stem` followed by an extension the engine
// appended from the MIME type.
bool isStemWithOptionalExtension(std::string_view name, std::string_view stem) {
  if (stem.empty() || name.substr(0, stem.size()) != stem) return false;
  if (name.size() == stem.size()) return true;
  const std::string_view extension = name.substr(stem.size());
  if (extension.size() < 2 || extension[0] != '.') return false;
  for (char c : extension.substr(1)) {
    if (!isAsciiAlpha(c) && !isAsciiDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> urlScheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(url[0])) {
    return std::nullopt;
  }
  std::string scheme;
  scheme.reserve(colon);
  for (char c : url.substr(0, colon)) {
    if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    scheme.push_back(toAsciiLower(c));
  }
  return scheme;
}

bool trustsServerCertificateForHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost";
}

NavigationPolicy decideNavigationPolicy(bool shouldPerformDownload, std::optional<std::string_view> url) {
  if (shouldPerformDownload) {
    return NavigationPolicy::download;
  }
  if (!url) {
    return NavigationPolicy::allow;
  }
  const auto scheme = urlScheme(*url);
  if (!scheme) {
    return NavigationPolicy::allow;
  }
  return *scheme == "data" ? NavigationPolicy::download : NavigationPolicy::allow;
}

bool shouldOpenNewWindowInBrowser(std::optional<std::string_view> url) {
  if (!url) {
    return false;
  }
  const auto scheme = urlScheme(*url);
  return scheme && (*scheme == "http" || *scheme == "https");
}

std::string defaultDownloadName(std::string_view suggestedFileName) {
  return suggestedFileName.empty() ? std::string(kDefaultDownloadFileName) : std::string(suggestedFileName);
}

std::string pageSuggestedFileName(std::string_view downloadUrl, std::string_view engineSuggestion) {
  const auto scheme = urlScheme(downloadUrl);
  if (!scheme || *scheme != "data") {
    return std::string(engineSuggestion);
  }
  if (isStemWithOptionalExtension(engineSuggestion, lastSegmentAsFileName(downloadUrl)) ||
      isStemWithOptionalExtension(engineSuggestion, lastSegmentAsFileName(percentDecoded(downloadUrl)))) {
    return {};
  }
  return std::string(engineSuggestion);
}

Appearance appearanceForThemeMessage(std::string_view body) {
  if (body == "light") return Appearance::Light;
  if (body == "dark") return Appearance::Dark;
  return Appearance::System;
}
