// Speed codes and numeric speeds of terminal settings.
#include <gtest/gtest.h>

#include <varno/termios.h>

namespace {

struct SpeedCase {
	tcflag_t code;
	speed_t speed;
};

// Every speed code the terminal layer knows, with its speed.
constexpr SpeedCase speed_table[] = {
	{0x0000, 0},	   {0x0001, 50},      {0x0002, 75},	 {0x0003, 110},	    {0x0004, 134},
	{0x0005, 150},	   {0x0006, 200},     {0x0007, 300},	 {0x0008, 600},	    {0x0009, 1200},
	{0x000a, 1800},	   {0x000b, 2400},    {0x000c, 4800},	 {0x000d, 9600},    {0x000e, 19200},
	{0x000f, 38400},   {0x1001, 57600},   {0x1002, 115200},	 {0x1003, 230400},  {0x1004, 460800},
	{0x1005, 500000},  {0x1006, 576000},  {0x1007, 921600},	 {0x1008, 1000000}, {0x1009, 1152000},
	{0x100a, 1500000}, {0x100b, 2000000}, {0x100c, 2500000}, {0x100d, 3000000}, {0x100e, 3500000},
	{0x100f, 4000000},
};

struct ktermios with_cflag(tcflag_t cflag)
{
	struct ktermios t{};
	t.c_cflag = cflag;
	return t;
}

tcflag_t ocode(const struct ktermios &t)
{
	return t.c_cflag & CBAUD;
}

tcflag_t icode(const struct ktermios &t)
{
	return (t.c_cflag >> IBSHIFT) & CBAUD;
}

TEST(TermiosBaud, TableHasEveryCodeInOrder)
{
	ASSERT_EQ(sizeof(speed_table) / sizeof(speed_table[0]), static_cast<size_t>(TTY_BAUD_TABLE_SIZE));
	for (int i = 0; i < TTY_BAUD_TABLE_SIZE; i++) {
		EXPECT_EQ(tty_baud_table_speed(i), speed_table[i].speed) << i;
		EXPECT_EQ(tty_baud_table_code(i), speed_table[i].code) << i;
	}
	EXPECT_EQ(tty_baud_table_speed(-1), 0u);
	EXPECT_EQ(tty_baud_table_speed(TTY_BAUD_TABLE_SIZE), 0u);
}

TEST(TermiosBaud, OutputSpeedOfEachCode)
{
	for (const auto &c : speed_table) {
		struct ktermios t = with_cflag(c.code | CS8 | CREAD);
		t.c_ospeed = 12345; // ignored unless the code is BOTHER
		EXPECT_EQ(tty_termios_baud_rate(&t), c.speed) << std::hex << c.code;
	}
}

TEST(TermiosBaud, OtherSpeedReadsTheNumericField)
{
	struct ktermios t = with_cflag(BOTHER | CS8);
	t.c_ospeed = 250000;
	EXPECT_EQ(tty_termios_baud_rate(&t), 250000u);
}

TEST(TermiosBaud, InputSpeed)
{
	struct Case {
		tcflag_t cflag;
		speed_t ispeed;
		speed_t expected;
	} cases[] = {
		// No input code: the output speed.
		{B9600, 0, 9600},
		{BOTHER, 0, 777},
		// An input code of its own.
		{B9600 | (B2400 << IBSHIFT), 0, 2400},
		{B9600 | (B115200 << IBSHIFT), 0, 115200},
		{B9600 | (B4000000 << IBSHIFT), 0, 4000000},
		// Other speed: the numeric input field.
		{B9600 | (BOTHER << IBSHIFT), 31250, 31250},
	};
	for (const auto &c : cases) {
		struct ktermios t = with_cflag(c.cflag);
		t.c_ispeed = c.ispeed;
		t.c_ospeed = 777;
		EXPECT_EQ(tty_termios_input_baud_rate(&t), c.expected) << std::hex << c.cflag;
	}
}

TEST(TermiosBaud, EncodeExactAndNearSpeeds)
{
	struct Case {
		speed_t baud;
		tcflag_t code;
		speed_t reads_back;
	} cases[] = {
		{9600, B9600, 9600},
		{9650, B9600, 9600},	// within 2 %
		{9420, B9600, 9600},	// within 2 % below
		{12345, BOTHER, 12345}, // nothing near
		{115200, B115200, 115200},
		{250000, BOTHER, 250000},
		{4000000, B4000000, 4000000},
		{0, B0, 0},
	};
	for (const auto &c : cases) {
		struct ktermios t = with_cflag(CS8 | CREAD | HUPCL);
		tty_termios_encode_baud_rate(&t, c.baud, c.baud);
		EXPECT_EQ(ocode(t), c.code) << c.baud;
		EXPECT_EQ(icode(t), 0u) << c.baud;
		EXPECT_EQ(t.c_ospeed, c.baud);
		EXPECT_EQ(t.c_ispeed, c.baud);
		EXPECT_EQ(t.c_cflag & ~(CBAUD | CIBAUD), static_cast<tcflag_t>(CS8 | CREAD | HUPCL));
		EXPECT_EQ(tty_termios_baud_rate(&t), c.reads_back);
	}
}

TEST(TermiosBaud, EveryTableSpeedEncodesToItsCode)
{
	for (const auto &c : speed_table) {
		struct ktermios t = with_cflag(CS8);
		tty_termios_encode_baud_rate(&t, c.speed, c.speed);
		EXPECT_EQ(ocode(t), c.code) << c.speed;
		EXPECT_EQ(tty_termios_baud_rate(&t), c.speed);
		EXPECT_EQ(tty_termios_input_baud_rate(&t), c.speed);
	}
}

TEST(TermiosBaud, ExactRequestGetsNoTolerance)
{
	// A caller that asked for an exact speed with BOTHER gets an exact
	// answer: 9,650 is not rounded to 9,600.
	struct ktermios t = with_cflag(BOTHER | CS8);
	tty_termios_encode_baud_rate(&t, 9650, 9650);
	EXPECT_EQ(ocode(t), BOTHER);
	EXPECT_EQ(tty_termios_baud_rate(&t), 9650u);
}

TEST(TermiosBaud, SeparateInputSpeed)
{
	struct ktermios t = with_cflag(CS8);
	tty_termios_encode_baud_rate(&t, 2400, 115200);
	EXPECT_EQ(ocode(t), B115200);
	EXPECT_EQ(icode(t), B2400);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 2400u);

