// The Plug-and-Play serial driver's rules: the id table as the bus matches
// it (first row wins, "X" digits), the modem names of unknown devices, and
// where a device's resources put the port with which flags.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/8250_pnp_rules.h>
#include <varno/pnp_rules.h>

namespace {

using namespace serial_pnp_rules;

// The first row a device id matches, as the bus walks the table; -1 for none.
long match_row(const char *device_id)
{
	char stored[pnp_rules::ID_LEN + 1];
	pnp_rules::store_id(stored, device_id);
	for (unsigned i = 0; dev_table[i].id[0]; i++)
		if (pnp_rules::id_text_usable(dev_table[i].id) && pnp_rules::id_matches(stored, dev_table[i].id))
			return static_cast<long>(i);
	return -1;
}

TEST(SerialPnpTable, EveryRowIsSevenCharactersAndEndsWithTheTerminator)
{
	constexpr unsigned rows = sizeof(dev_table) / sizeof(dev_table[0]);
	for (unsigned i = 0; i + 1 < rows; i++)
		EXPECT_EQ(std::strlen(dev_table[i].id), 7u) << i;
	EXPECT_EQ(dev_table[rows - 1].id[0], '\0');
}

TEST(SerialPnpTable, DeviceIdsGetTheirDriverData)
{
	struct Case {
		const char *id;
		bool found;
		unsigned long driver_data;
	};
	const Case cases[] = {
		{"PNP0501", true, 0},		{"PNP0500", true, 0},		{"PNPC000", true, 0},
		{"PNPC10A", true, 0},		{"PNPC10F", true, 0},		{"PNPC110", true, UNKNOWN_DEV},
		{"PNPC999", true, UNKNOWN_DEV}, {"PNPDABC", true, UNKNOWN_DEV}, {"WEC1022", true, CIR_PORT},
		{"WACF004", true, 0},		{"nEC8241", true, 0},		{"NEC8241", false, 0},
		{"USR9190", true, 0},		{"WCI0003", true, 0},		{"PNP0400", false, 0},
		{"PNPE000", false, 0},
	};
	for (const Case &c : cases) {
		const long row = match_row(c.id);
		EXPECT_EQ(row >= 0, c.found) << c.id;
		if (row >= 0) {
			EXPECT_EQ(dev_table[row].driver_data, c.driver_data) << c.id;
		}
	}
}

TEST(SerialPnpModemNames, FoundAnywhereInTheNameCaseAsListed)
{
	struct Case {
		const char *name;
		bool modem;
	};
	const Case cases[] = {
		{"Generic 56K Voice", true}, {"US Robotics Sportster Fax", true}, {"v.90 data", false},
		{"Data V.90", true},	    {"xMODEMx", true},		       {"33,600 bps", true},
		{"Serial Port", false},	    {"MoDeM", false},		       {"", false},
		{"28.8", true},		    {"288", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(check_name(c.name), c.modem) << c.name;
	EXPECT_FALSE(check_name(nullptr));
}

TEST(SerialPnpPlacement, ResourcesGivePortAndFlags)
{
	struct Case {
		const char *what;
		unsigned long driver_data;
		device_resources res;
		int result;
		port_placement want;
	};
	const Case cases[] = {
		{"io and irq", 0, {true, 4, false, {true, false, false}, {0x3e8, 0, 0}, false, 0}, 0,
		 {4, 0x3e8, 0, IOTYPE_PORT, FLAGS_AUTOCONF, 0, UARTCLK}},
		{"shareable irq", 0, {true, 11, true, {true, false, false}, {0xe000, 0, 0}, false, 0}, 0,
		 {11, 0xe000, 0, IOTYPE_PORT, FLAGS_AUTOCONF | FLAG_SHARE_IRQ, 0, UARTCLK}},
		{"io without irq", 0, {false, 0, false, {true, false, false}, {0x2f8, 0, 0}, false, 0}, 0,
		 {0, 0x2f8, 0, IOTYPE_PORT, FLAGS_AUTOCONF, 0, UARTCLK}},
		{"memory only", 0, {true, 5, false, {false, false, false}, {0, 0, 0}, true, 0xfed00000}, 0,
		 {5, 0, 0xfed00000, IOTYPE_MEM, FLAG_IOREMAP | FLAGS_AUTOCONF, 0, UARTCLK}},
		{"io wins over memory", 0, {false, 0, false, {true, false, false}, {0x3f8, 0, 0}, true, 0xfed00000}, 0,
		 {0, 0x3f8, 0, IOTYPE_PORT, FLAGS_AUTOCONF, 0, UARTCLK}},
		{"infrared third range", CIR_PORT, {true, 3, false, {true, true, true}, {0x100, 0x200, 0x300}, false, 0},
		 0, {3, 0x300, 0, IOTYPE_PORT, FLAGS_FIXED | FLAGS_AUTOCONF, TYPE_CIR, UARTCLK}},
		{"infrared with one range", CIR_PORT, {false, 0, false, {true, false, false}, {0x100, 0, 0}, false, 0},
		 0, {0, 0x100, 0, IOTYPE_PORT, FLAGS_FIXED | FLAGS_AUTOCONF, TYPE_CIR, UARTCLK}},
		{"irq alone", 0, {true, 4, false, {false, false, false}, {0, 0, 0}, false, 0}, -ENODEV, {}},
		{"nothing", 0, {}, -ENODEV, {}},
	};
	for (const Case &c : cases) {
		port_placement got{};
		EXPECT_EQ(place_port(c.driver_data, c.res, got), c.result) << c.what;
		if (c.result)
			continue;
		EXPECT_EQ(got.irq, c.want.irq) << c.what;
		EXPECT_EQ(got.iobase, c.want.iobase) << c.what;
		EXPECT_EQ(got.mapbase, c.want.mapbase) << c.what;
		EXPECT_EQ(got.iotype, c.want.iotype) << c.what;
		EXPECT_EQ(got.flags, c.want.flags) << c.what;
		EXPECT_EQ(got.type, c.want.type) << c.what;
		EXPECT_EQ(got.uartclk, c.want.uartclk) << c.what;
	}
}

TEST(SerialPnpGuess, LegacyRangesInOrder)
{
	const unsigned long want[] = {0x2f8, 0x3f8, 0x2e8, 0x3e8};
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(guess_bases[i], want[i]);
	EXPECT_EQ(GUESS_RANGE_SIZE, 8u);
}

} // namespace
