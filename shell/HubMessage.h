#pragma once
// What the window shows instead of the hub's page when the shell will not or
// cannot show that page: the port is another user's, or nothing there answers.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct HubMessage {
  std::string heading;
  std::string detail;
};

// Another user's program listens on the hub's port: who, and what to do.
HubMessage portHeldByOtherUserMessage(std::uint16_t port, std::string_view account, uid_t uid);

// The port accepts connections, but no listener of it is found in the
// kernel's tables, so its user cannot be told.
HubMessage portHolderUnknownMessage(std::uint16_t port);

// Nothing on the hub's port answered HTTP within `waited`.
HubMessage hubSilentMessage(std::uint16_t port, std::chrono::seconds waited);

// The hub that this application started has ended; a new one is starting.
HubMessage hubRestartingMessage();
// Nothing listens on the hub's port and the hub there was not started by this
// application, so it is not started again from here.
HubMessage hubGoneMessage(std::uint16_t port);
// The hub this application started ended again and again right after its
// start; it is not started again until the user reloads.
HubMessage hubKeepsEndingMessage();

// The English lines the shell writes to its standard error for those two.
std::string portHeldByOtherUserLine(std::uint16_t port, std::string_view account, uid_t uid);
std::string portHolderUnknownLine(std::uint16_t port);

// A self-contained page (no script, no outside resource) showing `message` in
// a card, light or dark with the window.
std::string hubMessagePage(const HubMessage& message);
