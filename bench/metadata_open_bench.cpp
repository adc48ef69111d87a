// Opening the metadata of a large database, step by step: mapping and decoding metadata.bin,
// then building the in-memory metadata indexes. Writes `n` entries of the form
// {"g": i % 100, "year": 1990 + i % 35} to a temporary file first. Build with
// -DNORVEX_BUILD_BENCH=ON and run ./metadata_open_bench [n] [rounds] (pin it with taskset to
// measure one CPU).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench_clock.h"
#include "common/mapped_file.h"
#include "storage/metadata.h"

using norvex::bench::ms_since;
using norvex::storage::MetadataIndex;
using norvex::storage::MetadataStore;
using norvex::storage::VectorMetadata;

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("metadata-open-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "metadata.bin").string();
  {
    MetadataStore store = MetadataStore::open(path);
    for (long i = 0; i < n; ++i) {
      VectorMetadata m;
      m.properties["g"] = i % 100;
      m.properties["year"] = 1990 + i % 35;
      store.put(static_cast<std::uint32_t>(i), std::move(m));
    }
    store.flush();
  }
  std::printf("%ld entries, %d rounds (ms)\n", n, rounds);
  std::printf("%10s %10s %10s %10s\n", "map", "decode", "index", "open");
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    const norvex::MappedFile file = norvex::MappedFile::map_read_only(path);
    const double map_ms = ms_since(t);
    const MetadataStore::Entries entries =
        MetadataStore::decode(path, norvex::ByteView(file.data(), file.size()));
    const double decode_ms = ms_since(t);
    const MetadataIndex index = MetadataIndex::build(entries);
    const double index_ms = ms_since(t);
    const MetadataStore store = MetadataStore::open(path);
    const double open_ms = ms_since(t);
    std::printf("%10.1f %10.1f %10.1f %10.1f\n", map_ms, decode_ms, index_ms, open_ms);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