	// An input speed far from any code.
	t = with_cflag(CS8);
	tty_termios_encode_baud_rate(&t, 31250, 9600);
	EXPECT_EQ(ocode(t), B9600);
	EXPECT_EQ(icode(t), BOTHER);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 31250u);
}

TEST(TermiosBaud, GivenInputSpeedIsReplacedNotMixed)
{
	// The line asked for 9,600 in and out; the driver settles on
	// 115,200. The input code must read back 115,200, not a mixture of
	// the two codes.
	struct ktermios t = with_cflag(B9600 | (B9600 << IBSHIFT) | CS8);
	tty_termios_encode_baud_rate(&t, 115200, 115200);
	EXPECT_EQ(ocode(t), B115200);
	EXPECT_EQ(icode(t), B115200);
	EXPECT_EQ(tty_termios_input_baud_rate(&t), 115200u);
}

TEST(TermiosBaud, ZeroOutputHangsUpBothWays)
{
	struct ktermios t = with_cflag(B9600 | CS8);
	tty_termios_encode_baud_rate(&t, 9600, 0);
	EXPECT_EQ(ocode(t), B0);
	EXPECT_EQ(t.c_ispeed, 0u);
	EXPECT_EQ(t.c_ospeed, 0u);
}

TEST(TermiosBaud, CopyHardwareKeepsOnlySoftFlags)
{
	struct ktermios old = with_cflag(B9600 | CS7 | PARENB | CREAD);
	old.c_ispeed = old.c_ospeed = 9600;
	struct ktermios now = with_cflag(B115200 | CS8 | CLOCAL | HUPCL);
	now.c_ispeed = now.c_ospeed = 115200;
	now.c_lflag = ICANON;

	tty_termios_copy_hw(&now, &old);
	EXPECT_EQ(now.c_cflag, static_cast<tcflag_t>(B9600 | CS7 | PARENB | CLOCAL | HUPCL));
	EXPECT_EQ(now.c_ispeed, 9600u);
	EXPECT_EQ(now.c_ospeed, 9600u);
	EXPECT_EQ(now.c_lflag, static_cast<tcflag_t>(ICANON));
}

TEST(TermiosBaud, HardwareChange)
{
	struct ktermios a = with_cflag(B9600 | CS8);
	a.c_ispeed = a.c_ospeed = 9600;
	struct ktermios b = a;
	EXPECT_EQ(tty_termios_hw_change(&a, &b), 0);
	b.c_cflag |= CLOCAL | HUPCL;
	b.c_cflag &= ~CREAD;
	EXPECT_EQ(tty_termios_hw_change(&a, &b), 0);
	b.c_cflag |= PARENB;
	EXPECT_NE(tty_termios_hw_change(&a, &b), 0);
	b = a;
	b.c_ospeed = 9601;
	EXPECT_NE(tty_termios_hw_change(&a, &b), 0);
}

} // namespace
