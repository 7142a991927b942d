// Speed codes and numeric speeds: the speed table, reading the speeds a
// settings record describes, and encoding a speed pair into one.
#include <varno/termios.h>

namespace {

struct BaudEntry {
	speed_t speed;
	tcflag_t code;
};

// Index = code for the plain codes 0-15; 15 + the low four bits for the
// extension codes.
constexpr BaudEntry baud_table[TTY_BAUD_TABLE_SIZE] = {
	{0, B0},	     {50, B50},		 {75, B75},		{110, B110},	     {134, B134},
	{150, B150},	     {200, B200},	 {300, B300},		{600, B600},	     {1200, B1200},
	{1800, B1800},	     {2400, B2400},	 {4800, B4800},		{9600, B9600},	     {19200, B19200},
	{38400, B38400},     {57600, B57600},	 {115200, B115200},	{230400, B230400},   {460800, B460800},
	{500000, B500000},   {576000, B576000},	 {921600, B921600},	{1000000, B1000000}, {1152000, B1152000},
	{1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
	{4000000, B4000000},
};

constexpr int code_index(tcflag_t code)
{
	return (code & CBAUDEX) ? 15 + static_cast<int>(code & 0xf) : static_cast<int>(code & 0xf);
}

constexpr bool table_is_consistent()
{
	for (int i = 0; i < TTY_BAUD_TABLE_SIZE; i++) {
		if (code_index(baud_table[i].code) != i)
			return false;
		if (i > 0 && baud_table[i].speed <= baud_table[i - 1].speed)
			return false;
	}
	return true;
}
static_assert(table_is_consistent());
static_assert(code_index(BOTHER) == 15 && baud_table[15].speed == 38400);

// The speed of a code field value (already shifted down). An extension
// code with low bits 0 (BOTHER) is the caller's to handle.
constexpr speed_t code_speed(tcflag_t code)
{
	return baud_table[code_index(code & CBAUD)].speed;
}

// A speed within tolerance of the target.
constexpr bool near(speed_t speed, speed_t target, speed_t tolerance)
{
	unsigned long s = speed, t = target, d = tolerance;
	return s + d >= t && s <= t + d;
}

} // namespace

extern "C" speed_t tty_baud_table_speed(int index)
{
	if (index < 0 || index >= TTY_BAUD_TABLE_SIZE)
		return 0;
	return baud_table[index].speed;
}

extern "C" tcflag_t tty_baud_table_code(int index)
{
	if (index < 0 || index >= TTY_BAUD_TABLE_SIZE)
		return B0;
	return baud_table[index].code;
}

extern "C" speed_t tty_termios_baud_rate(struct ktermios *termios)
{
	tcflag_t code = termios->c_cflag & CBAUD;
	if (code == BOTHER)
		return termios->c_ospeed;
	return code_speed(code);
}

extern "C" speed_t tty_termios_input_baud_rate(struct ktermios *termios)
{
	tcflag_t code = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (code == B0)
		return tty_termios_baud_rate(termios);
	// BOTHER is the one extension code with low bits 0.
	if (code == BOTHER)
		return termios->c_ispeed;
	return code_speed(code);
}

extern "C" void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	tcflag_t old_ocode = termios->c_cflag & CBAUD;
	tcflag_t old_icode = (termios->c_cflag >> IBSHIFT) & CBAUD;
	bool input_given = old_icode != B0;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	speed_t otolerance = old_ocode == BOTHER ? 0 : obaud / 50;
	speed_t itolerance = old_icode == BOTHER ? 0 : ibaud / 50;

	// Both fields are rebuilt: ORing a new input code onto an old one
	// would describe a third speed.
	termios->c_cflag &= ~(CBAUD | CIBAUD);
	int omatch = -1;
	int imatch = -1;
	for (int i = 0; i < TTY_BAUD_TABLE_SIZE; i++) {
		if (near(baud_table[i].speed, obaud, otolerance)) {
			termios->c_cflag |= baud_table[i].code;
			omatch = i;
		}
		if (near(baud_table[i].speed, ibaud, itolerance)) {
			if (i == omatch && !input_given) {
				imatch = i;
			} else {
				imatch = i;
				termios->c_cflag |= baud_table[i].code << IBSHIFT;
			}
		}
	}
	if (omatch < 0)
		termios->c_cflag |= BOTHER;
	if (imatch < 0 && (ibaud != obaud || input_given))
		termios->c_cflag |= BOTHER << IBSHIFT;
}

extern "C" void tty_termios_copy_hw(struct ktermios *new_termios, struct ktermios *old)
{
	new_termios->c_cflag &= TERMIOS_SOFT_CFLAGS;
	new_termios->c_cflag |= old->c_cflag & ~TERMIOS_SOFT_CFLAGS;
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

extern "C" int tty_termios_hw_change(struct ktermios *a, struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	return ((a->c_cflag ^ b->c_cflag) & ~TERMIOS_SOFT_CFLAGS) != 0;
}
