// The pin-control core: the registry of pin controllers, their pins and
// GPIO ranges, the mapping tables board code registers, and the consumer
// handles with their states. There is no multiplexing or configuration
// engine: a map entry becomes a setting, and applying a setting succeeds
// without touching hardware, so selecting a state is bookkeeping.
//
// Lock order (see core.h): handle list, map list, controller list, one
// controller. State selection takes no lock: a handle's states and
// settings do not change after it is made, except dummy states that
// lookups add under the handle-list mutex.
#include "core.h"

#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gpio/driver.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

DEFINE_MUTEX(pinctrl_list_mutex);     // guards pinctrl_list and every handle's users and states
DEFINE_MUTEX(pinctrl_maps_mutex);     // guards pinctrl_map_list
DEFINE_MUTEX(pinctrldev_list_mutex); // guards pinctrldev_list
LIST_HEAD(pinctrl_list);	      // consumer handles
LIST_HEAD(pinctrl_map_list);	      // registered tables, in registration order
LIST_HEAD(pinctrldev_list);	      // controllers, in registration order
constinit bool pinctrl_dummy_state = false;
constinit struct dentry *debugfs_root = nullptr;

// The controller whose device is named `devname`; called with the
// controller-list mutex held.
struct pinctrl_dev *find_pinctrl_dev_locked(const char *devname)
{
	lockdep_assert_held(&pinctrldev_list_mutex);
	if (!devname)
		return nullptr;
	struct pinctrl_dev *pctldev;
	list_for_each_entry(pctldev, &pinctrldev_list, node) if (!strcmp(dev_name(pctldev->dev), devname)) return pctldev;
	return nullptr;
}

struct pinctrl_dev *get_pinctrl_dev_from_devname(const char *devname)
{
	MutexGuard guard(pinctrldev_list_mutex);
	return find_pinctrl_dev_locked(devname);
}

struct pin_desc *pin_desc_get_locked(struct pinctrl_dev *pctldev, unsigned pin)
{
	lockdep_assert_held(&pctldev->mutex);
	return static_cast<struct pin_desc *>(radix_tree_lookup(&pctldev->pin_desc_tree, pin));
}

struct pin_desc *pin_desc_get(struct pinctrl_dev *pctldev, unsigned pin)
{
	MutexGuard guard(pctldev->mutex);
	return pin_desc_get_locked(pctldev, pin);
}

void free_pin_desc(struct pin_desc *pindesc)
{
	if (pindesc->dynamic_name)
		kfree(pindesc->name);
	kfree(pindesc);
}

// Frees the descriptors of the controller's pin list that made it into
// its tree; called with its mutex held, or before anyone else can see it.
void pinctrl_free_pindescs(struct pinctrl_dev *pctldev, const struct pinctrl_pin_desc *pins, unsigned num_pins)
{
	for (unsigned i = 0; i < num_pins; i++) {
		auto *pindesc = static_cast<struct pin_desc *>(radix_tree_lookup(&pctldev->pin_desc_tree, pins[i].number));
		if (!pindesc)
			continue;
		radix_tree_delete(&pctldev->pin_desc_tree, pins[i].number);
		free_pin_desc(pindesc);
	}
}

int pinctrl_register_one_pin(struct pinctrl_dev *pctldev, unsigned number, const char *name)
{
	if (radix_tree_lookup(&pctldev->pin_desc_tree, number)) {
		pr_err("pinctrl core: pin %d already registered on %s\n", number, pctldev->desc->name);
		return -EINVAL;
	}
	auto *pindesc = static_cast<struct pin_desc *>(kzalloc(sizeof(struct pin_desc), GFP_KERNEL));
	if (!pindesc) {
		dev_err(pctldev->dev, "failed to alloc struct pin_desc\n");
		return -ENOMEM;
	}
	pindesc->pctldev = pctldev;
	if (name) {
		pindesc->name = name;
	} else {
		pindesc->name = kasprintf(GFP_KERNEL, "PIN%u", number);
		if (!pindesc->name) {
			kfree(pindesc);
			return -ENOMEM;
		}
		pindesc->dynamic_name = true;
	}
	if (int ret = radix_tree_insert(&pctldev->pin_desc_tree, number, pindesc); ret) {
		free_pin_desc(pindesc);
		return ret;
	}
	pr_debug("pinctrl core: registered pin %d (%s) on %s\n", number, pindesc->name, pctldev->desc->name);
	return 0;
}

int pinctrl_check_ops(const struct pinctrl_ops *ops)
{
	if (!ops || !ops->get_groups_count || !ops->get_group_name || (ops->dt_node_to_map && !ops->dt_free_map))
		return -EINVAL;
	return 0;
}

// ---- Handles ----------------------------------------------------------------

struct pinctrl *find_pinctrl_locked(struct device *dev)
{
	lockdep_assert_held(&pinctrl_list_mutex);
	struct pinctrl *p;
	list_for_each_entry(p, &pinctrl_list, node) if (p->dev == dev) return p;
	return nullptr;
}

