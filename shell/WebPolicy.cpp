/*
 * Answers the shell's questions about URLs, hosts, download names and theme messages from the
 * arguments alone; only downloadStartFolder also looks at the file system. Most URL decisions
 * start from urlScheme, which gives a lower-case scheme or none. For a data: download,
 * pageSuggestedFileName first discards a name the engine made from the URL, and
 * defaultDownloadName turns an empty suggestion into a name with an extension chosen by media
 * type.
 */
#include "WebPolicy.h"

#include <algorithm>
#include <filesystem>
#include <utility>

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
    // Both hex digits must lie inside the text. A '%' without two valid digits is copied as it
    // stands, so "%4" and "%zz" stay unchanged while "%41" becomes "A".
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

// The text after the last '/', or the whole URL when there is none: what the
// engine makes a name from when the page gave none.
std::string_view lastSegment(std::string_view url) {
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for anything that is
// not a valid lead byte, so malformed text still advances byte by byte).
std::size_t utf8Length(unsigned char lead) {
  // Continuation bytes and the leads 0xC0, 0xC1 and 0xF5 upwards all count as 1.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// True when `name` is `segment` character for character, except that the
// engine may have put '_' in place of any character it does not allow in a
// file name (':', '/', '"', '<', '>', '?', '*', '|', '\\', ...).
bool isSegmentWithReplacements(std::string_view name, std::string_view segment) {
  // Walks both texts together, since one '_' in the name can stand for several bytes of the
  // segment: "a_b" matches "a:b", and also "aéb", where the name moves on by one byte and the
  // segment by two. Both must end together.
  if (segment.empty()) return false;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < name.size() && j < segment.size()) {
    // Clamped so that a sequence cut off at the end of the segment cannot carry j past it.
    const std::size_t length = std::min(utf8Length(static_cast<unsigned char>(segment[j])), segment.size() - j);
    if (name[i] == '_') {
      i += 1;
    } else if (name.substr(i, length) == segment.substr(j, length)) {
      i += length;
    } else {
      return false;
    }
    j += length;
  }
  return i == name.size() && j == segment.size();
}

// True when `name` is made from `segment` as above, alone or followed by an
// extension the engine appended from the MIME type.
bool isMadeFromSegment(std::string_view name, std::string_view segment) {
  if (isSegmentWithReplacements(name, segment)) return true;
  const auto dot = name.rfind('.');
  // The extension must be non-empty ASCII letters and digits. For "a_b.png" and the segment "a?b",
  // ".png" is dropped and "a_b" is matched again.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (char c : name.substr(dot + 1)) {
    if (!isAsciiAlpha(c) && !isAsciiDigit(c)) return false;
  }
  return isSegmentWithReplacements(name.substr(0, dot), segment);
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

// An exact, case-sensitive comparison of the host text alone, without a port.
bool trustsServerCertificateForHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost";
}

// The download flag wins over the URL. A missing URL or one without a scheme is allowed.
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

std::optional<std::string> hubSchemeAddressFor(std::string_view url, std::uint16_t hubPort) {
  if (urlScheme(url) != "http") return std::nullopt;
  // The scheme is known to be "http", so 5 skips it and its colon.
  std::string_view rest = url.substr(5);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, authorityEnd));
  for (char& c : authority) c = toAsciiLower(c);
  const std::string port = ":" + std::to_string(hubPort);
  // The port must be written out, and the whole authority must match, so user info before the host
  // is refused too.
  if (authority != "127.0.0.1" + port && authority != "localhost" + port) return std::nullopt;
  std::string tail(authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd));
  if (tail.empty() || tail[0] != '/') tail.insert(0, "/");
  return "ombrel://hub" + tail;
}

bool shouldOpenNewWindowInBrowser(std::optional<std::string_view> url) {
  if (!url) {
    return false;
  }
  const auto scheme = urlScheme(*url);
  return scheme && (*scheme == "http" || *scheme == "https");
}

