// The GPIO library: one global space of 256 line numbers, each with a fixed
// descriptor; the chips that cover ranges of it; claiming, direction and
// values of lines; lookup tables from consumer devices to lines; the pin
// ranges chips add to pin controllers; and the debug listing.
//
// The GPIO lock (a spin lock taken with interrupts saved) guards the chip
// list and every descriptor's flags and label. Chip operations always run
// outside it, since they may sleep. Value reads and writes take no lock.
#include "gpiolib.h"

#include <trace/events/gpio.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/pinctrl/pinctrl.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include <acpi/acpi_bus.h>

namespace {

DEFINE_SPINLOCK(gpio_lock); // guards gpio_chips and every descriptor's flags and label
constinit struct gpio_desc gpio_desc_table[GPIO_LINE_COUNT] = {};
LIST_HEAD(gpio_chips); // sorted by base, under gpio_lock

DEFINE_MUTEX(gpio_lookup_lock); // guards gpio_lookup_list
LIST_HEAD(gpio_lookup_list);	// lookup tables, in registration order

using GpioLockGuard = SpinLockIrqSaveGuard;

// The label a message prints for a line.
const char *desc_label(const struct gpio_desc *desc) { return desc->label ? desc->label : "?"; }

// A dynamic base for ngpio lines: below the highest chip, walking down
// past every chip the candidate still overlaps. Called with the GPIO lock
// held; -ENOSPC when nothing fits.
int gpiochip_find_base_locked(int ngpio)
{
	lockdep_assert_held(&gpio_lock);
	int base = GPIO_LINE_COUNT - ngpio;
	struct gpio_chip *chip;
	list_for_each_entry_reverse(chip, &gpio_chips, list)
	{
		if (chip->base + chip->ngpio > base)
			base = chip->base - ngpio;
		else
			break;
	}
	if (!gpio_number_valid(base))
		return -ENOSPC;
	return base;
}

// Inserts the chip in base order before the first chip at or past its
// end; the chip before it must end at or below its base.
int gpiochip_add_to_list_locked(struct gpio_chip *chip)
{
	lockdep_assert_held(&gpio_lock);
	struct list_head *pos;
	list_for_each(pos, &gpio_chips)
	{
		struct gpio_chip *iterator = list_entry(pos, struct gpio_chip, list);
		if (iterator->base >= chip->base + chip->ngpio)
			break;
	}
	if (pos->prev != &gpio_chips) {
		struct gpio_chip *previous = list_entry(pos->prev, struct gpio_chip, list);
		if (previous->base + previous->ngpio > chip->base) {
			dev_err(chip->dev, "GPIO integer space overlap, cannot add chip\n");
			return -EBUSY;
		}
	}
	list_add_tail(&chip->list, pos);
	return 0;
}

// The automatic claim of a line a legacy caller drives without claiming:
// 0 when it was claimed already, 1 when this claimed it (the caller then
// calls the chip's `request`), or -EIO. Called with the GPIO lock held.
int gpiod_auto_request_locked(struct gpio_desc *desc)
{
	lockdep_assert_held(&gpio_lock);
	if (test_and_set_bit(static_cast<unsigned>(GpioFlag::requested), &desc->flags))
		return 0;
	const int gpio = desc_to_gpio(desc);
	WARN(1, "autorequest GPIO-%d\n", gpio);
	if (!try_module_get(desc->chip->owner)) {
		pr_err("gpio-%d (%s): %s: module can't be gotten\n", gpio, desc_label(desc), __func__);
		gpio_flag_clear(desc, GpioFlag::requested);
		return -EIO;
	}
	desc->label = "[auto]";
	return 1;
}

// Takes back an automatic claim whose chip `request` failed, so the line
// is free again rather than held by nobody.
void gpiod_undo_auto_request(struct gpio_desc *desc)
{
	struct module *owner = desc->chip->owner;
	{
		GpioLockGuard guard(gpio_lock);
		desc->label = nullptr;
		gpio_flag_clear(desc, GpioFlag::requested);
	}
	module_put(owner);
}

// Claims a line for a setter that found it unclaimed, calling the chip's
// `request` when `call_request`; 0 or the error, logged with the caller's
// messages.
int gpiod_claim_for_use(struct gpio_desc *desc, const char *func, const char *status_msg, bool call_request)
{
	int status;
	{
		GpioLockGuard guard(gpio_lock);
		status = gpiod_auto_request_locked(desc);
	}
	if (status < 0) {
		pr_debug("gpio-%d (%s): %s: %s %d\n", desc_to_gpio(desc), desc_label(desc), func, status_msg, status);
		return status;
	}
	struct gpio_chip *chip = desc->chip;
	if (status > 0 && call_request && chip->request) {
		status = chip->request(chip, gpio_chip_hwgpio(desc));
		if (status < 0) {
			pr_debug("gpio-%d (%s): %s: chip request fail, %d\n", desc_to_gpio(desc), desc_label(desc), func,
				 status);
			gpiod_undo_auto_request(desc);
			return status;
		}
	}
	return 0;
}

int _gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
	struct gpio_chip *chip = desc->chip;
	const int gpio = desc_to_gpio(desc);
	if (gpio_flag_test(desc, GpioFlag::used_as_irq)) {
		pr_err("gpio-%d (%s): %s: tried to set a GPIO tied to an IRQ as output\n", gpio, desc_label(desc),
		       "_gpiod_direction_output_raw");
		return -EIO;
	}
	// An open drain cannot drive high, an open source cannot drive low:
	// the line floats and the external pull gives the level.
	if (value && gpio_flag_test(desc, GpioFlag::open_drain))
		return gpiod_direction_input(desc);
	if (!value && gpio_flag_test(desc, GpioFlag::open_source))
		return gpiod_direction_input(desc);
	if (!chip->set || !chip->direction_output) {
		pr_warn("gpio-%d (%s): %s: missing set() or direction_output() operations\n", gpio, desc_label(desc),
			"_gpiod_direction_output_raw");
		return -EIO;
	}
	if (int status = gpiod_claim_for_use(desc, "_gpiod_direction_output_raw", "gpio status", true); status)
		return status;
	const int status = chip->direction_output(chip, gpio_chip_hwgpio(desc), value);
	if (status == 0)
		gpio_flag_set(desc, GpioFlag::is_out);
	trace_gpio_value(static_cast<unsigned>(gpio), 0, value);
	trace_gpio_direction(static_cast<unsigned>(gpio), 0, status);
	return status;
}

