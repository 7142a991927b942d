// The I2C board-information list: entries copied in order under their bus
// number, and the first dynamic bus number kept above every described bus.
#include <varno/i2c.h>
#include <varno/ktest.h>
#include <varno/string.h>

KTEST(i2c_boardinfo, entries_are_copied_and_dynamic_numbers_stay_above)
{
	const int first = __i2c_first_dynamic_bus_num;
	const int base = first + 3;
	struct i2c_board_info chips[2] = {};
	strlcpy(chips[0].type, "ktest-chip-a", sizeof(chips[0].type));
	chips[0].addr = 0x50;
	strlcpy(chips[1].type, "ktest-chip-b", sizeof(chips[1].type));
	chips[1].addr = 0x51;
	chips[1].irq = 9;

	KT_ASSERT_EQ(i2c_register_board_info(base, chips, 2), 0);
	KT_EXPECT_EQ(__i2c_first_dynamic_bus_num, base + 1);
	// A lower bus leaves it; an empty table still raises it.
	KT_ASSERT_EQ(i2c_register_board_info(base - 2, chips, 1), 0);
	KT_EXPECT_EQ(__i2c_first_dynamic_bus_num, base + 1);
	KT_ASSERT_EQ(i2c_register_board_info(base + 5, nullptr, 0), 0);
	KT_EXPECT_EQ(__i2c_first_dynamic_bus_num, base + 6);

	// The copies, in registration order; the caller's table may go.
	chips[0].addr = 0;
	int seen = 0;
	ReadSemGuard guard(__i2c_board_lock);
	struct i2c_devinfo *devinfo;
	list_for_each_entry(devinfo, &__i2c_board_list, list) {
		if (strncmp(devinfo->board_info.type, "ktest-chip-", 11) != 0)
			continue;
		const struct {
			int busnum;
			u16 addr;
			int irq;
		} expect[] = {{base, 0x50, 0}, {base, 0x51, 9}, {base - 2, 0x50, 0}};
		if (seen < 3) {
			KT_EXPECT_EQ(devinfo->busnum, expect[seen].busnum);
			KT_EXPECT_EQ(devinfo->board_info.addr, expect[seen].addr);
			KT_EXPECT_EQ(devinfo->board_info.irq, expect[seen].irq);
		}
		seen++;
	}
	KT_EXPECT_EQ(seen, 3);
}
