#include "SharedRing.h"
#include "WireSocket.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace audiowire {

// Changes with the header's layout: a client of another build is refused
// instead of misreading the words.
constexpr uint32_t kRingMagic = 0x4f524932;  // "ORI2"
constexpr uint32_t kMaxChannels = 64;
constexpr uint32_t kMaxCapacity = 1u << 20;

// Widening to size_t first keeps the product from overflowing 32 bits. Two channels of 512 frames
// need 2 * 512 * 4 = 4096 bytes after the header.
static size_t ringBytes(uint32_t channels, uint32_t capacity) {
  return sizeof(SharedRingHeader) + sizeof(float) * static_cast<size_t>(channels) * capacity;
}

SharedRing::~SharedRing() { unmap(); }

// Resetting the pointers and descriptor makes a second call harmless, so create, attach and the
// destructor can all call it unconditionally.
void SharedRing::unmap() {
  if (header_) munmap(header_, mappedBytes_);
  if (fd_ >= 0) close(fd_);
  header_ = nullptr;
  data_ = nullptr;
  fd_ = -1;
}

bool SharedRing::create(uint32_t channels, uint32_t capacityFrames, double deviceRate) {
  unmap();
  if (channels == 0 || channels > kMaxChannels || capacityFrames == 0 || capacityFrames > kMaxCapacity) return false;
  int fd = aboveStandardStreams(memfd_create("orvane-audio-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) return false;
  size_t bytes = ringBytes(channels, capacityFrames);
  // The size has to be set before the seals go on, because F_SEAL_GROW would make ftruncate fail.
  // F_SEAL_SEAL then stops either side from adding further seals.
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return false;
  }
  // Constructing the header in place starts both counters, the wake sequence and the closed flag
  // at zero.
  header_ = new (p) SharedRingHeader{};
  header_->magic = kRingMagic;
  header_->channels = channels;
  header_->capacityFrames = capacityFrames;
  data_ = reinterpret_cast<float*>(static_cast<char*>(p) + sizeof(SharedRingHeader));
  mappedBytes_ = bytes;
  fd_ = fd;
  channels_ = channels;
  capacity_ = capacityFrames;
  setDeviceRate(deviceRate);
  return true;
}

// Owns fd from the call onwards: every failure path closes it, so the caller must not close it
// again.
bool SharedRing::attach(int fd) {
  unmap();
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(SharedRingHeader)) {
    if (fd >= 0) close(fd);
    return false;
  }
  // Sealed against shrinking, or the peer could cut the file under the
  // mapping and every access past the new end would fault.
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) {
    close(fd);
    return false;
  }
  size_t bytes = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return false;
  }
  auto* h = static_cast<SharedRingHeader*>(p);
  // The geometry is checked and kept as private copies, so a peer that later rewrites the header
  // cannot move the bounds used for indexing.
  uint32_t ch = h->channels, cap = h->capacityFrames;
  if (h->magic != kRingMagic || ch == 0 || ch > kMaxChannels || cap == 0 || cap > kMaxCapacity ||
      ringBytes(ch, cap) > bytes) {
    munmap(p, bytes);
    close(fd);
    return false;
  }
  header_ = h;
  data_ = reinterpret_cast<float*>(static_cast<char*>(p) + sizeof(SharedRingHeader));
  mappedBytes_ = bytes;
  fd_ = fd;
  channels_ = ch;
  capacity_ = cap;
  return true;
}

double SharedRing::deviceRate() const {
  uint64_t bits = header_->deviceRateBits.load(std::memory_order_relaxed);
  double r;
  std::memcpy(&r, &bits, sizeof r);
  return r;
}

void SharedRing::setDeviceRate(double rate) {
  uint64_t bits;
  std::memcpy(&bits, &rate, sizeof bits);
  header_->deviceRateBits.store(bits, std::memory_order_relaxed);
}

