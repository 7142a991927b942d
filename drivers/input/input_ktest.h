// What the input core's in-kernel tests share.
#pragma once

#include <varno/errno.h>
#include <varno/input.h>

namespace input_ktest {

// A device registered for a scope (freed unregistered when registration
// fails), unregistered at its end or at release().
struct DeviceScope {
	struct input_dev *dev;
	int error;
	explicit DeviceScope(struct input_dev *d) : dev(d), error(d ? input_register_device(d) : -ENOMEM)
	{
		if (error && dev)
			input_free_device(dev);
	}
	~DeviceScope() { release(); }
	void release()
	{
		if (!error && dev)
			input_unregister_device(dev);
		dev = nullptr;
	}
};

} // namespace input_ktest
