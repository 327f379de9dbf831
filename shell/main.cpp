// OrvaneAudio: the desktop shell. One GtkApplication (single instance on the
// session bus: a second launch activates the first, which then shows its
// window) and the one AppDelegate, both alive until the process ends.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "AppDelegate.h"

namespace {

constexpr const char* kApplicationId = "com.orvaneworks.OrvaneAudio";

GtkApplication* theApplication = nullptr;
// Never released: the delegate lives until the process ends, and no
// destructor of it may run at exit while a worker still holds a weak reference.
std::shared_ptr<AppDelegate>& theDelegate = *new std::shared_ptr<AppDelegate>;
bool launched = false;

gboolean quitOnSignal(gpointer) {
  g_application_quit(G_APPLICATION(theApplication));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a session bus there is no one to find a running instance through;
  // run unregistered rather than fail.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const bool haveBus = bus != nullptr && *bus != '\0';
  theApplication =
      gtk_application_new(kApplicationId, haveBus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  theDelegate = std::make_shared<AppDelegate>(theApplication);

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
                     if (launched) theDelegate->applicationWillTerminate();
                   }),
                   nullptr);
  // A termination request from outside quits like the Quit item does.
  g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
  g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
  g_unix_signal_add(SIGHUP, quitOnSignal, nullptr);

  g_application_run(G_APPLICATION(theApplication), argc, argv);
  return 0;
}