struct pinctrl_state *find_state_locked(struct pinctrl *p, const char *name)
{
	lockdep_assert_held(&pinctrl_list_mutex);
	struct pinctrl_state *state;
	list_for_each_entry(state, &p->states, node) if (!strcmp(state->name, name)) return state;
	return nullptr;
}

struct pinctrl_state *create_state_locked(struct pinctrl *p, const char *name)
{
	lockdep_assert_held(&pinctrl_list_mutex);
	auto *state = static_cast<struct pinctrl_state *>(kzalloc(sizeof(struct pinctrl_state), GFP_KERNEL));
	if (!state) {
		dev_err(p->dev, "failed to alloc struct pinctrl_state\n");
		return ERR_PTR<struct pinctrl_state>(-ENOMEM);
	}
	state->name = name;
	INIT_LIST_HEAD(&state->settings);
	list_add_tail(&state->node, &p->states);
	return state;
}

// Turns a map entry into a setting: without an engine, only the types are
// checked and nothing is resolved in hardware.
int pinctrl_map_to_setting(const struct pinctrl_map *map, struct pinctrl_setting *setting)
{
	switch (map->type) {
	case PIN_MAP_TYPE_MUX_GROUP:
	case PIN_MAP_TYPE_CONFIGS_PIN:
	case PIN_MAP_TYPE_CONFIGS_GROUP:
		if (map->type != PIN_MAP_TYPE_MUX_GROUP) {
			setting->data.configs.configs = map->data.configs.configs;
			setting->data.configs.num_configs = map->data.configs.num_configs;
		}
		return 0;
	default:
		return -EINVAL;
	}
}

// Adds one map entry to the handle; called with the handle-list and
// map-list mutexes held.
int add_setting_locked(struct pinctrl *p, const struct pinctrl_map *map)
{
	lockdep_assert_held(&pinctrl_maps_mutex);
	struct pinctrl_state *state = find_state_locked(p, map->name);
	if (!state)
		state = create_state_locked(p, map->name);
	if (IS_ERR(state))
		return static_cast<int>(PTR_ERR(state));
	if (map->type == PIN_MAP_TYPE_DUMMY_STATE)
		return 0;
	auto *setting = static_cast<struct pinctrl_setting *>(kzalloc(sizeof(struct pinctrl_setting), GFP_KERNEL));
	if (!setting) {
		dev_err(p->dev, "failed to alloc struct pinctrl_setting\n");
		return -ENOMEM;
	}
	setting->type = map->type;
	setting->pctldev = get_pinctrl_dev_from_devname(map->ctrl_dev_name);
	if (!setting->pctldev) {
		kfree(setting);
		// A controller's own entries name it before its registration
		// has put it in the list.
		if (!strcmp(map->ctrl_dev_name, map->dev_name))
			return -ENODEV;
		dev_info(p->dev, "unknown pinctrl device %s in map entry, deferring probe", map->ctrl_dev_name);
		return -EPROBE_DEFER;
	}
	setting->dev_name = map->dev_name;
	if (int ret = pinctrl_map_to_setting(map, setting); ret) {
		kfree(setting);
		return ret;
	}
	list_add_tail(&setting->node, &state->settings);
	return 0;
}

void pinctrl_free_setting(struct pinctrl_setting *setting)
{
	// Duplicated configurations would be freed here by an engine; the
	// settings of this system point at the map's own arrays.
	kfree(setting);
}

// Frees a handle's states and settings, and the handle; called with the
// handle-list mutex held, the handle unlinked or never linked.
void free_pinctrl_locked(struct pinctrl *p)
{
	lockdep_assert_held(&pinctrl_list_mutex);
	struct pinctrl_state *state, *n1;
	struct pinctrl_setting *setting, *n2;
	list_for_each_entry_safe(state, n1, &p->states, node)
	{
		list_for_each_entry_safe(setting, n2, &state->settings, node)
		{
			list_del(&setting->node);
			pinctrl_free_setting(setting);
		}
		list_del(&state->node);
		kfree(state);
	}
	kfree(p);
}

struct pinctrl *create_pinctrl_locked(struct device *dev)
{
	lockdep_assert_held(&pinctrl_list_mutex);
	auto *p = static_cast<struct pinctrl *>(kzalloc(sizeof(struct pinctrl), GFP_KERNEL));
	if (!p) {
		dev_err(dev, "failed to alloc struct pinctrl\n");
		return ERR_PTR<struct pinctrl>(-ENOMEM);
	}
	p->dev = dev;
	INIT_LIST_HEAD(&p->states);
	INIT_LIST_HEAD(&p->dt_maps);
	const char *devname = dev_name(dev);
	int ret = 0;
	{
		MutexGuard maps_guard(pinctrl_maps_mutex);
		struct pinctrl_maps *maps_node;
		list_for_each_entry(maps_node, &pinctrl_map_list, node)
		{
			for (unsigned i = 0; i < maps_node->num_maps; i++) {
				const struct pinctrl_map *map = &maps_node->maps[i];
				if (strcmp(map->dev_name, devname))
					continue;
				ret = add_setting_locked(p, map);
				// A missing controller ends the walk: the device
				// waits for it.
				if (ret == -EPROBE_DEFER) {
					free_pinctrl_locked(p);
					return ERR_PTR<struct pinctrl>(ret);
				}
			}
		}
	}
	// Only the last matching entry's result counts: an earlier failure
	// that a later success overtook is not reported.
	if (ret < 0) {
		free_pinctrl_locked(p);
		return ERR_PTR<struct pinctrl>(ret);
	}
	p->users = 1;
	list_add_tail(&p->node, &pinctrl_list);
	return p;
}

