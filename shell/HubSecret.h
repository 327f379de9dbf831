#pragma once
// The hub's session secret: what every request to the hub's /api must carry,
// so that no web page and no other user can drive the desktop through it.
//
// The shell makes a fresh secret for each hub it starts and hands it over in
// the hub's environment; a hub started any other way makes its own. Either
// way the hub writes it to `kHubSecretFileName` in its data directory (mode
// 0600), where the shell reads it when it uses a hub of its own user that was
// already running. The page never holds it: the shell's scheme (HubScheme.h)
// adds it, as the cookie `kHubSecretCookie`, to the page's requests that it
// passes on to the hub over checked connections.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kHubSecretCookie = "ombrel_hub_session";
inline constexpr std::string_view kHubSecretFileName = "hub-secret";
inline constexpr std::string_view kHubSecretVariable = "ORVANE_HUB_SECRET";

// 64 lower-case hexadecimal digits from the kernel's random source; none if
// that source fails.
std::optional<std::string> makeHubSecret();

// 32 to 128 lower-case hexadecimal digits: what the hub accepts.
bool isWellFormedHubSecret(std::string_view text);

// The secret in `dataDir`/hub-secret, when that is a regular file (not a
// link) of the current user that no one else may read or write, holding a
// well-formed secret and at most a line end after it. Otherwise none.
std::optional<std::string> readHubSecret(const std::filesystem::path& dataDir);
