#pragma once
// The general pasteboard, shared by every program of the user through the
// desktop services daemon, as small C++ classes.
//
// The pasteboard holds an ordered list of items; each item holds data under
// one or more type identifiers ("public.utf8-plain-text", "public.png", ...).
// Every write (clearing included) raises the change count, so a program can
// tell whether anybody wrote since it last looked.
//
// NSPasteboardItem is a plain value: the items that pasteboardItems() returns
// are copies of what the pasteboard held at that moment, and items built by
// the caller go to the pasteboard only through writeObjects().
//
// Calls on the pasteboard each make one round trip to the daemon; contents
// of any size up to the daemon's pasteboard limit stream through it whole.
// When the daemon cannot be reached or refuses, pasteboardItems() answers
// nothing (not an empty list), other reads answer empty, writes answer false
// and changeCount() answers -1. A write that would take the pasteboard past
// its limit is refused and changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#define APPKIT_EXPORT __attribute__((visibility("default")))

using NSPasteboardType = std::string;
using NSData = std::vector<std::uint8_t>;

// "public.utf8-plain-text"
APPKIT_EXPORT extern const NSPasteboardType NSPasteboardTypeString;

class APPKIT_EXPORT NSPasteboardItem {
 public:
  NSPasteboardItem() = default;

  // The item's types, in the order they were set.
  std::vector<NSPasteboardType> types() const;
  // The bytes under this type; nothing when the item lacks the type.
  std::optional<NSData> dataForType(const NSPasteboardType& type) const;
  std::optional<std::string> stringForType(const NSPasteboardType& type) const;
  // Sets (or replaces) the data under this type.
  bool setDataForType(const NSData& data, const NSPasteboardType& type);
  bool setStringForType(const std::string& text, const NSPasteboardType& type);
  bool setStringForType(std::string&& text, const NSPasteboardType& type);

  // The entries themselves, in order; for the client library.
  const std::vector<std::pair<NSPasteboardType, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<NSPasteboardType, std::string>> entries_;
};

class APPKIT_EXPORT NSPasteboard {
 public:
  // The one general pasteboard of this user.
  static NSPasteboard* generalPasteboard();

  // Copies of the items now on the pasteboard, in order (an empty list when
  // there are none); nothing when they could not be read whole.
  std::optional<std::vector<NSPasteboardItem>> pasteboardItems() const;
  // Removes every item; answers the new change count (-1 when unreachable).
  long clearContents();
  // Adds the items after those already there.
  bool writeObjects(const std::vector<NSPasteboardItem>& items);
  // Sets data under this type on the first item, making one when the
  // pasteboard is empty (call clearContents first to replace the contents).
  bool setDataForType(const NSData& data, const NSPasteboardType& type);
  bool setStringForType(const std::string& text, const NSPasteboardType& type);
  // The first item's data under this type, if any.
  std::optional<std::string> stringForType(const NSPasteboardType& type) const;
  long changeCount() const;

  // Delivery confirmation, an addition of this platform. Just before posting
  // the paste key, a program that wrote the pasteboard starts a watch over
  // the contents of that change count: answers a watch (above 0); 0 when the
  // desktop cannot tell whether a paste was taken; -1 when the daemon cannot
  // be reached or the pasteboard holds other contents by now.
  long watchForPaste(long changeCount);
  // After the paste key: waits up to timeoutMs until the application with
  // the keyboard focus has fetched the watched contents. True when it did;
  // false when the time passed first, other contents replaced them, or the
  // daemon cannot be reached.
  bool waitUntilPasteTaken(long watch, int timeoutMs);

  // Putting contents back, an addition of this platform too.
  //
  // Replaces the whole contents with these items as one change: not a clear
  // and then a write, between which an application that looks (on X11, one
  // that caches the clipboard's target list when it changes) would see an
  // empty pasteboard. An empty list leaves the pasteboard empty. With
  // onlyIfChangeCount 0 or above, only while the change count is still that
  // one (nobody wrote since). Answers the new change count; kStale when the
  // count was another, nothing written; -1 when the daemon cannot be
  // reached or refused (the past limit included), nothing written.
  static constexpr long kStale = -2;
  long replaceContents(const std::vector<NSPasteboardItem>& items, long onlyIfChangeCount = -1);
  // Once waitUntilPasteTaken has given up on a watch: hands the daemon the
  // items the watched contents replaced. When the watched contents are
  // fetched after all within holdMs, the daemon puts the items back once
  // that fetch is over (unless somebody wrote meanwhile); when other
  // contents replace them first or the time passes, it drops the items and
  // the watched contents stay.
  enum class Handover {
    held,         // the daemon keeps the items for that watch
    watchOver,    // other contents replaced the watched ones already: nothing held
    unreachable,  // the daemon cannot be reached (or did not take the items)
  };
  Handover restoreAfterLateFetch(long watch, const std::vector<NSPasteboardItem>& items, int holdMs);

 private:
  NSPasteboard() = default;
};
