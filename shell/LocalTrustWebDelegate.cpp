#include "LocalTrustWebDelegate.h"

#include <gtk/gtk.h>

#include <optional>
#include <string_view>

#include "WebPolicy.h"

namespace {

constexpr const char* kDialogMessageText = "Ombrel";
constexpr std::uint16_t kHubPort = 8444;
// Response codes of the dialogs' buttons, numbered like the platform alert's
// first and second buttons.
constexpr int kFirstButtonResponse = 1000;
constexpr int kSecondButtonResponse = 1001;

std::optional<std::string_view> requestUri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return std::nullopt;
  return std::string_view(uri);
}

// The host text of an absolute URI as the network layer sees it (IPv6
// addresses without brackets), or empty when it has none.
std::string uriHost(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  const char* host = g_uri_get_host(parsed);
  std::string text = host ? host : "";
  g_uri_unref(parsed);
  return text;
}

LocalTrustWebDelegate* delegateFrom(gpointer self) { return static_cast<LocalTrustWebDelegate*>(self); }
using AliveToken = std::weak_ptr<LocalTrustWebDelegate*>;

GtkWindow* toplevelWindow(WebKitWebView* webView) {
  if (webView == nullptr) return nullptr;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(webView));
  return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

// One alert or confirm dialog in flight: the engine's dialog is held until
// the user answers, then closed exactly once.
struct PendingScriptDialog {
  WebKitScriptDialog* scriptDialog;  // strong reference
  bool isConfirm;
};

void onScriptDialogResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingScriptDialog*>(data);
  if (pending->isConfirm) {
    webkit_script_dialog_confirm_set_confirmed(pending->scriptDialog, response == kFirstButtonResponse);
  }
  webkit_script_dialog_close(pending->scriptDialog);
  webkit_script_dialog_unref(pending->scriptDialog);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

LocalTrustWebDelegate::LocalTrustWebDelegate() : alive_(std::make_shared<LocalTrustWebDelegate*>(this)) {}

LocalTrustWebDelegate::~LocalTrustWebDelegate() {
  if (webView_ != nullptr) {
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_object_remove_weak_pointer(G_OBJECT(webView_), reinterpret_cast<gpointer*>(&webView_));
  }
  if (webContext_ != nullptr) {
    g_signal_handlers_disconnect_by_data(webContext_, this);
    g_object_unref(webContext_);
  }
  for (auto& [identity, entry] : activeDownloads) {
    g_signal_handlers_disconnect_by_data(entry.download, this);
    g_object_unref(entry.download);
  }
  for (auto& trusted : trustedCertificates_) g_object_unref(trusted.certificate);
}

void LocalTrustWebDelegate::install(WebKitWebView* webView) {
  webView_ = webView;
  g_object_add_weak_pointer(G_OBJECT(webView_), reinterpret_cast<gpointer*>(&webView_));
  webContext_ = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(webView)));

  g_signal_connect(webView, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(webView, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(webView, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(webView, "authenticate", G_CALLBACK(onAuthenticate), this);
  g_signal_connect(webView, "load-failed-with-tls-errors", G_CALLBACK(onLoadFailedWithTlsErrors), this);
  g_signal_connect(webView, "resource-load-started", G_CALLBACK(onResourceLoadStarted), this);
  g_signal_connect(webContext_, "download-started", G_CALLBACK(onDownloadStarted), this);
}

gboolean LocalTrustWebDelegate::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                               WebKitPolicyDecisionType type, gpointer self) {
  return delegateFrom(self)->decidePolicy(decision, type);
}

GtkWidget* LocalTrustWebDelegate::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  delegateFrom(self)->createWebView(action);
  return nullptr;  // never a second web view
}

gboolean LocalTrustWebDelegate::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  return delegateFrom(self)->runScriptDialog(dialog);
}

gboolean LocalTrustWebDelegate::onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
  delegateFrom(self)->didReceiveAuthenticationChallenge(request);
  return true;
}

gboolean LocalTrustWebDelegate::onLoadFailedWithTlsErrors(WebKitWebView*, char* failingUri,
                                                          GTlsCertificate* certificate, GTlsCertificateFlags,
                                                          gpointer self) {
  return delegateFrom(self)->loadFailedWithTlsErrors(failingUri, certificate);
}

// A resource can outlive the delegate in principle, so its handler holds the
// delegate's weak token rather than the delegate.
void LocalTrustWebDelegate::onResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                                                  gpointer self) {
  g_signal_connect_data(
      resource, "failed-with-tls-errors", G_CALLBACK(onResourceFailedWithTlsErrors),
      new AliveToken(delegateFrom(self)->alive_),
      [](gpointer token, GClosure*) { delete static_cast<AliveToken*>(token); }, GConnectFlags(0));
}

