// What the trees, counters and RCU tests can observe of the code under
// test beyond its results.
#pragma once

#include <string>

namespace trees_host {

// Kernel messages and warning texts printed since the last reset_messages.
extern std::string messages;

void reset_messages();

} // namespace trees_host
