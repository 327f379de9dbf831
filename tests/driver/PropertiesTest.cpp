// The object tree and its properties, as data: what each object answers for
// each selector and scope, at each capacity, and what bad requests get.
#include "DriverFixture.h"

#include <cmath>
#include <limits>
#include <string>

#include <CoreFoundation/CFSupport.h>

namespace drivertest {
namespace {

// Asks each object of the driver for its properties and compares raw bytes, sizes and status codes
// with tables. Objects appear as plain numbers: 1 is the plug-in, 2 the device, 3 and 4 the input
// and output stream, 5 the input volume and 6 the input mute. Small helpers build the expected
// bytes in the memory layout the driver writes, so one loop can check numbers, lists and
// structures alike. Strings, UID look-ups and conversions have tests of their own, since they hand
// out references or read input. The setter tests also check the driver's globals.
constexpr AudioObjectPropertyScope kGlob = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyScope kThru = kAudioObjectPropertyScopePlayThrough;

using Bytes = std::vector<uint8_t>;

// Copies the values one after another in the machine's own byte order, so the result can be
// compared directly with what the driver wrote.
template <typename T>
Bytes bytes(std::initializer_list<T> values) {
  Bytes out(values.size() * sizeof(T));
  size_t at = 0;
  for (const T& v : values) {
    std::memcpy(out.data() + at, &v, sizeof(T));
    at += sizeof(T);
  }
  return out;
}
Bytes u32(std::initializer_list<UInt32> values) { return bytes<UInt32>(values); }

// Format flags 9 are float (1) plus packed (8). Two channels of 4 bytes make 8 bytes per frame,
// and one frame per packet makes the packet 8 bytes too.
AudioStreamBasicDescription expectedFormat(Float64 rate) {
  return {rate, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
}
Bytes formatBytes(Float64 rate) { return bytes<AudioStreamBasicDescription>({expectedFormat(rate)}); }
// One entry is a 40-byte format plus a 16-byte rate range, 56 bytes in all, so two rates give the
// 112 in the table. Each range starts and ends at the same rate.
Bytes rangedBytes(std::initializer_list<Float64> rates) {
  Bytes out;
  for (Float64 r : rates) {
    Bytes one = bytes<AudioStreamRangedDescription>({{expectedFormat(r), {r, r}}});
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}
// The header is three UInt32: tag 0, which says that the channel descriptions apply, an empty
// bitmap and a count of 2. With two descriptions of 20 bytes, labelled 1 for left and 2 for right,
// this makes 12 + 40 = 52 bytes.
Bytes stereoLayoutBytes() {
  Bytes out = u32({0, 0, 2});
  for (UInt32 label : {1u, 2u}) {
    Bytes d = bytes<AudioChannelDescription>({{label, 0, {0, 0, 0}}});
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// One request and its answer. The data size call must give fullSize whatever the capacity is; for
// a refused read, expected stays empty and is not looked at.
struct PropertyCase {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  UInt32 fullSize;  // what GetPropertyDataSize answers
  UInt32 capacity;  // what GetPropertyData is given
  OSStatus status;
  Bytes expected;  // the bytes written (their count is the output size)
};

// Takes the highest byte first, the order in which a four-character constant is written, so the
// traces read like the tables.
std::string fourCC(UInt32 code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (8 * (3 - i))) & 0xFF);
  return s;
}

// Values assume the state after SetUp: 48000 Hz, full volume, no mute and no IO client. String
// properties are not in the table, because their bytes are a pointer that cannot be written down
// beforehand.
const std::vector<PropertyCase>& propertyCases() {
  // Two rules show in the capacities. A single value or structure is refused when it does not fit.
  // Lists are cut to the whole items that fit: 8 bytes of the device's owned objects give 3 and 4,
  // and 3 bytes give an empty list with status 0. The device's stream list and the plug-in's owned
  // list instead refuse a capacity below one item.
  static const std::vector<PropertyCase> cases = {
      // Plug-in.
      {1, 'bcls', kGlob, 4, 4, 0, u32({'aobj'})},
      {1, 'clas', kGlob, 4, 4, 0, u32({'aplg'})},
      {1, 'stdv', kGlob, 4, 4, 0, u32({0})},
      {1, 'ownd', kGlob, 4, 4, 0, u32({2})},
      {1, 'ownd', kGlob, 4, 3, kAudioHardwareBadPropertySizeError, {}},
      {1, 'dev#', kOut, 4, 64, 0, u32({2})},
      // Device.
      {2, 'bcls', kGlob, 4, 4, 0, u32({'aobj'})},
      {2, 'clas', kGlob, 4, 4, 0, u32({'adev'})},
      {2, 'stdv', kGlob, 4, 4, 0, u32({1})},
      {2, 'ownd', kGlob, 16, 16, 0, u32({3, 4, 5, 6})},
      {2, 'ownd', kThru, 16, 16, 0, u32({3, 4, 5, 6})},
      {2, 'ownd', kIn, 12, 64, 0, u32({3, 5, 6})},
      {2, 'ownd', kOut, 4, 64, 0, u32({4})},
      {2, 'ownd', kGlob, 16, 8, 0, u32({3, 4})},
      {2, 'ownd', kGlob, 16, 3, 0, {}},
      {2, 'ctrl', kOut, 8, 8, 0, u32({5, 6})},
      {2, 'ctrl', kIn, 8, 7, 0, u32({5})},
      {2, 'tran', kGlob, 4, 4, 0, u32({'virt'})},
      {2, 'akin', kGlob, 4, 4, 0, u32({2})},
      {2, 'clkd', kGlob, 4, 4, 0, u32({0})},
      {2, 'livn', kGlob, 4, 4, 0, u32({1})},
      {2, 'goin', kGlob, 4, 4, 0, u32({0})},
      {2, 'dflt', kIn, 4, 4, 0, u32({1})},
      {2, 'dflt', kOut, 4, 4, 0, u32({0})},
      {2, 'dflt', kGlob, 4, 4, 0, u32({0})},
      {2, 'sflt', kIn, 4, 4, 0, u32({1})},
      {2, 'sflt', kThru, 4, 4, 0, u32({0})},
      {2, 'ltnc', kIn, 4, 4, 0, u32({0})},
      {2, 'saft', kOut, 4, 4, 0, u32({0})},
      {2, 'stm#', kGlob, 8, 8, 0, u32({3, 4})},
      {2, 'stm#', kGlob, 8, 4, 0, u32({3})},
      {2, 'stm#', kIn, 4, 4, 0, u32({3})},
      {2, 'stm#', kOut, 4, 8, 0, u32({4})},
      {2, 'stm#', kIn, 4, 3, kAudioHardwareBadPropertySizeError, {}},
      {2, 'nsrt', kGlob, 8, 8, 0, bytes<Float64>({48000.0})},
      {2, 'nsrt', kGlob, 8, 7, kAudioHardwareBadPropertySizeError, {}},
      {2, 'nsr#', kGlob, 32, 32, 0, bytes<Float64>({44100.0, 44100.0, 48000.0, 48000.0})},
      {2, 'nsr#', kGlob, 32, 20, 0, bytes<Float64>({44100.0, 44100.0})},
      {2, 'hidn', kGlob, 4, 4, 0, u32({0})},
      {2, 'dch2', kGlob, 8, 8, 0, u32({1, 2})},
      {2, 'dch2', kGlob, 8, 4, kAudioHardwareBadPropertySizeError, {}},
      {2, 'srnd', kGlob, 52, 52, 0, stereoLayoutBytes()},
      {2, 'srnd', kGlob, 52, 51, kAudioHardwareBadPropertySizeError, {}},
      {2, 'ring', kGlob, 4, 4, 0, u32({16384})},
      // Streams.
      {3, 'bcls', kGlob, 4, 4, 0, u32({'aobj'})},
      {3, 'clas', kGlob, 4, 4, 0, u32({'astr'})},
      {4, 'stdv', kGlob, 4, 4, 0, u32({2})},
      {3, 'sact', kGlob, 4, 4, 0, u32({1})},
      {3, 'sdir', kGlob, 4, 4, 0, u32({1})},
      {4, 'sdir', kGlob, 4, 4, 0, u32({0})},
      {3, 'term', kGlob, 4, 4, 0, u32({'micr'})},
      {4, 'term', kGlob, 4, 4, 0, u32({'spkr'})},
      {4, 'schn', kGlob, 4, 4, 0, u32({1})},
      {3, 'ltnc', kGlob, 4, 4, 0, u32({0})},
      {3, 'sfmt', kGlob, 40, 40, 0, formatBytes(48000.0)},
      {4, 'pft ', kGlob, 40, 64, 0, formatBytes(48000.0)},
      {4, 'sfmt', kGlob, 40, 39, kAudioHardwareBadPropertySizeError, {}},
      {3, 'sfma', kGlob, 112, 112, 0, rangedBytes({44100.0, 48000.0})},
      {4, 'pfta', kGlob, 112, 111, 0, rangedBytes({44100.0})},
      {4, 'pfta', kGlob, 112, 55, 0, {}},
      // Input volume.
      {5, 'bcls', kGlob, 4, 4, 0, u32({'levl'})},
      {5, 'clas', kGlob, 4, 4, 0, u32({'vlme'})},
      {5, 'stdv', kGlob, 4, 4, 0, u32({2})},
      {5, 'cscp', kGlob, 4, 4, 0, u32({'inpt'})},
      {5, 'celm', kGlob, 4, 4, 0, u32({0})},
      {5, 'lcsv', kGlob, 4, 4, 0, bytes<Float32>({1.0f})},
      {5, 'lcdv', kGlob, 4, 4, 0, bytes<Float32>({0.0f})},
      {5, 'lcdr', kGlob, 16, 16, 0, bytes<Float64>({-60.0, 0.0})},
      {5, 'lcdr', kGlob, 16, 15, kAudioHardwareBadPropertySizeError, {}},
      // Input mute.
      {6, 'bcls', kGlob, 4, 4, 0, u32({'togl'})},
      {6, 'clas', kGlob, 4, 4, 0, u32({'mute'})},
      {6, 'stdv', kGlob, 4, 4, 0, u32({2})},
      {6, 'cscp', kGlob, 4, 4, 0, u32({'inpt'})},
      {6, 'celm', kGlob, 4, 4, 0, u32({0})},
      {6, 'bcvl', kGlob, 4, 4, 0, u32({0})},
      {6, 'bcvl', kGlob, 4, 0, kAudioHardwareBadPropertySizeError, {}},
  };
  return cases;
}

TEST_F(DriverTest, PropertyTable) {
  for (const PropertyCase& c : propertyCases()) {
    SCOPED_TRACE("object " + std::to_string(c.object) + " '" + fourCC(c.selector) + "' scope '" + fourCC(c.scope) +
                 "' capacity " + std::to_string(c.capacity));
    const auto addr = address(c.selector, c.scope);
    EXPECT_TRUE(table().HasProperty(driverRef(), c.object, 0, &addr));

    UInt32 size = 0xDEAD;
    EXPECT_EQ(table().GetPropertyDataSize(driverRef(), c.object, 0, &addr, 0, nullptr, &size), 0);
    EXPECT_EQ(size, c.fullSize);

    // The marker fills more than the largest answer, 112 bytes, so there is a marked byte after
    // the output to check.
    Bytes buffer(256, 0xAB);
    UInt32 written = 0xDEAD;
    const OSStatus status =
        table().GetPropertyData(driverRef(), c.object, 0, &addr, 0, nullptr, c.capacity, &written, buffer.data());
    EXPECT_EQ(status, c.status);
    if (status != 0) {
      EXPECT_EQ(written, 0xDEADu);
      EXPECT_EQ(buffer[0], 0xAB);
      continue;
    }
    // An ASSERT, because the next lines use written as an offset into the buffer, and a wrong
    // value could reach past its end.
    ASSERT_EQ(written, c.expected.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + written), c.expected);
    EXPECT_EQ(buffer[written], 0xAB) << "wrote past its output size";
  }
}

TEST_F(DriverTest, StringPropertiesAreTheConstantTexts) {
  struct StringCase {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    const char* text;
  };
  const StringCase cases[] = {
      {1, 'lmak', "Ombrel (Kalvun)"},
      {1, 'rsrc', ""},
      {2, 'lnam', "Ombrel - 虚拟麦克风"},
      {2, 'lmak', "Ombrel (Kalvun)"},
      {2, 'uid ', "com.orvaneworks.virtualmic"},
      {2, 'muid', "com.orvaneworks.virtualmic.model"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(fourCC(c.selector));
    const auto addr = address(c.selector);
    UInt32 size = 0;
    EXPECT_EQ(table().GetPropertyDataSize(driverRef(), c.object, 0, &addr, 0, nullptr, &size), 0);
    EXPECT_EQ(size, sizeof(CFStringRef));
    CFStringRef value = nullptr;
    ASSERT_EQ(table().GetPropertyData(driverRef(), c.object, 0, &addr, 0, nullptr, 8, &size, &value), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(cfStringToUtf8(value), c.text);
    CFRelease(value);  // handed out with a reference of the caller's own

    // One byte short of a reference: the call must fail, and the test has no string to release.
    char small[7];
    EXPECT_EQ(table().GetPropertyData(driverRef(), c.object, 0, &addr, 0, nullptr, 7, &size, small),
              kAudioHardwareBadPropertySizeError);
  }
}

TEST_F(DriverTest, TranslateUIDOnlyMatchesTheDeviceUID) {
  const auto addr = address(kAudioPlugInPropertyTranslateUIDToDevice);
  CFStringRef same = cfStringFromUtf8("com.orvaneworks.virtualmic");  // equal text, a different object
  CFStringRef other = cfStringFromUtf8("com.orvaneworks.virtualmic.model");
  CFStringRef none = nullptr;
  struct UIDCase {
    const char* what;
    UInt32 qualifierSize;
    // Points to a CFStringRef, not to the text: a null reference inside a valid qualifier and a
    // missing qualifier are separate cases.
    const void* qualifier;
    AudioObjectID expected;
  };
  const UIDCase cases[] = {
      {"constant UID", 8, &same, 2},
      {"other string", 8, &other, 0},
      {"null string", 8, &none, 0},
      {"qualifier of 4 bytes", 4, &same, 0},
      {"qualifier of 16 bytes", 16, &same, 0},
      {"no qualifier", 8, nullptr, 0},
  };
  for (const UIDCase& c : cases) {
    SCOPED_TRACE(c.what);
    AudioObjectID device = 0xFFFF;
    UInt32 size = 0;
    // A UID that does not match, or a qualifier that cannot be used, is not an error: the answer
    // is status 0 and device 0.
    EXPECT_EQ(table().GetPropertyData(driverRef(), 1, 0, &addr, c.qualifierSize, c.qualifier, 4, &size, &device), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(device, c.expected);
  }
  CFRelease(same);
  CFRelease(other);
}

TEST_F(DriverTest, HasPropertyIsExactlyEachObjectsList) {
  // Indexed by object ID. Entry 0 is empty so that the plug-in sits at 1, and the streams 3 and 4
  // have the same list.
  const std::vector<AudioObjectPropertySelector> perObject[] = {
      {},
      {'bcls', 'clas', 'stdv', 'lmak', 'ownd', 'dev#', 'uidd', 'rsrc'},
      {'bcls', 'clas', 'stdv', 'lnam', 'lmak', 'ownd', 'ctrl', 'uid ', 'muid', 'tran', 'akin', 'clkd', 'livn',
       'goin', 'dflt', 'sflt', 'ltnc', 'saft', 'stm#', 'nsrt', 'nsr#', 'hidn', 'dch2', 'srnd', 'ring'},
      {'bcls', 'clas', 'stdv', 'sact', 'sdir', 'term', 'schn', 'ltnc', 'sfmt', 'pft ', 'sfma', 'pfta'},
      {'bcls', 'clas', 'stdv', 'sact', 'sdir', 'term', 'schn', 'ltnc', 'sfmt', 'pft ', 'sfma', 'pfta'},
      {'bcls', 'clas', 'stdv', 'cscp', 'celm', 'lcsv', 'lcdv', 'lcdr', 'lcsd', 'lcds'},
      {'bcls', 'clas', 'stdv', 'cscp', 'celm', 'bcvl'},
  };
  // Every selector any object knows, plus some nobody does.
  std::vector<AudioObjectPropertySelector> all = {'zzzz', 'cust', 'fsiz', 'asrt', 'lmod', 'iden', 0, '****'};
  for (const auto& list : perObject) all.insert(all.end(), list.begin(), list.end());

  for (AudioObjectID object = 0; object <= 8; ++object) {
    for (AudioObjectPropertySelector selector : all) {
      SCOPED_TRACE("object " + std::to_string(object) + " '" + fourCC(selector) + "'");
      // The range check must come first: perObject has entries only for 0 to 6, and 7 or 8 would
      // index past its end.
      const bool listed = object >= 1 && object <= 6 &&
                          std::find(perObject[object].begin(), perObject[object].end(), selector) !=
                              perObject[object].end();
      for (AudioObjectPropertyScope scope : {kGlob, kIn, kOut}) {
        const auto addr = address(selector, scope);
        EXPECT_EQ(table().HasProperty(driverRef(), object, 0, &addr), listed);
      }
      const auto addr = address(selector);
      UInt32 size = 0xDEAD;
      const OSStatus sizeStatus = table().GetPropertyDataSize(driverRef(), object, 0, &addr, 0, nullptr, &size);
      // Filled with 0, which gives the two conversion properties a defined input, as they read it
      // from this buffer.
      Bytes buffer(256, 0);
      UInt32 written = 0xDEAD;
      const OSStatus dataStatus =
          table().GetPropertyData(driverRef(), object, 0, &addr, 0, nullptr, 256, &written, buffer.data());
      if (listed) {
        EXPECT_EQ(sizeStatus, 0);
        EXPECT_EQ(dataStatus, 0);
        EXPECT_LE(written, size);
        // A size of 8 alone does not mean a string, since a Float64 rate or a pair of channel
        // numbers is as large. Releasing those bytes as a reference would be a wild pointer
        // access, so the selector decides.
        if (written == sizeof(CFStringRef) && (selector == 'lnam' || selector == 'lmak' || selector == 'uid ' ||
                                               selector == 'muid' || selector == 'rsrc')) {
          CFStringRef s;
          std::memcpy(&s, buffer.data(), sizeof(s));
          CFRelease(s);
        }
      } else {
        // An object that exists answers unknown property; an ID outside the tree answers bad
        // object, whatever the selector.
        const OSStatus expected = object >= 1 && object <= 6 ? kAudioHardwareUnknownPropertyError
                                                             : kAudioHardwareBadObjectError;
        EXPECT_EQ(sizeStatus, expected);
        EXPECT_EQ(dataStatus, expected);
        EXPECT_EQ(size, 0xDEADu);
        EXPECT_EQ(written, 0xDEADu);
      }
    }
  }
}

TEST_F(DriverTest, OnlyFourPropertiesAreSettable) {
  struct SettableCase {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    bool settable;
  };
  // A selector is settable only on the object that owns it: the rate on the device, but not on the
  // plug-in. Unknown objects and selectors give status 0 and false, unlike the size and data
  // calls, which return an error.
  const SettableCase cases[] = {
      {2, 'nsrt', true},  {5, 'lcsv', true},  {5, 'lcdv', true},  {6, 'bcvl', true},
      {1, 'nsrt', false}, {2, 'lcsv', false}, {3, 'sfmt', false}, {4, 'pft ', false},
      {5, 'lcdr', false}, {6, 'lcsv', false}, {2, 'lnam', false}, {2, 'zzzz', false},
      {7, 'nsrt', false}, {0, 'bcvl', false},
  };
  for (const SettableCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.object) + " '" + fourCC(c.selector) + "'");
    // The input scope is used throughout, so a settable answer here shows that the global scope is
    // not required.
    const auto addr = address(c.selector, kIn);
    Boolean settable = 7;
    EXPECT_EQ(table().IsPropertySettable(driverRef(), c.object, 0, &addr, &settable), 0);
    EXPECT_EQ(settable, c.settable ? 1 : 0);
  }
}

// Apart from the unused qualifier, each call has one null argument and is otherwise valid, so the
// refusal can only come from that argument.
TEST_F(DriverTest, NullPointersAreRefused) {
  const auto addr = address(kAudioObjectPropertyClass);
  Boolean settable = 0;
  UInt32 size = 0;
  UInt32 value = 0;
  EXPECT_FALSE(table().HasProperty(driverRef(), 2, 0, nullptr));
  EXPECT_EQ(table().IsPropertySettable(driverRef(), 2, 0, nullptr, &settable), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().IsPropertySettable(driverRef(), 2, 0, &addr, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().GetPropertyDataSize(driverRef(), 2, 0, nullptr, 0, nullptr, &size),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().GetPropertyDataSize(driverRef(), 2, 0, &addr, 0, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().GetPropertyData(driverRef(), 2, 0, nullptr, 0, nullptr, 4, &size, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().GetPropertyData(driverRef(), 2, 0, &addr, 0, nullptr, 4, nullptr, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().GetPropertyData(driverRef(), 2, 0, &addr, 0, nullptr, 4, &size, nullptr),
            kAudioHardwareIllegalOperationError);
  const auto vol = address(kAudioLevelControlPropertyScalarValue);
  const Float32 half = 0.5f;
  EXPECT_EQ(table().SetPropertyData(driverRef(), 5, 0, nullptr, 0, nullptr, 4, &half),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().SetPropertyData(driverRef(), 5, 0, &vol, 0, nullptr, 4, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(gInputVolumeScalar, 1.0f);
}

// Sets the property and returns the status; the state checks follow per case.
OSStatus setProperty(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 size, const void* data) {
  const auto addr = address(selector);
  return table().SetPropertyData(driverRef(), object, 0, &addr, 0, nullptr, size, data);
}

TEST_F(DriverTest, SettingVolumeClampsAndConvertsDecibels) {
  struct VolumeCase {
    AudioObjectPropertySelector selector;
    Float32 value;
    OSStatus status;
    Float32 scalarAfter;  // starting from 1.0
  };
  const Float32 nan = std::numeric_limits<Float32>::quiet_NaN();
  // Decibels map in a straight line from -60..0 to 0..1, so -30 gives (-30 + 60) / 60 = 0.5.
  // Values outside are clamped: -90 gives 0 and 10 gives 1. NaN has no place in that range and is
  // refused, which leaves the volume at 1.
  const VolumeCase cases[] = {
      {'lcdv', -30.0f, 0, 0.5f},
      {'lcdv', -90.0f, 0, 0.0f},
      {'lcdv', 10.0f, 0, 1.0f},
      {'lcdv', -60.0f, 0, 0.0f},
      {'lcsv', 1.5f, 0, 1.0f},
      {'lcsv', -0.5f, 0, 0.0f},
      {'lcsv', 0.25f, 0, 0.25f},
      {'lcsv', nan, kAudioHardwareIllegalOperationError, 1.0f},
      {'lcdv', nan, kAudioHardwareIllegalOperationError, 1.0f},
      {'lcdr', 0.0f, 0, 1.0f},  // other selectors on the volume succeed and change nothing
      {'bcls', 0.0f, 0, 1.0f},
  };
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(fourCC(c.selector) + " " + std::to_string(c.value));
    // Set back for each case, because a case that must change nothing is only visible against a
    // known value.
    gInputVolumeScalar = 1.0f;
    EXPECT_EQ(setProperty(5, c.selector, 4, &c.value), c.status);
    EXPECT_FLOAT_EQ(gInputVolumeScalar, c.scalarAfter);
  }
  gInputVolumeScalar = 0.25f;
  Float32 db = 0;
  UInt32 size = 0;
  const auto lcdv = address(kAudioLevelControlPropertyDecibelValue);
  table().GetPropertyData(driverRef(), 5, 0, &lcdv, 0, nullptr, 4, &size, &db);
  // The same line read the other way: 0.25 * 60 - 60 = -45.
  EXPECT_FLOAT_EQ(db, -45.0f);

  const Float64 wide = 0.5;
  // The size must match a Float32. On a little-endian machine the first 4 bytes of the Float64 0.5
  // are 0, and taking them as a Float32 would set the volume to 0.
  EXPECT_EQ(setProperty(5, 'lcsv', 8, &wide), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(gInputVolumeScalar, 0.25f);
}

TEST_F(DriverTest, ConversionPropertiesConvertInPlace) {
  struct ConversionCase {
    AudioObjectPropertySelector selector;
    Float32 in;
    Float32 out;
  };
  // lcsd goes from scalar to decibels and lcds back. Inputs out of range give the nearest end: a
  // scalar of 2 gives 0 dB like 1 does, and 10 dB gives 1 like 0 dB does.
  const ConversionCase cases[] = {
      {'lcsd', 0.25f, -45.0f}, {'lcsd', 1.0f, 0.0f},   {'lcsd', 0.0f, -60.0f}, {'lcsd', 2.0f, 0.0f},
      {'lcsd', -1.0f, -60.0f}, {'lcds', 10.0f, 1.0f},  {'lcds', -30.0f, 0.5f}, {'lcds', -90.0f, 0.0f},
      {'lcds', 0.0f, 1.0f},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(fourCC(c.selector) + " " + std::to_string(c.in));
    const auto addr = address(c.selector);
    // Input and output share this variable: the driver reads the value to convert from the buffer
    // and writes the result over it.
    Float32 value = c.in;
    UInt32 size = 0;
    EXPECT_EQ(table().GetPropertyData(driverRef(), 5, 0, &addr, 0, nullptr, 4, &size, &value), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_FLOAT_EQ(value, c.out);
  }
  EXPECT_EQ(gInputVolumeScalar, 1.0f);  // conversions leave the control alone
}

TEST_F(DriverTest, SettingMuteStoresABoolean) {
  const UInt32 seven = 7, zero = 0;
  EXPECT_EQ(setProperty(6, 'bcvl', 4, &seven), 0);
  EXPECT_EQ(gInputMute, 1u);
  UInt32 readBack = 0, size = 0;
  const auto bcvl = address(kAudioBooleanControlPropertyValue);
  table().GetPropertyData(driverRef(), 6, 0, &bcvl, 0, nullptr, 4, &size, &readBack);
  EXPECT_EQ(readBack, 1u);

  EXPECT_EQ(setProperty(6, 'bcvl', 2, &zero), kAudioHardwareUnsupportedOperationError);
  // Unlike the volume control, which takes 'lcdr' with status 0 and does nothing, mute refuses a
  // selector it does not store.
  EXPECT_EQ(setProperty(6, 'lcsv', 4, &zero), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(gInputMute, 1u);
  EXPECT_EQ(setProperty(6, 'bcvl', 4, &zero), 0);
  EXPECT_EQ(gInputMute, 0u);
}

TEST_F(DriverTest, SettingAnythingElseIsUnsupportedAndChangesNothing) {
  const Float64 rate = 44100.0;
  const UInt32 one = 1;
  struct RefusedCase {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    UInt32 size;
    const void* data;
    OSStatus status;
  };
  // None of these equals 44100 or 48000; 44100.5 shows that a rate is not rounded to a near one,
  // and NaN that it is caught too.
  const Float64 badRates[] = {0.0, 44100.5, 96000.0, -48000.0, std::numeric_limits<Float64>::quiet_NaN()};
  // For the rate the size is checked before the value: 16 bytes beginning with the bad rate 0.0
  // give the size error, not the one for a bad rate.
  std::vector<RefusedCase> cases = {
      {2, 'nsrt', 4, &rate, kAudioHardwareBadPropertySizeError},
      {2, 'nsrt', 16, &badRates, kAudioHardwareBadPropertySizeError},
      {2, 'lnam', 4, &one, kAudioHardwareUnsupportedOperationError},
      {2, 'goin', 4, &one, kAudioHardwareUnsupportedOperationError},
      {1, 'nsrt', 8, &rate, kAudioHardwareUnsupportedOperationError},
      {3, 'sfmt', 4, &one, kAudioHardwareUnsupportedOperationError},
      {4, 'sfmt', 4, &one, kAudioHardwareUnsupportedOperationError},
      {7, 'bcvl', 4, &one, kAudioHardwareUnsupportedOperationError},
      {0, 'lcsv', 4, &one, kAudioHardwareUnsupportedOperationError},
  };
  // Iterates by reference, so &bad points into badRates, which lives until the test ends. A copy
  // in the loop variable would leave dangling pointers in cases.
  for (const Float64& bad : badRates) cases.push_back({2, 'nsrt', 8, &bad, kAudioHardwareIllegalOperationError});
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.object) + " '" + fourCC(c.selector) + "'");
    EXPECT_EQ(setProperty(c.object, c.selector, c.size, c.data), c.status);
  }
  // A refused rate must be turned down before the host is asked.
  EXPECT_EQ(gRecordingHost.requests, 0);
  EXPECT_EQ(gSampleRate, 48000.0);
  EXPECT_EQ(gInputMute, 0u);
  EXPECT_EQ(gInputVolumeScalar, 1.0f);
}

TEST_F(DriverTest, RunningFollowsIOClientsAndFormatsFollowTheRate) {
  const auto goin = address(kAudioDevicePropertyDeviceIsRunning);
  UInt32 running = 7, size = 0;
  table().StartIO(driverRef(), kDeviceObjectID, 1);
  table().GetPropertyData(driverRef(), 2, 0, &goin, 0, nullptr, 4, &size, &running);
  EXPECT_EQ(running, 1u);
  table().StopIO(driverRef(), kDeviceObjectID, 1);
  table().GetPropertyData(driverRef(), 2, 0, &goin, 0, nullptr, 4, &size, &running);
  EXPECT_EQ(running, 0u);

  table().PerformDeviceConfigurationChange(driverRef(), kDeviceObjectID, 44100, nullptr);
  // Both streams follow the device's rate, while a frame stays at 2 channels of 4 bytes, 8 in all.
  for (AudioObjectID stream : {kInputStreamObjectID, kOutputStreamObjectID}) {
    for (AudioObjectPropertySelector selector : {'sfmt', 'pft '}) {
      const auto addr = address(selector);
      AudioStreamBasicDescription format{};
      table().GetPropertyData(driverRef(), stream, 0, &addr, 0, nullptr, sizeof(format), &size, &format);
      EXPECT_EQ(format.mSampleRate, 44100.0);
      EXPECT_EQ(format.mBytesPerFrame, 8u);
    }
  }
}

}  // namespace
}  // namespace drivertest
