#pragma once
// The one state object of OrvaneAudio. Everything here runs on the main
// (GLib) thread, except the hub readiness wait, which runs on a worker thread
// and holds the delegate only weakly. No locks: every mutable field is
// touched on the main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Appearance.h"
#include "DesktopServicesSupervisor.h"
#include "FileHandle.h"
#include "HubHttp.h"
#include "HubMessage.h"
#include "HubProcess.h"
#include "LocalTrustWebDelegate.h"
#include "MenuModel.h"
#include "StatusItem.h"

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
  // Reads ORVANE_PROJECT_ROOT and the home directory once, here.
  // `themeFromEnvironment` is the GTK_THEME the process was started with,
  // which the caller has taken out of the environment: the desktop's theme,
  // applied through GTK's settings.
  AppDelegate(GtkApplication* application, std::optional<std::string> themeFromEnvironment);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Application lifecycle (GtkApplication "activate" and "shutdown").
  void applicationDidFinishLaunching();
  // A second launch (or any re-activation): show the window, key and in front.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  void applicationWillTerminate();

  // Menu actions.
  void showMainWindow();
  void hideMainWindow();
  void reloadWebView();
  void openInBrowser();
  void openLogsDir();
  void openAboutAuthor();
  void quitApp();
  void performMenuAction(MenuAction action);

  // The window's close button: hides the window where a tray shows the
  // application, quits where none does; answers false (no close) either way.
  bool windowShouldClose();

  // The page's script messages (handler "kalvunTheme"). `body` is the posted
  // value; the message is delivered on the main thread.
  void userContentControllerDidReceiveScriptMessage(WebKitUserContentManager* controller, const char* name,
                                                    JSCValue* body);

  // Pins the window's appearance (Light, Dark) or lets it follow the system.
  // Applies to the window background, the band above the web view, the
  // window's widgets (through the GTK theme), its decorations and the page's
  // prefers-color-scheme.
  void setPinnedAppearance(Appearance appearance);
  bool effectiveAppearanceIsDark() const;

  // The resources directory when it holds the bundled runtime and hub; read
  // afresh at every call.
  std::optional<std::filesystem::path> bundledResourcesDir() const;

  GtkWindow* mainWindow() const { return window; }

private:
  void setupMainMenu();
  void setupMenuBar();
  void setupWindow();
  // `present`: show the window once the page loads.
  void ensureHubRunningThenLoad(bool present);
  // Loads the hub's page through the shell's scheme, unless another user now
  // holds the port; `present`: then shows the window.
  void loadHubPage(bool present);
  void showHubMessage(const HubMessage& message, bool present = true);
  std::optional<std::string> hubSecretForPage();
  // The page shown when the scheme cannot fetch the hub's document.
  std::string pageFetchFailed(const OwnHubConnection& connection);
  void watchHub();
  void checkHub();
  void restartHub(bool present);
  // True, after showing why in the window, when what listens on the hub's
  // port is not known to run as this user.
  bool refuseUnlessOwnHub();
  void applyAppearance();
  void writeThemeSettings(const ThemeSettings& wanted);
  static bool loadedThemeIsDark(GdkScreen* screen);
  void watchSystemAppearance();
  void refreshSystemAppearance();
  void readDesktopThemeName();
  void presentWindow();

  // Fields in the order of the application's data model.
  std::unique_ptr<StatusItem> statusItem;
  GtkWindow* window = nullptr;
  WebKitWebView* webView = nullptr;
  LocalTrustWebDelegate webDelegate;
  std::optional<HubProcess> serverProcess;
  const std::uint16_t hubPort = 8444;
  const std::string hubURL = "http://127.0.0.1:8444/";
  FileHandle logFileHandle;
  const std::filesystem::path logsDir;
  const std::optional<std::string> devProjectRoot;

  // Platform state of this implementation.
  GtkApplication* application_;
  const std::filesystem::path home_;
  Appearance pinnedAppearance_ = Appearance::System;
  const std::optional<std::string> environmentTheme_;  // GTK_THEME at start, if any
  bool systemDark_ = false;        // the desktop's preference (see Appearance.h for the rule)
  bool systemPreferDark_ = false;  // the desktop's own gtk-application-prefer-dark-theme
  std::string desktopThemeName_;   // the desktop's theme, without a GTK_THEME variant
  bool themeNameOverridden_ = false;  // gtk-theme-name holds a value the shell wrote
  bool writingSettings_ = false;      // the shell is changing GTK's settings: not the desktop's doing
  GtkCssProvider* cssProvider_ = nullptr;
  std::string hubSecret_;   // the secret handed to the hub this process started
  FileHandle hubLifeline_;  // the write end of that hub's lifeline; open until the process ends
  const std::filesystem::path dataDir_;  // the hub's data (and its secret file)
  guint hubWatch_ = 0;                   // the timer that looks at a hub this process started
  std::deque<std::chrono::steady_clock::time_point> quickRestarts_;  // restarts in the last minute
  bool gaveUpRestarting_ = false;
  // This process has started a hub, or found another user's program where
  // its hub would be: it keeps a hub of its own running from then on.
  bool keepsHubRunning_ = false;
  bool portRefused_ = false;  // the last look at the port found it another user's (or unknown)
  bool quitting_ = false;
  // The clipboard and keys daemon for this session (started when none answers).
  DesktopServicesSupervisor desktopServices_;
};
