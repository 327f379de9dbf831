// The desktop services daemon's connection handling, in-process: a server
// with the stand-in backend serves the test's ends of socket pairs, so
// framing, a write's data, the answers, the test controls, the focus channel
// and the paste waiters are seen exactly as a client sees them, without a
// listening socket or a desktop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CoreGraphics/CGEvent.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DesktopProtocol.h"
#include "Wire.h"
#include "controls/TestControls.h"
#include "server/DesktopServer.h"
#include "standin/StandInBackend.h"

namespace desktop {
namespace {

constexpr int kWaitMs = 5000;

// A server on its own thread over `connections` socket pairs made before it
// starts (the server is single-threaded: nothing is added once it runs).
class StandInServer {
 public:
  StandInServer(int connections, bool testControls, std::uint64_t limit = kMaxPasteboardBytes) {
    Backends backends{&standIn_.pasteboard(), &standIn_.keys(), &standIn_.trust(), standIn_.delivery()};
    if (testControls) {
      controls_.emplace(standIn_.pasteboard(), standIn_.keys(), &standIn_);
      backends.pasteboard = &controls_->pasteboard();
      backends.keys = &controls_->keys();
      backends.controls = &*controls_;
    }
    ServerOptions options;
    options.pasteboardLimit = limit;
    server_.emplace(backends, options);
    for (int i = 0; i < connections; ++i) {
      int pair[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      fcntl(pair[1], F_SETFL, O_NONBLOCK);
      EXPECT_TRUE(server_->serveConnection(pair[1]));
      clients_.push_back(pair[0]);
    }
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { server_->run(stop_[0]); });
  }

  ~StandInServer() {
    char c = 1;
    EXPECT_EQ(write(stop_[1], &c, 1), 1);
    thread_.join();
    for (int fd : clients_) close(fd);
    close(stop_[0]);
    close(stop_[1]);
  }

  // The test's end of connection i.
  int client(std::size_t i) const { return clients_.at(i); }

 private:
  StandInBackend standIn_;
  std::optional<TestControls> controls_;
  std::optional<DesktopServer> server_;
  std::vector<int> clients_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

std::string frame(const WireWriter& request) {
  std::string payload = request.payload();
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::string out{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
  return out + payload;
}

// Sends bytes in pieces of `chunk` (0: all at once), each its own write.
void sendInPieces(int fd, const std::string& bytes, std::size_t chunk) {
  if (chunk == 0) chunk = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    ASSERT_TRUE(sendBytes(fd, bytes.data() + at, std::min(chunk, bytes.size() - at), kWaitMs));
  }
}

// The status of the next answer on fd and its fields; -1 when the server
// closed the connection or sent nothing in time.
int answer(int fd, std::string& fields) {
  std::string payload;
  if (!recvFrame(fd, payload, kWaitMs, kMaxResponseFrameBytes) || payload.empty()) return -1;
  fields = payload.substr(1);
  return static_cast<unsigned char>(payload[0]);
}

int call(int fd, const WireWriter& request, std::string& fields) {
  std::string bytes = frame(request);
  if (!sendBytes(fd, bytes.data(), bytes.size(), kWaitMs)) return -1;
  return answer(fd, fields);
}

int call(int fd, const WireWriter& request) {
  std::string fields;
  return call(fd, request, fields);
}

bool closedByServer(int fd) {
  char c;
  std::string ignored;
  while (recvFrame(fd, ignored, kWaitMs, kMaxResponseFrameBytes)) {
  }
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

using Items = std::vector<std::vector<std::pair<std::string, std::string>>>;

WireWriter writeRequest(const Items& items) {
  std::vector<ItemLayout> layout;
  for (const auto& item : items) {
    layout.emplace_back();
    for (const auto& [type, data] : item) layout.back().emplace_back(type, data.size());
  }
  WireWriter w(kPbWriteItems);
  w.layout(layout);
  return w;
}

std::string dataOf(const Items& items) {
  std::string data;
  for (const auto& item : items) {
    for (const auto& entry : item) data += entry.second;
  }
  return data;
}

// Reads the pasteboard on fd: its change count and items, or nullopt.
std::optional<std::pair<std::int64_t, Items>> readItems(int fd) {
  std::string fields;
  if (call(fd, WireWriter(kPbItems), fields) != kStatusOk) return std::nullopt;
  WireReader in(fields);
  std::int64_t count = in.i64();
  std::vector<ItemLayout> layout;
  std::uint64_t dataBytes = 0, accounted = 0;
  if (!in.layout(layout, kMaxPasteboardBytes, dataBytes, accounted)) return std::nullopt;
  Items items;
  for (const ItemLayout& item : layout) {
    items.emplace_back();
    for (const auto& [type, size] : item) {
      std::string data(size, '\0');
      if (size > 0 && !recvBytes(fd, data.data(), size, kWaitMs)) return std::nullopt;
      items.back().emplace_back(type, data);
    }
  }
  return std::make_pair(count, items);
}

WireWriter failSwitch(FailSwitch which, bool on) {
  WireWriter w(kSetFailSwitch);
  w.u8(which);
  w.u8(on ? 1 : 0);
  return w;
}

// However the frame and the data are cut into writes (a byte at a time,
// across the frame's length, the frame and data in one), the items come
// back whole, types in order, empty data included.
TEST(DesktopServerTest, WritesArriveWholeHoweverTheBytesAreCut) {
  const Items items = {{{"public.utf8-plain-text", "héllo"}, {"empty", ""}, {"text/html", "<b>x</b>"}},
                       {{"second", std::string(70000, 'z')}}};
  for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4096), std::size_t(0)}) {
    SCOPED_TRACE(chunk);
    StandInServer server(2, false);
    int writer = server.client(0);
    std::string head = frame(writeRequest(items));
    std::string data = dataOf(items);
    std::string fields;
    if (chunk == 0) {
      // The frame and all of its data in one write: the data is taken
      // from behind the frame.
      sendInPieces(writer, head + data, 0);
      ASSERT_EQ(answer(writer, fields), kStatusOk);
    } else {
      sendInPieces(writer, head, chunk);
      ASSERT_EQ(answer(writer, fields), kStatusOk);
      sendInPieces(writer, data, chunk);
    }
    ASSERT_EQ(answer(writer, fields), kStatusOk);
    EXPECT_EQ(WireReader(fields).i64(), 1);

    auto read = readItems(server.client(1));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, 1);
    EXPECT_EQ(read->second, items);
  }
}

