// GPIO controllers: a driver describes one bank of lines as a `gpio_chip`
// and registers it; the library gives the bank a place in the global
// number space, a descriptor per line and, when the controller device has
// an ACPI companion, the ACPI binding (GPIO resources, events and the
// operation region).
#pragma once

#include <varno/gpio.h>
#include <varno/list.h>
#include <varno/types.h>

struct device;
struct module;
struct pinctrl_dev;
struct seq_file;

struct gpio_chip {
	const char *label;
	struct device *dev; // the controller device; may be none
	struct module *owner; // pinned once per claimed line
	struct list_head list; // in the chip list, under the GPIO lock

	// Operations, each given the line's offset within the chip. They run
	// outside the GPIO lock; with `can_sleep` they may sleep.
	int (*request)(struct gpio_chip *chip, unsigned offset);
	void (*free)(struct gpio_chip *chip, unsigned offset);
	// 0 for output, positive for input, negative error.
	int (*get_direction)(struct gpio_chip *chip, unsigned offset);
	int (*direction_input)(struct gpio_chip *chip, unsigned offset);
	int (*direction_output)(struct gpio_chip *chip, unsigned offset, int value);
	int (*get)(struct gpio_chip *chip, unsigned offset);
	void (*set)(struct gpio_chip *chip, unsigned offset, int value);
	int (*set_debounce)(struct gpio_chip *chip, unsigned offset, unsigned debounce);
	int (*to_irq)(struct gpio_chip *chip, unsigned offset);
	// Replaces the default per-line listing of the debug file.
	void (*dbg_show)(struct seq_file *s, struct gpio_chip *chip);

	int base; // first global number; negative asks for a dynamic base
	u16 ngpio;
	struct gpio_desc *desc; // the first line's descriptor, set at registration
	const char *const *names; // optional line names
	bool can_sleep;
	bool exported;
	struct list_head pin_ranges; // of `gpio_pin_range`, set up at registration
};

extern "C" {
// 0, -EINVAL (a fixed base outside the number space), -ENOSPC (no room for
// a dynamic base) or -EBUSY (the range overlaps a registered chip).
int gpiochip_add(struct gpio_chip *chip);
// -EBUSY while any line of the chip is claimed.
int gpiochip_remove(struct gpio_chip *chip);
// The first chip, in base order, that `match` accepts; `match` runs under
// the GPIO lock and must not sleep.
struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *chip, void *data));
int gpiochip_match_name(struct gpio_chip *chip, void *data);
// The descriptor of one of the chip's lines, or ERR_PTR(-EINVAL).
struct gpio_desc *gpiochip_get_desc(struct gpio_chip *chip, u16 hwnum);
// The line's label while it is claimed, else null.
const char *gpiochip_is_requested(struct gpio_chip *chip, unsigned offset);
// A chip driver's claim of its own line, without a module reference.
int gpiochip_request_own_desc(struct gpio_desc *desc, const char *label);
void gpiochip_free_own_desc(struct gpio_desc *desc);

// GPIO ranges of pin controllers: the chip's lines from `gpio_offset` on
// are the pins from `pin_offset` on of the controller named by its device.
int gpiochip_add_pin_range(struct gpio_chip *chip, const char *pinctl_name, unsigned int gpio_offset,
			   unsigned int pin_offset, unsigned int npins);
int gpiochip_add_pingroup_range(struct gpio_chip *chip, struct pinctrl_dev *pctldev, unsigned int gpio_offset,
				const char *pin_group);
void gpiochip_remove_pin_ranges(struct gpio_chip *chip);

// The interrupt lock by chip offset: -EINVAL for an offset past the chip
// (the unlock then does nothing).
int gpio_lock_as_irq(struct gpio_chip *chip, unsigned int offset);
void gpio_unlock_as_irq(struct gpio_chip *chip, unsigned int offset);
}
