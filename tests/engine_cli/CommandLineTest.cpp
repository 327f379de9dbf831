/*
 * Runs tables of texts and argument lists through the engine's command-line functions and compares
 * the results exactly. The checks build on one another: number texts alone, then option lookup,
 * then the command table with the options parsed from its defaults, and finally runEngine as a
 * whole. A number that does not parse is nullopt at the lowest level and turns into a default
 * further up, as with the rate and the channel count. The last test differs from the rest in
 * reading the process-wide args, deviceUID and rate that runEngine leaves behind, so there the
 * order of calls and checks matters.
 */
#include "CommandDispatch.h"
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Infinity compares equal to itself, so these rows can go through the ordinary equality check; NaN
// cannot.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberParsing, FloatingPointIsWholeTextInCLocaleSyntax) {
  struct Case {
    const char* text;
    std::optional<double> expected;  // nullopt: does not parse; NaN compared as NaN
  };
  // The finite expected values are exactly representable in binary, which is why plain equality is
  // enough. In the hexadecimal rows the exponent is a power of two: 0x1p4 is 1 * 16 = 16, and
  // 0XA.8p0 is 10 + 8/16 = 10.5.
  const Case cases[] = {
      {"48000", 48000},
      {"44100.5", 44100.5},
      {"+2", 2},
      {"-0.25", -0.25},
      {".5", 0.5},
      {"5.", 5},
      {"4.41e4", 44100},
      {"0x1p4", 16},
      {"0XA.8p0", 10.5},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"1e999", kInf},  // out of range saturates, as the C library does
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"NAN(123)", std::numeric_limits<double>::quiet_NaN()},
      {"", std::nullopt},
      {" 48000", std::nullopt},
      {"\t48000", std::nullopt},
      {"\n48000", std::nullopt},
      {"48000 ", std::nullopt},
      {"48000x", std::nullopt},
      {"44,1", std::nullopt},
      {"0x", std::nullopt},
      {"e5", std::nullopt},
      {"--rate", std::nullopt},
      {"fast", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseDouble(c.text);
    // Has to be an ASSERT: the checks below dereference both optionals, which is undefined when
    // one is empty. A mismatch therefore ends the whole test, and later rows are not tried.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    // Both sides are empty here, so the row has already passed.
    if (!parsed) continue;
    // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(*c.expected)) {
      EXPECT_TRUE(std::isnan(*parsed));
    } else {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
  // An embedded NUL leaves something over after the number.
  EXPECT_FALSE(parseDouble(std::string_view("48000\0x", 7)).has_value());
}

