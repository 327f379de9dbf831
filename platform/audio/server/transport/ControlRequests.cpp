/*
 * Answers the control requests in one pass: it reads the strings that the type calls for, turns
 * away test controls when they are off, does the work under ServerState::mutex and writes a status
 * and a text. The text is the result on success and the reason on failure, so a refused request
 * still gets a normal reply; only a malformed one returns false. Changes to the device list are
 * left in changes for the caller to publish after the mutex is released.
 */
#include "ControlRequests.h"

#include "../../wire/TextAttachment.h"
#include "io/DeviceIO.h"
#include "world/SimulatedDevice.h"
#include "world/WorldFile.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace audioserver {

using audiowire::MessageType;

namespace {

// Devices added by add-device and the process that added each; a device
// removed since (by any request) no longer counts. Object IDs are never
// reused. Guarded by ServerState::mutex.
std::map<AudioObjectID, pid_t> gAddedBy;

// Drops the entries of removed devices first, which also keeps the map from growing, then counts
// the rest. If a process added 10, 11 and 12 and 11 is gone, the result is 2. Needs
// ServerState::mutex held.
size_t devicesAddedBy(const ServerState& state, pid_t pid) {
  std::erase_if(gAddedBy, [&](const auto& entry) { return !state.findDevice(entry.first); });
  return static_cast<size_t>(std::count_if(gAddedBy.begin(), gAddedBy.end(), [&](const auto& entry) { return entry.second == pid; }));
}

}  // namespace

static const char* const kTestControlsOff = "test controls are off (start audio-server with --test-controls)";

// Indents two spaces per level: the system at the margin, devices and processes at one level,
// streams under their device at two. The caller holds ServerState::mutex.
static void listObjects(ServerState& state, std::ostringstream& text) {
  auto line = [&](const AudioObject& o, int depth) {
    text << std::string(static_cast<size_t>(depth) * 2, ' ') << o.objectID() << " " << o.describe() << "\n";
  };
  line(state.system(), 0);
  text << "  default input " << state.defaultInput << ", default output " << state.defaultOutput << "\n";
  for (const auto& d : state.devices()) {
    line(*d, 1);
    for (const auto& s : d->streams()) line(*s, 2);
  }
  for (const auto& p : state.processes()) line(*p, 1);
}

