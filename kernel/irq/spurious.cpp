// Unhandled-interrupt accounting.
//
// Present form: the lockup detector that disables a line answered by
// nobody, its 100 ms poll and the misrouting fix-ups come with the timer
// wheel; until then interrupts are only passed through, and no line is
// ever being polled.
#include "internals.h"

#include <varno/init.h>
#include <varno/printk.h>

extern "C" {

bool noirqdebug;

void note_interrupt(unsigned int, struct irq_desc *, irqreturn_t)
{
}

// Nobody polls lines yet, so there is never a poller to wait for.
bool irq_wait_for_poll(struct irq_desc *)
{
	return false;
}

} // extern "C"

static int __init noirqdebug_setup(char *)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);
