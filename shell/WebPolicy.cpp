#include "WebPolicy.h"

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char toAsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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
