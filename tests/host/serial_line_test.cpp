// Serial line arithmetic: speed choice, divisors, drain timeouts, console
// options and their line settings, port matching and console helpers,
// driven through serial_line_fake.cpp.
#include <gtest/gtest.h>

#include <string>

#include <uapi/varno/termbits.h>

extern "C" {
unsigned int serial_fake_flag(const char *name);
unsigned int serial_fake_baud(unsigned int cflag, unsigned int flags, int with_old, unsigned int old_cflag,
			      unsigned int min, unsigned int max, unsigned int *cflag_out);
unsigned int serial_fake_divisor(unsigned int uartclk, unsigned int flags, unsigned int custom, unsigned int baud);
unsigned int serial_fake_timeout(unsigned int cflag, unsigned int fifosize, unsigned int baud);
int serial_fake_match(const unsigned long a[4], const unsigned long b[4]);
unsigned int serial_fake_io_type(const char *name);
size_t serial_fake_console_write(const char *text, unsigned int count, char *out, size_t max);
int serial_fake_get_console(const int *has_address, int nr, int index, int *index_after);
int serial_fake_console_device(int index);

// The kernel's own, with plain types.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
unsigned int uart_console_cflag(int baud, int parity, int bits, int flow);
}

namespace {

struct BaudCase {
	const char *name;
	unsigned int cflag; // speed code of the new settings
	const char *flag; // port speed flags by name, or ""
	bool with_old;
	unsigned int old_cflag;
	unsigned int min, max;
	unsigned int want_baud;
	unsigned int want_code; // speed code left in the new settings
};

TEST(SerialLine, GetBaudRateTable)
{
	const BaudCase cases[] = {
		{"plain 9600 in range", B9600, "", false, 0, 0, 115200, 9600, B9600},
		{"115200 in range", B115200, "", false, 0, 0, 115200, 115200, B115200},
		{"38400 plain", B38400, "", false, 0, 0, 115200, 38400, B38400},
		{"38400 means 57600", B38400, "SPD_HI", false, 0, 0, 115200, 57600, B38400},
		{"38400 means 115200", B38400, "SPD_VHI", false, 0, 0, 115200, 115200, B38400},
		{"38400 means 230400", B38400, "SPD_SHI", false, 0, 0, 460800, 230400, B38400},
		{"38400 means 460800", B38400, "SPD_WARP", false, 0, 0, 460800, 460800, B38400},
		{"custom keeps 38400", B38400, "SPD_CUST", false, 0, 0, 115200, 38400, B38400},
		// Out of range: the settings are clamped to max - 1 (or min + 1),
		// which the second try takes, encoded as the nearest standard code
		// when one is within 2 %.
		{"substitute too fast", B38400, "SPD_WARP", false, 0, 0, 115200, 115200, B115200},
		{"too fast falls back to old", B921600, "", true, B19200, 0, 115200, 19200, B19200},
		{"too fast clamps to max - 1", B921600, "", false, 0, 0, 115200, 115200, B115200},
		{"clamped to a speed of its own", B921600, "", false, 0, 0, 100000, 99999, BOTHER},
		{"too slow clamps to min + 1", B50, "", false, 0, 300, 115200, 300, B300},
		{"hang-up gives 9600", B0, "", false, 0, 0, 115200, 9600, B0},
	};
	for (const BaudCase &c : cases) {
		SCOPED_TRACE(c.name);
		unsigned int cflag = 0;
		unsigned int baud = serial_fake_baud(c.cflag | CS8 | CREAD, serial_fake_flag(c.flag), c.with_old,
						     c.old_cflag | CS8, c.min, c.max, &cflag);
		EXPECT_EQ(baud, c.want_baud);
		EXPECT_EQ(cflag & CBAUD, c.want_code);
		// The other settings are left alone.
		EXPECT_EQ(cflag & (CSIZE | CREAD), static_cast<unsigned int>(CS8 | CREAD));
	}
}

TEST(SerialLine, HangUpBelowMinimumFailsAndLeavesSpeedZero)
{
	unsigned int cflag = 0;
	EXPECT_EQ(serial_fake_baud(B0 | CS8, 0, false, 0, 0, 4800, &cflag), 0u);
	EXPECT_EQ(cflag & CBAUD, static_cast<unsigned int>(B0));
}

TEST(SerialLine, DivisorTable)
{
	const unsigned int cust = serial_fake_flag("SPD_CUST");
	const unsigned int hi = serial_fake_flag("SPD_HI");
	struct {
		unsigned int flags, custom, baud, want;
	} cases[] = {
		{0, 0, 115200, 1},
		{0, 0, 9600, 12},
		{0, 0, 38400, 3},
		{0, 0, 300, 384},
		// Rounded to nearest: 1843200 / (16 * 50000) = 2.304, and / (16 *
		// 40000) = 2.88.
		{0, 0, 50000, 2},
		{0, 0, 40000, 3},
		{cust, 7, 38400, 7},
		{cust, 7, 9600, 12},
		{hi, 7, 38400, 3},
		// A failed speed choice gives no divisor instead of a fault.
		{0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.baud);
		EXPECT_EQ(serial_fake_divisor(1843200, c.flags, c.custom, c.baud), c.want);
	}
}

TEST(SerialLine, UpdateTimeoutTable)
{
	struct {
		unsigned int cflag, fifosize, baud, want;
	} cases[] = {
		// 250 x 10 bits x 16 / 9600 + 5 jiffies.
		{CS8, 16, 9600, 9},
		{CS8 | CSTOPB | PARENB, 16, 9600, 250 * 12 * 16 / 9600 + 5},
		{CS5, 1, 9600, 5},
		{CS7 | PARENB, 16, 300, 250 * 10 * 16 / 300 + 5},
		{CS6, 64, 1200, 250 * 8 * 64 / 1200 + 5},
		{CS8, 16, 115200, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cflag);
		EXPECT_EQ(serial_fake_timeout(c.cflag, c.fifosize, c.baud), c.want);
	}
}

TEST(SerialLine, ParseOptionsTable)
{
	struct {
		const char *options;
		int baud, parity, bits, flow;
	} cases[] = {
		{"115200n8", 115200, 'n', 8, 'x'},
		{"9600o7r", 9600, 'o', 7, 'r'},
		{"38400", 38400, 'x', 9, 'x'},
		{"", 0, 'x', 9, 'x'},
		{"e", 0, 'e', 9, 'x'},
		{"1200E", 1200, 'E', 9, 'x'},
		{"99999999999999999999n8", 0x7fffffff, 'n', 8, 'x'},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.options);
		int baud = -1, parity = 'x', bits = 9, flow = 'x';
		uart_parse_options(c.options, &baud, &parity, &bits, &flow);
		EXPECT_EQ(baud, c.baud);
		EXPECT_EQ(parity, c.parity);
		EXPECT_EQ(bits, c.bits);
		EXPECT_EQ(flow, c.flow);
	}
}

