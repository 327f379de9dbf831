/*
 * Turns JSON text into checked device configurations and builds the server's initial devices and
 * defaults from them. loadWorldFile reads the text and hands it to parseWorldText, which runs
 * parseDevice on each entry and then resolves the default UIDs against the result; parseDeviceText
 * uses the same parseDevice for a single device. Parsing touches only its output argument and
 * stops at the first fault, which may leave that argument partly filled. applyWorld comes last, on
 * a parsed world, and is the one step that changes the server state.
 */
#include "WorldFile.h"

#include "state/ServerState.h"

#include "../../wire/DeviceLimits.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace audioserver {

using nlohmann::json;

namespace {

// The text must hold at least four bytes; callers check the length first. The first character
// lands in the top byte, so "bltn" gives 0x626C746E. The casts through uint8_t keep a byte of 0x80
// or more from spreading its sign over the others.
UInt32 fourCharCode(const std::string& s) {
  return (static_cast<UInt32>(static_cast<uint8_t>(s[0])) << 24) | (static_cast<UInt32>(static_cast<uint8_t>(s[1])) << 16) |
         (static_cast<UInt32>(static_cast<uint8_t>(s[2])) << 8) | static_cast<UInt32>(static_cast<uint8_t>(s[3]));
}

// Each parser returns an empty text or the fault at `where`.
std::string parseFailures(const json& j, const std::string& where, std::vector<InjectedFailure>& out) {
  if (!j.is_object()) return where + ": expected an object of \"selector[/scope]\": status";
  if (j.size() > kMaxFailures) return where + ": at most " + std::to_string(kMaxFailures) + " failures";
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = it.key();
    InjectedFailure f;
    // A "size:" prefix limits the failure to size queries and "data:" to data reads; without a
    // prefix both flags keep their defaults. The prefix is cut off before the length check, so
    // "size:abcd/glob" is judged as "abcd/glob": selector "abcd", scope "glob".
    if (key.rfind("size:", 0) == 0) {
      f.failsData = false;
      key = key.substr(5);
    } else if (key.rfind("data:", 0) == 0) {
      f.failsSize = false;
      key = key.substr(5);
    }
    // Exactly 4 bytes, or 9 with the slash at index 4, which also guarantees fourCharCode its four
    // bytes. The message quotes the key as written, prefix included.
    if (key.size() != 4 && !(key.size() == 9 && key[4] == '/'))
      return where + "." + it.key() + ": key must be a four-character selector, optionally \"/scope\"";
    f.selector = fourCharCode(key.substr(0, 4));
    if (key.size() == 9) f.scope = fourCharCode(key.substr(5, 4));
    const json& v = it.value();
    // Text goes through parseStatusCode, so a number in quotes such as "-50" is accepted as well
    // as a four-character code.
    if (v.is_number_integer()) {
      f.status = static_cast<OSStatus>(v.get<int64_t>());
    } else if (!v.is_string() || !parseStatusCode(v.get<std::string>(), f.status)) {
      return where + "." + it.key() + ": status must be an integer or a four-character code";
    }
    // 0 is the success status, so it could not stand for a failure.
    if (f.status == 0) return where + "." + it.key() + ": status must not be 0";
    out.push_back(f);
  }
  return {};
}

// Channels per stream; all streams of one side together carry at most
// kMaxDeviceChannels (a device's IO interleaves them into one ring).
std::string parseChannels(const json& j, const std::string& where, std::vector<UInt32>& out) {
  const std::string tooMany = where + ": at most " + std::to_string(audiowire::kMaxDeviceChannels) + " channels in all";
  // A plain count describes one stream: 2 gives a single two-channel stream, while [2, 2] gives
  // two of them. 0 gives no stream, hence a device without that side. Negative and fractional
  // numbers do not count as unsigned and are refused.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > audiowire::kMaxDeviceChannels) return tooMany;
    if (j.get<uint64_t>() > 0) out.push_back(static_cast<UInt32>(j.get<uint64_t>()));
    return {};
  }
  if (!j.is_array()) return where + ": expected a channel count or a list of channel counts per stream";
  uint64_t total = 0;
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_number_unsigned() || j[i].get<uint64_t>() == 0 || j[i].get<uint64_t>() > 64)
      return where + "[" + std::to_string(i) + "]: expected a channel count from 1 to 64";
    total += j[i].get<uint64_t>();
    // Tested after each entry and before it is stored, so the list never exceeds the device limit.
    if (total > audiowire::kMaxDeviceChannels) return tooMany;
    out.push_back(static_cast<UInt32>(j[i].get<uint64_t>()));
  }
  return {};
}

