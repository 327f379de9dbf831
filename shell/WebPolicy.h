// Decisions of the web view's delegate that need no display: which server
// certificates are trusted, which navigations become downloads, which
// new-window requests reach the default browser, and the name a save dialog
// starts with. The GTK layer (LocalTrustWebDelegate, Downloads) asks these and
// only carries out the answer, so every rule here is testable headless.
#pragma once

#include "Appearance.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Values match the platform's navigation action policies; cancel is never
// answered by this shell but keeps the numbering honest.
enum class NavigationPolicy { cancel = 0, allow = 1, download = 2 };

// The scheme of an absolute URL in lower case, or none when the text does not
// start with a syntactically valid scheme followed by ':' (RFC 3986:
// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )).
std::optional<std::string> urlScheme(std::string_view url);

// True only for the two host texts whose certificates are accepted unchecked,
// compared exactly and case-sensitively. Other loopback addresses, the IPv6
// loopback and the machine's own name keep the normal certificate checks.
bool trustsServerCertificateForHost(std::string_view host);

// Navigation action policy. `shouldPerformDownload` is the engine's own verdict
// (a link with the download attribute); `url` is the request's URL, if any.
// Downloads: that verdict, and any "data" URL whatever its letter case.
// Everything else stays in the web view.
NavigationPolicy decideNavigationPolicy(bool shouldPerformDownload, std::optional<std::string_view> url);

// The address in the shell's own scheme for a navigation to the hub's page
// over plain HTTP ("http://127.0.0.1:8444/..." or "http://localhost:8444/...",
// scheme and host in any letter case): "ombrel://hub" followed by the same
// path, query and fragment. None for every other URL. The window never loads
// the hub's port directly: whoever listens there would be shown.
std::optional<std::string> hubSchemeAddressFor(std::string_view url, std::uint16_t hubPort);

// New-window request: true when the URL is to be handed to the default
// browser ("http" and "https" in any letter case). No second web view is made
// in any case.
bool shouldOpenNewWindowInBrowser(std::optional<std::string_view> url);

inline constexpr std::string_view kDefaultDownloadStem = "kalvun-export";
inline constexpr std::string_view kDefaultDownloadFileName = "kalvun-export.png";

// The media type of a data URL, "type/subtype" in lower case without its
// parameters; "text/plain" when the URL names none (RFC 2397). None for any
// other URL.
std::optional<std::string> dataUrlMediaType(std::string_view url);

// The file name extension for a media type, with its dot: ".png" for PNG and
// for every type not in the table.
std::string_view extensionForMediaType(std::string_view mediaType);

// The name the save dialog starts with: the suggestion when it has at least
// one character; otherwise "kalvun-export" with the extension of the
// download's media type when it is a data URL, else kDefaultDownloadFileName.
std::string defaultDownloadName(std::string_view suggestedFileName, std::string_view downloadUrl = {});

// The folder the save dialog starts in: the folder of the last save in this
// run while it still exists, else the user's downloads folder (XDG) when it
// exists, else the home folder. Empty paths count as none.
std::string downloadStartFolder(std::string_view lastFolder, std::string_view userDownloadsFolder,
                                std::string_view homeFolder);

// The file name the engine suggests for a download made from a data URL
// without a name of its own is invented from the URL's payload: its last
// path-like segment (raw or percent-decoded), with '_' in place of every
// character not allowed in a file name and possibly an extension for the
// MIME type ("png;base64,iVBORw0KGgo=.png", "_.svg", "json,{_x__1}.json").
// Such a name is not one the page chose, so it counts as no suggestion: the
// empty string is returned and the save dialog starts from
// kDefaultDownloadFileName. A name the page gave (download attribute) or any
// suggestion for another scheme is returned unchanged.
std::string pageSuggestedFileName(std::string_view downloadUrl, std::string_view engineSuggestion);

// The appearance a theme message asks for: "light" and "dark" (exactly, case
// matters) pin it, any other text lets the window follow the system.
Appearance appearanceForThemeMessage(std::string_view body);
