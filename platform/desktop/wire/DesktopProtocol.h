#pragma once
// The conversation between the desktop services daemon and its clients.
//
// Transport: a Unix stream socket. Every message is one frame, a 32-bit
// little-endian payload length followed by the payload. A client connects,
// sends one request frame, reads one response frame and disconnects; the
// daemon learns who is asking from the connection's peer credentials, so a
// request never names its sender. The one exception is kFocusRegister: after
// its response the connection stays open and the daemon pushes one
// kPushKeyEvent frame down it for every key event posted while that client
// holds the focus.
//
// Request payload: op (u8), then the op's fields. Response payload: status
// (u8, kStatus*), then the op's answer fields when the status is kStatusOk.
// Field encodings are those of WireWriter/WireReader.
#include <cstdint>

namespace desktop {

enum Op : std::uint8_t {
  kPing = 1,
  // {u8 prompt} -> {u8 trusted}. The daemon looks the peer's executable up;
  // a prompt for a program that is not trusted is recorded.
  kAxIsTrusted = 2,
  // {} -> {i64 changeCount}
  kPbChangeCount = 3,
  // {} -> {i64 changeCount, items}
  kPbItems = 4,
  // {} -> {i64 changeCount}
  kPbClear = 5,
  // {items} -> {i64 changeCount}; appends the items after the present ones.
  kPbWriteItems = 6,
  // {str type, str data} -> {i64 changeCount}; sets the type on the first
  // item, making one when the pasteboard is empty.
  kPbSetData = 7,
  // {u32 stateID} -> {}; refused while event creation is made to fail.
  kEvSourceCreate = 8,
  // {u32 tap, u16 keyCode, u8 down, u64 flags} -> {}
  kEvPost = 9,
  // {str name} -> {}, then kPushKeyEvent frames until either side closes.
  kFocusRegister = 10,

  // Control, for tests and demos.
  // {str path, u8 granted} -> {}
  kTrustSet = 20,
  // {} -> {u32 n, n x (str path, u8 granted)}
  kTrustList = 21,
  // {} -> {u32 n, n x (str path, i64 unixTimeNs)}
  kPrompts = 22,
  // {u8 on} -> {}
  kSetEventFailure = 23,
};

// Pushed to the focused application: {u8 kind, u64 monotonicNs, u16 keyCode,
// u8 down, u64 flags}. monotonicNs is CLOCK_MONOTONIC when the event was posted.
enum Push : std::uint8_t { kPushKeyEvent = 1 };

enum Status : std::uint8_t {
  kStatusOk = 0,
  kStatusRefused = 1,
  kStatusBadRequest = 2,
};

// Items on the wire: {u32 nItems, nItems x {u32 nTypes, nTypes x (str type, str data)}}.
// Frames larger than this are refused by both sides.
constexpr std::uint32_t kMaxFrameBytes = 64u << 20;

}  // namespace desktop
