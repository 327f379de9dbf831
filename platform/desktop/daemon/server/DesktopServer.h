#pragma once
// The desktop services daemon: one per user, serving what the desktop shares
// between programs through three backends it does not look inside:
//
// - the general pasteboard (PasteboardStore),
// - the route of posted key events (KeyEventSink),
// - delivery confirmation of a paste (PasteDelivery), when the backend can
//   see fetches,
// - accessibility trust (TrustPolicy), plus the prompt requests of programs
//   that were not trusted, which the daemon records itself.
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
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DesktopProtocol.h"
#include "Wire.h"
#include "backend/KeyEventSink.h"
#include "backend/LoopWatch.h"
#include "backend/PasteDelivery.h"
#include "backend/PasteboardStore.h"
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
  // Null unless the daemon runs with --test-controls: control requests
  // (trust, fail switches, focus registration, listings) are refused then.
  // With them, pasteboard and keys are the controls' fail-switch decorators.
  TestControls* controls = nullptr;
};

constexpr int kIdleTimeoutMs = 5000;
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

  // Serves until stopFd becomes readable, then removes the socket.
  void run(int stopFd);

 private:
  // Reading: the pasteboard's items are on their way (PasteboardStore::readLater).
  enum class Phase { Request, Data, Focus, Reading, Waiting, Draining };

  struct OutChunk {
    SharedBytes bytes;
    std::size_t offset = 0;
  };

  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    pid_t pid = 0;
    Phase phase = Phase::Request;
    std::string input;
    // A write whose data is arriving: the decoded request, the items being
    // filled and where the next byte goes.
    Request request;
    std::vector<PasteboardItem> incoming;
    std::size_t itemIndex = 0;
    std::size_t typeIndex = 0;
    std::string current;
    std::deque<OutChunk> output;
    std::size_t outputBytes = 0;
    std::int64_t lastProgressMs = 0;
    // Waiting: the watch awaited and when the answer is "not taken" at the latest.
    std::uint64_t awaitedWatch = 0;
    std::int64_t awaitDeadlineMs = 0;
  };
  using ConnectionPtr = std::unique_ptr<Connection>;

  static int idleLimitMs(const Connection& c);
  void acceptClients(std::int64_t nowMs);
  // Reads what is available and acts on it; false when the connection is done.
  bool readFrom(Connection& c);
  bool takeRequest(Connection& c);
  bool takeData(Connection& c, const char* data, std::size_t size);
  void finishWrite(Connection& c);
  void answer(Connection& c, const Request& request);
  // Sends what the peer takes now; false when the connection is done.
  bool writeTo(Connection& c);
  void queue(Connection& c, std::string payload, bool frame = true);
  void queueShared(Connection& c, SharedBytes bytes);
  void reply(Connection& c, const WireWriter& out);
  void closeConnection(Connection& c);
  void startNextType(Connection& c);
  // Answers the waiting connections whose outcome is known by now; timeoutMs
  // is lowered to when the next one may be.
  void answerWaiters(std::int64_t nowMs, int& timeoutMs);
  // Puts the held contents back once the watched ones were fetched late, or
  // drops them when that can no longer happen; the same for timeoutMs.
  void restoreAfterLateFetch(std::int64_t nowMs, int& timeoutMs);
  // The answer to a read, for the connection of that id if it is still there.
  void sendItems(std::uint64_t id, bool ok, std::vector<PasteboardItem> items, std::int64_t changeCount);
  // Phases that end by their own deadline, not by silence.
  static bool endsOnItsOwn(const Connection& c);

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
