/*
 * Turns a whole request frame into calls on the backends and an answer queued on the same
 * connection. takeRequest decodes the frame and passes it to answer, which replies at once or
 * leaves the connection in a phase that is finished later: writes by finishWrite when their data
 * is in, reads by sendItems, waits and inserts by answerWaiters and answerInserters on a later
 * round of the poll loop. watch_ and insert_ number the newest paste watch and text insert, and
 * whatever still carries an older number is settled as superseded.
 */
#include "DesktopServer.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "DesktopProtocol.h"
#include "Wire.h"

// Request dispatch: what each request means, against the backends.
namespace desktop {
namespace {

// The path comes from the kernel's link for the process, not from anything the client sent. It is
// empty when the link cannot be read, for instance because the process has ended.
std::string executableOf(pid_t pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the string is built from the returned length.
  return std::string(buf, static_cast<std::size_t>(n));
}


}  // namespace

// False makes the caller close the connection without an answer, which happens to an oversized
// frame. A whole frame that does not decode still gets kStatusBadRequest and is drained normally.
bool DesktopServer::takeRequest(Connection& c) {
  std::string payload, rest;
  switch (c.takeRequestFrame(payload, rest)) {
    case Connection::Frame::partial:
      return true;
    case Connection::Frame::tooLarge:
      return false;
    case Connection::Frame::whole:
      break;
  }
  Request request;
  if (!decodeRequest(payload, request)) {
    c.reply(WireWriter(kStatusBadRequest));
    c.phase = Phase::Draining;
    return true;
  }
  answer(c, request);
  // One recv can hold the request and the start of its data, and input has been emptied by now, so
  // the tail must be passed on here or those bytes would be lost. After a refusal, or a write
  // without data, the phase is no longer Data and the tail is dropped.
  if (c.phase == Phase::Data && !rest.empty()) return takeData(c, rest.data(), rest.size());
  return true;
}

bool DesktopServer::takeData(Connection& c, const char* data, std::size_t size) {
  if (c.takeData(data, size)) finishWrite(c);
  return true;
}

// Runs once every announced byte is in. The client has already been sent one kStatusOk by answer;
// the frame queued here is the second and carries the outcome of the write itself.
void DesktopServer::finishWrite(Connection& c) {
  c.phase = Phase::Draining;
  PasteboardStore& pasteboard = *backends_.pasteboard;
  if (c.request.op == kPbRestoreAfterFetch) {
    // The watch may have ended while the data came.
    std::int64_t lastFetchEndMs = 0;
    // answer lets this request through only when there is a delivery backend, so delivery needs no
    // null check here.
    if (c.request.watch != watch_ || backends_.delivery->fetchState(lastFetchEndMs) == FetchState::replaced) {
      c.reply(WireWriter(kStatusRefused));
      return;
    }
    // The hold is counted from the moment the data is complete and is capped at kMaxRestoreHoldMs.
    // Assigning replaces a restore that was still held, so at most one is pending.
    lateRestore_ = LateRestore{watch_, monotonicMs() + std::min(c.request.number, kMaxRestoreHoldMs), std::move(c.incoming)};
    c.incoming.clear();
    c.reply(WireWriter(kStatusOk));
    return;
  }
  // Checked again: another write may have been stored while this one's data
  // came. A replace drops what is stored.
  bool replacing = c.request.op == kPbReplaceItems;
  // With a limit of 100 and 70 stored, appending 40 is refused, while replacing with 40 passes.
  if ((replacing ? 0 : pasteboard.storedBytes()) + c.request.accountedBytes > options_.pasteboardLimit) {
    c.reply(WireWriter(kStatusTooLarge));
    return;
  }
  // A conditional replace looks at the count as the data is in, not when
  // its request came: a copy made in between wins.
  if (replacing && c.request.changeCount >= 0 && pasteboard.changeCount() != c.request.changeCount) {
    c.incoming.clear();
    c.reply(WireWriter(kStatusStale));
    return;
  }
  std::int64_t count;
  if (c.request.op == kPbSetData) {
    // Needs a layout with at least one item that has at least one type; only that first entry is
    // handed to the store.
    count = pasteboard.setOnFirst(std::move(c.incoming.front().front()));
  } else if (replacing) {
    count = pasteboard.replace(std::move(c.incoming));
  } else {
    count = pasteboard.append(std::move(c.incoming));
  }
  c.incoming.clear();
  if (count < 0) {
    c.reply(WireWriter(kStatusRefused));
    return;
  }
  WireWriter out(kStatusOk);
  out.i64(count);
  c.reply(out);
}

void DesktopServer::answer(Connection& c, const Request& request) {
  PasteboardStore& pasteboard = *backends_.pasteboard;
  WireWriter out(kStatusOk);
  // Draining is the default, and a case that breaks gets the common reply at the end. A case that
  // returns has either replied itself or set a phase in which another method replies later.
  c.phase = Phase::Draining;
  auto refuse = [&](Status status) { c.reply(WireWriter(status)); };

  switch (request.op) {
    case kPing:
      break;
    case kAxIsTrusted: {
      std::string program = executableOf(c.pid);
      bool trusted = backends_.trust->isTrusted(program);
      if (request.flag && !trusted && backends_.controls) backends_.controls->promptAsked(program);
      out.u8(trusted ? 1 : 0);
      break;
    }
    case kPbChangeCount:
      out.i64(pasteboard.changeCount());
      break;
    case kPbItems: {
      // Set before readLater, because sendItems discards the items in any other phase, even if the
      // callback were to run at once.
      c.phase = Phase::Reading;
      // The callback keeps the id and not a reference, since the connection may be closed and
      // destroyed before the items arrive.
      std::uint64_t id = c.id;
      pasteboard.readLater([this, id](bool ok, std::vector<PasteboardItem> items, std::int64_t count) {
        sendItems(id, ok, std::move(items), count);
      });
      return;
    }
    case kPbClear: {
      std::int64_t count = pasteboard.clear();
      if (count < 0) return refuse(kStatusRefused);
      out.i64(count);
      break;
    }
    case kPbRestoreAfterFetch: {
      std::int64_t lastFetchEndMs = 0;
      if (!backends_.delivery || request.watch != watch_ ||
          backends_.delivery->fetchState(lastFetchEndMs) == FetchState::replaced) {
        return refuse(kStatusRefused);
      }
      if (request.accountedBytes > options_.pasteboardLimit) return refuse(kStatusTooLarge);
      [[fallthrough]];
    }
    case kPbWriteItems:
    case kPbSetData:
    case kPbReplaceItems:
      // Putting contents back after a late fetch is a write too.
      if (!pasteboard.acceptsWrites()) return refuse(kStatusRefused);
      // Checked before the data is sent, so a write that cannot fit is refused early. Only the two
      // adding operations count what is already stored; a replace or a restore is measured by its
      // own size.
      if (request.accountedBytes > options_.pasteboardLimit ||
          ((request.op == kPbWriteItems || request.op == kPbSetData) &&
           pasteboard.storedBytes() + request.accountedBytes > options_.pasteboardLimit)) {
        return refuse(kStatusTooLarge);
      }
      // Must be queued before startData: a write with no bytes to wait for finishes on the next
      // line, and its outcome has to follow this frame.
      c.reply(out);
      if (c.startData(request)) finishWrite(c);
      return;
    case kPbWatchFetch:
      if (!backends_.delivery) return refuse(kStatusUnsupported);
      if (!backends_.delivery->watchFetches(request.changeCount)) return refuse(kStatusRefused);
      // Counted up only after the backend has accepted the watch, so a refused request does not
      // outdate the earlier number. An accepted one makes every waiter on an older watch be
      // answered with 0.
      out.u64(++watch_);
      watchedChangeCount_ = request.changeCount;
      break;
    case kTextInsert: {
      if (!backends_.text) return refuse(kStatusUnsupported);
      std::string why;
      if (!backends_.text->insert(request.text, why)) {
        logDictation("dictation of " + std::to_string(request.text.size()) + " bytes: the paste serves, as " + why);
        out.u8(kTextNotServed);
        break;
      }
      // Answered by answerInserters, at the latest at the deadline.
      c.phase = Phase::Inserting;
      // The new number ends the wait of every earlier insert, which answerInserters then reports
      // as kTextNotConfirmed.
      c.insert = ++insert_;
      c.insertBytes = request.text.size();
      c.awaitDeadlineMs = monotonicMs() + std::min(request.number, kMaxAwaitFetchMs);
      return;
    }
    case kTextRouteState:
      if (!backends_.text) return refuse(kStatusUnsupported);
      out.str(backends_.text->state());
      out.str(lastDictation_);
      break;
    case kPbAwaitFetch:
      // Answered by answerWaiters, at the latest at the deadline.
      c.phase = Phase::Waiting;
      // The number is not checked here; an outdated or unknown watch is answered with 0 on the
      // next pass of answerWaiters.
      c.awaitedWatch = request.watch;
      c.awaitDeadlineMs = monotonicMs() + std::min(request.number, kMaxAwaitFetchMs);
      return;
    case kEvSourceCreate:
      if (!backends_.keys->available()) return refuse(kStatusRefused);
      break;
    case kEvPost:
      // The tap: every tap ends at the same place here.
      backends_.keys->post(request.keyCode, request.flag, request.flags);
      break;
    case kFocusRegister:
      if (!backends_.controls || !backends_.controls->canTakeFocus()) return refuse(kStatusRefused);
      // The previous holder has to go while focus_ still points to it, because closeConnection
      // drops the focus only for that connection. Its entry stays in clients_ until the loop
      // erases it, so the iteration that led here is not disturbed.
      if (focus_) closeConnection(*focus_);
      focus_ = &c;
      c.phase = Phase::Focus;
      // The callback looks at focus_ on each call instead of holding c, so a payload that comes
      // after the focus was dropped goes nowhere.
      backends_.controls->takeFocus([this](std::string payload) {
        if (focus_) focus_->queue(std::move(payload));
      });
      break;
    default:
      if (!backends_.controls || !backends_.controls->answer(request, out)) return refuse(kStatusRefused);
      break;
  }
  c.reply(out);
}

void DesktopServer::sendItems(std::uint64_t id, bool ok, std::vector<PasteboardItem> items, std::int64_t count) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [id](const ConnectionPtr& c) { return c->id == id; });
  // A connection can also be closed but not yet erased from clients_, which its negative fd shows.
  if (it == clients_.end() || (*it)->fd < 0 || (*it)->phase != Phase::Reading) return;
  Connection& c = **it;
  c.phase = Phase::Draining;
  // Reading has no idle limit, so the last progress may be long ago. Without a fresh time the loop
  // could close the connection as idle as soon as it is Draining.
  c.lastProgressMs = monotonicMs();
  if (!ok) {
    c.reply(WireWriter(kStatusRefused));
    return;
  }
  std::vector<ItemLayout> layout(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (const PasteboardEntry& e : items[i]) layout[i].emplace_back(e.type, e.data->size());
  }
  // Reads arrive on a connection of their own, so the focused application is recognised by its
  // process. focus_ is set only when there are controls, hence no null check on them.
  if (focus_ && c.pid == focus_->pid) backends_.controls->focusedRead(count);
  WireWriter out(kStatusOk);
  out.i64(count);
  out.layout(layout);
  c.reply(out);
  // The raw bytes carry no lengths of their own; entries of 3 and 5 bytes go out as 8 bytes that
  // only the layout before them can divide. Both loops must therefore walk the items in the same
  // order.
  for (const PasteboardItem& item : items) {
    for (const PasteboardEntry& e : item) c.queueShared(e.data);
  }
}

