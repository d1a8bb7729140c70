// The update key of `quarnel` as the end-to-end tests build it: the tests' own, so that the
// program takes the offers these tests sign.
#include "app/program.h"
#include "support/update_key.h"

namespace quarnel::app {

const char* BuiltInUpdateKey() { return quarnel::testing::kTestUpdateKey; }

}  // namespace quarnel::app
