// The GPIO library's trace events (system "gpio"): a direction set and a
// value read or written. The records are seen by user space, hence the
// asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_gpio_direction;
extern struct tracepoint __tracepoint_gpio_value;
}

// gpio_direction: (line number, input, result) "%u %3s (%d)".
inline constexpr tracepoint_event<__tracepoint_gpio_direction, unsigned, int, int> trace_gpio_direction;
// gpio_value: (line number, read, value) "%u %3s %d".
inline constexpr tracepoint_event<__tracepoint_gpio_value, unsigned, int, int> trace_gpio_value;

struct gpio_direction_record {
	struct trace_entry ent;
	unsigned gpio;
	int in;
	int err;

	void assign(unsigned number, int input, int result)
	{
		gpio = number;
		in = input;
		err = result;
	}
};
static_assert(__builtin_offsetof(gpio_direction_record, gpio) == 8);
static_assert(__builtin_offsetof(gpio_direction_record, in) == 12);
static_assert(__builtin_offsetof(gpio_direction_record, err) == 16);
static_assert(sizeof(gpio_direction_record) == 20);

struct gpio_value_record {
	struct trace_entry ent;
	unsigned gpio;
	int get;
	int value;

	void assign(unsigned number, int read, int level)
	{
		gpio = number;
		get = read;
		value = level;
	}
};
static_assert(__builtin_offsetof(gpio_value_record, gpio) == 8);
static_assert(__builtin_offsetof(gpio_value_record, get) == 12);
static_assert(__builtin_offsetof(gpio_value_record, value) == 16);
static_assert(sizeof(gpio_value_record) == 20);
