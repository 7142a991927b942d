// The two built-in chips: "none" for lines without a controller, whose
// acknowledgement reports the unexpected interrupt, and "dummy" for lines
// that need no controller work.
#include "internals.h"

#include <varno/export.h>

namespace {

void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_to_desc(data->irq);
	if (desc)
		print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

void noop(struct irq_data *)
{
}

unsigned int noop_ret(struct irq_data *)
{
	return 0;
}

constexpr struct irq_chip make_chip(const char *name, void (*ack)(struct irq_data *), bool mask_ops)
{
	struct irq_chip chip {};
	chip.name = name;
	chip.irq_startup = noop_ret;
	chip.irq_shutdown = noop;
	chip.irq_enable = noop;
	chip.irq_disable = noop;
	chip.irq_ack = ack;
	if (mask_ops) {
		chip.irq_mask = noop;
		chip.irq_unmask = noop;
	}
	return chip;
}

} // namespace

extern "C" {
constinit struct irq_chip no_irq_chip = make_chip("none", ack_bad, false);
constinit struct irq_chip dummy_irq_chip = make_chip("dummy", noop, true);
}
EXPORT_SYMBOL_GPL(dummy_irq_chip);
