#include <AppKit/NSPasteboard.h>

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "DesktopProtocol.h"
#include "DaemonLink.h"
#include "Wire.h"

using namespace desktop;

const NSPasteboardType NSPasteboardTypeString = "public.utf8-plain-text";

namespace {

// One request; the answer's fields follow the status byte in `response`.
bool ask(const WireWriter& request, std::string& response, int answerTimeoutMs = kClientTimeoutMs) {
  return callDesktopDaemon(request, response, answerTimeoutMs) &&
         static_cast<std::uint8_t>(response[0]) == kStatusOk;
}

// One pasteboard write: the layout frame, the go-ahead, the data, then the
// final answer (its status, and the fields after it). False when the daemon
// could not be reached, refused the layout or the data went astray; a final
// answer that is not kStatusOk is for the caller to read.
bool writeData(const WireWriter& request, const std::vector<const std::string*>& data, std::string& response) {
  int fd = connectDesktopDaemon();
  if (fd < 0) return false;
  bool ok = sendFrame(fd, request.payload(), kClientTimeoutMs) &&
            recvFrame(fd, response, kClientTimeoutMs, kMaxResponseFrameBytes) && !response.empty() &&
            static_cast<std::uint8_t>(response[0]) == kStatusOk;
  for (std::size_t i = 0; ok && i < data.size(); ++i) {
    ok = sendBytes(fd, data[i]->data(), data[i]->size(), kTransferTimeoutMs);
  }
  ok = ok && recvFrame(fd, response, kClientTimeoutMs, kMaxResponseFrameBytes) && !response.empty();
  close(fd);
  return ok;
}

// A write that answers the new change count: it, or -1.
long writeData(const WireWriter& request, const std::vector<const std::string*>& data) {
  std::string response;
  if (!writeData(request, data, response) || static_cast<std::uint8_t>(response[0]) != kStatusOk) return -1;
  WireReader in(std::string_view(response).substr(1));
  std::int64_t count = in.i64();
  return in.ok() ? static_cast<long>(count) : -1;
}

// The items' layout on the wire, and their data in the same order.
void layOut(const std::vector<NSPasteboardItem>& items, WireWriter& request, std::vector<const std::string*>& data) {
  std::vector<ItemLayout> layout(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (const auto& [type, bytes] : items[i].entries()) {
      layout[i].emplace_back(type, bytes.size());
      data.push_back(&bytes);
    }
  }
  request.layout(layout);
}

// For the writes that answer the new change count.
long askForChangeCount(const WireWriter& request) {
  std::string response;
  if (!ask(request, response)) return -1;
  WireReader in(std::string_view(response).substr(1));
  std::int64_t count = in.i64();
  return in.ok() ? static_cast<long>(count) : -1;
}

}  // namespace