// "data:IMAGE/PNG;base64,AA" gives "image/png"; parameters are dropped. Without a comma,
// everything after the scheme is taken as the header.
std::optional<std::string> dataUrlMediaType(std::string_view url) {
  const auto scheme = urlScheme(url);
  if (!scheme || *scheme != "data") return std::nullopt;
  std::string_view header = url.substr(url.find(':') + 1);
  header = header.substr(0, header.find(','));
  header = header.substr(0, header.find(';'));
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  if (header.empty()) return std::string("text/plain");
  std::string type;
  type.reserve(header.size());
  for (char c : header) type.push_back(toAsciiLower(c));
  return type;
}

// Expects a lower-case type without parameters, as dataUrlMediaType returns it; a type outside the
// table gets ".png".
std::string_view extensionForMediaType(std::string_view mediaType) {
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"image/png", ".png"},        {"image/jpeg", ".jpg"},       {"image/gif", ".gif"},
      {"image/webp", ".webp"},      {"image/svg+xml", ".svg"},    {"image/bmp", ".bmp"},
      {"application/json", ".json"}, {"text/plain", ".txt"},      {"text/csv", ".csv"},
      {"application/pdf", ".pdf"},  {"text/html", ".html"},      {"text/markdown", ".md"},
      {"audio/wav", ".wav"},        {"audio/x-wav", ".wav"},     {"audio/mpeg", ".mp3"},
  };
  for (const auto& [type, extension] : kExtensions) {
    if (type == mediaType) return extension;
  }
  return ".png";
}

std::string defaultDownloadName(std::string_view suggestedFileName, std::string_view downloadUrl) {
  if (!suggestedFileName.empty()) return std::string(suggestedFileName);
  if (const auto type = dataUrlMediaType(downloadUrl)) {
    return std::string(kDefaultDownloadStem) + std::string(extensionForMediaType(*type));
  }
  return std::string(kDefaultDownloadFileName);
}

// Takes the first of the two folders that is non-empty and exists. The error code makes a failed
// lookup count as no directory instead of throwing, and homeFolder is returned unchecked.
std::string downloadStartFolder(std::string_view lastFolder, std::string_view userDownloadsFolder,
                                std::string_view homeFolder) {
  for (std::string_view folder : {lastFolder, userDownloadsFolder}) {
    std::error_code ec;
    if (!folder.empty() && std::filesystem::is_directory(std::filesystem::path(folder), ec)) {
      return std::string(folder);
    }
  }
  return std::string(homeFolder);
}

// For "data:text/plain,hello" the last segment is "plain,hello", so a suggestion of
// "plain,hello.txt" gives an empty result. A name that does not match, such as "notes.txt", is
// kept.
std::string pageSuggestedFileName(std::string_view downloadUrl, std::string_view engineSuggestion) {
  const auto scheme = urlScheme(downloadUrl);
  if (!scheme || *scheme != "data") {
    return std::string(engineSuggestion);
  }
  // The engine names the file after the URL's path, which ends at a '?' or a
  // '#' in the payload; the whole text is tried too.
  const std::string_view path = downloadUrl.substr(0, downloadUrl.find_first_of("?#"));
  for (std::string_view text : {path, downloadUrl}) {
    // lastSegment returns a view into the temporary decoded string, which lives only until this
    // condition has been evaluated.
    if (isMadeFromSegment(engineSuggestion, lastSegment(text)) ||
        isMadeFromSegment(engineSuggestion, lastSegment(percentDecoded(text)))) {
      return {};
    }
  }
  return std::string(engineSuggestion);
}

// Matches exactly; other text, including an empty string or "Dark", selects System.
Appearance appearanceForThemeMessage(std::string_view body) {
  if (body == "light") return Appearance::Light;
  if (body == "dark") return Appearance::Dark;
  return Appearance::System;
}