void DesktopServer::answerWaiters(std::int64_t now, int& timeoutMs) {
  auto soonest = [&timeoutMs](std::int64_t leftMs) {
    // A time already past becomes 0, and 90000 becomes 60000, which fits an int and merely wakes
    // the loop early to compute again. A negative timeoutMs means that no limit has been set yet.
    int left = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(leftMs, 60000)));
    if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
  };
  std::int64_t lastFetchEndMs = 0;
  FetchState state = FetchState::none;
  if (backends_.delivery) state = backends_.delivery->fetchState(lastFetchEndMs);
  for (const ConnectionPtr& c : clients_) {
    if (c->phase != Phase::Waiting) continue;
    bool current = backends_.delivery && c->awaitedWatch == watch_;
    int taken = -1;  // not known yet
    // fetchState is asked once for all waiters and applies to the newest watch, so a waiter on an
    // older one must be sorted out before state is used.
    if (!current || state == FetchState::replaced) {
      taken = 0;
    } else if (state == FetchState::fetched && now - lastFetchEndMs >= kFetchSettleMs) {
      // A fetch that ended at 1000 is reported from 1050 on. This is tested before the deadline,
      // so a settled fetch counts even when the deadline has passed too.
      taken = 1;
    } else if (now >= c->awaitDeadlineMs) {
      // A fetch that has not settled by the deadline counts as not taken as well.
      taken = 0;
    }
    if (taken < 0) {
      soonest(c->awaitDeadlineMs - now);
      if (state == FetchState::fetched) soonest(lastFetchEndMs + kFetchSettleMs - now);
      continue;
    }
    WireWriter out(kStatusOk);
    out.u8(static_cast<std::uint8_t>(taken));
    c->phase = Phase::Draining;
    c->lastProgressMs = now;
    c->reply(out);
  }
}

