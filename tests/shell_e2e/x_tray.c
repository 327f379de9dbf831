/* An X system tray for the tests: owns _NET_SYSTEM_TRAY_S<screen>, says so
 * to the clients (MANAGER), and prints "dock <window id>" for each icon that
 * asks to be docked. It embeds nothing: whether an icon is shown is the
 * XEMBED_MAPPED flag of its _XEMBED_INFO, which the test reads itself.
 * Prints "ready" once it owns the selection; ends on SIGTERM or when the
 * display goes. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "x_tray: no display\n");
    return 1;
  }
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  Atom selection = XInternAtom(display, name, False);
  Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  Atom manager = XInternAtom(display, "MANAGER", False);
  Window tray = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, selection, tray, CurrentTime);
  if (XGetSelectionOwner(display, selection) != tray) {
    fprintf(stderr, "x_tray: the tray selection is taken\n");
    return 1;
  }
  XEvent announce = {0};
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = manager;
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = (long)selection;
  announce.xclient.data.l[2] = (long)tray;
  XSendEvent(display, root, False, StructureNotifyMask, &announce);
  XFlush(display);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    /* opcode 0: SYSTEM_TRAY_REQUEST_DOCK, the icon's window in data.l[2] */
    if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0) {
      printf("dock 0x%lx\n", (unsigned long)event.xclient.data.l[2]);
      fflush(stdout);
    }
  }
}
