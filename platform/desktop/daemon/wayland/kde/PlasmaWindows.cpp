/*
 * Keeps a list of the windows KWin announces, so that the app_id of the active one can be read at
 * any time without a round trip. Binding the manager makes KWin's announcements arrive; each
 * becomes an entry in windows_ with a listener of its own, whose events fill in the app_id and the
 * active flag until the window is unmapped. All of it advances only while the display's events are
 * dispatched.
 */
#include "PlasmaWindows.h"

#include <wayland-client.h>

#include <algorithm>
#include <string>

#include "plasma-window-management-client.h"

namespace desktop {
namespace {

// Events we have no use for; the listener needs a function for each.
template <typename... Args>
void ignore(void*, Args...) {}

// Version 13 announces windows by uuid (the numeric id is deprecated).
constexpr std::uint32_t kByUuid = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION;
// Caps the version we bind, so that KWin sends no events newer than the listeners here cover: an
// advertised 18 is bound as 16, while 12 stays 12 and windows then come by numeric id.
constexpr std::uint32_t kHighest = 16;

}  // namespace

bool PlasmaWindows::offer(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  static const org_kde_plasma_window_management_listener listener = {
      &ignore<org_kde_plasma_window_management*, std::uint32_t>, &PlasmaWindows::onWindow,
      &ignore<org_kde_plasma_window_management*, wl_array*>, &ignore<org_kde_plasma_window_management*, const char*>,
      &PlasmaWindows::onWindowWithUuid};
  if (manager_ || std::string(interface) != org_kde_plasma_window_management_interface.name) return false;
  version_ = std::min(version, kHighest);
  manager_ = static_cast<org_kde_plasma_window_management*>(
      wl_registry_bind(registry, name, &org_kde_plasma_window_management_interface, version_));
  org_kde_plasma_window_management_add_listener(manager_, &listener, this);
  return true;
}

PlasmaWindows::~PlasmaWindows() { release(); }

void PlasmaWindows::release() {
  // Window proxies are ours to destroy, one per entry. Clearing the list and the manager pointer
  // makes a second call harmless, as when the destructor follows an explicit release.
  for (const Window& w : windows_) org_kde_plasma_window_destroy(w.window);
  windows_.clear();
  if (manager_) org_kde_plasma_window_management_destroy(manager_);
  manager_ = nullptr;
}

// Also empty while the active window's app_id has not arrived yet.
std::string PlasmaWindows::activeAppId() const {
  for (const Window& w : windows_) {
    if (w.active) return w.appId;
  }
  return "";
}

// The pointer holds only until windows_ next grows or shrinks.
PlasmaWindows::Window* PlasmaWindows::find(org_kde_plasma_window* window) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) { return w.window == window; });
  return it == windows_.end() ? nullptr : &*it;
}

void PlasmaWindows::track(org_kde_plasma_window* window) {
  using W = org_kde_plasma_window*;
  // Entries are matched to events by position, so their order must stay the protocol's. Static,
  // because libwayland keeps the pointer rather than a copy.
  static const org_kde_plasma_window_listener listener = {
      &ignore<W, const char*>,  // title
      &PlasmaWindows::onAppId,
      &PlasmaWindows::onState,
      &ignore<W, std::int32_t>,  // virtual desktop
      &ignore<W, const char*>,   // themed icon
      &PlasmaWindows::onUnmapped,
      &ignore<W>,                // initial state
      &ignore<W, W>,             // parent
      &ignore<W, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>,
      &ignore<W>,                // icon
      &ignore<W, std::uint32_t>, // pid
      &ignore<W, const char*>,   // virtual desktop entered
      &ignore<W, const char*>,   // virtual desktop left
      &ignore<W, const char*, const char*>,  // application menu
      &ignore<W, const char*>,   // activity entered
      &ignore<W, const char*>,   // activity left
      &ignore<W, const char*>,   // resource name
  };
  windows_.push_back(Window{window, "", false});
  org_kde_plasma_window_add_listener(window, &listener, this);
}

void PlasmaWindows::onWindow(void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
  auto* self = static_cast<PlasmaWindows*>(data);
  if (self->version_ >= kByUuid) return;  // the same window comes by uuid
  self->track(org_kde_plasma_window_management_get_window(manager, id));
}

void PlasmaWindows::onWindowWithUuid(void* data, org_kde_plasma_window_management* manager, std::uint32_t,
                                     const char* uuid) {
  auto* self = static_cast<PlasmaWindows*>(data);
  self->track(org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
}

void PlasmaWindows::onAppId(void* data, org_kde_plasma_window* window, const char* appId) {
  if (Window* w = static_cast<PlasmaWindows*>(data)->find(window)) w->appId = appId;
}

// The flags carry the window's whole state, so a clear active bit takes the focus mark away again.
void PlasmaWindows::onState(void* data, org_kde_plasma_window* window, std::uint32_t flags) {
  if (Window* w = static_cast<PlasmaWindows*>(data)->find(window)) {
    w->active = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
  }
}

void PlasmaWindows::onUnmapped(void* data, org_kde_plasma_window* window) {
  auto* self = static_cast<PlasmaWindows*>(data);
  org_kde_plasma_window_destroy(window);
  // Compares the pointer's value only, as the proxy is already destroyed. The entry has to go, or
  // release() would destroy the same proxy twice.
  std::erase_if(self->windows_, [&](const Window& w) { return w.window == window; });
}

}  // namespace desktop