void DesktopServer::restoreAfterLateFetch(std::int64_t now, int& timeoutMs) {
  if (!lateRestore_) return;
  auto soonest = [&timeoutMs](std::int64_t leftMs) {
    int left = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(leftMs, 60000)));
    if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
  };
  std::int64_t lastFetchEndMs = 0;
  FetchState state = FetchState::none;
  // A newer watch is a newer paste, with its own contents to put back.
  if (lateRestore_->watch == watch_) state = backends_.delivery->fetchState(lastFetchEndMs);
  else state = FetchState::replaced;
  if (state == FetchState::fetched) {
    // A fetch that ended at 1000 leads to a restore at 1270 at the earliest. The end is read again
    // on each pass, so a later one reported by the backend moves the restore back.
    std::int64_t restoreAtMs = lastFetchEndMs + kFetchSettleMs + kLateRestorePauseMs;
    if (now < restoreAtMs) return soonest(restoreAtMs - now);
    // Only over the watched contents: a copy made since wins.
    PasteboardStore& pasteboard = *backends_.pasteboard;
    if (pasteboard.changeCount() == watchedChangeCount_) {
      pasteboard.replace(std::move(lateRestore_->items));
    }
    lateRestore_.reset();
    return;
  }
  // Nothing fetched within the time: the text stays. A fetch under way
  // then is let finish, bounded by the backend's own transfer limits.
  if (state == FetchState::replaced || (state == FetchState::none && now >= lateRestore_->deadlineMs)) {
    lateRestore_.reset();
    return;
  }
  // Once a fetch is under way the deadline no longer decides, so it sets no timeout.
  if (state == FetchState::none) soonest(lateRestore_->deadlineMs - now);
}