// ---- Selection --------------------------------------------------------------

int pinctrl_apply_setting(const struct pinctrl_setting *setting)
{
	switch (setting->type) {
	case PIN_MAP_TYPE_MUX_GROUP:
	case PIN_MAP_TYPE_CONFIGS_PIN:
	case PIN_MAP_TYPE_CONFIGS_GROUP:
		return 0; // no engine: the setting changes nothing in hardware
	default:
		return -EINVAL;
	}
}

// Releasing a mux setting would hand its pins back; nothing to do here.
void pinctrl_release_setting(const struct pinctrl_setting *) {}

int pinctrl_pm_select_state(struct device *dev, struct pinctrl_state *state)
{
	struct dev_pin_info *pins = dev->pins;
	if (IS_ERR(state))
		return 0; // the device has no such state
	int ret = pinctrl_select_state(pins->p, state);
	if (ret)
		dev_err(dev, "failed to activate pinctrl state %s\n", state->name);
	return ret;
}

// ---- GPIO ranges ------------------------------------------------------------

// Walks the controllers in registration order and, under each one's
// mutex, its ranges in order, until `fn` (controller, range) returns true;
// whether it did.
template <typename Fn>
bool for_each_gpio_range(Fn fn)
{
	MutexGuard list_guard(pinctrldev_list_mutex);
	struct pinctrl_dev *pctldev;
	list_for_each_entry(pctldev, &pinctrldev_list, node)
	{
		MutexGuard guard(pctldev->mutex);
		struct pinctrl_gpio_range *range;
		list_for_each_entry(range, &pctldev->gpio_ranges, node) if (fn(pctldev, range)) return true;
	}
	return false;
}

// The range covering `gpio` and its controller; -EPROBE_DEFER for none.
int pinctrl_get_device_gpio_range(unsigned gpio, struct pinctrl_dev **outdev, struct pinctrl_gpio_range **outrange)
{
	const bool found = for_each_gpio_range([&](struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range) {
		if (gpio < range->base || gpio >= range->base + range->npins)
			return false;
		*outdev = pctldev;
		*outrange = range;
		return true;
	});
	return found ? 0 : -EPROBE_DEFER;
}

// Whether any controller has a range touching the chip that owns `gpio`.
bool pinctrl_ready_for_gpio_range(unsigned gpio)
{
	struct gpio_desc *desc = gpio_number_valid(static_cast<int>(gpio)) ? gpio_to_desc(gpio) : nullptr;
	struct gpio_chip *chip = gpiod_to_chip(desc);
	if (!chip)
		return false;
	const long chip_first = chip->base;
	const long chip_last = chip->base + static_cast<long>(chip->ngpio) - 1;
	return for_each_gpio_range([&](struct pinctrl_dev *, struct pinctrl_gpio_range *range) {
		const long first = range->base;
		const long last = static_cast<long>(range->base) + range->npins - 1;
		return first <= chip_last && last >= chip_first;
	});
}

// ---- Debug files ------------------------------------------------------------

int pinctrl_pins_show(struct seq_file *s, void *what)
{
	auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_);
	const struct pinctrl_ops *ops = pctldev->desc->pctlops;
	seq_printf(s, "registered pins: %d\n", pctldev->desc->npins);
	MutexGuard guard(pctldev->mutex);
	for (unsigned i = 0; i < pctldev->desc->npins; i++) {
		const unsigned pin = pctldev->desc->pins[i].number;
		struct pin_desc *desc = pin_desc_get_locked(pctldev, pin);
		if (!desc)
			continue;
		seq_printf(s, "pin %d (%s) ", pin, desc->name ? desc->name : "unnamed");
		if (ops->pin_dbg_show)
			ops->pin_dbg_show(pctldev, s, pin);
		seq_puts(s, "\n");
	}
	(void)what;
	return 0;
}

int pinctrl_groups_show(struct seq_file *s, void *)
{
	auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_);
	const struct pinctrl_ops *ops = pctldev->desc->pctlops;
	seq_puts(s, "registered pin groups:\n");
	MutexGuard guard(pctldev->mutex);
	const unsigned ngroups = ops->get_groups_count(pctldev);
	for (unsigned selector = 0; selector < ngroups; selector++) {
		const unsigned *pins = nullptr;
		unsigned num_pins = 0;
		const char *gname = ops->get_group_name(pctldev, selector);
		const int ret = ops->get_group_pins ? ops->get_group_pins(pctldev, selector, &pins, &num_pins) : -EINVAL;
		if (ret) {
			seq_printf(s, "%s [ERROR GETTING PINS]\n", gname);
			continue;
		}
		seq_printf(s, "group: %s\n", gname);
		for (unsigned i = 0; i < num_pins; i++) {
			struct pin_desc *desc = pin_desc_get_locked(pctldev, pins[i]);
			if (!desc)
				dev_err(pctldev->dev, "failed to get pin(%d) name\n", pins[i]);
			if (WARN_ON(!desc || !desc->name))
				return -EINVAL;
			seq_printf(s, "pin %d (%s)\n", pins[i], desc->name);
		}
		seq_puts(s, "\n");
	}
	return 0;
}