int _gpiod_get_raw_value(const struct gpio_desc *desc)
{
	struct gpio_chip *chip = desc->chip;
	int value = chip->get ? chip->get(chip, gpio_chip_hwgpio(desc)) : 0;
	value = value ? 1 : 0;
	trace_gpio_value(static_cast<unsigned>(desc_to_gpio(desc)), 1, value);
	return value;
}

// An open line drives one level only (`drives`: 0 for an open drain, 1
// for an open source) and lets the line float, as an input, for the other.
void _gpio_set_open_value(struct gpio_desc *desc, int value, int drives, const char *kind, const char *func)
{
	struct gpio_chip *chip = desc->chip;
	const unsigned offset = gpio_chip_hwgpio(desc);
	value = value ? 1 : 0;
	int err;
	if (value == drives) {
		err = chip->direction_output ? chip->direction_output(chip, offset, drives) : -EIO;
		if (!err)
			gpio_flag_set(desc, GpioFlag::is_out);
	} else {
		err = chip->direction_input ? chip->direction_input(chip, offset) : -EIO;
		if (!err)
			gpio_flag_clear(desc, GpioFlag::is_out);
	}
	trace_gpio_direction(static_cast<unsigned>(desc_to_gpio(desc)), value != drives, err);
	if (err < 0)
		pr_err("gpio-%d (%s): %s: Error in set_value for %s err %d\n", desc_to_gpio(desc), desc_label(desc),
		       func, kind, err);
}

void _gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
	struct gpio_chip *chip = desc->chip;
	trace_gpio_value(static_cast<unsigned>(desc_to_gpio(desc)), 0, value);
	if (gpio_flag_test(desc, GpioFlag::open_drain))
		_gpio_set_open_value(desc, value, 0, "open drain", "_gpio_set_open_drain_value");
	else if (gpio_flag_test(desc, GpioFlag::open_source))
		_gpio_set_open_value(desc, value, 1, "open source", "_gpio_set_open_source_value");
	else if (chip->set)
		chip->set(chip, gpio_chip_hwgpio(desc), value);
}

bool gpiod_has_chip(const struct gpio_desc *desc) { return desc && desc->chip; }

// Whether a setter may act on the line: a descriptor with a chip, else
// "invalid GPIO" for the caller `func`.
bool gpiod_usable(const struct gpio_desc *desc, const char *func)
{
	if (gpiod_has_chip(desc))
		return true;
	pr_warn("%s: invalid GPIO\n", func);
	return false;
}

// The value reads: the logical one inverts an active-low line; the form
// that may sleep says so, the other warns on a chip that sleeps (and
// still reads).
template <bool Logical, bool CanSleep>
int gpiod_read_value(const struct gpio_desc *desc)
{
	if constexpr (CanSleep)
		might_sleep();
	if (!gpiod_has_chip(desc))
		return 0;
	if constexpr (!CanSleep)
		WARN_ON(desc->chip->can_sleep);
	const int value = _gpiod_get_raw_value(desc);
	return Logical && gpio_flag_test(desc, GpioFlag::active_low) ? !value : value;
}

