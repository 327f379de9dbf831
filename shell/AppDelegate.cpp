#include "AppDelegate.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "HubFolders.h"
#include "HubHttp.h"
#include "HubLaunch.h"
#include "HubLog.h"
#include "HubPortOwner.h"
#include "HubReadiness.h"
#include "HubScheme.h"
#include "HubSecret.h"
#include "HubShutdown.h"
#include "MainQueue.h"
#include "ProgramFileWatch.h"
#include "ResourcePaths.h"
#include "WindowGeometry.h"
#include "WebMemory.h"
#include "WindowIcon.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMainWindowClass = "orvane-main";
constexpr const char* kDarkClass = "orvane-dark";
// A hub this application started that ends is started again at once, up to
// this many times within the window; after that only a reload starts it.
constexpr int kMaxQuickRestarts = 3;
constexpr std::chrono::seconds kQuickRestartWindow{60};
constexpr guint kHubWatchIntervalMs = 500;
// How long a hub whose port accepts has to answer HTTP before the window says so.
constexpr std::chrono::milliseconds kHttpAnswerWait{3000};
constexpr const char* kAboutAuthorScript = "window.openAboutAuthorModal && window.openAboutAuthorModal();";

fs::path homeDirectory() { return fs::path(g_get_home_dir()); }

std::string colourCss(const Rgb& colour) {
  return "rgb(" + std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
         std::to_string(colour.blue) + ")";
}

std::string accelerator(std::string_view key) { return "<Primary>" + std::string(key); }

struct MenuBinding {
  AppDelegate* delegate;
  MenuAction action;
};

void activateMenuAction(GSimpleAction*, GVariant*, gpointer data) {
  auto* binding = static_cast<MenuBinding*>(data);
  binding->delegate->performMenuAction(binding->action);
}

void activateMenuItem(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<MenuBinding*>(data);
  binding->delegate->performMenuAction(binding->action);
}

// Bindings live as long as the process, like the menus that use them.
MenuBinding* makeBinding(AppDelegate* delegate, MenuAction action) { return new MenuBinding{delegate, action}; }

std::optional<ScreenFrame> mainScreenWorkArea() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return ScreenFrame{static_cast<double>(area.width), static_cast<double>(area.height)};
}

void loadRequest(WebKitWebView* webView, const std::string& url) {
  // WebKitGTK has no per-request time-out; its network layer's own applies.
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  webkit_web_view_load_request(webView, request);
  g_object_unref(request);
}

// ORVANE_DATA_DIR, as the hub itself takes it, else the XDG data folder.
fs::path hubDataDirFromEnvironment(const fs::path& home) {
  const char* chosen = std::getenv("ORVANE_DATA_DIR");
  if (chosen != nullptr && chosen[0] != '\0') return fs::path(chosen);
  return hubDataDir(home, std::getenv("XDG_DATA_HOME"));
}

// What WebKit kept on disk for this program before its web view became
// ephemeral: a cache a listener on the hub's port could have filled, and
// cookies and storage of no further use.
void removeOldWebData() {
  const char* program = g_get_prgname();
  if (program == nullptr || program[0] == '\0' || std::string_view(program).find('/') != std::string_view::npos ||
      std::string_view(program) == "." || std::string_view(program) == "..") {
    return;
  }
  std::error_code ignored;
  fs::remove_all(fs::path(g_get_user_cache_dir()) / program, ignored);
  fs::remove_all(fs::path(g_get_user_data_dir()) / program, ignored);
}

void showUri(GtkWindow* window, const std::string& uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window, uri.c_str(), GDK_CURRENT_TIME, &error)) g_clear_error(&error);
}

}  // namespace

AppDelegate::AppDelegate(GtkApplication* application, std::optional<std::string> themeFromEnvironment)
    : logsDir(hubLogsDir(homeDirectory(), std::getenv("XDG_STATE_HOME"))),
      devProjectRoot(::devProjectRoot(std::getenv("ORVANE_PROJECT_ROOT"), currentMainBundle().bundlePath)),
      application_(application),
      home_(homeDirectory()),
      environmentTheme_(std::move(themeFromEnvironment)),
      dataDir_(hubDataDirFromEnvironment(home_)),
      desktopServices_(desktopServicesProgram(currentMainBundle().bundlePath), logsDir) {}

