#pragma once
// Text put straight into the focused application's text field, where a
// backend can (wlroots: the seat's input method), beside the paste. The
// daemon answers the waiting client and logs which route served; the route
// says what happened to the latest insert.
#include <string>
#include <string_view>

namespace desktop {

enum class InsertState {
  none,     // no insert under way
  pending,  // handed to the compositor, not seen taken yet
  taken,    // the focused text field took it
  lost,     // the text field went away before the compositor took it
};

class TextRoute {
 public:
  virtual ~TextRoute() = default;
  // Starts inserting text at the cursor of the focused text field. False,
  // with nothing inserted and why set, when the route cannot serve now (the
  // paste serves instead).
  virtual bool insert(std::string_view text, std::string& why) = 0;
  virtual InsertState insertState() = 0;
  // The route's state in a word, for desktop-ctl ("active" when a dictation
  // would go in now).
  virtual std::string state() const = 0;
  // Names the route in the daemon's log: "the seat's input method".
  virtual std::string name() const = 0;
};

}  // namespace desktop
