// Hardware monitors: sensor drivers register a device "hwmon<id>" of the
// class "hwmon" and hang their sensor files on it.
#pragma once

#include <varno/types.h>

struct device;
struct attribute_group;

extern "C" {
// Errors come back as error pointers. A name (optional) must be non-empty
// and hold none of '-', '*', ' ', tab or newline.
struct device *hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
						 const struct attribute_group **groups);
struct device *hwmon_device_register(struct device *dev);
void hwmon_device_unregister(struct device *dev);
// Unregistered when the parent's driver detaches.
struct device *devm_hwmon_device_register_with_groups(struct device *dev, const char *name, void *drvdata,
						      const struct attribute_group **groups);
// Releases the newest managed registration made under dev.
void devm_hwmon_device_unregister(struct device *dev);
}