std::optional<fs::path> AppDelegate::bundledResourcesDir() const {
  return ::bundledResourcesDir(currentMainBundle().resourcesDir);
}

void AppDelegate::applicationDidFinishLaunching() {
  moveLegacyFolders(home_, dataDir_, logsDir);
  removeOldWebData();
  setupMainMenu();
  setupMenuBar();
  setupWindow();
  // After an upgrade's restart a hidden window stays hidden.
  ensureHubRunningThenLoad(!restartedWithHiddenWindow());
  desktopServices_.ensureRunning();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  (void)hasVisibleWindows;
  presentWindow();
  return true;
}

void AppDelegate::applicationWillTerminate() {
  quitting_ = true;
  shutdownHub(serverProcess, hubPort, hubSecret_, logFileHandle);
  desktopServices_.stop();
}

void AppDelegate::setupMainMenu() {
  GMenu* menubar = g_menu_new();
  auto addSection = [this](GMenu* menu, std::span<const MenuItemSpec> items) {
    GMenu* section = g_menu_new();
    for (const MenuItemSpec& item : items) {
      if (item.isSeparator()) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      const std::string action = "app." + std::string(actionName(item.action));
      GMenuItem* menuItem = g_menu_item_new(std::string(item.title).c_str(), action.c_str());
      if (!item.key.empty()) g_menu_item_set_attribute(menuItem, "accel", "s", accelerator(item.key).c_str());
      g_menu_append_item(section, menuItem);
      g_object_unref(menuItem);
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
  };

  // Every action of the three menus is an application action; keys become
  // application-wide Ctrl accelerators, as key equivalents are.
  for (auto items : {applicationMenuItems(), editMenuItems(), statusMenuItems()}) {
    for (const MenuItemSpec& item : items) {
      if (item.isSeparator()) continue;
      const std::string name(actionName(item.action));
      if (g_action_map_lookup_action(G_ACTION_MAP(application_), name.c_str()) == nullptr) {
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(activateMenuAction), makeBinding(this, item.action));
        g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
        g_object_unref(action);
      }
    }
  }
  for (auto items : {applicationMenuItems(), editMenuItems()}) {
    for (const MenuItemSpec& item : items) {
      if (item.key.empty()) continue;
      const std::string action = "app." + std::string(actionName(item.action));
      const std::string accel = accelerator(item.key);
      const char* accels[] = {accel.c_str(), nullptr};
      gtk_application_set_accels_for_action(application_, action.c_str(), accels);
    }
  }

  // The application menu has no title of its own: the desktop shows the
  // application's name there.
  GMenu* applicationMenu = g_menu_new();
  addSection(applicationMenu, applicationMenuItems());
  g_menu_append_submenu(menubar, "Ombrel", G_MENU_MODEL(applicationMenu));
  GMenu* editMenu = g_menu_new();
  addSection(editMenu, editMenuItems());
  g_menu_append_submenu(menubar, std::string(kEditMenuTitle).c_str(), G_MENU_MODEL(editMenu));
  gtk_application_set_menubar(application_, G_MENU_MODEL(menubar));
  g_object_unref(applicationMenu);
  g_object_unref(editMenu);
  g_object_unref(menubar);
}

void AppDelegate::setupMenuBar() {
  GtkWidget* menu = gtk_menu_new();
  // The keys are real accelerators of the items, in the menu's own group: the
  // label shows them, the tray protocol carries them (dbusmenu's "shortcut"
  // is read from an item's accelerators), and they act while the menu is
  // open. The group belongs to no window, so they do nothing elsewhere.
  GtkAccelGroup* accelGroup = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelGroup);
  g_object_unref(accelGroup);
  for (const MenuItemSpec& item : statusMenuItems()) {
    if (item.isSeparator()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* menuItem = gtk_menu_item_new_with_label(std::string(item.title).c_str());
    if (!item.key.empty()) {
      gtk_widget_add_accelerator(menuItem, "activate", accelGroup,
                                 gdk_unicode_to_keyval(static_cast<guint32>(item.key[0])), GDK_CONTROL_MASK,
                                 GTK_ACCEL_VISIBLE);
    }
    g_signal_connect(menuItem, "activate", G_CALLBACK(activateMenuItem), makeBinding(this, item.action));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menuItem);
  }
  gtk_widget_show_all(menu);
  statusItem = std::make_unique<StatusItem>(statusBarIconResource(currentMainBundle().resourcesDir), menu);
}

