// Pin controllers: a driver registers its pins, its pin groups (through
// `pinctrl_ops`) and GPIO ranges that say which GPIO numbers are which of
// its pins. The controller's own map entries (hogs) are selected at
// registration.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct device;
struct device_node;
struct gpio_chip;
struct module;
struct pinctrl_dev;
struct pinctrl_map;
struct seq_file;

struct pinctrl_pin_desc {
	unsigned number;
	const char *name; // may be null: the core names the pin "PIN<number>"
	void *drv_data;
};

struct pinctrl_ops {
	// Required.
	int (*get_groups_count)(struct pinctrl_dev *pctldev);
	// Required.
	const char *(*get_group_name)(struct pinctrl_dev *pctldev, unsigned selector);
	int (*get_group_pins)(struct pinctrl_dev *pctldev, unsigned selector, const unsigned **pins,
			      unsigned *num_pins);
	void (*pin_dbg_show)(struct pinctrl_dev *pctldev, struct seq_file *s, unsigned offset);
	// Device-tree map building; requires `dt_free_map`. This system has no
	// device tree, so the core never calls either.
	int (*dt_node_to_map)(struct pinctrl_dev *pctldev, struct device_node *np_config,
			      struct pinctrl_map **map, unsigned *num_maps);
	void (*dt_free_map)(struct pinctrl_dev *pctldev, struct pinctrl_map *map, unsigned num_maps);
};

struct pinctrl_desc {
	const char *name;
	const struct pinctrl_pin_desc *pins;
	unsigned int npins;
	const struct pinctrl_ops *pctlops;
	// Multiplexing and configuration tables: this system has no engine
	// for either, so the core only reports whether they are present.
	const void *pmxops;
	const void *confops;
	struct module *owner;
};

// GPIO numbers `base` to `base` + `npins` - 1 are the pins `pins`[i] when
// the array is given, else `pin_base` + i. Owned by whoever adds it, who
// removes it again before freeing it.
struct pinctrl_gpio_range {
	struct list_head node; // in the controller's ranges, under its mutex
	const char *name;
	unsigned int id;
	unsigned int base;
	unsigned int pin_base;
	const unsigned *pins;
	unsigned int npins;
	struct gpio_chip *gc;
};

extern "C" {
// Null without a descriptor, with incomplete operations, on a pin listed
// twice or out of memory.
struct pinctrl_dev *pinctrl_register(struct pinctrl_desc *pctldesc, struct device *dev, void *driver_data);
void pinctrl_unregister(struct pinctrl_dev *pctldev);
const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev);
const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev);
void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev);
bool pin_is_valid(struct pinctrl_dev *pctldev, int pin);
int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *pin_group, const unsigned **pins,
			   unsigned *num_pins);
int pinctrl_force_default(struct pinctrl_dev *pctldev);
int pinctrl_force_sleep(struct pinctrl_dev *pctldev);

void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges, unsigned nranges);
// The controller whose device has that name, or ERR_PTR(-EPROBE_DEFER).
struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname, struct pinctrl_gpio_range *range);
void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range);
struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev, unsigned int pin);

// Map building for controller drivers: reserve entries, fill them, free a
// built table with the configuration arrays it duplicated.
int pinctrl_utils_reserve_map(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned *reserved_maps,
			      unsigned *num_maps, unsigned reserve);
int pinctrl_utils_add_map_mux(struct pinctrl_dev *pctldev, struct pinctrl_map **map, unsigned *reserved_maps,
			      unsigned *num_maps, const char *group, const char *function);
int pinctrl_utils_add_map_configs(struct pinctrl_dev *pctldev, struct pinctrl_map **map,
				  unsigned *reserved_maps, unsigned *num_maps, const char *group,
				  unsigned long *configs, unsigned num_configs, int type);
int pinctrl_utils_add_config(struct pinctrl_dev *pctldev, unsigned long **configs, unsigned *num_configs,
			     unsigned long config);
void pinctrl_utils_dt_free_map(struct pinctrl_dev *pctldev, struct pinctrl_map *map, unsigned num_maps);
}
