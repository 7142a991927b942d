// Pin-control mapping tables: board code says which consumer device uses
// which pin group or pin, of which controller, in which named state.
// Registered tables are copied (the strings they point to are not) and
// kept for ever, in registration order.
#pragma once

#include <varno/types.h>

enum pinctrl_map_type {
	PIN_MAP_TYPE_INVALID = 0,
	PIN_MAP_TYPE_DUMMY_STATE = 1,
	PIN_MAP_TYPE_MUX_GROUP = 2,
	PIN_MAP_TYPE_CONFIGS_PIN = 3,
	PIN_MAP_TYPE_CONFIGS_GROUP = 4,
};

struct pinctrl_map_mux {
	const char *group;
	const char *function;
};

struct pinctrl_map_configs {
	const char *group_or_pin;
	unsigned long *configs;
	unsigned num_configs;
};

// One entry of a mapping table.
struct pinctrl_map {
	const char *dev_name;	   // the consumer device
	const char *name;	   // the state
	enum pinctrl_map_type type;
	const char *ctrl_dev_name; // the controller device; unused for a dummy state
	union {
		struct pinctrl_map_mux mux;
		struct pinctrl_map_configs configs;
	} data;
};

extern "C" {
// 0, -EINVAL for the first malformed entry (nothing registered), -ENOMEM.
int pinctrl_register_mappings(const struct pinctrl_map *maps, unsigned num_maps);
// From now on a state no map names is looked up as an empty state.
void pinctrl_provide_dummies(void);
}