void LocalTrustWebDelegate::onResourceFailedWithTlsErrors(WebKitWebResource* resource, GTlsCertificate* certificate,
                                                          GTlsCertificateFlags, gpointer aliveToken) {
  if (auto alive = static_cast<AliveToken*>(aliveToken)->lock()) {
    (*alive)->resourceFailedWithTlsErrors(resource, certificate);
  }
}

void LocalTrustWebDelegate::onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  // The context is shared by every view; only this view's downloads are ours.
  auto* delegate = delegateFrom(self);
  if (delegate->webView_ != nullptr && webkit_download_get_web_view(download) == delegate->webView_) {
    delegate->navigationActionDidBecomeDownload(download);
  }
}

// Navigation and new-window actions get an answer here, exactly once; the
// engine's default decides responses. A link with the download attribute is
// answered "use" like any other link: WebKitGTK does not expose that verdict
// and turns such a navigation into a download itself.
bool LocalTrustWebDelegate::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && webView_ != nullptr) {
    // The hub's page over HTTP is the hub's page through the shell's scheme.
    if (const auto uri = requestUri(action)) {
      if (const auto address = hubSchemeAddressFor(*uri, kHubPort)) {
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(webView_, address->c_str());
        return true;
      }
    }
  }
  switch (decideNavigationPolicy(false, requestUri(action))) {
    case NavigationPolicy::download:
      webkit_policy_decision_download(decision);
      break;
    case NavigationPolicy::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationPolicy::cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return true;
}

void LocalTrustWebDelegate::createWebView(WebKitNavigationAction* action) {
  const auto uri = requestUri(action);
  if (!shouldOpenNewWindowInBrowser(uri)) return;
  // Asynchronous, so a slow browser start does not stall the window; a
  // failure to launch has nowhere useful to go and is dropped.
  const std::string text(*uri);
  g_app_info_launch_default_for_uri_async(text.c_str(), nullptr, nullptr, nullptr, nullptr);
}

// Alert and confirm become modal message dialogs over the window; prompt and
// the before-unload question keep the engine's own dialogs. The page's text
// is set as plain text, never as markup or a format string.
bool LocalTrustWebDelegate::runScriptDialog(WebKitScriptDialog* scriptDialog) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(scriptDialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
  const bool isConfirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;

  GtkWindow* parent = toplevelWindow(webView_);
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", kDialogMessageText);
  const char* message = webkit_script_dialog_get_message(scriptDialog);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message ? message : "");
  gtk_window_set_title(GTK_WINDOW(dialog), kDialogMessageText);
  if (isConfirm) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", kFirstButtonResponse);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", kSecondButtonResponse);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "好", kFirstButtonResponse);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButtonResponse);

  auto* pending = new PendingScriptDialog{webkit_script_dialog_ref(scriptDialog), isConfirm};
  g_signal_connect(dialog, "response", G_CALLBACK(onScriptDialogResponse), pending);
  gtk_window_present(GTK_WINDOW(dialog));
  return true;
}

// Every challenge that reaches this point (HTTP user and password, client
// certificates) gets the default handling: the request goes on without a
// credential, so the server's own answer shows. There is no dialog for user
// names or passwords. Server certificates never arrive here on this engine;
// they are handled by the TLS failure paths below.
void LocalTrustWebDelegate::didReceiveAuthenticationChallenge(WebKitAuthenticationRequest* request) {
  webkit_authentication_request_authenticate(request, nullptr);
}

bool LocalTrustWebDelegate::trustLocalCertificate(const char* uri, GTlsCertificate* certificate) {
  if (uri == nullptr || certificate == nullptr) return false;
  const std::string host = uriHost(uri);
  if (!trustsServerCertificateForHost(host)) return false;
  for (const auto& trusted : trustedCertificates_) {
    if (trusted.host == host && g_tls_certificate_is_same(trusted.certificate, certificate)) return false;
  }
  if (webContext_ == nullptr) return false;
  // Scoped to this host and this certificate; every other host, and this
  // host with any other certificate, keeps the normal checks.
  webkit_web_context_allow_tls_certificate_for_host(webContext_, certificate, host.c_str());
  trustedCertificates_.push_back({host, G_TLS_CERTIFICATE(g_object_ref(certificate))});
  return true;
}

// A main-frame load to a local host that failed only on its certificate is
// loaded again once the certificate is accepted. Anything else keeps the
// engine's error page.
bool LocalTrustWebDelegate::loadFailedWithTlsErrors(const char* failingUri, GTlsCertificate* certificate) {
  if (webView_ == nullptr || !trustLocalCertificate(failingUri, certificate)) return false;
  webkit_web_view_load_uri(webView_, failingUri);
  return true;
}

// A subresource (fetch, image, frame) cannot be retried from here: accepting
// the certificate makes the page's next request to that host succeed.
void LocalTrustWebDelegate::resourceFailedWithTlsErrors(WebKitWebResource* resource, GTlsCertificate* certificate) {
  trustLocalCertificate(webkit_web_resource_get_uri(resource), certificate);
}
