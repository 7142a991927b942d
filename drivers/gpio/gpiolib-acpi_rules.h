// The arithmetic of the GPIO ACPI binding, apart from the interpreter and
// the chips: the interrupt flags and the method name of an ACPI event on a
// GPIO interrupt, and the pins one operation-region access covers.
// Freestanding; drivers/gpio/gpiolib-acpi.cpp calls each routine.
#pragma once

#include <varno/types.h>

namespace acpi_gpio_rules {

// Interrupt flags of a threaded handler (the values request_threaded_irq
// takes).
inline constexpr unsigned long irq_rising = 0x1;
inline constexpr unsigned long irq_falling = 0x2;
inline constexpr unsigned long irq_high = 0x4;
inline constexpr unsigned long irq_low = 0x8;
inline constexpr unsigned long irq_oneshot = 0x2000;

// Descriptor values: triggering 0 level, 1 edge; polarity 0 active high,
// 1 active low, 2 both.
inline constexpr u8 trigger_edge = 1;
inline constexpr u8 polarity_high = 0;
inline constexpr u8 polarity_low = 1;

// The flags of an event's interrupt: always one-shot, and the level or
// edges its trigger and polarity give.
constexpr unsigned long event_irqflags(u8 triggering, u8 polarity)
{
	unsigned long flags = irq_oneshot;
	if (triggering != trigger_edge)
		return flags | (polarity == polarity_high ? irq_high : irq_low);
	if (polarity == polarity_high)
		return flags | irq_rising;
	if (polarity == polarity_low)
		return flags | irq_falling;
	return flags | irq_rising | irq_falling;
}

// The name of the method of an event on `pin`: "_E" or "_L" and the pin in
// two uppercase hexadecimal digits. False for a pin above 255, which has
// no such name (its events go to "_EVT").
constexpr bool event_method_name(unsigned pin, u8 triggering, char (&name)[5])
{
	if (pin > 255)
		return false;
	constexpr char digits[] = "0123456789ABCDEF";
	name[0] = '_';
	name[1] = triggering == trigger_edge ? 'E' : 'L';
	name[2] = digits[(pin >> 4) & 0xf];
	name[3] = digits[pin & 0xf];
	name[4] = '\0';
	return true;
}

// One past the last pin-table index an access at `address` of `bits` bits
// covers: the table's end or the address plus the width, taken as a 16-bit
// sum as the interpreter gives them.
constexpr unsigned region_end(u16 pin_table_length, u64 address, u32 bits)
{
	const u16 end = static_cast<u16>(address + bits);
	return end < pin_table_length ? end : pin_table_length;
}

// Bit `index` of a region value; bits past the value's width are 0.
constexpr int region_bit(u64 value, unsigned index) { return index < 64 ? static_cast<int>((value >> index) & 1) : 0; }

// A read's value with the line's level placed at bit `index`.
constexpr u64 region_put_bit(u64 value, unsigned index, int level)
{
	return index < 64 && level ? value | (u64{1} << index) : value;
}

} // namespace acpi_gpio_rules
