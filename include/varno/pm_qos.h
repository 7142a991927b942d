// Per-device quality-of-service constraints, as the power-management core
// reads them.
#pragma once

#include <varno/types.h>

struct device;

extern "C" {
// The device's resume-latency aggregate; 0 when it has no constraints.
s32 __dev_pm_qos_read_value(struct device *dev);
}