int pinctrl_gpioranges_show(struct seq_file *s, void *)
{
	auto *pctldev = static_cast<struct pinctrl_dev *>(s->private_);
	seq_puts(s, "GPIO ranges handled:\n");
	MutexGuard guard(pctldev->mutex);
	struct pinctrl_gpio_range *range;
	list_for_each_entry(range, &pctldev->gpio_ranges, node)
	{
		const unsigned last_gpio = range->base + range->npins - 1;
		if (range->pins && range->npins) {
			seq_printf(s, "%u: %s GPIOS [%u - %u] PINS {", range->id, range->name, range->base, last_gpio);
			for (unsigned i = 0; i + 1 < range->npins; i++)
				seq_printf(s, "%u, ", range->pins[i]);
			seq_printf(s, "%u}\n", range->pins[range->npins - 1]);
		} else {
			seq_printf(s, "%u: %s GPIOS [%u - %u] PINS [%u - %u]\n", range->id, range->name, range->base,
				   last_gpio, range->pin_base, range->pin_base + range->npins - 1);
		}
	}
	return 0;
}

int pinctrl_devices_show(struct seq_file *s, void *)
{
	seq_puts(s, "name [pinmux] [pinconf]\n");
	MutexGuard guard(pinctrldev_list_mutex);
	struct pinctrl_dev *pctldev;
	list_for_each_entry(pctldev, &pinctrldev_list, node)
	{
		seq_printf(s, "%s ", pctldev->desc->name);
		seq_puts(s, pctldev->desc->pmxops ? "yes " : "no ");
		seq_puts(s, pctldev->desc->confops ? "yes" : "no");
		seq_puts(s, "\n");
	}
	return 0;
}

int pinctrl_maps_show(struct seq_file *s, void *)
{
	seq_puts(s, "Pinctrl maps:\n");
	MutexGuard guard(pinctrl_maps_mutex);
	struct pinctrl_maps *maps_node;
	list_for_each_entry(maps_node, &pinctrl_map_list, node)
	{
		for (unsigned i = 0; i < maps_node->num_maps; i++) {
			const struct pinctrl_map *map = &maps_node->maps[i];
			seq_printf(s, "device %s\nstate %s\ntype %s (%d)\n", map->dev_name, map->name,
				   pinctrl_map_type_name(map->type), map->type);
			if (map->type != PIN_MAP_TYPE_DUMMY_STATE)
				seq_printf(s, "controlling device %s\n", map->ctrl_dev_name);
			seq_puts(s, "\n");
		}
	}
	return 0;
}

int pinctrl_show(struct seq_file *s, void *)
{
	seq_puts(s, "Requested pin control handlers their pinmux maps:\n");
	MutexGuard guard(pinctrl_list_mutex);
	struct pinctrl *p;
	list_for_each_entry(p, &pinctrl_list, node)
	{
		seq_printf(s, "device: %s current state: %s\n", dev_name(p->dev), p->state ? p->state->name : "none");
		struct pinctrl_state *state;
		list_for_each_entry(state, &p->states, node)
		{
			seq_printf(s, "  state: %s\n", state->name);
			struct pinctrl_setting *setting;
			list_for_each_entry(setting, &state->settings, node)
			{
				seq_printf(s, "    type: %s controller %s ", pinctrl_map_type_name(setting->type),
					   setting->pctldev ? setting->pctldev->desc->name : "none");
			}
		}
	}
	return 0;
}

constexpr const struct file_operations &pinctrl_pins_ops = single_show_data_fops<pinctrl_pins_show, inode_private_data>;
constexpr const struct file_operations &pinctrl_groups_ops =
	single_show_data_fops<pinctrl_groups_show, inode_private_data>;
constexpr const struct file_operations &pinctrl_gpioranges_ops =
	single_show_data_fops<pinctrl_gpioranges_show, inode_private_data>;
constexpr const struct file_operations &pinctrl_devices_ops = single_show_file_fops<pinctrl_devices_show>;
constexpr const struct file_operations &pinctrl_maps_ops = single_show_file_fops<pinctrl_maps_show>;
constexpr const struct file_operations &pinctrl_ops = single_show_file_fops<pinctrl_show>;

