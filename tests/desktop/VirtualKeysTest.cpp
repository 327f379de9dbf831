// The daemon's one key map: its keysyms are written as the X protocol's
// numbers, so they are checked here against xkbcommon's names; and the
// modifiers and the paste chord as every route reads them from the flags.
#include <CoreGraphics/CGEvent.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdint>
#include <vector>

#include "backend/VirtualKeys.h"

namespace desktop {
namespace {

TEST(VirtualKeysTest, KeysymsAndUsCodesAreTheProtocolsOwn) {
  struct Case {
    std::uint16_t virtualKey;
    std::uint32_t keysym;
    std::uint32_t evdev;
  };
  const Case cases[] = {
      {0, XKB_KEY_a, 30},          {9, XKB_KEY_v, 47},          {18, XKB_KEY_1, 2},        {29, XKB_KEY_0, 11},
      {36, XKB_KEY_Return, 28},    {48, XKB_KEY_Tab, 15},       {49, XKB_KEY_space, 57},   {51, XKB_KEY_BackSpace, 14},
      {53, XKB_KEY_Escape, 1},     {76, XKB_KEY_KP_Enter, 96},  {117, XKB_KEY_Delete, 111}, {123, XKB_KEY_Left, 105},
      {124, XKB_KEY_Right, 106},   {125, XKB_KEY_Down, 108},    {126, XKB_KEY_Up, 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.virtualKey);
    const VirtualKey* key = findVirtualKey(c.virtualKey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keysym, c.keysym);
    EXPECT_EQ(key->evdev, c.evdev);
  }
  EXPECT_EQ(findVirtualKey(10), nullptr);  // not an ANSI key: not posted
  EXPECT_EQ(keysymOf(Modifier::control), std::uint32_t(XKB_KEY_Control_L));
  EXPECT_EQ(keysymOf(Modifier::shift), std::uint32_t(XKB_KEY_Shift_L));
  EXPECT_EQ(keysymOf(Modifier::alt), std::uint32_t(XKB_KEY_Alt_L));
}

TEST(VirtualKeysTest, FlagsGiveModifiersAndThePasteChord) {
  struct Case {
    std::uint64_t flags;
    std::vector<Modifier> modifiers;
    bool pasteChord;  // with the V key
  };
  const Case cases[] = {
      {0, {}, false},
      {kCGEventFlagMaskCommand, {Modifier::control}, true},
      {kCGEventFlagMaskControl, {Modifier::control}, true},
      {kCGEventFlagMaskCommand | kCGEventFlagMaskControl, {Modifier::control}, true},
      {kCGEventFlagMaskCommand | kCGEventFlagMaskShift, {Modifier::control, Modifier::shift}, false},
      {kCGEventFlagMaskCommand | kCGEventFlagMaskAlternate, {Modifier::control, Modifier::alt}, false},
      {kCGEventFlagMaskAlphaShift, {}, false},
  };
  const VirtualKey* v = findVirtualKey(9);
  const VirtualKey* c = findVirtualKey(8);
  ASSERT_TRUE(v && c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    EXPECT_EQ(modifiersFor(k.flags), k.modifiers);
    EXPECT_EQ(isPasteChord(*v, k.flags), k.pasteChord);
    EXPECT_FALSE(isPasteChord(*c, k.flags));
  }
}

}  // namespace
}  // namespace desktop
