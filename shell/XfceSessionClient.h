#pragma once
// The application as a client of XFCE's session manager (xfce4-session, over
// D-Bus): registered under the application's id, so that the saved session
// restores it (the manager records the process's command line and the
// desktop entry named after the id), and quit when the session ends.
//
// GTK's own client (GtkApplication's "register-session") does the same, but
// after answering EndSession it unregisters with a blocking call, and
// xfce4-session, once its last client has answered, has already left: GTK
// then warns at every logout. This client answers the end of the session and
// quits; the manager drops a client that answered EndSession (and one whose
// bus name goes) by itself, so nothing is unregistered.
//
// GNOME's session manager, where it runs, stays with GTK's client.
#include <gio/gio.h>

// Whether a process owns `name` on `bus` (answered within two seconds).
bool busNameHasOwner(GDBusConnection* bus, const char* name);

// Registers `application` with xfce4-session when it runs on the
// application's bus; QueryEndSession is then answered yes, EndSession answered
// and followed by g_application_quit, Stop quits. Once, from the
// application's startup, on the main thread. False when no XFCE session
// manager took the registration.
bool joinXfceSession(GApplication* application);
