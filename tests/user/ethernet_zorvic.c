/*
 * The zorvic network-chip library loaded as a module with the test board
 * that runs it over a simulated chip (tests/modules/kmt_zorvic_board.cpp):
 * each case loads the board, brings its device up, runs the board's test
 * steps through its "control" parameter, checks the device's counters in
 * sysfs and the board's report, and unloads the board, which must leave
 * no device, port region or interrupt behind.
 *
 * The runner goes through the programs in name order: this one must come
 * before module_loading, which ends with module loading switched off.
 */
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "test_modules.h"
#include "file_text.h"

#define CONTROL "/sys/module/kmt_zorvic_board/parameters/control"


static int file_has(const char *path, const char *needle)
{
	const char *t = read_text_or_null(path);
	return t && strstr(t, needle);
}

static int busybox(const char *applet, const char *a1, const char *a2)
{
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		execl("/bin/busybox", applet, a1, a2, (char *)NULL);
		_exit(127);
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

/* One board step; 0 or the errno of the write. */
static int step(const char *command)
{
	int fd = open(CONTROL, O_WRONLY);
	if (fd < 0)
		return errno;
	int err = write(fd, command, strlen(command)) < 0 ? errno : 0;
	close(fd);
	return err;
}

static const char *report(void)
{
	const char *t = read_text_or_null(CONTROL);
	return t ? t : "";
}

static unsigned long report_value(const char *key)
{
	const char *at = strstr(report(), key);
	return at ? strtoul(at + strlen(key), NULL, 10) : ~0UL;
}

static unsigned long counter(const char *dev, const char *name)
{
	char path[128];
	snprintf(path, sizeof(path), "/sys/class/net/%s/statistics/%s", dev, name);
	const char *t = read_text_or_null(path);
	return t ? strtoul(t, NULL, 10) : ~0UL;
}

static void set_up(const char *dev, int up)
{
	int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
	CHECK_OK(ioctl(sock, SIOCGIFFLAGS, &ifr));
	ifr.ifr_flags = up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP);
	CHECK_OK(ioctl(sock, SIOCSIFFLAGS, &ifr));
	close(sock);
}

/* Frames reach the board's tap from the receive softirq, after the step. */
static int wait_tapped(unsigned long frames)
{
	for (long i = 0; i < 200000; i++) {
		if (report_value("tapped=") == frames)
			return 1;
		sched_yield();
	}
	return 0;
}

struct expect {
	const char *counter;
	unsigned long value;
};

struct scenario {
	const char *name;
	const char *steps[8];
	struct expect counters[6];
	const char *report_has[3];
	unsigned long tapped;           /* frames the stack received */
	unsigned long sent_frames_return; /* the last one was the last frame sent */
};

static const struct scenario scenarios[] = {
	{"a 42-byte frame goes out as 60 zero-padded bytes and comes back",
	 {"send 42"},
	 {{"tx_packets", 1}, {"tx_bytes", 60}, {"rx_packets", 1}, {"rx_bytes", 60}},
	 {"last_len=60 ", "padding_zero=1"},
	 1, 1},
	{"a full-size frame round trip",
	 {"send 1514"},
	 {{"tx_packets", 1}, {"tx_bytes", 1514}, {"rx_packets", 1}, {"rx_errors", 0}},
	 {"last_len=1514 "},
	 1, 1},
	{"both transmit buffers busy: busy and a transmit error",
	 {"hold 1", "send 100", "send 100", "send 100", "hold 0", "finish", "finish"},
	 {{"tx_errors", 1}, {"tx_packets", 2}, {"rx_packets", 2}},
	 {"xmit=busy"},
	 2, 1},
	{"a ring header with a bad next page resynchronises",
	 {"plant 01 9 68", "send 80"},
	 {{"rx_errors", 1}, {"rx_packets", 1}},
	 {"isr=00"},
	 1, 1},
	{"a 1,519-byte frame is a length error",
	 {"plant 01 6 1523"},
	 {{"rx_errors", 1}, {"rx_length_errors", 1}, {"rx_packets", 0}},
	 {"isr=00"},
	 0, 0},
	{"a bad receive status is a counted drop",
	 {"plant 08 1 68", "plant 02 1 68"},
	 {{"rx_errors", 2}, {"rx_fifo_errors", 1}, {"rx_packets", 0}},
	 {"isr=00"},
	 0, 0},
	{"ten waiting frames: one receive call of 9, then one of 1",
	 {"inject 10 64"},
	 {{"rx_packets", 10}, {"rx_bytes", 640}},
	 {"batches=9,10\n", "handler_calls=1 "},
	 10, 0},
	{"one multicast address: one hash bit and receive configuration 0x0C",
	 {"multicast", "send 80 mc"},
	 {{"multicast", 1}, {"rx_packets", 1}},
	 {"hash_bits_added=1 ", "rcr=0c"},
	 1, 1},
	{"a stuck interrupt cause ends quietly",
	 {"stuck 20 11", "counters 1 2 3"},
	 {{"rx_frame_errors", 1}, {"rx_crc_errors", 2}, {"rx_missed_errors", 3}},
	 {"isr=00", "handler_calls=1 "},
	 0, 0},
};

