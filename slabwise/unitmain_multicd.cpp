// The multi-CD flow.
#include "slabwise/unitmain.h"

namespace slabwise {

void TFm_Main::bindMultiCdEvents() {}

}  // namespace slabwise
