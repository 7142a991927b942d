// Interrupt remapping's platform-wide state.
#include <asm/irq_remapping.h>

extern "C" {
int irq_remap_broken;

void set_irq_remapping_broken(void)
{
	irq_remap_broken = 1;
}
}
