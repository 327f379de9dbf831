/*
 * Turns requests and answers into bytes and moves them over Unix stream sockets. WireWriter
 * appends little-endian fields to a buffer and WireReader takes them back in the same order;
 * nothing in the payload names a field, so both ends must agree on the sequence. A frame is a
 * 4-byte length followed by such a payload, and raw data goes through the same send and receive
 * loops as frames. callDaemon joins the parts for a client: connect, send one frame, receive one
 * frame, close.
 */
#include "Wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DesktopProtocol.h"

namespace desktop {

void WireWriter::putLe(std::uint64_t v, int bytes) {
  // Lowest byte first, whatever the host's byte order: 0x1234 with bytes = 2 is stored as 0x34,
  // 0x12.
  for (int i = 0; i < bytes; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void WireWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  buf_.append(s.data(), s.size());
}

// Nested counts: the number of items, then for each item its number of types, then a name and a
// 64-bit size per type. WireReader::layout relies on exactly this order.
void WireWriter::layout(const std::vector<ItemLayout>& items) {
  u32(static_cast<std::uint32_t>(items.size()));
  for (const ItemLayout& item : items) {
    u32(static_cast<std::uint32_t>(item.size()));
    for (const auto& [type, size] : item) {
      str(type);
      u64(size);
    }
  }
}

std::uint64_t WireReader::getLe(int bytes) {
  // pos_ never passes the end, so the subtraction cannot wrap, whereas adding to pos_ first could.
  // A failed read leaves pos_ where it was.
  if (!ok_ || data_.size() - pos_ < static_cast<std::size_t>(bytes)) {
    ok_ = false;
    return 0;
  }
  std::uint64_t v = 0;
  // The cast to unsigned char matters: a byte such as 0x80 in a signed char would otherwise widen
  // to a negative value and set all the higher bits.
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
  pos_ += bytes;
  return v;
}

std::string WireReader::str() {
  std::uint32_t n = u32();
  // The length comes from the peer, so it is held against the bytes really left before anything is
  // copied.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::string s(data_.substr(pos_, n));
  pos_ += n;
  return s;
}

// The sum itself is unchecked; callers bound dataBytes by the limit first.
std::uint64_t accountedTypeBytes(std::uint64_t nameBytes, std::uint64_t dataBytes) {
  return nameBytes + dataBytes + kTypeOverheadBytes;
}

bool WireReader::layout(std::vector<ItemLayout>& out, std::uint64_t maxBytes, std::uint64_t& dataBytes,
                        std::uint64_t& accountedBytes) {
  // The outputs are reset first, but a failure part way leaves partial items and sums in them, so
  // they count only when the result is true.
  out.clear();
  dataBytes = 0;
  accountedBytes = 0;
  std::uint32_t count = u32();
  // Every item needs at least its 4-byte type count, which bounds a bogus count.
  if (!ok_ || count > (data_.size() - pos_) / 4) return ok_ = false;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count && ok_; ++i) {
    std::uint32_t types = u32();
    // A type takes at least 12 bytes, a 4-byte name length and an 8-byte size. With 30 bytes left,
    // at most 2 types can follow, which keeps the reserve below in proportion to the payload.
    if (!ok_ || types > (data_.size() - pos_) / 12) return ok_ = false;
    accountedBytes += kItemOverheadBytes;
    ItemLayout item;
    item.reserve(types);
    for (std::uint32_t t = 0; t < types && ok_; ++t) {
      std::string type = str();
      std::uint64_t size = u64();
      // Each size is checked before it is added, so the sums cannot wrap.
      if (!ok_ || size > maxBytes) return ok_ = false;
      dataBytes += size;
      accountedBytes += accountedTypeBytes(type.size(), size);
      if (accountedBytes > maxBytes) return ok_ = false;
      item.emplace_back(std::move(type), size);
    }
    out.push_back(std::move(item));
  }
  // The check in the inner loop does not run for an item without types, so the overhead of such
  // items is caught here.
  if (accountedBytes > maxBytes) ok_ = false;
  return ok_;
}

bool decodeRequest(std::string_view payload, Request& out) {
  // Clears whatever an earlier decode left, so fields the op does not use hold their defaults.
  out = Request{};
  WireReader in(payload);
  out.op = in.u8();
  switch (out.op) {
    case kPing:
    case kTextRouteState:
    case kPbChangeCount:
    case kPbItems:
    case kPbClear:
    case kTrustList:
    case kPrompts:
      break;
    case kAxIsTrusted:
      out.flag = in.u8() != 0;
      break;
    case kPbWriteItems:
      // The result can be ignored because a bad layout also turns ok() false, which the final
      // return tests.
      in.layout(out.layout, kMaxPasteboardBytes, out.dataBytes, out.accountedBytes);
      break;
    case kPbReplaceItems:
      out.changeCount = in.i64();
      in.layout(out.layout, kMaxPasteboardBytes, out.dataBytes, out.accountedBytes);
      break;
    case kPbRestoreAfterFetch:
      out.watch = in.u64();
      out.number = in.u32();
      in.layout(out.layout, kMaxPasteboardBytes, out.dataBytes, out.accountedBytes);
      break;
    case kPbSetData: {
      std::string type = in.str();
      std::uint64_t size = in.u64();
      if (!in.ok() || size > kMaxPasteboardBytes) return false;
      out.dataBytes = size;
      // Counted as layout() would count one item with one type, so both ways of writing meet the
      // same limit. The name's length is needed here, before the string is moved away below.
      out.accountedBytes = kItemOverheadBytes + accountedTypeBytes(type.size(), size);
      if (out.accountedBytes > kMaxPasteboardBytes) return false;
      out.layout.push_back({{std::move(type), size}});
      break;
    }
    case kEvSourceCreate:
      out.number = in.u32();
      break;
    case kEvPost:
      out.number = in.u32();
      out.keyCode = in.u16();
      out.flag = in.u8() != 0;
      out.flags = in.u64();
      break;
    case kPbWatchFetch:
      out.changeCount = in.i64();
      break;
    case kPbAwaitFetch:
      out.watch = in.u64();
      out.number = in.u32();
      break;
    case kTextInsert:
      out.text = in.str();
      out.number = in.u32();
      if (out.text.empty() || out.text.size() > kMaxDirectTextBytes) return false;
      break;
    case kFocusRegister:
      out.text = in.str();
      break;
    case kTrustSet:
      out.text = in.str();
      out.flag = in.u8() != 0;
      if (out.text.empty()) return false;
      break;
    case kSetFailSwitch:
      out.failSwitch = in.u8();
      out.flag = in.u8() != 0;
      if (out.failSwitch < kFailEvents || out.failSwitch > kFailPasteboardWrite) return false;
      break;
    default:
      return false;
  }
  // ok() catches a payload that is too short, atEnd() one with bytes left over.
  return in.ok() && in.atEnd();
}

std::string defaultSocketPath() {
  const char* env = std::getenv("DESKTOP_SERVICES_SOCKET");
  if (env && *env) return env;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/orvane-desktop-services/socket";
  return "/tmp/orvane-desktop-services-" + std::to_string(getuid()) + "/socket";
}

namespace {

std::int64_t nowMs() {
  // The monotonic clock keeps deadlines steady when the wall clock is changed.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline passes.
bool waitFor(int fd, short events, std::int64_t deadlineMs) {
  for (;;) {
    // Worked out again on every turn, so a run of interrupting signals cannot stretch the wait.
    std::int64_t left = deadlineMs - nowMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    // poll also returns above zero for an error or hang-up; the caller's next send or recv then
    // reports it.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool sendAll(int fd, const char* data, std::size_t size, int timeoutMs) {
  std::int64_t deadlineMs = nowMs() + timeoutMs;
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that could end the process.
    // MSG_DONTWAIT keeps the call from blocking even on a blocking descriptor, so only waitFor
    // waits.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      deadlineMs = nowMs() + timeoutMs;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadlineMs)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool recvAll(int fd, char* data, std::size_t size, int timeoutMs) {
  std::int64_t deadlineMs = nowMs() + timeoutMs;
  while (size > 0) {
    ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      deadlineMs = nowMs() + timeoutMs;
      continue;
    }
    // End of stream with bytes still owed is a failure; a request for zero bytes succeeds without
    // touching the socket.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, deadlineMs)) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool sendFrame(int fd, std::string_view payload, int timeoutMs) {
  // Refused before the first byte goes out, so the peer never sees part of a frame.
  if (payload.size() > kMaxResponseFrameBytes) return false;
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  // A payload of 300 bytes gets the prefix 0x2c, 0x01, 0x00, 0x00.
  char head[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
  return sendAll(fd, head, 4, timeoutMs) && sendAll(fd, payload.data(), payload.size(), timeoutMs);
}

bool recvFrame(int fd, std::string& payload, int timeoutMs, std::uint32_t maxBytes) {
  unsigned char head[4];
  if (!recvAll(fd, reinterpret_cast<char*>(head), 4, timeoutMs)) return false;
  std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t(head[3]) << 24);
  // Checked before the resize, so the announced length cannot force a huge allocation. The body
  // stays unread, which leaves the stream unusable for further frames.
  if (n > maxBytes) return false;
  payload.resize(n);
  return recvAll(fd, payload.data(), n, timeoutMs);
}

bool sendBytes(int fd, const char* data, std::size_t size, int timeoutMs) {
  return sendAll(fd, data, size, timeoutMs);
}

bool recvBytes(int fd, char* data, std::size_t size, int timeoutMs) {
  return recvAll(fd, data, size, timeoutMs);
}

int aboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes the lowest free descriptor from 3 up. The old one is closed even if this fails, so
  // callers must go on with the returned value only.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

int connectToDaemon(const std::string& socketPath) {
  sockaddr_un addr{};
  // The path must leave room for its terminating zero, which the copy below includes.
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = aboveStandardStreams(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  // Connecting to a Unix socket does not wait on the peer: it fails at once
  // when nobody listens, or queues in the listener's backlog.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  // Whoever answers on the socket sees our pasteboard; make sure it is us.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != getuid() && cred.uid != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool callDaemon(const std::string& socketPath, const WireWriter& request, std::string& response) {
  return callDaemon(socketPath, request, response, kClientTimeoutMs);
}

bool callDaemon(const std::string& socketPath, const WireWriter& request, std::string& response,
                int answerTimeoutMs) {
  int fd = connectToDaemon(socketPath);
  if (fd < 0) return false;
  // The send has its own fixed timeout; answerTimeoutMs governs only the answer. An empty answer
  // counts as failure because it lacks the status byte. After a failure the response may hold
  // incomplete data.
  bool ok = sendFrame(fd, request.payload(), kClientTimeoutMs) &&
            recvFrame(fd, response, answerTimeoutMs, kMaxResponseFrameBytes) && !response.empty();
  close(fd);
  return ok;
}

}  // namespace desktop
