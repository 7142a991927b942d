// Pin-control consumers: a device's handle, its named states ("default",
// "sleep", "idle" and any other the maps give) and their selection, and the
// GPIO library's calls that tie GPIO numbers to pin controllers. This
// system has no multiplexing or configuration engine: selecting a state
// does the bookkeeping and changes nothing in hardware.
#pragma once

#include <varno/types.h>

struct device;
struct pinctrl;
struct pinctrl_state;

// The pins of a device, bound by the device core before its driver probes
// and released with the driver's device resources. States that no map
// names are error pointers.
struct dev_pin_info {
	struct pinctrl *p;
	struct pinctrl_state *default_state;
	struct pinctrl_state *sleep_state;
	struct pinctrl_state *idle_state;
};

inline constexpr const char PINCTRL_STATE_DEFAULT[] = "default";
inline constexpr const char PINCTRL_STATE_SLEEP[] = "sleep";
inline constexpr const char PINCTRL_STATE_IDLE[] = "idle";

extern "C" {
// Handles are shared: a second get of one device's handle takes a
// reference on the first. Error pointers: -EINVAL (no device), -ENOMEM,
// -EPROBE_DEFER (a map names a controller not registered yet), -ENODEV,
// -EINVAL (a malformed map entry).
struct pinctrl *pinctrl_get(struct device *dev);
void pinctrl_put(struct pinctrl *p);
struct pinctrl *devm_pinctrl_get(struct device *dev);
void devm_pinctrl_put(struct pinctrl *p);
// The named state, or ERR_PTR(-ENODEV) (an empty state once dummies are
// provided).
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name);
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state);
// 0 for a device without pin information or without the state.
int pinctrl_pm_select_default_state(struct device *dev);
int pinctrl_pm_select_sleep_state(struct device *dev);
int pinctrl_pm_select_idle_state(struct device *dev);

// GPIO numbers through the controllers' GPIO ranges; -EPROBE_DEFER while no
// range covers the number.
int pinctrl_request_gpio(unsigned gpio);
void pinctrl_free_gpio(unsigned gpio);
int pinctrl_gpio_direction_input(unsigned gpio);
int pinctrl_gpio_direction_output(unsigned gpio);
}