// The value writes, in the same four forms.
template <bool Logical, bool CanSleep>
void gpiod_write_value(struct gpio_desc *desc, int value)
{
	if constexpr (CanSleep)
		might_sleep();
	if (!gpiod_has_chip(desc))
		return;
	if constexpr (!CanSleep)
		WARN_ON(desc->chip->can_sleep);
	if (Logical && gpio_flag_test(desc, GpioFlag::active_low))
		value = !value;
	_gpiod_set_raw_value(desc, value);
}

// Releases a claim; true when the line was claimed. May sleep.
bool gpiod_release_claim(struct gpio_desc *desc)
{
	might_sleep();
	GpioLockGuard guard(gpio_lock);
	struct gpio_chip *chip = desc->chip;
	if (!chip || !gpio_flag_test(desc, GpioFlag::requested))
		return false;
	if (chip->free) {
		guard.call_unlocked([&] {
			if (chip->can_sleep)
				might_sleep();
			chip->free(chip, gpio_chip_hwgpio(desc));
		});
	}
	desc->label = nullptr;
	// The direction and the interrupt lock describe the wire and stay.
	gpio_flag_clear(desc, GpioFlag::active_low);
	gpio_flag_clear(desc, GpioFlag::requested);
	gpio_flag_clear(desc, GpioFlag::open_drain);
	gpio_flag_clear(desc, GpioFlag::open_source);
	return true;
}

// ---- Lookup tables ----------------------------------------------------------

struct gpiod_lookup_table *gpiod_find_lookup_table(struct device *dev)
{
	const char *dev_id = dev ? (dev->init_name ? dev->init_name : dev_name(dev)) : nullptr;
	MutexGuard guard(gpio_lookup_lock);
	struct gpiod_lookup_table *table;
	list_for_each_entry(table, &gpio_lookup_list, list)
	{
		if (table->dev_id && dev_id) {
			if (!strcmp(table->dev_id, dev_id))
				return table;
		} else if (table->dev_id == dev_id) {
			return table; // a table without device, for a lookup without one
		}
	}
	return nullptr;
}

int gpiochip_match_label(struct gpio_chip *chip, void *data)
{
	return chip->label && !strcmp(chip->label, static_cast<const char *>(data));
}

struct gpio_desc *gpiod_find(struct device *dev, const char *con_id, unsigned int idx, enum gpio_lookup_flags *flags)
{
	struct gpiod_lookup_table *table = gpiod_find_lookup_table(dev);
	if (!table)
		return ERR_PTR<struct gpio_desc>(-ENOENT);
	for (const struct gpiod_lookup *p = table->table; p && p->chip_label; p++) {
		if (p->idx != idx)
			continue;
		if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
			continue;
		struct gpio_chip *chip = gpiochip_find(const_cast<char *>(p->chip_label), gpiochip_match_label);
		if (!chip) {
			dev_err(dev, "cannot find GPIO chip %s\n", p->chip_label);
			return ERR_PTR<struct gpio_desc>(-ENODEV);
		}
		if (chip->ngpio <= p->chip_hwnum) {
			dev_err(dev, "requested GPIO %d is out of range [0..%d] for chip %s\n", idx, chip->ngpio,
				chip->label);
			return ERR_PTR<struct gpio_desc>(-EINVAL);
		}
		*flags = p->flags;
		return gpiochip_get_desc(chip, p->chip_hwnum);
	}
	return ERR_PTR<struct gpio_desc>(-ENOENT);
}

bool has_acpi_handle(struct device *dev)
{
	struct acpi_device *adev = dev ? ACPI_COMPANION(dev) : nullptr;
	return adev && adev->handle;
}

struct gpio_desc *acpi_find_gpio(struct device *dev, unsigned int idx, enum gpio_lookup_flags *flags)
{
	struct acpi_gpio_info info = {};
	struct gpio_desc *desc = acpi_get_gpiod_by_index(dev, static_cast<int>(idx), &info);
	if (IS_ERR(desc))
		return desc;
	if (info.gpioint && info.active_low)
		*flags = static_cast<enum gpio_lookup_flags>(*flags | GPIO_ACTIVE_LOW);
	return desc;
}

// ---- Debug listing ----------------------------------------------------------

void gpiolib_dbg_show(struct seq_file *s, struct gpio_chip *chip)
{
	for (unsigned i = 0; i < chip->ngpio; i++) {
		struct gpio_desc *gdesc = &chip->desc[i];
		if (!gpio_flag_test(gdesc, GpioFlag::requested))
			continue;
		gpiod_get_direction(gdesc);
		const bool is_out = gpio_flag_test(gdesc, GpioFlag::is_out);
		const char *level = chip->get ? (chip->get(chip, i) ? "hi" : "lo") : "?  ";
		seq_printf(s, " gpio-%-3d (%-20.20s) %s %s %s", chip->base + static_cast<int>(i), desc_label(gdesc),
			   is_out ? "out" : "in ", level, gpio_flag_test(gdesc, GpioFlag::used_as_irq) ? "IRQ" : "   ");
		seq_printf(s, "\n");
	}
}

