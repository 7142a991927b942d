// The 8259 pair against recorded port accesses: initialisation words,
// specific end-of-interrupt bytes, spurious deliveries and the probe that
// finds no controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kapi.h"

#include "kapi_rename_on.h"
#include <asm/i8259.h>
#include <varno/atomic.h>
#include <varno/irq.h>
#include "kapi_rename_off.h"

namespace {
std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
std::uint8_t imr[2] = {0xff, 0xff};
std::uint8_t isr[2];
bool isr_selected[2];
bool no_pic;
std::string printed;
} // namespace

extern "C" {
// The controller as far as these tests need it: mask registers read back
// what was written, command ports read the request or in-service register.
void host_outb(std::uint8_t v, std::uint16_t port)
{
	writes.push_back({port, v});
	int slave = port >= 0xa0;
	if (port == 0x21 || port == 0xa1)
		imr[slave] = v;
	if ((port == 0x20 || port == 0xa0) && (v == 0x0a || v == 0x0b))
		isr_selected[slave] = v == 0x0b;
}
std::uint8_t host_inb(std::uint16_t port)
{
	int slave = port >= 0xa0;
	if (port == 0x21 || port == 0xa1)
		return no_pic ? 0xff : imr[slave];
	if (port == 0x20 || port == 0xa0)
		return isr_selected[slave] ? isr[slave] : 0;
	return 0xff;
}
int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char buf[256];
	if (fmt[0] == '\001' && fmt[1])
		fmt += 2;
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printed += buf;
	return 0;
}
void __udelay(unsigned long) {}
atomic_t irq_err_count;
unsigned long io_apic_irqs;
struct irq_chip dummy_irq_chip = {.name = "dummy"};
void handle_level_irq(unsigned int, struct irq_desc *) {}
void irq_set_chip_and_handler_name(unsigned int, struct irq_chip *, irq_flow_handler_t, const char *) {}
void disable_irq_nosync(unsigned int) {}
void enable_irq(unsigned int) {}
// The sleep operations are registered and never run here.
void register_syscore_ops(struct syscore_ops *) {}
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
}

namespace {

struct irq_data data_for(unsigned int irq)
{
	struct irq_data d{};
	d.irq = irq;
	return d;
}

class Pic8259 : public ::testing::Test {
protected:
	void SetUp() override
	{
		legacy_pic = &default_legacy_pic;
		cached_irq_mask = 0xffff;
		no_pic = false;
		isr[0] = isr[1] = 0;
		init_8259A(0);
		writes.clear();
		printed.clear();
		atomic_set(&irq_err_count, 0);
	}
	std::vector<std::pair<std::uint16_t, std::uint8_t>> commands()
	{
		std::vector<std::pair<std::uint16_t, std::uint8_t>> c;
		for (auto &w : writes)
			if (w.first == 0x20 || w.first == 0xa0)
				c.push_back(w);
		return c;
	}
};

TEST_F(Pic8259, initialisation_words_put_the_vectors_at_0x30)
{
	writes.clear();
	init_8259A(0);
	std::vector<std::pair<std::uint16_t, std::uint8_t>> icw;
	for (auto &w : writes)
		icw.push_back(w);
	std::vector<std::pair<std::uint16_t, std::uint8_t>> expect = {
		{0xa1, 0xff}, {0x21, 0xfb}, {0x21, 0xff}, {0x20, 0x11}, {0x21, 0x30}, {0x21, 0x04}, {0x21, 0x01},
		{0xa0, 0x11}, {0xa1, 0x38}, {0xa1, 0x02}, {0xa1, 0x01}, {0x21, 0xff}, {0xa1, 0xff},
	};
	EXPECT_EQ(icw, expect);
}

TEST_F(Pic8259, slave_irq_gets_specific_eoi_on_both_controllers)
{
	unmask_8259A_irq(10);
	writes.clear();
	struct irq_data d = data_for(10);
	i8259A_chip.irq_mask_ack(&d);
	std::vector<std::pair<std::uint16_t, std::uint8_t>> expect = {{0xa0, 0x62}, {0x20, 0x62}};
	EXPECT_EQ(commands(), expect);
	EXPECT_TRUE(cached_irq_mask & (1u << 10));
	EXPECT_EQ(atomic_read(&irq_err_count), 0);
}

TEST_F(Pic8259, masked_irq_not_in_service_is_spurious_reported_once_counted_each_time)
{
	struct irq_data d = data_for(7);
	for (int i = 0; i < 3; i++)
		i8259A_chip.irq_mask_ack(&d);
	EXPECT_EQ(printed, "spurious 8259A interrupt: IRQ7.\n");
	EXPECT_EQ(atomic_read(&irq_err_count), 3);
	// Still acknowledged.
	EXPECT_EQ(commands().back(), (std::pair<std::uint16_t, std::uint8_t>{0x20, 0x67}));
}

TEST_F(Pic8259, masked_irq_in_service_is_not_spurious)
{
	isr[0] = 1 << 3;
	struct irq_data d = data_for(3);
	i8259A_chip.irq_mask_ack(&d);
	EXPECT_EQ(atomic_read(&irq_err_count), 0);
	EXPECT_TRUE(printed.empty());
}

TEST_F(Pic8259, automatic_eoi_only_masks)
{
	init_8259A(1);
	unmask_8259A_irq(4);
	writes.clear();
	struct irq_data d = data_for(4);
	i8259A_chip.irq_mask_ack(&d);
	EXPECT_TRUE(commands().empty());
	EXPECT_TRUE(cached_irq_mask & (1u << 4));
	init_8259A(0);
}

TEST_F(Pic8259, no_controller_installs_the_null_table)
{
	no_pic = true;
	writes.clear();
	init_8259A(0);
	EXPECT_EQ(legacy_pic, &null_legacy_pic);
	EXPECT_EQ(legacy_pic->nr_legacy_irqs, 0);
	EXPECT_NE(printed.find("Using NULL legacy PIC"), std::string::npos);
	// The probe, and no initialisation word.
	EXPECT_EQ(writes.size(), 2u);
}

} // namespace