void pinctrl_init_device_debugfs(struct pinctrl_dev *pctldev)
{
	struct dentry *device_root = debugfs_root ? debugfs_create_dir(dev_name(pctldev->dev), debugfs_root) : nullptr;
	if (IS_ERR_OR_NULL(device_root)) {
		pr_warn("pinctrl core: failed to create debugfs directory for %s\n", dev_name(pctldev->dev));
		return;
	}
	pctldev->device_root = device_root;
	debugfs_create_file("pins", 0444, device_root, pctldev, &pinctrl_pins_ops);
	debugfs_create_file("pingroups", 0444, device_root, pctldev, &pinctrl_groups_ops);
	debugfs_create_file("gpio-ranges", 0444, device_root, pctldev, &pinctrl_gpioranges_ops);
}

void pinctrl_remove_device_debugfs(struct pinctrl_dev *pctldev)
{
	debugfs_remove_recursive(pctldev->device_root);
	pctldev->device_root = nullptr;
}

void pinctrl_init_debugfs()
{
	struct dentry *root = debugfs_create_dir("pinctrl", nullptr);
	if (IS_ERR_OR_NULL(root)) {
		pr_warn("pinctrl core: failed to create debugfs directory\n");
		return;
	}
	debugfs_root = root;
	debugfs_create_file("pinctrl-devices", 0444, root, nullptr, &pinctrl_devices_ops);
	debugfs_create_file("pinctrl-maps", 0444, root, nullptr, &pinctrl_maps_ops);
	debugfs_create_file("pinctrl-handles", 0444, root, nullptr, &pinctrl_ops);
}

void devm_pinctrl_release(struct device *, void *res) { pinctrl_put(*static_cast<struct pinctrl **>(res)); }

int devm_pinctrl_match(struct device *, void *res, void *data)
{
	struct pinctrl **p = static_cast<struct pinctrl **>(res);
	return *p == data;
}

} // namespace

// ---- Controllers ------------------------------------------------------------

extern "C" struct pinctrl_dev *pinctrl_register(struct pinctrl_desc *pctldesc, struct device *dev, void *driver_data)
{
	// Every controller is found, named and listed by its device.
	if (!pctldesc || !pctldesc->name || !dev)
		return nullptr;
	auto *pctldev = static_cast<struct pinctrl_dev *>(kzalloc(sizeof(struct pinctrl_dev), GFP_KERNEL));
	if (!pctldev) {
		dev_err(dev, "failed to alloc struct pinctrl_dev\n");
		return nullptr;
	}
	pctldev->desc = pctldesc;
	pctldev->driver_data = driver_data;
	INIT_RADIX_TREE(&pctldev->pin_desc_tree, GFP_KERNEL);
	pctldev->owner = pctldesc->owner;
	INIT_LIST_HEAD(&pctldev->gpio_ranges);
	pctldev->dev = dev;
	mutex_init(&pctldev->mutex);
	pctldev->p = ERR_PTR<struct pinctrl>(-ENODEV);
	pctldev->hog_default = ERR_PTR<struct pinctrl_state>(-ENODEV);
	pctldev->hog_sleep = ERR_PTR<struct pinctrl_state>(-ENODEV);

	if (pinctrl_check_ops(pctldesc->pctlops)) {
		dev_err(dev, "pinctrl ops lacks necessary functions\n");
		kfree(pctldev);
		return nullptr;
	}

	dev_dbg(dev, "try to register %d pins ...\n", pctldesc->npins);
	for (unsigned i = 0; i < pctldesc->npins; i++) {
		if (pinctrl_register_one_pin(pctldev, pctldesc->pins[i].number, pctldesc->pins[i].name)) {
			dev_err(dev, "error during pin registration\n");
			pinctrl_free_pindescs(pctldev, pctldesc->pins, pctldesc->npins);
			kfree(pctldev);
			return nullptr;
		}
	}

	{
		MutexGuard guard(pinctrldev_list_mutex);
		list_add_tail(&pctldev->node, &pinctrldev_list);
	}

	// The controller's own map entries (hogs) are selected now.
	struct pinctrl *p = pinctrl_get(dev);
	pctldev->p = p;
	if (!IS_ERR(p)) {
		pctldev->hog_default = pinctrl_lookup_state(p, PINCTRL_STATE_DEFAULT);
		if (IS_ERR(pctldev->hog_default))
			dev_dbg(dev, "failed to lookup the default state\n");
		else if (pinctrl_select_state(p, pctldev->hog_default))
			dev_err(dev, "failed to select default state\n");
		pctldev->hog_sleep = pinctrl_lookup_state(p, PINCTRL_STATE_SLEEP);
		if (IS_ERR(pctldev->hog_sleep))
			dev_dbg(dev, "failed to lookup the sleep state\n");
	}

	pinctrl_init_device_debugfs(pctldev);
	return pctldev;
}
EXPORT_SYMBOL_GPL(pinctrl_register);

