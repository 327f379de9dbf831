#include "X11Session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

namespace desktop {
namespace {

// Requests about other clients' windows (a requestor that went away in the
// middle of a transfer) fail with BadWindow; that is their business, not a
// reason to end the daemon.
int ignoreError(Display*, XErrorEvent*) { return 0; }

long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::unique_ptr<X11Session> X11Session::open(const char* displayName, std::string& error) {
  Display* display = XOpenDisplay(displayName);
  if (!display) {
    const char* name = displayName ? displayName : std::getenv("DISPLAY");
    error = std::string("no X display answers at ") + (name && *name ? name : "(DISPLAY is not set)");
    return nullptr;
  }
  XSetErrorHandler(ignoreError);
  std::unique_ptr<X11Session> session(new X11Session());
  session->display_ = display;
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  session->window_ = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                                   InputOnly, CopyFromParent, CWEventMask, &attributes);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  session->hasXTest_ = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
  if (XFixesQueryExtension(display, &eventBase, &errorBase)) session->xfixesEventBase_ = eventBase;
  int resMajor = 0, resMinor = 0;
  session->hasXRes_ = XResQueryExtension(display, &eventBase, &errorBase) &&
                      XResQueryVersion(display, &resMajor, &resMinor) && (resMajor > 1 || (resMajor == 1 && resMinor >= 2));
  session->timeProbe_ = session->atom("ORVANE_TIME_PROBE");
  session->wmState_ = session->atom("WM_STATE");
  XFlush(display);
  return session;
}

X11Session::~X11Session() {
  if (display_) XCloseDisplay(display_);
}

std::string X11Session::atomName(Atom atom) const {
  char* name = atom ? XGetAtomName(display_, atom) : nullptr;
  if (!name) return {};
  std::string out = name;
  XFree(name);
  return out;
}

XID X11Session::clientOf(XID resource) const {
  // Every client's resource IDs share the mask the server gave us at
  // connection set-up (the display's resource_mask, kept in a field Xlib
  // does not name publicly); the bits above it tell the client.
  XID mask = reinterpret_cast<_XPrivDisplay>(display_)->private4;
  return resource & ~mask;
}

pid_t X11Session::processOf(XID resource) {
  if (!hasXRes_ || resource == None) return 0;
  XResClientIdSpec spec{resource, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  pid_t pid = 0;
  if (XResQueryClientIds(display_, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(count, values);
  }
  return pid > 0 ? pid : 0;
}

bool X11Session::hasWmState(Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool has = XGetWindowProperty(display_, window, wmState_, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                &after, &data) == Success &&
             type != None;
  if (data) XFree(data);
  return has;
}

Window X11Session::clientWindowIn(Window frame) {
  // Breadth first, as the client is a shallow child of its frame; bounded,
  // as a frame holds a few windows of the manager's besides.
  std::vector<Window> level = {frame};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      Window rootReturn = None, parent = None;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display_, w, &rootReturn, &parent, &children, &count)) continue;
      for (unsigned int i = 0; i < count; ++i) next.push_back(children[i]);
      if (children) XFree(children);
    }
    for (Window w : next) {
      if (hasWmState(w)) return w;
    }
    if (next.size() > 256) break;
    level = std::move(next);
  }
  return None;
}

Window X11Session::focusedWindow() {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == None) return None;
  Window root = DefaultRootWindow(display_);
  if (focus == PointerRoot || focus == root) {
    // Keys go to the window under the pointer: the root's child there is a
    // window manager's frame (or an unmanaged window).
    Window rootReturn = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root, &rootReturn, &child, &rootX, &rootY, &x, &y, &mask)) return None;
    focus = child;
    if (focus == None) return None;
  }
  // Inside an application's own window (it, or a child of it, carries
  // WM_STATE on the way up) the focus is the application's. Otherwise it is
  // on a frame, whose X client is the window manager: the application is
  // the client window the frame holds, the one with WM_STATE.
  Window w = focus;
  for (int depth = 0; w != None && w != root && depth < 16; ++depth) {
    if (hasWmState(w)) return focus;
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, w, &rootReturn, &parent, &children, &count)) break;
    if (children) XFree(children);
    w = parent;
  }
  Window client = clientWindowIn(focus);
  return client != None ? client : focus;
}

// Climbs from the window towards the root until one carries WM_CLASS, since the focus may lie on
// an inner window while the class is set on the outer one. Empty when none is found.
std::string X11Session::windowClass(Window window) {
  Window root = DefaultRootWindow(display_);
  // Bounded: a tree deeper than this is not a window we would recognise.
  for (int depth = 0; window != None && window != root && depth < 16; ++depth) {
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint)) {
      std::string name = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return name;
    }
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &rootReturn, &parent, &children, &count)) return {};
    if (children) XFree(children);
    window = parent;
  }
  return {};
}

void X11Session::pump() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // Xlib caches the keyboard map; without this, later lookups of key codes would use the old
    // one.
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    if (handler_) handler_(event);
  }
}

void X11Session::sync() {
  // After this round trip the server has handled our earlier requests, and the events it sent
  // before answering are in the queue. False keeps them there for pump().
  XSync(display_, False);
  pump();
}

// Waits for one event without holding up the others: each event read goes to the handler, the
// wanted one included, so nothing is lost to the rest of the daemon.
bool X11Session::waitFor(const std::function<bool(const XEvent&)>& wanted, int timeoutMs, XEvent& out) {
  long long deadline = nowMs() + timeoutMs;
  XFlush(display_);
  for (;;) {
    // The queue has to be emptied before poll(), which sees only the socket and would sleep on
    // events Xlib has already read.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      bool match = wanted(event);
      if (handler_) handler_(event);
      if (match) {
        out = event;
        return true;
      }
    }
    long long left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd p{fd(), POLLIN, 0};
    // The result is not needed: after a wake-up, a signal or the time running out, the loop looks
    // at the queue and the clock again.
    poll(&p, 1, static_cast<int>(left));
  }
}

Time X11Session::serverTime() {
  unsigned char none = 0;
  // Appending zero bytes leaves the property's contents as they are, but still brings a
  // PropertyNotify carrying the server's time.
  XChangeProperty(display_, window_, timeProbe_, XA_STRING, 8, PropModeAppend, &none, 0);
  XEvent event;
  Window window = window_;
  Atom probe = timeProbe_;
  if (!waitFor([window, probe](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == probe;
      }, 1000, event)) {
    // After a second without an answer the caller gets CurrentTime, which requests accept in place
    // of a real stamp.
    return CurrentTime;
  }
  return event.xproperty.time;
}

}  // namespace desktop
