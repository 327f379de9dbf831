/*
 * Moves the bytes of one non-blocking client socket and remembers how far they have come. Incoming
 * bytes collect in input until takeRequestFrame cuts one length-prefixed request out of them; for
 * a write, startData then makes the empty items and takeData fills them in the order of the
 * layout. Answers pass through queue or queueShared into output, which writeOut drains as far as
 * the socket allows, lowering outputBytes as it goes.
 */
#include "Connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace desktop {

std::int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Connection::Frame Connection::takeRequestFrame(std::string& payload, std::string& rest) {
  if (input.size() < 4) return Frame::partial;
  const auto* h = reinterpret_cast<const unsigned char*>(input.data());
  // The length is little-endian and does not count itself: 05 01 00 00 means 261 payload bytes, so
  // the frame is whole at 265.
  std::uint32_t size = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
  // Refused on the length alone, before the payload has been collected.
  if (size > kMaxRequestFrameBytes) return Frame::tooLarge;
  if (input.size() < 4 + std::size_t(size)) return Frame::partial;
  rest = input.substr(4 + std::size_t(size));
  payload = input.substr(4, size);
  input.clear();
  input.shrink_to_fit();
  return Frame::whole;
}

bool Connection::startData(const Request& r) {
  request = r;
  incoming.assign(r.layout.size(), PasteboardItem{});
  itemIndex = 0;
  typeIndex = 0;
  current.clear();
  phase = Phase::Data;
  startNextType();
  return itemIndex >= request.layout.size();
}

// Leaves the position either on a type that still lacks bytes or past the last item. takeData
// relies on that when it indexes the layout without checking typeIndex.
void Connection::startNextType() {
  while (itemIndex < request.layout.size()) {
    const ItemLayout& item = request.layout[itemIndex];
    if (typeIndex >= item.size()) {
      ++itemIndex;
      typeIndex = 0;
      continue;
    }
    if (current.size() < item[typeIndex].second) return;
    incoming[itemIndex].push_back(
        PasteboardEntry{item[typeIndex].first, std::make_shared<const std::string>(std::move(current))});
    current = std::string();
    ++typeIndex;
  }
}

bool Connection::takeData(const char* data, std::size_t size) {
  while (size > 0 && itemIndex < request.layout.size()) {
    // With announced sizes 3 and 5, a read of 6 bytes completes the first type and leaves the
    // second waiting for 2 more.
    std::uint64_t want = request.layout[itemIndex][typeIndex].second - current.size();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, size));
    current.append(data, take);
    data += take;
    size -= take;
    startNextType();
  }
  return itemIndex >= request.layout.size();
}

void Connection::queue(std::string payload, bool frame) {
  if (frame) {
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    char head[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
    payload.insert(0, head, 4);
  }
  queueShared(std::make_shared<const std::string>(std::move(payload)));
}

void Connection::queueShared(SharedBytes bytes) {
  // An empty chunk alone in the queue would make sendmsg return 0, which writeOut takes for the
  // end of the connection.
  if (bytes->empty()) return;
  outputBytes += bytes->size();
  output.push_back(OutChunk{std::move(bytes), 0});
}

bool Connection::writeOut() {
  while (!output.empty()) {
    iovec iov[64];
    int count = 0;
    for (auto it = output.begin(); it != output.end() && count < 64; ++it, ++count) {
      iov[count].iov_base = const_cast<char*>(it->bytes->data() + it->offset);
      iov[count].iov_len = it->bytes->size() - it->offset;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE, which by default
    // would end the whole daemon.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    lastProgressMs = monotonicMs();
    auto sent = static_cast<std::size_t>(n);
    outputBytes -= sent;
    // A send may stop inside a chunk: 150 bytes sent from chunks of 100 and 80 drop the first and
    // leave the second at offset 50.
    while (sent > 0) {
      OutChunk& front = output.front();
      std::size_t left = front.bytes->size() - front.offset;
      if (sent < left) {
        front.offset += sent;
        break;
      }
      sent -= left;
      output.pop_front();
    }
  }
  return true;
}

void Connection::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  output.clear();
  incoming.clear();
  input.clear();
  input.shrink_to_fit();
}

}  // namespace desktop
