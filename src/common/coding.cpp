/*
 * Implements the record coding. RecordWriter appends little-endian fields and u64 length prefixes
 * to its buffer. RecordReader consumes them through take(), which throws DecodeError when too few
 * bytes remain, and get_count and get_string add the count and UTF-8 checks. crc32 wraps zlib, and
 * append_varint writes the LEB128 form that read_varint in the header reads back.
 */
#include "common/coding.h"

#include <zlib.h>

namespace norvex {
namespace {

[[noreturn]] void eof() { throw DecodeError("failed to decode record: unexpected end of data"); }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is rejected.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // C0 80 decodes to code point 0, under 0x80 for two bytes, so this overlong form fails. ED A0
    // 80 gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, above the limit.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::uint32_t crc32(ByteView data, std::uint32_t crc) {
  // zlib takes uInt lengths; feed large buffers in pieces.
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  uLong c = crc;
  while (left > 0) {
    // Each step is capped at 2^30 so it fits uInt; a 3 GiB buffer goes to zlib in three steps.
    const std::size_t step = left > (1u << 30) ? (1u << 30) : left;
    c = ::crc32(c, p, static_cast<uInt>(step));
    p += step;
    left -= step;
  }
  return static_cast<std::uint32_t>(c);
}

void RecordWriter::put_string(std::string_view s) {
  put_len(s.size());
  put_raw(as_bytes(s));
}

void RecordWriter::put_bytes(ByteView b) {
  put_len(b.size());
  put_raw(b);
}

void RecordWriter::put_f32_seq(const std::vector<float>& v) {
  put_len(v.size());
  for (float x : v) put_f32(x);
}

void RecordWriter::put_u16_seq(const std::vector<std::uint16_t>& v) {
  put_len(v.size());
  for (std::uint16_t x : v) put_u16(x);
}

const std::uint8_t* RecordReader::take(std::size_t n) {
  // The check comes before pos_ moves, so a failed read leaves position() unchanged.
  if (n > remaining()) eof();
  const std::uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint8_t RecordReader::get_u8() { return *take(1); }
std::uint16_t RecordReader::get_u16() { return load_le<std::uint16_t>(take(2)); }
std::uint32_t RecordReader::get_u32() { return load_le<std::uint32_t>(take(4)); }
std::uint64_t RecordReader::get_u64() { return load_le<std::uint64_t>(take(8)); }
std::int32_t RecordReader::get_i32() { return load_le<std::int32_t>(take(4)); }
std::int64_t RecordReader::get_i64() { return load_le<std::int64_t>(take(8)); }
float RecordReader::get_f32() { return load_le<float>(take(4)); }
double RecordReader::get_f64() { return load_le<double>(take(8)); }

bool RecordReader::get_bool() {
  const std::uint8_t v = get_u8();
  if (v > 1) {
    throw DecodeError("failed to decode record: invalid bool value " + std::to_string(v) +
                      ", expected 0 or 1");
  }
  return v == 1;
}

std::uint64_t RecordReader::get_count(std::size_t min_elem_size) {
  const std::uint64_t count = get_u64();
  // Dividing remaining() avoids the overflow that count * min_elem_size could hit. With 10 bytes
  // left and 4-byte elements, 2 passes and 3 fails. A min_elem_size of 0 skips the check.
  if (min_elem_size > 0 && count > remaining() / min_elem_size) eof();
  return count;
}

std::string RecordReader::get_string() {
  const std::uint64_t len = get_count(1);
  // get_count(1) has already bounded len by remaining(), so the cast to size_t loses nothing and
  // take() succeeds.
  const std::uint8_t* p = take(static_cast<std::size_t>(len));
  std::string s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
  // Checked on the copy, and it throws before the string is returned.
  if (!is_valid_utf8(s)) throw DecodeError("failed to decode record: invalid UTF-8 in string");
  return s;
}

Bytes RecordReader::get_bytes() {
  const std::uint64_t len = get_count(1);
  const std::uint8_t* p = take(static_cast<std::size_t>(len));
  return Bytes(p, p + len);
}

std::vector<float> RecordReader::get_f32_seq() {
  const std::uint64_t count = get_count(4);
  std::vector<float> v(static_cast<std::size_t>(count));
  for (auto& x : v) x = get_f32();
  return v;
}

std::vector<std::uint16_t> RecordReader::get_u16_seq() {
  const std::uint64_t count = get_count(2);
  std::vector<std::uint16_t> v(static_cast<std::size_t>(count));
  for (auto& x : v) x = get_u16();
  return v;
}

ByteView RecordReader::get_raw(std::size_t n) { return {take(n), n}; }

void append_varint(Bytes& out, std::uint32_t value) {
  while (value >= 0x80) {
    // 300 (0x12C) becomes AC 02: the low seven bits 0x2C with the high bit set, then 300 >> 7 = 2
    // as the final byte.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace norvex
