// The page's one channel into the shell: theme messages under "kalvunTheme".
#include <memory>
#include <string>

#include "AppDelegate.h"
#include "MainQueue.h"
#include "WebPolicy.h"

// Delivered on the main thread. The change is made one main-loop turn later,
// in arrival order (so the last message wins), and only if the delegate still
// exists then; the window being hidden makes no difference.
void AppDelegate::userContentControllerDidReceiveScriptMessage(WebKitUserContentManager*, const char* name,
                                                               JSCValue* body) {
  if (name == nullptr || std::string(name) != "kalvunTheme") return;
  if (body == nullptr || !jsc_value_is_string(body)) return;  // numbers, objects, null: no change
  char* text = jsc_value_to_string(body);
  std::string theme = text ? text : "";
  g_free(text);
  dispatchToMainQueue([weakSelf = weak_from_this(), theme = std::move(theme)] {
    if (auto self = weakSelf.lock()) self->setPinnedAppearance(appearanceForThemeMessage(theme));
  });
}