// The type is tested first because reading a double from a non-number would throw.
bool validRate(const json& j) { return j.is_number() && audiowire::deviceRateFits(j.get<double>()); }
bool validFrequency(const json& j) {
  return j.is_number() && std::isfinite(j.get<double>()) && j.get<double>() > 0 && j.get<double>() <= 1e6;
}

// The limits are cast to int because to_string prints a double with six decimals.
std::string rateRange() {
  return std::to_string(static_cast<int>(audiowire::kMinDeviceRate)) + " to " +
         std::to_string(static_cast<int>(audiowire::kMaxDeviceRate));
}

// A text member of at most kMaxTextBytes.
std::string parseText(const json& d, const char* key, const std::string& where, std::string& out) {
  // The member must exist: indexing a const JSON object with a missing key is not allowed. Callers
  // therefore test with contains, or have already insisted on the member as for name and uid.
  if (!d[key].is_string()) return where + "." + key + ": expected a string";
  out = d[key].get<std::string>();
  if (out.size() > kMaxTextBytes) return where + "." + key + ": at most " + std::to_string(kMaxTextBytes) + " bytes";
  return {};
}

// Members that are absent leave the defaults in c untouched, so c should arrive freshly
// constructed. The order of the blocks matters where one uses the result of another, as with the
// rates and the buffer size.
std::string parseDevice(const json& d, const std::string& where, SimulatedDeviceConfig& c) {
  static const std::set<std::string> known = {"name", "uid", "manufacturer", "transport", "input", "output",
                                              "sampleRate", "availableRates", "bufferFrames", "failing",
                                              "signal", "record"};
  if (!d.is_object()) return where + ": expected an object";
  // An unknown member is a fault, so a misspelled optional name is reported and does not silently
  // leave the default in force.
  for (auto it = d.begin(); it != d.end(); ++it)
    if (!known.count(it.key())) return where + "." + it.key() + ": unknown member";
  for (const char* key : {"name", "uid"})
    if (!d.contains(key)) return where + ": missing \"" + key + "\"";
  if (auto e = parseText(d, "name", where, c.name); !e.empty()) return e;
  if (auto e = parseText(d, "uid", where, c.uid); !e.empty()) return e;
  if (d.contains("manufacturer"))
    if (auto e = parseText(d, "manufacturer", where, c.manufacturer); !e.empty()) return e;
  if (d.contains("transport")) {
    // The code has exactly four bytes, so a shorter one needs its padding, as in "usb " with the
    // space.
    if (!d["transport"].is_string() || d["transport"].get<std::string>().size() != 4)
      return where + ".transport: expected a four-character code such as \"bltn\", \"usb \" or \"virt\"";
    c.transportType = fourCharCode(d["transport"].get<std::string>());
  }
  if (d.contains("input"))
    if (auto e = parseChannels(d["input"], where + ".input", c.inputStreams); !e.empty()) return e;
  if (d.contains("output"))
    if (auto e = parseChannels(d["output"], where + ".output", c.outputStreams); !e.empty()) return e;
  // Must come before availableRates, whose check compares with the final sampleRate.
  if (d.contains("sampleRate")) {
    if (!validRate(d["sampleRate"])) return where + ".sampleRate: expected a rate from " + rateRange();
    c.sampleRate = d["sampleRate"].get<double>();
  }
  if (d.contains("availableRates")) {
    const json& r = d["availableRates"];
    if (!r.is_array()) return where + ".availableRates: expected a list of rates";
    if (r.size() > kMaxRates) return where + ".availableRates: at most " + std::to_string(kMaxRates) + " rates";
    for (size_t i = 0; i < r.size(); ++i) {
      if (!validRate(r[i]))
        return where + ".availableRates[" + std::to_string(i) + "]: expected a rate from " + rateRange();
      c.availableRates.push_back(r[i].get<double>());
    }
    // The comparison is exact and includes a defaulted rate: a list of only 44100 without a
    // sampleRate member is refused, because the default 48000 is not in it. An empty list passes
    // and means that sampleRate is the one rate offered.
    if (!c.availableRates.empty() &&
        std::find(c.availableRates.begin(), c.availableRates.end(), c.sampleRate) == c.availableRates.end())
      return where + ".availableRates: must contain sampleRate";
  }
  if (d.contains("bufferFrames")) {
    const json& b = d["bufferFrames"];
    if (!b.is_number_unsigned() || b.get<uint64_t>() < 16 || b.get<uint64_t>() > 8192)
      return where + ".bufferFrames: expected 16 to 8192";
    c.bufferFrames = static_cast<UInt32>(b.get<uint64_t>());
  }
  // One cycle lasts at least a quarter millisecond at every rate the device may run at.
  for (double rate : c.availableRates.empty() ? std::vector<double>{c.sampleRate} : c.availableRates)
    if (!audiowire::cycleFits(c.bufferFrames, rate)) {
      // A buffer may suit one rate and not another: 16 frames last 0.33 ms at 48000 Hz but only
      // 0.17 ms at 96000 Hz, so offering the higher rate makes the device invalid even if it
      // starts at the lower.
      std::ostringstream what;
      what << where << ".bufferFrames: " << c.bufferFrames << " frames at " << rate
           << " Hz; a cycle must last at least 0.25 ms";
      return what.str();
    }
  if (d.contains("failing"))
    if (auto e = parseFailures(d["failing"], where + ".failing", c.failures); !e.empty()) return e;
  if (d.contains("signal")) {
    const json& s = d["signal"];
    // Accepts the type as a bare string or as the object's "type" member. Anything else becomes
    // empty text, which matches no kind and so ends in the shared error below.
    std::string type = s.is_string() ? s.get<std::string>()
                                     : (s.is_object() && s.contains("type") && s["type"].is_string() ? s["type"].get<std::string>() : "");
    if (type == "silence") c.signal.kind = SignalConfig::Kind::Silence;
    else if (type == "pattern") c.signal.kind = SignalConfig::Kind::Pattern;
    else if (type == "sine") c.signal.kind = SignalConfig::Kind::Sine;
    else if (type == "wav") c.signal.kind = SignalConfig::Kind::Wav;
    else return where + ".signal: expected \"silence\", \"pattern\", {\"type\": \"sine\", ...} or {\"type\": \"wav\", \"path\": ...}";
    // Only the object form can carry parameters; the bare string keeps the defaults. Each
    // parameter is checked and stored whatever the type is.
    if (s.is_object()) {
      if (s.contains("frequency")) {
        if (!validFrequency(s["frequency"])) return where + ".signal.frequency: expected a number above 0";
        c.signal.frequency = s["frequency"].get<double>();
      }
      if (s.contains("amplitude")) {
        if (!s["amplitude"].is_number() || !(std::fabs(s["amplitude"].get<double>()) <= 1))
          return where + ".signal.amplitude: expected a number from -1 to 1";
        c.signal.amplitude = s["amplitude"].get<double>();
      }
      if (s.contains("path")) {
        if (!s["path"].is_string()) return where + ".signal.path: expected a string";
        c.signal.path = s["path"].get<std::string>();
      }
    }
    // Tested after the members have been read, so it covers the bare string "wav", which has no
    // place for a path, as well as an object whose path is missing or empty.
    if (c.signal.kind == SignalConfig::Kind::Wav && c.signal.path.empty()) return where + ".signal: a wav signal needs \"path\"";
  }
  if (d.contains("record")) {
    // Only the type is checked here. The file is opened when SimulatedDevice::make starts the
    // recording, so a path that cannot be written shows up as a fault of applyWorld.
    if (!d["record"].is_string()) return where + ".record: expected a WAV file path";
    c.recordPath = d["record"].get<std::string>();
  }
  return {};
}

}  // namespace

