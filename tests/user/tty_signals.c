/* A terminal line whose far end sends every byte back (the test boot wires
 * the second serial port so): lines go round in canonical mode, and the
 * interrupt, quit and suspend characters signal the foreground group. */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include "check.h"

#define LINE "/dev/ttyS1"

static volatile sig_atomic_t got[NSIG];

static void on_signal(int sig)
{
	got[sig]++;
}

/* Waits up to about five seconds for sig to arrive. */
static int wait_for(int sig)
{
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	while (!got[sig]) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec - start.tv_sec > 5)
			return 0;
	}
	return 1;
}

int main(void)
{
	int fd = open(LINE, O_RDWR | O_NOCTTY);
	if (fd < 0) {
		printf("open %s: errno %d\n", LINE, errno);
		return 1;
	}
	struct termios t;
	CHECK_OK(tcgetattr(fd, &t));
	t.c_iflag = ICRNL;
	t.c_oflag = 0;
	t.c_cflag = CS8 | CREAD | CLOCAL;
	t.c_lflag = ICANON | ISIG;
	cfsetspeed(&t, B115200);
	CHECK_OK(tcsetattr(fd, TCSANOW, &t));
	CHECK_OK(tcflush(fd, TCIOFLUSH));

	/* A line goes round. */
	CHECK_EQ(write(fd, "round trip\n", 11), 11);
	char buf[64] = {0};
	alarm(10);
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	alarm(0);
	CHECK_EQ(n, 11);
	CHECK(!strcmp(buf, "round trip\n"));

	/* The line becomes this session's controlling terminal with this
	 * group in the foreground. */
	CHECK_OK(ioctl(fd, TIOCSCTTY, 0));
	CHECK_OK(tcsetpgrp(fd, getpgrp()));
	CHECK_EQ(tcgetpgrp(fd), getpgrp());

	static const struct { char c; int sig; } keys[] = {
		{3, SIGINT},	/* ^C */
		{28, SIGQUIT},	/* ^\ */
		{26, SIGTSTP},	/* ^Z */
	};
	for (unsigned i = 0; i < sizeof(keys) / sizeof(keys[0]); i++) {
		signal(keys[i].sig, on_signal);
		CHECK_EQ(write(fd, &keys[i].c, 1), 1);
		if (!wait_for(keys[i].sig))
			printf("no signal %d for character %d\n", keys[i].sig, keys[i].c);
		CHECK_EQ(got[keys[i].sig], 1);
	}
	/* Without ISIG the character is data. */
	t.c_lflag = 0;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	CHECK_OK(tcsetattr(fd, TCSANOW, &t));
	CHECK_EQ(write(fd, "\003", 1), 1);
	alarm(10);
	n = read(fd, buf, 1);
	alarm(0);
	CHECK_EQ(n, 1);
	CHECK_EQ(buf[0], 3);
	CHECK_EQ(got[SIGINT], 1);

	signal(SIGHUP, SIG_IGN);
	ioctl(fd, TIOCNOTTY);
	close(fd);
	return check_result();
}