// The distance between the counters, limited to the capacity whatever the
// peer wrote.
static uint32_t filled(uint64_t w, uint64_t r, uint32_t cap) {
  // If the peer's counters are reversed, the unsigned subtraction gives a huge number that the cap
  // catches: w = 100, r = 103 yields the full capacity, not -3.
  uint64_t d = w - r;
  return d > cap ? cap : static_cast<uint32_t>(d);
}

uint32_t SharedRing::writableFrames() const {
  // Acquiring the reader's counter pairs with the release in read(), so space is reused only after
  // the reader has finished copying out of it.
  return capacity_ - filled(header_->written.load(std::memory_order_relaxed), header_->read.load(std::memory_order_acquire), capacity_);
}

uint32_t SharedRing::readableFrames() const {
  return filled(header_->written.load(std::memory_order_acquire), header_->read.load(std::memory_order_relaxed), capacity_);
}

uint32_t SharedRing::write(const float* frames, uint32_t count) {
  uint64_t w = header_->written.load(std::memory_order_relaxed);
  count = std::min(count, writableFrames());
  // Counters grow without wrapping and only the position is reduced. With capacity 512, w = 1000
  // and 100 frames to write, pos is 488, so 24 frames go at the end and 76 at the start.
  uint32_t pos = static_cast<uint32_t>(w % capacity_);
  uint32_t first = std::min(count, capacity_ - pos);
  std::memcpy(data_ + static_cast<size_t>(pos) * channels_, frames, sizeof(float) * first * channels_);
  if (count > first)
    std::memcpy(data_, frames + static_cast<size_t>(first) * channels_, sizeof(float) * (count - first) * channels_);
  // Stored after the copies with release order, so a consumer that sees the new count also sees
  // the samples.
  header_->written.store(w + count, std::memory_order_release);
  return count;
}

uint32_t SharedRing::read(float* frames, uint32_t count) {
  uint64_t r = header_->read.load(std::memory_order_relaxed);
  // May be less than was asked for; the rest of the caller's buffer is left untouched, and the
  // return value says how many frames are valid.
  count = std::min(count, readableFrames());
  uint32_t pos = static_cast<uint32_t>(r % capacity_);
  uint32_t first = std::min(count, capacity_ - pos);
  std::memcpy(frames, data_ + static_cast<size_t>(pos) * channels_, sizeof(float) * first * channels_);
  if (count > first)
    std::memcpy(frames + static_cast<size_t>(first) * channels_, data_, sizeof(float) * (count - first) * channels_);
  header_->read.store(r + count, std::memory_order_release);
  return count;
}

void SharedRing::discardAll() {
  uint64_t r = header_->read.load(std::memory_order_relaxed);
  header_->read.store(r + readableFrames(), std::memory_order_release);
}

bool SharedRing::countersPossible() const {
  // The reader's counter first: the writer's, loaded after it, is then at
  // least as new, so an honest pair never looks reversed.
  const uint64_t r = header_->read.load(std::memory_order_acquire);
  const uint64_t w = header_->written.load(std::memory_order_acquire);
  return r <= w && w - r <= capacity_;
}

uint64_t SharedRing::framesRead() const { return header_->read.load(std::memory_order_acquire); }
uint64_t SharedRing::framesWritten() const { return header_->written.load(std::memory_order_acquire); }

uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

