#pragma once
// The desktop services daemon: one per user, serving what the desktop shares
// between programs through the backend that serves (stand-in, X11, a Wayland
// route; see backend/Backend.h), whose four parts it does not look inside:
//
// - the general pasteboard (PasteboardStore),
// - the route of posted key events (KeyEventSink),
// - delivery confirmation of a paste (PasteDelivery), when the backend can
//   see fetches,
// - accessibility trust (TrustPolicy).
//
// The test controls (controls/TestControls), when the daemon runs with
// them, answer the control requests and record the prompt requests of
// programs that were not trusted.
//
// This file and DesktopServer.cpp: listening, accepting and the loop;
// RequestDispatch.cpp: what each request means; Connection.h: one
// connection's phases and framing.
//
// Single-threaded: one poll loop serves every connection and the backends'
// own descriptors, so the state needs no lock and every request sees the
// effects of the ones answered before it. Only peers running as the daemon's
// own user are served.
//
// No connection can hold up another: every socket is non-blocking, answers
// queue per connection (pasteboard data as shared references, never copies)
// and go out as the peer reads them. A connection that moves no byte for
// kIdleTimeoutMs before its request is whole, or kTransferTimeoutMs while
// data streams either way, is closed; so one that never speaks, or never
// reads its answer, costs a descriptor and a few hundred bytes for that long
// at most.
// At the descriptor limit the daemon stops accepting for a moment instead of
// spinning on a listening socket it cannot drain.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Connection.h"
#include "DesktopProtocol.h"
#include "Wire.h"
#include "backend/KeyEventSink.h"
#include "backend/LoopWatch.h"
#include "backend/PasteDelivery.h"
#include "backend/PasteboardStore.h"
#include "backend/TextRoute.h"
#include "backend/TrustPolicy.h"
#include "controls/TestControls.h"

namespace desktop {

struct ServerOptions {
  // The pasteboard limit; writes that would pass it are refused.
  std::uint64_t pasteboardLimit = kMaxPasteboardBytes;
};

struct Backends {
  PasteboardStore* pasteboard = nullptr;
  KeyEventSink* keys = nullptr;
  TrustPolicy* trust = nullptr;
  // Null when the backend cannot see fetches: watches are then answered
  // kStatusUnsupported.
  PasteDelivery* delivery = nullptr;
  // Null when the backend cannot put text straight into a text field: such
  // requests are answered kStatusUnsupported and the client pastes.
  TextRoute* text = nullptr;
  // Null unless the daemon runs with --test-controls: control requests
  // (trust, fail switches, focus registration, listings) are refused then.
  // With them, pasteboard and keys are the controls' fail-switch decorators.
  TestControls* controls = nullptr;
};

// A fetch counts as finished once the application has asked for nothing more
// for this long: some ask for several types one after another.
constexpr int kFetchSettleMs = 50;
// After a late fetch has settled, how long the daemon waits before it puts
// the user's contents back: as long as type-text waits after its last key.
constexpr int kLateRestorePauseMs = 220;

class DesktopServer {
 public:
  DesktopServer(Backends backends, ServerOptions options) : backends_(backends), options_(options) {}
  DesktopServer(const DesktopServer&) = delete;
  DesktopServer& operator=(const DesktopServer&) = delete;
  ~DesktopServer();

  // Binds and listens on socketPath. The folder holding it must belong to
  // this user and be closed to everyone else. A stale socket left by a dead
  // daemon is replaced; a live one is an error. On failure, error says why.
  bool listenOn(const std::string& socketPath, std::string& error);

  void addWatch(LoopWatch watch) { watches_.push_back(std::move(watch)); }

  // Serves fd, a connected stream socket, as if it had been accepted (what
  // accepting does after accept4; a socket pair's end works too). The
  // server owns fd from now on; it is closed, and false answered, when the
  // peer is not this user.
  bool serveConnection(int fd);

  // Serves until stopFd becomes readable, then removes the socket.
  void run(int stopFd);

 private:
  using Phase = Connection::Phase;
  using ConnectionPtr = std::unique_ptr<Connection>;

  // Accepting and the loop (DesktopServer.cpp).
  void acceptClients(std::int64_t nowMs);
  // Reads what is available and acts on it; false when the connection is done.
  bool readFrom(Connection& c);
  void closeConnection(Connection& c);

  // Dispatch (RequestDispatch.cpp): what each request means, against the backends.
  bool takeRequest(Connection& c);
  bool takeData(Connection& c, const char* data, std::size_t size);
  void finishWrite(Connection& c);
  void answer(Connection& c, const Request& request);
  // Answers the waiting connections whose outcome is known by now; timeoutMs
  // is lowered to when the next one may be.
  void answerWaiters(std::int64_t nowMs, int& timeoutMs);
  // Puts the held contents back once the watched ones were fetched late, or
  // drops them when that can no longer happen; the same for timeoutMs.
  void restoreAfterLateFetch(std::int64_t nowMs, int& timeoutMs);
  // Answers the inserting connections whose insert's outcome is known by
  // now, or whose deadline passed; the same for timeoutMs.
  void answerInserters(std::int64_t nowMs, int& timeoutMs);
  // One line on standard error per dictation: which route served, and why.
  void logDictation(std::string line);
  // The answer to a read, for the connection of that id if it is still there.
  void sendItems(std::uint64_t id, bool ok, std::vector<PasteboardItem> items, std::int64_t changeCount);

  Backends backends_;
  ServerOptions options_;
  std::vector<LoopWatch> watches_;

  std::string socketPath_;
  int listenFd_ = -1;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  std::int64_t acceptPausedUntilMs_ = 0;
  std::vector<ConnectionPtr> clients_;
  Connection* focus_ = nullptr;
  std::uint64_t watch_ = 0;
  std::uint64_t insert_ = 0;
  std::string lastDictation_;
  std::int64_t watchedChangeCount_ = -1;
  // The contents that the watched ones replaced, handed over by a client
  // that stopped waiting for the paste (kPbRestoreAfterFetch).
  struct LateRestore {
    std::uint64_t watch = 0;
    std::int64_t deadlineMs = 0;
    std::vector<PasteboardItem> items;
  };
  std::optional<LateRestore> lateRestore_;
  std::uint64_t nextConnectionId_ = 1;
};

}  // namespace desktop