// The walk takes the GPIO lock for each step only: the chips' operations
// that the listing calls may sleep.
void *gpiolib_seq_start(struct seq_file *s, loff_t *pos)
{
	// A read that resumes past the first chip still sets the chips apart.
	s->private_ = const_cast<char *>(*pos ? "\n" : "");
	loff_t index = *pos;
	GpioLockGuard guard(gpio_lock);
	struct gpio_chip *chip;
	list_for_each_entry(chip, &gpio_chips, list) if (index-- == 0) return chip;
	return nullptr;
}

void *gpiolib_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	auto *chip = static_cast<struct gpio_chip *>(v);
	void *ret = nullptr;
	{
		GpioLockGuard guard(gpio_lock);
		if (!list_is_last(&chip->list, &gpio_chips))
			ret = list_entry(chip->list.next, struct gpio_chip, list);
	}
	s->private_ = const_cast<char *>("\n");
	++*pos;
	return ret;
}

void gpiolib_seq_stop(struct seq_file *, void *) {}

int gpiolib_seq_show(struct seq_file *s, void *v)
{
	auto *chip = static_cast<struct gpio_chip *>(v);
	seq_printf(s, "%sGPIOs %d-%d", static_cast<const char *>(s->private_), chip->base,
		   chip->base + chip->ngpio - 1);
	if (struct device *dev = chip->dev)
		seq_printf(s, ", %s/%s", dev->bus ? dev->bus->name : "no-bus", dev_name(dev));
	if (chip->label)
		seq_printf(s, ", %s", chip->label);
	if (chip->can_sleep)
		seq_printf(s, ", can sleep");
	seq_printf(s, ":\n");
	if (chip->dbg_show)
		chip->dbg_show(s, chip);
	else
		gpiolib_dbg_show(s, chip);
	return 0;
}

constinit const struct seq_operations gpiolib_seq_ops = {
	.start = gpiolib_seq_start,
	.stop = gpiolib_seq_stop,
	.next = gpiolib_seq_next,
	.show = gpiolib_seq_show,
};

} // namespace

// ---- Descriptors and numbers ------------------------------------------------

extern "C" struct gpio_desc *gpio_to_desc(unsigned gpio)
{
	if (WARN(!gpio_number_valid(static_cast<int>(gpio)), "invalid GPIO %d\n", gpio))
		return nullptr;
	return &gpio_desc_table[gpio];
}
EXPORT_SYMBOL_GPL(gpio_to_desc);

extern "C" int desc_to_gpio(const struct gpio_desc *desc) { return static_cast<int>(desc - &gpio_desc_table[0]); }
EXPORT_SYMBOL_GPL(desc_to_gpio);

extern "C" struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc) { return desc ? desc->chip : nullptr; }
EXPORT_SYMBOL_GPL(gpiod_to_chip);

// ---- Chips ------------------------------------------------------------------

extern "C" int gpiochip_add(struct gpio_chip *chip)
{
	int base = chip->base;
	int status = 0;
	if ((!gpio_number_valid(base) || !gpio_number_valid(base + chip->ngpio - 1)) && base >= 0) {
		status = -EINVAL;
	} else {
		GpioLockGuard guard(gpio_lock);
		if (base < 0) {
			base = gpiochip_find_base_locked(chip->ngpio);
			if (base < 0) {
				status = base;
				pr_err("%s: cannot find free range\n", "gpiochip_find_base");
			} else {
				pr_debug("%s: found new base at %d\n", "gpiochip_find_base", base);
				chip->base = base;
			}
		}
		if (status == 0)
			status = gpiochip_add_to_list_locked(chip);
		if (status == 0) {
			chip->desc = &gpio_desc_table[chip->base];
			for (unsigned id = 0; id < chip->ngpio; id++) {
				struct gpio_desc *desc = &chip->desc[id];
				desc->chip = chip;
				// Without a way to make it an input, the line is
				// taken to drive.
				desc->flags = !chip->direction_input ? 1UL << static_cast<unsigned>(GpioFlag::is_out) : 0;
			}
		}
	}
	if (status) {
		pr_err("%s: GPIOs %d..%d (%s) failed to register\n", "gpiochip_add", chip->base,
		       chip->base + chip->ngpio - 1, chip->label ? chip->label : "generic");
		return status;
	}
	INIT_LIST_HEAD(&chip->pin_ranges);
	acpi_gpiochip_add(chip);
	pr_debug("%s: registered GPIOs %d to %d on device: %s\n", "gpiochip_add", chip->base,
		 chip->base + chip->ngpio - 1, chip->label ? chip->label : "generic");
	return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_add);

