// The updater's one UTF-8 codec, which the pack-list reader and the file-system layer both use:
// strict decoding is exactly the inverse of encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/fs/utf8.h"

namespace {

using namespace packsync;

// What strict UTF-8 means, said the other way round: a sequence is one when it is the encoder's
// own output for a code point that is no surrogate.
bool is_encoding_of_its_value(const std::string& bytes, std::size_t len, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  std::string again;
  utf8::append(again, c);
  return again == bytes.substr(0, len);
}

// Every decoded sequence re-encodes to its own bytes, and every string whose start is some
// encoder output decodes: tried on the given strings.
void expect_strict(const std::string& bytes) {
  char32_t c = 0;
  const std::size_t n = utf8::decode(bytes, 0, c);
  if (n > 0) {
    ASSERT_TRUE(is_encoding_of_its_value(bytes, n, c)) << ::testing::PrintToString(bytes);
    return;
  }
  // not decoded: no prefix may be a strict sequence of the length its lead announces
  for (std::size_t len = 1; len <= bytes.size(); ++len) {
    std::string head = bytes.substr(0, len);
    char32_t v = static_cast<unsigned char>(head[0]);
    if (len > 1) {
      static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
      v &= lead_bits[len];
      for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(head[k]) & 0x3F);
    }
    if (v <= 0x10FFFF) {
      ASSERT_FALSE(is_encoding_of_its_value(head, len, v)) << ::testing::PrintToString(bytes);
    }
  }
}

TEST(utf8, every_code_point_comes_back_from_its_encoding) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    utf8::append(s, c);
    const std::size_t expected = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const auto code = static_cast<unsigned long>(c);
    ASSERT_EQ(s.size(), expected) << std::hex << code;
    char32_t back = 0;
    ASSERT_EQ(utf8::decode(s, 0, back), expected) << std::hex << code;
    ASSERT_EQ(static_cast<unsigned long>(back), code);
    ASSERT_EQ(utf8::sequence_length(s.data(), s.data() + s.size()), static_cast<int>(expected));
    // cut short, it is known to go on
    if (expected > 1) {
      ASSERT_EQ(utf8::sequence_length(s.data(), s.data() + s.size() - 1), -1) << std::hex << code;
    }
  }
}

TEST(utf8, decodes_exactly_the_encoders_forms) {
  // every string of one, two and three bytes
  for (unsigned a = 0; a < 256; ++a) {
    expect_strict(std::string(1, static_cast<char>(a)));
    for (unsigned b = 0; b < 256; ++b) {
      expect_strict({static_cast<char>(a), static_cast<char>(b)});
      if (a >= 0xE0)
        for (unsigned c = 0; c < 256; ++c) expect_strict({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    }
  }
  // four bytes: every lead and second byte, the edges of the continuation range after them
  for (unsigned a = 0xF0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned c : {0x7Fu, 0x80u, 0xBFu, 0xC0u})
        for (unsigned d : {0x7Fu, 0x80u, 0xBFu, 0xC0u})
          expect_strict({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
}

TEST(utf8, sequence_length_tells_a_broken_sequence_from_one_cut_off) {
  struct row {
    std::string bytes;
    int length;
  };
  const std::vector<row> rows = {
      {"A", 1}, {"\x7F", 1}, {"\xC3\xA9", 2}, {"\xE2\x99\xAA", 3}, {"\xF0\x9F\x8E\xB5", 4},
      // cut off by the end: more may come
      {"\xC3", -1}, {"\xE2\x99", -1}, {"\xF0\x9F\x8E", -1}, {"\xF4", -1},
      // broken whatever follows
      {"\x80", 0}, {"\xBF", 0}, {"\xC0\xAF", 0}, {"\xC1\xBF", 0}, {"\xE0\x9F\xBF", 0}, {"\xED\xA0\x80", 0},
      {"\xF0\x8F\xBF\xBF", 0}, {"\xF4\x90\x80\x80", 0}, {"\xF5\x80\x80\x80", 0}, {"\xFF", 0}, {"\xC3(", 0},
      {"\xE2\x28\xA1", 0}, {"\xE2\x82(", 0},
      // the last of each length that is allowed
      {"\xDF\xBF", 2}, {"\xED\x9F\xBF", 3}, {"\xEF\xBF\xBF", 3}, {"\xF4\x8F\xBF\xBF", 4},
  };
  for (const row& r : rows)
    EXPECT_EQ(utf8::sequence_length(r.bytes.data(), r.bytes.data() + r.bytes.size()), r.length)
        << ::testing::PrintToString(r.bytes);
}

TEST(utf8, a_text_is_valid_only_when_every_sequence_is_whole_and_strict) {
  EXPECT_TRUE(utf8::valid(""));
  EXPECT_TRUE(utf8::valid("C:\\Users\\J\xC3\xBCrgen\\Documents\\VIP Mud \xE2\x99\xAA"));
  EXPECT_FALSE(utf8::valid("C:\\Users\\J\xFCrgen"));  // the same name in Windows-1252
  EXPECT_FALSE(utf8::valid("caf\xC3"));              // cut off at the end
  EXPECT_FALSE(utf8::valid("\xED\xA0\x80"));         // a surrogate
  EXPECT_FALSE(utf8::valid("\xC0\x80"));             // an overlong NUL
  EXPECT_TRUE(utf8::valid(std::string("a\0b", 3)));  // NUL is a character like any other here
}

TEST(utf8, decode_reads_at_any_offset_and_leaves_the_value_alone_on_failure) {
  const std::string s = "a\xC3\xA9\xFF\xF0\x9F\x8E\xB5";
  char32_t c = U'?';
  EXPECT_EQ(utf8::decode(s, 1, c), 2u);
  EXPECT_EQ(static_cast<unsigned long>(c), 0xE9u);
  c = U'?';
  EXPECT_EQ(utf8::decode(s, 3, c), 0u);
  EXPECT_EQ(static_cast<unsigned long>(c), static_cast<unsigned long>(U'?'));
  EXPECT_EQ(utf8::decode(s, 4, c), 4u);
  EXPECT_EQ(static_cast<unsigned long>(c), 0x1F3B5u);
  EXPECT_EQ(utf8::decode(s, 2, c), 0u);  // a continuation byte is no start
}

}  // namespace