static long futexWake(const std::atomic<uint32_t>& word) {
  return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

static uint64_t counterOf(const SharedRingHeader& h, RingCounter which) {
  return (which == RingCounter::read ? h.read : h.written).load(std::memory_order_acquire);
}

bool SharedRing::signalCycle(uint64_t sampleTime, RingCounter served) {
  const uint64_t now = monotonicNs();
  header_->cycleNs.store(now, std::memory_order_release);
  header_->sampleTime.store(sampleTime, std::memory_order_relaxed);
  // Sequentially consistent with the waiter's words and its look at wakeSeq:
  // either it sees the new count (and, through it, this cycle's counter) and
  // does not sleep, or this sees it waiting, its target and its deadline.
  header_->wakeSeq.fetch_add(1, std::memory_order_seq_cst);
  if (header_->waiters.load(std::memory_order_seq_cst) == 0) return false;
  if (counterOf(*header_, served) < header_->wakeAtFrame.load(std::memory_order_seq_cst)) return false;
  // Whatever the client wrote, a comparison: its deadline wakes it anyway.
  const uint64_t by = header_->wakeByNs.load(std::memory_order_seq_cst);
  if (by != 0 && by <= now + kSelfWakeNs) return false;
  futexWake(header_->wakeSeq);
  return true;
}

void SharedRing::markClosed() {
  header_->closed.store(1, std::memory_order_release);
  header_->wakeSeq.fetch_add(1, std::memory_order_release);
  futexWake(header_->wakeSeq);
}

void SharedRing::wakeWaiter() const {
  poked_.store(true, std::memory_order_release);
  futexWake(header_->wakeSeq);
}

bool SharedRing::isClosed() const { return header_->closed.load(std::memory_order_acquire) != 0; }
uint64_t SharedRing::sampleTime() const { return header_->sampleTime.load(std::memory_order_relaxed); }
uint64_t SharedRing::cycleNs() const { return header_->cycleNs.load(std::memory_order_acquire); }
uint32_t SharedRing::cycleCount() const { return header_->wakeSeq.load(std::memory_order_acquire); }

uint32_t SharedRing::waitForCycle(uint32_t seenSeq, int timeoutMs) const {
  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, too large for a 32-bit int.
  return waitForCycleNs(seenSeq, static_cast<int64_t>(timeoutMs) * 1000000);
}

uint32_t SharedRing::waitForCycleNs(uint32_t seenSeq, int64_t timeoutNs) const {
  uint32_t now = cycleCount();
  if (now != seenSeq || timeoutNs <= 0) return now;
  timespec ts{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
  header_->wakeAtFrame.store(0, std::memory_order_seq_cst);  // every cycle
  header_->wakeByNs.store(0, std::memory_order_seq_cst);
  header_->waiters.fetch_add(1, std::memory_order_seq_cst);
  if (header_->wakeSeq.load(std::memory_order_seq_cst) == seenSeq)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&header_->wakeSeq), FUTEX_WAIT, seenSeq, &ts, nullptr, 0);
  header_->waiters.fetch_sub(1, std::memory_order_seq_cst);
  return cycleCount();
}

uint32_t SharedRing::waitForFrameUntil(RingCounter served, uint64_t frame, uint64_t deadlineNs) const {
  const timespec until{static_cast<time_t>(deadlineNs / 1000000000ull), static_cast<long>(deadlineNs % 1000000000ull)};
  header_->wakeAtFrame.store(frame, std::memory_order_seq_cst);
  header_->wakeByNs.store(deadlineNs, std::memory_order_seq_cst);
  header_->waiters.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    // The count before the counter: a cycle after this look changes the
    // count, so the wait below returns at once instead of sleeping past it.
    const uint32_t seq = header_->wakeSeq.load(std::memory_order_seq_cst);
    if (counterOf(*header_, served) >= frame || isClosed() || poked_.exchange(false, std::memory_order_acq_rel)) break;
    // An absolute CLOCK_MONOTONIC deadline (FUTEX_WAIT_BITSET without FUTEX_CLOCK_REALTIME).
    const long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&header_->wakeSeq), FUTEX_WAIT_BITSET, seq, &until,
                           nullptr, FUTEX_BITSET_MATCH_ANY);
    // Woken (by a cycle that reached the frame, the stream closing,
    // wakeWaiter(), or late: a wake-up meant for the previous wait), a cycle
    // short of the frame came first (EAGAIN), a signal (EINTR): look again.
    if (r != 0 && errno == ETIMEDOUT) break;
  }
  header_->waiters.fetch_sub(1, std::memory_order_seq_cst);
  return cycleCount();
}

}  // namespace audiowire