bool handleControlRequest(ServerState& state, audiowire::MessageReader& in, audiowire::MessageWriter& out,
                          ChangeList& changes, int& replyFd) {
  const MessageType type = in.type();
  std::string a, b;
  // For add-device a is the device description, for an extension the verb, otherwise a device UID.
  // The second string b is a file path or the verb's argument. The two listings carry no fields.
  if (type == MessageType::ControlAddDevice || type == MessageType::ControlRemoveDevice) a = in.getString();
  if (type == MessageType::ControlRecord || type == MessageType::ControlInject || type == MessageType::ControlExtension) {
    a = in.getString();
    b = in.getString();
  }
  if (!in.ok()) return false;

  // testControls is fixed before the first connection: no lock needed.
  if (!state.testControls &&
      (type == MessageType::ControlRecord || type == MessageType::ControlInject ||
       (type == MessageType::ControlExtension && state.isTestControlVerb(a)))) {
    // Returns true because the request was well formed: the client gets a refusal and keeps its
    // connection. An extension is refused here only if its verb is registered as a test control.
    out.putI32(kAudioHardwareIllegalOperationError);
    out.putString(kTestControlsOff);
    return true;
  }

  // Reading a WAV file for injection happens before the lock is taken.
  WavData injected;
  std::string fault;
  // A fault found here is kept until the device has been looked up, so an unknown UID is reported
  // ahead of an unreadable file.
  if (type == MessageType::ControlInject) fault = readWav(b, injected);

  std::lock_guard<std::mutex> g(state.mutex);
  std::ostringstream text;
  OSStatus status = 0;
  switch (type) {
    case MessageType::ControlListObjects:
      listObjects(state, text);
      break;
    case MessageType::ControlListProcesses:
      for (const auto& p : state.processes())
        text << p->pid() << " " << p->objectID() << " " << p->command() << (p->runningOutputStreams > 0 ? " playing" : "")
             << "\n";
      break;
    case MessageType::ControlAddDevice: {
      SimulatedDeviceConfig config;
      // Each later check runs only while error is empty, so the client sees the first fault and
      // nothing is created after one.
      std::string error = parseDeviceText(a, "device", config);
      // A recording or a WAV signal names a file for the server to write or read.
      if (error.empty() && !state.testControls &&
          (!config.recordPath.empty() || config.signal.kind == SignalConfig::Kind::Wav))
        error = std::string("device: \"record\" and WAV signals: ") + kTestControlsOff;
      // An empty UID skips the check for duplicates.
      if (error.empty() && !config.uid.empty() && state.findDeviceByUID(config.uid))
        error = "a device with the UID \"" + config.uid + "\" exists already";
      if (error.empty() && state.devices().size() >= kMaxDevices)
        error = "the server has " + std::to_string(kMaxDevices) + " devices already";
      const pid_t adder = currentClientPID();
      // Tested before adding: a process holding 7 devices may add an eighth, one holding 8 is
      // refused until one of them is removed.
      if (error.empty() && devicesAddedBy(state, adder) >= kMaxDevicesAddedByOneProcess)
        error = "this process has added " + std::to_string(kMaxDevicesAddedByOneProcess) + " devices already";
      std::shared_ptr<SimulatedDevice> device;
      if (error.empty()) device = SimulatedDevice::make(state, config, error);
      if (!device) {
        status = kAudioHardwareIllegalOperationError;
        text << error;
        break;
      }
      state.addDevice(device, changes);
      gAddedBy[device->objectID()] = adder;
      text << device->objectID();
      break;
    }
    case MessageType::ControlRemoveDevice: {
      auto device = state.findDeviceByUID(a);
      if (!device || !state.removeDevice(device->objectID(), changes)) {
        status = kAudioHardwareBadDeviceError;
        text << "no device has the UID \"" << a << "\"";
      }
      break;
    }
    case MessageType::ControlRecord:
    case MessageType::ControlInject: {
      // The cast gives null both for an unknown UID and for a device that is not simulated, hence
      // the wording of the message.
      auto device = std::dynamic_pointer_cast<SimulatedDevice>(state.findDeviceByUID(a));
      if (!device) {
        status = kAudioHardwareBadDeviceError;
        text << "no simulated device has the UID \"" << a << "\"";
        break;
      }
      if (type == MessageType::ControlRecord) {
        // The IO thread feeds the recorder: hold it still while the file changes.
        DeviceIO* io = state.deviceIO(device->objectID());
        // The pointer is null when the device has no IO; the recording can then change without a
        // pause. The resume below is reached on the fault path as well.
        if (io) io->stop();
        if (device->channelCount(false) == 0) fault = "device \"" + a + "\" has no outputs";
        else fault = device->record(b);
        if (io) io->resume();
      } else if (fault.empty() && device->channelCount(true) == 0) {
        fault = "device \"" + a + "\" has no inputs";
      } else if (fault.empty()) {
        // Reached only if the file was read and the device has inputs. Unlike recording, this
        // leaves the IO running.
        device->inject(std::move(injected));
      }
      if (!fault.empty()) {
        status = kAudioHardwareIllegalOperationError;
        text << fault;
      }
      break;
    }
    case MessageType::ControlExtension: {
      const ServerState::ControlHandler* handler = state.controlVerb(a);
      if (!handler) {
        status = kAudioHardwareUnsupportedOperationError;
        text << "unknown verb \"" << a << "\"";
        break;
      }
      std::string reply;
      // Runs with ServerState::mutex held, and that mutex is not recursive: a handler that locks
      // it again would deadlock.
      status = (*handler)(b, reply, changes);
      text << reply;
      break;
    }
    default:
      return false;
  }
  std::string answer = text.str();
  // A short text travels in the packet itself. A longer one goes into the attachment and the
  // string field is sent empty, while status keeps its value. If the attachment cannot be made,
  // the status becomes an error even though the request has been carried out.
  if (answer.size() > audiowire::kInlineTextBytes) {
    replyFd = audiowire::textAttachment(answer);
    if (replyFd < 0) {
      status = kAudioHardwareUnspecifiedError;
      answer = "the answer does not fit in a reply";
    } else {
      answer.clear();
    }
  }
  out.putI32(status);
  out.putString(answer);
  return true;
}

}  // namespace audioserver
