#include "ForeignToplevels.h"

#include <wayland-client.h>

#include <algorithm>
#include <string>

#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace desktop {
namespace {

void ignoreTitle(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void ignoreOutput(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void ignoreParent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

}  // namespace

bool ForeignToplevels::offer(wl_registry* registry, std::uint32_t name, const char* interface,
                             std::uint32_t version) {
  static const zwlr_foreign_toplevel_manager_v1_listener listener = {&ForeignToplevels::onToplevel,
                                                                      &ForeignToplevels::onFinished};
  if (manager_ || std::string(interface) != zwlr_foreign_toplevel_manager_v1_interface.name) return false;
  manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
      wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
  zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
  return true;
}

ForeignToplevels::~ForeignToplevels() { release(); }

void ForeignToplevels::release() {
  for (const Toplevel& t : toplevels_) zwlr_foreign_toplevel_handle_v1_destroy(t.handle);
  toplevels_.clear();
  if (manager_) zwlr_foreign_toplevel_manager_v1_destroy(manager_);
  manager_ = nullptr;
}

std::string ForeignToplevels::activeAppId() const {
  for (const Toplevel& t : toplevels_) {
    if (t.activated) return t.appId;
  }
  return "";
}

ForeignToplevels::Toplevel* ForeignToplevels::find(zwlr_foreign_toplevel_handle_v1* handle) {
  auto it = std::find_if(toplevels_.begin(), toplevels_.end(), [&](const Toplevel& t) { return t.handle == handle; });
  return it == toplevels_.end() ? nullptr : &*it;
}

void ForeignToplevels::onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                                  zwlr_foreign_toplevel_handle_v1* handle) {
  static const zwlr_foreign_toplevel_handle_v1_listener listener = {
      &ignoreTitle, &ForeignToplevels::onAppId, &ignoreOutput, &ignoreOutput,
      &ForeignToplevels::onState, &ForeignToplevels::onDone, &ForeignToplevels::onClosed, &ignoreParent};
  auto* self = static_cast<ForeignToplevels*>(data);
  self->toplevels_.push_back(Toplevel{handle, "", "", false, false});
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, self);
}

void ForeignToplevels::onFinished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
  auto* self = static_cast<ForeignToplevels*>(data);
  zwlr_foreign_toplevel_manager_v1_destroy(manager);
  if (self->manager_ == manager) self->manager_ = nullptr;
}

void ForeignToplevels::onAppId(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
  if (Toplevel* t = static_cast<ForeignToplevels*>(data)->find(handle)) t->pendingAppId = appId;
}

void ForeignToplevels::onState(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state) {
  Toplevel* t = static_cast<ForeignToplevels*>(data)->find(handle);
  if (!t) return;
  t->pendingActivated = false;
  const auto* values = static_cast<const std::uint32_t*>(state->data);
  for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i) {
    if (values[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->pendingActivated = true;
  }
}

void ForeignToplevels::onDone(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  // Each change comes as a batch that "done" ends.
  if (Toplevel* t = static_cast<ForeignToplevels*>(data)->find(handle)) {
    t->appId = t->pendingAppId;
    t->activated = t->pendingActivated;
  }
}

void ForeignToplevels::onClosed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* self = static_cast<ForeignToplevels*>(data);
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
  std::erase_if(self->toplevels_, [&](const Toplevel& t) { return t.handle == handle; });
}

}  // namespace desktop
