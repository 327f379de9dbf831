#pragma once
// wlroots compositors: text committed by the daemon as the seat's input
// method (InputMethod on DataControlSession's connection), when a text field
// of the focused window has an enabled text input.
#include "DataControlSession.h"
#include "backend/TextRoute.h"
#include "wayland/inputmethod/InputMethod.h"

namespace desktop {

class InputMethodRoute final : public TextRoute {
 public:
  explicit InputMethodRoute(DataControlSession& session) : w_(session) {}
  bool insert(std::string_view text, std::string& why) override;
  InsertState insertState() override;
  std::string name() const override { return "the seat's input method"; }
  std::string state() const override;

 private:
  DataControlSession& w_;
};

}  // namespace desktop
