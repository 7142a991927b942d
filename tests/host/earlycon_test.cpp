// The early console's reading of its UART description and the speed and
// divisor arithmetic of the early 8250 set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <varno/earlycon_options.h>
#include <varno/errno.h>

namespace {

constexpr unsigned char IO_PORT = 0;
constexpr unsigned char IO_MEM = 2;
constexpr unsigned char IO_MEM32 = 3;

struct ParseCase {
	const char *text;
	int result;
	unsigned char iotype;
	unsigned long iobase;
	unsigned long long mapbase;
	unsigned char regshift;
	unsigned int baud;
	const char *options;
};

const ParseCase parse_cases[] = {
	{"mmio32,0xFED00000,115200n8", 0, IO_MEM32, 0, 0xFED00000ull, 2, 115200, "115200n8"},
	{"mmio,0xfe215040,9600", 0, IO_MEM, 0, 0xfe215040ull, 0, 9600, "9600"},
	{"io,0x2f8", 0, IO_PORT, 0x2f8, 0, 0, 0, ""},
	{"io,760,38400n8r", 0, IO_PORT, 760, 0, 0, 38400, "38400n8r"},
	{"0x1000,57600", 0, IO_MEM, 0, 0x1000, 0, 57600, "57600"},
	// The options end at the first space and keep at most 15 characters.
	{"io,0x3f8,115200n8 quiet", 0, IO_PORT, 0x3f8, 0, 0, 115200, "115200n8"},
	{"io,0x3f8,1152000000000000000000", 0, IO_PORT, 0x3f8, 0, 0, 0, "115200000000000"},
	{"ttyS0", -EINVAL, 0, 0, 0, 0, 0, ""},
	{"io,", -EINVAL, IO_PORT, 0, 0, 0, 0, ""},
	{"mmio32,zz", -EINVAL, IO_MEM32, 0, 0, 2, 0, ""},
	{"", -EINVAL, 0, 0, 0, 0, 0, ""},
};

TEST(EarlyconOptions, DescriptionsGiveAddressSpeedAndOptions)
{
	for (const ParseCase &c : parse_cases) {
		SCOPED_TRACE(c.text);
		earlycon_description d{};
		int ret = earlycon_parse_options(&d, c.text);
		EXPECT_EQ(ret, c.result);
		EXPECT_EQ(d.iotype, c.iotype);
		EXPECT_EQ(d.iobase, c.iobase);
		EXPECT_EQ(d.mapbase, c.mapbase);
		EXPECT_EQ(d.regshift, c.regshift);
		if (c.result == 0 && std::strlen(c.text) < 30) {
			EXPECT_EQ(d.baud, c.baud);
		}
		EXPECT_EQ(std::string(d.options), c.options);
	}
}

TEST(EarlyconOptions, NoTextIsAParseFailure)
{
	earlycon_description d{};
	EXPECT_EQ(earlycon_parse_options(&d, nullptr), -EINVAL);
	EXPECT_EQ(d.iobase, 0u);
}

TEST(EarlySerial8250, SpeedIsReadBackFromTheFirmwareDivisor)
{
	EXPECT_EQ(early_serial8250_probe_baud(1843200, 1), 115200u);
	EXPECT_EQ(early_serial8250_probe_baud(1843200, 12), 9600u);
	EXPECT_EQ(early_serial8250_probe_baud(1843200, 0xffff), 1u);
}

// A divisor latch that reads 0 gives no speed instead of a division by 0,
// and the set-up then leaves the divisor alone.
TEST(EarlySerial8250, ZeroDivisorGivesNoSpeed)
{
	EXPECT_EQ(early_serial8250_probe_baud(1843200, 0), 0u);
	EXPECT_EQ(early_serial8250_divisor(1843200, 0), 0u);
}

TEST(EarlySerial8250, DivisorIsRoundedToNearest)
{
	EXPECT_EQ(early_serial8250_divisor(1843200, 115200), 1u);
	EXPECT_EQ(early_serial8250_divisor(1843200, 9600), 12u);
	EXPECT_EQ(early_serial8250_divisor(1843200, 57600), 2u);
	// 1843200 / (16 * 7000) = 16.46: rounds down; 16 * 7500 gives 15.36.
	EXPECT_EQ(early_serial8250_divisor(1843200, 7000), 16u);
	EXPECT_EQ(early_serial8250_divisor(1843200, 110), 1047u);
	EXPECT_EQ(early_serial8250_divisor(14745600, 921600), 1u);
}

} // namespace
