#include "TextInsertion.h"

#include <AppKit/NSPasteboard.h>
#include <ApplicationServices/ApplicationServices.h>
#include <DesktopServices/DirectText.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr CGKeyCode kVirtualKeyV = 9;
constexpr CGKeyCode kVirtualKeyReturn = 36;

constexpr auto kSettleBeforePaste = std::chrono::milliseconds(35);
constexpr auto kKeyHold = std::chrono::milliseconds(12);
constexpr auto kPauseBeforeReturn = std::chrono::milliseconds(85);
// The shortest time from the last key press to the restore: an application
// may ask for several types of what it pastes, one after another.
constexpr auto kPauseBeforeRestore = std::chrono::milliseconds(220);
// How long the focused application may take to fetch the pasted text, from
// the paste key press. One that is busy longer gets nothing and the text
// stays on the pasteboard.
constexpr int kPasteTakenBoundMs = 2000;
// How long the daemon keeps the user's contents for a paste that was not
// taken in time: an application that wakes within it and fetches the text
// still gets the text, and the user's contents come back after its fetch.
// Past it the text stays on the pasteboard for good.
constexpr int kLateFetchHoldMs = 30000;

// Offered with the text so that clipboard managers leave it out of their
// history: the user never copied it. Managers look for one or the other.
const NSPasteboardType kManagerHintType = "x-kde-passwordManagerHint";
constexpr char kManagerHintSecret[] = "secret";
const NSPasteboardType kCopyqHiddenType = "application/x-copyq-hidden";
constexpr char kCopyqHiddenYes[] = "1";

// One saved pasteboard item: its types (in no particular order) with bytes.
using SavedItem = std::map<NSPasteboardType, NSData>;

[[noreturn]] void fail(const char* line, int exitCode) {
  std::fputs(line, stderr);
  std::exit(exitCode);
}

std::string readAllStdin() {
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  return bytes;
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (text.size() - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xbf)) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Nothing when the pasteboard could not be read whole: an empty snapshot
// would later be "restored" over the user's contents.
std::optional<std::vector<SavedItem>> snapshotPasteboard(const NSPasteboard& pasteboard) {
  std::optional<std::vector<NSPasteboardItem>> items = pasteboard.pasteboardItems();
  if (!items) return std::nullopt;
  std::vector<SavedItem> snapshot;
  for (const NSPasteboardItem& item : *items) {
    SavedItem saved;
    for (const NSPasteboardType& type : item.types()) {
      if (std::optional<NSData> data = item.dataForType(type)) saved.emplace(type, std::move(*data));
    }
    if (!saved.empty()) snapshot.push_back(std::move(saved));
  }
  return snapshot;
}

std::vector<NSPasteboardItem> itemsOf(const std::vector<SavedItem>& snapshot) {
  std::vector<NSPasteboardItem> items;
  items.reserve(snapshot.size());
  for (const SavedItem& saved : snapshot) {
    NSPasteboardItem item;
    for (const auto& [type, data] : saved) item.setDataForType(data, type);
    items.push_back(std::move(item));
  }
  return items;
}

void warnNotRestored() { std::fputs("Warning: the pasteboard's contents could not be restored\n", stderr); }

}  // namespace

bool postVirtualKey(std::uint16_t keyCode, std::uint64_t flags) {
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
  if (!source) return false;
  CGEventRef down = CGEventCreateKeyboardEvent(source, keyCode, true);
  if (!down) {
    CFRelease(source);
    return false;
  }
  CGEventRef up = CGEventCreateKeyboardEvent(source, keyCode, false);
  if (!up) {
    CFRelease(down);
    CFRelease(source);
    return false;
  }
  // Exactly these modifiers, whatever keys the user happens to hold.
  CGEventSetFlags(down, flags);
  CGEventSetFlags(up, flags);
  CGEventPost(kCGHIDEventTap, down);
  std::this_thread::sleep_for(kKeyHold);
  CGEventPost(kCGHIDEventTap, up);
  CFRelease(up);
  CFRelease(down);
  CFRelease(source);
  return true;
}

