// The PipeWire graph's applier without PipeWire: sequences of graph
// snapshots, each with the devices and defaults the server must hold after
// it. Devices are written "a:uid in/out rate frames", the letter naming the
// device object (a device kept keeps its letter, a device made anew gets the
// next one).
#include "pipewire/GraphApplier.h"
#include "state/ServerState.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace audioserver {
namespace {

// The serial identifies a node between steps: a node that keeps its serial and channel counts is
// expected to keep its device, whatever happens to its rate or description. The name doubles as
// the expected uid and as what defaultSink and defaultSource refer to.
struct Node {
  uint64_t serial;
  const char* name;
  UInt32 in, out;
  Float64 rate = 0;
  const char* shown = nullptr;  // the description, else the name
};

// One graph picture and what the server must hold after it. The cases fill this by position, so
// reordering fields silently changes their meaning. The three expected fields have no default and
// would be null if left out, which the string comparisons in the test cannot take.
struct Step {
  std::vector<Node> nodes;
  const char* defaultSink = "";
  const char* defaultSource = "";
  const char* devices;  // expected, in the state's order
  const char* input;    // uid of the default input, "" for none
  const char* output;   // uid of the default output (and system output)
  Float64 graphRate = 48000;
  // A quantum of 1024 is expected to show as 512 frames in the device listing, while 256 and 128
  // come through unchanged.
  UInt32 quantum = 1024;
  bool connected = true;
};

// The steps of a case run in order on one state and one applier, so each expectation depends on
// the steps before it.
struct Case {
  const char* what;
  std::vector<Step> steps;
};

// Copies only the graph's side of a step; the expected devices, input and output are not read
// here.
GraphSnapshot snapshotOf(const Step& step) {
  GraphSnapshot s;
  for (const Node& n : step.nodes) {
    GraphNode g;
    g.serial = n.serial;
    // The cases have no separate global id, so the serial stands in for both.
    g.globalID = static_cast<uint32_t>(n.serial);
    g.name = n.name;
    g.displayName = n.shown ? n.shown : n.name;
    // The class follows from the channel counts: both sides give a duplex, only inputs a source,
    // and everything else a sink.
    g.mediaClass = n.in && n.out ? "Audio/Duplex" : n.in ? "Audio/Source" : "Audio/Sink";
    g.inputChannels = n.in;
    g.outputChannels = n.out;
    g.rate = n.rate;
    s.nodes.push_back(g);
  }
  s.defaultSink = step.defaultSink;
  s.defaultSource = step.defaultSource;
  s.graphRate = step.graphRate;
  s.quantum = step.quantum;
  s.connected = step.connected;
  return s;
}

// These nodes are copied into the cases below, so they have to be defined before them.
const Node mic{1, "mic", 2, 0, 48000, "Microphone"};
const Node speakers{2, "speakers", 0, 2, 48000};
const Node headset{3, "headset", 0, 2, 44100};
const Node dock{4, "dock", 2, 2, 96000};

// A layout change moves a device to the end of the list: when mic goes from 2/0 to 1/0 it comes
// back as c, behind b:speakers, although its node is still listed first. The two default choices
// differ in one respect: a source named as default sink is passed over, while a sink named as
// default source brings in a 2/0 monitor device. In the rate case, 1 and 5e6 both give way to the
// graph's 44100; in its second step the graph's own rate is 1, so 48000 is used, and the new
// serials 11 and 12 account for letters c and d.
const Case cases[] = {
    {"the desktop's choice of each side",
     {{{mic, speakers, headset}, "headset", "mic",
       "a:mic 2/0 48000 512 b:speakers 0/2 48000 512 c:headset 0/2 44100 512", "mic", "headset"}}},
    {"nothing chosen: the first device of each side",
     {{{speakers, mic, headset}, "", "", "a:speakers 0/2 48000 512 b:mic 2/0 48000 512 c:headset 0/2 44100 512",
       "mic", "speakers"}}},
    {"a choice that names a device of the other side or none is passed over",
     {{{mic, speakers}, "mic", "nowhere", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512", "mic", "speakers"}}},
    {"the record stays while its device does, whatever the desktop stops naming",
     {{{mic, speakers, headset}, "headset", "", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512 c:headset 0/2 44100 512",
       "mic", "headset"},
      {{mic, speakers, headset}, "", "", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512 c:headset 0/2 44100 512", "mic",
       "headset"},
      {{mic, speakers}, "headset", "", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512", "mic", "speakers"}}},
    {"a new name or rate keeps the device; a new layout replaces it",
     {{{mic, speakers}, "", "", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512", "mic", "speakers"},
      {{{1, "mic", 2, 0, 44100, "Microphone (USB)"}, speakers}, "", "", "a:mic 2/0 44100 512 b:speakers 0/2 48000 512",
       "mic", "speakers"},
      {{{1, "mic", 1, 0, 44100}, speakers}, "", "", "b:speakers 0/2 48000 512 c:mic 1/0 44100 512", "mic",
       "speakers"}}},
    {"a node that comes back under a new serial is a new device",
     {{{mic, speakers}, "speakers", "mic", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512", "mic", "speakers"},
      {{mic}, "speakers", "mic", "a:mic 2/0 48000 512", "mic", ""},
      {{mic, {7, "speakers", 0, 2, 48000}}, "speakers", "mic", "a:mic 2/0 48000 512 c:speakers 0/2 48000 512", "mic",
       "speakers"}}},
    {"a duplex node serves both sides",
     {{{dock}, "", "", "a:dock 2/2 96000 512", "dock", "dock"}}},
    {"rates outside the limits give the graph's, else 48000; short quanta give short cycles",
     {{{{1, "tiny", 2, 0, 1}, {2, "huge", 0, 2, 5e6}}, "", "", "a:tiny 2/0 44100 256 b:huge 0/2 44100 256", "tiny",
       "huge", 44100, 256},
      {{{11, "tiny", 2, 0, 1}, {12, "huge", 0, 2, 5e6}}, "", "", "c:tiny 2/0 48000 128 d:huge 0/2 48000 128", "tiny",
       "huge", 1, 128}}},
    {"a sink's monitor as the default source is a device while it is the default",
     {{{mic, speakers}, "", "speakers", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512 c:speakers.monitor 2/0 48000 512",
       "speakers.monitor", "speakers"},
      {{mic, speakers}, "", "mic", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512", "mic", "speakers"}}},
    {"without the graph no device and no default; with it back, new devices",
     {{{mic, speakers}, "speakers", "mic", "a:mic 2/0 48000 512 b:speakers 0/2 48000 512", "mic", "speakers"},
      {{}, "speakers", "mic", "", "", "", 48000, 1024, false},
      {{mic, speakers}, "speakers", "mic", "c:mic 2/0 48000 512 d:speakers 0/2 48000 512", "mic", "speakers"}}},
};

// Letters are never taken back, so an object that has gone leaves a gap: speakers returning as a
// new object after a and b is c, not b. One listing must therefore serve all steps of a case.
class Listing {
 public:
  // The devices of the state, lettered by object.
  std::string devices(const ServerState& state) {
    std::string out;
    for (const auto& d : state.devices()) {
      // C++17 evaluates the right side first, so size() does not yet count the new entry and the
      // first device gets 'a' + 0.
      if (!letters_.count(d->objectID())) letters_[d->objectID()] = static_cast<char>('a' + letters_.size());
      if (!out.empty()) out += " ";
      out += std::string(1, letters_[d->objectID()]) + ":" + d->uid() + " " + std::to_string(d->channelCount(true)) +
             "/" + std::to_string(d->channelCount(false)) + " " +
             std::to_string(static_cast<long>(d->nominalSampleRate())) + " " + std::to_string(d->bufferFrameSize());
    }
    return out;
  }

 private:
  std::map<AudioObjectID, char> letters_;
};

// An id without a device gives an empty string, which matches the "" that steps use for no
// default.
std::string uidOf(const ServerState& state, AudioObjectID id) {
  auto d = state.findDevice(id);
  return d ? d->uid() : std::string();
}

TEST(GraphApplier, SnapshotsGiveTheirDevicesAndDefaults) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerState state;
    GraphApplier applier(state, [&](const GraphNode& node, const GraphSnapshot& snapshot) {
      return GraphDevice::make(state, node, snapshot);
    });
    Listing listing;
    int number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++number));
      // The mutex is held across apply and the checks. It is a plain std::mutex, so nothing called
      // from here on this thread, the device factory included, may lock it again.
      std::lock_guard<std::mutex> lock(state.mutex);
      const GraphSnapshot snapshot = snapshotOf(step);
      ChangeList changes;
      applier.apply(snapshot, changes);
      EXPECT_EQ(listing.devices(state), step.devices);
      EXPECT_EQ(uidOf(state, state.defaultInput), step.input);
      EXPECT_EQ(uidOf(state, state.defaultOutput), step.output);
      // Compared as ids, so this also holds in the step without a graph, where neither default
      // exists.
      EXPECT_EQ(state.defaultSystemOutput, state.defaultOutput);
      // The same picture again changes nothing and tells nobody.
      ChangeList again;
      applier.apply(snapshot, again);
      EXPECT_TRUE(again.empty()) << again.size() << " changes from an unchanged graph";
    }
  }
}

// What listeners hear: a renamed node its name, a new rate its rates and its
// streams' formats, a new default the system object's property.
TEST(GraphApplier, ChangesNameWhatListenersMustRead) {
  ServerState state;
  GraphApplier applier(state, [&](const GraphNode& node, const GraphSnapshot& snapshot) {
    return GraphDevice::make(state, node, snapshot);
  });
  std::lock_guard<std::mutex> lock(state.mutex);
  ChangeList first;
  // The trailing empty strings fill the expected fields, which snapshotOf ignores.
  applier.apply(snapshotOf({{mic, speakers}, "", "", "", "", ""}), first);
  // No source is chosen, so the first input device, mic, becomes the default. Its serial and
  // layout stay the same below, so this id remains valid for every later check.
  const AudioObjectID micID = state.defaultInput;
  ASSERT_NE(micID, kAudioObjectUnknown);

  // Matches object and selector only; scope and element are not compared.
  auto has = [](const ChangeList& changes, AudioObjectID object, UInt32 selector) {
    for (const auto& change : changes)
      if (change.object == object && change.address.selector == selector) return true;
    return false;
  };
  ChangeList renamed;
  // Only the description differs from the first snapshot, so a rate change reported here would be
  // a false alarm for listeners.
  applier.apply(snapshotOf({{{1, "mic", 2, 0, 48000, "Other"}, speakers}, "", "", "", "", ""}), renamed);
  EXPECT_TRUE(has(renamed, micID, kAudioObjectPropertyName));
  EXPECT_FALSE(has(renamed, micID, kAudioDevicePropertyNominalSampleRate));

  ChangeList rerated;
  // Two changes at once: mic drops from 48000 to 44100, and headset arrives as the chosen sink.
  // The default input is still mic, so its property must stay quiet even though the device behind
  // it changed.
  applier.apply(snapshotOf({{{1, "mic", 2, 0, 44100, "Other"}, speakers, headset}, "headset", "", "", "", ""}), rerated);
  EXPECT_TRUE(has(rerated, micID, kAudioDevicePropertyNominalSampleRate));
  EXPECT_TRUE(has(rerated, micID, kAudioDevicePropertyActualSampleRate));
  EXPECT_TRUE(has(rerated, state.findDevice(micID)->streams().at(0)->objectID(), kAudioStreamPropertyVirtualFormat));
  EXPECT_TRUE(has(rerated, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice));
  EXPECT_TRUE(has(rerated, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice));
  EXPECT_FALSE(has(rerated, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice));
}

}  // namespace
}  // namespace audioserver
