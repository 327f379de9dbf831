#include "HubPortOwner.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::string_view kEstablishedState = "01";
constexpr std::string_view kSynReceivedState = "03";

std::optional<std::uint32_t> hexWord(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text has to be consumed, so "20FC" gives 8444 while "20FG", an empty text or a value
  // beyond 32 bits gives none.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The table prints each 32-bit word of an address as the number the word's
// bytes (in network order) make on this machine, so a word compares equal to
// htonl() of the address.
bool acceptsLoopbackIpv4(std::string_view address) {
  const auto word = address.size() == 8 ? hexWord(address) : std::nullopt;
  return word && (*word == htonl(INADDR_LOOPBACK) || *word == htonl(INADDR_ANY));
}

// The four words of an IPv6 address as the table prints it.
bool ipv6Words(std::string_view address, std::uint32_t (&words)[4]) {
  if (address.size() != 32) return false;
  for (int i = 0; i < 4; ++i) {
    const auto word = hexWord(address.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!word) return false;
    words[i] = *word;
  }
  return true;
}

bool acceptsLoopbackIpv6(std::string_view address) {
  std::uint32_t words[4];
  if (!ipv6Words(address, words) || words[0] != 0 || words[1] != 0) return false;
  const bool any = words[2] == 0 && words[3] == 0;
  const bool mapped = words[2] == htonl(0xffff) && (words[3] == htonl(INADDR_LOOPBACK) || words[3] == htonl(INADDR_ANY));
  return any || mapped;
}

// 127.0.0.1 exactly, as an IPv4 table or an IPv6 table (mapped) prints it.
bool isLoopbackAddress(std::string_view address, bool ipv6) {
  if (!ipv6) {
    const auto word = address.size() == 8 ? hexWord(address) : std::nullopt;
    return word && *word == htonl(INADDR_LOOPBACK);
  }
  std::uint32_t words[4];
  return ipv6Words(address, words) && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
         words[3] == htonl(INADDR_LOOPBACK);
}

// "ADDRESS:PORT" of a table, when the address is 127.0.0.1 and the port `port`.
bool isLoopbackEndpoint(std::string_view endpoint, bool ipv6, std::uint16_t port) {
  const auto colon = endpoint.find(':');
  if (colon == std::string_view::npos) return false;
  const auto endpointPort = hexWord(endpoint.substr(colon + 1));
  return endpointPort && *endpointPort == port && isLoopbackAddress(endpoint.substr(0, colon), ipv6);
}

std::optional<uid_t> parseUid(std::string_view text) {
  uid_t owner = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), owner);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return owner;
}

// The fields of one socket table that are looked at here.
struct TableLine {
  std::string local, remote, state, uid;
};

// The table's lines after its heading, with their first eight fields
// (sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid);
// lines with fewer are skipped.
std::vector<TableLine> tableLines(std::string_view table) {
  std::vector<TableLine> result;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits;
    TableLine entry;
    if (fields >> slot >> entry.local >> entry.remote >> entry.state >> queues >> timer >> retransmits >> entry.uid) {
      result.push_back(std::move(entry));
    }
  }
  return result;
}

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream content;
  // A file that cannot be opened gives empty text, which the parser then treats as a table without
  // listeners.
  content << in.rdbuf();
  return content.str();
}

}  // namespace

std::vector<uid_t> loopbackListenerOwners(std::string_view table, bool ipv6, std::uint16_t port) {
  std::vector<uid_t> owners;
  for (const TableLine& line : tableLines(table)) {
    if (line.state != kListenState) continue;
    const auto colon = line.local.find(':');
    if (colon == std::string::npos) continue;
    const auto localPort = hexWord(std::string_view(line.local).substr(colon + 1));
    if (!localPort || *localPort != port) continue;
    const std::string_view address = std::string_view(line.local).substr(0, colon);
    if (!(ipv6 ? acceptsLoopbackIpv6(address) : acceptsLoopbackIpv4(address))) continue;
    if (const auto owner = parseUid(line.uid)) owners.push_back(*owner);
  }
  return owners;
}

PortOwnership hubPortOwnership(std::uint16_t port, const std::filesystem::path& procNet) {
  std::vector<uid_t> owners = loopbackListenerOwners(readWhole(procNet / "tcp"), false, port);
  for (uid_t owner : loopbackListenerOwners(readWhole(procNet / "tcp6"), true, port)) owners.push_back(owner);
  PortOwnership ownership;
  if (owners.empty()) return ownership;
  ownership.holder = PortHolder::currentUser;
  // One foreign listener decides the verdict, and a later own one does not undo it: with effective
  // uid 1000, owners 1000, 1001, 1000 give otherUser with otherUid 1001.
  for (uid_t owner : owners) {
    if (owner != ::geteuid()) {
      ownership.holder = PortHolder::otherUser;
      ownership.otherUid = owner;
    }
  }
  return ownership;
}

std::optional<uid_t> acceptedSocketOwner(std::string_view table, bool ipv6, std::uint16_t hubPort,
                                         std::uint16_t clientPort) {
  for (const TableLine& line : tableLines(table)) {
    // Accepted, or still a request the listener holds (shown with its owner).
    if (line.state != kEstablishedState && line.state != kSynReceivedState) continue;
    if (!isLoopbackEndpoint(line.local, ipv6, hubPort) || !isLoopbackEndpoint(line.remote, ipv6, clientPort)) continue;
    return parseUid(line.uid);
  }
  return std::nullopt;
}

std::optional<uid_t> connectionPeerOwner(std::uint16_t hubPort, std::uint16_t clientPort,
                                         const std::filesystem::path& procNet) {
  for (int attempt = 0;; ++attempt) {
    if (auto owner = acceptedSocketOwner(readWhole(procNet / "tcp"), false, hubPort, clientPort)) return owner;
    if (auto owner = acceptedSocketOwner(readWhole(procNet / "tcp6"), true, hubPort, clientPort)) return owner;
    if (attempt == 10) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string accountName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the uid has no entry, leaving found null, hence the separate
  // test. The name lies in the local buffer and is copied into the returned string.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}
