#pragma once
// The web view's navigation, UI and download delegate.
//
// Threading: every handler runs on the main (GLib) thread, where WebKitGTK
// emits its signals; no member is touched anywhere else, so nothing is locked.
// The instance lives as long as the AppDelegate that owns it (the whole
// process); tasks it queues on the main loop hold only a weak token, so a
// delegate that is gone turns them into no-ops.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class LocalTrustWebDelegate {
public:
  LocalTrustWebDelegate();
  ~LocalTrustWebDelegate();
  LocalTrustWebDelegate(const LocalTrustWebDelegate&) = delete;
  LocalTrustWebDelegate& operator=(const LocalTrustWebDelegate&) = delete;

  // Connects the delegate to the web view's signals and to the download
  // signal of its web context; called once by setupWindow.
  void install(WebKitWebView* webView);

private:
  // Navigation and UI (LocalTrustWebDelegate.cpp).
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void createWebView(WebKitNavigationAction* action);
  bool runScriptDialog(WebKitScriptDialog* dialog);
  void didReceiveAuthenticationChallenge(WebKitAuthenticationRequest* request);
  bool loadFailedWithTlsErrors(const char* failingUri, GTlsCertificate* certificate);
  void resourceFailedWithTlsErrors(WebKitWebResource* resource, GTlsCertificate* certificate);
  // Accepts `certificate` for the host of `uri` when that host is one of the
  // two local host texts; true when it was newly accepted.
  bool trustLocalCertificate(const char* uri, GTlsCertificate* certificate);

  struct ActiveDownload {
    // Strong reference: keeps the download and its signal connections alive
    // until the engine reports its end.
    WebKitDownload* download = nullptr;
    // Set when the user declined the save dialog: the engine then reports the
    // download as cancelled, which is no failure of ours to print.
    bool declinedDestination = false;
  };

  // Downloads (Downloads.cpp).
  void navigationActionDidBecomeDownload(WebKitDownload* download);
  bool decideDestination(WebKitDownload* download, const char* suggestedFilename);
  void runDestinationDialog(WebKitDownload* download, const std::string& dialogName);
  void downloadDidFinish(WebKitDownload* download);
  void downloadDidFail(WebKitDownload* download, const GError* error);
  // Takes the download's entry out of activeDownloads (if any) and drops its
  // strong reference on a later main-loop turn, after the engine's signal
  // emission that reported the end has returned.
  std::optional<ActiveDownload> forgetDownload(WebKitDownload* download);
  // GObject signal trampolines; user data is the delegate unless named otherwise.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self);
  static gboolean onLoadFailedWithTlsErrors(WebKitWebView*, char* failingUri, GTlsCertificate* certificate,
                                            GTlsCertificateFlags, gpointer self);
  static void onResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self);
  static void onResourceFailedWithTlsErrors(WebKitWebResource* resource, GTlsCertificate* certificate,
                                            GTlsCertificateFlags, gpointer aliveToken);
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean onDecideDestination(WebKitDownload* download, char* suggestedFilename, gpointer self);
  static void onDownloadFinished(WebKitDownload* download, gpointer self);
  static void onDownloadFailed(WebKitDownload* download, GError* error, gpointer self);
  static void onDestinationDialogResponse(GtkDialog* dialog, int response, gpointer pending);
  static void onDestinationDialogDestroyed(GtkWidget* dialog, gpointer pending);

  // Keyed by the download's identity (its address), not its content.
  std::unordered_map<WebKitDownload*, ActiveDownload> activeDownloads;

  struct TrustedCertificate {
    std::string host;
    GTlsCertificate* certificate;  // strong reference
  };
  // Certificates accepted so far for the local host texts; a failure with a
  // certificate already here is not retried, so a load cannot loop.
  std::vector<TrustedCertificate> trustedCertificates_;

  // The folder of the last destination the user chose in this run; the next
  // save dialog starts there.
  std::string lastDownloadFolder_;

  WebKitWebView* webView_ = nullptr;        // weak: cleared by GObject when the view goes
  WebKitWebContext* webContext_ = nullptr;  // the view's context; outlives the view
  // Expires with the delegate; main-loop tasks hold a weak_ptr to it.
  std::shared_ptr<LocalTrustWebDelegate*> alive_;
};
