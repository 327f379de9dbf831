#pragma once
// What has the keyboard focus on KDE Plasma: KWin's window-management
// protocol (org_kde_plasma_window_management), its active window and that
// window's app_id, so that the paste key can be the one the focused
// application pastes with. KWin offers the protocol only to a program whose
// desktop file lists it in X-KDE-Wayland-Interfaces, as it does fake input:
// the package's entry names both.
//
// Single-threaded, on the daemon's loop thread; state is what KWin reported
// up to the last dispatch.
#include <cstdint>
#include <string>
#include <vector>

struct wl_registry;
struct org_kde_plasma_window_management;
struct org_kde_plasma_window;

namespace desktop {

class PlasmaWindows {
 public:
  PlasmaWindows() = default;
  ~PlasmaWindows();
  PlasmaWindows(const PlasmaWindows&) = delete;
  PlasmaWindows& operator=(const PlasmaWindows&) = delete;

  // From the registry listener: binds the global when it is this one.
  bool offer(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
  bool bound() const { return manager_ != nullptr; }
  // The app_id of the active window; empty when none is (or unknown).
  std::string activeAppId() const;
  // Lets the objects go; before the display connection closes.
  void release();

 private:
  struct Window {
    org_kde_plasma_window* window;
    std::string appId;
    bool active = false;
  };
  Window* find(org_kde_plasma_window* window);
  void track(org_kde_plasma_window* window);

  static void onWindow(void* data, org_kde_plasma_window_management*, std::uint32_t id);
  static void onWindowWithUuid(void* data, org_kde_plasma_window_management*, std::uint32_t id, const char* uuid);
  static void onAppId(void* data, org_kde_plasma_window* window, const char* appId);
  static void onState(void* data, org_kde_plasma_window* window, std::uint32_t flags);
  static void onUnmapped(void* data, org_kde_plasma_window* window);

  org_kde_plasma_window_management* manager_ = nullptr;
  std::uint32_t version_ = 0;
  std::vector<Window> windows_;
};

}  // namespace desktop