void DesktopServer::logDictation(std::string line) {
  std::fprintf(stderr, "desktop-services: %s\n", line.c_str());
  lastDictation_ = std::move(line);
}

void DesktopServer::answerInserters(std::int64_t now, int& timeoutMs) {
  InsertState state = backends_.text ? backends_.text->insertState() : InsertState::none;
  for (const ConnectionPtr& c : clients_) {
    if (c->phase != Phase::Inserting) continue;
    const char* outcome = nullptr;
    std::uint8_t answer = kTextNotConfirmed;
    // Compared first, because insertState has one value for the route and it must not be credited
    // to an insert that a newer one has superseded.
    if (c->insert != insert_) {
      outcome = "not seen taken before the next dictation came";
    } else if (state == InsertState::taken) {
      answer = kTextInserted;
      outcome = "taken by the focused text field";
    } else if (state == InsertState::lost || state == InsertState::none) {
      outcome = "the text field went away before the compositor took it";
    } else if (now >= c->awaitDeadlineMs) {
      outcome = "handed on, but not seen taken in time";
    }
    if (!outcome) {
      int left = static_cast<int>(std::clamp<std::int64_t>(c->awaitDeadlineMs - now, 0, 60000));
      if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
      continue;
    }
    // text cannot be null here: a connection enters Inserting only after that backend has accepted
    // its text.
    logDictation("dictation of " + std::to_string(c->insertBytes) + " bytes through " + backends_.text->name() + ": " +
                 outcome);
    WireWriter out(kStatusOk);
    out.u8(answer);
    c->phase = Phase::Draining;
    // Inserting has no idle limit but Draining has, so the answer gets the full transfer time from
    // now.
    c->lastProgressMs = now;
    c->reply(out);
  }
}

}  // namespace desktop
