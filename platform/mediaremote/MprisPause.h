#pragma once
// The pause command over MPRIS: every media player on the session bus (a bus
// name starting "org.mpris.MediaPlayer2.") whose PlaybackStatus is "Playing"
// and whose CanPause is true is sent Pause. Players are asked in parallel, so
// a player that never answers costs its own time-out and delays no one else.
// No call starts a player that is not running (NO_AUTO_START).
#include <gio/gio.h>

#include <chrono>

namespace mediaremote {

// What each call to a player (its properties, then Pause) may take.
inline constexpr std::chrono::milliseconds kPlayerCallTimeout{250};

// Blocks until the answer is certain: true as soon as one player has paused;
// otherwise, once every player has answered or timed out, true when none was
// playing and false when a playing player did not pause (it cannot, refused,
// or let its Pause time out). Calls still under way when the answer is given
// go on, each until its own time-out, on a thread of their own that ends with
// them. Safe to call from any thread; `connection` is kept alive as needed.
bool pausePlayingPlayers(GDBusConnection* connection, std::chrono::milliseconds callTimeout);

}  // namespace mediaremote
