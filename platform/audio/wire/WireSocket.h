#pragma once
// Unix-socket plumbing shared by the audio server and its clients: where the
// socket lives, and whole-packet send and receive with an optional descriptor
// attached (SCM_RIGHTS) and time limits.
#include <cstdint>
#include <string>
#include <vector>

namespace audiowire {

class SpinWait;

// AUDIO_SERVER_SOCKET when set and not empty, else
// $XDG_RUNTIME_DIR/orvane-audio/server.sock, else /tmp/orvane-audio-<uid>/server.sock.
std::string defaultSocketPath();

// Makes the socket's folder when it is missing (mode 0700) and checks that only
// this user can enter it. Returns an empty text on success, else the fault.
std::string prepareSocketFolder(const std::string& socketPath);

// A listening SOCK_SEQPACKET socket at path (a stale socket file is replaced).
// Returns -1 and sets *error on failure.
int listenAt(const std::string& path, std::string* error);

// fd itself when it is above 2, else a close-on-exec duplicate above 2 (fd is
// closed; -1 when no duplicate could be made). A process started with a
// standard stream closed must never see its output, or its input, become one
// of our connections.
int aboveStandardStreams(int fd);

// Connects within timeoutMs; -1 on failure (errno set).
int connectTo(const std::string& path, int timeoutMs);

// The client's side of trust, checked before anything is sent: the socket's
// folder is a real folder (not a link) of this user or root that nobody else
// may enter, and the peer that accepted runs as this user or root. Without
// it another user who made /tmp/orvane-audio-<uid>/ first would hear every
// client's requests and audio. Returns the connected socket, or -1 with the
// fault in *fault (and errno set: EACCES for a refused folder or peer).
int connectToServer(const std::string& path, int timeoutMs, std::string* fault);
// The folder half of that check; empty text when the folder is trusted.
std::string checkServerFolder(const std::string& socketPath);

// Sends one packet, with passFd attached when it is not negative. Waits at most
// timeoutMs for room (negative: no limit). False on any failure.
bool sendPacket(int fd, const std::vector<uint8_t>& bytes, int passFd = -1, int timeoutMs = 2000);

enum class RecvResult { Packet, Closed, TimedOut, Error, Oversized };
// Receives one packet into buf (resized to its length). A descriptor that
// arrives with it goes to *receivedFd (or is closed when receivedFd is null).
// timeoutMs < 0 waits without a limit of its own (a socket's SO_RCVTIMEO still
// applies and shows as TimedOut).
RecvResult recvPacket(int fd, std::vector<uint8_t>& buf, int* receivedFd, int timeoutMs);
// The same without a limit of its own, but first, when spin says so, asks
// again without sleeping until a packet is there or the spin's time is up
// (see SpinWait.h).
RecvResult recvPacketSpinning(int fd, std::vector<uint8_t>& buf, int* receivedFd, SpinWait& spin);

}  // namespace audiowire
