// The input method's commits: pieces within the byte cap that never split a
// character and together give back the text.
#include <gtest/gtest.h>

#include <string>

#include "InputMethod.h"

namespace {

using desktop::commitPieces;

// Runs commitPieces over a table of texts and caps, comparing the piece sizes and checking that
// the joined pieces equal the input.
TEST(CommitPiecesTest, PiecesStayWithinTheCapOnCharacterBoundaries) {
  const std::string emoji = "😀";  // 4 bytes
  const std::string han = "你";    // 3 bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t cap;
    std::vector<std::size_t> sizes;
  };
  // In the emoji case, 3998 + 4 bytes would pass 4000, so the first piece ends at 3998 and the
  // emoji and "b" form one of 5.
  const Case cases[] = {
      {"empty", "", 4000, {}},
      {"exactly the cap", std::string(4000, 'a'), 4000, {4000}},
      {"one byte over", std::string(4001, 'a'), 4000, {4000, 1}},
      {"a character across the cut moves whole", std::string(3999, 'a') + han, 4000, {3999, 3}},
      {"an emoji across the cut", std::string(3998, 'a') + emoji + "b", 4000, {3998, 5}},
      {"only wide characters", han + han + han, 7, {6, 3}},
      {"10 000 bytes", std::string(10000, 'x'), 4000, {4000, 4000, 2000}},
      {"a cap smaller than a character still holds one", emoji + emoji, 2, {4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> pieces = commitPieces(c.text, c.cap);
    std::string joined;
    std::vector<std::size_t> sizes;
    for (std::string_view p : pieces) {
      joined += p;
      sizes.push_back(p.size());
      ASSERT_FALSE(p.empty());
      // UTF-8 continuation bytes have the top bits 10, so masking with 0xc0 gives 0x80 only inside
      // a character.
      EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xc0, 0x80u) << "a piece starts inside a character";
    }
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(sizes, c.sizes);
  }
}

}  // namespace
