// OrvaneAudio: the desktop shell. One GtkApplication (single instance on the
// session bus: a second launch activates the first, which then shows its
// window) and the one AppDelegate, both alive until the process ends.
//
// Every way the process ends runs the delegate's termination once (the hub
// it started is asked to shut down): the Quit item, SIGTERM, SIGINT, SIGHUP,
// the end of the desktop session and the replacement or removal of the
// program's own file quit the application, whose shutdown
// runs it (a replaced program then starts its new version in this process); the loss of the display runs it before the process exits with 1.
// Ways that run nothing (SIGKILL, a crash) still end the hub it started: the
// process's end closes the hub's lifeline (HubLaunch.h).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "AppDelegate.h"
#include "HubReadiness.h"
#include "ProgramFileWatch.h"
#include "XfceSessionClient.h"

// Last: Xlib defines macros (None, Status, ...) that clash with names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

constexpr const char* kApplicationId = "com.orvaneworks.OrvaneAudio";

GtkApplication* theApplication = nullptr;
// Never released: the delegate lives until the process ends, and no
// destructor of it may run at exit while a worker still holds a weak reference.
std::shared_ptr<AppDelegate>& theDelegate = *new std::shared_ptr<AppDelegate>;
bool launched = false;
bool inGnomeSession = false;  // GTK's session client serves it (register-session)
bool windowShownAtQuit = false;
constexpr std::uint16_t kHubPort = 8444;

// Main thread only.
void terminateOnce() {
  static bool terminated = false;
  if (terminated || !launched) return;
  terminated = true;
  theDelegate->applicationWillTerminate();
}

gboolean quitOnSignal(gpointer) {
  g_application_quit(G_APPLICATION(theApplication));
  return G_SOURCE_CONTINUE;
}

// The display is gone (the X server ended, e.g. at logout): GDK would end the
// process on the spot. This runs on the main thread, the only one that talks
// to the display, from inside the Xlib call that failed, so nothing here may
// touch X, GDK or GTK or run the main loop. The termination needs none of
// them (a loopback request, the child process, a file descriptor). The process
// then ends without exit handlers, which would reach for the dead display;
// Xlib would end it anyway if this returned.
int onDisplayConnectionLost(Display*) {
  terminateOnce();
  std::fflush(stderr);
  _exit(1);
}

void onDisplayClosed(GdkDisplay*, gboolean isError, gpointer) {
  if (!isError) return;
  terminateOnce();
  std::fflush(stderr);
  _exit(1);
}

// After GTK has opened the display (the application's startup).
void watchDisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  g_signal_connect(display, "closed", G_CALLBACK(onDisplayClosed), nullptr);
  if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(onDisplayConnectionLost);
}

// GTK joins GNOME's session (and quits the application when it ends) only
// when asked to; asking without that session manager on the bus prints a
// warning, so it is asked only when one runs. XFCE's session is joined by
// XfceSessionClient at startup instead (GTK's client warns at every logout
// there).
bool gnomeSessionManagerRuns() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const bool found = busNameHasOwner(bus, "org.gnome.SessionManager");
  g_object_unref(bus);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // GTK_THEME would fix the theme for the whole process: GTK and the web view
  // read it at every theme change, over any appearance the page pins. The
  // desktop's choice is handed to the delegate, which applies it through
  // GTK's settings instead. First thing, while no other thread exists.
  std::optional<std::string> themeFromEnvironment;
  if (const char* theme = std::getenv("GTK_THEME"); theme != nullptr && *theme != '\0') themeFromEnvironment = theme;
  unsetenv("GTK_THEME");
  restartedWithHiddenWindow();  // read, and taken out of the environment the hub inherits

  // Without a session bus there is no one to find a running instance through;
  // run unregistered rather than fail.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const bool haveBus = bus != nullptr && *bus != '\0';
  theApplication =
      gtk_application_new(kApplicationId, haveBus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  theDelegate = std::make_shared<AppDelegate>(theApplication, themeFromEnvironment);
  inGnomeSession = haveBus && gnomeSessionManagerRuns();
  if (inGnomeSession) g_object_set(theApplication, "register-session", TRUE, nullptr);

  g_signal_connect(theApplication, "startup", G_CALLBACK(+[](GApplication* application, gpointer) {
                     watchDisplay();
                     quitWhenProgramFileChanges(application);
                     if (!inGnomeSession) joinXfceSession(application);
                   }),
                   nullptr);

  g_signal_connect(theApplication, "activate", G_CALLBACK(+[](GApplication* application, gpointer) {
                     if (!launched) {
                       launched = true;
                       // A menu-bar application: it stays up while its window is hidden.
                       g_application_hold(application);
                       theDelegate->applicationDidFinishLaunching();
                     } else {
                       GtkWindow* window = theDelegate->mainWindow();
                       theDelegate->applicationShouldHandleReopen(window != nullptr &&
                                                                  gtk_widget_get_visible(GTK_WIDGET(window)));
                     }
                   }),
                   nullptr);
  g_signal_connect(theApplication, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) {
                     GtkWindow* window = theDelegate->mainWindow();
                     windowShownAtQuit = window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
                     terminateOnce();
                   }),
                   nullptr);
  // A termination request from outside quits like the Quit item does.
  g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
  g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
  g_unix_signal_add(SIGHUP, quitOnSignal, nullptr);

  g_application_run(G_APPLICATION(theApplication), argc, argv);
  // An upgrade replaced the program: the new version takes over this process
  // once the hub this one started has let go of its port.
  if (programRestartPending()) {
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (isHubPortOpen(kHubPort) && g_get_monotonic_time() < deadline) g_usleep(50 * 1000);
    restartIfProgramReplaced(argv, windowShownAtQuit);
  }
  return 0;
}
