/*
 * Presents the compositor's selection as a pasteboard with items and a change count. While owned_
 * is set, items_ holds the contents and served_ the same data flattened by MIME type, from which
 * transfers are answered; otherwise foreign_ lists the types of another program, whose data is
 * read through pipes. The writing methods call sync(), edit items_ and end in publishItems().
 * Outgoing data waits in transfers_ until pump() has written it, and a transfer counted as a paste
 * reports its start and end to watch_.
 */
#include "SelectionPasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace desktop {
namespace {

constexpr char kPlainText[] = "public.utf8-plain-text";
constexpr char kUtf8Mime[] = "text/plain;charset=utf-8";
// Another program's selection: how long its owner may stay silent, and how
// long reading all of its types may take, so no owner holds the daemon.
constexpr long long kReadSilenceMs = 2000;
constexpr long long kReadWholeMs = 5000;
// A reader of ours that takes nothing for this long is dropped.
constexpr long long kWriteStallMs = 10000;
constexpr int kWriteRetryMs = 5;

// Monotonic, so setting the wall clock neither shortens nor extends a time limit.
long long nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

SelectionPasteboard::~SelectionPasteboard() {
  // Closes the pipes of unfinished transfers without calling their done callbacks.
  for (Transfer& t : transfers_) close(t.fd);
}

std::int64_t SelectionPasteboard::changeCount() {
  sync();
  return changeCount_;
}

// Another program's selection counts as 0, as its bytes are not held here.
std::uint64_t SelectionPasteboard::storedBytes() { return owned_ ? accountedBytes(items_) : 0; }

// Despite the name, done is called before this returns, after any wait for another program's data.
void SelectionPasteboard::readLater(ReadDone done) {
  std::vector<PasteboardItem> items;
  std::int64_t count = 0;
  bool ok = read(items, count);
  done(ok, std::move(items), count);
}

bool SelectionPasteboard::read(std::vector<PasteboardItem>& items, std::int64_t& changeCount) {
  sync();
  items.clear();
  if (owned_) {
    items = items_;
    changeCount = changeCount_;
    return true;
  }
  // A copy, so the loop below is unaffected if foreign_ is replaced while readForeign() dispatches
  // events.
  std::vector<std::string> mimes = foreign_;
  // Which MIME type stands for the plain text.
  std::string plain;
  // Listed by preference: when both are offered, the MIME type becomes the plain text entry and
  // UTF8_STRING stays under its own name.
  for (const char* candidate : {kUtf8Mime, "UTF8_STRING"}) {
    if (plain.empty() && std::find(mimes.begin(), mimes.end(), candidate) != mimes.end()) plain = candidate;
  }
  long long deadline = nowMs() + kReadWholeMs;
  PasteboardItem item;
  for (const std::string& mime : mimes) {
    std::string data;
    // One type that fails or times out fails the whole read, and items stays empty.
    if (!readForeign(mime, deadline, data)) return false;
    item.push_back(PasteboardEntry{mime == plain ? kPlainText : mime, std::make_shared<const std::string>(std::move(data))});
  }
  if (!item.empty()) items.push_back(std::move(item));
  changeCount = changeCount_;
  return true;
}

bool SelectionPasteboard::readForeign(const std::string& mime, long long deadlineMs, std::string& data) {
  int fd = receive(mime);
  if (fd < 0) return false;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  long long lastMs = nowMs();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, std::size_t(n));
      lastMs = nowMs();
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      close(fd);
      return false;
    }
    long long now = nowMs();
    // The nearer limit counts. With the deadline at 5000, the last data at 3500 and now at 4000,
    // min(5000, 5500) - 4000 leaves 1000 ms.
    long long left = std::min(deadlineMs, lastMs + kReadSilenceMs) - now;
    if (left <= 0) {
      close(fd);
      return false;
    }
    // The compositor's events are watched as well, so they are still handled while the owner is
    // slow.
    pollfd p[2] = {{fd, POLLIN, 0}, {eventFd(), POLLIN, 0}};
    if (poll(p, 2, int(left)) > 0 && p[1].revents) dispatch();
  }
  close(fd);
  return true;
}

std::int64_t SelectionPasteboard::publishItems() {
  served_.clear();
  auto add = [this](const std::string& mime, const SharedBytes& data) {
    for (const Served& s : served_) {
      if (s.mime == mime) return;  // earlier items win
    }
    served_.push_back(Served{mime, data});
  };
  // Items have no counterpart in a selection, so they are merged into one list by type: of two
  // items with plain text, only the first one's text is served.
  for (const PasteboardItem& item : items_) {
    for (const PasteboardEntry& e : item) add(e.type == kPlainText ? kUtf8Mime : e.type, e.data);
  }
  // Plain text goes under the other common text types too, unless they were
  // written themselves.
  for (const PasteboardItem& item : items_) {
    // A second pass over all items, so that a "STRING" written in a later item is already in
    // served_ and wins over the copy of the plain text.
    for (const PasteboardEntry& e : item) {
      if (e.type != kPlainText) continue;
      for (const char* mime : {"UTF8_STRING", "text/plain", "STRING", "TEXT"}) add(mime, e.data);
    }
  }
  std::vector<std::string> mimes;
  for (const Served& s : served_) mimes.push_back(s.mime);
  // On failure nothing is owned, the contents are dropped and the change count does not move.
  if (!publish(mimes)) {
    owned_ = false;
    items_.clear();
    served_.clear();
    return -1;
  }
  owned_ = true;
  return ++changeCount_;
}

