#pragma once
// Clipboard history managers on X11 that honour no mark for an entry to
// leave out and have no setting that would: xfce4-clipman (1.6) keeps every
// text it can read, diodon (1.13) every text its pattern of the user's does
// not match. They read the clipboard as soon as its owner changes; a
// conversion refused to them leaves nothing in their history (they take a
// text they cannot get for no entry). So contents marked to be left out of
// history are not handed to them.
//
// copyq and Klipper honour the marks themselves and are not listed;
// parcellite is not either: with its "Restore Empty" setting it puts an
// entry of its own on a clipboard it finds without text, which would land in
// the middle of a paste.
#include <sys/types.h>

namespace desktop {

// Whether the process runs one of those managers (by its executable's name).
bool isUnmarkedHistoryManager(pid_t pid);

}  // namespace desktop