extern "C" int gpiochip_remove(struct gpio_chip *chip)
{
	// The binding's and the ranges' own claims go first: the lines the
	// ACPI binding holds for events and regions would keep the chip.
	acpi_gpiochip_remove(chip);
	gpiochip_remove_pin_ranges(chip);
	GpioLockGuard guard(gpio_lock);
	for (unsigned id = 0; id < chip->ngpio; id++)
		if (gpio_flag_test(&chip->desc[id], GpioFlag::requested))
			return -EBUSY;
	for (unsigned id = 0; id < chip->ngpio; id++)
		chip->desc[id].chip = nullptr;
	list_del(&chip->list);
	return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_remove);

extern "C" struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *chip, void *data))
{
	GpioLockGuard guard(gpio_lock);
	struct gpio_chip *chip;
	list_for_each_entry(chip, &gpio_chips, list) if (match(chip, data)) return chip;
	return nullptr;
}
EXPORT_SYMBOL_GPL(gpiochip_find);

extern "C" int gpiochip_match_name(struct gpio_chip *chip, void *data) { return gpiochip_match_label(chip, data); }
EXPORT_SYMBOL_GPL(gpiochip_match_name);

extern "C" struct gpio_desc *gpiochip_get_desc(struct gpio_chip *chip, u16 hwnum)
{
	if (hwnum >= chip->ngpio)
		return ERR_PTR<struct gpio_desc>(-EINVAL);
	return &chip->desc[hwnum];
}
EXPORT_SYMBOL_GPL(gpiochip_get_desc);

extern "C" const char *gpiochip_is_requested(struct gpio_chip *chip, unsigned offset)
{
	if (offset >= chip->ngpio)
		return nullptr;
	const struct gpio_desc *desc = &chip->desc[offset];
	if (!gpio_flag_test(desc, GpioFlag::requested))
		return nullptr;
	return desc->label;
}
EXPORT_SYMBOL_GPL(gpiochip_is_requested);

extern "C" int __gpiod_request(struct gpio_desc *desc, const char *label)
{
	struct gpio_chip *chip = desc->chip;
	{
		GpioLockGuard guard(gpio_lock);
		if (test_and_set_bit(static_cast<unsigned>(GpioFlag::requested), &desc->flags))
			return -EBUSY;
		desc->label = label ? label : "?";
	}
	int status = 0;
	if (chip->request) {
		if (chip->can_sleep)
			might_sleep();
		status = chip->request(chip, gpio_chip_hwgpio(desc));
		if (status < 0) {
			GpioLockGuard guard(gpio_lock);
			desc->label = nullptr;
			gpio_flag_clear(desc, GpioFlag::requested);
			return status;
		}
	}
	if (chip->get_direction)
		gpiod_get_direction(desc);
	return status;
}

extern "C" int gpiochip_request_own_desc(struct gpio_desc *desc, const char *label)
{
	if (!gpiod_has_chip(desc))
		return -EINVAL;
	return __gpiod_request(desc, label);
}
EXPORT_SYMBOL_GPL(gpiochip_request_own_desc);

extern "C" void gpiochip_free_own_desc(struct gpio_desc *desc)
{
	if (desc)
		gpiod_release_claim(desc);
}
EXPORT_SYMBOL_GPL(gpiochip_free_own_desc);

// ---- Claiming ---------------------------------------------------------------

extern "C" int gpiod_request(struct gpio_desc *desc, const char *label)
{
	if (!desc) {
		pr_warn("%s: invalid GPIO\n", "gpiod_request");
		return -EINVAL;
	}
	struct gpio_chip *chip;
	bool pinned;
	{
		GpioLockGuard guard(gpio_lock);
		chip = desc->chip;
		// One module reference per claimed line keeps the chip's
		// driver loaded.
		pinned = chip && try_module_get(chip->owner);
	}
	int status = -EPROBE_DEFER;
	if (pinned) {
		status = __gpiod_request(desc, label);
		if (status < 0)
			module_put(chip->owner);
	}
	if (status)
		pr_debug("gpio-%d (%s): %s: status %d\n", desc_to_gpio(desc), label ? label : "?", __func__, status);
	return status;
}
EXPORT_SYMBOL_GPL(gpiod_request);

extern "C" void gpiod_free(struct gpio_desc *desc)
{
	if (!desc)
		return;
	struct gpio_chip *chip = desc->chip;
	// The module reference goes only once the line is free.
	if (gpiod_release_claim(desc))
		module_put(chip->owner);
}
EXPORT_SYMBOL_GPL(gpiod_free);

extern "C" int gpio_request(unsigned gpio, const char *label) { return gpiod_request(gpio_to_desc(gpio), label); }
EXPORT_SYMBOL_GPL(gpio_request);

extern "C" void gpio_free(unsigned gpio)
{
	might_sleep();
	gpiod_free(gpio_to_desc(gpio));
}
EXPORT_SYMBOL_GPL(gpio_free);

