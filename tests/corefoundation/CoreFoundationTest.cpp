/*
 * Tests the Core Foundation calls behind CFSupport.h: text and its UTF-16 view, UUIDs, numbers,
 * collections and reference counts. Text mostly enters as UTF-8 and is read back through
 * cfStringToUtf8, so both directions are checked together. Most created objects are held by
 * CFOwned, while the collection and thread tests retain and release by hand because exact counts
 * are what they check.
 */
#include <CoreFoundation/CFSupport.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(CFString, LengthCountsUtf16UnitsAndTextRoundTrips) {
  struct Case {
    const char* utf8;
    // Expected UTF-16 units, not bytes: nine ASCII characters and five three-byte ones make 14,
    // and a single four-byte character makes 2, a surrogate pair.
    CFIndex length;
  } cases[] = {{"", 0}, {"abc", 3}, {"Ombrel - \xe8\x99\x9a\xe6\x8b\x9f\xe9\xba\xa6\xe5\x85\x8b\xe9\xa3\x8e", 14},
               {"\xf0\x9f\x8e\xa4", 2}};
  for (const Case& c : cases) {
    CFOwned<CFStringRef> str(CFStringCreateWithCString(nullptr, c.utf8, kCFStringEncodingUTF8));
    ASSERT_TRUE(str) << c.utf8;
    EXPECT_EQ(CFStringGetLength(str.get()), c.length) << c.utf8;
    EXPECT_EQ(cfStringToUtf8(str.get()), c.utf8);
  }
}

TEST(CFString, RejectsBytesThatAreNotUtf8) {
  // In order: a byte that never occurs in UTF-8, an overlong form of '/', an encoded surrogate
  // (U+D800), and a three-byte character cut after two bytes. The last shows that a valid start
  // does not rescue the string.
  const char* bad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "abc\xe8\x99"};
  for (const char* text : bad) {
    EXPECT_EQ(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8), nullptr) << text;
  }
}

TEST(CFString, GetCStringFailsWhenBufferTooSmall) {
  CFOwned<CFStringRef> str(cfStringFromUtf8("uid"));
  // Room for the three letters but not for the terminating NUL, so the call must fail; four bytes
  // are exactly enough.
  char small[3];
  EXPECT_FALSE(CFStringGetCString(str.get(), small, sizeof small, kCFStringEncodingUTF8));
  char exact[4];
  ASSERT_TRUE(CFStringGetCString(str.get(), exact, sizeof exact, kCFStringEncodingUTF8));
  EXPECT_STREQ(exact, "uid");
}

// Text with NUL characters keeps them, and ranges count UTF-16 units: a
// character outside the basic plane is two units and never split.
TEST(CFString, GetBytesTakesWholeCharactersOfTheRangeNulIncluded) {
  // The explicit length of 11 bytes is needed because construction from a plain literal would stop
  // at the first NUL.
  const std::string text("a\0\xe8\x99\x9a\xf0\x9f\x8e\xa4z\0", 11);  // a NUL 虚 🎤 z NUL: 7 units
  CFOwned<CFStringRef> str(cfStringFromUtf8(text));
  ASSERT_TRUE(str);
  EXPECT_EQ(CFStringGetLength(str.get()), 7);
  EXPECT_EQ(cfStringToUtf8(str.get()), text);
  struct Case {
    // The range is in UTF-16 units and room is in bytes; converted counts the units consumed, not
    // the bytes written.
    CFIndex location, length, room;
    CFIndex converted;
    std::string bytes;
  };
  // Units by index: a 0, NUL 1, 虚 2, 🎤 3 and 4, z 5, NUL 6. With room for 4 bytes, a and NUL take
  // two and the three-byte character no longer fits, so 2 units are converted. The range 6+2 ends
  // at 8, past the length of 7, and converts nothing, although unit 6 exists.
  const Case cases[] = {
      {0, 7, 64, 7, text},
      {1, 2, 64, 2, std::string("\0\xe8\x99\x9a", 4)},
      {3, 2, 64, 2, "\xf0\x9f\x8e\xa4"},
      {0, 7, 4, 2, std::string("a\0", 2)},  // 虚 does not fit: only whole characters
      {5, 2, 64, 2, std::string("z\0", 2)},
      {6, 2, 64, 0, ""},                     // beyond the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.location << "+" << c.length << " in " << c.room);
    std::string out(64, '#');
    // If the call left this unset, the cast below would turn -1 into a huge count and substr would
    // return all 64 characters, which match no case.
    CFIndex used = -1;
    EXPECT_EQ(CFStringGetBytes(str.get(), CFRangeMake(c.location, c.length), kCFStringEncodingUTF8, 0, false,
                               reinterpret_cast<UInt8*>(out.data()), c.room, &used),
              c.converted);
    EXPECT_EQ(out.substr(0, static_cast<size_t>(used)), c.bytes);
  }
}

