// Ports for the host tests of the serial line arithmetic, built
// freestanding with the kernel's headers like the code under test, behind a
// small plain-typed interface the tests (built hosted) call.
#include <varno/console.h>
#include <varno/serial_core.h>
#include <varno/string.h>
#include <varno/termios.h>

namespace {

uart_port make_port(unsigned int flags)
{
	uart_port port{};
	port.flags = flags;
	return port;
}

char *console_out;
size_t console_len;
size_t console_max;

void record_char(uart_port *, int ch)
{
	if (console_len < console_max)
		console_out[console_len++] = static_cast<char>(ch);
}

} // namespace

extern "C" {

// The port flag of the given name, so that the tests share its definition.
unsigned int serial_fake_flag(const char *name)
{
	struct {
		const char *name;
		upf_t value;
	} const flags[] = {
		{"SPD_HI", UPF_SPD_HI},   {"SPD_VHI", UPF_SPD_VHI}, {"SPD_SHI", UPF_SPD_SHI},
		{"SPD_WARP", UPF_SPD_WARP}, {"SPD_CUST", UPF_SPD_CUST},
	};
	for (const auto &f : flags)
		if (strcmp(f.name, name) == 0)
			return f.value;
	return 0;
}

unsigned int serial_fake_baud(unsigned int cflag, unsigned int flags, int with_old, unsigned int old_cflag,
			      unsigned int min, unsigned int max, unsigned int *cflag_out)
{
	uart_port port = make_port(flags);
	ktermios termios{};
	termios.c_cflag = cflag;
	ktermios old{};
	old.c_cflag = old_cflag;
	unsigned int baud = uart_get_baud_rate(&port, &termios, with_old ? &old : nullptr, min, max);
	*cflag_out = termios.c_cflag;
	return baud;
}

unsigned int serial_fake_divisor(unsigned int uartclk, unsigned int flags, unsigned int custom, unsigned int baud)
{
	uart_port port = make_port(flags);
	port.uartclk = uartclk;
	port.custom_divisor = custom;
	return uart_get_divisor(&port, baud);
}

unsigned int serial_fake_timeout(unsigned int cflag, unsigned int fifosize, unsigned int baud)
{
	uart_port port{};
	port.fifosize = fifosize;
	uart_update_timeout(&port, cflag, baud);
	return port.timeout;
}

// Ports described as (access type, I/O base, HUB6 selector, physical base).
int serial_fake_match(const unsigned long a[4], const unsigned long b[4])
{
	uart_port pa{}, pb{};
	pa.iotype = static_cast<unsigned char>(a[0]);
	pa.iobase = a[1];
	pa.hub6 = static_cast<unsigned char>(a[2]);
	pa.mapbase = a[3];
	pb.iotype = static_cast<unsigned char>(b[0]);
	pb.iobase = b[1];
	pb.hub6 = static_cast<unsigned char>(b[2]);
	pb.mapbase = b[3];
	return uart_match_port(&pa, &pb);
}

unsigned int serial_fake_io_type(const char *name)
{
	if (strcmp(name, "PORT") == 0)
		return UPIO_PORT;
	if (strcmp(name, "HUB6") == 0)
		return UPIO_HUB6;
	if (strcmp(name, "MEM") == 0)
		return UPIO_MEM;
	if (strcmp(name, "MEM32") == 0)
		return UPIO_MEM32;
	if (strcmp(name, "TSI") == 0)
		return UPIO_TSI;
	return 99;
}

size_t serial_fake_console_write(const char *text, unsigned int count, char *out, size_t max)
{
	uart_port port{};
	console_out = out;
	console_len = 0;
	console_max = max;
	uart_console_write(&port, text, count, record_char);
	return console_len;
}

// Ports with an address where has_address[i] is set; returns the index of
// the port chosen (-1 for none) and the console's index afterwards.
int serial_fake_get_console(const int *has_address, int nr, int index, int *index_after)
{
	uart_port ports[8]{};
	if (nr > 8)
		return -2;
	for (int i = 0; i < nr; i++)
		ports[i].iobase = has_address[i] ? 0x3f8 : 0;
	console co{};
	co.index = static_cast<short>(index);
	uart_port *chosen = uart_get_console(ports, nr, &co);
	*index_after = co.index;
	return chosen ? static_cast<int>(chosen - ports) : -1;
}

// The console's device is its driver's tty driver, at the console's index.
int serial_fake_console_device(int index)
{
	uart_driver drv{};
	drv.tty_driver = reinterpret_cast<tty_driver *>(&drv);
	console co{};
	co.data = &drv;
	co.index = static_cast<short>(index);
	int got = -1;
	tty_driver *d = uart_console_device(&co, &got);
	return d == reinterpret_cast<tty_driver *>(&drv) ? got : -100;
}
}
