#pragma once
// A device published by a plug-in, and its streams. Properties are the
// driver's (forwarded through PlugIn); IO runs from the driver's clock:
//
// - startIO() calls the driver's StartIO (the server is its one IO client)
//   and stopIO() its StopIO.
// - cycleDueNs() places cycle n at the host time of sample n * bufferFrames
//   on the timeline of the driver's zero time stamps, so the server's cycles
//   follow the device's clock and neither drifts from the other.
// - The cycle at sample time S reads input at input time S - bufferFrames
//   (the previous cycle's frames, complete by now) and writes the mix at
//   output time S: audio mixed in one cycle reaches the input one cycle later.
//
// Threading: cycleDueNs(), readInput() and writeMix() run on whichever
// thread runs the device's cycles (the IO thread, or a graph node's process
// callback while the graph holds the clock; never two at once); they
// allocate nothing (buffers are made in startIO()) and reach the driver only
// through GetZeroTimeStamp and the IO operations.
#include "PlugInHost.h"
#include "objects/AudioDevice.h"
#include "objects/AudioStreamObject.h"

#include <atomic>
#include <memory>
#include <vector>

namespace audioserver {

class PlugInDevice : public AudioDevice {
 public:
  // Discovers the device's streams and controls from the driver and gives
  // each a global ID (called with ServerState::mutex held). The controls are
  // returned for the caller to register; the streams travel with the device.
  static std::shared_ptr<PlugInDevice> make(PlugIn& plugIn, AudioObjectID localID,
                                            std::vector<std::shared_ptr<AudioObject>>& controls);

  AudioObjectID localID() const { return localID_; }
  PlugIn& plugIn() const { return plugIn_; }
  std::string uid() const override;
  std::string name() const override;
  std::string manufacturer() const override;
  UInt32 transportType() const override;
  Float64 nominalSampleRate() const override;
  std::vector<Float64> availableSampleRates() const override;
  UInt32 bufferFrameSize() const override { return kBufferFrames; }
  std::string describe() const override;

  OSStatus startIO() override;
  void stopIO() override;
  uint64_t cycleDueNs(uint64_t startNs, uint64_t cycle) const override;
  void readInput(Float64 sampleTime, UInt32 frames, float* interleaved) override;
  void writeMix(Float64 sampleTime, UInt32 frames, const float* interleaved) override;

  static constexpr UInt32 kBufferFrames = 512;

 protected:
  bool hasProperty(const Address& a) const override;
  bool isPropertySettable(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;
  OSStatus setProperty(const Address& a, const PropertyValue& qualifier, const PropertyValue& in,
                       ChangeList& changes) override;

 private:
  PlugInDevice(PlugIn& plugIn, AudioObjectID localID, AudioObjectID globalID);
  void runOperation(UInt32 operation, AudioObjectID stream, Float64 inputTime, Float64 outputTime, UInt32 frames,
                    void* buffer);

  PlugIn& plugIn_;
  AudioObjectID localID_;
  AudioObjectID localInputStream_ = 0;
  AudioObjectID localOutputStream_ = 0;
  // Fixed while IO runs (set in startIO, read on the IO thread).
  Float64 ioNsPerFrame_ = 0;
  double ticksToNs_ = 1.0;
  bool doesReadInput_ = false;
  bool doesWriteMix_ = false;
  std::vector<float> mixScratch_;
  uint64_t cycleCounter_ = 0;  // IO thread only
};

// A stream of a plug-in device: direction and channels from the driver at
// discovery, every property answered by the driver.
class PlugInStream : public AudioStreamObject {
 public:
  PlugInStream(PlugIn& plugIn, AudioObjectID localID, AudioObjectID globalID, const AudioDevice& device, bool isInput,
               UInt32 channels, UInt32 startingChannel);
  AudioObjectID localID() const { return localID_; }

 protected:
  bool hasProperty(const Address& a) const override;
  bool isPropertySettable(const Address& a) const override;
  OSStatus getProperty(const Address& a, const PropertyValue& qualifier, PropertyValue& out) const override;
  OSStatus setProperty(const Address& a, const PropertyValue& qualifier, const PropertyValue& in,
                       ChangeList& changes) override;

 private:
  PlugIn& plugIn_;
  AudioObjectID localID_;
};

}  // namespace audioserver