void runTypeText(const std::string& sendMode) {
  if (!AXIsProcessTrusted()) fail("ACCESSIBILITY_DENIED\n", 3);

  // Used exactly as read: a lone space or line feed is text too.
  std::string text = readAllStdin();
  if (text.empty() || !isValidUtf8(text)) fail("EMPTY_TEXT\n", 4);

  // Where the desktop puts text straight into the focused field (an input
  // method), the pasteboard is not touched and no paste key is pressed, so
  // none of the paste's pauses apply. Handed on but not seen taken: pasting
  // as well could insert it twice.
  DirectTextResult direct = insertTextDirectly(text, kPasteTakenBoundMs);
  if (direct == DirectTextResult::notConfirmed) fail("PASTE_NOT_TAKEN\n", 8);
  if (direct == DirectTextResult::inserted) {
    if (sendMode == "enter" || sendMode == "cmd_enter") {
      postVirtualKey(kVirtualKeyReturn, sendMode == "enter" ? CGEventFlags(0) : CGEventFlags(kCGEventFlagMaskCommand));
    }
    std::fputs("OK\n", stdout);
    std::fflush(stdout);
    return;
  }

  NSPasteboard& pasteboard = *NSPasteboard::generalPasteboard();
  std::optional<std::vector<SavedItem>> snapshot = snapshotPasteboard(pasteboard);
  // Without a whole snapshot the user's contents could not come back: leave
  // the pasteboard alone.
  if (!snapshot) fail("PASTEBOARD_SNAPSHOT_FAILED\n", 6);
  NSPasteboardItem pasted;
  pasted.setStringForType(text, NSPasteboardTypeString);
  pasted.setStringForType(kManagerHintSecret, kManagerHintType);
  pasted.setStringForType(kCopyqHiddenYes, kCopyqHiddenType);
  // One change from the user's contents to the text, never an empty
  // pasteboard in between: an application that reads what the pasteboard
  // offers when it changes, and keeps that, would otherwise keep "nothing".
  // A refused replace changes nothing, so the user's contents are still there.
  const long ourChangeCount = pasteboard.replaceContents({pasted});
  if (ourChangeCount < 0) fail("PASTEBOARD_WRITE_FAILED\n", 7);

  std::this_thread::sleep_for(kSettleBeforePaste);
  // Watched from here on, so that what fetched the text before the key (a
  // clipboard manager) does not count as the paste.
  const long watch = pasteboard.watchForPaste(ourChangeCount);
  // On failure the text stays on the pasteboard so the user can paste it by hand.
  if (!postVirtualKey(kVirtualKeyV, kCGEventFlagMaskCommand)) fail("CGEvent Cmd+V failed\n", 5);
  auto lastKey = std::chrono::steady_clock::now();

  // Where the desktop can tell (watch 0: it cannot), the paste counts only
  // once the focused application fetched the text. Until then the user's
  // contents must not come back: a busy application would paste those
  // instead, and the dictation would be gone. When nothing fetched it in
  // time, Return is not pressed, the text stays on the pasteboard, and the
  // daemon keeps the user's contents to put back should the application
  // fetch it later; if the daemon is gone, so are the user's contents.
  if (watch != 0 && !pasteboard.waitUntilPasteTaken(watch, kPasteTakenBoundMs)) {
    NSPasteboard::Handover handover = watch > 0
                                          ? pasteboard.restoreAfterLateFetch(watch, itemsOf(*snapshot), kLateFetchHoldMs)
                                          : NSPasteboard::Handover::unreachable;
    // Unless somebody else's contents replaced the text already (theirs win).
    if (handover == NSPasteboard::Handover::unreachable) {
      long now = pasteboard.changeCount();
      if (now < 0 || now == ourChangeCount) warnNotRestored();
    }
    fail("PASTE_NOT_TAKEN\n", 8);
  }

  if (sendMode == "enter" || sendMode == "cmd_enter") {
    std::this_thread::sleep_until(lastKey + kPauseBeforeReturn);
    postVirtualKey(kVirtualKeyReturn, sendMode == "enter" ? CGEventFlags(0) : CGEventFlags(kCGEventFlagMaskCommand));
    lastKey = std::chrono::steady_clock::now();
  }

  std::this_thread::sleep_until(lastKey + kPauseBeforeRestore);
  // Only while the pasteboard still holds our text, checked by the daemon as
  // it writes: when somebody (a clipboard manager, the user) wrote after us,
  // their contents win over the snapshot. A daemon that is gone or refuses
  // has not put the user's contents back, and that is said.
  if (pasteboard.replaceContents(itemsOf(*snapshot), ourChangeCount) == -1) warnNotRestored();

  std::fputs("OK\n", stdout);
  std::fflush(stdout);
}
