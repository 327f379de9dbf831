#pragma once
// What has the keyboard focus on a wlroots compositor: the activated
// toplevel of zwlr_foreign_toplevel_manager_v1 and its app_id, so that the
// paste key can be the one the focused application pastes with (a terminal
// takes Ctrl+V as a control character). sway offers the protocol to every
// program of the session.
//
// Single-threaded, on the daemon's loop thread; state is what the
// compositor reported up to the last dispatch.
#include <cstdint>
#include <string>
#include <vector>

struct wl_array;
struct wl_registry;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace desktop {

class ForeignToplevels {
 public:
  ForeignToplevels() = default;
  ~ForeignToplevels();
  ForeignToplevels(const ForeignToplevels&) = delete;
  ForeignToplevels& operator=(const ForeignToplevels&) = delete;

  // From the registry listener: binds the global when it is this one.
  bool offer(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
  bool bound() const { return manager_ != nullptr; }
  // The app_id of the activated toplevel; empty when none is (or unknown).
  std::string activeAppId() const;
  // Lets the objects go; before the display connection closes.
  void release();

 private:
  struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* handle;
    std::string appId, pendingAppId;
    bool activated = false, pendingActivated = false;
  };
  Toplevel* find(zwlr_foreign_toplevel_handle_v1* handle);

  static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle);
  static void onFinished(void* data, zwlr_foreign_toplevel_manager_v1*);
  static void onAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId);
  static void onState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state);
  static void onDone(void* data, zwlr_foreign_toplevel_handle_v1* handle);
  static void onClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle);

  zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
  std::vector<Toplevel> toplevels_;
};

}  // namespace desktop
