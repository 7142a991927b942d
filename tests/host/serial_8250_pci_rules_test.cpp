// The 8250 PCI boards over plain values: the board table's rows, the
// device table's first-match rows, the board guess for class-only cards,
// the default port placement with its BAR-size cap, and the vendor rules
// (HP Diva, Timedia, NetMos, BayTrail clocks, the Quatech option register).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <varno/8250_pci_rules.h>
#include <varno/pci_rules.h>

namespace {

TEST(PciBoards, NamedRowsFollowTheirNames)
{
	struct row {
		pci_board_num_t board;
		pciserial_board want;
	};
	const row rows[] = {
		{pbn_default, {0, 1, 115200, 8, 0, 0}},
		{pbn_b0_4_115200, {0, 4, 115200, 8, 0, 0}},
		{pbn_b0_8_1152000_200, {0, 8, 1152000, 0x200, 0, 0}},
		{pbn_b0_bt_2_921600, {0x08, 2, 921600, 8, 0, 0}},
		{pbn_b1_16_115200, {1, 16, 115200, 8, 0, 0}},
		{pbn_b2_bt_4_921600, {0x0a, 4, 921600, 8, 0, 0}},
		{pbn_b3_8_115200, {3, 8, 115200, 8, 0, 0}},
		{pbn_b4_bt_8_921600, {4, 8, 921600, 8, 0, 0}},
		{pbn_panacom4, {0x0a, 4, 921600, 0x400, 7, 0}},
		{pbn_plx_romulus, {2, 4, 921600, 0x20, 2, 0x03}},
		{pbn_oxsemi, {0x100, 32, 115200, 8, 0, 0}},
		{pbn_oxsemi_8_4000000, {0, 8, 4000000, 0x200, 0, 0x1000}},
		{pbn_intel_i960, {0, 32, 921600, 0x20, 2, 0x10000}},
		{pbn_sgi_ioc3, {0x80, 1, 458333, 8, 0, 0x20178}},
		{pbn_computone_6, {0, 6, 921600, 0x40, 2, 0x200}},
		{pbn_exar_XR17V358, {0, 8, 7812500, 0x400, 0, 0}},
		{pbn_ni8430_16, {0, 16, 3686400, 0x10, 0, 0x800}},
		{pbn_ce4100_1_115200, {0x08, 2, 921600, 0, 2, 0}},
		{pbn_byt, {0, 1, 2764800, 0x80, 2, 0}},
		{pbn_fintek_12, {0, 12, 115200, 8, 0, 0x40}},
	};
	for (const row &r : rows) {
		const pciserial_board &b = pci_boards[r.board];
		EXPECT_EQ(b.flags, r.want.flags) << r.board;
		EXPECT_EQ(b.num_ports, r.want.num_ports) << r.board;
		EXPECT_EQ(b.base_baud, r.want.base_baud) << r.board;
		EXPECT_EQ(b.uart_offset, r.want.uart_offset) << r.board;
		EXPECT_EQ(b.reg_shift, r.want.reg_shift) << r.board;
		EXPECT_EQ(b.first_offset, r.want.first_offset) << r.board;
	}
}

// The board of the first row that matches, as the PCI core picks it.
int first_match(const pci_function_ids &f)
{
	for (const pci_serial_id &r : serial_pci_rows)
		if (pci_id_row_matches(r.vendor, r.device, r.subvendor, r.subdevice, r.class_, r.class_mask, f))
			return r.board;
	return -1;
}

TEST(SerialPciTable, FirstMatchingRowNamesTheBoard)
{
	EXPECT_EQ(sizeof(serial_pci_rows) / sizeof(serial_pci_rows[0]), 341u);
	struct row {
		pci_function_ids f;
		int board;
	};
	const row rows[] = {
		{{0x1415, 0x9501, 0x12c4, 0x0201, 0x070002}, pbn_b0_2_1843200},
		{{0x1415, 0x9501, 0x1234, 0x5678, 0x070002}, pbn_b0_4_115200},
		{{0x13a8, 0x0152, 0x12c4, 0x0300, 0x070002}, pbn_b0_2_1843200_200},
		{{0x13a8, 0x0152, 0x1014, 0x03d4, 0x070002}, pbn_exar_ibm_saturn},
		{{0x13a8, 0x0152, 0x0000, 0x0000, 0x070002}, pbn_exar_XR17C152},
		{{0x13a8, 0x0354, 0x0000, 0x0000, 0x070002}, pbn_exar_XR17V354},
		{{0x1415, 0x9511, 0x0000, 0x0000, 0x070002}, pbn_oxsemi},
		{{0x8086, 0x1960, 0xe4bf, 0x1000, 0x0b4000}, pbn_intel_i960},
		{{0x8086, 0x2e66, 0x0000, 0x0000, 0x070002}, pbn_ce4100_1_115200},
		{{0x8086, 0x0f0a, 0x0000, 0x0000, 0x070002}, pbn_byt},
		{{0x8086, 0x0f0c, 0x0000, 0x0000, 0x070002}, pbn_byt},
		{{0x8086, 0x0936, 0x0000, 0x0000, 0x070002}, pbn_qrk},
		{{0x9710, 0x9900, 0xa000, 0x3002, 0x070002}, pbn_NETMOS9900_2s_115200},
		{{0x1093, 0x70e2, 0x0000, 0x0000, 0x078000}, pbn_ni8430_8},
		{{0x1c29, 0x1108, 0x0000, 0x0000, 0x070002}, pbn_fintek_8},
		// The BayTrail rows want a serial class; another class falls
		// through to nothing.
		{{0x8086, 0x0f0a, 0x0000, 0x0000, 0x0c0300}, -1},
		// Cards known by class alone: serial, modem and multiport serial.
		{{0x1b36, 0x0002, 0x1af4, 0x1100, 0x070002}, pbn_default},
		{{0x1b36, 0x0004, 0x1af4, 0x1100, 0x070002}, pbn_default},
		{{0x1234, 0x5678, 0x0000, 0x0000, 0x070300}, pbn_default},
		{{0x1234, 0x5678, 0x0000, 0x0000, 0x070200}, pbn_default},
		{{0x1234, 0x5678, 0x0000, 0x0000, 0x070100}, -1},
	};
	for (const row &r : rows)
		EXPECT_EQ(first_match(r.f), r.board) << std::hex << r.f.vendor << ":" << r.f.device << "/"
						     << r.f.subsystem_vendor << ":" << r.f.subsystem_device;
	// Every row names a board of the table, and a device's rows with
	// subsystem ids come before its row without.
	for (unsigned int i = 0; i < SERIAL_PCI_ROWS; i++) {
		EXPECT_LT(serial_pci_rows[i].board, pbn_count) << i;
		if (serial_pci_rows[i].subvendor != PCI_ANY)
			continue;
		for (unsigned int j = i + 1; j < SERIAL_PCI_ROWS; j++)
			if (serial_pci_rows[j].vendor == serial_pci_rows[i].vendor &&
			    serial_pci_rows[j].device == serial_pci_rows[i].device && serial_pci_rows[j].subvendor != PCI_ANY &&
			    serial_pci_rows[j].class_mask == serial_pci_rows[i].class_mask)
				ADD_FAILURE() << "row " << j << " is hidden by row " << i;
	}
}

constexpr pci_serial_bar NONE{false, false, 0};
constexpr pci_serial_bar io(u64 len) { return {true, false, len}; }
constexpr pci_serial_bar mem(u64 len) { return {false, true, len}; }

TEST(SerialPciGuess, ClassOnlyCards)
{
	struct row {
		const char *name;
		u32 class_;
		u16 vendor, device;
		pci_serial_bar bars[6];
		int error;
		unsigned int flags, ports;
	};
	const row rows[] = {
		{"one 32-byte I/O BAR: four ports", 0x070002, 0x1b36, 0x0004, {io(32), NONE, NONE, NONE, NONE, NONE}, 0, 0, 4},
		{"one I/O BAR beside one memory BAR", 0x070002, 0x1b36, 0x0003, {mem(4096), io(16), NONE, NONE, NONE, NONE}, 0, 1, 2},
		{"8-byte I/O BARs 2 to 4: one port each", 0x070002, 0x1234, 0x1, {mem(16), mem(16), io(8), io(8), io(8), NONE}, 0, 0x0a, 3},
		{"a run ends at the first other BAR", 0x070300, 0x1234, 0x1, {io(8), io(8), io(16), io(8), NONE, NONE}, 0, 0x08, 2},
		{"two I/O BARs of other sizes", 0x070002, 0x1234, 0x1, {io(16), io(16), NONE, NONE, NONE, NONE}, -ENODEV, 0, 1},
		{"one 8-byte I/O BAR among memory BARs", 0x070002, 0x1234, 0x1, {mem(16), mem(16), io(8), NONE, NONE, NONE}, -ENODEV, 0, 1},
		{"programming interface 7", 0x070007, 0x1234, 0x1, {io(8), NONE, NONE, NONE, NONE, NONE}, -ENODEV, 0, 1},
		{"no serial class", 0x078000, 0x1234, 0x1, {io(8), NONE, NONE, NONE, NONE, NONE}, -ENODEV, 0, 1},
		{"blacklisted", 0x070002, 0x4348, 0x7053, {io(8), NONE, NONE, NONE, NONE, NONE}, -ENODEV, 0, 1},
		{"no BARs", 0x070002, 0x1234, 0x1, {NONE, NONE, NONE, NONE, NONE, NONE}, -ENODEV, 0, 1},
	};
	for (const row &r : rows) {
		const pci_serial_guess g = serial_pci_guess_rule(r.class_, r.vendor, r.device, r.bars, pci_boards[pbn_default]);
		EXPECT_EQ(g.error, r.error) << r.name;
		EXPECT_EQ(g.board.flags, r.flags) << r.name;
		EXPECT_EQ(g.board.num_ports, r.ports) << r.name;
		EXPECT_EQ(g.board.base_baud, 115200u) << r.name;
		EXPECT_EQ(g.board.uart_offset, 8u) << r.name;
	}
}

TEST(SerialPciGuess, RedundantRowIsOneWithTheSamePorts)
{
	const pci_serial_bar bars[6] = {io(16), NONE, NONE, NONE, NONE, NONE};
	const pci_serial_guess g = serial_pci_guess_rule(0x070002, 0x1234, 0x1, bars, pci_boards[pbn_default]);
	ASSERT_EQ(g.error, 0);
	EXPECT_TRUE(serial_pci_boards_equal(g.board, pci_boards[pbn_b0_2_115200]));
	// The BAR is no part of the comparison, the ports and clock are.
	EXPECT_TRUE(serial_pci_boards_equal(g.board, pci_boards[pbn_b1_2_115200]));
	EXPECT_FALSE(serial_pci_boards_equal(g.board, pci_boards[pbn_b0_2_921600]));
	EXPECT_FALSE(serial_pci_boards_equal(g.board, pci_boards[pbn_b0_4_115200]));
}

TEST(SerialPciPlacement, DefaultPlacement)
{
	struct row {
		pci_board_num_t board;
		unsigned int idx;
		u64 bar_len;
		pci_serial_place want;
	};
	const row rows[] = {
		{pbn_b0_4_115200, 3, 32, {false, 0, 24}},
		{pbn_b0_8_1152000_200, 5, 4096, {false, 0, 0xa00}},
		{pbn_b1_bt_4_115200, 3, 8, {false, 4, 0}},
		{pbn_oxsemi_4_4000000, 2, 0x4000, {false, 0, 0x1400}},
		// The Oxford board's count comes from its BAR: 64 bytes, 8 ports.
		{pbn_oxsemi, 7, 64, {false, 0, 56}},
		{pbn_oxsemi, 8, 64, {true, 0, 64}},
		{pbn_oxsemi, 0, 0, {true, 0, 0}},
	};
	for (const row &r : rows) {
		const pci_serial_place p = pci_default_place(pci_boards[r.board], r.idx, r.bar_len);
		EXPECT_EQ(p.stop, r.want.stop) << r.board << " " << r.idx;
		if (!r.want.stop) {
			EXPECT_EQ(p.bar, r.want.bar) << r.board << " " << r.idx;
			EXPECT_EQ(p.offset, r.want.offset) << r.board << " " << r.idx;
		}
	}
}

TEST(SerialPciQuirks, IdMatchAndWildcard)
{
	EXPECT_TRUE(pci_serial_quirk_id_matches(PCI_ANY, 0x1234));
	EXPECT_TRUE(pci_serial_quirk_id_matches(0x1234, 0x1234));
	EXPECT_FALSE(pci_serial_quirk_id_matches(0x1234, 0x1235));
}

TEST(SerialPciVendorRules, HpDiva)
{
	const u16 three[] = {0x1049, 0x1223, 0x1226, 0x1282};
	for (u16 s : three)
		EXPECT_EQ(hp_diva_port_count(s), 3) << std::hex << s;
	EXPECT_EQ(hp_diva_port_count(0x104a), 2);
	EXPECT_EQ(hp_diva_port_count(0x104b), 4);
	EXPECT_EQ(hp_diva_port_count(0x1227), 1);
	EXPECT_EQ(hp_diva_port_count(0x132a), 1);
	EXPECT_EQ(hp_diva_port_count(0x1301), 0);
	const pciserial_board &b = pci_boards[pbn_b0_5_115200];
	// 104b: the fourth port is the fifth slot, beyond the 0x18 start.
	EXPECT_EQ(hp_diva_offset(0x104b, 2, b), 16u);
	EXPECT_EQ(hp_diva_offset(0x104b, 3, b), 0x18u + 32);
	// 1282: slots 0, 2 and 4.
	EXPECT_EQ(hp_diva_offset(0x1282, 0, b), 0u);
	EXPECT_EQ(hp_diva_offset(0x1282, 1, b), 16u);
	EXPECT_EQ(hp_diva_offset(0x1282, 2, b), 0x18u + 32);
}

TEST(SerialPciVendorRules, Timedia)
{
	EXPECT_EQ(timedia_port_count(0x4025), 1);
	EXPECT_EQ(timedia_port_count(0x0002), 2);
	EXPECT_EQ(timedia_port_count(0xd079), 2);
	EXPECT_EQ(timedia_port_count(0xb157), 4);
	EXPECT_EQ(timedia_port_count(0xa168), 8);
	EXPECT_EQ(timedia_port_count(0x1234), 0);
	EXPECT_TRUE(timedia_refused(0x4075));
	EXPECT_FALSE(timedia_refused(0x4065));
	const pciserial_board b{0, 8, 921600, 8, 0, 0};
	const unsigned int want[8][2] = {{0, 0}, {0, 8}, {1, 0}, {1, 8}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
	for (unsigned int i = 0; i < 8; i++) {
		const pci_serial_place p = timedia_place(b, i);
		EXPECT_EQ(p.bar, want[i][0]) << i;
		EXPECT_EQ(p.offset, want[i][1]) << i;
	}
}

TEST(SerialPciVendorRules, NetMos)
{
	struct row {
		u16 device;
		u8 prog_if;
		u16 subvendor, subdevice;
		int result;
		const char *message;
	};
	const row rows[] = {
		{0x9865, 0, 0xa000, 0x1000, 0, nullptr},
		{0x9901, 0, 0xa000, 0x1000, 0, nullptr},
		{0x9835, 0, 0x1014, 0x0299, 0, nullptr},
		{0x9900, 2, 0xa000, 0x1000, 1, nullptr},
		{0x9912, 2, 0xa000, 0x1000, 1, nullptr},
		{0x9900, 0, 0xa000, 0x3002, 2, nullptr},
		{0x9900, 0, 0xa000, 0x3000, -ENODEV, "NetMos/Mostech serial driver ignoring port on ambiguous config.\n"},
		{0x9904, 0, 0xa000, 0x1000, -ENODEV, "unknown NetMos/Mostech program interface"},
		{0x9900, 3, 0xa000, 0x1000, -ENODEV, "unknown NetMos/Mostech program interface"},
		{0x9835, 0, 0x1000, 0x0002, 2, nullptr},
		{0x9835, 0, 0x1000, 0x0010, -ENODEV, "unknown NetMos/Mostech device"},
	};
	for (const row &r : rows) {
		const netmos_count c = netmos_port_count(r.device, r.prog_if, r.subvendor, r.subdevice);
		EXPECT_EQ(c.result, r.result) << std::hex << r.device << " " << r.subdevice;
		EXPECT_EQ(std::string(c.message ? c.message : ""), std::string(r.message ? r.message : ""));
	}
	// The 9900 with subsystem 3002: two ports, in BARs 0 and 3.
	EXPECT_TRUE(netmos_9900_bar_per_port(0x9900, 0x3002));
	EXPECT_FALSE(netmos_9900_bar_per_port(0x9865, 0x3002));
	EXPECT_FALSE(netmos_9900_bar_per_port(0x9900, 0x1000));
}

TEST(SerialPciVendorRules, PlacementHooks)
{
	const pciserial_board b{1, 8, 921600, 8, 0, 0};
	EXPECT_EQ(addidata_apci7800_place(b, 5).bar, 3u);
	EXPECT_EQ(addidata_apci7800_place(b, 5).offset, 8u);
	EXPECT_EQ(afavlab_place(b, 3).bar, 4u);
	EXPECT_EQ(afavlab_place(b, 6).bar, 4u);
	EXPECT_EQ(afavlab_place(b, 6).offset, 16u);
	EXPECT_EQ(siig_place(b, 2).bar, 3u);
	EXPECT_EQ(siig_place(b, 5).offset, 8u);
	EXPECT_EQ(titan_400l_800l_place(b, 1).bar, 2u);
	EXPECT_EQ(titan_400l_800l_place(b, 3).offset, 8u);
	EXPECT_EQ(sbs_place(b, 5).offset, 0xc00u + 8);
	EXPECT_TRUE(sbs_place(b, 8).stop);
}

TEST(SerialPciVendorRules, BayTrailClockBySpeed)
{
	struct row {
		unsigned int baud;
		u32 reg;
		unsigned int clock;
	};
	const row rows[] = {
		{500000, 0x80640081u, 64000000},  {4000000, 0x80640081u, 64000000}, {1500000, 0x80640061u, 48000000},
		{3000000, 0x80640061u, 48000000}, {2500000, 0x80640051u, 40000000}, {3500000, 0x80640071u, 56000000},
		{115200, 0x8c351201u, 73728000},  {0, 0x8c351201u, 73728000},
	};
	for (const row &r : rows) {
		EXPECT_EQ(byt_clock_for(r.baud).reg, r.reg) << r.baud;
		EXPECT_EQ(byt_clock_for(r.baud).uartclk, r.clock) << r.baud;
	}
}

// A UART whose option register (register 7 while LCR is 0xBF) behaves as
// told: `shifting` gives back the top bits 00, 01, 01, 10 for 00, 01, 10,
// 11; `clock_bits` is what the clock bits read back when set.
struct FakeQuatech {
	bool shifting;
	u8 clock_bits;
	u8 lcr = 0x03;
	u8 option = 0x05;
	u8 scratch = 0;
	unsigned int in(unsigned int reg) const
	{
		if (reg == QUATECH_LCR)
			return lcr;
		if (reg == QUATECH_OPTION)
			return lcr == QUATECH_LCR_OPTION_BANK ? option : scratch;
		return 0;
	}
	void out(unsigned int reg, unsigned int value)
	{
		if (reg == QUATECH_LCR) {
			lcr = static_cast<u8>(value);
		} else if (reg == QUATECH_OPTION && lcr == QUATECH_LCR_OPTION_BANK) {
			u8 v = static_cast<u8>(value);
			if (shifting) {
				static constexpr u8 top[4] = {0x00, 0x40, 0x40, 0x80};
				v = static_cast<u8>((v & 0x3f) | top[v >> 6]);
			}
			if ((v & QUATECH_CLOCK_MASK) == QUATECH_CLOCK_MASK)
				v = static_cast<u8>((v & ~QUATECH_CLOCK_MASK) | clock_bits);
			option = v;
		} else if (reg == QUATECH_OPTION) {
			scratch = static_cast<u8>(value);
		}
	}
};

TEST(SerialPciVendorRules, QuatechClockFromTheOptionRegister)
{
	struct row {
		const char *name;
		bool shifting;
		u8 clock_bits;
		unsigned int clock;
	};
	const row rows[] = {
		{"an ordinary register, no pattern", false, 3, 1843200},
		{"clock bits that do not stick", true, 0, 1843200},
		{"clock bits 1", true, 1, 3685400},
		{"clock bits 2", true, 2, 7372800},
		{"clock bits 3", true, 3, 14745600},
	};
	for (const row &r : rows) {
		FakeQuatech chip{r.shifting, r.clock_bits};
		EXPECT_EQ(quatech_clock(chip), r.clock) << r.name;
		// LCR is put back after every access.
		EXPECT_EQ(chip.lcr, 0x03) << r.name;
	}
}

} // namespace
