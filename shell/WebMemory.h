#pragma once
// The web engine's memory, held to what the window's one local page needs:
// no GPU compositing or WebGL (the page draws forms and a level meter), no
// back-forward cache (the page is reloaded, never navigated back to), and
// web processes that give memory back early under a low limit instead of
// growing with every reload.
#include <webkit2/webkit2.h>

// The web processes' memory limit in MB; WebKit starts releasing caches and
// collecting at a third of it and works hard at half of it, and never kills
// the page for it.
inline constexpr unsigned kWebProcessMemoryLimitMb = 160;

// A new ephemeral web context (nothing kept on disk) whose web processes keep
// to kWebProcessMemoryLimitMb. The caller owns the reference.
WebKitWebContext* newLowMemoryEphemeralContext();

// The view's settings above; before its first load.
void applyWebMemorySettings(WebKitWebView* webView);
