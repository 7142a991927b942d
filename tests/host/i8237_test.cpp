// The ISA DMA controllers' resume against recorded port writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "kapi.h"

#include "kapi_rename_on.h"
#include <varno/isa_dma.h>
#include "kapi_rename_off.h"

namespace {
std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
} // namespace

extern "C" {
void host_outb(std::uint8_t v, std::uint16_t port)
{
	writes.push_back({port, v});
}
DEFINE_SPINLOCK(dma_spin_lock);
struct syscore_ops;
void register_syscore_ops(struct syscore_ops *) {}
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
}

TEST(I8237Resume, resets_both_controllers_then_idles_every_channel_and_unmasks_the_cascade)
{
	writes.clear();
	i8237A_resume();
	// Reset, then per channel: page (not for the cascade), address low and
	// high, count low and high, all 0; last the cascade's mask bit.
	const std::vector<std::pair<std::uint16_t, std::uint8_t>> expected = {
		{0x0d, 0}, {0xda, 0},
		{0x87, 0}, {0x00, 0}, {0x00, 0}, {0x01, 0}, {0x01, 0},
		{0x83, 0}, {0x02, 0}, {0x02, 0}, {0x03, 0}, {0x03, 0},
		{0x81, 0}, {0x04, 0}, {0x04, 0}, {0x05, 0}, {0x05, 0},
		{0x82, 0}, {0x06, 0}, {0x06, 0}, {0x07, 0}, {0x07, 0},
		{0xc0, 0}, {0xc0, 0}, {0xc2, 0}, {0xc2, 0},
		{0x8b, 0}, {0xc4, 0}, {0xc4, 0}, {0xc6, 0}, {0xc6, 0},
		{0x89, 0}, {0xc8, 0}, {0xc8, 0}, {0xca, 0}, {0xca, 0},
		{0x8a, 0}, {0xcc, 0}, {0xcc, 0}, {0xce, 0}, {0xce, 0},
		{0xd4, 0},
	};
	EXPECT_EQ(writes, expected);
}