void AppDelegate::setupWindow() {
  const ContentSize size = windowContentSize(mainScreenWorkArea());

  window = GTK_WINDOW(gtk_application_window_new(application_));
  gtk_window_set_default_size(window, size.width, size.height);
  gtk_window_set_title(window, "Ombrel");
  setWindowIcons(window, currentMainBundle().resourcesDir);
  GdkGeometry hints{};
  const ContentSize minimum = minimumWindowSize(size);
  hints.min_width = minimum.width;
  hints.min_height = minimum.height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), kMainWindowClass);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     return !static_cast<AppDelegate*>(data)->windowShouldClose();
                   }),
                   this);

  // The window colour, light or dark; the menu bar and the band above the
  // web view are transparent so that they show it.
  watchSystemAppearance();
  const std::string css = std::string("window.") + kMainWindowClass + " { background-color: " +
                          colourCss(kLightBackground) + "; }\n" + "window." + kMainWindowClass + "." + kDarkClass +
                          " { background-color: " + colourCss(kDarkBackground) + "; }\n" + "window." +
                          kMainWindowClass + " menubar { background: transparent; border: none; box-shadow: none; }\n";
  cssProvider_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(cssProvider_, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)),
                                            GTK_STYLE_PROVIDER(cssProvider_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  WebKitUserContentManager* contentManager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(contentManager, "kalvunTheme");
  g_signal_connect(contentManager, "script-message-received::kalvunTheme",
                   G_CALLBACK(+[](WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     JSCValue* body = webkit_javascript_result_get_js_value(result);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                     static_cast<AppDelegate*>(data)->userContentControllerDidReceiveScriptMessage(
                         manager, "kalvunTheme", body);
                   }),
                   this);

  // Nothing of the page is kept once the process ends: no disk cache, no
  // cookies or storage on disk (an ephemeral context), and no memory cache
  // beyond the page in view. The hub's page comes through the shell's own
  // scheme (HubScheme.h).
  addHubPageScripts(contentManager);
  WebKitWebContext* context = newLowMemoryEphemeralContext();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  registerHubScheme(context, hubPort,
                    {[weakSelf]() -> std::optional<std::string> {
                       auto self = weakSelf.lock();
                       return self ? self->hubSecretForPage() : std::nullopt;
                     },
                     [weakSelf](const OwnHubConnection& connection) {
                       auto self = weakSelf.lock();
                       return self ? self->pageFetchFailed(connection) : std::string();
                     }});
  webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         contentManager, nullptr));
  g_object_unref(contentManager);
  g_object_unref(context);
  applyWebMemorySettings(webView);
  webDelegate.install(webView);
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(webView, &transparent);

  GtkWidget* container = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The band: only the window colour shows here; dragging it moves the window.
  GtkWidget* band = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(band), FALSE);
  gtk_widget_set_size_request(band, -1, kTopBandHeight);
  auto moveWindow = +[](GtkWidget* widget, GdkEventButton* event, gpointer) -> gboolean {
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(gtk_widget_get_toplevel(widget)), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
  };
  g_signal_connect(band, "button-press-event", G_CALLBACK(moveWindow), nullptr);
  gtk_box_pack_start(GTK_BOX(container), band, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(container), GTK_WIDGET(webView), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), container);
  gtk_widget_show_all(container);
  applyAppearance();
}