extern "C" int gpio_request_one(unsigned gpio, unsigned long flags, const char *label)
{
	struct gpio_desc *desc = gpio_to_desc(gpio);
	int err = gpiod_request(desc, label);
	if (err)
		return err;
	if (flags & GPIO_REQUEST_OPEN_DRAIN)
		gpio_flag_set(desc, GpioFlag::open_drain);
	if (flags & GPIO_REQUEST_OPEN_SOURCE)
		gpio_flag_set(desc, GpioFlag::open_source);
	if (flags & GPIO_REQUEST_INPUT)
		err = gpiod_direction_input(desc);
	else
		err = gpiod_direction_output_raw(desc, (flags & GPIO_REQUEST_INIT_HIGH) ? 1 : 0);
	// There is no per-line file interface to export the line to.
	if (!err && (flags & GPIO_REQUEST_EXPORT))
		err = -ENOSYS;
	if (err)
		gpiod_free(desc);
	return err;
}
EXPORT_SYMBOL_GPL(gpio_request_one);

extern "C" int gpio_request_array(const struct gpio *array, size_t num)
{
	for (size_t i = 0; i < num; i++) {
		const int err = gpio_request_one(array[i].gpio, array[i].flags, array[i].label);
		if (err) {
			while (i--)
				gpio_free(array[i].gpio);
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(gpio_request_array);

extern "C" void gpio_free_array(const struct gpio *array, size_t num)
{
	for (size_t i = 0; i < num; i++)
		gpio_free(array[i].gpio);
}
EXPORT_SYMBOL_GPL(gpio_free_array);

extern "C" void gpiod_add_lookup_table(struct gpiod_lookup_table *table)
{
	MutexGuard guard(gpio_lookup_lock);
	list_add_tail(&table->list, &gpio_lookup_list);
}
EXPORT_SYMBOL_GPL(gpiod_add_lookup_table);

extern "C" struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx)
{
	struct gpio_desc *desc = nullptr;
	enum gpio_lookup_flags lookupflags = GPIO_ACTIVE_HIGH;
	dev_dbg(dev, "GPIO lookup for consumer %s\n", con_id);
	if (has_acpi_handle(dev)) {
		dev_dbg(dev, "using ACPI for GPIO lookup\n");
		desc = acpi_find_gpio(dev, idx, &lookupflags);
	}
	// The firmware's answer stands unless it has no such line.
	if (!desc || PTR_ERR(desc) == -ENOENT) {
		dev_dbg(dev, "using lookup tables for GPIO lookup");
		desc = gpiod_find(dev, con_id, idx, &lookupflags);
	}
	if (IS_ERR(desc)) {
		dev_dbg(dev, "lookup for GPIO %s failed\n", con_id);
		return desc;
	}
	if (int status = gpiod_request(desc, con_id); status < 0)
		return ERR_PTR<struct gpio_desc>(status);
	if (lookupflags & GPIO_ACTIVE_LOW)
		gpio_flag_set(desc, GpioFlag::active_low);
	if (lookupflags & GPIO_OPEN_DRAIN)
		gpio_flag_set(desc, GpioFlag::open_drain);
	if (lookupflags & GPIO_OPEN_SOURCE)
		gpio_flag_set(desc, GpioFlag::open_source);
	return desc;
}
EXPORT_SYMBOL_GPL(gpiod_get_index);

extern "C" struct gpio_desc *gpiod_get(struct device *dev, const char *con_id)
{
	return gpiod_get_index(dev, con_id, 0);
}
EXPORT_SYMBOL_GPL(gpiod_get);

extern "C" struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index)
{
	struct gpio_desc *desc = gpiod_get_index(dev, con_id, index);
	if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT)
		return nullptr;
	return desc;
}
EXPORT_SYMBOL_GPL(gpiod_get_index_optional);

extern "C" struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id)
{
	return gpiod_get_index_optional(dev, con_id, 0);
}
EXPORT_SYMBOL_GPL(gpiod_get_optional);

extern "C" void gpiod_put(struct gpio_desc *desc) { gpiod_free(desc); }
EXPORT_SYMBOL_GPL(gpiod_put);

// ---- Direction and value ----------------------------------------------------

extern "C" int gpiod_get_direction(const struct gpio_desc *desc)
{
	struct gpio_chip *chip = gpiod_to_chip(desc);
	if (!chip || !chip->get_direction)
		return -EINVAL;
	// The answer refreshes the line's bookkeeping, even through a
	// read-only view of it.
	auto *line = const_cast<struct gpio_desc *>(desc);
	const int status = chip->get_direction(chip, gpio_chip_hwgpio(desc));
	if (status > 0)
		gpio_flag_clear(line, GpioFlag::is_out);
	if (status == 0)
		gpio_flag_set(line, GpioFlag::is_out);
	return status;
}
EXPORT_SYMBOL_GPL(gpiod_get_direction);

