/*
 * Holds the process-wide values and turns option text into typed ones. Lookup compares whole
 * elements of a flat list and does not know which are options and which are values, so an option
 * name standing as another option's value is found too. The parsers answer nullopt on bad text;
 * parseRateOption and parseCommandOptions then put a default in its place, except for the excluded
 * PID, which stays absent.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <locale.h>

Args args;
double rate = kDefaultRate;
std::optional<std::string> deviceUID;

std::optional<std::string> parseArg(std::string_view name, const Args& arguments) {
  auto it = std::find(arguments.begin(), arguments.end(), name);
  if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
  return *std::next(it);
}

bool hasFlag(std::string_view name, const Args& arguments) {
  return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

namespace {

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The "C" locale, independent of whatever setlocale() may have chosen.
locale_t cLocale() {
  // Created on first use and kept for the life of the process. newlocale can return null, which is
  // why parseDouble has a strtod fallback.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// Magnitude of an optional sign and digits, if the whole text is that and the
// magnitude does not exceed limit.
struct SignedMagnitude {
  bool negative;
  uint64_t magnitude;
};

// The limit is inclusive and applies to the magnitude alone; what a minus sign means is left to
// the caller. It is tested after each digit, so leading zeros do not count against it.
std::optional<SignedMagnitude> parseDigits(std::string_view text, uint64_t limit) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (magnitude > limit) return std::nullopt;  // limit < 2^33, so this never wraps
  }
  return SignedMagnitude{negative, magnitude};
}

}  // namespace

std::optional<double> parseDouble(std::string_view text) {
  // strtod skips leading white space by itself, and the end check below would not notice, so such
  // text has to be refused first.
  if (text.empty() || isCSpace(text.front())) return std::nullopt;
  // strtod needs a terminated string; a text with an embedded NUL stops
  // early and is rejected by the end check.
  const std::string copy(text);
  char* end = nullptr;
  const locale_t locale = cLocale();
  const double value = locale ? strtod_l(copy.c_str(), &end, locale) : std::strtod(copy.c_str(), &end);
  // "48000Hz" stops at the H and is refused; text without any number leaves end at the start,
  // which differs because the text is not empty. Range is not judged: "1e999" comes back as
  // infinity.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> parseUInt32(std::string_view text) {
  auto parsed = parseDigits(text, std::numeric_limits<uint32_t>::max());
  if (!parsed) return std::nullopt;
  // "-0" is accepted as 0, "-1" is refused.
  if (parsed->negative && parsed->magnitude != 0) return std::nullopt;
  return static_cast<uint32_t>(parsed->magnitude);
}

std::optional<int32_t> parseInt32(std::string_view text) {
  // The negative side reaches one further than the positive: "-2147483648" is valid, while
  // "2147483648" passes parseDigits and is refused by the last range test.
  constexpr uint64_t kMaxNegative = uint64_t{1} << 31;
  auto parsed = parseDigits(text, kMaxNegative);
  if (!parsed) return std::nullopt;
  // Negated in 64 bits because a magnitude of 2^31 does not fit int32_t before the sign is
  // applied.
  if (parsed->negative) return static_cast<int32_t>(-static_cast<int64_t>(parsed->magnitude));
  if (parsed->magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(parsed->magnitude);
}

double parseRateOption(const Args& arguments) {
  const std::string text = parseArg("--rate", arguments).value_or("48000");
  return parseDouble(text).value_or(kDefaultRate);
}

CommandOptions parseCommandOptions(const Args& arguments, uint32_t defaultChannels) {
  CommandOptions options;
  const auto channelsText = parseArg("--channels", arguments);
  // Only a failed parse falls back to the default; "0" parses and is passed on as 0.
  options.channels = channelsText ? parseUInt32(*channelsText).value_or(defaultChannels) : defaultChannels;
  const auto pidText = parseArg("--exclude-pid", arguments);
  options.excludePID = pidText ? parseInt32(*pidText) : std::nullopt;
  options.muteLocal = hasFlag("--mute-local", arguments);
  options.prompt = hasFlag("--prompt", arguments);
  options.sendMode = parseArg("--send-mode", arguments).value_or("enter");
  return options;
}
