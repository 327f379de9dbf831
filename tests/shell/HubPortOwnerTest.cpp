/*
 * Checks how the owner of the hub's port is worked out from socket tables in the layout of
 * /proc/net/tcp and tcp6. The first tests give fixed tables to the parsing functions, or write
 * them to a temporary directory that hubPortOwnership reads in place of the kernel's. The later
 * ones open a real loopback listener, so that the kernel's own tables and a real connection go
 * through the same code.
 */
#include "HubPortOwner.h"
#include "HubHttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "LoopbackListener.h"
#include "TempDir.h"

namespace {

// As the kernel prints them on a little-endian machine (port 8444 is 20FC).
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:20FC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 100 0 0 10 0\n"
    "   1: 0100007F:20FC 0100007F:C350 01 00000000:00000000 00:00000000 00000000     5        0 102 1 0 20 4 30 10 -1\n"
    "   2: 0501A8C0:20FC 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 103 1 0 100 0 0 10 0\n"
    "   3: 00000000:20FC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 104 1 0 100 0 0 10 0\n"
    "   4: 0100007F:20FD 00000000:0000 0A 00000000:00000000 00:00000000 00000000     9        0 105 1 0 100 0 0 10 0\n"
    "   5: garbage\n";
// An IPv6 address is printed as four 32-bit words, each in the machine's byte order. So ::1 ends
// in 01000000, and the FFFF that marks a mapped IPv4 address reads FFFF0000 in the third word. The
// rows are bound to any address (33), ::1 (44), mapped loopback (55), mapped any address (66) and
// another mapped address (77).
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:20FC 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 201 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:20FC 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    44        0 202 1 0 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:20FC 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    55        0 203 1 0 100 0 0 10 0\n"
    "   3: 0000000000000000FFFF000000000000:20FC 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    66        0 204 1 0 100 0 0 10 0\n"
    "   4: 0000000000000000FFFF00000501A8C0:20FC 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    77        0 205 1 0 100 0 0 10 0\n";

}  // namespace

// Listeners that take a connection to 127.0.0.1:8444 count: loopback or any
// address, IPv4 or dual-stack; other states, addresses and ports do not.
TEST(HubPortOwner, ListenersThatTakeLoopbackConnections) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixture is written as a little-endian kernel prints it";
  // Rows 0 and 3 match. Row 1 has the right address and port but is an established connection
  // (state 01, not 0A), row 2 is bound to another address, row 4 is on port 8445, and the garbage
  // row must be skipped without ending the parse.
  EXPECT_EQ(loopbackListenerOwners(kTcp, false, 8444), (std::vector<uid_t>{1000, 1001}));
  // 44 is left out because a socket bound to ::1 takes no IPv4 connection.
  EXPECT_EQ(loopbackListenerOwners(kTcp6, true, 8444), (std::vector<uid_t>{33, 55, 66}));
  EXPECT_EQ(loopbackListenerOwners(kTcp, false, 8445), (std::vector<uid_t>{9}));
  EXPECT_TRUE(loopbackListenerOwners(kTcp, false, 1).empty());
}

TEST(HubPortOwner, VerdictFromTheTables) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixture is written as a little-endian kernel prints it";
  const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  const auto listener = [&](uid_t uid) {
    return "   0: 0100007F:20FC 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           " 0 1\n";
  };
  const uid_t me = ::geteuid();
  const uid_t other = me + 1;
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    PortHolder holder;
  };
  // In the last case both users listen on the port, one in each table; the other user must win, so
  // finding this user in tcp may not end the search.
  const std::vector<Case> cases = {
      {"nothing listens", heading, heading, PortHolder::nobody},
      {"this user alone", heading + listener(me), heading, PortHolder::currentUser},
      {"another user on IPv6 beside this user", heading + listener(me),
       heading + "   0: 00000000000000000000000000000000:20FC 00000000000000000000000000000000:0000 0A "
                 "00000000:00000000 00:00000000 00000000 " + std::to_string(other) + " 0 1\n",
       PortHolder::otherUser},
  };
  for (const Case& c : cases) {
    TempDir procNet;
    writeFile(procNet / "tcp", c.tcp);
    writeFile(procNet / "tcp6", c.tcp6);
    const PortOwnership ownership = hubPortOwnership(8444, procNet.path());
    EXPECT_EQ(ownership.holder, c.holder) << c.name;
    // otherUid is compared only here, as the other verdicts name no second user.
    if (c.holder == PortHolder::otherUser) {
      EXPECT_EQ(ownership.otherUid, other) << c.name;
    }
  }
  // With neither table in the directory the verdict is nobody, the same as for tables without a
  // listener.
  TempDir missing;
  EXPECT_EQ(hubPortOwnership(8444, missing.path()).holder, PortHolder::nobody);
}

TEST(HubPortOwner, SeesItsOwnListenerInTheKernelsTables) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  // Without a directory argument the kernel's live tables are read.
  EXPECT_EQ(hubPortOwnership(listener.port()).holder, PortHolder::currentUser);
  listener.close();
  EXPECT_EQ(hubPortOwnership(listener.port()).holder, PortHolder::nobody);
}

// The hub's side of one connection is found by both of its ends, in either
// table; the listener, other connections and other states are not it.
TEST(HubPortOwner, AcceptedSocketOfOneConnection) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixture is written as a little-endian kernel prints it";
  EXPECT_EQ(acceptedSocketOwner(kTcp, false, 8444, 0xC350), std::optional<uid_t>(5));
  EXPECT_EQ(acceptedSocketOwner(kTcp, false, 8444, 0xC351), std::nullopt);
  EXPECT_EQ(acceptedSocketOwner(kTcp, false, 8445, 0xC350), std::nullopt);
  // Row 5 is in state 03 (SYN_RECV) and must still be found: a client's connect can return before
  // the server's side has left that state. Row 6 has the same local end but another remote port
  // and state 06, so only its state can rule it out below.
  const std::string tcp6 =
      std::string(kTcp6) +
      "   5: 0000000000000000FFFF00000100007F:20FC 0000000000000000FFFF00000100007F:C350 03 00000000:00000000 "
      "00:00000000 00000000    88        0 0 1 0 100 0 0 10 0\n"
      "   6: 0000000000000000FFFF00000100007F:20FC 0000000000000000FFFF00000100007F:C352 06 00000000:00000000 "
      "00:00000000 00000000    99        0 0 1 0 100 0 0 10 0\n";
  EXPECT_EQ(acceptedSocketOwner(tcp6, true, 8444, 0xC350), std::optional<uid_t>(88));
  EXPECT_EQ(acceptedSocketOwner(tcp6, true, 8444, 0xC352), std::nullopt) << "a connection in TIME_WAIT";
}

// A real connection to a listener of this user is checked and kept; a port
// where nothing listens is unreachable.
TEST(HubPortOwner, ConnectionsToOwnListenerAreVerified) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  // One deadline covers both connection attempts, five seconds together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  OwnHubConnection connection = connectToOwnHub(listener.port(), deadline);
  EXPECT_EQ(connection.failure, OwnHubConnection::Failure::none);
  EXPECT_TRUE(connection.socket);
  const std::uint16_t port = listener.port();
  listener.close();
  // The first connection is replaced only once this call has returned, so the port still has an
  // open connection but no listener while it is tried.
  connection = connectToOwnHub(port, deadline);
  EXPECT_EQ(connection.failure, OwnHubConnection::Failure::unreachable);
  EXPECT_FALSE(connection.socket);
}