// A frame that decodes to nothing is answered kStatusBadRequest; one that
// announces more than the request limit, or a focused application that
// speaks, is closed without an answer. A peer that half-closes after its
// request still gets the answer.
TEST(DesktopServerTest, MalformedFramesAndHalfClosedPeers) {
  StandInServer server(4, true);
  WireWriter unknown(200);
  EXPECT_EQ(call(server.client(0), unknown), kStatusBadRequest);

  std::string huge = {char(0xff), char(0xff), char(0xff), char(0x7f)};
  ASSERT_TRUE(sendBytes(server.client(1), huge.data(), huge.size(), kWaitMs));
  EXPECT_TRUE(closedByServer(server.client(1)));

  std::string ping = frame(WireWriter(kPbChangeCount));
  ASSERT_TRUE(sendBytes(server.client(2), ping.data(), ping.size(), kWaitMs));
  shutdown(server.client(2), SHUT_WR);
  std::string fields;
  EXPECT_EQ(answer(server.client(2), fields), kStatusOk);
  EXPECT_EQ(WireReader(fields).i64(), 0);

  WireWriter focus(kFocusRegister);
  focus.str("test");
  ASSERT_EQ(call(server.client(3), focus), kStatusOk);
  ASSERT_TRUE(sendBytes(server.client(3), "x", 1, kWaitMs));
  EXPECT_TRUE(closedByServer(server.client(3)));
}

// Past the limit a write is refused before its data and leaves the
// pasteboard as it was.
TEST(DesktopServerTest, WritesPastTheLimitAreRefusedWhole) {
  const Items fits = {{{"a", std::string(40, 'a')}}};
  const Items tooMuch = {{{"b", std::string(40, 'b')}}};
  StandInServer server(3, false, 100);
  std::string fields;
  ASSERT_EQ(call(server.client(0), writeRequest(fits)), kStatusOk);
  std::string data = dataOf(fits);
  ASSERT_TRUE(sendBytes(server.client(0), data.data(), data.size(), kWaitMs));
  ASSERT_EQ(answer(server.client(0), fields), kStatusOk);

  EXPECT_EQ(call(server.client(1), writeRequest(tooMuch)), kStatusTooLarge);
  auto read = readItems(server.client(2));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second, fits);
}

