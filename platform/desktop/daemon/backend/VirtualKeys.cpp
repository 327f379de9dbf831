#include "VirtualKeys.h"

#include "wayland/TerminalApps.h"

#include <algorithm>
#include <iterator>

namespace desktop {
namespace {

constexpr VirtualKey kKeys[] = {
    {0, XKB_KEY_a, 30},          {1, XKB_KEY_s, 31},         {2, XKB_KEY_d, 32},        {3, XKB_KEY_f, 33},
    {4, XKB_KEY_h, 35},          {5, XKB_KEY_g, 34},         {6, XKB_KEY_z, 44},        {7, XKB_KEY_x, 45},
    {8, XKB_KEY_c, 46},          {9, XKB_KEY_v, 47},         {11, XKB_KEY_b, 48},       {12, XKB_KEY_q, 16},
    {13, XKB_KEY_w, 17},         {14, XKB_KEY_e, 18},        {15, XKB_KEY_r, 19},       {16, XKB_KEY_y, 21},
    {17, XKB_KEY_t, 20},         {18, XKB_KEY_1, 2},         {19, XKB_KEY_2, 3},        {20, XKB_KEY_3, 4},
    {21, XKB_KEY_4, 5},          {22, XKB_KEY_6, 7},         {23, XKB_KEY_5, 6},        {25, XKB_KEY_9, 10},
    {26, XKB_KEY_7, 8},          {28, XKB_KEY_8, 9},         {29, XKB_KEY_0, 11},       {31, XKB_KEY_o, 24},
    {32, XKB_KEY_u, 22},         {34, XKB_KEY_i, 23},        {35, XKB_KEY_p, 25},       {36, XKB_KEY_Return, 28},
    {37, XKB_KEY_l, 38},         {38, XKB_KEY_j, 36},        {40, XKB_KEY_k, 37},       {45, XKB_KEY_n, 49},
    {46, XKB_KEY_m, 50},         {48, XKB_KEY_Tab, 15},      {49, XKB_KEY_space, 57},   {51, XKB_KEY_BackSpace, 14},
    {53, XKB_KEY_Escape, 1},     {76, XKB_KEY_KP_Enter, 96}, {117, XKB_KEY_Delete, 111}, {123, XKB_KEY_Left, 105},
    {124, XKB_KEY_Right, 106},   {125, XKB_KEY_Down, 108},   {126, XKB_KEY_Up, 103},
};

constexpr std::uint64_t kFlagShift = 0x20000;
constexpr std::uint64_t kFlagControl = 0x40000;
constexpr std::uint64_t kFlagOption = 0x80000;
constexpr std::uint64_t kFlagCommand = 0x100000;

}  // namespace

const VirtualKey* findVirtualKey(std::uint16_t virtualKey) {
  auto it = std::find_if(std::begin(kKeys), std::end(kKeys),
                         [virtualKey](const VirtualKey& k) { return k.virtualKey == virtualKey; });
  return it == std::end(kKeys) ? nullptr : it;
}

std::vector<Modifier> modifiersFor(std::uint64_t flags) {
  std::vector<Modifier> out;
  if (flags & (kFlagCommand | kFlagControl)) out.push_back(Modifier::control);
  if (flags & kFlagShift) out.push_back(Modifier::shift);
  if (flags & kFlagOption) out.push_back(Modifier::alt);
  return out;
}

bool isPasteChord(const VirtualKey& key, std::uint64_t flags) {
  return key.keysym == XKB_KEY_v && (flags & (kFlagCommand | kFlagControl)) && !(flags & kFlagShift);
}

std::vector<Modifier> chordModifiers(const VirtualKey& key, std::uint64_t flags, std::string_view focusedAppId) {
  std::vector<Modifier> out = modifiersFor(flags);
  if (isPasteChord(key, flags) && pastesWithCtrlShiftV(focusedAppId)) out.push_back(Modifier::shift);
  return out;
}

std::uint32_t keysymOf(Modifier m) {
  switch (m) {
    case Modifier::control: return XKB_KEY_Control_L;
    case Modifier::shift: return XKB_KEY_Shift_L;
    case Modifier::alt: return XKB_KEY_Alt_L;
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

}  // namespace desktop
