#pragma once
// The conversation between the desktop services daemon and its clients.
//
// Transport: a Unix stream socket. A frame is a 32-bit little-endian payload
// length followed by the payload. A client connects, sends one request frame,
// reads one response frame and disconnects; the daemon learns who is asking
// from the connection's peer credentials, so a request never names its sender.
//
// Pasteboard contents never travel inside frames: a frame carries the layout
// (items, their types and the byte count of each type's data) and the data
// follows the frame as raw bytes, each type's in layout order. So contents of
// any size up to the pasteboard limit stream through bounded frames.
//   - Reading (kPbItems): the response frame is {status, i64 changeCount,
//     layout}; when the status is kStatusOk the data follows it.
//   - Writing (kPbWriteItems, kPbSetData, kPbReplaceItems,
//     kPbRestoreAfterFetch): the request frame carries the
//     layout; the daemon answers {status} at once (kStatusOk: send the data;
//     kStatusTooLarge: the result would pass the limit), then, after the data,
//     {status, i64 changeCount}.
//
// Delivery confirmation (kPbWatchFetch, kPbAwaitFetch): a client that wrote
// the pasteboard starts a watch over its contents just before posting the
// paste key, then asks the daemon to wait, up to a bound it gives, until the
// focused application has fetched them. The daemon holds that answer back
// until it knows, serving everybody else meanwhile.
//
// The focus channel (kFocusRegister) stays open after its response and the
// daemon pushes one kPushKeyEvent frame down it for every key event posted
// while that client holds the focus.
//
// Request payload: op (u8), then the op's fields. Response payload: status
// (u8, kStatus*), then the op's answer fields when the status is kStatusOk.
// Field encodings are those of WireWriter/WireReader; decodeRequest is the one
// reader of request frames.
#include <cstdint>

namespace desktop {

enum Op : std::uint8_t {
  kPing = 1,
  // {u8 prompt} -> {u8 trusted}. The daemon looks the peer's executable up;
  // a prompt for a program that is not trusted is recorded.
  kAxIsTrusted = 2,
  // {} -> {i64 changeCount}
  kPbChangeCount = 3,
  // {} -> {i64 changeCount, layout} + data
  kPbItems = 4,
  // {} -> {i64 changeCount}
  kPbClear = 5,
  // {layout} -> {} ; data -> {i64 changeCount}. Appends the items after the
  // present ones.
  kPbWriteItems = 6,
  // {str type, u64 size} -> {} ; data -> {i64 changeCount}. Sets the type on
  // the first item, making one when the pasteboard is empty.
  kPbSetData = 7,
  // {u32 stateID} -> {}; refused while event creation is made to fail.
  kEvSourceCreate = 8,
  // {u32 tap, u16 keyCode, u8 down, u64 flags} -> {}
  kEvPost = 9,
  // {i64 changeCount} -> {u64 watch}. Starts watching the contents of that
  // change count for the focused application's fetch (ending any earlier
  // watch). kStatusUnsupported: the backend cannot tell; kStatusRefused: the
  // pasteboard holds other contents by now.
  kPbWatchFetch = 11,
  // {u64 watch, u32 timeoutMs} -> {u8 taken}, answered when the watched
  // contents have been fetched (1), or when the timeout (at most
  // kMaxAwaitFetchMs) passes, other contents replace them before any fetch,
  // or a newer watch starts (0).
  kPbAwaitFetch = 12,
  // {i64 ifChangeCount, layout} -> {} ; data -> {i64 changeCount}. Replaces
  // the whole contents with these items as one change (clear and write in
  // one: on X11 one ownership that offers its targets from the start). With
  // ifChangeCount 0 or above, only while the change count is still that
  // when the data is in; kStatusStale (nothing written) otherwise.
  kPbReplaceItems = 13,
  // {u64 watch, u32 holdMs, layout} -> {} ; data -> {}. Hands over the items
  // that the watched contents replaced, once the client stopped waiting for
  // the paste: when the watched contents are fetched within holdMs (at most
  // kMaxRestoreHoldMs), the daemon puts these back once the fetch is over,
  // as kPbReplaceItems would with the watch's change count; when other
  // contents replace them first, or the time passes, it drops them and the
  // watched contents stay. kStatusRefused: that watch is over already
  // (replaced, or a newer one started), nothing is held.
  kPbRestoreAfterFetch = 14,
  // {str text, u32 timeoutMs} -> {u8 TextOutcome}: inserts the text straight
  // into the focused text field (the seat's input method), answered once it
  // was taken or the timeout (at most kMaxAwaitFetchMs) passed.
  // kStatusUnsupported: the backend has no such route.
  kTextInsert = 15,
  // {} -> {str state, str lastDictation}: the text route's state in a word
  // ("active": a dictation now goes straight into the focused field) and
  // the daemon's line about the last dictation (empty before the first).
  // kStatusUnsupported: the backend has no such route.
  kTextRouteState = 16,