// Without the test controls every control request is refused and the
// stand-in trusts nobody; with them, grants and fail switches act and are
// taken back.
TEST(DesktopServerTest, TestControlsActOnlyWhenEnabled) {
  WireWriter grant(kTrustSet);
  grant.str(std::string("/proc/self/exe"));  // any path: refused before it is looked at
  grant.u8(1);
  WireWriter asked(kAxIsTrusted);
  asked.u8(0);
  {
    StandInServer server(4, false);
    EXPECT_EQ(call(server.client(0), grant), kStatusRefused);
    EXPECT_EQ(call(server.client(1), failSwitch(kFailEvents, true)), kStatusRefused);
    WireWriter focus(kFocusRegister);
    focus.str("test");
    EXPECT_EQ(call(server.client(2), focus), kStatusRefused);
    std::string fields;
    ASSERT_EQ(call(server.client(3), asked, fields), kStatusOk);
    EXPECT_EQ(WireReader(fields).u8(), 0);
  }

  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  WireWriter grantSelf(kTrustSet);
  grantSelf.str(std::string(self, std::size_t(n)));
  grantSelf.u8(1);
  WireWriter source(kEvSourceCreate);
  source.u32(0);
  const Items items = {{{"t", "x"}}};

  StandInServer server(12, true);
  std::string fields;
  ASSERT_EQ(call(server.client(0), grantSelf), kStatusOk);
  ASSERT_EQ(call(server.client(1), asked, fields), kStatusOk);
  EXPECT_EQ(WireReader(fields).u8(), 1);

  ASSERT_EQ(call(server.client(2), failSwitch(kFailEvents, true)), kStatusOk);
  EXPECT_EQ(call(server.client(3), source), kStatusRefused);
  ASSERT_EQ(call(server.client(4), failSwitch(kFailPasteboardWrite, true)), kStatusOk);
  EXPECT_EQ(call(server.client(5), writeRequest(items)), kStatusRefused);
  EXPECT_EQ(call(server.client(6), WireWriter(kPbClear)), kStatusRefused);
  ASSERT_EQ(call(server.client(7), failSwitch(kFailPasteboardRead, true)), kStatusOk);
  EXPECT_FALSE(readItems(server.client(8)));

  ASSERT_EQ(call(server.client(9), failSwitch(kFailEvents, false)), kStatusOk);
  EXPECT_EQ(call(server.client(10), source), kStatusOk);
  ASSERT_EQ(call(server.client(11), WireWriter(kPbChangeCount), fields), kStatusOk);
  EXPECT_EQ(WireReader(fields).i64(), 0);  // the refused writes changed nothing
}

// Key events go to the client that took the focus last; the one before it
// loses its channel.
TEST(DesktopServerTest, KeyEventsReachTheLatestFocus) {
  StandInServer server(3, true);
  WireWriter focus(kFocusRegister);
  focus.str("test");
  ASSERT_EQ(call(server.client(0), focus), kStatusOk);
  ASSERT_EQ(call(server.client(1), focus), kStatusOk);
  EXPECT_TRUE(closedByServer(server.client(0)));

  WireWriter post(kEvPost);
  post.u32(kCGSessionEventTap);
  post.u16(9);
  post.u8(1);
  post.u64(kCGEventFlagMaskCommand);
  ASSERT_EQ(call(server.client(2), post), kStatusOk);
  std::string payload;
  ASSERT_TRUE(recvFrame(server.client(1), payload, kWaitMs, kMaxResponseFrameBytes));
  WireReader in(payload);
  EXPECT_EQ(in.u8(), kPushKeyEvent);
  EXPECT_GT(in.u64(), 0u);
  EXPECT_EQ(in.u16(), 9);
  EXPECT_EQ(in.u8(), 1);
  EXPECT_EQ(in.u64(), std::uint64_t(kCGEventFlagMaskCommand));
  EXPECT_TRUE(in.ok() && in.atEnd());
}

// A paste's waiter: held while nothing is fetched, "taken" once the focused
// application read the watched contents, "not taken" when the pasteboard
// changes first.
TEST(DesktopServerTest, PasteWaitersFollowTheFocusedApplicationsReads) {
  const Items text = {{{"public.utf8-plain-text", "dictated"}}};
  for (bool fetched : {true, false}) {
    SCOPED_TRACE(fetched);
    StandInServer server(6, true);
    std::string fields;
    WireWriter focus(kFocusRegister);
    focus.str("recorder");
    ASSERT_EQ(call(server.client(0), focus), kStatusOk);

    std::string data = dataOf(text);
    ASSERT_EQ(call(server.client(1), writeRequest(text)), kStatusOk);
    ASSERT_TRUE(sendBytes(server.client(1), data.data(), data.size(), kWaitMs));
    ASSERT_EQ(answer(server.client(1), fields), kStatusOk);
    std::int64_t count = WireReader(fields).i64();

    WireWriter watch(kPbWatchFetch);
    watch.i64(count);
    ASSERT_EQ(call(server.client(2), watch, fields), kStatusOk);
    WireWriter await(kPbAwaitFetch);
    await.u64(WireReader(fields).u64());
    await.u32(kMaxAwaitFetchMs);
    std::string awaitFrame = frame(await);
    ASSERT_TRUE(sendBytes(server.client(3), awaitFrame.data(), awaitFrame.size(), kWaitMs));

    // Every socket pair's peer is this process, the focused application's
    // too: a read from any connection is the focused application's.
    if (fetched) {
      ASSERT_TRUE(readItems(server.client(4)));
    } else {
      ASSERT_EQ(call(server.client(4), WireWriter(kPbClear)), kStatusOk);
    }
    ASSERT_EQ(answer(server.client(3), fields), kStatusOk);
    EXPECT_EQ(WireReader(fields).u8(), fetched ? 1 : 0);
  }
}

}  // namespace
}  // namespace desktop
