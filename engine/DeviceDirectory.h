#pragma once
#include <optional>
#include <string>

// "list-devices", "get-default-input" and "set-default-input".
void runListDevices();
void runGetDefaultInput();
void runSetDefaultInput(const std::optional<std::string>& deviceUID);