void AppDelegate::ensureHubRunningThenLoad(bool present) {
  if (isHubPortOpen(hubPort)) {
    // Used only when it is this user's: another user's program there could
    // show any page in this window and would receive the page's requests.
    // When there is no hub of this user, the hub is this process's to run:
    // it is started once the port is free.
    if (refuseUnlessOwnHub()) {
      keepsHubRunning_ = true;
      watchHub();
      return;
    }
  } else {
    HubLaunchConfig config;
    if (const auto resources = bundledResourcesDir()) {
      makePrivateDirectories(dataDir_);
      config = resourcesModeLaunch(*resources, dataDir_, currentEnvironment());
    } else if (devProjectRoot) {
      config = developmentModeLaunch(*devProjectRoot);
    } else {
      std::fputs("Failed to locate bundled runtime or ORVANE_PROJECT_ROOT.\n", stderr);
      return;
    }

    // The session: a fresh secret, and the lifeline whose write end only this
    // process holds (close-on-exec keeps it out of every child).
    FileHandle lifelineReadEnd;
    int lifeline[2];
    const std::optional<std::string> secret = makeHubSecret();
    if (secret && ::pipe2(lifeline, O_CLOEXEC) == 0) {
      lifelineReadEnd = FileHandle(lifeline[0]);
      hubLifeline_ = FileHandle(lifeline[1]);
      addHubSession(config, *secret, lifelineReadEnd.fd());
      hubSecret_ = *secret;
    }

    FileHandle output = openHubLogFile(logsDir);
    int outputFd;
    FileHandle nullDevice;
    if (output) {
      logFileHandle = std::move(output);
      outputFd = logFileHandle.fd();
      addHubLog(config, logsDir / "hub.log");
    } else {
      nullDevice = FileHandle(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      outputFd = nullDevice.fd();
    }
    std::string error;
    if (auto process = HubProcess::launch(config, outputFd, &error)) {
      serverProcess = std::move(process);
      keepsHubRunning_ = true;
      watchHub();
    } else {
      std::fprintf(stderr, "Failed to launch Ombrel Hub: %s\n", error.c_str());
      hubSecret_.clear();
      hubLifeline_.close();
    }
  }

  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  const std::uint16_t port = hubPort;
  std::thread([weakSelf, port, present] {
    if (weakSelf.expired()) return;
    const auto start = std::chrono::steady_clock::now();
    // A listener that accepts and never answers would leave a blank window:
    // the page is loaded only once HTTP answers.
    const bool answers = waitForHub([port] { return isHubPortOpen(port); }) && hubAnswersHttp(port, kHttpAnswerWait);
    const auto waited = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (auto strongSelf = weakSelf.lock()) {
      dispatchToMainQueue([strongSelf, answers, waited, present] {
        if (answers) {
          strongSelf->loadHubPage(present);
        } else if (!strongSelf->refuseUnlessOwnHub()) {  // another user's program gets its own message
          strongSelf->showHubMessage(hubSilentMessage(strongSelf->hubPort, waited));
        }
      });
    }
  }).detach();
}

// Called while the port accepts connections. A listener that cannot be found
// in the kernel's tables (bound in some form the tables do not show as the
// loopback's) is not taken as this user's either.
bool AppDelegate::refuseUnlessOwnHub() {
  const PortOwnership ownership = hubPortOwnership(hubPort);
  portRefused_ = false;
  if (ownership.holder == PortHolder::currentUser) return false;
  if (ownership.holder == PortHolder::otherUser) {
    const std::string account = accountName(ownership.otherUid);
    std::fputs(portHeldByOtherUserLine(hubPort, account, ownership.otherUid).c_str(), stderr);
    showHubMessage(portHeldByOtherUserMessage(hubPort, account, ownership.otherUid));
    portRefused_ = true;
    return true;
  }
  if (!isHubPortOpen(hubPort)) return false;  // it has just gone: nothing is shown from it
  std::fputs(portHolderUnknownLine(hubPort).c_str(), stderr);
  showHubMessage(portHolderUnknownMessage(hubPort));
  portRefused_ = true;
  return true;
}

void AppDelegate::showHubMessage(const HubMessage& message, bool present) {
  if (webView == nullptr) return;
  webkit_web_view_load_html(webView, hubMessagePage(message).c_str(), nullptr);
  if (present) presentWindow();
}

// The page comes through the shell's scheme, which checks every connection
// to the hub and adds the secret itself: nothing of the secret is in the web
// view. A hub this application started that has ended is started again
// first.
void AppDelegate::loadHubPage(bool present) {
  if (webView == nullptr) return;
  if (keepsHubRunning_ && !(serverProcess && serverProcess->isRunning()) && !isHubPortOpen(hubPort)) {
    quickRestarts_.clear();  // the user asked: a fresh round of restarts
    restartHub(present);
    return;
  }
  if (refuseUnlessOwnHub()) return;
  if (!hubSecretForPage()) {
    // The hub refuses the page's requests, and the page says so.
    std::fputs("The hub's session secret could not be read; its page will be refused.\n", stderr);
  }
  loadRequest(webView, kHubSchemePageURL);
  if (present) presentWindow();
}

// The secret of the hub this process started while it runs; otherwise the
// one that a hub of this user published.
std::optional<std::string> AppDelegate::hubSecretForPage() {
  if (!hubSecret_.empty() && serverProcess && serverProcess->isRunning()) return hubSecret_;
  return readHubSecret(dataDir_);
}

std::string AppDelegate::pageFetchFailed(const OwnHubConnection& connection) {
  switch (connection.failure) {
    case OwnHubConnection::Failure::otherUser: {
      const std::string account = accountName(connection.otherUid);
      std::fputs(portHeldByOtherUserLine(hubPort, account, connection.otherUid).c_str(), stderr);
      return hubMessagePage(portHeldByOtherUserMessage(hubPort, account, connection.otherUid));
    }
    case OwnHubConnection::Failure::ownerUnknown:
      std::fputs(portHolderUnknownLine(hubPort).c_str(), stderr);
      return hubMessagePage(portHolderUnknownMessage(hubPort));
    case OwnHubConnection::Failure::none:
    case OwnHubConnection::Failure::unreachable:
      break;
  }
  if (keepsHubRunning_) {
    // Ours: the watch starts it again (or has given up and a reload will),
    // after this answer has gone to WebKit.
    std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
    dispatchToMainQueue([weakSelf] {
      if (auto self = weakSelf.lock()) self->checkHub();
    });
    return hubMessagePage(quickRestarts_.size() >= kMaxQuickRestarts ? hubKeepsEndingMessage()
                                                                       : hubRestartingMessage());
  }
  return hubMessagePage(hubGoneMessage(hubPort));
}

// A hub this process started is looked at twice a second; one that ended is
// started again at once, with a message in the window meanwhile. A hub the
// user started is never watched or started again.
void AppDelegate::watchHub() {
  if (hubWatch_ != 0) return;
  std::weak_ptr<AppDelegate>* weakSelf = new std::weak_ptr<AppDelegate>(weak_from_this());
  hubWatch_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kHubWatchIntervalMs,
      +[](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<AppDelegate>*>(data)->lock()) {
          self->checkHub();
          return G_SOURCE_CONTINUE;
        }
        return G_SOURCE_REMOVE;
      },
      weakSelf, [](gpointer data) { delete static_cast<std::weak_ptr<AppDelegate>*>(data); });
}

