#include "NodeStream.h"

#include "GraphNames.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace audioserver {

struct NodeStream::Impl {
  NodeStream* owner = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  audiowire::SharedRing* ring = nullptr;
  NodeStreamConfig config;
  uint32_t stride = 0;
  bool published = false;
  bool streaming = false;  // loop thread
  // Data thread only.
  std::vector<float> scratch;
  uint64_t sampleTime = 0;
  bool primed = false;
  std::atomic<uint32_t> underruns{0}, drops{0};  // published nodes, reported at close
};

namespace {

// Frames the graph asks of a playback stream this cycle.
uint32_t requestedFrames(const pw_buffer* b, uint32_t maxFrames) {
  uint64_t n = b->requested ? b->requested : 1024;
  return static_cast<uint32_t>(std::min<uint64_t>(n, maxFrames));
}

// Reads and forgets frames beyond the fill target (the producer's clock ran
// ahead of the graph's, or nobody read for a while).
void dropExcess(NodeStream::Impl& s, uint32_t keep) {
  uint32_t avail = s.ring->readableFrames();
  const uint32_t chunk = static_cast<uint32_t>(s.scratch.size() / s.config.channels);
  while (avail > keep && chunk > 0) {
    uint32_t n = std::min(avail - keep, chunk);
    uint32_t got = s.ring->read(s.scratch.data(), n);
    if (got == 0) break;
    avail -= got;
  }
}

// Both return whether the device's own cycle ran (runCycle), which signals
// the device's rings itself.
bool processPlayback(NodeStream::Impl& s, pw_buffer* b) {
  spa_data& d = b->buffer->datas[0];
  const uint32_t n = requestedFrames(b, d.maxsize / s.stride);
  auto* out = static_cast<float*>(d.data);
  uint32_t got = 0;
  bool ranCycle = false;
  if (s.config.runCycle && s.config.runCycle(s.config.cycleContext, n, out)) {
    got = n;
    ranCycle = true;
    s.primed = false;  // should the ring take over again, it starts afresh
  } else if (s.published) {
    // Start with a cycle and the margin buffered; drop back to that only
    // when far above it (a stalled producer catching up), so the two
    // clocks' jitter never costs a discontinuity.
    const uint32_t target = n + s.config.fillMargin;
    const uint32_t avail = s.ring->readableFrames();
    if (!s.primed && avail >= target) s.primed = true;
    if (s.primed) {
      if (avail > target + 2 * n + 4 * s.config.fillMargin) {
        dropExcess(s, target);
        s.drops.fetch_add(1, std::memory_order_relaxed);
      }
      got = s.ring->read(out, n);
      if (got < n) {
        s.primed = false;  // ran dry: buffer the margin again
        s.underruns.fetch_add(1, std::memory_order_relaxed);
      }
    }
  } else {
    got = s.ring->read(out, n);
  }
  if (got < n) std::memset(out + static_cast<size_t>(got) * s.config.channels, 0, static_cast<size_t>(n - got) * s.stride);
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<int32_t>(s.stride);
  d.chunk->size = n * s.stride;
  s.sampleTime += n;
  return ranCycle;
}

bool processCapture(NodeStream::Impl& s, pw_buffer* b) {
  spa_data& d = b->buffer->datas[0];
  const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
  const uint32_t n = std::min(d.chunk->size, d.maxsize - offset) / s.stride;
  const auto* in = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
  if (s.published) {
    const uint32_t margin = s.config.fillMargin;
    if (!s.primed) {
      // Silence ahead of the first cycle, so the reader's cycles (another
      // clock, other cycle sizes) never find the ring empty.
      std::fill(s.scratch.begin(), s.scratch.end(), 0.f);
      uint32_t left = margin;
      const uint32_t chunk = static_cast<uint32_t>(s.scratch.size() / s.config.channels);
      while (left > 0 && s.ring->writableFrames() >= std::min(left, chunk)) left -= s.ring->write(s.scratch.data(), std::min(left, chunk));
      s.primed = true;
    }
    // Far above the target: the reader fell behind; drop this cycle.
    const uint64_t buffered = s.ring->framesWritten() - s.ring->framesRead();
    const bool farAbove = buffered > 2ull * n + 2ull * margin;
    if (!farAbove && s.ring->writableFrames() >= n) s.ring->write(in, n);
  } else if (s.ring->writableFrames() >= n) {
    s.ring->write(in, n);
  }
  const bool ranCycle = s.config.runCycle && s.config.runCycle(s.config.cycleContext, n, nullptr);
  s.sampleTime += n;
  return ranCycle;
}

void onProcess(void* data) {
  auto& s = *static_cast<NodeStream::Impl*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s.stream);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  bool ranCycle = false;
  if (d.data && d.chunk) ranCycle = s.config.playback ? processPlayback(s, b) : processCapture(s, b);
  pw_stream_queue_buffer(s.stream, b);
  // A cycle of the device's own signalled this ring with its others (it is
  // one of the device's streams): once is enough. Otherwise a playback node
  // has read its ring into the graph, a capture node written the graph's
  // audio into it.
  if (!ranCycle)
    s.ring->signalCycle(s.sampleTime, s.config.playback ? audiowire::RingCounter::read : audiowire::RingCounter::written);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto& s = *static_cast<NodeStream::Impl*>(data);
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  if (streaming != s.streaming) {
    s.streaming = streaming;
    if (s.owner->onStreaming) s.owner->onStreaming(streaming);
  }
  if ((state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) && s.owner->onEnded) s.owner->onEnded();
}