std::int64_t SelectionPasteboard::clear() {
  sync();
  items_.clear();
  // An empty list is published too: the selection is then ours, with no types.
  return publishItems();
}

std::int64_t SelectionPasteboard::append(std::vector<PasteboardItem> items) {
  sync();
  // Another program's contents are not merged in; the new items replace its selection.
  if (!owned_) items_.clear();
  for (PasteboardItem& item : items) items_.push_back(std::move(item));
  return publishItems();
}

std::int64_t SelectionPasteboard::replace(std::vector<PasteboardItem> items) {
  sync();
  items_ = std::move(items);
  return publishItems();
}

std::int64_t SelectionPasteboard::setOnFirst(PasteboardEntry entry) {
  sync();
  if (!owned_) items_.clear();
  setOnFirstItem(items_, std::move(entry));
  return publishItems();
}

// Transfers already under way go on, since each holds its own reference to the bytes.
void SelectionPasteboard::foreignSelection(std::vector<std::string> mimes) {
  owned_ = false;
  items_.clear();
  served_.clear();
  foreign_ = std::move(mimes);
  ++changeCount_;
}

bool SelectionPasteboard::watchFetches(std::int64_t changeCount) {
  sync();
  for (Transfer& t : transfers_) t.watched = false;  // began before the paste key
  // The watch also learns whether the selection is still ours at the count the caller saw.
  return watch_.start(changeCount, owned_ && changeCount_ == changeCount);
}

FetchState SelectionPasteboard::fetchState(std::int64_t& lastFetchEndMs) {
  return watch_.state(changeCount_, lastFetchEndMs);
}

// Takes over fd: it is closed, and done called, through finish() on success and failure alike.
void SelectionPasteboard::serveTransfer(const std::string& mime, int fd, std::function<void(bool)> done) {
  auto it = std::find_if(served_.begin(), served_.end(), [&](const Served& s) { return s.mime == mime; });
  // A clipboard manager's read of the fresh selection, even one after the
  // paste key, is no paste.
  bool watched = watch_.covers(changeCount_) && owned_ && !isManagerMarkerType(mime) && !readByClipboardTool(fd);
  Transfer t{fd, nullptr, 0, nowMs(), std::move(done), false};
  // A refused transfer still has watched unset, so its failure does not reach the watch.
  if (!owned_ || it == served_.end()) {
    finish(t, false);
    return;
  }
  t.data = it->data;
  t.watched = watched;
  if (watched) watch_.fetchBegan();
  // A full pipe must return EAGAIN, or one slow reader would block the loop thread in write().
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  transfers_.push_back(std::move(t));
  pump();
}

void SelectionPasteboard::finish(Transfer& t, bool ok) {
  close(t.fd);
  // The value -1 marks the entry for removal at the end of pump().
  t.fd = -1;
  if (t.watched) watch_.fetchEnded(ok);
  if (t.done) t.done(ok);
}

void SelectionPasteboard::pump() {
  long long now = nowMs();
  // finish() may run backend code that adds transfers: walk by index.
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    Transfer& t = transfers_[i];
    bool failed = false;
    // Writes until the pipe is full and resumes at offset next time: of 100000 bytes, an empty
    // pipe of 65536 takes that many now and the other 34464 follow as the reader drains it. Empty
    // data skips the loop and finishes at once.
    while (t.offset < t.data->size()) {
      ssize_t n = write(t.fd, t.data->data() + t.offset, t.data->size() - t.offset);
      if (n > 0) {
        t.offset += std::size_t(n);
        t.lastMs = now;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        failed = n < 0 && errno != EAGAIN;
        break;
      }
    }
    if (t.offset == t.data->size()) {
      finish(transfers_[i], true);
    } else if (failed || now - t.lastMs >= kWriteStallMs) {
      finish(transfers_[i], false);
    }
  }
  std::erase_if(transfers_, [](const Transfer& t) { return t.fd < 0; });
}

// The pipes are not among the watched descriptors, so pending transfers are retried every 5 ms; -1
// asks for no timeout, as in poll().
int SelectionPasteboard::timeoutMs() { return transfers_.empty() ? -1 : kWriteRetryMs; }

}  // namespace desktop
