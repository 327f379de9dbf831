#pragma once
// One client connection of the desktop services daemon and its framing: the
// request frame coming in, a write's data filling the items it announced,
// and the answers queued out (pasteboard data as shared references, never
// copies) as the peer takes them. What a request means is the server's
// (DesktopServer); a connection only carries bytes and knows its phase.
//
// Every socket is non-blocking; called on the daemon's one thread only.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "DesktopProtocol.h"
#include "Wire.h"
#include "backend/PasteboardStore.h"

namespace desktop {

constexpr int kIdleTimeoutMs = 5000;

// CLOCK_MONOTONIC in ms: the clock of every deadline of the server.
std::int64_t monotonicMs();

struct Connection {
  // One request per connection, then its answer:
  //   Request   the request frame is arriving
  //   Data      a write's data is arriving
  //   Focus     the recording focused application's channel, for good
  //   Reading   the pasteboard's items are on their way (PasteboardStore::readLater)
  //   Waiting   a wait for a paste's fetch (kPbAwaitFetch)
  //   Inserting text handed to the text route, until it was taken (kTextInsert)
  //   Draining  the answer is going out; the connection ends when it has
  enum class Phase { Request, Data, Focus, Reading, Waiting, Inserting, Draining };

  struct OutChunk {
    SharedBytes bytes;
    std::size_t offset = 0;
  };

  enum class Frame { partial, whole, tooLarge };
  // The request frame at the head of `input`, once it is whole: its payload
  // goes to `payload` and what followed it (the start of a write's data) to
  // `rest`. tooLarge past kMaxRequestFrameBytes.
  Frame takeRequestFrame(std::string& payload, std::string& rest);

  // A write's data follows `request`: the items it announced are filled from
  // here on. True when they are complete already (no data, or empty data).
  bool startData(const Request& request);
  // Bytes of the write's data; true once all of it is in.
  bool takeData(const char* data, std::size_t size);

  // Queues a frame (payload with its length in front) or raw bytes.
  void queue(std::string payload, bool frame = true);
  void queueShared(SharedBytes bytes);
  void reply(const WireWriter& out) { queue(out.payload()); }
  // Sends what the peer takes now; false when the connection is done.
  bool writeOut();

  // Phases that end by their own deadline, not by silence: the focus channel
  // lasts as long as its peer; a read, a wait for a fetch and an insert are
  // bounded by the pasteboard and by the server's waiters.
  bool endsOnItsOwn() const {
    return phase == Phase::Focus || phase == Phase::Reading || phase == Phase::Waiting || phase == Phase::Inserting;
  }
  // How long the connection may move no byte.
  int idleLimitMs() const { return phase == Phase::Request ? kIdleTimeoutMs : kTransferTimeoutMs; }

  // Closes the socket and lets go of what was queued either way.
  void close();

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
  // Inserting: which insert (a newer one ends the wait) and its size; the
  // deadline is awaitDeadlineMs.
  std::uint64_t insert = 0;
  std::size_t insertBytes = 0;

 private:
  // Files the bytes of every type that is complete; empty data completes at once.
  void startNextType();
};

}  // namespace desktop
