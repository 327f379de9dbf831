/*
 * Translates posted key codes and event flags into the keysyms and evdev codes a backend presses,
 * from one constant table and two switches. A key goes through findVirtualKey and its flags
 * through modifiersFor; each modifier that gives then goes through keysymOf or evdevOf, whichever
 * numbering the route uses. No state is kept, so the calls can come in any order.
 */
#include "VirtualKeys.h"

#include <CoreGraphics/CGEvent.h>

#include <algorithm>
#include <iterator>

namespace desktop {
namespace {

// Keysyms below 0x100 are Latin-1's code points; the function keys' are the
// protocol's 0xff.. numbers.
constexpr std::uint32_t kReturn = 0xff0d, kTab = 0xff09, kBackSpace = 0xff08, kEscape = 0xff1b, kKpEnter = 0xff8d,
                        kDelete = 0xffff, kLeft = 0xff51, kUp = 0xff52, kRight = 0xff53, kDown = 0xff54;
constexpr std::uint32_t kControlL = 0xffe3, kShiftL = 0xffe1, kAltL = 0xffe9;
constexpr std::uint16_t kVirtualKeyV = 9;

// Each row holds virtual key, keysym and evdev code, as in 9, 'v', 47. Letters have their
// lower-case keysym, so a capital needs the shift modifier beside it. The virtual key codes have
// gaps (10 is absent), so a row's position is not its code and lookups must search.
constexpr VirtualKey kKeys[] = {
    {0, 'a', 30},          {1, 's', 31},         {2, 'd', 32},        {3, 'f', 33},         {4, 'h', 35},
    {5, 'g', 34},          {6, 'z', 44},         {7, 'x', 45},        {8, 'c', 46},         {9, 'v', 47},
    {11, 'b', 48},         {12, 'q', 16},        {13, 'w', 17},       {14, 'e', 18},        {15, 'r', 19},
    {16, 'y', 21},         {17, 't', 20},        {18, '1', 2},        {19, '2', 3},         {20, '3', 4},
    {21, '4', 5},          {22, '6', 7},         {23, '5', 6},        {25, '9', 10},        {26, '7', 8},
    {28, '8', 9},          {29, '0', 11},        {31, 'o', 24},       {32, 'u', 22},        {34, 'i', 23},
    {35, 'p', 25},         {36, kReturn, 28},    {37, 'l', 38},       {38, 'j', 36},        {40, 'k', 37},
    {45, 'n', 49},         {46, 'm', 50},        {48, kTab, 15},      {49, ' ', 57},        {51, kBackSpace, 14},
    {53, kEscape, 1},      {76, kKpEnter, 96},   {117, kDelete, 111}, {123, kLeft, 105},    {124, kRight, 106},
    {125, kDown, 108},     {126, kUp, 103},
};

}  // namespace

const VirtualKey* findVirtualKey(std::uint16_t virtualKey) {
  auto it = std::find_if(std::begin(kKeys), std::end(kKeys),
                         [virtualKey](const VirtualKey& k) { return k.virtualKey == virtualKey; });
  // Points into the constant table, so the caller never frees it.
  return it == std::end(kKeys) ? nullptr : it;
}

std::vector<Modifier> modifiersFor(std::uint64_t flags) {
  std::vector<Modifier> out;
  // Command and Control together still give one control: with Shift added, the result is control,
  // shift.
  if (flags & (kCGEventFlagMaskCommand | kCGEventFlagMaskControl)) out.push_back(Modifier::control);
  if (flags & kCGEventFlagMaskShift) out.push_back(Modifier::shift);
  if (flags & kCGEventFlagMaskAlternate) out.push_back(Modifier::alt);
  return out;
}

std::uint32_t keysymOf(Modifier m) {
  switch (m) {
    case Modifier::control: return kControlL;
    case Modifier::shift: return kShiftL;
    case Modifier::alt: return kAltL;
  }
  return 0;
}

std::uint32_t evdevOf(Modifier m) {
  switch (m) {
    case Modifier::control: return 29;
    case Modifier::shift: return 42;
    case Modifier::alt: return 56;
  }
  return 0;
}

bool isPasteChord(const VirtualKey& key, std::uint64_t flags) {
  // Only these four flags are looked at, so Caps Lock does not stop a paste.
  return key.virtualKey == kVirtualKeyV && (flags & (kCGEventFlagMaskCommand | kCGEventFlagMaskControl)) &&
         !(flags & (kCGEventFlagMaskShift | kCGEventFlagMaskAlternate));
}

}  // namespace desktop
