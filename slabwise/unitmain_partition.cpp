// Placeholder until the re-partition flows land here; keeps the window building.
#include "slabwise/unitmain.h"

namespace slabwise {

void TFm_Main::bindPartitionEvents() {}

}  // namespace slabwise