extern "C" void pinctrl_unregister(struct pinctrl_dev *pctldev)
{
	if (!pctldev)
		return;
	{
		MutexGuard guard(pctldev->mutex);
		pinctrl_remove_device_debugfs(pctldev);
	}
	if (!IS_ERR(pctldev->p))
		pinctrl_put(pctldev->p);
	{
		// Handles of consumers that outlive the controller keep their
		// settings, which no longer name it.
		MutexGuard handles_guard(pinctrl_list_mutex);
		struct pinctrl *p;
		list_for_each_entry(p, &pinctrl_list, node)
		{
			struct pinctrl_state *state;
			list_for_each_entry(state, &p->states, node)
			{
				struct pinctrl_setting *setting;
				list_for_each_entry(setting, &state->settings, node) if (setting->pctldev == pctldev)
					setting->pctldev = nullptr;
			}
		}
	}
	{
		MutexGuard list_guard(pinctrldev_list_mutex);
		MutexGuard guard(pctldev->mutex);
		list_del(&pctldev->node);
		pinctrl_free_pindescs(pctldev, pctldev->desc->pins, pctldev->desc->npins);
		// The ranges' owners may still remove them: each is left
		// unlinked on its own, for that removal to find.
		struct pinctrl_gpio_range *range, *n;
		list_for_each_entry_safe(range, n, &pctldev->gpio_ranges, node) list_del_init(&range->node);
	}
	kfree(pctldev);
}
EXPORT_SYMBOL_GPL(pinctrl_unregister);

extern "C" const char *pinctrl_dev_get_name(struct pinctrl_dev *pctldev) { return pctldev->desc->name; }
EXPORT_SYMBOL_GPL(pinctrl_dev_get_name);

extern "C" const char *pinctrl_dev_get_devname(struct pinctrl_dev *pctldev) { return dev_name(pctldev->dev); }
EXPORT_SYMBOL_GPL(pinctrl_dev_get_devname);

extern "C" void *pinctrl_dev_get_drvdata(struct pinctrl_dev *pctldev) { return pctldev->driver_data; }
EXPORT_SYMBOL_GPL(pinctrl_dev_get_drvdata);

extern "C" bool pin_is_valid(struct pinctrl_dev *pctldev, int pin)
{
	if (pin < 0)
		return false;
	return pin_desc_get(pctldev, static_cast<unsigned>(pin)) != nullptr;
}
EXPORT_SYMBOL_GPL(pin_is_valid);

extern "C" const char *pin_get_name(struct pinctrl_dev *pctldev, unsigned pin)
{
	const struct pin_desc *desc = pin_desc_get(pctldev, pin);
	if (!desc) {
		dev_err(pctldev->dev, "failed to get pin(%d) name\n", pin);
		return nullptr;
	}
	return desc->name;
}

extern "C" int pinctrl_pin_number_by_name(struct pinctrl_dev *pctldev, const char *name)
{
	MutexGuard guard(pctldev->mutex);
	for (unsigned i = 0; i < pctldev->desc->npins; i++) {
		const unsigned pin = pctldev->desc->pins[i].number;
		const struct pin_desc *desc = pin_desc_get_locked(pctldev, pin);
		if (desc && desc->name && name && !strcmp(name, desc->name))
			return static_cast<int>(pin);
	}
	return -EINVAL;
}

extern "C" int pinctrl_get_group_selector(struct pinctrl_dev *pctldev, const char *pin_group)
{
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	const unsigned ngroups = pctlops->get_groups_count(pctldev);
	for (unsigned selector = 0; selector < ngroups; selector++) {
		const char *gname = pctlops->get_group_name(pctldev, selector);
		if (gname && pin_group && !strcmp(gname, pin_group)) {
			dev_dbg(pctldev->dev, "found group selector %u for %s\n", selector, pin_group);
			return static_cast<int>(selector);
		}
	}
	dev_err(pctldev->dev, "does not have pin group %s\n", pin_group);
	return -EINVAL;
}

extern "C" int pinctrl_get_group_pins(struct pinctrl_dev *pctldev, const char *pin_group, const unsigned **pins,
				      unsigned *num_pins)
{
	const struct pinctrl_ops *pctlops = pctldev->desc->pctlops;
	if (!pctlops->get_group_pins)
		return -EINVAL;
	const int gs = pinctrl_get_group_selector(pctldev, pin_group);
	if (gs < 0)
		return gs;
	return pctlops->get_group_pins(pctldev, static_cast<unsigned>(gs), pins, num_pins);
}
EXPORT_SYMBOL_GPL(pinctrl_get_group_pins);

extern "C" int pinctrl_force_default(struct pinctrl_dev *pctldev)
{
	if (!IS_ERR(pctldev->p) && !IS_ERR(pctldev->hog_default))
		return pinctrl_select_state(pctldev->p, pctldev->hog_default);
	return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_force_default);

extern "C" int pinctrl_force_sleep(struct pinctrl_dev *pctldev)
{
	if (!IS_ERR(pctldev->p) && !IS_ERR(pctldev->hog_sleep))
		return pinctrl_select_state(pctldev->p, pctldev->hog_sleep);
	return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_force_sleep);

// ---- GPIO ranges ------------------------------------------------------------

extern "C" void pinctrl_add_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range)
{
	MutexGuard guard(pctldev->mutex);
	list_add_tail(&range->node, &pctldev->gpio_ranges);
}
EXPORT_SYMBOL_GPL(pinctrl_add_gpio_range);

extern "C" void pinctrl_add_gpio_ranges(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *ranges,
					unsigned nranges)
{
	for (unsigned i = 0; i < nranges; i++)
		pinctrl_add_gpio_range(pctldev, &ranges[i]);
}
EXPORT_SYMBOL_GPL(pinctrl_add_gpio_ranges);