// A hub this process started that has ended is started again; so is one
// whose start found another user's program on the port, once the port is
// free again. Neither when that happened too often within a minute: then
// the window says so and the next reload tries again.
void AppDelegate::checkHub() {
  if (quitting_ || !keepsHubRunning_) return;
  if (serverProcess) {
    if (serverProcess->isRunning()) return;
  } else if (!portRefused_ || isHubPortOpen(hubPort)) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  while (!quickRestarts_.empty() && now - quickRestarts_.front() > kQuickRestartWindow) quickRestarts_.pop_front();
  if (quickRestarts_.size() >= kMaxQuickRestarts) {
    if (!gaveUpRestarting_) {
      gaveUpRestarting_ = true;
      std::fputs("The hub keeps ending right after its start; it is started again at the next reload.\n", stderr);
      showHubMessage(hubKeepsEndingMessage(), false);
    }
    return;
  }
  restartHub(false);
}

void AppDelegate::restartHub(bool present) {
  if (quitting_) return;
  quickRestarts_.push_back(std::chrono::steady_clock::now());
  gaveUpRestarting_ = false;
  // No process: the last start found another user's program on the port.
  std::fputs(serverProcess ? "The hub ended; starting it again.\n" : "The hub's port is free; starting the hub.\n",
             stderr);
  serverProcess.reset();
  hubSecret_.clear();
  hubLifeline_.close();
  logFileHandle.close();
  if (webView != nullptr && !portRefused_) showHubMessage(hubRestartingMessage(), present);
  ensureHubRunningThenLoad(present || (window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))));
}

void AppDelegate::presentWindow() {
  if (window == nullptr) return;
  gtk_window_present(window);
}