extern "C" int gpiod_direction_input(struct gpio_desc *desc)
{
	if (!gpiod_usable(desc, "gpiod_direction_input"))
		return -EINVAL;
	struct gpio_chip *chip = desc->chip;
	if (!chip->get || !chip->direction_input) {
		pr_warn("gpio-%d (%s): %s: missing get() or direction_input() operations\n", desc_to_gpio(desc),
			desc_label(desc), "gpiod_direction_input");
		return -EIO;
	}
	if (int status = gpiod_claim_for_use(desc, "gpiod_direction_input", "status", true); status)
		return status;
	const int status = chip->direction_input(chip, gpio_chip_hwgpio(desc));
	if (status == 0)
		gpio_flag_clear(desc, GpioFlag::is_out);
	trace_gpio_direction(static_cast<unsigned>(desc_to_gpio(desc)), 1, status);
	return status;
}
EXPORT_SYMBOL_GPL(gpiod_direction_input);

extern "C" int gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
	if (!gpiod_usable(desc, "gpiod_direction_output_raw"))
		return -EINVAL;
	return _gpiod_direction_output_raw(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_direction_output_raw);

extern "C" int gpiod_direction_output(struct gpio_desc *desc, int value)
{
	if (!gpiod_usable(desc, "gpiod_direction_output"))
		return -EINVAL;
	if (gpio_flag_test(desc, GpioFlag::active_low))
		value = !value;
	return _gpiod_direction_output_raw(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_direction_output);

extern "C" int gpiod_set_debounce(struct gpio_desc *desc, unsigned debounce)
{
	if (!gpiod_usable(desc, "gpiod_set_debounce"))
		return -EINVAL;
	struct gpio_chip *chip = desc->chip;
	if (!chip->set || !chip->set_debounce) {
		pr_debug("gpio-%d (%s): %s: missing set() or set_debounce() operations\n", desc_to_gpio(desc),
			 desc_label(desc), "gpiod_set_debounce");
		return -ENOTSUPP;
	}
	if (int status = gpiod_claim_for_use(desc, "gpiod_set_debounce", "status", false); status)
		return status;
	return chip->set_debounce(chip, gpio_chip_hwgpio(desc), debounce);
}
EXPORT_SYMBOL_GPL(gpiod_set_debounce);

extern "C" int gpiod_is_active_low(const struct gpio_desc *desc)
{
	return desc && gpio_flag_test(desc, GpioFlag::active_low);
}
EXPORT_SYMBOL_GPL(gpiod_is_active_low);

extern "C" int gpiod_get_raw_value(const struct gpio_desc *desc) { return gpiod_read_value<false, false>(desc); }
EXPORT_SYMBOL_GPL(gpiod_get_raw_value);

extern "C" int gpiod_get_value(const struct gpio_desc *desc) { return gpiod_read_value<true, false>(desc); }
EXPORT_SYMBOL_GPL(gpiod_get_value);

extern "C" void gpiod_set_raw_value(struct gpio_desc *desc, int value) { gpiod_write_value<false, false>(desc, value); }
EXPORT_SYMBOL_GPL(gpiod_set_raw_value);

extern "C" void gpiod_set_value(struct gpio_desc *desc, int value) { gpiod_write_value<true, false>(desc, value); }
EXPORT_SYMBOL_GPL(gpiod_set_value);

extern "C" int gpiod_cansleep(const struct gpio_desc *desc) { return gpiod_has_chip(desc) && desc->chip->can_sleep; }
EXPORT_SYMBOL_GPL(gpiod_cansleep);

extern "C" int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc)
{
	return gpiod_read_value<false, true>(desc);
}
EXPORT_SYMBOL_GPL(gpiod_get_raw_value_cansleep);

extern "C" int gpiod_get_value_cansleep(const struct gpio_desc *desc) { return gpiod_read_value<true, true>(desc); }
EXPORT_SYMBOL_GPL(gpiod_get_value_cansleep);

