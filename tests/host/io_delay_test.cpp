// The "io_delay" option and the machines whose boards need the 0xED delay
// port, matched on made-up DMI strings.
#include <gtest/gtest.h>

#include <string>

#include "kapi.h"
#include "printk_capture.h"

#include "kapi_rename_on.h"
#include <asm/io.h>
#include <asm/io_delay_rules.h>
#include <varno/dmi.h>
#include "kapi_rename_off.h"

using namespace io_delay_rules;

// The DMI scanner's firmware area is never mapped here: the tests set the
// identification strings themselves.
extern "C" void *early_memremap(std::uint64_t, unsigned long)
{
	return nullptr;
}

extern "C" void early_memunmap(void *, unsigned long)
{
}

extern "C" void *ioremap_nocache(std::uint64_t, unsigned long)
{
	return nullptr;
}

extern "C" void iounmap(volatile void *)
{
}

TEST(IoDelayOption, words_are_exact)
{
	const struct {
		const char *value;
		int type;
	} cases[] = {
		{"0x80", IO_DELAY_TYPE_0X80}, {"0xed", IO_DELAY_TYPE_0XED}, {"udelay", IO_DELAY_TYPE_UDELAY},
		{"none", IO_DELAY_TYPE_NONE}, {"0xED", invalid_option},     {"0xed,", invalid_option},
		{"0x8", invalid_option},      {"", invalid_option},         {nullptr, invalid_option},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value ? c.value : "(missing)");
		EXPECT_EQ(type_from_option(c.value), c.type);
	}
}

class IoDelay : public ::testing::Test {
protected:
	void SetUp() override
	{
		io_delay_type = IO_DELAY_TYPE_0X80;
		io_delay_override = 0;
		std::memset(dmi_ident, 0, sizeof(dmi_ident));
		dmi_initialized = 1;
		captured_log().clear();
	}
	void TearDown() override { std::memset(dmi_ident, 0, sizeof(dmi_ident)); }
	void board(const char *vendor, const char *name)
	{
		dmi_ident[DMI_BOARD_VENDOR] = vendor;
		dmi_ident[DMI_BOARD_NAME] = name;
	}
	int option(const char *value)
	{
		char buf[32];
		if (!value)
			return io_delay_param(nullptr);
		std::snprintf(buf, sizeof(buf), "%s", value);
		return io_delay_param(buf);
	}
};

TEST_F(IoDelay, listed_boards_take_the_0xed_port)
{
	const struct {
		const char *name;
		const char *message;
	} boards[] = {
		{"30B7", "Compaq Presario V6000: using 0xed I/O delay port\n"},
		{"30B9", "HP Pavilion dv9000z: using 0xed I/O delay port\n"},
		{"30B8", "HP Pavilion dv6000: using 0xed I/O delay port\n"},
		{"30BF", "HP Pavilion tx1000: using 0xed I/O delay port\n"},
		{"30D3", "Presario F700: using 0xed I/O delay port\n"},
	};
	for (const auto &b : boards) {
		SCOPED_TRACE(b.name);
		SetUp();
		board("Quanta", b.name);
		io_delay_init();
		EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0XED);
		EXPECT_EQ(captured_log(), b.message);
	}
}

TEST_F(IoDelay, other_machines_keep_port_0x80)
{
	board("Quanta", "30C0");
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0X80);
	board(nullptr, nullptr);
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0X80);
	EXPECT_EQ(captured_log(), "");
}

TEST_F(IoDelay, option_wins_over_the_machine_list)
{
	EXPECT_EQ(option("udelay"), 0);
	EXPECT_EQ(io_delay_override, 1);
	board("Quanta", "30B7");
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_UDELAY);
	EXPECT_EQ(captured_log(), "");
}

TEST_F(IoDelay, refused_option_changes_nothing)
{
	EXPECT_EQ(option("0xED"), -22);
	EXPECT_EQ(option(nullptr), -22);
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0X80);
	EXPECT_EQ(io_delay_override, 0);
	// The machine list still applies.
	board("Quanta", "30B9");
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_0XED);
}

TEST_F(IoDelay, machine_list_keeps_a_type_already_chosen)
{
	// A type other than the default is left alone even without the option
	// (the sysctl may have set it).
	io_delay_type = IO_DELAY_TYPE_NONE;
	board("Quanta", "30D3");
	io_delay_init();
	EXPECT_EQ(io_delay_type, IO_DELAY_TYPE_NONE);
	EXPECT_EQ(captured_log(), "");
}
