// The download half of LocalTrustWebDelegate: adopting each download that a
// navigation becomes, asking where to save it, and forgetting it at its end.
#include <cstdio>

#include "DialogFit.h"
#include "LocalTrustWebDelegate.h"
#include "MainQueue.h"
#include "WebPolicy.h"

namespace {

// One save dialog in flight. Its download is answered exactly once: with the
// chosen path, or with a cancellation when the dialog ends any other way
// (cancel button, Escape, window closed, dialog destroyed).
struct PendingDestination {
  std::weak_ptr<LocalTrustWebDelegate*> delegate;
  WebKitDownload* download;  // strong reference
  char* chosenPath = nullptr;  // set by the accept response, g_free'd when answered
};

}  // namespace

void LocalTrustWebDelegate::navigationActionDidBecomeDownload(WebKitDownload* download) {
  forgetDownload(download);  // the same object reported again: one entry, one set of handlers
  activeDownloads[download] = ActiveDownload{WEBKIT_DOWNLOAD(g_object_ref(download)), false};
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), this);
  g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), this);
  g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), this);
}

gboolean LocalTrustWebDelegate::onDecideDestination(WebKitDownload* download, char* suggestedFilename,
                                                    gpointer self) {
  return static_cast<LocalTrustWebDelegate*>(self)->decideDestination(download, suggestedFilename);
}

void LocalTrustWebDelegate::onDownloadFinished(WebKitDownload* download, gpointer self) {
  static_cast<LocalTrustWebDelegate*>(self)->downloadDidFinish(download);
}

void LocalTrustWebDelegate::onDownloadFailed(WebKitDownload* download, GError* error, gpointer self) {
  static_cast<LocalTrustWebDelegate*>(self)->downloadDidFail(download, error);
}

// Returns at once and answers later (the engine waits for
// webkit_download_set_destination or webkit_download_cancel): the dialog
// must not run inside the engine's signal emission.
bool LocalTrustWebDelegate::decideDestination(WebKitDownload* download, const char* suggestedFilename) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri ? uri : "";
  std::string dialogName = defaultDownloadName(pageSuggestedFileName(url, suggestedFilename ? suggestedFilename : ""), url);
  g_object_ref(download);
  dispatchToMainQueue([weakSelf = std::weak_ptr<LocalTrustWebDelegate*>(alive_), download,
                       dialogName = std::move(dialogName)] {
    if (auto self = weakSelf.lock()) {
      (*self)->runDestinationDialog(download, dialogName);
    } else {
      webkit_download_cancel(download);  // nobody left to ask: the answer is still given once
    }
    g_object_unref(download);
  });
  return true;
}

void LocalTrustWebDelegate::runDestinationDialog(WebKitDownload* download, const std::string& dialogName) {
  GtkWidget* toplevel = webView_ ? gtk_widget_get_toplevel(GTK_WIDGET(webView_)) : nullptr;
  GtkWindow* parent = (toplevel && GTK_IS_WINDOW(toplevel)) ? GTK_WINDOW(toplevel) : nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("存储", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "取消",
                                                  GTK_RESPONSE_CANCEL, "存储", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // Choosing an existing file asks first. The engine refuses to write over a
  // file unless told it may, and on that refusal deletes the file it could not
  // replace; so an answer "replace" is passed on as permission to overwrite,
  // and no existing file is ever handed over without it.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::string folder = downloadStartFolder(lastDownloadFolder_, downloads ? downloads : "", g_get_home_dir());
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  gtk_file_chooser_set_current_name(chooser, dialogName.c_str());
  fitDialogToWorkArea(GTK_WINDOW(dialog), parent);

  auto* pending = new PendingDestination{alive_, WEBKIT_DOWNLOAD(g_object_ref(download))};
  g_signal_connect(dialog, "response", G_CALLBACK(onDestinationDialogResponse), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onDestinationDialogDestroyed), pending);
  gtk_window_present(GTK_WINDOW(dialog));
}

void LocalTrustWebDelegate::onDestinationDialogResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* pending = static_cast<PendingDestination*>(data);
  if (response == GTK_RESPONSE_ACCEPT && pending->chosenPath == nullptr) {
    pending->chosenPath = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The one place where the download gets its answer: every way the dialog can
// end passes through its destruction exactly once.
void LocalTrustWebDelegate::onDestinationDialogDestroyed(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingDestination*>(data);
  if (pending->chosenPath != nullptr) {
    if (auto alive = pending->delegate.lock()) {
      gchar* folder = g_path_get_dirname(pending->chosenPath);
      (*alive)->lastDownloadFolder_ = folder;
      g_free(folder);
    }
    // An existing file gets here only once the user has chosen to replace it.
    webkit_download_set_allow_overwrite(pending->download, TRUE);
    webkit_download_set_destination(pending->download, pending->chosenPath);
    g_free(pending->chosenPath);
  } else {
    if (auto alive = pending->delegate.lock()) {
      auto& downloads = (*alive)->activeDownloads;
      if (auto it = downloads.find(pending->download); it != downloads.end()) it->second.declinedDestination = true;
    }
    webkit_download_cancel(pending->download);
  }
  g_object_unref(pending->download);
  delete pending;
}

// The page says where the file went (its function "ombrelFileSaved"; a page
// without one is left alone). The path is passed as an argument, never
// written into the script's text.
void LocalTrustWebDelegate::downloadDidFinish(WebKitDownload* download) {
  const char* destination = webkit_download_get_destination(download);
  std::string path = destination != nullptr ? destination : "";
  if (path.rfind("file:", 0) == 0) {
    if (gchar* local = g_filename_from_uri(path.c_str(), nullptr, nullptr)) {
      path = local;
      g_free(local);
    }
  }
  forgetDownload(download);
  if (webView_ == nullptr || path.empty()) return;
  gchar* shown = g_filename_display_name(path.c_str());
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "path", "s", shown);
  g_free(shown);
  webkit_web_view_call_async_javascript_function(
      webView_, "if (typeof window.ombrelFileSaved === 'function') window.ombrelFileSaved(path);", -1,
      g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The engine reports a failure and then, always, the end of the download; the
// entry goes with the first. A cancellation that follows the user's "取消" in
// the save dialog is what the user asked for and prints nothing.
void LocalTrustWebDelegate::downloadDidFail(WebKitDownload* download, const GError* error) {
  const auto entry = forgetDownload(download);
  const bool declined = entry && entry->declinedDestination &&
                        g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
  if (declined) return;
  std::fprintf(stderr, "WKDownload failed: %s\n", error && error->message ? error->message : "");
  std::fflush(stderr);
}

std::optional<LocalTrustWebDelegate::ActiveDownload> LocalTrustWebDelegate::forgetDownload(WebKitDownload* download) {
  const auto it = activeDownloads.find(download);
  if (it == activeDownloads.end()) return std::nullopt;
  ActiveDownload entry = it->second;
  activeDownloads.erase(it);
  g_signal_handlers_disconnect_by_data(entry.download, this);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer object) -> gboolean {
        g_object_unref(object);
        return G_SOURCE_REMOVE;
      },
      entry.download, nullptr);
  return entry;
}
