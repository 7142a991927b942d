// The device core's binding of a device's pins: before a driver probes,
// the device gets its pin-control handle and its "default", "sleep" and
// "idle" states, and "default" is selected. Both the handle and the record
// are device resources of the binding, so a failed probe or an unbind
// releases them with the driver's other resources.
#include "base.h"

#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/pinctrl/consumer.h>
#include <varno/printk.h>

namespace {

// Released after the handle (resources go newest first): the device no
// longer names a record about to be freed.
void release_pin_info(struct device *dev, void *) { dev->pins = nullptr; }

} // namespace

extern "C" int device_bind_pins(struct device *dev)
{
	auto *info = static_cast<struct dev_pin_info *>(
		devres_alloc(release_pin_info, sizeof(struct dev_pin_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	devres_add(dev, info);
	dev->pins = info;

	struct pinctrl *p = devm_pinctrl_get(dev);
	if (IS_ERR(p)) {
		const int ret = static_cast<int>(PTR_ERR(p));
		devres_release(dev, release_pin_info, nullptr, nullptr);
		// A controller a map names is not there yet: the probe waits for
		// it. Any other failure leaves the device without pin handling.
		if (ret == -EPROBE_DEFER)
			return ret;
		dev_dbg(dev, "no pinctrl handle\n");
		return 0;
	}
	info->p = p;
	info->default_state = pinctrl_lookup_state(p, PINCTRL_STATE_DEFAULT);
	info->sleep_state = pinctrl_lookup_state(p, PINCTRL_STATE_SLEEP);
	info->idle_state = pinctrl_lookup_state(p, PINCTRL_STATE_IDLE);
	if (IS_ERR(info->default_state))
		return 0; // no default state: nothing to select
	if (int ret = pinctrl_select_state(p, info->default_state); ret) {
		dev_dbg(dev, "failed to activate default pinctrl state\n");
		devm_pinctrl_put(p);
		devres_release(dev, release_pin_info, nullptr, nullptr);
		return ret == -EPROBE_DEFER ? ret : 0;
	}
	return 0;
}
