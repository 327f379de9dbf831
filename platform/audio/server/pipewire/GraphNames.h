#pragma once
// The graph's own names and values that the server reads and writes: channel
// positions, the marker on the nodes the server publishes, and the value of
// a default in the "default" metadata.
#include <cstdint>
#include <string>
#include <vector>

namespace audioserver {

// Set on every node the server publishes, so its graph watcher does not list
// them as devices of their own.
inline constexpr const char* kPublishedNodeKey = "orvane.published";

// Fills `count` SPA channel positions from names ("FL", "MONO", ...); names
// that are missing or unknown give the usual layout for the count.
void fillChannelPositions(const std::vector<std::string>& names, uint32_t count, uint32_t* positions);
// Those positions as the "audio.position" property writes them ("FL,FR").
std::string positionList(const uint32_t* positions, uint32_t count);

// The node name of a default's value ({"name":"..."}); empty when it holds
// none.
std::string defaultNodeName(const char* value);
// The value that names a node as a default.
std::string defaultValueFor(const std::string& nodeName);

}  // namespace audioserver
