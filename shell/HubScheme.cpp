#include "HubScheme.h"

#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "HubSecret.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPageOrigin = "ombrel://hub";
// Connecting and checking the connection; then the answer's head, which the
// hub sends once its work is done (an engine command takes up to about 10 s,
// a test tone up to 13 s).
constexpr std::chrono::seconds kConnectWait{5};
constexpr std::chrono::seconds kHeadWait{60};
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr gsize kMaxBody = 1024 * 1024;
// Request headers of the page that the hub may use; everything else (its
// Origin, Referer, cookies, fetch metadata) stays behind.
constexpr const char* kForwardedRequestHeaders[] = {"Content-Type", "Accept", "Accept-Language", "Last-Event-ID"};
// Answer headers handed to WebKit besides the status and the type.
constexpr const char* kForwardedResponseHeaders[] = {"Cache-Control", "Content-Disposition", "Content-Language"};

struct SchemeState {
  std::uint16_t port;
  HubSchemeHooks hooks;
};

struct Exchange {
  WebKitURISchemeRequest* request = nullptr;  // strong reference
  SchemeState* state = nullptr;
  std::uint16_t port = 0;
  std::string requestText;
  bool isDocument = false;
  bool headOnly = false;
  // Filled in by the worker.
  OwnHubConnection connection;
  std::string head;  // the answer's head, up to and with its blank line
  bool failed = false;
  ~Exchange() {
    if (request != nullptr) g_object_unref(request);
  }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads the answer's head and nothing after it: the body stays in the socket
// for WebKit to read as it comes. Bytes are looked at first (MSG_PEEK) and
// taken only up to the head's end.
bool readHead(int fd, std::string& head, Clock::time_point deadline) {
  char buffer[8192];
  while (head.size() < kMaxHead) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t peeked = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (peeked <= 0) return false;
    // The head's end may straddle what was taken before and what is new.
    const std::size_t before = head.size();
    const std::size_t from = before >= 3 ? before - 3 : 0;
    const std::string window = head.substr(from) + std::string(buffer, static_cast<std::size_t>(peeked));
    const auto end = window.find("\r\n\r\n");
    std::size_t take = static_cast<std::size_t>(peeked);
    if (end != std::string::npos) take = from + end + 4 - before;
    const ssize_t taken = ::recv(fd, buffer, take, 0);
    if (taken != static_cast<ssize_t>(take)) return false;
    head.append(buffer, take);
    if (end != std::string::npos) return true;
  }
  return false;
}

void runExchange(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* exchange = static_cast<Exchange*>(data);
  exchange->connection = connectToOwnHub(exchange->port, Clock::now() + kConnectWait);
  const int fd = exchange->connection.socket.fd();
  exchange->failed = !exchange->connection.socket ||
                     !sendBefore(fd, exchange->requestText, Clock::now() + kConnectWait) ||
                     !readHead(fd, exchange->head, Clock::now() + kHeadWait);
  g_task_return_boolean(task, TRUE);
}