static void run(const struct scenario *s)
{
	printf("zorvic: %s\n", s->name);
	CHECK_EQ(busybox("insmod", MODDIR "kmt_zorvic_board.ko", NULL), 0);
	char dev[IFNAMSIZ] = "";
	const char *at = strstr(report(), "dev=");
	CHECK(at != NULL);
	if (!at)
		return;
	sscanf(at, "dev=%15s", dev);
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s", dev);
	CHECK(access(path, F_OK) == 0);
	CHECK(file_has("/proc/ioports", "zorvic-sim"));
	/* The frames counted are the scenario's own: no IPv6 on the device,
	 * whose address set-up would send solicitations once it is up. */
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", dev);
	int conf = open(path, O_WRONLY);
	CHECK(conf >= 0);
	CHECK_EQ(write(conf, "1", 1), 1);
	close(conf);
	set_up(dev, 1);

	for (int i = 0; i < 8 && s->steps[i]; i++)
		CHECK_EQ(step(s->steps[i]), 0);
	if (!wait_tapped(s->tapped))
		printf("zorvic: the stack saw other than %lu frames: %s", s->tapped, report());
	CHECK_EQ(report_value("tapped="), s->tapped);
	CHECK_EQ(report_value("tap_match="), s->sent_frames_return);
	for (int i = 0; i < 6 && s->counters[i].counter; i++) {
		if (counter(dev, s->counters[i].counter) != s->counters[i].value)
			printf("zorvic: %s: %s\n", s->counters[i].counter, s->name);
		CHECK_EQ(counter(dev, s->counters[i].counter), s->counters[i].value);
	}
	for (int i = 0; i < 3 && s->report_has[i]; i++) {
		const char *r = report();
		if (!strstr(r, s->report_has[i]))
			printf("zorvic: report lacks \"%s\": %s", s->report_has[i], r);
		CHECK(strstr(r, s->report_has[i]) != NULL);
	}
	/* Back in step with the chip after whatever the case did. */
	CHECK_EQ(report_value("ring_empty="), 1);

	set_up(dev, 0);
	CHECK_EQ(busybox("rmmod", "kmt_zorvic_board", NULL), 0);
	CHECK(access(path, F_OK) != 0);
	CHECK(!file_has("/proc/ioports", "zorvic-sim"));
	CHECK(!file_has("/proc/interrupts", "zorvic-sim"));
}

/* Steps that make no sense are refused, and change nothing. */
static void bad_steps(void)
{
	CHECK_EQ(busybox("insmod", MODDIR "kmt_zorvic_board.ko", NULL), 0);
	static const char *const refused[] = {"nonsense", "send", "send 5", "send 99999", "inject 65 64",
					      "inject 1 9000", "plant 01"};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		if (step(refused[i]) != EINVAL)
			printf("zorvic: step \"%s\" was not refused\n", refused[i]);
		CHECK_EQ(step(refused[i]), EINVAL);
	}
	CHECK(strstr(report(), "sent=0 ") != NULL);
	CHECK_EQ(busybox("rmmod", "kmt_zorvic_board", NULL), 0);
}

int main(void)
{
	mkdir("/sys", 0755);
	CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	test_mount_kept("/proc", 0555, "proc");

	/* The library with its driver message bit: one banner at the first
	 * device, none at the next. */
	CHECK_EQ(busybox("insmod", MODDIR "zorvic.ko", "msg_enable=1"), 0);
	CHECK(file_has("/sys/module/zorvic/parameters/msg_enable", "1\n"));
	for (unsigned int i = 0; i < sizeof(scenarios) / sizeof(scenarios[0]); i++)
		run(&scenarios[i]);
	bad_steps();
	static char log[1 << 16];
	int n = klogctl(3, log, sizeof(log) - 1);
	CHECK(n > 0);
	if (n > 0) {
		log[n] = '\0';
		const char *first = strstr(log, "zorvic: core library");
		CHECK(first != NULL);
		CHECK(first && !strstr(first + 1, "zorvic: core library"));
	}

	/* The board holds the library; without it the library goes. */
	CHECK_EQ(busybox("insmod", MODDIR "kmt_zorvic_board.ko", NULL), 0);
	CHECK(busybox("rmmod", "zorvic", NULL) != 0);
	CHECK_EQ(busybox("rmmod", "kmt_zorvic_board", NULL), 0);
	CHECK_EQ(busybox("rmmod", "zorvic", NULL), 0);
	CHECK(access("/sys/module/zorvic", F_OK) != 0);

	CHECK_OK(umount("/sys"));
	return check_result();
}
