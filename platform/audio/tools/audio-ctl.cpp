// audio-ctl: controls a running audio server (tests and demos).
//
//   audio-ctl [--socket PATH] COMMAND [ARGS...]
//     list                          objects of the server, as a tree
//     processes                     connected client processes: pid, object id, command
//     set-default-input UID         make a device the default input
//     set-default-output UID        make a device the default output
//     set-rate UID RATE             change a device's nominal sample rate
//     add-device JSON|@FILE         add a simulated device (one device of the world format)
//     remove-device UID             remove a device
//     record UID PATH               record what an output device plays into a WAV file
//     stop-recording UID            finish that recording
//     inject UID WAV                play a WAV file once into a simulated input
//     VERB [ARG]                    a verb of a later subsystem (e.g. taps, aggregates)
// Exit code 0 on success, 1 when the server refuses (its message on stderr),
// 2 for usage errors or an unreachable server.
#include "../wire/TextAttachment.h"
#include "../wire/WireMessage.h"
#include "../wire/WireSocket.h"

#include <CoreAudio/AudioHardwareBase.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace audiowire;

namespace {

int gFd = -1;
uint32_t gNextID = 1;

[[noreturn]] void fail(const std::string& message, int code) {
  std::fprintf(stderr, "audio-ctl: %s\n", message.c_str());
  std::exit(code);
}

// Sends a request and returns its reply; a descriptor attached to the reply
// goes to *attached (closed when attached is null).
std::vector<uint8_t> request(MessageWriter& w, int* attached = nullptr) {
  std::vector<uint8_t> reply;
  int fd = -1;
  if (!sendPacket(gFd, w.bytes()) || recvPacket(gFd, reply, &fd, 5000) != RecvResult::Packet)
    fail("the audio server did not answer", 2);
  if (attached) *attached = fd;
  else if (fd >= 0) close(fd);
  return reply;
}

void connectServer(const std::string& path) {
  std::string fault;
  gFd = connectToServer(path, 1000, &fault);
  if (gFd < 0) fail("cannot reach the audio server at " + path + ": " + fault, 2);
  MessageWriter hello(MessageType::Hello, gNextID++);
  hello.putU32(kProtocolVersion);
  auto reply = request(hello);
  MessageReader r(reply.data(), reply.size());
  const int32_t status = r.getI32();
  if (status == 0 && r.ok()) return;
  // A refusal may say why (a cap on connections); an old server says nothing.
  const std::string reason = r.getString();
  fail("the audio server refused the connection" + (r.ok() && !reason.empty() ? ": " + reason : std::string()) +
           " (status " + std::to_string(status) + ")",
       2);
}

// A control request that answers with a status and a text.
int control(MessageType type, const std::vector<std::string>& fields) {
  MessageWriter w(type, gNextID++);
  for (const auto& f : fields) w.putString(f);
  int attached = -1;
  auto reply = request(w, &attached);
  MessageReader r(reply.data(), reply.size());
  int32_t status = r.getI32();
  std::string text = r.getString();
  // A long answer comes in an attached memfd.
  const bool readable = attached < 0 || (text.empty() && readTextAttachment(attached, text));
  if (attached >= 0) close(attached);
  if (!r.ok() || !readable) fail("malformed reply", 2);
  if (status != 0) {
    std::fprintf(stderr, "audio-ctl: %s (status %d)\n", text.c_str(), status);
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  return 0;
}

UInt32 deviceIDForUID(const std::string& uid) {
  MessageWriter w(MessageType::GetProperty, gNextID++);
  w.putU32(kAudioObjectSystemObject);
  w.putAddress({kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  w.putValue(PropertyValue::text(uid));
  w.putU32(4);
  auto reply = request(w);
  MessageReader r(reply.data(), reply.size());
  int32_t status = r.getI32();
  PropertyValue v = r.getValue();
  UInt32 id = 0;
  if (r.ok() && status == 0 && v.data.size() == 4) std::memcpy(&id, v.data.data(), 4);
  if (id == 0) fail("no device has the UID \"" + uid + "\"", 1);
  return id;
}

int setProperty(UInt32 object, UInt32 selector, const PropertyValue& value) {
  MessageWriter w(MessageType::SetProperty, gNextID++);
  w.putU32(object);
  w.putAddress({selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
  w.putValue({});
  w.putValue(value);
  auto reply = request(w);
  MessageReader r(reply.data(), reply.size());
  int32_t status = r.getI32();
  if (!r.ok()) fail("malformed reply", 2);
  if (status != 0) {
    std::fprintf(stderr, "audio-ctl: the server refused the change (status %d)\n", status);
    return 1;
  }
  return 0;
}

void usage() {
  fail("usage: audio-ctl [--socket PATH] list | processes | set-default-input UID | set-default-output UID | "
       "set-rate UID RATE | add-device JSON|@FILE | remove-device UID | record UID PATH | stop-recording UID | "
       "inject UID WAV | VERB [ARG]",
       2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socketPath = defaultSocketPath();
  if (args.size() >= 2 && args[0] == "--socket") {
    socketPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) usage();
  const std::string cmd = args[0];
  auto need = [&](size_t n) {
    if (args.size() != n + 1) usage();
  };
  connectServer(socketPath);
  if (cmd == "list") return need(0), control(MessageType::ControlListObjects, {});
  if (cmd == "processes") return need(0), control(MessageType::ControlListProcesses, {});
  if (cmd == "set-default-input" || cmd == "set-default-output") {
    need(1);
    UInt32 id = deviceIDForUID(args[1]);
    return setProperty(kAudioObjectSystemObject,
                       cmd == "set-default-input" ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice,
                       PropertyValue::of(id));
  }
  if (cmd == "set-rate") {
    need(2);
    char* end = nullptr;
    double rate = std::strtod(args[2].c_str(), &end);
    if (args[2].empty() || *end != '\0') usage();
    return setProperty(deviceIDForUID(args[1]), kAudioDevicePropertyNominalSampleRate, PropertyValue::of(rate));
  }
  if (cmd == "add-device") {
    need(1);
    std::string json = args[1];
    if (!json.empty() && json[0] == '@') {
      std::ifstream in(json.substr(1));
      if (!in) fail("cannot read " + json.substr(1), 2);
      std::stringstream ss;
      ss << in.rdbuf();
      json = ss.str();
    }
    return control(MessageType::ControlAddDevice, {json});
  }
  if (cmd == "remove-device") return need(1), control(MessageType::ControlRemoveDevice, {args[1]});
  if (cmd == "record") return need(2), control(MessageType::ControlRecord, {args[1], args[2]});
  if (cmd == "stop-recording") return need(1), control(MessageType::ControlRecord, {args[1], ""});
  if (cmd == "inject") return need(2), control(MessageType::ControlInject, {args[1], args[2]});
  if (args.size() > 2) usage();
  return control(MessageType::ControlExtension, {cmd, args.size() == 2 ? args[1] : ""});
}
