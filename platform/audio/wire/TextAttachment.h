#pragma once
// Texts too large for one packet (a long object list) travel in a sealed
// memfd attached to the reply: a packet holds at most what the socket's send
// buffer takes (about 200 KB by default), whatever kMaxMessageBytes says.
//
// A control reply is: status, text; when a descriptor is attached, the text
// field is empty and the whole text is the descriptor's contents.
#include <string>

namespace audiowire {

// Texts up to this size go in the packet itself.
constexpr size_t kInlineTextBytes = 64 * 1024;
// The most a reader takes from an attachment: an answer larger than this
// comes from a broken or hostile server.
constexpr size_t kMaxAttachedTextBytes = 64 * 1024 * 1024;

// A sealed memfd holding text; -1 on failure. The caller closes it once the
// packet that carries it has been sent.
int textAttachment(const std::string& text);
// The attachment's text; false when it is no sealed memfd of a sane size.
bool readTextAttachment(int fd, std::string& text);

}  // namespace audiowire
