#pragma once
// What serves in a Wayland session while the compositor's route does not
// answer yet (a login unit that starts before the compositor, a compositor
// that went away and is being restarted): nothing is granted, no key can be
// posted and the pasteboard can be neither read nor written, so every
// client gets a truthful failure ("ACCESSIBILITY_DENIED") rather than the
// stand-in's memory, which no application of the session would ever see.
//
// Meanwhile it tries the compositor's route again, every kRetryMs for the
// first kQuickWaitMs, then every kSlowRetryMs, and hands over the backend
// as soon as one opens.
//
// Single-threaded, on the daemon's loop thread: the attempts run from the
// loop watch it gives the daemon.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Backend.h"

namespace desktop {

class CompositorWait final : public Backend {
 public:
  // open: one attempt at the compositor's route (null, with the reason,
  // when it does not answer). opened: told once, with the backend that
  // opened; the daemon then serves it instead.
  using Attempt = std::function<std::unique_ptr<Backend>(std::string& error)>;
  using Opened = std::function<void(std::unique_ptr<Backend>)>;
  CompositorWait(Attempt open, Opened opened);

  PasteboardStore& pasteboard() override { return pasteboard_; }
  KeyEventSink& keys() override { return keys_; }
  TrustPolicy& trust() override { return trust_; }
  PasteDelivery* delivery() override { return nullptr; }
  std::vector<LoopWatch> watches() override;
  std::string name() override { return "nothing yet (waiting for the compositor)"; }

  static constexpr int kRetryMs = 250;
  static constexpr int kQuickWaitMs = 30000;
  static constexpr int kSlowRetryMs = 1000;

 private:
  class Unserved final : public PasteboardStore {
   public:
    std::int64_t changeCount() override { return -1; }
    void readLater(ReadDone done) override { done(false, {}, -1); }
    std::uint64_t storedBytes() override { return 0; }
    std::int64_t clear() override { return -1; }
    std::int64_t append(std::vector<PasteboardItem>) override { return -1; }
    bool acceptsWrites() override { return false; }
    std::int64_t setOnFirst(PasteboardEntry) override { return -1; }
    std::int64_t replace(std::vector<PasteboardItem>) override { return -1; }
  };
  class NoKeys final : public KeyEventSink {
   public:
    bool available() override { return false; }
    void post(std::uint16_t, bool, std::uint64_t) override {}
  };
  class NobodyTrusted final : public TrustPolicy {
   public:
    bool isTrusted(const std::string&) override { return false; }
  };

  void attempt();
  int untilNextMs() const;

  Attempt open_;
  Opened opened_;
  std::int64_t startMs_;
  std::int64_t nextMs_;
  bool done_ = false;
  Unserved pasteboard_;
  NoKeys keys_;
  NobodyTrusted trust_;
};

}  // namespace desktop
