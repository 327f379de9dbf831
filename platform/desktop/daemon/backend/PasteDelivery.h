#pragma once
// Delivery confirmation for a paste: whether the application that has the
// keyboard focus fetched what a client put on the pasteboard, once that
// client has posted the paste key.
//
// A client (type-text) writes its text, starts a watch over the contents it
// wrote (their change count), posts the paste key and then waits on the
// daemon, which answers "taken" once the watched contents were fetched
// whole, or "not taken" when the bound passes first or other contents replace
// them before anybody fetched. Only the backend sees fetches: the X11 one as
// SelectionRequests for our CLIPBOARD ownership, a Wayland one as the
// compositor's send requests for our data source, the stand-in as reads by
// its focused application. The daemon owns the waiting, the bound and the
// answer; a backend only keeps the state of one watch.
//
// A fetch counts when it asks for contents (a data type; TARGETS and the like
// and the clipboard managers' markers do not), from the focused application
// where the backend can tell who asks, and has ended (all of an incremental
// transfer sent).
//
// Called on the daemon's one thread only.
#include <cstdint>
#include <string_view>

namespace desktop {

// Types that type-text offers beside its text so that clipboard managers
// leave the entry out of their history (KDE's hint, which Klipper and newer
// copyq honour; copyq's own, which its older versions honour). Managers read
// them as soon as the clipboard changes, so reading one is no paste.
inline bool isManagerMarkerType(std::string_view type) {
  return type == "x-kde-passwordManagerHint" || type == "application/x-copyq-hidden";
}

enum class FetchState {
  none,      // nothing fetched yet; the watched contents are still held
  fetching,  // a fetch of the watched contents is under way
  fetched,   // at least one fetch ended, and none is under way
  replaced,  // other contents replaced the watched ones before any fetch ended
};

class PasteDelivery {
 public:
  virtual ~PasteDelivery() = default;

  // Starts watching the contents of change count `changeCount` (the ones the
  // asking client just wrote), for the application that has the keyboard
  // focus now; ends any earlier watch. False when the pasteboard holds other
  // contents by now.
  virtual bool watchFetches(std::int64_t changeCount) = 0;
  // Where the watch stands; lastFetchEndMs (CLOCK_MONOTONIC) is when the last
  // counted fetch ended, set when the state is `fetched`. `none` without a watch.
  virtual FetchState fetchState(std::int64_t& lastFetchEndMs) = 0;
};

}  // namespace desktop