void AppDelegate::showMainWindow() { presentWindow(); }

void AppDelegate::hideMainWindow() {
  if (window != nullptr) gtk_widget_hide(GTK_WIDGET(window));
}

void AppDelegate::reloadWebView() { loadHubPage(false); }

void AppDelegate::openInBrowser() {
  if (refuseUnlessOwnHub()) return;
  showUri(window, hubURL);
}

void AppDelegate::openLogsDir() {
  makePrivateDirectories(logsDir);
  gchar* uri = g_filename_to_uri(logsDir.c_str(), nullptr, nullptr);
  if (uri != nullptr) showUri(window, uri);
  g_free(uri);
}

void AppDelegate::openAboutAuthor() {
  presentWindow();
  if (webView != nullptr) {
    webkit_web_view_evaluate_javascript(webView, kAboutAuthorScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void AppDelegate::quitApp() { g_application_quit(G_APPLICATION(application_)); }

// Hiding suits a desktop whose tray shows the application still running and
// brings the window back; without a tray a hidden window would leave the
// application and its hub running unseen, so closing quits (the hub goes as
// on any quit).
bool AppDelegate::windowShouldClose() {
  if (StatusItem::trayIsShown()) {
    hideMainWindow();
  } else {
    quitApp();
  }
  return false;
}

void AppDelegate::performMenuAction(MenuAction action) {
  auto editingCommand = [this](const char* webCommand, void (*editable)(GtkEditable*)) {
    GtkWidget* focus = window != nullptr ? gtk_window_get_focus(window) : nullptr;
    if (focus != nullptr && GTK_IS_EDITABLE(focus)) {
      editable(GTK_EDITABLE(focus));
    } else if (webView != nullptr) {
      webkit_web_view_execute_editing_command(webView, webCommand);
    }
  };
  switch (action) {
    case MenuAction::None: break;
    case MenuAction::ShowMainWindow: showMainWindow(); break;
    case MenuAction::HideMainWindow: hideMainWindow(); break;
    case MenuAction::ReloadWebView: reloadWebView(); break;
    case MenuAction::OpenInBrowser: openInBrowser(); break;
    case MenuAction::OpenLogsDir: openLogsDir(); break;
    case MenuAction::OpenAboutAuthor: openAboutAuthor(); break;
    case MenuAction::QuitApp: quitApp(); break;
    case MenuAction::StandardAboutPanel:
      gtk_show_about_dialog(window, "program-name", "Ombrel", "logo-icon-name", kFallbackStatusIconName, nullptr);
      break;
    case MenuAction::Cut: editingCommand(WEBKIT_EDITING_COMMAND_CUT, gtk_editable_cut_clipboard); break;
    case MenuAction::Copy: editingCommand(WEBKIT_EDITING_COMMAND_COPY, gtk_editable_copy_clipboard); break;
    case MenuAction::Paste: editingCommand(WEBKIT_EDITING_COMMAND_PASTE, gtk_editable_paste_clipboard); break;
    case MenuAction::SelectAll:
      editingCommand(WEBKIT_EDITING_COMMAND_SELECT_ALL,
                     [](GtkEditable* editable) { gtk_editable_select_region(editable, 0, -1); });
      break;
  }
}

void AppDelegate::setPinnedAppearance(Appearance appearance) {
  pinnedAppearance_ = appearance;
  applyAppearance();
}

bool AppDelegate::effectiveAppearanceIsDark() const { return appearanceIsDark(pinnedAppearance_, systemDark_); }

// The desktop's preference comes from GTK's settings (and GTK_THEME, which
// the process no longer carries). The shell writes gtk-theme-name and
// gtk-application-prefer-dark-theme itself to carry its appearance to the
// widgets, the decorations and the page; a change it did not write is the
// desktop's.
void AppDelegate::watchSystemAppearance() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  gboolean preferDark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, nullptr);
  systemPreferDark_ = preferDark;
  readDesktopThemeName();
  refreshSystemAppearance();
  auto onChange = +[](GtkSettings* changed, GParamSpec* property, gpointer data) {
    auto* self = static_cast<AppDelegate*>(data);
    if (self->writingSettings_) return;
    if (std::string_view(g_param_spec_get_name(property)) == "gtk-application-prefer-dark-theme") {
      gboolean value = FALSE;
      g_object_get(changed, "gtk-application-prefer-dark-theme", &value, nullptr);
      self->systemPreferDark_ = value;
    } else {
      self->readDesktopThemeName();
    }
    self->refreshSystemAppearance();
    self->applyAppearance();
  };
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onChange), this);
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(onChange), this);
}

