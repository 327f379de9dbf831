#include "AppDelegate.h"

void AppDelegate::userContentControllerDidReceiveScriptMessage(WebKitUserContentManager* controller,
                                                               const char* name, JSCValue* body) {
  (void)controller;
  (void)name;
  (void)body;
}