extern "C" void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value)
{
	gpiod_write_value<false, true>(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_set_raw_value_cansleep);

extern "C" void gpiod_set_value_cansleep(struct gpio_desc *desc, int value)
{
	gpiod_write_value<true, true>(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_set_value_cansleep);

// ---- Interrupts -------------------------------------------------------------

extern "C" int gpiod_to_irq(const struct gpio_desc *desc)
{
	if (!gpiod_has_chip(desc))
		return -EINVAL;
	struct gpio_chip *chip = desc->chip;
	return chip->to_irq ? chip->to_irq(chip, gpio_chip_hwgpio(desc)) : -ENXIO;
}
EXPORT_SYMBOL_GPL(gpiod_to_irq);

extern "C" int gpiod_lock_as_irq(struct gpio_desc *desc)
{
	if (!gpiod_has_chip(desc))
		return -EINVAL;
	if (gpio_flag_test(desc, GpioFlag::is_out)) {
		pr_err("gpio-%d (%s): %s: tried to flag a GPIO set as output for IRQ\n", desc_to_gpio(desc),
		       desc_label(desc), "gpiod_lock_as_irq");
		return -EIO;
	}
	gpio_flag_set(desc, GpioFlag::used_as_irq);
	return 0;
}
EXPORT_SYMBOL_GPL(gpiod_lock_as_irq);

extern "C" void gpiod_unlock_as_irq(struct gpio_desc *desc)
{
	if (desc)
		gpio_flag_clear(desc, GpioFlag::used_as_irq);
}
EXPORT_SYMBOL_GPL(gpiod_unlock_as_irq);

extern "C" int gpio_lock_as_irq(struct gpio_chip *chip, unsigned int offset)
{
	if (offset >= chip->ngpio)
		return -EINVAL;
	return gpiod_lock_as_irq(&chip->desc[offset]);
}
EXPORT_SYMBOL_GPL(gpio_lock_as_irq);

extern "C" void gpio_unlock_as_irq(struct gpio_chip *chip, unsigned int offset)
{
	if (offset < chip->ngpio)
		gpiod_unlock_as_irq(&chip->desc[offset]);
}
EXPORT_SYMBOL_GPL(gpio_unlock_as_irq);

// ---- Pin ranges -------------------------------------------------------------

extern "C" int gpiochip_add_pingroup_range(struct gpio_chip *chip, struct pinctrl_dev *pctldev,
					   unsigned int gpio_offset, const char *pin_group)
{
	auto *pin_range = static_cast<struct gpio_pin_range *>(kzalloc(sizeof(struct gpio_pin_range), GFP_KERNEL));
	if (!pin_range) {
		pr_err("GPIO chip %s: failed to allocate pin ranges\n", chip->label);
		return -ENOMEM;
	}
	pin_range->range.id = gpio_offset;
	pin_range->range.gc = chip;
	pin_range->range.name = chip->label;
	pin_range->range.base = static_cast<unsigned>(chip->base) + gpio_offset;
	pin_range->pctldev = pctldev;
	if (int ret = pinctrl_get_group_pins(pctldev, pin_group, &pin_range->range.pins, &pin_range->range.npins);
	    ret < 0) {
		kfree(pin_range);
		return ret;
	}
	pinctrl_add_gpio_range(pctldev, &pin_range->range);
	pr_debug("GPIO chip %s: created GPIO range %d->%d ==> %s PINGRP %s\n", chip->label, gpio_offset,
		 gpio_offset + pin_range->range.npins - 1, pinctrl_dev_get_devname(pctldev), pin_group);
	list_add_tail(&pin_range->node, &chip->pin_ranges);
	return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_add_pingroup_range);

extern "C" int gpiochip_add_pin_range(struct gpio_chip *chip, const char *pinctl_name, unsigned int gpio_offset,
				      unsigned int pin_offset, unsigned int npins)
{
	auto *pin_range = static_cast<struct gpio_pin_range *>(kzalloc(sizeof(struct gpio_pin_range), GFP_KERNEL));
	if (!pin_range) {
		pr_err("GPIO chip %s: failed to allocate pin ranges\n", chip->label);
		return -ENOMEM;
	}
	pin_range->range.id = gpio_offset;
	pin_range->range.gc = chip;
	pin_range->range.name = chip->label;
	pin_range->range.base = static_cast<unsigned>(chip->base) + gpio_offset;
	pin_range->range.pin_base = pin_offset;
	pin_range->range.npins = npins;
	pin_range->pctldev = pinctrl_find_and_add_gpio_range(pinctl_name, &pin_range->range);
	if (IS_ERR(pin_range->pctldev)) {
		const int ret = static_cast<int>(PTR_ERR(pin_range->pctldev));
		pr_err("GPIO chip %s: could not create pin range\n", chip->label);
		kfree(pin_range);
		return ret;
	}
	pr_debug("GPIO chip %s: created GPIO range %d->%d ==> %s PIN %d->%d\n", chip->label, gpio_offset,
		 gpio_offset + npins - 1, pinctl_name, pin_offset, pin_offset + npins - 1);
	list_add_tail(&pin_range->node, &chip->pin_ranges);
	return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_add_pin_range);

extern "C" void gpiochip_remove_pin_ranges(struct gpio_chip *chip)
{
	struct gpio_pin_range *pin_range, *tmp;
	list_for_each_entry_safe(pin_range, tmp, &chip->pin_ranges, node)
	{
		list_del(&pin_range->node);
		pinctrl_remove_gpio_range(pin_range->pctldev, &pin_range->range);
		kfree(pin_range);
	}
}
EXPORT_SYMBOL_GPL(gpiochip_remove_pin_ranges);

static int __init gpiolib_debugfs_init(void)
{
	debugfs_create_file("gpio", 0444, nullptr, nullptr, &seq_file_fops<&gpiolib_seq_ops>);
	return 0;
}
subsys_initcall(gpiolib_debugfs_init);
