#pragma once
// A process tap over the PipeWire graph.
//
// Its mix: a capture stream of ours (stereo 32-bit float at the graph's rate,
// never connected by the session manager) whose input ports are linked to
// the output ports of every application output stream of the included
// processes; PipeWire sums several links on one input port. Links are made
// with object.linger=false, so they die with us however we end.
//
// Muted when tapped: while the tap mutes (muted, or muted-when-tapped with an
// aggregate reading it), every tapped stream's "target.object" in the
// "default" metadata names a private null sink of ours, and WirePlumber
// moves the stream there; our links stay. Undoing it writes back each
// stream's previous "target.object" and "target.node". The sink is ours too
// (object.linger=false): if the server dies, it vanishes and WirePlumber
// puts the streams back on the default sink. The value we write is the
// sink's name, which WirePlumber's remembered targets cannot resolve (they
// resolve serials), so the move is never remembered in its state folder.
//
// Threading:
// - loop thread (or loop locked): everything PipeWire, links, moves;
// - the graph's data thread: process() writes the capture into ring_ and
//   watches the driver's rate; lock-free, allocation-free;
// - the aggregate's IO thread: readStereo() reads ring_; lock-free,
//   allocation-free;
// - connection threads (ServerState::mutex held): readersChanged(), close().
#include "CaptureGraph.h"
#include "objects/ProcessTap.h"

#include "../../wire/SharedRing.h"

#include <pipewire/stream.h>
#include <spa/utils/hook.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct spa_source;

namespace audioserver {

class PipeWireTap : public TapFeed, public std::enable_shared_from_this<PipeWireTap> {
 public:
  static constexpr uint32_t kChannels = 2;
  static constexpr uint32_t kRingFrames = 32768;
  static constexpr uint32_t kMaxReadFrames = 8192;

  // processes: PIDs listed by the description (left out when exclusive).
  // rate and quantum: the graph's when the tap is made.
  PipeWireTap(CaptureGraph& graph, AudioObjectID tapObject, const TapDescriptionFields& fields,
              std::vector<pid_t> processes, uint32_t rate, uint32_t quantum);
  ~PipeWireTap() override;

  // Loop locked: makes the capture stream on the graph's current core (again
  // after detach()). False when PipeWire refuses.
  bool connect();
  // Loop thread: links, moves and restores what the graph now asks for.
  void reconcile();
  // Loop thread: a node has gone; what we changed for it is undone.
  void nodeRemoved(uint32_t node);
  // Loop locked: the client let go (closed for good): undoes every move and
  // lets go of every PipeWire object.
  void release();
  // Loop locked: the connection to PipeWire was lost. Lets go of every
  // PipeWire object of the dead graph and forgets its moves (nothing is left
  // to undo them on), but stays the server's tap: its ring and readers stay
  // and hear silence until connect() makes the capture stream on a new core.
  void detach();
  bool attached() const { return stream_ != nullptr; }
  bool includes(pid_t pid) const;
  // Loop thread: the graph runs at another rate.
  void rateChanged(uint32_t rate);

  // TapFeed
  void readStereo(float* out, UInt32 frames) override;
  void readersChanged(int readers) override;
  void close() override;
  Float64 sampleRate() const override { return rate_.load(); }
  UInt32 cycleFrames() const override { return cycleFrames_; }

  std::string describe() const override;

 private:
  struct Link;
  static void onProcess(void* data);
  static void onStateChanged(void* data, pw_stream_state oldState, pw_stream_state state, const char* error);
  static void onRateEvent(void* data, uint64_t count);
  void ensureSink();
  void destroySink();
  void moveStream(uint32_t node);
  void restoreStream(uint32_t node);
  void dropGraphObjects();

  CaptureGraph& graph_;
  AudioObjectID tapObject_;
  std::string uuid_, name_;
  bool exclusive_, mono_;
  long muteBehavior_;
  std::vector<pid_t> processes_;
  std::atomic<Float64> rate_;
  const uint32_t cycleFrames_;

  // Loop thread.
  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  spa_source* rateEvent_ = nullptr;
  uint32_t captureNode_ = SPA_ID_INVALID;
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<Link>> links_;  // (output port, our input port)
  std::set<std::pair<uint32_t, uint32_t>> refusedLinks_;
  pw_proxy* sink_ = nullptr;
  spa_hook sinkListener_{};
  uint32_t sinkNode_ = SPA_ID_INVALID;
  std::string sinkName_;
  struct Previous {
    std::optional<MetadataValue> targetObject, targetNode;
  };
  std::map<uint32_t, Previous> moved_;
  int readers_ = 0;
  bool closed_ = false;  // release(): the client let go; never connected again

  // Data thread -> loop thread.
  std::atomic<uint32_t> observedRate_{0};
  std::atomic<uint32_t> quantum_{0};
  bool rateReported_ = false;

  // ring_: data thread produces, aggregate IO thread consumes.
  audiowire::SharedRing ring_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> restart_{false};
  bool primed_ = false;  // IO thread
  std::vector<float> scratch_;
};

}  // namespace audioserver