// GTK_THEME names the desktop's theme for the whole run; otherwise it is the
// settings' theme name, as long as the shell has not replaced it.
void AppDelegate::readDesktopThemeName() {
  if (environmentTheme_) {
    desktopThemeName_ = themeNameWithoutVariant(*environmentTheme_);
    return;
  }
  if (themeNameOverridden_) return;
  gchar* themeName = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-theme-name", &themeName, nullptr);
  desktopThemeName_ = themeName != nullptr ? themeName : "";
  g_free(themeName);
}

void AppDelegate::refreshSystemAppearance() {
  systemDark_ = systemPrefersDark(systemPreferDark_, environmentTheme_ ? environmentTheme_->c_str() : nullptr,
                                  desktopThemeName_);
}

// The window colour comes from the style class; the widgets' colours from the
// GTK theme, which is switched to the family's light theme when a dark
// desktop is pinned light; the decorations (_GTK_THEME_VARIANT) and the web
// view's prefers-color-scheme from gtk-application-prefer-dark-theme. With
// the desktop's own appearance the desktop's theme name is restored.
//
// A theme name is only a wish: GTK loads its light default for a name it
// cannot find. So the theme GTK loaded is read back, the next candidate is
// tried while it does not match, and the window is painted after the theme in
// effect, never dark around light-theme text.
void AppDelegate::applyAppearance() {
  if (window == nullptr) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings != nullptr && !environmentTheme_ && themeNameOverridden_) {
    // Back to the desktop's own theme name before deciding: the desktop may
    // have changed it while the shell's value hid it.
    writingSettings_ = true;
    gtk_settings_reset_property(settings, "gtk-theme-name");
    writingSettings_ = false;
    themeNameOverridden_ = false;
    readDesktopThemeName();
    refreshSystemAppearance();
  }
  bool dark = effectiveAppearanceIsDark();
  if (settings != nullptr) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    const std::vector<ThemeSettings> candidates = themeCandidatesFor(dark, desktopThemeName_);
    bool matched = false;
    for (const ThemeSettings& candidate : candidates) {
      writeThemeSettings(candidate);
      if (loadedThemeIsDark(screen) == dark) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      writeThemeSettings(candidates.front());
      dark = loadedThemeIsDark(screen);
    }
  }
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
  if (dark) {
    gtk_style_context_add_class(style, kDarkClass);
  } else {
    gtk_style_context_remove_class(style, kDarkClass);
  }
}

void AppDelegate::writeThemeSettings(const ThemeSettings& wanted) {
  GtkSettings* settings = gtk_settings_get_default();
  writingSettings_ = true;
  if (environmentTheme_ || wanted.themeName != desktopThemeName_) {
    gchar* current = nullptr;
    g_object_get(settings, "gtk-theme-name", &current, nullptr);
    if (current == nullptr || wanted.themeName != current) {
      g_object_set(settings, "gtk-theme-name", wanted.themeName.c_str(), nullptr);
    }
    g_free(current);
    themeNameOverridden_ = true;
  } else if (themeNameOverridden_) {
    gtk_settings_reset_property(settings, "gtk-theme-name");
    themeNameOverridden_ = false;
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", wanted.preferDark ? TRUE : FALSE, nullptr);
  writingSettings_ = false;
}

// Asked of a fresh style context, so the answer is the theme GTK has loaded
// now, not a widget's style from before the last settings change.
bool AppDelegate::loadedThemeIsDark(GdkScreen* screen) {
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path, -1, GTK_STYLE_CLASS_BACKGROUND);
  GtkStyleContext* context = gtk_style_context_new();
  gtk_style_context_set_screen(context, screen);
  gtk_style_context_set_path(context, path);
  GdkRGBA text{};
  gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &text);
  g_object_unref(context);
  gtk_widget_path_unref(path);
  return textColourMeansDarkTheme(text.red, text.green, text.blue);
}
