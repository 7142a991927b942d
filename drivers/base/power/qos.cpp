// Per-device quality-of-service constraints. No interface adds a
// constraint to a device in this system yet, so no device has a live set
// and every aggregate reads 0.
#include <varno/pm_qos.h>

extern "C" s32 __dev_pm_qos_read_value(struct device *) { return 0; }
