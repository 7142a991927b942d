// The test GPIO chip of the library's in-kernel tests: a bank of lines in
// memory, registered for a test's scope.
#pragma once

#include "gpiolib.h"

#include <varno/errno.h>

constexpr unsigned test_lines = 32;

// A bank of lines in memory: what it drives, what the outside world holds
// on its inputs, and which operations it was asked for.
struct TestChip {
	struct gpio_chip chip = {};
	int driven[test_lines] = {};
	int external[test_lines] = {};
	bool output[test_lines] = {};
	unsigned debounce[test_lines] = {};
	int requests = 0;
	int frees = 0;
	int request_result = 0;
	int irq_base = -1; // -1: translates no interrupt

	TestChip(const char *label, int base, u16 ngpio, struct module *owner = nullptr)
	{
		chip.label = label;
		chip.base = base;
		chip.ngpio = ngpio;
		chip.owner = owner;
		chip.request = [](struct gpio_chip *c, unsigned) {
			TestChip *t = of(c);
			t->requests++;
			return t->request_result;
		};
		chip.free = [](struct gpio_chip *c, unsigned) { of(c)->frees++; };
		chip.get_direction = [](struct gpio_chip *c, unsigned o) { return of(c)->output[o] ? 0 : 1; };
		chip.direction_input = [](struct gpio_chip *c, unsigned o) {
			of(c)->output[o] = false;
			return 0;
		};
		chip.direction_output = [](struct gpio_chip *c, unsigned o, int v) {
			of(c)->output[o] = true;
			of(c)->driven[o] = v;
			return 0;
		};
		chip.get = [](struct gpio_chip *c, unsigned o) {
			TestChip *t = of(c);
			return t->output[o] ? t->driven[o] : t->external[o];
		};
		chip.set = [](struct gpio_chip *c, unsigned o, int v) { of(c)->driven[o] = v; };
		chip.set_debounce = [](struct gpio_chip *c, unsigned o, unsigned us) {
			of(c)->debounce[o] = us;
			return 0;
		};
		chip.to_irq = [](struct gpio_chip *c, unsigned o) {
			TestChip *t = of(c);
			return t->irq_base < 0 ? -ENXIO : t->irq_base + static_cast<int>(o);
		};
	}
	static TestChip *of(struct gpio_chip *c) { return reinterpret_cast<TestChip *>(c); }
	int gpio(unsigned offset) const { return chip.base + static_cast<int>(offset); }
	struct gpio_desc *desc(unsigned offset) { return gpio_to_desc(static_cast<unsigned>(gpio(offset))); }
};
static_assert(__builtin_offsetof(TestChip, chip) == 0);

// A registered test chip, removed (its lines freed first) at the end.
struct AddedChip : TestChip {
	int added;
	AddedChip(const char *label, int base, u16 ngpio, struct module *owner = nullptr)
		: TestChip(label, base, ngpio, owner), added(gpiochip_add(&chip))
	{
	}
	~AddedChip()
	{
		if (added)
			return;
		for (unsigned i = 0; i < chip.ngpio; i++)
			gpiod_free(&chip.desc[i]);
		gpiochip_remove(&chip);
	}
};
