/*
 * Loads and saves the product quantizer's encoded state as quantizer.bin, kept both in the local
 * working directory and mirrored in the storage backend. Loading prefers the local file. Without
 * one, it fetches the backend copy, decodes it, and only then writes it locally.
 */
#include "storage/quantizer_state.h"

#include "common/coding.h"
#include "common/error.h"
#include "common/file_util.h"
#include "storage/backend.h"

namespace norvex::storage {
namespace {

constexpr const char* kFileName = "quantizer.bin";

}  // namespace

namespace {

quantizer::ProdQuantizer decode_file(ByteView data, const std::string& path) {
  try {
    return quantizer::ProdQuantizer::decode(data);
  } catch (const DecodeError& e) {
    // Keeps the DecodeError type and adds the local path to the message, even when the bytes came
    // from the backend.
    throw DecodeError(naming_file(e.what(), path));
  }
}

}  // namespace

quantizer::ProdQuantizer load_quantizer_state(const std::string& local_dir,
                                              StorageBackend& backend) {
  const std::string path = join_path(local_dir, kFileName);
  if (path_exists(path)) return decode_file(read_file(path), path);
  Bytes data;
  try {
    data = backend.read(kFileName);
  } catch (const Error&) {
    // Every backend read failure, whatever its cause, is reported with this one message.
    throw Error("Quantizer state not found");
  }
  // Only a complete record is put back locally.
  quantizer::ProdQuantizer q = decode_file(data, path);
  write_file_atomic(path, data);
  return q;
}

void save_quantizer_state(const quantizer::ProdQuantizer& quantizer, const std::string& local_dir,
                          StorageBackend& backend) {
  const std::string path = join_path(local_dir, kFileName);
  const Bytes data = quantizer.encode();
  write_file_atomic(path, data);
  backend.mirror(kFileName, path, data);
}

}  // namespace norvex::storage
