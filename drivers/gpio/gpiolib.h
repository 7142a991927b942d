// The GPIO library's own records: line descriptors with their state bits,
// the pin ranges a chip adds to pin controllers, and the calls between the
// library core and its ACPI binding.
#pragma once

#include <varno/bitops.h>
#include <varno/gpio.h>
#include <varno/gpio/driver.h>
#include <varno/list.h>
#include <varno/pinctrl/pinctrl.h>

struct acpi_gpio_info;

// Bits of `gpio_desc::flags`, changed with atomic bit operations under the
// GPIO lock (or read without it). Bits 2 to 5 stay 0.
enum class GpioFlag : unsigned {
	requested = 0,
	is_out = 1,
	active_low = 6,
	open_drain = 7,
	open_source = 8,
	used_as_irq = 9,
};

struct gpio_desc {
	struct gpio_chip *chip; // none while no chip covers the number
	unsigned long flags;	// GpioFlag bits
	const char *label;	// the claimer's, while requested
};

static inline bool gpio_flag_test(const struct gpio_desc *desc, GpioFlag f)
{
	return test_bit(static_cast<unsigned>(f), &desc->flags);
}
static inline void gpio_flag_set(struct gpio_desc *desc, GpioFlag f)
{
	set_bit(static_cast<unsigned>(f), &desc->flags);
}
static inline void gpio_flag_clear(struct gpio_desc *desc, GpioFlag f)
{
	clear_bit(static_cast<unsigned>(f), &desc->flags);
}

// The line's offset within its chip.
static inline unsigned gpio_chip_hwgpio(const struct gpio_desc *desc)
{
	return static_cast<unsigned>(desc - desc->chip->desc);
}

// One GPIO range a chip added to a pin controller; freed by the chip.
struct gpio_pin_range {
	struct list_head node; // in the chip's pin_ranges
	struct pinctrl_dev *pctldev;
	struct pinctrl_gpio_range range;
};

// What an ACPI lookup found besides the line.
struct acpi_gpio_info {
	bool gpioint;	 // the resource is a GpioInt
	bool active_low; // its polarity is active low
};

extern "C" {
// The ACPI binding (drivers/gpio/gpiolib-acpi.cpp).
void acpi_gpiochip_add(struct gpio_chip *chip);
void acpi_gpiochip_remove(struct gpio_chip *chip);
struct gpio_desc *acpi_get_gpiod_by_index(struct device *dev, int index, struct acpi_gpio_info *info);
// A `gpiochip_find` match: the chip's device has an ACPI companion with
// this handle.
int acpi_gpiochip_find(struct gpio_chip *gc, void *data);

}
