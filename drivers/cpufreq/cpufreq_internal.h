// What the frequency-scaling core keeps to itself and shows its own tests.
#pragma once

#include <varno/cpufreq.h>

extern "C" {
// The governor a processor ran last, restored when it comes back; "" for
// none. Guarded by cpufreq_governor_mutex.
void cpufreq_remember_governor(unsigned int cpu, const char *name);
// Whether system suspend has stopped the governors.
bool cpufreq_core_suspended(void);
}
