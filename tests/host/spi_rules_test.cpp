// The SPI core's pure rules: bytes per word, the data-line widths a mode
// allows, what set-up does with a mode, the wait for a background
// transfer, and the mode bits of an ACPI connection.
#include <gtest/gtest.h>

#include <varno/spi_rules.h>

using namespace spi_rules;

TEST(SpiRules, WordsTakeOneTwoOrFourBytes)
{
	const struct {
		unsigned bits, bytes;
	} cases[] = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 4}, {32, 4}};
	for (const auto &c : cases)
		EXPECT_EQ(word_bytes(c.bits), c.bytes) << c.bits;
	// Three bytes of 16-bit words do not divide.
	EXPECT_NE(3u % word_bytes(16), 0u);
}

TEST(SpiRules, LineWidthsFollowTheMode)
{
	const struct {
		unsigned nbits;
		u16 mode;
		bool transmit, allowed;
	} cases[] = {
		{1, 0, true, true},	     {2, 0, true, false},	  {2, tx_dual, true, true},
		{2, tx_quad, true, true},    {4, tx_dual, true, false},	  {4, tx_quad, true, true},
		{2, tx_dual, false, false},  {2, rx_dual, false, true},	  {4, rx_quad, false, true},
		{4, rx_dual, false, false},  {3, 0xfff, true, false},	  {0, 0xfff, false, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(width_allowed(c.nbits, c.mode, c.transmit), c.allowed) << c.nbits << " " << c.mode;
}

TEST(SpiRules, SetupRefusesOrDropsModeBits)
{
	const u16 master = cpha | cpol | cs_high | tx_dual;
	const struct {
		u16 mode;
		SetupVerdict verdict;
		u16 mode_after, ignored, bad;
	} cases[] = {
		{tx_dual | tx_quad, SetupVerdict::dual_and_quad, tx_dual | tx_quad, 0, 0},
		{rx_dual | rx_quad, SetupVerdict::dual_and_quad, rx_dual | rx_quad, 0, 0},
		{three_wire | rx_dual, SetupVerdict::three_wire_multi_line, three_wire | rx_dual, 0, 0},
		{rx_dual | cpha, SetupVerdict::ok, cpha, rx_dual, 0},
		{loop, SetupVerdict::unsupported, loop, 0, loop},
		// The multi-line bits go first, then the others refuse the device.
		{loop | rx_quad | cpol, SetupVerdict::unsupported, loop | cpol, rx_quad, loop},
		{cs_high | tx_dual, SetupVerdict::ok, cs_high | tx_dual, 0, 0},
	};
	for (const auto &c : cases) {
		const SetupResult r = check_setup_mode(c.mode, master);
		EXPECT_EQ(r.verdict, c.verdict) << c.mode;
		EXPECT_EQ(r.mode, c.mode_after) << c.mode;
		EXPECT_EQ(r.ignored_bits, c.ignored) << c.mode;
		EXPECT_EQ(r.bad_bits, c.bad) << c.mode;
	}
}

TEST(SpiRules, BackgroundTransfersWaitTwiceTheWireTimePlus100Ms)
{
	EXPECT_EQ(transfer_timeout_ms(16, 8000000), 100ul);
	EXPECT_EQ(transfer_timeout_ms(1000, 8000), 2100ul);
	EXPECT_EQ(transfer_timeout_ms(0, 1), 100ul);
	// Without a speed the wire time is taken at 1 kHz.
	EXPECT_EQ(transfer_timeout_ms(10, 0), 260ul);
	// The largest transfer at the slowest clock does not overflow.
	EXPECT_GT(transfer_timeout_ms(0xffffffffu, 1), 0xffffffffull);
}

TEST(SpiRules, AcpiConnectionsGiveModeBits)
{
	EXPECT_EQ(acpi_mode(0, 0, 0), 0);
	EXPECT_EQ(acpi_mode(1, 0, 0), cpha);
	EXPECT_EQ(acpi_mode(0, 1, 0), cpol);
	EXPECT_EQ(acpi_mode(0, 0, 1), cs_high);
	EXPECT_EQ(acpi_mode(1, 1, 1), cpha | cpol | cs_high);
	EXPECT_EQ(acpi_mode(2, 2, 2), 0);
}
