// The table fills compiled for AVX-512 (see fills.h).
#include "quantizer/scan/fills.h"

namespace norvex::quantizer::scan {

TableFills table_fills_avx512() { return table_fills(); }

}  // namespace norvex::quantizer::scan
