#pragma once
// Work handed to the main thread: the GLib main loop's default context, on
// which GTK, WebKit and every AppDelegate field live. Callable from any thread;
// tasks run one per main-loop turn, in the order they were queued.
#include <functional>

void dispatchToMainQueue(std::function<void()> task);
