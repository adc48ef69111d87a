// The commit object of a published generation (storage/remote_store.h): what decodes is
// encoded again and reads back equal, and names only plain database file names.
#include "fuzz_util.h"
#include "storage/remote_store.h"

using namespace norvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  storage::RemoteCommit c;
  if (fuzz::refused([&] { c = storage::RemoteCommit::decode(fuzz::text_of(data, size)); })) {
    return 0;
  }
  const storage::RemoteCommit back = storage::RemoteCommit::decode(c.encode());
  FUZZ_REQUIRE(back.generation == c.generation && back.writer == c.writer &&
               back.files.size() == c.files.size());
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    FUZZ_REQUIRE(back.files[i].name == c.files[i].name && back.files[i].key == c.files[i].key &&
                 back.files[i].size == c.files[i].size && back.files[i].crc32 == c.files[i].crc32);
    FUZZ_REQUIRE(c.files[i].name.find('/') == std::string::npos);
  }
  return 0;
}
