#pragma once
// The engine's argument model: the process-wide values set once at start-up,
// option lookup, and the strict number parsing that option values go
// through. A value that does not parse is treated exactly like an absent
// option, so every parser answers "a value or nothing".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Args = std::vector<std::string>;

// Set once on the main thread before dispatch, read-only afterwards.
// args: the process arguments after the program name; element 0 is the command word.
extern Args args;
// Frames per second from "--rate"; 48000 when absent or unparsable.
extern double rate;
// The value of "--device-uid"; absent when the option is absent.
extern std::optional<std::string> deviceUID;

inline constexpr double kDefaultRate = 48000;

// The element after the first one equal to name, verbatim (even "" or
// "--something"); absent when name is missing or is the last element.
// Searches every element, the command word included.
std::optional<std::string> parseArg(std::string_view name, const Args& arguments);

// Whether any element equals name.
bool hasFlag(std::string_view name, const Args& arguments);

// The whole text as one C-locale floating-point number (including the C
// library's infinity, not-a-number and hexadecimal spellings). Empty text,
// leading white space or anything left over does not parse.
std::optional<double> parseDouble(std::string_view text);

// An optional '+' or '-' and one or more decimal digits, nothing else, whose
// value fits the type.
std::optional<uint32_t> parseUInt32(std::string_view text);
std::optional<int32_t> parseInt32(std::string_view text);

// "--rate" parsed, or 48000.
double parseRateOption(const Args& arguments);

// What a command receives besides the process-wide rate and device UID.
struct CommandOptions {
  uint32_t channels;                  // "--channels", else the command's default
  std::optional<int32_t> excludePID;  // "--exclude-pid"; absent when absent or unparsable
  bool muteLocal;                     // "--mute-local"
  bool prompt;                        // "--prompt"
  std::string sendMode;               // "--send-mode", else "enter"
};

CommandOptions parseCommandOptions(const Args& arguments, uint32_t defaultChannels);
