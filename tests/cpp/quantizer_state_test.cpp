/*
 * Saves a product quantizer's encoded state to a working directory and to a storage backend, then
 * loads it back and compares bytes with encode(). Loading reads the local quantizer.bin first. If
 * that file is missing, it takes the backend copy and rewrites the local file from it. If neither
 * exists, it reports an error. A damage sweep feeds cut and bit-flipped encodings to decode, which
 * must either yield an encodable quantizer or throw Error.
 */
#include "storage/quantizer_state.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/file_util.h"
#include "storage/backend.h"
#include "test_util.h"

namespace norvex::storage {
namespace {

using norvex::testing::error_of;
using norvex::testing::TempDir;
using quantizer::ProdQuantizer;

TEST(QuantizerState, SavedLocallyAndInTheBackend) {
  TempDir tmp;
  auto backend = StorageBackend::from_uri(tmp.file("remote"));
  const ProdQuantizer q = ProdQuantizer::create(20, 4, 7, false);
  save_quantizer_state(q, tmp.path(), *backend);
  EXPECT_EQ(read_file(tmp.file("quantizer.bin")), q.encode());
  EXPECT_EQ(read_file(tmp.file("remote/quantizer.bin")), q.encode());
  // The local copy goes through a temporary file that must be gone once the save returns.
  EXPECT_FALSE(path_exists(tmp.file("quantizer.bin.tmp")));
  EXPECT_EQ(load_quantizer_state(tmp.path(), *backend).encode(), q.encode());
}

TEST(QuantizerState, MissingLocalFileIsRestoredFromTheBackend) {
  TempDir tmp;
  auto backend = StorageBackend::from_uri(tmp.file("remote"));
  const ProdQuantizer q = ProdQuantizer::create(20, 3, 9, true);
  save_quantizer_state(q, tmp.path(), *backend);
  remove_file(tmp.file("quantizer.bin"));
  EXPECT_EQ(load_quantizer_state(tmp.path(), *backend).encode(), q.encode());
  EXPECT_EQ(read_file(tmp.file("quantizer.bin")), q.encode());
}

TEST(QuantizerState, NotFoundAnywhere) {
  TempDir tmp;
  auto backend = StorageBackend::from_uri(tmp.file("remote"));
  EXPECT_EQ(error_of([&] { load_quantizer_state(tmp.path(), *backend); }),
            "Quantizer state not found");
  // A failed load creates no local file.
  EXPECT_FALSE(path_exists(tmp.file("quantizer.bin")));
}

TEST(QuantizerState, TruncatedLocalFileFailsToDecode) {
  TempDir tmp;
  auto backend = StorageBackend::from_uri(tmp.file("remote"));
  save_quantizer_state(ProdQuantizer::create(20, 4, 7, false), tmp.path(), *backend);
  Bytes data = read_file(tmp.file("quantizer.bin"));
  data.resize(data.size() / 2);
  write_file(tmp.file("quantizer.bin"), data);
  // A damaged local file is not replaced by the good backend copy; the decode error propagates.
  EXPECT_THROW(load_quantizer_state(tmp.path(), *backend), DecodeError);
}

TEST(QuantizerState, DamagedFilesDecodeOrFailCleanly) {
  // Every prefix and single-byte corruption of a small record; a dense sample of a larger one.
  struct Case {
    std::uint64_t d, b;
    std::size_t stride;
  };
  for (const Case c : {Case{5, 3, 1}, Case{100, 5, 7}}) {
    const Bytes good = ProdQuantizer::create(c.d, c.b, 11, false).encode();
    auto attempt = [](const Bytes& data) {
      try {
        const ProdQuantizer q = ProdQuantizer::decode(data);
        // Re-encoding whatever decode accepted checks that the object is usable; any exception
        // other than Error, or a crash, fails the test.
        q.encode();
      } catch (const Error&) {
      }
    };
    for (std::size_t cut = 0; cut < good.size(); cut += c.stride) {
      attempt(Bytes(good.begin(), good.begin() + cut));
    }
    for (std::size_t i = 0; i < good.size(); i += c.stride) {
      for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes bad = good;
        // Mask 0x01 flips the lowest bit, 0x80 the highest, and 0xFF inverts the whole byte.
        bad[i] ^= mask;
        attempt(bad);
      }
    }
  }
}

}  // namespace
}  // namespace norvex::storage
