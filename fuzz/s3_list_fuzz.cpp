// A ListObjectsV2 page and an S3 error body, as a server or anything between sends them: the
// parse either succeeds or throws Error, and a truncated page always carries its token.
#include "fuzz_util.h"
#include "storage/s3_protocol.h"

using namespace norvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  storage::ListPage page;
  if (!fuzz::refused([&] { page = storage::parse_list_page(text); })) {
    FUZZ_REQUIRE(!page.truncated || !page.next_token.empty());
  }
  storage::s3_error_text("GET", "s3://b/k", 403, text);  // never throws
  return 0;
}