std::vector<NSPasteboardType> NSPasteboardItem::types() const {
  std::vector<NSPasteboardType> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

// Returns a copy, and nullopt when the type is absent; a present but empty entry gives an empty
// value.
std::optional<NSData> NSPasteboardItem::dataForType(const NSPasteboardType& type) const {
  for (const auto& [t, bytes] : entries_) {
    if (t == type) return NSData(bytes.begin(), bytes.end());
  }
  return std::nullopt;
}

std::optional<std::string> NSPasteboardItem::stringForType(const NSPasteboardType& type) const {
  for (const auto& [t, bytes] : entries_) {
    if (t == type) return bytes;
  }
  return std::nullopt;
}

// Replaces the bytes of an existing type in place, so each type appears once and keeps its
// position.
bool NSPasteboardItem::setStringForType(const std::string& text, const NSPasteboardType& type) {
  for (auto& [t, bytes] : entries_) {
    if (t == type) {
      bytes = text;
      return true;
    }
  }
  entries_.emplace_back(type, text);
  return true;
}

// Same rules as the copying overload, but takes over the caller's buffer, which spares a copy of
// large contents.
bool NSPasteboardItem::setStringForType(std::string&& text, const NSPasteboardType& type) {
  for (auto& [t, bytes] : entries_) {
    if (t == type) {
      bytes = std::move(text);
      return true;
    }
  }
  entries_.emplace_back(type, std::move(text));
  return true;
}

bool NSPasteboardItem::setDataForType(const NSData& data, const NSPasteboardType& type) {
  // The temporary string selects the moving overload, so the bytes are copied once.
  return setStringForType(std::string(data.begin(), data.end()), type);
}

NSPasteboard* NSPasteboard::generalPasteboard() {
  static NSPasteboard general;
  return &general;
}

std::optional<std::vector<NSPasteboardItem>> NSPasteboard::pasteboardItems() const {
  int fd = connectDesktopDaemon();
  if (fd < 0) return std::nullopt;
  std::string response;
  std::vector<ItemLayout> layout;
  std::uint64_t dataBytes = 0;
  std::uint64_t accounted = 0;
  bool ok = sendFrame(fd, WireWriter(kPbItems).payload(), kClientTimeoutMs) &&
            recvFrame(fd, response, kClientTimeoutMs, kMaxResponseFrameBytes) && !response.empty() &&
            static_cast<std::uint8_t>(response[0]) == kStatusOk;
  if (ok) {
    // The layout is checked against the limit before anything is allocated.
    WireReader in(std::string_view(response).substr(1));
    in.i64();
    ok = in.layout(layout, kMaxPasteboardBytes, dataBytes, accounted) && in.atEnd();
  }
  std::vector<NSPasteboardItem> out(ok ? layout.size() : 0);
  for (std::size_t i = 0; ok && i < layout.size(); ++i) {
    for (auto& [type, size] : layout[i]) {
      std::string bytes(static_cast<std::size_t>(size), '\0');
      ok = recvBytes(fd, bytes.data(), bytes.size(), kTransferTimeoutMs);
      if (!ok) break;
      out[i].setStringForType(std::move(bytes), type);
    }
  }
  close(fd);
  if (!ok) return std::nullopt;
  return out;
}

long NSPasteboard::clearContents() { return askForChangeCount(WireWriter(kPbClear)); }

bool NSPasteboard::writeObjects(const std::vector<NSPasteboardItem>& items) {
  WireWriter request(kPbWriteItems);
  std::vector<const std::string*> data;
  layOut(items, request, data);
  return writeData(request, data) >= 0;
}

long NSPasteboard::replaceContents(const std::vector<NSPasteboardItem>& items, long onlyIfChangeCount) {
  WireWriter request(kPbReplaceItems);
  request.i64(onlyIfChangeCount < 0 ? -1 : onlyIfChangeCount);
  std::vector<const std::string*> data;
  layOut(items, request, data);
  std::string response;
  if (!writeData(request, data, response)) return -1;
  auto status = static_cast<std::uint8_t>(response[0]);
  if (status == kStatusStale) return kStale;
  if (status != kStatusOk) return -1;
  WireReader in(std::string_view(response).substr(1));
  std::int64_t count = in.i64();
  return in.ok() && count >= 0 ? static_cast<long>(count) : -1;
}

NSPasteboard::Handover NSPasteboard::restoreAfterLateFetch(long watch, const std::vector<NSPasteboardItem>& items,
                                                          int holdMs) {
  if (watch <= 0) return Handover::unreachable;
  WireWriter request(kPbRestoreAfterFetch);
  request.u64(static_cast<std::uint64_t>(watch));
  request.u32(static_cast<std::uint32_t>(std::clamp(holdMs, 0, static_cast<int>(kMaxRestoreHoldMs))));
  std::vector<const std::string*> data;
  layOut(items, request, data);
  std::string response;
  if (!writeData(request, data, response)) {
    // Refused at the layout: the watch is over (a refusal of the data itself
    // comes as the final answer).
    return !response.empty() && static_cast<std::uint8_t>(response[0]) == kStatusRefused ? Handover::watchOver
                                                                                           : Handover::unreachable;
  }
  auto status = static_cast<std::uint8_t>(response[0]);
  if (status == kStatusOk) return Handover::held;
  return status == kStatusRefused ? Handover::watchOver : Handover::unreachable;
}

// Announces one type and its size, then sends the text through the same two-reply exchange as
// writeObjects.
bool NSPasteboard::setStringForType(const std::string& text, const NSPasteboardType& type) {
  WireWriter request(kPbSetData);
  request.str(type);
  request.u64(text.size());
  return writeData(request, {&text}) >= 0;
}

bool NSPasteboard::setDataForType(const NSData& data, const NSPasteboardType& type) {
  return setStringForType(std::string(data.begin(), data.end()), type);
}

// Transfers all items but looks only at the first, so a type found only in a later item gives
// nullopt.
std::optional<std::string> NSPasteboard::stringForType(const NSPasteboardType& type) const {
  std::optional<std::vector<NSPasteboardItem>> items = pasteboardItems();
  if (!items || items->empty()) return std::nullopt;
  return items->front().stringForType(type);
}

long NSPasteboard::changeCount() const { return askForChangeCount(WireWriter(kPbChangeCount)); }

long NSPasteboard::watchForPaste(long changeCount) {
  WireWriter request(kPbWatchFetch);
  request.i64(changeCount);
  std::string response;
  if (!callDesktopDaemon(request, response)) return -1;
  auto status = static_cast<std::uint8_t>(response[0]);
  if (status == kStatusUnsupported) return 0;
  if (status != kStatusOk) return -1;
  WireReader in(std::string_view(response).substr(1));
  std::uint64_t watch = in.u64();
  return in.ok() && watch > 0 && watch <= static_cast<std::uint64_t>(LONG_MAX) ? static_cast<long>(watch) : -1;
}

// False covers a timeout, a failed call and an invalid watch alike. Negative timeouts become 0 and
// long ones are capped at kMaxAwaitFetchMs.
bool NSPasteboard::waitUntilPasteTaken(long watch, int timeoutMs) {
  if (watch <= 0) return false;
  timeoutMs = std::clamp(timeoutMs, 0, static_cast<int>(kMaxAwaitFetchMs));
  WireWriter request(kPbAwaitFetch);
  request.u64(static_cast<std::uint64_t>(watch));
  request.u32(static_cast<std::uint32_t>(timeoutMs));
  std::string response;
  // The daemon answers by the deadline; the margin is for a loaded machine.
  if (!ask(request, response, timeoutMs + kClientTimeoutMs)) return false;
  WireReader in(std::string_view(response).substr(1));
  std::uint8_t taken = in.u8();
  return in.ok() && taken == 1;
}
