// Limiting malloc to one arena for the whole process.
#include "base/memory.h"

#include <malloc.h>

namespace quarnel::base {

void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace quarnel::base
