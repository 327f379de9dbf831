#pragma once
// Framing, field encoding and socket plumbing shared by the desktop services
// daemon, its client library and its control tool. Nothing here writes to the
// process's standard streams, and no call blocks longer than its timeout.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop {

// One pasteboard item's layout: its types in order, each with the byte count
// of its data (the data itself travels after the frame).
using ItemLayout = std::vector<std::pair<std::string, std::uint64_t>>;

class WireWriter {
 public:
  explicit WireWriter(std::uint8_t head) { u8(head); }
  void u8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { putLe(v, 2); }
  void u32(std::uint32_t v) { putLe(v, 4); }
  void u64(std::uint64_t v) { putLe(v, 8); }
  void i64(std::int64_t v) { putLe(static_cast<std::uint64_t>(v), 8); }
  void str(std::string_view s);
  void layout(const std::vector<ItemLayout>& items);
  const std::string& payload() const { return buf_; }

 private:
  void putLe(std::uint64_t v, int bytes);
  std::string buf_;
};

// Reads fields in order; any read past the end turns ok() false for good and
// yields zeros, so a caller checks ok() once after the last field.
class WireReader {
 public:
  explicit WireReader(std::string_view payload) : data_(payload) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(getLe(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(getLe(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(getLe(4)); }
  std::uint64_t u64() { return getLe(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(getLe(8)); }
  std::string str();
  // A layout; false (and ok() false) when it is malformed or its accounted
  // size (see kMaxPasteboardBytes) passes maxBytes. dataBytes is the sum of
  // the data sizes, accountedBytes the size counted against the limit.
  bool layout(std::vector<ItemLayout>& out, std::uint64_t maxBytes, std::uint64_t& dataBytes,
              std::uint64_t& accountedBytes);
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::uint64_t getLe(int bytes);
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// One request, decoded. Only the fields of its op are set.
struct Request {
  std::uint8_t op = 0;
  bool flag = false;  // prompt, down, granted, on
  std::uint32_t number = 0;  // state ID, tap, timeout, hold
  std::int64_t changeCount = 0;
  std::uint64_t watch = 0;
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  std::uint8_t failSwitch = 0;
  std::string text;  // type, path, name
  std::vector<ItemLayout> layout;  // the writes' items; kPbSetData as one item of one type
  std::uint64_t dataBytes = 0;  // the raw bytes that follow the frame
  std::uint64_t accountedBytes = 0;
};

// Decodes a request frame's payload: false for an unknown op, a missing or
// trailing field, or a layout beyond kMaxPasteboardBytes.
bool decodeRequest(std::string_view payload, Request& out);

// Size counted against the pasteboard limit for one type or one item.
std::uint64_t accountedTypeBytes(std::uint64_t nameBytes, std::uint64_t dataBytes);

// The daemon's socket: DESKTOP_SERVICES_SOCKET when set and not empty, else
// "$XDG_RUNTIME_DIR/orvane-desktop-services/socket", else
// "/tmp/orvane-desktop-services-<uid>/socket".
std::string defaultSocketPath();

// The timeouts below are for silence: each one restarts whenever bytes move,
// so a large transfer takes as long as it needs while a stuck peer is given
// up on.

// Sends a whole frame; false when the peer is gone or went silent.
bool sendFrame(int fd, std::string_view payload, int timeoutMs);
// Receives a whole frame; false on end of stream, silence, or a frame larger
// than maxBytes.
bool recvFrame(int fd, std::string& payload, int timeoutMs, std::uint32_t maxBytes);
// Raw bytes after a frame.
bool sendBytes(int fd, const char* data, std::size_t size, int timeoutMs);
bool recvBytes(int fd, char* data, std::size_t size, int timeoutMs);

// fd itself when above 2, else a close-on-exec duplicate above 2 (fd closed):
// a program started with a standard stream closed must not write its output
// into, or read its input from, one of our connections.
int aboveStandardStreams(int fd);

// Connects to the daemon and checks that it runs as this user (or root).
// Returns the descriptor, or -1.
int connectToDaemon(const std::string& socketPath);

// One request and its response over a fresh connection. False when the daemon
// cannot be reached or does not answer in time; otherwise the response is set
// (its first byte is the status).
bool callDaemon(const std::string& socketPath, const WireWriter& request, std::string& response);
// The same, waiting up to answerTimeoutMs for the answer (a request the
// daemon answers only once something happens).
bool callDaemon(const std::string& socketPath, const WireWriter& request, std::string& response,
                int answerTimeoutMs);

// How long a client waits for the daemon's answer before it gives up.
constexpr int kClientTimeoutMs = 3000;
// How long pasteboard data may stall in the middle of its stream, on either
// side, before the transfer is given up: longer than an answer, since a
// loaded machine may leave either end unscheduled for a while and a
// restore given up loses the user's contents.
constexpr int kTransferTimeoutMs = 10000;

}  // namespace desktop
