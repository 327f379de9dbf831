/*
 * Converts between channel names and SPA channel positions, and between a node name and the JSON
 * object with a "name" key that holds it in default-device metadata.
 */
#include "GraphNames.h"

#include <nlohmann/json.hpp>
#include <spa/param/audio/raw.h>
#include <spa/param/audio/type-info.h>
#include <spa/utils/type.h>

#include <cstring>

namespace audioserver {

// Matches the part after the last colon of SPA's type name, so "FL" finds the front left channel.
// Case matters.
static uint32_t positionNamed(const std::string& name) {
  for (const spa_type_info* t = spa_type_audio_channel; t->name; ++t) {
    const char* shortName = std::strrchr(t->name, ':');
    if (shortName && name == shortName + 1) return t->type;
  }
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

void fillChannelPositions(const std::vector<std::string>& names, uint32_t count, uint32_t* positions) {
  // The names count only as a whole: a wrong number of them or one unknown name discards them all.
  bool known = names.size() == count;
  for (uint32_t i = 0; known && i < count; ++i) {
    positions[i] = positionNamed(names[i]);
    known = positions[i] != SPA_AUDIO_CHANNEL_UNKNOWN;
  }
  if (known) return;
  static const uint32_t stereo[] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
  // Overwrites any positions filled above. One channel becomes MONO, two become FL and FR, and
  // three become AUX0, AUX1 and AUX2.
  for (uint32_t i = 0; i < count; ++i)
    positions[i] = count == 1 ? uint32_t{SPA_AUDIO_CHANNEL_MONO} : count == 2 ? stereo[i] : uint32_t{SPA_AUDIO_CHANNEL_AUX0} + i;
}

std::string positionList(const uint32_t* positions, uint32_t count) {
  std::string list;
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = "UNK";
    for (const spa_type_info* t = spa_type_audio_channel; t->name; ++t)
      if (t->type == positions[i]) {
        const char* shortName = std::strrchr(t->name, ':');
        name = shortName ? shortName + 1 : t->name;
      }
    if (i > 0) list += ',';
    list += name;
  }
  return list;
}

std::string defaultNodeName(const char* value) {
  if (!value) return {};
  // With exceptions turned off, malformed text gives a discarded value, which is no object, so the
  // result is an empty string.
  auto json = nlohmann::json::parse(value, nullptr, false);
  if (json.is_object() && json.contains("name") && json["name"].is_string()) return json["name"].get<std::string>();
  return {};
}

std::string defaultValueFor(const std::string& nodeName) { return nlohmann::json{{"name", nodeName}}.dump(); }

}  // namespace audioserver