extern "C" struct pinctrl_dev *pinctrl_find_and_add_gpio_range(const char *devname, struct pinctrl_gpio_range *range)
{
	// The controller stays listed while its range goes in: unregistration
	// takes the list mutex before it unlinks the ranges.
	MutexGuard list_guard(pinctrldev_list_mutex);
	struct pinctrl_dev *pctldev = find_pinctrl_dev_locked(devname);
	if (!pctldev)
		return ERR_PTR<struct pinctrl_dev>(-EPROBE_DEFER);
	MutexGuard guard(pctldev->mutex);
	list_add_tail(&range->node, &pctldev->gpio_ranges);
	return pctldev;
}
EXPORT_SYMBOL_GPL(pinctrl_find_and_add_gpio_range);

extern "C" void pinctrl_remove_gpio_range(struct pinctrl_dev *pctldev, struct pinctrl_gpio_range *range)
{
	// A range's owner may outlive the controller: once that is gone the
	// range is unlinked already, and the controller is not touched.
	MutexGuard list_guard(pinctrldev_list_mutex);
	struct pinctrl_dev *listed;
	list_for_each_entry(listed, &pinctrldev_list, node)
	{
		if (listed != pctldev)
			continue;
		MutexGuard guard(pctldev->mutex);
		if (!list_empty(&range->node))
			list_del_init(&range->node);
		return;
	}
}
EXPORT_SYMBOL_GPL(pinctrl_remove_gpio_range);

extern "C" struct pinctrl_gpio_range *pinctrl_find_gpio_range_from_pin(struct pinctrl_dev *pctldev, unsigned int pin)
{
	MutexGuard guard(pctldev->mutex);
	struct pinctrl_gpio_range *range;
	list_for_each_entry(range, &pctldev->gpio_ranges, node)
	{
		if (range->pins) {
			for (unsigned a = 0; a < range->npins; a++)
				if (range->pins[a] == pin)
					return range;
		} else if (range->npins && pin >= range->pin_base && pin <= range->pin_base + range->npins - 1) {
			return range;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(pinctrl_find_gpio_range_from_pin);

extern "C" int pinctrl_request_gpio(unsigned gpio)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	if (pinctrl_get_device_gpio_range(gpio, &pctldev, &range) == 0)
		return 0; // no engine: the pin is the GPIO's without a mux change
	// The chip's controllers are present; this line just has no pin.
	return pinctrl_ready_for_gpio_range(gpio) ? 0 : -EPROBE_DEFER;
}
EXPORT_SYMBOL_GPL(pinctrl_request_gpio);

extern "C" void pinctrl_free_gpio(unsigned gpio)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	(void)pinctrl_get_device_gpio_range(gpio, &pctldev, &range);
}
EXPORT_SYMBOL_GPL(pinctrl_free_gpio);

extern "C" int pinctrl_gpio_direction_input(unsigned gpio)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	return pinctrl_get_device_gpio_range(gpio, &pctldev, &range);
}
EXPORT_SYMBOL_GPL(pinctrl_gpio_direction_input);

extern "C" int pinctrl_gpio_direction_output(unsigned gpio)
{
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range *range;
	return pinctrl_get_device_gpio_range(gpio, &pctldev, &range);
}
EXPORT_SYMBOL_GPL(pinctrl_gpio_direction_output);

// ---- Maps -------------------------------------------------------------------

extern "C" int pinctrl_register_mappings(const struct pinctrl_map *maps, unsigned num_maps)
{
	pr_debug("pinctrl core: add %d pinmux maps\n", num_maps);
	if (!maps && num_maps)
		return -EINVAL;
	for (unsigned i = 0; i < num_maps; i++) {
		if (!maps[i].dev_name) {
			pr_err("pinctrl core: failed to register map %s (%d): no device given\n", maps[i].name, i);
			return -EINVAL;
		}
		if (!maps[i].name) {
			pr_err("pinctrl core: failed to register map %d: no map name given\n", i);
			return -EINVAL;
		}
		if (maps[i].type != PIN_MAP_TYPE_DUMMY_STATE && !maps[i].ctrl_dev_name) {
			pr_err("pinctrl core: failed to register map %s (%d): no pin control device given\n",
			       maps[i].name, i);
			return -EINVAL;
		}
		if (maps[i].type < PIN_MAP_TYPE_DUMMY_STATE || maps[i].type > PIN_MAP_TYPE_CONFIGS_GROUP) {
			pr_err("pinctrl core: failed to register map %s (%d): invalid type given\n", maps[i].name, i);
			return -EINVAL;
		}
	}
	auto *maps_node = static_cast<struct pinctrl_maps *>(kzalloc(sizeof(struct pinctrl_maps), GFP_KERNEL));
	if (!maps_node) {
		pr_err("pinctrl core: failed to alloc struct pinctrl_maps\n");
		return -ENOMEM;
	}
	maps_node->num_maps = num_maps;
	maps_node->maps = static_cast<const struct pinctrl_map *>(
		kmemdup(maps, sizeof(struct pinctrl_map) * num_maps, GFP_KERNEL));
	if (!maps_node->maps && num_maps) {
		pr_err("pinctrl core: failed to duplicate mapping table\n");
		kfree(maps_node);
		return -ENOMEM;
	}
	MutexGuard guard(pinctrl_maps_mutex);
	list_add_tail(&maps_node->node, &pinctrl_map_list);
	return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_register_mappings);