TEST(CFString, ConstantsAreInternedAndImmortal) {
  CFStringRef a = CFSTR("com.orvaneworks.virtualmic");
  // Compares pointers: equal literals must yield the same object, not merely equal text.
  EXPECT_EQ(a, CFSTR("com.orvaneworks.virtualmic"));
  // Neither release is balanced by a retain. An ordinary object with one reference would be gone
  // after the first, yet the constant must stay readable.
  CFRelease(a);
  CFRelease(a);
  EXPECT_EQ(cfStringToUtf8(a), "com.orvaneworks.virtualmic");
  // A string built at run time still has to equal the constant by content.
  CFOwned<CFStringRef> copy(cfStringFromUtf8("com.orvaneworks.virtualmic"));
  EXPECT_TRUE(CFEqual(a, copy.get()));
  EXPECT_TRUE(CFStringHasPrefix(copy.get(), CFSTR("com.orvaneworks.")));
}

TEST(CFUUID, TextFormRoundTripsAndConstantsAreUnique) {
  CFUUIDRef plugInType = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                        0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  // The same sixteen bytes must give back the same pointer, so constant UUIDs can be compared by
  // address.
  EXPECT_EQ(plugInType, CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                       0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB));
  CFOwned<CFStringRef> text(CFUUIDCreateString(nullptr, plugInType));
  EXPECT_EQ(cfStringToUtf8(text.get()), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  CFOwned<CFUUIDRef> parsed(CFUUIDCreateFromString(nullptr, text.get()));
  EXPECT_TRUE(CFEqual(parsed.get(), plugInType));
  CFOwned<CFUUIDRef> fromBytes(CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(plugInType)));
  EXPECT_TRUE(CFEqual(fromBytes.get(), plugInType));

  CFOwned<CFUUIDRef> a(CFUUIDCreate(nullptr)), b(CFUUIDCreate(nullptr));
  EXPECT_FALSE(CFEqual(a.get(), b.get()));
  CFOwned<CFStringRef> random(CFUUIDCreateString(nullptr, a.get()));
  // Eight digits, a hyphen, four digits and another hyphen come before index 14, the first digit
  // of the third group, which holds the version.
  EXPECT_EQ(cfStringToUtf8(random.get())[14], '4');  // version 4
  EXPECT_EQ(CFUUIDCreateFromString(nullptr, CFSTR("not-a-uuid")), nullptr);
}

TEST(CFNumber, ConvertsAndReportsLoss) {
  int32_t pid = 4242;
  CFOwned<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &pid));
  int64_t wide = 0;
  EXPECT_TRUE(CFNumberGetValue(n.get(), kCFNumberSInt64Type, &wide));
  EXPECT_EQ(wide, 4242);
  int8_t narrow = 0;
  // 4242 does not fit in eight bits (at most 127), so the result must be false.
  EXPECT_FALSE(CFNumberGetValue(n.get(), kCFNumberSInt8Type, &narrow));
  double rate = 44100.5;
  CFOwned<CFNumberRef> r(CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate));
  int32_t truncated = 0;
  // A false result here means loss, not that nothing was stored: the fraction is dropped and 44100
  // is still written.
  EXPECT_FALSE(CFNumberGetValue(r.get(), kCFNumberSInt32Type, &truncated));
  EXPECT_EQ(truncated, 44100);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
}

TEST(CFCollections, RetainWhatTheyHoldAndReleaseItOnce) {
  CFStringRef key = cfStringFromUtf8("uid");
  CFStringRef value = cfStringFromUtf8("com.orvaneworks.tap.1");
  CFMutableDictionaryRef dict =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dict, key, value);
  // One reference from creation and one held by the dictionary.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  CFStringRef replacement = cfStringFromUtf8("other");
  // This key is a different object from the one stored, so replacement depends on the key
  // callbacks comparing content. The old value loses the dictionary's reference and drops from 2
  // to 1.
  CFDictionarySetValue(dict, CFSTR("uid"), replacement);  // an equal key replaces
  EXPECT_EQ(CFDictionaryGetCount(dict), 1);
  EXPECT_EQ(CFGetRetainCount(value), 1);
  EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("uid")), replacement);

  const void* items[] = {dict, kCFBooleanTrue};
  CFArrayRef array = CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks);
  EXPECT_EQ(CFGetRetainCount(dict), 2);
  // The array's reference keeps the dictionary alive after this, so it can still be read from the
  // array.
  CFRelease(dict);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), dict);
  CFRelease(array);  // frees the dictionary, which releases key and replacement
  // Only the creation reference is left, which shows that the dictionary released its value
  // exactly once.
  EXPECT_EQ(CFGetRetainCount(replacement), 1);
  CFRelease(replacement);
  CFRelease(value);
  CFRelease(key);
}

TEST(CFObject, RetainCountIsThreadSafe) {
  CFStringRef str = cfStringFromUtf8("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread makes balanced pairs while the creation reference keeps the count above zero. A
    // lost update among the 40000 pairs would leave a final count other than 1 or free the string
    // early.
    threads.emplace_back([str] {
      for (int i = 0; i < 10000; ++i) {
        CFRetain(str);
        CFRelease(str);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CFGetRetainCount(str), 1);
  CFRelease(str);
}
