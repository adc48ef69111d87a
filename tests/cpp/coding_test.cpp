/*
 * Checks the record codec: a RecordWriter appends typed fields to one byte buffer, and a
 * RecordReader built over those bytes must read them back in the same order, each get_ call
 * consuming exactly what the matching put_ wrote. The tests also pin the wire layout and the
 * DecodeError raised on short or malformed input. They cover the CRC-32 check value, including a
 * computation done in two pieces. They also check the varint helpers, which read from a position,
 * advance it and stay within an end bound.
 */
#include "common/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace norvex {
namespace {

// Writes one field of every kind and reads them back in order; a getter that consumed one byte too
// many or too few would misread every later field, and remaining() of 0 at the end shows nothing
// was left over.
TEST(Coding, RoundTripsEveryFieldType) {
  RecordWriter w;
  w.put_u8(7);
  w.put_u16(0xBEEF);
  w.put_u32(0xDEADBEEF);
  w.put_u64(0x0123456789ABCDEFull);
  w.put_i32(-5);
  w.put_i64(-1);
  w.put_f32(1.5f);
  w.put_f64(-2.25);
  w.put_bool(true);
  // "héllo" holds a two-byte UTF-8 character, so its byte length (6) differs from its character
  // count (5).
  w.put_string("héllo");
  w.put_bytes(Bytes{1, 2, 3});
  w.put_f32_seq({1.0f, -1.0f});
  w.put_u16_seq({9, 65535});

  RecordReader r(w.bytes());
  EXPECT_EQ(r.get_u8(), 7);
  EXPECT_EQ(r.get_u16(), 0xBEEF);
  EXPECT_EQ(r.get_u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.get_u64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(r.get_i32(), -5);
  EXPECT_EQ(r.get_i64(), -1);
  EXPECT_EQ(r.get_f32(), 1.5f);
  EXPECT_EQ(r.get_f64(), -2.25);
  EXPECT_TRUE(r.get_bool());
  EXPECT_EQ(r.get_string(), "héllo");
  EXPECT_EQ(r.get_bytes(), (Bytes{1, 2, 3}));
  EXPECT_EQ(r.get_f32_seq(), (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(r.get_u16_seq(), (std::vector<std::uint16_t>{9, 65535}));
  EXPECT_EQ(r.remaining(), 0u);
}

// Worked layout: the string's length 1 is written as eight little-endian bytes, then its single
// byte 'a', then the u32 1 as 1, 0, 0, 0, thirteen bytes in all.
TEST(Coding, LayoutIsLittleEndianWithU64Lengths) {
  RecordWriter w;
  w.put_string("a");
  w.put_u32(1);
  EXPECT_EQ(w.bytes(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 'a', 1, 0, 0, 0}));
}

// Each case is read by the getter its field selects, from bytes that cannot hold a valid value: a
// bool byte of 2 or none at all, a u64 with three of its eight bytes, a string claiming 5 bytes
// with one left, a byte count of 2^64 - 1, a float count of 2^62 (last length byte 0x40) whose
// byte size 4 × 2^62 wraps to 0 in 64 bits, and three byte runs that are not valid UTF-8.
TEST(Coding, MalformedInputIsADecodeError) {
  struct Case {
    const char* name;
    Bytes data;
    int field;  // 0 bool, 1 string, 2 bytes, 3 u64, 4 f32 sequence
  };
  const Case cases[] = {
      {"BadBool", {2}, 0},
      {"EmptyBool", {}, 0},
      {"ShortU64", {1, 2, 3}, 3},
      {"StringLongerThanBuffer", {5, 0, 0, 0, 0, 0, 0, 0, 'a'}, 1},
      {"HugeByteCount", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 2},
      {"HugeFloatCount", {0, 0, 0, 0, 0, 0, 0, 0x40, 1, 2, 3, 4}, 4},
      {"InvalidUtf8", {2, 0, 0, 0, 0, 0, 0, 0, 0xC3, 0x28}, 1},
      {"Surrogate", {3, 0, 0, 0, 0, 0, 0, 0, 0xED, 0xA0, 0x80}, 1},
      {"Overlong", {2, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xAF}, 1},
  };
  for (const auto& c : cases) {
    RecordReader r(c.data);
    EXPECT_THROW(
        {
          switch (c.field) {
            case 0:
              r.get_bool();
              break;
            case 1:
              r.get_string();
              break;
            case 2:
              r.get_bytes();
              break;
            case 3:
              r.get_u64();
              break;
            default:
              r.get_f32_seq();
              break;
          }
        },
        DecodeError)
        << c.name;
  }
}

TEST(Coding, Crc32MatchesTheStandardCheckValue) {
  // The second call passes the CRC of "12345" as the starting value, so continuing over "6789"
  // must give the same standard check value as one pass over all nine bytes.
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(as_bytes("6789"), crc32(as_bytes("12345"))), 0xCBF43926u);
}

// Seven bits a byte, low group first, the high bit on every byte but the last; decoding the
// encoded bytes returns the value and consumes exactly them, and skipping consumes the same.
TEST(Coding, VarintBytesAndRoundTrip) {
  struct Case {
    std::uint32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {200, {0xC8, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Case& c : cases) {
    Bytes out{0xAA};  // appends after what is there
    append_varint(out, c.value);
    // Worked case 200: its low seven bits 0x48 gain the high bit to make 0xC8, and the remaining 1
    // goes into a final byte 0x01.
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes) << c.value;

    out.push_back(0x05);  // the next varint is not read
    std::uint64_t pos = 1;
    EXPECT_EQ(read_varint(out.data(), out.size(), pos), c.value) << c.value;
    EXPECT_EQ(pos, 1 + c.bytes.size()) << c.value;
    pos = 1;
    skip_varint(out.data(), out.size(), pos);
    EXPECT_EQ(pos, 1 + c.bytes.size()) << c.value;
  }
}

// Decoders check what they read, so a damaged varint decodes to something without reading
// outside [pos, end).
TEST(Coding, DamagedVarintsStayInsideTheirBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t end;
    std::uint64_t value;
  };
  // Eleven 0xFF bytes carry 77 bits of ones; only the low 64 fit, so the expected value is all
  // ones.
  const Bytes eleven(11, 0xFF);
  const Case cases[] = {
      {"cut short by end keeps the bits read", {0x81, 0x82, 0x03}, 2, 0x101},
      {"continuation on the last byte", {0xFF, 0xFF}, 2, 0x3FFF},
      {"bits beyond 64 dropped", eleven, 11, ~std::uint64_t{0}},
  };
  for (const Case& c : cases) {
    std::uint64_t pos = 0;
    // In the first case, end 2 stops the read after 0x81 and 0x82 even though the continuation bit
    // is set: 0x01 + (0x02 << 7) = 0x101, and pos lands on end rather than past it.
    EXPECT_EQ(read_varint(c.bytes.data(), c.end, pos), c.value) << c.name;
    EXPECT_EQ(pos, c.end) << c.name;
    pos = 0;
    skip_varint(c.bytes.data(), c.end, pos);
    EXPECT_EQ(pos, c.end) << c.name;
  }
}

}  // namespace
}  // namespace norvex