const pw_stream_events& streamEvents() {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.process = onProcess;
    return e;
  }();
  return events;
}

}  // namespace

NodeStream::~NodeStream() { close(); }

bool NodeStream::open(pw_core* core, const NodeStreamConfig& config, audiowire::SharedRing* ring) {
  close();
  if (config.channels == 0 || config.channels > SPA_AUDIO_MAX_CHANNELS || !(config.rate > 0)) return false;
  auto* s = new Impl;
  s->owner = this;
  s->ring = ring;
  s->config = config;
  s->stride = static_cast<uint32_t>(sizeof(float)) * config.channels;
  s->published = config.target.empty();
  s->scratch.assign(static_cast<size_t>(4096) * config.channels, 0.f);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<uint32_t>(config.rate);
  info.channels = config.channels;
  fillChannelPositions(config.positions, config.channels, info.position);

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_NAME, config.streamName.c_str(),
                                           PW_KEY_APP_NAME, "audio-server", nullptr);
  if (s->published) {
    // Its channels up front: the node's volumes (100 %) exist before
    // anything links to it, so mixers show them instead of 0 %.
    pw_properties_setf(props, PW_KEY_AUDIO_CHANNELS, "%u", config.channels);
    pw_properties_set(props, SPA_KEY_AUDIO_POSITION, positionList(info.position, config.channels).c_str());
    pw_properties_set(props, PW_KEY_MEDIA_CLASS, config.mediaClass.c_str());
    pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, config.description.c_str());
    // Never the desktop's default unless the user picks it.
    pw_properties_setf(props, PW_KEY_PRIORITY_SESSION, "%d", config.sessionPriority);
    pw_properties_set(props, kPublishedNodeKey, "true");
  } else {
    pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, config.playback ? "Playback" : "Capture");
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, config.target.c_str());
    if (config.captureSink) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
    // Linked to its device only: when the device goes, the stream ends.
    pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  }
  // Taps tell processes apart by this: a client's stream is its process's,
  // not the server's.
  if (config.processID > 0) pw_properties_setf(props, PW_KEY_APP_PROCESS_ID, "%d", config.processID);
  if (config.latencyFrames)
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", config.latencyFrames, static_cast<unsigned>(config.rate));
  s->stream = pw_stream_new(core, config.streamName.c_str(), props);
  if (!s->stream) {
    delete s;
    return false;
  }
  pw_stream_add_listener(s->stream, &s->listener, &streamEvents(), s);
  uint8_t podBuffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                            (s->published ? 0 : PW_STREAM_FLAG_AUTOCONNECT));
  if (pw_stream_connect(s->stream, config.playback ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY, flags, params,
                        1) < 0) {
    spa_hook_remove(&s->listener);
    pw_stream_destroy(s->stream);
    delete s;
    return false;
  }
  impl_ = s;
  return true;
}

void NodeStream::close() {
  if (!impl_) return;
  if (impl_->underruns || impl_->drops)
    std::fprintf(stderr, "audio-server: node %s: %u underruns, %u drops\n", impl_->config.streamName.c_str(),
                 impl_->underruns.load(), impl_->drops.load());
  spa_hook_remove(&impl_->listener);
  // Destroying the stream takes its node off the data thread (a blocking
  // invoke), so the process callback is not running once this returns.
  pw_stream_destroy(impl_->stream);
  delete impl_;
  impl_ = nullptr;
}

}  // namespace audioserver