bool parseStatusCode(const std::string& text, OSStatus& out) {
  // Four bytes are taken as a code even if they are digits: "1234" becomes 0x31323334, not the
  // number 1234. "who?" becomes 0x77686F3F.
  if (text.size() == 4) {
    out = static_cast<OSStatus>(fourCharCode(text));
    return true;
  }
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The end pointer must have reached the terminator, which refuses trailing text such as "12x".
  // Empty text would pass that test, hence its own check. Numbers too large for long long come
  // back clamped to its limits and so fail the 32-bit range.
  if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<OSStatus>(v);
  return true;
}

std::string parseDeviceText(const std::string& text, const std::string& origin, SimulatedDeviceConfig& out) {
  if (text.size() > kMaxWorldBytes) return origin + ": larger than " + std::to_string(kMaxWorldBytes) + " bytes";
  // The last argument turns exceptions off; a syntax error then yields a discarded value, which is
  // tested next.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return origin + ": not valid JSON";
  return parseDevice(j, origin, out);
}

std::string parseWorldText(const std::string& text, const std::string& origin, World& out) {
  if (text.size() > kMaxWorldBytes) return origin + ": larger than " + std::to_string(kMaxWorldBytes) + " bytes";
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return origin + ": not valid JSON";
  if (!j.is_object()) return origin + ": the top level must be an object";
  static const std::set<std::string> known = {"devices", "defaultInput", "defaultOutput", "failing"};
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!known.count(it.key())) return origin + ": " + it.key() + ": unknown member";
  if (j.contains("devices")) {
    if (!j["devices"].is_array()) return origin + ": devices: expected a list";
    if (j["devices"].size() > kMaxDevices)
      return origin + ": devices: at most " + std::to_string(kMaxDevices) + " devices";
    // Each device is added only after its own checks, so a UID is compared with those of the
    // devices before it and the later of two equal ones is reported. Empty UIDs are exempt from
    // this comparison.
    for (size_t i = 0; i < j["devices"].size(); ++i) {
      SimulatedDeviceConfig c;
      std::string where = origin + ": devices[" + std::to_string(i) + "]";
      if (auto e = parseDevice(j["devices"][i], where, c); !e.empty()) return e;
      for (const auto& other : out.devices)
        if (!c.uid.empty() && other.uid == c.uid) return where + ".uid: \"" + c.uid + "\" is used twice";
      out.devices.push_back(std::move(c));
    }
  }
  // Needs the complete device list, so it runs after the loop above. A missing key leaves the slot
  // empty, which tells applyWorld to choose a device itself. A named device must exist and have at
  // least one stream in the direction asked for.
  auto findUID = [&](const char* key, bool input, std::string& slot) -> std::string {
    if (!j.contains(key)) return {};
    if (!j[key].is_string()) return origin + ": " + key + ": expected a device UID";
    slot = j[key].get<std::string>();
    for (const auto& d : out.devices)
      if (d.uid == slot) return (input ? d.inputStreams : d.outputStreams).empty()
                                    ? origin + ": " + key + ": device \"" + slot + "\" has no " + (input ? "inputs" : "outputs")
                                    : std::string();
    return origin + ": " + key + ": no device has the UID \"" + slot + "\"";
  };
  if (auto e = findUID("defaultInput", true, out.defaultInputUID); !e.empty()) return e;
  if (auto e = findUID("defaultOutput", false, out.defaultOutputUID); !e.empty()) return e;
  if (j.contains("failing"))
    if (auto e = parseFailures(j["failing"], origin + ": failing", out.systemFailures); !e.empty()) return e;
  return {};
}