TEST(SerialLine, ConsoleSettingsTable)
{
	constexpr unsigned int base = CREAD | HUPCL | CLOCAL;
	struct {
		int baud, parity, bits, flow;
		unsigned int want;
	} cases[] = {
		{115200, 'n', 8, 'n', base | B115200 | CS8},
		{9600, 'o', 7, 'r', base | B9600 | CS7 | PARENB | PARODD | CRTSCTS},
		{9600, 'E', 8, 'n', base | B9600 | CS8 | PARENB},
		{921600, 'n', 8, 'n', base | B921600 | CS8},
		{2000000, 'n', 8, 'n', base | B921600 | CS8},
		// Between table speeds: the next slower one.
		{100000, 'n', 8, 'n', base | B57600 | CS8},
		{1200, 'n', 8, 'n', base | B1200 | CS8},
		// Below the slowest entry: 38,400's code.
		{300, 'n', 8, 'n', base | B38400 | CS8},
		{0, 'n', 8, 'n', base | B38400 | CS8},
		{-5, 'n', 8, 'n', base | B38400 | CS8},
		// Anything but 7 bits is 8 bits.
		{9600, 'n', 5, 'n', base | B9600 | CS8},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.baud);
		EXPECT_EQ(uart_console_cflag(c.baud, c.parity, c.bits, c.flow), c.want);
	}
}

TEST(SerialLine, MatchPortTable)
{
	const unsigned long port = serial_fake_io_type("PORT");
	const unsigned long hub6 = serial_fake_io_type("HUB6");
	const unsigned long mem = serial_fake_io_type("MEM");
	const unsigned long mem32 = serial_fake_io_type("MEM32");
	const unsigned long tsi = serial_fake_io_type("TSI");
	struct {
		unsigned long a[4], b[4];
		int want;
	} cases[] = {
		{{port, 0x3f8, 0, 0}, {port, 0x3f8, 1, 5}, 1},
		{{port, 0x3f8, 0, 0}, {port, 0x2f8, 0, 0}, 0},
		{{port, 0x3f8, 0, 0}, {mem, 0x3f8, 0, 0}, 0},
		{{hub6, 0x300, 1, 0}, {hub6, 0x300, 1, 0}, 1},
		{{hub6, 0x300, 1, 0}, {hub6, 0x300, 2, 0}, 0},
		{{mem, 0, 0, 0xfe000000}, {mem, 1, 0, 0xfe000000}, 1},
		{{mem32, 0, 0, 0xfe000000}, {mem32, 0, 0, 0xfe001000}, 0},
		{{tsi, 0, 0, 0x1000}, {tsi, 0, 0, 0x1000}, 1},
		{{9, 0x3f8, 0, 0}, {9, 0x3f8, 0, 0}, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(serial_fake_match(c.a, c.b), c.want);
}

TEST(SerialLine, ConsoleWriteTurnsNewlinesIntoCarriageReturnNewline)
{
	char out[64];
	const char text[] = "a\nb\r\n\n";
	size_t n = serial_fake_console_write(text, sizeof(text) - 1, out, sizeof(out));
	EXPECT_EQ(std::string(out, n), "a\r\nb\r\r\n\r\n");
	n = serial_fake_console_write(text, 1, out, sizeof(out));
	EXPECT_EQ(std::string(out, n), "a");
}

TEST(SerialLine, GetConsoleChoosesAPortWithAnAddress)
{
	const int ports[4] = {0, 0, 1, 1};
	int after = -9;
	EXPECT_EQ(serial_fake_get_console(ports, 4, 3, &after), 3);
	EXPECT_EQ(after, 3);
	// A port without an address: the first one with an address instead.
	EXPECT_EQ(serial_fake_get_console(ports, 4, 1, &after), 2);
	EXPECT_EQ(after, 2);
	EXPECT_EQ(serial_fake_get_console(ports, 4, 7, &after), 2);
	EXPECT_EQ(after, 2);
	EXPECT_EQ(serial_fake_get_console(ports, 4, -1, &after), 2);
	EXPECT_EQ(after, 2);
	// No port has one: none, and the console keeps its index.
	const int empty[2] = {0, 0};
	EXPECT_EQ(serial_fake_get_console(empty, 2, 1, &after), -1);
	EXPECT_EQ(after, 1);
}

TEST(SerialLine, ConsoleDeviceIsTheDriversTtyDriver) { EXPECT_EQ(serial_fake_console_device(1), 1); }

} // namespace
