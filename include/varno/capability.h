// Capabilities: the privileges a task may hold.
#pragma once

// May set the system clocks.
constexpr int CAP_SYS_TIME = 25;

extern "C" {
// Whether the current task holds the capability.
bool capable(int cap);
}
