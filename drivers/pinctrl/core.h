// The pin-control core's own records: registered controllers with their
// pin descriptors, consumer handles with their states and settings, and
// registered mapping tables.
//
// Lock order: the handle-list mutex, then the map-list mutex, then the
// controller-list mutex, then a controller's mutex.
#pragma once

#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/pinctrl/consumer.h>
#include <varno/pinctrl/map.h>
#include <varno/pinctrl/pinctrl.h>
#include <varno/radix-tree.h>

struct dentry;

struct pinctrl_dev {
	struct list_head node; // in the controller list, under its mutex
	struct pinctrl_desc *desc;
	struct radix_tree_root pin_desc_tree; // pin number to pin_desc, under `mutex`
	struct list_head gpio_ranges;	      // of pinctrl_gpio_range, under `mutex`
	struct device *dev;
	struct module *owner;
	void *driver_data;
	// The controller's own handle and states (its hogs): error pointers
	// when it has none.
	struct pinctrl *p;
	struct pinctrl_state *hog_default;
	struct pinctrl_state *hog_sleep;
	struct mutex mutex;
	struct dentry *device_root; // its debugfs directory, or null
};

struct pin_desc {
	struct pinctrl_dev *pctldev;
	const char *name;
	bool dynamic_name; // the name was made here, and is freed with the descriptor
};

struct pinctrl_setting_mux {
	unsigned group;
	unsigned func;
};

struct pinctrl_setting_configs {
	unsigned group_or_pin;
	unsigned long *configs;
	unsigned num_configs;
};

struct pinctrl_setting {
	struct list_head node; // in its state's settings
	enum pinctrl_map_type type;
	// Cleared when the controller unregisters while the handle lives.
	struct pinctrl_dev *pctldev;
	const char *dev_name;
	union {
		struct pinctrl_setting_mux mux;
		struct pinctrl_setting_configs configs;
	} data;
};

struct pinctrl_state {
	struct list_head node; // in its handle's states, under the handle-list mutex
	const char *name;      // the map entry's (or the looking-up caller's) string
	struct list_head settings;
};

struct pinctrl {
	struct list_head node; // in the handle list, under its mutex
	struct device *dev;
	struct list_head states;
	struct pinctrl_state *state; // the selected one, or null
	struct list_head dt_maps;
	int users; // under the handle-list mutex
};

// One registered mapping table: a copy of the caller's entries.
struct pinctrl_maps {
	struct list_head node; // in the map list, under its mutex
	const struct pinctrl_map *maps;
	unsigned num_maps;
};

extern "C" {
// The number of the first pin of the controller's descriptor whose name
// is `name`, or -EINVAL.
int pinctrl_pin_number_by_name(struct pinctrl_dev *pctldev, const char *name);
// The selector of the controller's group named `pin_group`, or -EINVAL.
int pinctrl_get_group_selector(struct pinctrl_dev *pctldev, const char *pin_group);
// The name of a registered pin, or null.
const char *pin_get_name(struct pinctrl_dev *pctldev, unsigned pin);
}

// The names the debug files print for a map or setting type.
constexpr const char *pinctrl_map_type_name(enum pinctrl_map_type type)
{
	constexpr const char *names[] = {"INVALID", "DUMMY_STATE", "MUX_GROUP", "CONFIGS_PIN", "CONFIGS_GROUP"};
	const unsigned i = static_cast<unsigned>(type);
	return i < sizeof(names) / sizeof(names[0]) ? names[i] : "UNKNOWN";
}
