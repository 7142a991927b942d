// General-purpose I/O lines for consumers: one global space of line
// numbers, a descriptor per line, lookup tables that tell which line a
// device uses for which connection, and the number-based interface older
// drivers call. Controllers register their banks through
// <varno/gpio/driver.h>.
//
// Functions that return a descriptor return an error pointer on failure;
// the `_optional` lookups return null where the plain ones give -ENOENT.
// Value reads and writes on lines of non-sleeping chips take no lock and may
// be used from interrupt context; the `_cansleep` forms may sleep.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

struct device;
struct gpio_chip;
struct gpio_desc;

// The global line numbers run from 0 to 255.
inline constexpr int GPIO_LINE_COUNT = 256;

static inline bool gpio_number_valid(int number) { return number >= 0 && number < GPIO_LINE_COUNT; }

// Flags of a number-based request (`gpio_request_one`, `struct gpio`).
inline constexpr unsigned long GPIO_REQUEST_INPUT = 1UL << 0;	   // else output
inline constexpr unsigned long GPIO_REQUEST_INIT_HIGH = 1UL << 1;  // output starts high
inline constexpr unsigned long GPIO_REQUEST_OPEN_DRAIN = 1UL << 3;
inline constexpr unsigned long GPIO_REQUEST_OPEN_SOURCE = 1UL << 4;
// Export to user space: this system has no per-line file interface, so a
// request with this flag fails with -ENOSYS and leaves the line free.
inline constexpr unsigned long GPIO_REQUEST_EXPORT = 1UL << 5;

// One element of a request array.
struct gpio {
	unsigned gpio; // line number
	unsigned long flags;
	const char *label;
};

// Flags of a lookup-table entry.
enum gpio_lookup_flags : unsigned long {
	GPIO_ACTIVE_HIGH = 0,
	GPIO_ACTIVE_LOW = 1,
	GPIO_OPEN_DRAIN = 2,
	GPIO_OPEN_SOURCE = 4,
};

// One entry of a lookup table: the line `chip_hwnum` of the chip labelled
// `chip_label` is the `idx`-th line of the connection `con_id` (none: any
// connection).
struct gpiod_lookup {
	const char *chip_label; // null ends the table
	u16 chip_hwnum;
	const char *con_id;
	unsigned int idx;
	enum gpio_lookup_flags flags;
};

// The lines of the consumer device named `dev_id` (none: lookups made
// without a device). Registered tables stay linked for ever, in
// registration order, under the lookup-table mutex.
struct gpiod_lookup_table {
	struct list_head list;
	const char *dev_id;
	const struct gpiod_lookup *table;
};

extern "C" {
// Descriptors and numbers. `gpio_to_desc` warns "invalid GPIO %d" and gives
// null for a number outside the space.
struct gpio_desc *gpio_to_desc(unsigned gpio);
int desc_to_gpio(const struct gpio_desc *desc);
struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc);

// Claiming by descriptor: 0, -EINVAL (no descriptor), -EPROBE_DEFER (no
// chip, or its module is going away), -EBUSY (claimed) or the chip's error.
int gpiod_request(struct gpio_desc *desc, const char *label);
// May sleep.
void gpiod_free(struct gpio_desc *desc);

// Lookup and claim for a consumer device: an ACPI companion's GPIO
// resources first, else the registered lookup tables. The line is claimed
// with the connection name as its label.
struct gpio_desc *gpiod_get(struct device *dev, const char *con_id);
struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx);
struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id);
struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index);
void gpiod_put(struct gpio_desc *desc);
void gpiod_add_lookup_table(struct gpiod_lookup_table *table);

// Direction. `gpiod_get_direction` answers 0 for output, positive for
// input, or a negative error.
int gpiod_get_direction(const struct gpio_desc *desc);
int gpiod_direction_input(struct gpio_desc *desc);
// The logical value: inverted on an active-low line.
int gpiod_direction_output(struct gpio_desc *desc, int value);
int gpiod_direction_output_raw(struct gpio_desc *desc, int value);
int gpiod_set_debounce(struct gpio_desc *desc, unsigned debounce);

// Values: 0 or 1 (0 for no descriptor). The plain forms warn when the chip
// may sleep, and still perform the access.
int gpiod_get_value(const struct gpio_desc *desc);
int gpiod_get_raw_value(const struct gpio_desc *desc);
void gpiod_set_value(struct gpio_desc *desc, int value);
void gpiod_set_raw_value(struct gpio_desc *desc, int value);
int gpiod_get_value_cansleep(const struct gpio_desc *desc);
int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc);
void gpiod_set_value_cansleep(struct gpio_desc *desc, int value);
void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value);
int gpiod_is_active_low(const struct gpio_desc *desc);
int gpiod_cansleep(const struct gpio_desc *desc);

// Interrupts: the line's interrupt number, -EINVAL (no descriptor) or
// -ENXIO (the chip cannot translate). A line locked as interrupt cannot be
// set to output, and an output line cannot be locked (-EIO).
int gpiod_to_irq(const struct gpio_desc *desc);
int gpiod_lock_as_irq(struct gpio_desc *desc);
void gpiod_unlock_as_irq(struct gpio_desc *desc);

// The number-based interface.
int gpio_request(unsigned gpio, const char *label);
void gpio_free(unsigned gpio);
int gpio_request_one(unsigned gpio, unsigned long flags, const char *label);
// Requests in order; on the first failure releases what it requested, in
// reverse order, and returns that failure.
int gpio_request_array(const struct gpio *array, size_t num);
void gpio_free_array(const struct gpio *array, size_t num);

// Device-managed forms: released when the consumer device is unbound.
int devm_gpio_request(struct device *dev, unsigned gpio, const char *label);
int devm_gpio_request_one(struct device *dev, unsigned gpio, unsigned long flags, const char *label);
void devm_gpio_free(struct device *dev, unsigned int gpio);
struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id);
struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx);
struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id);
struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index);
void devm_gpiod_put(struct device *dev, struct gpio_desc *desc);
}
