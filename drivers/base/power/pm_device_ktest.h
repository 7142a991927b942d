// In-kernel test helpers of the power-management suites: device records
// the cases own, and a latency-tolerance callback that records its calls.
#pragma once

#include <varno/device.h>
#include <varno/string.h>
#include <varno/types.h>

namespace pm_ktest {

// The record is the case's own (static or on its stack): the last
// reference going frees nothing.
inline void release_nothing(struct device *) {}

// Sets dev up as the device model leaves a new device: initialized, named,
// with no parent, type or bus.
inline void init_device(struct device *dev, const char *name)
{
	memset(dev, 0, sizeof(*dev));
	device_initialize(dev);
	dev_set_name(dev, "%s", name);
	dev->release = release_nothing;
}

// How often the tolerance callback ran, and the value it was told last.
inline int tolerance_calls;
inline s32 tolerance_told;
inline void record_tolerance(struct device *, s32 value)
{
	tolerance_calls++;
	tolerance_told = value;
}

} // namespace pm_ktest
