#pragma once
// KDE Plasma's key route: KWin's org_kde_kwin_fake_input. KWin advertises it
// only to a program whose executable is the Exec= of an installed desktop
// file carrying X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input (otherwise
// the global is silently absent). Keys are evdev codes read through KWin's
// keyboard layout, which also keeps the modifier state.
#include <cstdint>

struct wl_registry;
struct org_kde_kwin_fake_input;

namespace desktop {

class KwinFakeInput {
 public:
  ~KwinFakeInput();
  // From the registry listener: binds the global when it is this one.
  bool offer(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
  bool bound() const { return input_ != nullptr; }
  void key(std::uint32_t evdev, bool pressed);
  // Lets the global go; before the display connection closes.
  void release();

 private:
  org_kde_kwin_fake_input* input_ = nullptr;
};

}  // namespace desktop