std::string loadWorldFile(const std::string& path, World& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": cannot be read";
  // One byte past the limit is enough to refuse it (a world may be a pipe).
  std::string text;
  // The last read is usually short and sets the stream's fail state, so the loop goes by gcount
  // and still keeps those bytes. A file of exactly 4 MiB fills 64 chunks, the next read brings
  // nothing, and it is accepted; a longer one gains bytes in that read, and parseWorldText refuses
  // it.
  char chunk[65536];
  while (text.size() <= kMaxWorldBytes && in.read(chunk, sizeof chunk).gcount() > 0)
    text.append(chunk, static_cast<size_t>(in.gcount()));
  return parseWorldText(text, path, out);
}

std::string applyWorld(ServerState& state, const World& world, const std::string& origin) {
  // Held to the end, since SimulatedDevice::make takes object IDs from the state and requires the
  // lock. It also keeps others who take the lock from seeing devices without their defaults.
  std::lock_guard<std::mutex> g(state.mutex);
  // addDevice wants a list for the changes it causes; nothing here reads it, so no change is
  // passed on from this function.
  ChangeList ignored;
  for (const auto& f : world.systemFailures) state.system().addInjectedFailure(f);
  for (size_t i = 0; i < world.devices.size(); ++i) {
    std::string error;
    auto device = SimulatedDevice::make(state, world.devices[i], error);
    // The first device that cannot be made ends the work, for example because of an unreadable WAV
    // signal. Devices added before it stay in the state.
    if (!device) return origin + ": devices[" + std::to_string(i) + "]: " + error;
    state.addDevice(device, ignored);
  }
  // Runs after all devices are in place. Without a UID the first device with channels in that
  // direction wins; with one, the UID alone decides, as parseWorldText has already checked the
  // direction. If nothing matches, as for inputs in a world of output-only devices, the default is
  // kAudioObjectUnknown.
  for (bool input : {true, false}) {
    const std::string& uid = input ? world.defaultInputUID : world.defaultOutputUID;
    AudioObjectID chosen = kAudioObjectUnknown;
    for (const auto& d : state.devices())
      if (uid.empty() ? d->channelCount(input) > 0 : d->uid() == uid) {
        chosen = d->objectID();
        break;
      }
    if (input) {
      state.defaultInput = chosen;
    } else {
      // The world format has one output default, which serves for both the ordinary and the system
      // output.
      state.defaultOutput = chosen;
      state.defaultSystemOutput = chosen;
    }
  }
  return {};
}

}  // namespace audioserver
