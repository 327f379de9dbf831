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

// One pasteboard item: its types in the order they were set, each with bytes.
using WireItem = std::vector<std::pair<std::string, std::string>>;

class WireWriter {
 public:
  explicit WireWriter(std::uint8_t head) { u8(head); }
  void u8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { putLe(v, 2); }
  void u32(std::uint32_t v) { putLe(v, 4); }
  void u64(std::uint64_t v) { putLe(v, 8); }
  void i64(std::int64_t v) { putLe(static_cast<std::uint64_t>(v), 8); }
  void str(std::string_view s);
  void items(const std::vector<WireItem>& items);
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
  bool items(std::vector<WireItem>& out);
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::uint64_t getLe(int bytes);
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The daemon's socket: DESKTOP_SERVICES_SOCKET when set and not empty, else
// "$XDG_RUNTIME_DIR/orvane-desktop-services/socket", else
// "/tmp/orvane-desktop-services-<uid>/socket".
std::string defaultSocketPath();

// Sends a whole frame; false when the peer is gone or the time ran out.
bool sendFrame(int fd, std::string_view payload, int timeoutMs);
// Receives a whole frame; false on end of stream, timeout, or an oversized or
// truncated frame.
bool recvFrame(int fd, std::string& payload, int timeoutMs);

// Connects to the daemon and checks that it runs as this user (or root).
// Returns the descriptor, or -1.
int connectToDaemon(const std::string& socketPath);

// One request and its response over a fresh connection. False when the daemon
// cannot be reached or does not answer in time; otherwise the response is set
// (its first byte is the status).
bool callDaemon(const std::string& socketPath, const WireWriter& request, std::string& response);

// How long a client waits for the daemon before it gives up.
constexpr int kClientTimeoutMs = 3000;

}  // namespace desktop