extern "C" void pinctrl_provide_dummies(void) { pinctrl_dummy_state = true; }
EXPORT_SYMBOL_GPL(pinctrl_provide_dummies);

// ---- Consumers --------------------------------------------------------------

extern "C" struct pinctrl *pinctrl_get(struct device *dev)
{
	if (WARN_ON(!dev))
		return ERR_PTR<struct pinctrl>(-EINVAL);
	// The lookup and the making stay under one lock so that one device
	// never gets two handles.
	MutexGuard guard(pinctrl_list_mutex);
	if (struct pinctrl *p = find_pinctrl_locked(dev)) {
		dev_dbg(dev, "obtain a copy of previously claimed pinctrl\n");
		p->users++;
		return p;
	}
	return create_pinctrl_locked(dev);
}
EXPORT_SYMBOL_GPL(pinctrl_get);

extern "C" void pinctrl_put(struct pinctrl *p)
{
	if (IS_ERR_OR_NULL(p))
		return;
	MutexGuard guard(pinctrl_list_mutex);
	if (--p->users)
		return;
	list_del(&p->node);
	free_pinctrl_locked(p);
}
EXPORT_SYMBOL_GPL(pinctrl_put);

extern "C" struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name)
{
	MutexGuard guard(pinctrl_list_mutex);
	struct pinctrl_state *state = find_state_locked(p, name);
	if (state)
		return state;
	if (!pinctrl_dummy_state)
		return ERR_PTR<struct pinctrl_state>(-ENODEV);
	dev_dbg(p->dev, "using pinctrl dummy state (%s)\n", name);
	return create_state_locked(p, name);
}
EXPORT_SYMBOL_GPL(pinctrl_lookup_state);

extern "C" int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state)
{
	if (p->state == state)
		return 0;
	struct pinctrl_state *old_state = p->state;
	struct pinctrl_setting *setting;
	if (old_state) {
		list_for_each_entry(setting, &old_state->settings, node) if (setting->type == PIN_MAP_TYPE_MUX_GROUP)
			pinctrl_release_setting(setting);
	}
	p->state = nullptr;

	list_for_each_entry(setting, &state->settings, node)
	{
		if (pinctrl_apply_setting(setting) == 0)
			continue;
		dev_err(p->dev, "Error applying setting, reverse things back\n");
		struct pinctrl_setting *applied;
		list_for_each_entry(applied, &state->settings, node)
		{
			if (applied == setting)
				break;
			if (applied->type == PIN_MAP_TYPE_MUX_GROUP)
				pinctrl_release_setting(applied);
		}
		if (old_state)
			pinctrl_select_state(p, old_state);
		return -EINVAL;
	}
	p->state = state;
	return 0;
}
EXPORT_SYMBOL_GPL(pinctrl_select_state);

extern "C" struct pinctrl *devm_pinctrl_get(struct device *dev)
{
	auto *ptr = static_cast<struct pinctrl **>(devres_alloc(devm_pinctrl_release, sizeof(struct pinctrl *), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR<struct pinctrl>(-ENOMEM);
	struct pinctrl *p = pinctrl_get(dev);
	if (IS_ERR(p)) {
		devres_free(ptr);
		return p;
	}
	*ptr = p;
	devres_add(dev, ptr);
	return p;
}
EXPORT_SYMBOL_GPL(devm_pinctrl_get);

extern "C" void devm_pinctrl_put(struct pinctrl *p)
{
	WARN_ON(devres_release(p->dev, devm_pinctrl_release, devm_pinctrl_match, p));
}
EXPORT_SYMBOL_GPL(devm_pinctrl_put);

extern "C" int pinctrl_pm_select_default_state(struct device *dev)
{
	return dev->pins ? pinctrl_pm_select_state(dev, dev->pins->default_state) : 0;
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_default_state);

extern "C" int pinctrl_pm_select_sleep_state(struct device *dev)
{
	return dev->pins ? pinctrl_pm_select_state(dev, dev->pins->sleep_state) : 0;
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_sleep_state);

extern "C" int pinctrl_pm_select_idle_state(struct device *dev)
{
	return dev->pins ? pinctrl_pm_select_state(dev, dev->pins->idle_state) : 0;
}
EXPORT_SYMBOL_GPL(pinctrl_pm_select_idle_state);

// The debug files can be made before debugfs registers its type (at the
// end of this level): they go into its internal mount, which a later
// mount of debugfs shows.
static int __init pinctrl_init(void)
{
	pr_info("pinctrl core: initialized pinctrl subsystem\n");
	pinctrl_init_debugfs();
	return 0;
}
core_initcall(pinctrl_init);
