#include "storage/code_record.h"

#include <cstring>

#include "common/error.h"

namespace norvex::storage {

void CodeRecordLayout::write(std::uint8_t* rec, ByteView mse, ByteView signs, float gamma,
                             float norm) const {
  NVX_CHECK(mse.size() == mse_bytes && signs.size() == sign_bytes, "code record part sizes");
  std::memcpy(rec, mse.data(), mse_bytes);
  std::memcpy(rec + mse_bytes, signs.data(), sign_bytes);
  store_le<float>(rec + gamma_offset(), gamma);
  store_le<float>(rec + norm_offset(), norm);
  rec[deleted_offset()] = 0;
}

}  // namespace norvex::storage
