// The update key this build of `quarnel` takes offers signed by: the build setting
// QUARNEL_UPDATE_KEY (empty by default: the build takes no updates).
#include "app/program.h"

namespace quarnel::app {

const char* BuiltInUpdateKey() { return QUARNEL_UPDATE_KEY; }

}  // namespace quarnel::app
