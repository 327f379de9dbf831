/* A desktop session manager on the session bus, enough to end a session: it
 * owns org.gnome.SessionManager, registers clients, and on the line "end" on
 * its standard input asks every registered client to end (QueryEndSession,
 * then EndSession), the way a logout does.
 *
 * Standard output, one line each: "ready" once it owns its name,
 * "registered APP_ID", "response APP_ID true|false" for each
 * EndSessionResponse, "unregistered APP_ID". Ends when standard input closes. */
#include <gio/gio.h>
#include <stdio.h>


// The order of the interfaces matters: main registers the first by index 0, and RegisterClient the
// second by index 1. GDBus checks incoming arguments against these signatures before it calls the
// handler, so the handler can unpack them without checking types again.
static const char kIntrospection[] =
    "<node>"
    " <interface name='org.gnome.SessionManager'>"
    "  <method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='o' direction='out'/></method>"
    "  <method name='UnregisterClient'><arg type='o' direction='in'/></method>"
    "  <method name='IsInhibited'><arg type='u' direction='in'/><arg type='b' direction='out'/></method>"
    " </interface>"
    " <interface name='org.gnome.SessionManager.ClientPrivate'>"
    "  <method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>"
    "  <signal name='QueryEndSession'><arg type='u'/></signal>"
    "  <signal name='EndSession'><arg type='u'/></signal>"
    "  <signal name='CancelEndSession'/>"
    "  <signal name='Stop'/>"
    " </interface>"
    "</node>";

static GDBusConnection* connection;
static GDBusNodeInfo* node;
static GMainLoop* loop;
static GPtrArray* clientPaths;  // one object per registered client; its user data is the app id

// Output to a pipe is buffered in blocks, so without the flush a reader waiting for a line would
// not see it in time.
static void say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

// Declared ahead of its definition because onMethodCall registers new objects with this table,
// while the table itself points to onMethodCall.
static const GDBusInterfaceVTable kVTable;

// Serves the manager object and all client objects. The method name alone selects the branch,
// which works because the two interfaces share no method name.
static void onMethodCall(GDBusConnection* conn, const char* sender, const char* path, const char* interface,
                         const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                         gpointer data) {
  (void)conn, (void)sender, (void)path, (void)interface;
  if (g_strcmp0(method, "RegisterClient") == 0) {
    const char* appId = NULL;
    // The & makes the string a borrowed pointer into parameters, so it is copied below where it
    // must last. The NULL skips the second argument.
    g_variant_get(parameters, "(&s&s)", &appId, NULL);
    // The first client gets Client1, the next Client2. Entries are not removed when a client
    // unregisters, so a number is not handed out twice.
    char* clientPath = g_strdup_printf("/org/gnome/SessionManager/Client%u", clientPaths->len + 1);
    // The copied app id becomes the object's user data and comes back as data in
    // EndSessionResponse, which is how a response is matched to its client.
    g_dbus_connection_register_object(connection, clientPath, node->interfaces[1], &kVTable, g_strdup(appId),
                                      g_free, NULL);
    // The array now owns the path and frees it with g_free; the pointer stays valid for the reply
    // below.
    g_ptr_array_add(clientPaths, clientPath);
    char* line = g_strdup_printf("registered %s", appId);
    say(line);
    g_free(line);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", clientPath));
  } else if (g_strcmp0(method, "UnregisterClient") == 0) {
    const char* clientPath = NULL;
    g_variant_get(parameters, "(&o)", &clientPath);
    // The call passes only the client's object path, and that path is what gets printed.
    char* line = g_strdup_printf("unregistered %s", clientPath);
    say(line);
    g_free(line);
    // A NULL value sends the empty reply of a method without output arguments.
    g_dbus_method_invocation_return_value(invocation, NULL);
  } else if (g_strcmp0(method, "IsInhibited") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (g_strcmp0(method, "EndSessionResponse") == 0) {
    gboolean willQuit = FALSE;
    g_variant_get(parameters, "(b&s)", &willQuit, NULL);
    char* line = g_strdup_printf("response %s %s", (const char*)data, willQuit ? "true" : "false");
    say(line);
    g_free(line);
    g_dbus_method_invocation_return_value(invocation, NULL);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

static const GDBusInterfaceVTable kVTable = {onMethodCall, NULL, NULL, {0}};

// Each signal is sent from the client's own object path, without a destination, so a client tells
// its signal by the path.
static void emitToEveryClient(const char* signal) {
  for (guint i = 0; i < clientPaths->len; ++i) {
    // The new variant is floating and the emission consumes it, so each round needs its own.
    g_dbus_connection_emit_signal(connection, NULL, g_ptr_array_index(clientPaths, i),
                                  "org.gnome.SessionManager.ClientPrivate", signal, g_variant_new("(u)", 0u), NULL);
  }
  // Emitting only queues the message; the flush waits until the queue has been written out.
  g_dbus_connection_flush_sync(connection, NULL, NULL);
}

static gboolean onInput(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition, (void)data;
  char* line = NULL;
  GIOStatus status = g_io_channel_read_line(channel, &line, NULL, NULL, NULL);
  // Closing standard input is the normal way to stop the program. Removing the watch keeps a
  // closed channel from firing again.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
  }
  // The line still carries its newline, hence a prefix match instead of equality. It can be NULL
  // when no full line was available.
  if (line != NULL && g_str_has_prefix(line, "end")) {
    // EndSession follows at once, without waiting for the clients to answer the query.
    emitToEveryClient("QueryEndSession");
    emitToEveryClient("EndSession");
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

static void onNameAcquired(GDBusConnection* conn, const char* name, gpointer data) {
  (void)conn, (void)name, (void)data;
  say("ready");
}

// GDBus calls this both when the name cannot be obtained at the start and when it is lost later.
static void onNameLost(GDBusConnection* conn, const char* name, gpointer data) {
  (void)conn, (void)name, (void)data;
  fprintf(stderr, "session_manager: could not own %s\n", name);
  g_main_loop_quit(loop);
}

int main(void) {
  GError* error = NULL;
  connection = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (connection == NULL) {
    fprintf(stderr, "session_manager: %s\n", error->message);
    return 1;
  }
  clientPaths = g_ptr_array_new_with_free_func(g_free);
  node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == NULL) {
    fprintf(stderr, "session_manager: %s\n", error->message);
    return 1;
  }
  // The object is registered before the name is requested, so a client that sees the name appear
  // can call it right away.
  g_dbus_connection_register_object(connection, "/org/gnome/SessionManager", node->interfaces[0], &kVTable, NULL,
                                    NULL, NULL);
  loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name_on_connection(connection, "org.gnome.SessionManager", G_BUS_NAME_OWNER_FLAGS_NONE, onNameAcquired,
                               onNameLost, NULL, NULL);
  GIOChannel* input = g_io_channel_unix_new(0);
  // The hang-up and error conditions are watched as well, so that a closed pipe wakes onInput and
  // ends the loop.
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, onInput, NULL);
  g_main_loop_run(loop);
  return 0;
}
