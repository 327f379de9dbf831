#pragma once
// Dialogs that fit the screen: a save dialog remembers (or computes from its
// fonts) a size that can exceed a small screen, leaving its buttons out of
// reach. Every dialog of the shell is held to the work area of the monitor
// its parent window is on.
#include <gtk/gtk.h>

// Limits `dialog` to the work area of `parent`'s monitor (the primary one
// when there is no parent yet), before it is shown: its maximum size and, when
// its default size is larger, its default size.
void fitDialogToWorkArea(GtkWindow* dialog, GtkWindow* parent);
