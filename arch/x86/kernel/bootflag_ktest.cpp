// The Simple Boot Flag's update, on a stand-in for the CMOS byte: the
// machine's firmware has no "BOOT" table, so the real byte is never
// touched.
#include <asm/bootflag.h>
#include <asm/setup.h>
#include <varno/ktest.h>

namespace {

// The stand-in CMOS RAM: one byte at one index.
u8 stand_in_value;
unsigned char stand_in_read_index, stand_in_write_index;

u8 stand_in_read(unsigned char index)
{
	stand_in_read_index = index;
	return stand_in_value;
}

void stand_in_write(unsigned char index, u8 value)
{
	stand_in_write_index = index;
	stand_in_value = value;
}

} // namespace

KTEST(bootflag, no_boot_table_leaves_the_flag_alone)
{
	KT_EXPECT_EQ(sbf_port, -1);
}

// Whatever was read, booting and diagnostics end cleared, the PnP bit is
// kept and the byte has odd parity: 0x01 with PnP, 0x80 without.
KTEST(bootflag, update_clears_booting_and_diagnostics_with_odd_parity)
{
	struct Case {
		u8 read, written;
	};
	const Case cases[] = {
		{0x03, 0x01}, // PnP and booting, even parity: reported invalid
		{0x01, 0x01}, {0x80, 0x80}, {0x86, 0x80}, {0x07, 0x01},
		{0x7f, 0x01}, // reserved bits set
		{0x00, 0x80}, {0xff, 0x01},
	};
	for (const Case &c : cases) {
		stand_in_value = c.read;
		stand_in_read_index = stand_in_write_index = 0;
		KT_EXPECT_EQ(sbf_update(0x47, stand_in_read, stand_in_write), c.written);
		KT_EXPECT_EQ(stand_in_value, c.written);
		KT_EXPECT_EQ(stand_in_read_index, 0x47);
		KT_EXPECT_EQ(stand_in_write_index, 0x47);
	}
}
