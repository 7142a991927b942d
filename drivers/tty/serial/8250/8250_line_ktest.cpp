// Bytes both ways through the second serial line, whose far end sends
// back all it receives (the boot test gives QEMU such a line), at several
// speeds and parities, through the terminal layer as programs use it.
#include "8250.h"

#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/termbits.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

namespace {

struct LineCase {
	tcflag_t speed;
	tcflag_t cflag; // size and parity
	int bytes;
};

const LineCase line_cases[] = {
	{B9600, CS8, 96},
	{B115200, CS8, 600},
	{B38400, CS8 | PARENB, 300},
	{B19200, CS7 | PARENB | PARODD, 200},
	{B2400, CS8 | CSTOPB, 48},
	{B57600, CS7 | PARENB, 300},
};

constexpr const char *NODE = "/ttyS1-line-test";

// Reads until `want` bytes came or the time is up.
long read_all(unsigned int fd, char *buf, long want, unsigned long deadline)
{
	long got = 0;
	while (got < want && time_before(jiffies, deadline)) {
		long n = sys_read(fd, buf + got, static_cast<size_t>(want - got));
		if (n < 0 && n != -EAGAIN)
			return n;
		if (n > 0)
			got += n;
	}
	return got;
}

} // namespace

KTEST(serial8250_line, bytes_both_ways_at_several_speeds_and_parities)
{
	struct uart_8250_port *up = serial8250_port(1);
	if (!up || up->port.type == PORT_UNKNOWN)
		KT_SKIP("no second serial line");

	KernelAddrLimitGuard kernel_pointers;

	sys_unlink(NODE);
	KT_EXPECT_EQ(sys_mknod(NODE, S_IFCHR | 0600, new_encode_dev(MKDEV(4, 65))), 0);
	long fd = sys_open(NODE, O_RDWR | O_NOCTTY, 0);
	if (fd < 0)
		printk(KERN_INFO "serial8250_line: opening ttyS1 gave %ld\n", fd);
	KT_EXPECT(fd >= 0);
	if (fd < 0) {
		sys_unlink(NODE);
		return;
	}

	static char out[1024], in[1024];
	for (const LineCase &c : line_cases) {
		struct termios t;
		KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TCGETS, reinterpret_cast<unsigned long>(&t)), 0);
		// Raw: no input or output processing, no echo, reads return what
		// arrived within a tenth of a second.
		t.c_iflag = 0;
		t.c_oflag = 0;
		t.c_lflag = 0;
		t.c_cflag = c.speed | c.cflag | CREAD | CLOCAL;
		t.c_cc[VMIN] = 0;
		t.c_cc[VTIME] = 1;
		KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TCSETSF, reinterpret_cast<unsigned long>(&t)), 0);

		for (int i = 0; i < c.bytes; i++)
			out[i] = static_cast<char>(0x20 + (i * 7 + c.bytes) % 0x5f);

		long written = sys_write(static_cast<unsigned int>(fd), out, static_cast<size_t>(c.bytes));
		KT_EXPECT_EQ(written, c.bytes);

		memset(in, 0, sizeof(in));
		long got = read_all(static_cast<unsigned int>(fd), in, c.bytes, jiffies + 15 * HZ);
		if (got != c.bytes)
			printk(KERN_INFO "serial8250_line: speed code %#x cflag %#x: %ld of %d bytes back\n",
			       c.speed, c.cflag, got, c.bytes);
		KT_EXPECT_EQ(got, c.bytes);
		KT_EXPECT(memcmp(in, out, static_cast<size_t>(c.bytes)) == 0);
		// The line runs with the speed and framing asked for.
		struct termios now;
		KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TCGETS, reinterpret_cast<unsigned long>(&now)), 0);
		KT_EXPECT_EQ(now.c_cflag & CBAUD, c.speed);
		KT_EXPECT_EQ((up->lcr & UART_LCR_PARITY) != 0, (c.cflag & PARENB) != 0);
		KT_EXPECT_EQ((up->lcr & UART_LCR_STOP) != 0, (c.cflag & CSTOPB) != 0);
		KT_EXPECT_EQ(up->lcr & 0x03, (c.cflag & CSIZE) == CS7 ? UART_LCR_WLEN7 : UART_LCR_WLEN8);
	}

	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd)), 0);
	sys_unlink(NODE);
}
