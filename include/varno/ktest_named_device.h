// Fixture of the in-kernel tests that need a device known by its name
// only (a consumer of maps or lookup tables, a controller's device): never
// added, with a release of its own, and with whatever managed resources a
// test left on it released when it goes.
#pragma once

#include <varno/device.h>
#include <varno/devres.h>

struct KtestNamedDevice {
	struct device dev = {};
	explicit KtestNamedDevice(const char *name)
	{
		device_initialize(&dev);
		dev.release = [](struct device *) {};
		dev_set_name(&dev, "%s", name);
	}
	~KtestNamedDevice()
	{
		devres_release_all(&dev);
		put_device(&dev);
	}
	KtestNamedDevice(const KtestNamedDevice &) = delete;
	KtestNamedDevice &operator=(const KtestNamedDevice &) = delete;
	const char *name() const { return dev_name(&dev); }
};
