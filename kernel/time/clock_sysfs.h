// What the clock files under /sys/devices/system (clock_sysfs.cpp) read and
// write, kept by the clock source and clock event code.
#pragma once

#include <varno/types.h>

extern "C" {
// clocksource.cpp: override the choice of clock source by name, or drop
// one that is not in use.
ssize_t sysfs_override_clocksource(const char *buf, size_t count);
ssize_t sysfs_unbind_clocksource(const char *buf, size_t count);
// clockevents.cpp: a processor's tick device by name, and its unbinding.
ssize_t clockevents_show_current_device(int cpu, char *buf, size_t size);
ssize_t clockevents_store_unbind_device(int cpu, const char *buf, size_t count);
}
