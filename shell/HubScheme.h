#pragma once
// The hub's page in the window comes through a URI scheme of the shell's own,
// never from http://127.0.0.1:8444 directly: WebKit's own connections to the
// port cannot be checked one by one, and whoever listens there at the moment
// of a connection would receive what the page sends and have its answer
// shown in the trusted window.
//
// Every request of the page ("ombrel://hub/<path>") is passed on by the shell
// over a connection of its own to the hub's port, and only after the socket
// that accepted that very connection was found to be this user's
// (connectToOwnHub). The shell adds the session's secret in a Cookie header
// there: to requests for /api only while the window shows the hub's own page
// and the request does not come from another origin, to the hub's files
// always. The web view holds no cookie of the hub. Answers are streamed back
// as they come (the level meter's event stream included).
//
// Threading: WebKit asks on the main thread; the connection, its check and
// the wait for the answer's head run on a worker thread; the answer is handed
// to WebKit on the main thread, its body read by WebKit from the socket.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "HubHttp.h"

inline constexpr const char* kHubScheme = "ombrel";
// The page's address in the window; its origin is "ombrel://hub".
inline constexpr const char* kHubSchemePageURL = "ombrel://hub/";

struct HubSchemeHooks {
  // The secret to add to /api requests, asked on the main thread for each
  // request; none when it is not known (the hub then refuses, and its page
  // says so).
  std::function<std::optional<std::string>()> secret;
  // The page shown instead of the hub's when the document itself cannot be
  // fetched: the port is not reachable, or not this user's. Main thread.
  std::function<std::string(const OwnHubConnection&)> failurePage;
};

// Adds to the page's content manager what the scheme needs in the page: a
// link with the download attribute to a file of the hub is fetched by the
// page (through the scheme) and saved from a blob, as WebKit's downloads
// cannot load the shell's scheme themselves.
void addHubPageScripts(WebKitUserContentManager* contentManager);

// Registers the scheme on `context` (once per process) for the hub on
// 127.0.0.1:`port`, as a CORS-enabled scheme so that the page's fetches and
// event streams reach it.
void registerHubScheme(WebKitWebContext* context, std::uint16_t port, HubSchemeHooks hooks);
