/* The ports of a PCI serial board: each is a 16550A line of the serial
 * driver away from the legacy addresses, and bytes written to the board's
 * first port come back through it when its far end echoes them. The boot
 * that gives the machine such a board runs this program alone ("only=
 * serial_pci") and there the ports must be found; elsewhere, without a PCI
 * port, the program has nothing to check. */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include "boot_line.h"
#include "check.h"
#include "serial_abi.h"

#define REQ_GET_SERIAL 0x541E
#define TYPE_16550A 4
#define SERIAL_MAJOR 4
#define SERIAL_MINOR0 64
#define LINES 32

static const unsigned int legacy_ports[] = {0x3f8, 0x2f8, 0x3e8, 0x2e8};

/* Opens line n through a node of its own (removed again at once). */
static int open_line(int n)
{
	char node[64];
	snprintf(node, sizeof(node), "/serial_pci_ttyS%d", n);
	unlink(node);
	if (mknod(node, S_IFCHR | 0600, makedev(SERIAL_MAJOR, SERIAL_MINOR0 + n)) != 0)
		return -1;
	int fd = open(node, O_RDWR | O_NOCTTY | O_NONBLOCK);
	unlink(node);
	return fd;
}

static int is_legacy(unsigned int port)
{
	for (unsigned int i = 0; i < sizeof(legacy_ports) / sizeof(legacy_ports[0]); i++)
		if (legacy_ports[i] == port)
			return 1;
	return 0;
}

/* Reads until `want` bytes came, waiting at most ten seconds for each. */
static long read_back(int fd, char *buf, long want)
{
	long got = 0;
	while (got < want) {
		struct pollfd p = {.fd = fd, .events = POLLIN};
		if (poll(&p, 1, 10000) <= 0)
			break;
		long n = read(fd, buf + got, (size_t)(want - got));
		if (n < 0 && errno != EAGAIN)
			break;
		if (n > 0)
			got += n;
	}
	return got;
}

int main(void)
{
	int first_fd = -1, ports = 0;
	unsigned int first_port = 0;
	int first_line = -1;
	for (int n = 0; n < LINES; n++) {
		int fd = open_line(n);
		if (fd < 0)
			continue;
		struct serial_info info;
		memset(&info, 0, sizeof(info));
		if (ioctl(fd, REQ_GET_SERIAL, &info) != 0 || info.type == 0 || info.port == 0 || is_legacy(info.port)) {
			close(fd);
			continue;
		}
		ports++;
		CHECK_EQ(info.type, TYPE_16550A);
		CHECK_EQ(info.line, n);
		CHECK_EQ(info.baud_base, 115200);
		CHECK(info.irq > 0);
		if (first_fd < 0 || info.port < first_port) {
			if (first_fd >= 0)
				close(first_fd);
			first_fd = fd;
			first_port = info.port;
			first_line = n;
		} else {
			close(fd);
		}
	}
	if (first_fd < 0) {
		if (booted_with("only=serial_pci")) {
			printf("no PCI serial port on the machine that should have one\n");
			return 1;
		}
		printf("SKIP: no PCI serial port\n");
		return 0;
	}
	CHECK_EQ(ports, 2);

	struct termios t;
	CHECK_OK(tcgetattr(first_fd, &t));
	cfmakeraw(&t);
	t.c_cflag |= CLOCAL | CREAD;
	cfsetspeed(&t, B115200);
	CHECK_OK(tcsetattr(first_fd, TCSANOW, &t));
	CHECK_OK(tcflush(first_fd, TCIOFLUSH));

	static const char text[] = "bytes through the PCI serial board, and back again\n";
	const long len = (long)sizeof(text) - 1;
	CHECK_EQ(write(first_fd, text, (size_t)len), len);
	char buf[sizeof(text)];
	memset(buf, 0, sizeof(buf));
	long got = read_back(first_fd, buf, len);
	CHECK_EQ(got, len);
	CHECK(memcmp(buf, text, (size_t)len) == 0);
	close(first_fd);
	if (got == len && memcmp(buf, text, (size_t)len) == 0)
		printf("serial_pci: %d ports on the board; %ld bytes came back through ttyS%d at I/O 0x%x\n", ports, got,
		       first_line, first_port);
	return check_failures ? 1 : 0;
}
