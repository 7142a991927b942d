// The device core's binding of a device's pins: before a driver probes,
// the device gets its pin-control handle and selects its "default" state;
// "sleep" and "idle" are looked up for later. Both the handle and the
// record are device resources of the binding, so a failed probe or an
// unbind releases them with the driver's other resources. A device whose
// pins are not bound (no handle, no default state, a failed selection)
// has no record at all and probes normally, unless its controller is not
// there yet.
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

// Gives back what binding took so far and clears the record; the probe
// waits only for a controller that is not there yet.
int unbind_pins(struct device *dev, struct pinctrl *p, int error)
{
	if (!IS_ERR_OR_NULL(p))
		devm_pinctrl_put(p);
	devres_release(dev, release_pin_info, nullptr, nullptr);
	return error == -EPROBE_DEFER ? error : 0;
}

} // namespace

extern "C" int pinctrl_bind_pins(struct device *dev)
{
	auto *info = static_cast<struct dev_pin_info *>(
		devres_alloc(release_pin_info, sizeof(struct dev_pin_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	devres_add(dev, info);
	dev->pins = info;

	struct pinctrl *p = devm_pinctrl_get(dev);
	if (IS_ERR(p)) {
		dev_dbg(dev, "no pinctrl handle\n");
		return unbind_pins(dev, nullptr, static_cast<int>(PTR_ERR(p)));
	}
	info->p = p;
	info->default_state = pinctrl_lookup_state(p, PINCTRL_STATE_DEFAULT);
	if (IS_ERR(info->default_state)) {
		dev_dbg(dev, "no default pinctrl state\n");
		return unbind_pins(dev, p, 0);
	}
	if (int ret = pinctrl_select_state(p, info->default_state); ret) {
		dev_dbg(dev, "failed to activate default pinctrl state\n");
		return unbind_pins(dev, p, ret);
	}
	info->sleep_state = pinctrl_lookup_state(p, PINCTRL_STATE_SLEEP);
	if (IS_ERR(info->sleep_state))
		dev_dbg(dev, "no sleep pinctrl state\n");
	info->idle_state = pinctrl_lookup_state(p, PINCTRL_STATE_IDLE);
	if (IS_ERR(info->idle_state))
		dev_dbg(dev, "no idle pinctrl state\n");
	return 0;
}