// Each text goes through both parsers, so a row shows where the two ranges part: 2147483648 is one
// above the int32_t maximum and still fits uint32_t, while -1 is the reverse. A minus sign alone
// does not rule out the unsigned parser, since "-0" gives 0, and leading zeros do not count as
// overflow however many there are.
TEST(NumberParsing, IntegersAreSignAndDigitsWithinRange) {
  struct Case {
    const char* text;
    std::optional<uint32_t> asUnsigned;
    std::optional<int32_t> asSigned;
  };
  const Case cases[] = {
      {"2", 2u, 2},
      {"+2", 2u, 2},
      {"-0", 0u, 0},
      {"0000000000000000000000007", 7u, 7},
      {"-1", std::nullopt, -1},
      {"2147483647", 2147483647u, 2147483647},
      {"2147483648", 2147483648u, std::nullopt},
      {"-2147483648", std::nullopt, std::numeric_limits<int32_t>::min()},
      {"-2147483649", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-2", std::nullopt, std::nullopt},
      {" 2", std::nullopt, std::nullopt},
      {"2 ", std::nullopt, std::nullopt},
      {"2.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x2", std::nullopt, std::nullopt},
      {"two", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing whole optionals checks presence and value at once, so no dereference needs
    // guarding.
    EXPECT_EQ(parseUInt32(c.text), c.asUnsigned);
    EXPECT_EQ(parseInt32(c.text), c.asSigned);
  }
}

TEST(OptionLookup, FirstOccurrenceAndVerbatimFollowingElement) {
  struct Case {
    Args arguments;
    const char* option;
    std::optional<std::string> expected;
  };
  // An element can be a value and an option at the same time. In "--device-uid", "--rate", "44100"
  // the lookup of --device-uid returns "--rate", and the lookup of --rate still finds that same
  // element and returns "44100". An empty element is a value, distinct from the nullopt given when
  // nothing follows.
  const Case cases[] = {
      {{"play-mic", "--rate", "44100"}, "--rate", "44100"},
      {{"play-mic", "--rate"}, "--rate", std::nullopt},
      {{"play-mic", "--rate", "44100", "--rate", "22050"}, "--rate", "44100"},
      {{"play-mic", "--device-uid", "--rate", "44100"}, "--device-uid", "--rate"},
      {{"play-mic", "--device-uid", "--rate", "44100"}, "--rate", "44100"},
      {{"play-mic", "--device-uid", ""}, "--device-uid", ""},
      {{"--rate", "44100", "list-devices"}, "--rate", "44100"},  // element 0 is searched too
      {{"play-mic", "--RATE", "44100"}, "--rate", std::nullopt},
      {{"play-mic", "--rate=44100"}, "--rate", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + " " + c.option);
    EXPECT_EQ(parseArg(c.option, c.arguments), c.expected);
  }
  // A flag counts only as a whole element with the same case, so neither "--prompt=1" nor
  // "--Prompt" sets it.
  EXPECT_TRUE(hasFlag("--prompt", {"check-accessibility", "--prompt"}));
  EXPECT_FALSE(hasFlag("--prompt", {"check-accessibility", "--prompt=1", "--Prompt"}));
}

TEST(OptionLookup, RateFallsBackTo48000UnlessItParses) {
  struct Case {
    Args arguments;
    double expected;
  };
  // With "--rate", "--rate", "16000" the first match is followed by "--rate", which is not a
  // number, so the result is 48000 and the 16000 is never reached. The hexadecimal row is 0x15888
  // / 2^16 * 2^15 = 88200 / 2 = 44100.
  const Case cases[] = {
      {{"play-mic"}, 48000},
      {{"play-mic", "--rate", "44100"}, 44100},
      {{"play-mic", "--rate", "22050.75"}, 22050.75},
      {{"play-mic", "--rate"}, 48000},
      {{"play-mic", "--rate", "44100", "--rate", "16000"}, 44100},
      {{"play-mic", "--rate", "fast", "--rate", "16000"}, 48000},  // only the first occurrence counts
      {{"play-mic", "--rate", "44100Hz"}, 48000},
      {{"play-mic", "--rate", ""}, 48000},
      {{"play-mic", "--rate", " 44100"}, 48000},
      {{"play-mic", "--rate", "--rate", "16000"}, 48000},
      {{"play-mic", "--device-uid", "--rate", "16000"}, 16000},
      {{"play-mic", "--rate", "0x1.5888p+15"}, 44100},
      {{"play-mic", "--rate", "0"}, 0},  // usable or not is the command's decision
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(parseRateOption(c.arguments), c.expected);
  }
}

TEST(CommandTable, ExactCaseSensitiveWordsWithTheirChannelDefaults) {
  const char* words[] = {"list-devices",   "get-default-input", "set-default-input",
                         "play-mic",       "capture-device",    "capture-system",
                         "check-accessibility", "type-text",    "pause-media"};
  for (const char* word : words) {
    const CommandEntry* entry = findCommand(word);
    // Stops the test on a missing word, because the next check dereferences the entry.
    ASSERT_NE(entry, nullptr) << word;
    EXPECT_EQ(entry->word, word);
  }
  EXPECT_EQ(findCommand("play-mic")->defaultChannels, 1u);
  EXPECT_EQ(findCommand("capture-device")->defaultChannels, 2u);
  EXPECT_EQ(findCommand("capture-system")->defaultChannels, 2u);
  // Near misses: other case, a trailing space, a mere prefix, the empty word and an option in
  // place of a command.
  for (const char* word : {"LIST-DEVICES", "Play-Mic", "play-mic ", "play", "", "--rate"}) {
    EXPECT_EQ(findCommand(word), nullptr) << '"' << word << '"';
  }
}

// What each command receives, as a function of its arguments.
TEST(CommandTable, CommandsReceiveTheirOptionsParsed) {
  struct Case {
    Args arguments;
    uint32_t channels;
    // Stays nullopt when the option is absent, has no value or does not fit int32_t; a negative
    // number such as -7 is passed through.
    std::optional<int32_t> excludePID;
    bool muteLocal;
    bool prompt;
    const char* sendMode;
  };
  const Case cases[] = {
      {{"play-mic"}, 1, std::nullopt, false, false, "enter"},
      {{"capture-device"}, 2, std::nullopt, false, false, "enter"},
      {{"capture-system"}, 2, std::nullopt, false, false, "enter"},
      {{"play-mic", "--channels", "2"}, 2, std::nullopt, false, false, "enter"},
      {{"play-mic", "--channels", "+2"}, 2, std::nullopt, false, false, "enter"},
      {{"play-mic", "--channels", "two"}, 1, std::nullopt, false, false, "enter"},
      {{"capture-system", "--channels", "two"}, 2, std::nullopt, false, false, "enter"},
      {{"capture-device", "--channels", "4294967296"}, 2, std::nullopt, false, false, "enter"},
      {{"play-mic", "--channels", "-1"}, 1, std::nullopt, false, false, "enter"},
      {{"capture-device", "--channels", "0"}, 0, std::nullopt, false, false, "enter"},
      {{"capture-system", "--exclude-pid", "4242", "--mute-local"}, 2, 4242, true, false, "enter"},
      {{"capture-system", "--exclude-pid", "-7"}, 2, -7, false, false, "enter"},
      {{"capture-system", "--exclude-pid", "self"}, 2, std::nullopt, false, false, "enter"},
      {{"capture-system", "--exclude-pid", "2147483648"}, 2, std::nullopt, false, false, "enter"},
      {{"capture-system", "--exclude-pid"}, 2, std::nullopt, false, false, "enter"},
      {{"check-accessibility", "--prompt"}, 0, std::nullopt, false, true, "enter"},
      {{"type-text", "--send-mode", "none"}, 0, std::nullopt, false, false, "none"},
      {{"type-text", "--send-mode", ""}, 0, std::nullopt, false, false, ""},
      {{"type-text", "--send-mode"}, 0, std::nullopt, false, false, "enter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const CommandEntry* entry = findCommand(c.arguments[0]);
    ASSERT_NE(entry, nullptr);
    // The default comes from the command's own entry, so the same bad text gives different counts:
    // "--channels two" yields 1 for play-mic and 2 for capture-system. A parsed 0 is kept and not
    // replaced by the default.
    const CommandOptions options = parseCommandOptions(c.arguments, entry->defaultChannels);
    // For an entry whose default is 0 the count is not compared, so the channels column of such a
    // row has no effect.
    if (entry->defaultChannels != 0) {
      EXPECT_EQ(options.channels, c.channels);
    }
    EXPECT_EQ(options.excludePID, c.excludePID);
    EXPECT_EQ(options.muteLocal, c.muteLocal);
    EXPECT_EQ(options.prompt, c.prompt);
    EXPECT_EQ(options.sendMode, c.sendMode);
  }
}

// The process-wide values are set before the command word is checked.
TEST(StartUp, ProcessValuesAreSetBeforeDispatch) {
  // Capture must start before runEngine, or the message would go to the real stderr and the
  // comparison below would see nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(runEngine({"no-such-command", "--device-uid", "--rate", "--rate", "44100.5"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown command: no-such-command\n");
  EXPECT_EQ(args.size(), 5u);
  EXPECT_EQ(deviceUID, "--rate");
  EXPECT_EQ(rate, 48000);  // "--rate" is followed by "--rate", which is not a number

  // The second run shows that the values are set afresh: without --device-uid the "--rate" left by
  // the first run gives way to nullopt.
  testing::internal::CaptureStderr();
  EXPECT_EQ(runEngine({"NO", "--rate", "44100.5"}), 1);
  // Ends the capture begun above; the text is dropped because the first run has already checked
  // the message.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rate, 44100.5);
  EXPECT_EQ(deviceUID, std::nullopt);
}

}  // namespace