  // Test controls: refused unless the daemon runs with --test-controls.
  // {str name} -> {}, then kPushKeyEvent frames until either side closes.
  kFocusRegister = 10,
  // {str path, u8 granted} -> {}
  kTrustSet = 20,
  // {} -> {u32 n, n x (str path, u8 granted)}
  kTrustList = 21,
  // {} -> {u32 n, n x (str path, i64 unixTimeNs)}
  kPrompts = 22,
  // {u8 FailSwitch, u8 on} -> {}
  kSetFailSwitch = 23,
};

// What a fail switch makes fail while it is on.
enum FailSwitch : std::uint8_t {
  kFailEvents = 1,          // event source creation
  kFailPasteboardRead = 2,  // reading the items
  kFailPasteboardWrite = 3, // clearing and writing
};

// Pushed to the focused application: {u8 kind, u64 monotonicNs, u16 keyCode,
// u8 down, u64 flags}. monotonicNs is CLOCK_MONOTONIC when the event was posted.
enum Push : std::uint8_t { kPushKeyEvent = 1 };

enum Status : std::uint8_t {
  kStatusOk = 0,
  kStatusRefused = 1,
  kStatusBadRequest = 2,
  kStatusTooLarge = 3,
  kStatusUnsupported = 4,
  // A conditional write found another change count: nothing was written.
  kStatusStale = 5,
};

// What became of a kTextInsert.
enum TextOutcome : std::uint8_t {
  kTextNotServed = 0,     // nothing inserted: the route cannot serve now
  kTextInserted = 1,      // taken by the focused text field
  kTextNotConfirmed = 2,  // handed on, not seen taken in time
};

// The largest text kTextInsert carries; a longer one is pasted.
constexpr std::uint32_t kMaxDirectTextBytes = 1u << 20;

// The longest wait a kPbAwaitFetch may ask for.
constexpr std::uint32_t kMaxAwaitFetchMs = 10000;
// The longest a kPbRestoreAfterFetch may keep the items it was given.
constexpr std::uint32_t kMaxRestoreHoldMs = 60000;

// Layout on the wire: {u32 nItems, nItems x {u32 nTypes, nTypes x (str type,
// u64 size)}}.

// Request frames larger than this are refused by the daemon.
constexpr std::uint32_t kMaxRequestFrameBytes = 64u << 20;

// The pasteboard holds at most this many bytes, counted as every type's name
// and data plus kTypeOverheadBytes per type and kItemOverheadBytes per item.
// A daemon may be started with a lower limit, never a higher one. A response
// frame (a layout) is never larger than the limit plus a few bytes.
constexpr std::uint64_t kMaxPasteboardBytes = 1ull << 30;
constexpr std::uint64_t kTypeOverheadBytes = 16;
constexpr std::uint64_t kItemOverheadBytes = 8;
constexpr std::uint32_t kMaxResponseFrameBytes = static_cast<std::uint32_t>(kMaxPasteboardBytes + 4096);

}  // namespace desktop