void finishWithPage(WebKitURISchemeRequest* request, int status, const std::string& html) {
  GBytes* bytes = g_bytes_new(html.data(), html.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(html.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finishWithError(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The status line and the header fields of a head; false when it is no HTTP
// answer.
bool parseHead(const std::string& head, int& status, std::string& reason,
               std::vector<std::pair<std::string, std::string>>& fields) {
  const auto lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return false;
  status = std::atoi(statusLine.c_str() + 9);
  if (status < 100 || status > 599) return false;
  reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
  for (std::size_t line = lineEnd + 2; line < head.size();) {
    const auto end = head.find("\r\n", line);
    if (end == std::string::npos || end == line) break;
    const std::string field = head.substr(line, end - line);
    const auto colon = field.find(':');
    if (colon != std::string::npos) {
      std::string value = field.substr(colon + 1);
      const auto first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? "" : value.substr(first);
      fields.emplace_back(field.substr(0, colon), value);
    }
    line = end + 2;
  }
  return true;
}

void exchangeDone(GObject*, GAsyncResult*, gpointer data) {
  std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(data));
  WebKitURISchemeRequest* request = exchange->request;

  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  if (exchange->failed || !parseHead(exchange->head, status, reason, fields)) {
    if (exchange->isDocument) {
      OwnHubConnection& connection = exchange->connection;
      if (connection.failure == OwnHubConnection::Failure::none) {
        connection.failure = OwnHubConnection::Failure::unreachable;  // it answered no HTTP
      }
      finishWithPage(request, 503, exchange->state->hooks.failurePage(connection));
    } else {
      finishWithError(request, "the hub did not answer");
    }
    return;
  }

  gint64 length = -1;
  std::string contentType = "application/octet-stream";
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : fields) {
    if (equalsIgnoringCase(name, "Content-Length")) {
      length = std::strtoll(value.c_str(), nullptr, 10);
    } else if (equalsIgnoringCase(name, "Content-Type")) {
      contentType = value;
    } else {
      for (const char* forwarded : kForwardedResponseHeaders) {
        if (equalsIgnoringCase(name, forwarded)) soup_message_headers_append(headers, forwarded, value.c_str());
      }
    }
  }
  if (exchange->headOnly) length = -1;
  // The hub answers a request of HTTP/1.0 without chunks and closes the
  // connection after the body: the rest of the socket is the body.
  GInputStream* body = g_unix_input_stream_new(exchange->connection.socket.fd(), TRUE);
  exchange->connection.socket.release();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.empty() ? nullptr : reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

// True when the hub reads `path` (as the page's URI gives it, still
// percent-encoded) as this very path. A URL parser of the hub's takes a path
// beginning "//" or holding a backslash for an address of another host whose
// path follows ("//x/api/status" is /api/status there), and resolves dot
// segments, also percent-encoded ones: the gate below judges the path, so it
// must be the one the hub routes by.
bool hubReadsPathAsIs(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//") || path.find('\\') != std::string_view::npos) return false;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string segment;
    for (std::size_t at = start; at < end; ++at) {
      if (path.substr(at, 3) == "%2e" || path.substr(at, 3) == "%2E") {
        segment += '.';
        at += 2;
      } else {
        segment += path[at];
      }
    }
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The origin of an absolute URI in lower case ("scheme://host[:port]"), or
// empty.
std::string originOf(const char* uri) {
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin = g_uri_get_scheme(parsed);
  if (const char* host = g_uri_get_host(parsed)) origin += std::string("://") + host;
  if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  g_uri_unref(parsed);
  for (char& c : origin) c = g_ascii_tolower(c);
  return origin;
}

bool readBody(WebKitURISchemeRequest* request, std::string& body) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream == nullptr) return true;
  bool ok = true;
  char buffer[16384];
  for (;;) {
    gsize read = 0;
    if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &read, nullptr, nullptr)) {
      ok = false;
      break;
    }
    body.append(buffer, read);
    if (body.size() > kMaxBody) {
      ok = false;
      break;
    }
    if (read < sizeof buffer) break;
  }
  g_object_unref(stream);
  return ok;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<SchemeState*>(data);
  const char* methodText = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = methodText != nullptr ? methodText : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) {
    finishWithError(request, "not an address of the hub");
    return;
  }
  std::string target = g_uri_get_path(parsed);
  if (target.empty()) target = "/";
  const bool plainPath = hubReadsPathAsIs(target);
  const bool api = target.starts_with("/api/");
  if (const char* query = g_uri_get_query(parsed)) target += std::string("?") + query;
  g_uri_unref(parsed);
  if (!plainPath) {
    finishWithError(request, "not an address of the hub");
    return;
  }

  // Only the hub's own page drives the hub: a request of another origin
  // (a page the window went on to, or a frame in it) gets the hub's files
  // but never the secret.
  SoupMessageHeaders* pageHeaders = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = pageHeaders != nullptr ? soup_message_headers_get_one(pageHeaders, "Origin") : nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const bool fromPage = view != nullptr && originOf(webkit_web_view_get_uri(view)) == kPageOrigin &&
                        (origin == nullptr || originOf(origin) == kPageOrigin);

  std::string body;
  if (!readBody(request, body)) {
    finishWithError(request, "the request's body could not be read");
    return;
  }
  if (method.find_first_of(" \t\r\n") != std::string::npos || target.find_first_of(" \t\r\n") != std::string::npos) {
    finishWithError(request, "not a request the hub takes");
    return;
  }
  std::string text = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(state->port) + "\r\n";
  // The hub's files are the same for everyone; with the secret their
  // connections count as the page's, which floods of anonymous ones never
  // push out.
  if (!api || fromPage) {
    if (auto secret = state->hooks.secret()) {
      text += "Cookie: " + std::string(kHubSecretCookie) + "=" + *secret + "\r\n";
    }
  }
  if (pageHeaders != nullptr) {
    for (const char* name : kForwardedRequestHeaders) {
      if (const char* value = soup_message_headers_get_one(pageHeaders, name)) {
        if (std::strpbrk(value, "\r\n") == nullptr) text += std::string(name) + ": " + value + "\r\n";
      }
    }
  }
  if (!body.empty() || method == "POST" || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;

  auto* exchange = new Exchange;
  exchange->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  exchange->state = state;
  exchange->port = state->port;
  exchange->requestText = std::move(text);
  exchange->isDocument = method == "GET" && target == "/";
  exchange->headOnly = method == "HEAD";
  // The callback owns the exchange; the worker only borrows it.
  GTask* task = g_task_new(nullptr, nullptr, exchangeDone, exchange);
  g_task_set_task_data(task, exchange, nullptr);
  g_task_run_in_thread(task, runExchange);
  g_object_unref(task);
}

// Runs in the page's main frame before its own scripts; does nothing on
// pages of other origins. The click is taken in the capture phase, so the
// page's own handlers see a link that does what it always did.
constexpr const char* kDownloadLinkScript = R"js((() => {
  if (location.protocol !== 'ombrel:') return;
  document.addEventListener('click', (event) => {
    const link = event.target && event.target.closest ? event.target.closest('a[download]') : null;
    if (!link || !link.href) return;
    const url = new URL(link.href, location.href);
    if (url.protocol !== 'ombrel:') return;
    event.preventDefault();
    const name = link.getAttribute('download') || url.pathname.split('/').pop();
    fetch(url.href, { cache: 'no-store' })
      .then((response) => response.ok ? response.blob() : Promise.reject(new Error(String(response.status))))
      .then((blob) => {
        const save = document.createElement('a');
        save.href = URL.createObjectURL(blob);
        save.download = name;
        save.style.display = 'none';
        document.documentElement.appendChild(save);
        save.click();
        save.remove();
        setTimeout(() => URL.revokeObjectURL(save.href), 60000);
      })
      .catch((error) => console.error('download of ' + url.href + ' failed: ' + error.message));
  }, true);
})();)js";

}  // namespace

void addHubPageScripts(WebKitUserContentManager* contentManager) {
  WebKitUserScript* script =
      webkit_user_script_new(kDownloadLinkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contentManager, script);
  webkit_user_script_unref(script);
}

void registerHubScheme(WebKitWebContext* context, std::uint16_t port, HubSchemeHooks hooks) {
  // Lives as long as the context, which is the process's.
  auto* state = new SchemeState{port, std::move(hooks)};
  webkit_web_context_register_uri_scheme(context, kHubScheme, onSchemeRequest, state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kHubScheme);
}
