/* Serial lines: the port description of the first serial port, set-serial
 * by its owner and by the administrator, reconfiguration of a line in use,
 * line status after draining, counters and modem lines. */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include "check.h"
#include "serial_abi.h"

/* The serial requests and records, as the system defines them. */
#define REQ_GET_SERIAL 0x541E
#define REQ_SET_SERIAL 0x541F
#define REQ_RECONFIGURE 0x5453
#define REQ_GET_LSR 0x5459
#define REQ_GET_COUNTERS 0x545D
#define LSR_TRANSMITTER_EMPTY 0x01
#define FLAG_LOW_LATENCY 0x2000
#define FLAG_AUTO_IRQ 0x80

struct serial_counters {
	int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
	int reserved[9];
};
_Static_assert(sizeof(struct serial_counters) == 80, "counter record size");

static void port_description(int fd)
{
	struct serial_info info;
	memset(&info, 0xff, sizeof(info));
	CHECK_OK(ioctl(fd, REQ_GET_SERIAL, &info));
	CHECK_EQ(info.type, 4); /* 16550A */
	CHECK_EQ(info.line, 0);
	CHECK_EQ(info.port, 0x3f8u);
	CHECK_EQ(info.port_high, 0u);
	CHECK_EQ(info.irq, 4);
	CHECK_EQ(info.baud_base, 115200);
	CHECK_EQ(info.xmit_fifo_size, 16);
	CHECK_EQ(info.io_type, 0);
	CHECK_EQ(info.close_delay, 50);
	CHECK_EQ(info.closing_wait, 3000);
	CHECK_ERR(ioctl(fd, REQ_GET_SERIAL, (void *)8), EFAULT);
}

static void set_serial(int fd)
{
	struct serial_info info, back;
	CHECK_OK(ioctl(fd, REQ_GET_SERIAL, &info));

	/* The administrator may change the delays; give them back after. */
	struct serial_info changed = info;
	changed.close_delay = 100;
	CHECK_OK(ioctl(fd, REQ_SET_SERIAL, &changed));
	CHECK_OK(ioctl(fd, REQ_GET_SERIAL, &back));
	CHECK_EQ(back.close_delay, 100);
	changed.baud_base = 4800;
	CHECK_ERR(ioctl(fd, REQ_SET_SERIAL, &changed), EINVAL);
	CHECK_OK(ioctl(fd, REQ_SET_SERIAL, &info));

	/* Another user owning the line may only pick low latency and speed
	 * substitutes. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		struct serial_info mine = info;
		mine.flags |= FLAG_LOW_LATENCY;
		if (ioctl(fd, REQ_SET_SERIAL, &mine) != 0)
			_exit(3);
		struct serial_info other = mine;
		other.irq = 5;
		if (ioctl(fd, REQ_SET_SERIAL, &other) == 0 || errno != EPERM)
			_exit(4);
		other = mine;
		other.flags ^= FLAG_AUTO_IRQ;
		if (ioctl(fd, REQ_SET_SERIAL, &other) == 0 || errno != EPERM)
			_exit(5);
		if (ioctl(fd, REQ_RECONFIGURE, 0) == 0 || errno != EPERM)
			_exit(6);
		_exit(0);
	}
	int status = -1;
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_OK(ioctl(fd, REQ_GET_SERIAL, &back));
	CHECK(back.flags & FLAG_LOW_LATENCY);
	CHECK_OK(ioctl(fd, REQ_SET_SERIAL, &info));

	/* The console holds the line open too: it cannot be probed again. */
	int second = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	CHECK(second >= 0);
	CHECK_ERR(ioctl(fd, REQ_RECONFIGURE, 0), EBUSY);
	close(second);
}

static void status_and_counters(int fd)
{
	struct serial_counters before, after;
	CHECK_OK(ioctl(fd, REQ_GET_COUNTERS, &before));
	static const char text[] = "serial: counted bytes\n";
	CHECK_EQ(write(fd, text, sizeof(text) - 1), (long)sizeof(text) - 1);
	CHECK_OK(tcdrain(fd));
	unsigned int lsr = 0;
	CHECK_OK(ioctl(fd, REQ_GET_LSR, &lsr));
	CHECK_EQ(lsr, LSR_TRANSMITTER_EMPTY);
	CHECK_OK(ioctl(fd, REQ_GET_COUNTERS, &after));
	CHECK(after.tx >= before.tx + (int)sizeof(text) - 1);

	int lines = 0;
	CHECK_OK(ioctl(fd, TIOCMGET, &lines));
	CHECK(lines & TIOCM_DTR);
	CHECK(lines & TIOCM_RTS);
}

int main(void)
{
	int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;
	port_description(fd);
	set_serial(fd);
	status_and_counters(fd);
	close(fd);
	return check_failures ? 1 : 0;
}
