// Interrupt vectors at start-up.
//
// Present form: no device interrupt has a handler yet, so both 8259
// controllers keep every line masked; interrupts may then be enabled
// without any device interrupt arriving.
#include <asm/io.h>
#include <varno/init.h>

static constexpr u16 PIC_MASTER_IMR = 0x21;
static constexpr u16 PIC_SLAVE_IMR = 0xa1;

extern "C" void __init init_IRQ(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}
