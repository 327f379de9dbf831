#include "InputMethodRoute.h"

namespace desktop {

bool InputMethodRoute::insert(std::string_view text, std::string& why) {
  InputMethod& im = w_.inputMethod();
  if (!w_.connected()) {
    why = "the Wayland display is gone";
    return false;
  }
  switch (im.state()) {
    case InputMethod::State::absent:
      why = "the compositor offers no input method (zwp_input_method_manager_v2)";
      return false;
    case InputMethod::State::unavailable:
      why = "another input method holds the seat";
      // It may have gone since: ask again, for the dictations after this one.
      w_.askForInputMethod();
      return false;
    case InputMethod::State::asking:
      why = "the compositor has not answered our request to be the seat's input method yet";
      return false;
    case InputMethod::State::inactive:
      why = "no text field of the focused window takes input-method text (no active text-input)";
      return false;
    case InputMethod::State::active:
      break;
  }
  if (!im.commitText(text)) {
    why = "the text holds a NUL character, which an input method cannot commit";
    return false;
  }
  return true;
}

std::string InputMethodRoute::state() const {
  switch (w_.inputMethod().state()) {
    case InputMethod::State::absent: return "absent";
    case InputMethod::State::asking: return "asking";
    case InputMethod::State::inactive: return "inactive";
    case InputMethod::State::active: return "active";
    case InputMethod::State::unavailable: return "unavailable";
  }
  return "absent";
}

InsertState InputMethodRoute::insertState() {
  switch (w_.inputMethod().commitState()) {
    case InputMethod::Commit::none: return InsertState::none;
    case InputMethod::Commit::sent: return InsertState::pending;
    case InputMethod::Commit::taken: return InsertState::taken;
    case InputMethod::Commit::lost: return InsertState::lost;
  }
  return InsertState::none;
}

}  // namespace desktop
