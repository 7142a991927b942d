// The two 8237 ISA DMA controllers lose their programming across a
// suspend: resume resets both and leaves every channel idle at address 0
// with a count of 1, and the cascade channel unmasked so that the second
// controller's requests reach the first.
#include <asm/io.h>
#include <varno/init.h>
#include <varno/isa_dma.h>
#include <varno/spinlock.h>
#include <varno/syscore_ops.h>

namespace {

constexpr u16 dma1_reset = 0x0d;
constexpr u16 dma2_reset = 0xda;
// Controller 2's single-channel mask register; 0 unmasks its channel 0,
// channel 4 of the system, the cascade.
constexpr u16 dma2_mask = 0xd4;
constexpr unsigned int cascade_channel = 4;

// Per channel 0..7: address and count registers, and the page register
// (channel 4, the cascade, has none).
constexpr u16 dma_addr_port[MAX_DMA_CHANNELS] = {0x00, 0x02, 0x04, 0x06, 0xc0, 0xc4, 0xc8, 0xcc};
constexpr u16 dma_count_port[MAX_DMA_CHANNELS] = {0x01, 0x03, 0x05, 0x07, 0xc2, 0xc6, 0xca, 0xce};
constexpr u16 dma_page_port[MAX_DMA_CHANNELS] = {0x87, 0x83, 0x81, 0x82, 0, 0x8b, 0x89, 0x8a};

// Both halves of a 16-bit register go through one data port, low byte
// first; the reset above left the byte flip-flop at the low byte.
void write_pair(u16 port, u16 value)
{
	outb(static_cast<u8>(value), port);
	outb(static_cast<u8>(value >> 8), port);
}

} // namespace

extern "C" void i8237A_resume(void)
{
	SpinLockIrqSaveGuard guard(dma_spin_lock);

	outb(0, dma1_reset);
	outb(0, dma2_reset);

	for (unsigned int ch = 0; ch < MAX_DMA_CHANNELS; ch++) {
		if (ch != cascade_channel)
			outb(0, dma_page_port[ch]);
		// Address 0 (in words on the second controller, still 0) and a
		// count of 1, which the controller takes as the count minus 1.
		write_pair(dma_addr_port[ch], 0);
		write_pair(dma_count_port[ch], 1 - 1);
	}

	outb(0, dma2_mask);
}

static struct syscore_ops i8237_syscore_ops = {
	.node = {},
	.suspend = nullptr,
	.resume = i8237A_resume,
	.shutdown = nullptr,
};

static int __init i8237A_init_ops(void)
{
	register_syscore_ops(&i8237_syscore_ops);
	return 0;
}
device_initcall(i8237A_init_ops);
