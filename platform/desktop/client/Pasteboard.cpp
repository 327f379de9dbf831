#include <AppKit/NSPasteboard.h>

#include "DesktopProtocol.h"
#include "Wire.h"

using namespace desktop;

const NSPasteboardType NSPasteboardTypeString = "public.utf8-plain-text";

namespace {

// One request; the answer's fields follow the status byte in `response`.
bool ask(const WireWriter& request, std::string& response) {
  return callDaemon(defaultSocketPath(), request, response) && static_cast<std::uint8_t>(response[0]) == kStatusOk;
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

bool NSPasteboardItem::setDataForType(const NSData& data, const NSPasteboardType& type) {
  return setStringForType(std::string(data.begin(), data.end()), type);
}

NSPasteboard* NSPasteboard::generalPasteboard() {
  static NSPasteboard general;
  return &general;
}

std::vector<NSPasteboardItem> NSPasteboard::pasteboardItems() const {
  std::string response;
  if (!ask(WireWriter(kPbItems), response)) return {};
  WireReader in(std::string_view(response).substr(1));
  in.i64();
  std::vector<WireItem> items;
  if (!in.items(items)) return {};
  std::vector<NSPasteboardItem> out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (auto& [type, bytes] : items[i]) out[i].setStringForType(bytes, type);
  }
  return out;
}

long NSPasteboard::clearContents() { return askForChangeCount(WireWriter(kPbClear)); }

bool NSPasteboard::writeObjects(const std::vector<NSPasteboardItem>& items) {
  std::vector<WireItem> wire;
  wire.reserve(items.size());
  for (const NSPasteboardItem& item : items) wire.emplace_back(item.entries().begin(), item.entries().end());
  WireWriter request(kPbWriteItems);
  request.items(wire);
  return askForChangeCount(request) >= 0;
}

bool NSPasteboard::setStringForType(const std::string& text, const NSPasteboardType& type) {
  WireWriter request(kPbSetData);
  request.str(type);
  request.str(text);
  return askForChangeCount(request) >= 0;
}

bool NSPasteboard::setDataForType(const NSData& data, const NSPasteboardType& type) {
  return setStringForType(std::string(data.begin(), data.end()), type);
}

std::optional<std::string> NSPasteboard::stringForType(const NSPasteboardType& type) const {
  std::vector<NSPasteboardItem> items = pasteboardItems();
  if (items.empty()) return std::nullopt;
  return items.front().stringForType(type);
}

long NSPasteboard::changeCount() const { return askForChangeCount(WireWriter(kPbChangeCount)); }
