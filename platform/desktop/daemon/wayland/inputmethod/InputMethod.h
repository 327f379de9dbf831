#pragma once
// The seat's input method (zwp_input_method_manager_v2, as sway and other
// wlroots compositors offer it): a route for text that needs neither the
// clipboard nor the layout. While a text field of the focused surface has an
// enabled text input (text-input v3), the compositor activates the input
// method, and a commit of ours is inserted at that field's cursor.
//
// One input method per seat: when another one (fcitx5, IBus' Wayland
// front end) already serves the seat, ours is told "unavailable" and stays
// out of the way; it asks again when the next text comes.
//
// Single-threaded, on the thread that dispatches the display's events (the
// daemon's loop). The object shares its owner's display connection.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct wl_callback;
struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwp_input_method_manager_v2;
struct zwp_input_method_v2;

namespace desktop {

// The longest string one commit may carry: a Wayland message holds at most
// 4096 bytes, header and length included.
constexpr std::size_t kMaxCommitBytes = 4000;

// Cuts text into pieces of at most maxBytes, each ending on a character
// boundary of well-formed UTF-8, in order; together they are the text.
std::vector<std::string_view> commitPieces(std::string_view text, std::size_t maxBytes = kMaxCommitBytes);

class InputMethod {
 public:
  enum class State {
    absent,       // the compositor offers no input-method manager
    asking,       // asked for the seat's input method, no answer yet
    inactive,     // ours, but no focused text input wants it
    active,       // ours, and a focused text input is enabled
    unavailable,  // another input method holds the seat
  };

  // How the latest commit went.
  enum class Commit {
    none,         // nothing committed since the last begin
    sent,         // sent; the compositor has not answered yet
    taken,        // the compositor took it while the text input stayed active
                  // (and the text input's surrounding text shows it, where it
                  // sends any)
    lost,         // deactivated or gone before the compositor took it
  };

  InputMethod() = default;
  InputMethod(const InputMethod&) = delete;
  InputMethod& operator=(const InputMethod&) = delete;
  ~InputMethod() { release(); }

  // A global of the registry: binds the manager and answers true when it
  // is the input-method manager.
  bool offer(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
  bool bound() const { return manager_ != nullptr; }
  // Asks to be the seat's input method (again, after "unavailable").
  void start(wl_display* display, wl_seat* seat);
  void release();

  State state() const { return state_; }
  // Whether the active text input sends its surrounding text (GTK does,
  // terminals do not).
  bool sendsSurrounding() const { return current_.hasSurrounding; }

  // Commits text at the cursor of the active text input, in pieces within
  // the byte cap, in order. False, with nothing sent, when the input method
  // is not active or the text holds a NUL (a Wayland string cannot).
  bool commitText(std::string_view text);
  Commit commitState() const { return commit_; }

 private:
  struct TextInputState {
    bool active = false;
    bool hasSurrounding = false;
    std::string surrounding;
    std::uint32_t cursor = 0;
  };

  static void onActivate(void* data, zwp_input_method_v2*);
  static void onDeactivate(void* data, zwp_input_method_v2*);
  static void onSurroundingText(void* data, zwp_input_method_v2*, const char* text, std::uint32_t cursor,
                                std::uint32_t anchor);
  static void onTextChangeCause(void*, zwp_input_method_v2*, std::uint32_t) {}
  static void onContentType(void*, zwp_input_method_v2*, std::uint32_t, std::uint32_t) {}
  static void onDone(void* data, zwp_input_method_v2*);
  static void onUnavailable(void* data, zwp_input_method_v2*);
  static void onAsked(void* data, wl_callback* callback, std::uint32_t);
  static void onSynced(void* data, wl_callback* callback, std::uint32_t);
  // Whether the current surrounding text shows the end of what we committed.
  bool surroundingShowsCommit() const;
  void settle();

  wl_display* display_ = nullptr;
  zwp_input_method_manager_v2* manager_ = nullptr;
  zwp_input_method_v2* method_ = nullptr;
  State state_ = State::absent;
  std::uint32_t doneCount_ = 0;
  TextInputState pending_;
  TextInputState current_;

  Commit commit_ = Commit::none;
  wl_callback* asked_ = nullptr;
  wl_callback* sync_ = nullptr;
  bool synced_ = false;
  std::uint32_t doneAtSync_ = 0;
  // Whether the text input sent its surrounding text when we committed.
  bool sendsSurroundingAtCommit_ = false;
  // The last line of the committed text (its end, at most a few dozen
  // bytes), which the surrounding text must show before the cursor.
  std::string expectedTail_;
};

}  // namespace desktop
