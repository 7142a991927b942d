/*
 * Wireless requests on the test radio "tradio", in a network namespace of
 * the test's own: the name, network name (with the old NUL-counting
 * lengths), nickname, frequency with its commit, mode and rate; the
 * private request list and the private requests carried in the request
 * or behind its pointer; statistics through the request and in
 * /proc/net/wireless; the spy list, its thresholds and their events; and
 * events written to the radio's debugfs control file, read on a
 * routing-netlink socket. The refusals: lengths above the maximum, null
 * pointers, a get's buffer too small, requests the caller may not make,
 * devices without wireless handlers and devices that do not exist.
 *
 * Built also as a 32-bit program (wireless_requests32), where the
 * request's pointer argument has the 32-bit layout.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capabilities.h"
#include "check.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

#define CAP_NET_ADMIN_ 12

/* The records as the interface lays them out. */
struct iw_point_ {
	void *pointer;
	uint16_t length, flags;
};
struct iw_quality_ {
	uint8_t qual, level, noise, updated;
};
struct sockaddr_ {
	uint16_t family;
	unsigned char data[14];
};
struct iwreq_ {
	char name[16];
	union {
		char name[16];
		struct iw_point_ data;
		struct {
			int32_t mantissa;
			int16_t exponent;
			uint16_t flags;
		} freq;
		struct {
			int32_t value;
			uint16_t flags, reserved;
		} param;
		uint32_t value;
		int32_t word;
		unsigned char bytes[16];
	} u;
};
_Static_assert(sizeof(struct iwreq_) == 32, "request size");
struct iw_priv_args_ {
	uint32_t cmd;
	uint16_t set_args, get_args;
	char name[16];
};
struct iw_statistics_ {
	uint16_t status;
	struct iw_quality_ qual;
	uint32_t nwid, code, fragment, retries, misc, beacon;
};
_Static_assert(sizeof(struct iw_statistics_) == 32, "statistics size");
struct iw_thrspy_ {
	struct sockaddr_ addr;
	struct iw_quality_ qual, low, high;
};
_Static_assert(sizeof(struct iw_thrspy_) == 28, "threshold size");

enum {
	GET_NAME = 0x8b01, SET_FREQ = 0x8b04, GET_FREQ = 0x8b05, SET_MODE = 0x8b06, GET_MODE = 0x8b07,
	GET_PRIVATE = 0x8b0d, GET_STATS = 0x8b0f, SET_SPY = 0x8b10, GET_SPY = 0x8b11, SET_THRSPY = 0x8b12,
	GET_THRSPY = 0x8b13, SET_ESSID = 0x8b1a, GET_ESSID = 0x8b1b, SET_NICK = 0x8b1c, GET_NICK = 0x8b1d,
	SET_RATE = 0x8b20, GET_RATE = 0x8b21, GET_KEY = 0x8b2b, GET_KEY_EXT = 0x8b35,
	PRIV_SET_GAIN = 0x8be0, PRIV_GET_GAIN = 0x8be1, PRIV_SET_NOTE = 0x8be2, PRIV_GET_NOTE = 0x8be3,
	PRIV_GET_TABLE = 0x8be5, IFLA_WIRELESS_ = 11,
};

static char dev_name[16];
static char debug_dir[96];
static int sock_fd;

/* One request: 0 or -errno; the record is updated. */
static int wx(unsigned int cmd, struct iwreq_ *r)
{
	strncpy(r->name, dev_name, sizeof(r->name));
	return ioctl(sock_fd, cmd, r) < 0 ? -errno : 0;
}

static int wx_point(unsigned int cmd, void *buf, uint16_t length, uint16_t flags, struct iwreq_ *r)
{
	memset(r, 0, sizeof(*r));
	r->u.data.pointer = buf;
	r->u.data.length = length;
	r->u.data.flags = flags;
	return wx(cmd, r);
}

static int debug_write(const char *file, const char *text)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", debug_dir, file);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

static int make_radio(void)
{
	int fd = nl_socket();
	struct msg m;
	msg_start(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, sizeof(struct ifinfomsg_));
	msg_str(&m, IFLA_IFNAME_, dev_name);
	msg_begin(&m, IFLA_LINKINFO_);
	msg_str(&m, IFLA_INFO_KIND_, "tradio");
	msg_end(&m);
	return msg_request_and_close(fd, &m);
}

/* Reads link messages until one carries a wireless event of `cmd`; its
 * attribute's payload is copied to `event` (at most `room` bytes): the
 * payload's length, or -1 when the socket fails. */
static int next_event(int fd, unsigned int cmd, unsigned char *event, size_t room)
{
	static unsigned char buf[16384];
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return -1;
		for (ssize_t off = 0; off + 16 <= n;) {
			struct nlmsghdr_ *h = (struct nlmsghdr_ *)(buf + off);
			if (h->len < 16 || (size_t)off + h->len > (size_t)n)
				break;
			if (h->type == RTM_NEWLINK_) {
				size_t at = 16 + 16;
				while (at + 4 <= h->len) {
					struct nlattr_ *a = (struct nlattr_ *)((unsigned char *)h + at);
					if (a->len < 4)
						break;
					size_t payload = a->len - 4u;
					unsigned char *p = (unsigned char *)(a + 1);
					uint16_t ev_cmd;
					memcpy(&ev_cmd, p + 2, 2);
					if (a->type == IFLA_WIRELESS_ && payload >= 4 && ev_cmd == cmd) {
						memcpy(event, p, payload < room ? payload : room);
						return (int)payload;
					}
					at += (a->len + 3u) & ~3u;
				}
			}
			off += (h->len + 3) & ~3U;
		}
	}
}

static int event_socket(void)
{
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	CHECK(fd >= 0);
	struct {
		uint16_t family, pad;
		uint32_t pid, groups;
	} addr = {AF_NETLINK_, 0, 0, 1 /* the link group */};
	CHECK_OK(bind(fd, (struct sockaddr *)&addr, sizeof(addr)));
	return fd;
}

/* Brings the radio up: 0 or -errno. */
static int set_up(void)
{
	struct {
		char name[16];
		short flags;
		char pad[22];
	} ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.name, dev_name, sizeof(ifr.name));
	if (ioctl(sock_fd, SIOCGIFFLAGS, &ifr) < 0)
		return -errno;
	ifr.flags |= IFF_UP_;
	return ioctl(sock_fd, SIOCSIFFLAGS, &ifr) < 0 ? -errno : 0;
}

static void names_and_settings(void)
{
	struct iwreq_ r;
	memset(&r, 0, sizeof(r));
	CHECK_EQ(wx(GET_NAME, &r), 0);
	CHECK(strcmp(r.u.name, "tradio") == 0);

	/* The network name: a plain length, then one counting a final NUL. */
	char name[40] = "varno-net", back[64];
	CHECK_EQ(wx_point(SET_ESSID, name, 9, 1, &r), 0);
	memset(back, 0, sizeof(back));
	CHECK_EQ(wx_point(GET_ESSID, back, sizeof(back), 0, &r), 0);
	CHECK_EQ(r.u.data.length, 9);
	CHECK(memcmp(back, "varno-net", 9) == 0);
	CHECK_EQ(wx_point(SET_ESSID, (char *)"abcd", 5, 1, &r), 0); /* "abcd" and its NUL */
	CHECK_EQ(wx_point(GET_ESSID, back, sizeof(back), 0, &r), 0);
	CHECK_EQ(r.u.data.length, 4);
	/* 33 with the last byte NUL: taken as the 32 bytes before it. */
	memset(name, 'n', 32);
	name[32] = 0;
	CHECK_EQ(wx_point(SET_ESSID, name, 33, 1, &r), 0);
	CHECK_EQ(wx_point(GET_ESSID, back, sizeof(back), 0, &r), 0);
	CHECK_EQ(r.u.data.length, 32);
	/* A get whose room is below what the driver has: nothing copied. */
	memset(back, 'x', sizeof(back));
	CHECK_EQ(wx_point(GET_ESSID, back, 33, 0, &r), -E2BIG);
	CHECK_EQ(back[0], 'x');
	/* Past the maximum, and null pointers. */
	CHECK_EQ(wx_point(SET_ESSID, name, 34, 1, &r), -EFAULT);
	CHECK_EQ(wx_point(SET_NICK, NULL, 3, 0, &r), -EFAULT);
	CHECK_EQ(wx_point(GET_NICK, NULL, 32, 0, &r), -EFAULT);
	CHECK_EQ(wx_point(SET_NICK, (char *)"radio-one", 9, 0, &r), 0);
	CHECK_EQ(wx_point(GET_NICK, back, 32, 0, &r), 0);
	CHECK(r.u.data.length == 9 && memcmp(back, "radio-one", 9) == 0);

	/* Mode, rate and frequency, carried in the request. */
	memset(&r, 0, sizeof(r));
	r.u.value = 3;
	CHECK_EQ(wx(SET_MODE, &r), 0);
	r.u.value = 9;
	CHECK_EQ(wx(SET_MODE, &r), -EINVAL);
	memset(&r, 0, sizeof(r));
	CHECK_EQ(wx(GET_MODE, &r), 0);
	CHECK_EQ(r.u.value, 3);
	memset(&r, 0, sizeof(r));
	r.u.param.value = 54000000;
	CHECK_EQ(wx(SET_RATE, &r), 0);
	r.u.param.value = -1;
	CHECK_EQ(wx(SET_RATE, &r), -EINVAL);
	memset(&r, 0, sizeof(r));
	CHECK_EQ(wx(GET_RATE, &r), 0);
	CHECK_EQ(r.u.param.value, 54000000);
	/* The frequency's driver asks for a commit: made on a running
	 * device only. */
	int32_t table[8];
	CHECK_EQ(wx_point(PRIV_GET_TABLE, table, 8, 0, &r), 0);
	const int32_t commits = table[1];
	for (int up = 0; up < 2; up++) {
		if (up)
			CHECK_EQ(set_up(), 0);
		memset(&r, 0, sizeof(r));
		r.u.freq.mantissa = 2412 + up;
		r.u.freq.exponent = 6;
		CHECK_EQ(wx(SET_FREQ, &r), 0);
		memset(&r, 0, sizeof(r));
		CHECK_EQ(wx(GET_FREQ, &r), 0);
		CHECK(r.u.freq.mantissa == 2412 + up && r.u.freq.exponent == 6);
		CHECK_EQ(wx_point(PRIV_GET_TABLE, table, 8, 0, &r), 0);
		CHECK_EQ(table[1], commits + up);
	}
}

static void private_requests(void)
{
	struct iwreq_ r;
	struct iw_priv_args_ args[16];
	/* Room for fewer than the five: refused, nothing copied. */
	memset(args, 0, sizeof(args));
	CHECK_EQ(wx_point(GET_PRIVATE, args, 0, 0, &r), -E2BIG);
	CHECK_EQ(wx_point(GET_PRIVATE, args, 4, 0, &r), -E2BIG);
	CHECK_EQ(args[0].cmd, 0);
	CHECK_EQ(wx_point(GET_PRIVATE, args, 5, 0, &r), 0);
	CHECK_EQ(r.u.data.length, 5);
	CHECK_EQ(wx_point(GET_PRIVATE, args, 16, 0, &r), 0);
	/* A get that may ask for more than its maximum: a buffer of the
	 * caller's size, only what the driver filled copied back. */
	CHECK_EQ(wx_point(GET_PRIVATE, args, 65535, 0, &r), 0);
	CHECK_EQ(r.u.data.length, 5);
	CHECK_EQ(r.u.data.length, 5);
	CHECK(args[0].cmd == PRIV_SET_GAIN && strcmp(args[0].name, "set_gain") == 0);
	CHECK(args[4].cmd == PRIV_GET_TABLE && strcmp(args[4].name, "get_table") == 0);

	/* One fixed int travels in the request itself. */
	memset(&r, 0, sizeof(r));
	r.u.word = 17;
	CHECK_EQ(wx(PRIV_SET_GAIN, &r), 0);
	memset(&r, 0, sizeof(r));
	CHECK_EQ(wx(PRIV_GET_GAIN, &r), 0);
	CHECK_EQ(r.u.word, 17);
	/* Eight fixed ints come through the pointer: the gain, commits, mode
	 * and the two name lengths. */
	int32_t table[8] = {0};
	CHECK_EQ(wx_point(PRIV_GET_TABLE, table, 0, 0, &r), 0);
	CHECK(table[0] == 17 && table[2] == 3 && table[3] == 32 && table[4] == 9);
	CHECK_EQ(wx_point(PRIV_GET_TABLE, NULL, 8, 0, &r), -EFAULT);
	/* Text of at most 64 characters. */
	char note[80] = "a note kept by the radio";
	CHECK_EQ(wx_point(PRIV_SET_NOTE, note, 24, 0, &r), 0);
	CHECK_EQ(wx_point(PRIV_SET_NOTE, note, 65, 0, &r), -E2BIG);
	CHECK_EQ(wx_point(PRIV_SET_NOTE, NULL, 4, 0, &r), -EFAULT);
	char back[80];
	memset(back, 0, sizeof(back));
	CHECK_EQ(wx_point(PRIV_GET_NOTE, back, 64, 0, &r), 0);
	CHECK_EQ(r.u.data.length, 24);
	CHECK(strcmp(back, "a note kept by the radio") == 0);
	/* A get learns the length the driver filled in. */
	memset(back, 0, sizeof(back));
	CHECK_EQ(wx_point(PRIV_GET_NOTE, back, 64, 0, &r), 0);
	CHECK_EQ(r.u.data.length, 24);
}

static char proc_text[4096];

/* Reads /proc/net/wireless into proc_text: the device's line, or "" when
 * it has none. */
static const char *proc_line(void)
{
	char *text = proc_text;
	int fd = open("/proc/net/wireless", O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof(proc_text) - 1);
	if (fd >= 0)
		close(fd);
	text[n > 0 ? n : 0] = 0;
	char want[24];
	snprintf(want, sizeof(want), "%6s: ", dev_name);
	char *line = strstr(text, want);
	if (!line)
		return "";
	char *end = strchr(line, '\n');
	if (end)
		end[1] = 0;
	return line;
}

static void statistics(void)
{
	/* All three values new, in dBm. */
	CHECK_EQ(debug_write("stats", "1 70 200 150 15 1 2 3 4 5 6"), 0);
	const char *line = proc_line();
	static const char header[] =
		"Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
		" face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
	CHECK(strncmp(proc_text, header, strlen(header)) == 0);
	char want[160];
	snprintf(want, sizeof(want), "%6s: 0001   70.  -56.  -106.       1      2      3      4      5        6\n",
		 dev_name);
	if (strcmp(line, want) != 0)
		printf("line: [%s]\nwant: [%s]\n", line, want);
	CHECK(strcmp(line, want) == 0);
	/* Printed once, the values are no longer new. */
	snprintf(want, sizeof(want), "%6s: 0001   70   -56   -106        1      2      3      4      5        6\n",
		 dev_name);
	CHECK(strcmp(proc_line(), want) == 0);

	/* Through the request: the record, and with flags the new marks go. */
	CHECK_EQ(debug_write("stats", "2 60 50 40 7 0 0 0 0 9 0"), 0);
	struct iw_statistics_ st;
	struct iwreq_ r;
	CHECK_EQ(wx_point(GET_STATS, &st, sizeof(st), 0, &r), 0);
	CHECK_EQ(r.u.data.length, 32);
	CHECK(st.status == 2 && st.qual.qual == 60 && st.qual.updated == 7 && st.misc == 9);
	CHECK_EQ(wx_point(GET_STATS, &st, sizeof(st), 1, &r), 0);
	CHECK_EQ(st.qual.updated, 7);
	CHECK_EQ(wx_point(GET_STATS, &st, sizeof(st), 0, &r), 0);
	CHECK_EQ(st.qual.updated, 0);
	CHECK_EQ(wx_point(GET_STATS, NULL, sizeof(st), 0, &r), -EFAULT);
}

static void spy(int events)
{
	struct iwreq_ r;
	struct sockaddr_ addrs[9];
	memset(addrs, 0, sizeof(addrs));
	for (int i = 0; i < 9; i++) {
		addrs[i].family = 1;
		memcpy(addrs[i].data, "\x02\x00\x00\x00\x73", 5);
		addrs[i].data[5] = (unsigned char)i;
	}
	CHECK_EQ(wx_point(SET_SPY, addrs, 9, 0, &r), -E2BIG); /* eight at most */
	CHECK_EQ(wx_point(SET_SPY, addrs, 2, 0, &r), 0);
	CHECK_EQ(debug_write("signal", "02:00:00:00:73:01 40 60 10"), 0);
	unsigned char back[8 * 20];
	memset(back, 0, sizeof(back));
	CHECK_EQ(wx_point(GET_SPY, back, 8, 0, &r), 0);
	CHECK_EQ(r.u.data.length, 2);
	struct sockaddr_ a1;
	memcpy(&a1, back + 16, sizeof(a1));
	CHECK(a1.family == 1 && memcmp(a1.data, "\x02\x00\x00\x00\x73\x01", 6) == 0);
	struct iw_quality_ q1;
	memcpy(&q1, back + 2 * 16 + 4, sizeof(q1));
	CHECK(q1.qual == 40 && q1.level == 60 && q1.noise == 10 && q1.updated == 7);
	/* Read once, the quality is no longer new. */
	CHECK_EQ(wx_point(GET_SPY, back, 8, 0, &r), 0);
	memcpy(&q1, back + 2 * 16 + 4, sizeof(q1));
	CHECK_EQ(q1.updated, 0);

	/* Thresholds 50 and 80: levels 60, 40, 60, 90 send events at 40 and
	 * at 90 only. */
	struct iw_thrspy_ thr;
	memset(&thr, 0, sizeof(thr));
	thr.low.level = 50;
	thr.high.level = 80;
	CHECK_EQ(wx_point(SET_THRSPY, &thr, 1, 0, &r), 0);
	CHECK_EQ(wx_point(SET_THRSPY, &thr, 2, 0, &r), -E2BIG);
	memset(&thr, 0, sizeof(thr));
	CHECK_EQ(wx_point(GET_THRSPY, &thr, 1, 0, &r), 0);
	CHECK(thr.low.level == 50 && thr.high.level == 80);
	const char *levels[] = {"60", "40", "60", "90"};
	for (int i = 0; i < 4; i++) {
		char text[64];
		snprintf(text, sizeof(text), "02:00:00:00:73:00 1 %s 0", levels[i]);
		CHECK_EQ(debug_write("signal", text), 0);
	}
	/* The two events, in order, each a threshold record of 28 bytes at
	 * the end of the event. */
	const int want[] = {40, 90};
	for (int i = 0; i < 2; i++) {
		unsigned char ev[128];
		int len = next_event(events, GET_THRSPY, ev, sizeof(ev));
		CHECK(len >= 28 + 4);
		if (len < 28 + 4)
			return;
		struct iw_thrspy_ got;
		memcpy(&got, ev + len - 28, sizeof(got));
		CHECK_EQ(got.qual.level, want[i]);
		CHECK(got.low.level == 50 && got.high.level == 80 && got.addr.family == 1);
		CHECK(memcmp(got.addr.data, "\x02\x00\x00\x00\x73\x00", 6) == 0);
	}
}

static void events(int fd)
{
	/* An unknown event and one too long are dropped; the good one after
	 * them is the first to arrive. */
	CHECK_EQ(debug_write("event", "0x8c0a u 01"), 0);
	CHECK_EQ(debug_write("event", "0x8b37 u"), 0);
	char big[2 * 300 + 16] = "0x8c02 p ";
	for (int i = 0; i < 257; i++)
		strcat(big, "41");
	CHECK_EQ(debug_write("event", big), 0);
	CHECK_EQ(debug_write("event", "0x8c02 p 48656c6c6f"), 0);
	unsigned char ev[512];
	int len = next_event(fd, 0x8c02, ev, sizeof(ev));
	CHECK(len > 5);
	if (len <= 5)
		return;
	CHECK(memcmp(ev + len - 5, "Hello", 5) == 0);
	uint16_t ev_len, length;
	memcpy(&ev_len, ev, 2);
	CHECK_EQ(ev_len, len);
	if (sizeof(void *) == 8) {
		/* The 64-bit record: head, 4 zero bytes, length and flags, 4 zero
		 * bytes, then the data. */
		CHECK_EQ(len, 16 + 5);
		memcpy(&length, ev + 8, 2);
		CHECK_EQ(length, 5);
		CHECK(memcmp(ev + 4, "\0\0\0\0", 4) == 0 && memcmp(ev + 12, "\0\0\0\0", 4) == 0);
	} else {
		/* A 32-bit reader gets the 32-bit record: head, length and
		 * flags, then the data. */
		CHECK_EQ(len, 8 + 5);
		memcpy(&length, ev + 4, 2);
		CHECK_EQ(length, 5);
	}

	/* A set that announces itself: the network name. */
	struct iwreq_ r;
	CHECK_EQ(wx_point(SET_ESSID, (char *)"evented", 7, 0, &r), 0);
	len = next_event(fd, SET_ESSID, ev, sizeof(ev));
	CHECK(len > 7 && memcmp(ev + len - 7, "evented", 7) == 0);
	/* An address event carried in the union. */
	CHECK_EQ(debug_write("event", "0x8c00 u 0100 020000007307"), 0);
	len = next_event(fd, 0x8c00, ev, sizeof(ev));
	CHECK_EQ(len, sizeof(void *) == 8 ? 24 : 20);
	if (len >= 20)
		CHECK(memcmp(ev + len - 16, "\x01\x00\x02\x00\x00\x00\x73\x07", 8) == 0);
}

static void refusals(void)
{
	struct iwreq_ r;
	/* No such device; a device without wireless handlers. */
	memset(&r, 0, sizeof(r));
	strcpy(r.name, "nosuchwl0");
	CHECK_ERR(ioctl(sock_fd, GET_NAME, &r), ENODEV);
	memset(&r, 0, sizeof(r));
	strcpy(r.name, "lo");
	CHECK_ERR(ioctl(sock_fd, GET_NAME, &r), EOPNOTSUPP);
	CHECK_ERR(ioctl(sock_fd, GET_STATS, &r), EFAULT); /* lo: a null pointer first */
	/* A request past the standard table with no handler. */
	memset(&r, 0, sizeof(r));
	CHECK_EQ(wx(0x8b40, &r), -EOPNOTSUPP);

	/* Without CAP_NET_ADMIN: sets and the key gets are refused. */
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		CHECK_OK(drop_effective(CAP_NET_ADMIN_));
		char buf[64];
		CHECK_EQ(wx_point(SET_ESSID, (char *)"x", 1, 0, &r), -EPERM);
		CHECK_EQ(wx_point(GET_KEY, buf, 64, 0, &r), -EPERM);
		CHECK_EQ(wx_point(GET_KEY_EXT, buf, 64, 0, &r), -EPERM);
		memset(&r, 0, sizeof(r));
		CHECK_EQ(wx(PRIV_SET_GAIN, &r), -EPERM);
		CHECK_EQ(wx_point(GET_ESSID, buf, 64, 0, &r), 0);
		memset(&r, 0, sizeof(r));
		CHECK_EQ(wx(GET_NAME, &r), 0);
		_exit(check_failures ? 1 : 0);
	}
	int status;
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	CHECK_OK(unshare(CLONE_NEWNET));
	mkdir("/proc", 0555);
	int proc_mounted = mount("proc", "/proc", "proc", 0, NULL) == 0;
	mkdir("/sys", 0755);
	int sys_mounted = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int debug_mounted = mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0;

	snprintf(dev_name, sizeof(dev_name), "wext%zu", sizeof(void *) * 8);
	snprintf(debug_dir, sizeof(debug_dir), "/sys/kernel/debug/tradio/%s", dev_name);
	CHECK_EQ(make_radio(), 0);
	struct stat sb;
	CHECK(stat(debug_dir, &sb) == 0);
	/* A wireless device has a "wireless" directory in sysfs; others not. */
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s/wireless", dev_name);
	CHECK(stat(path, &sb) == 0 && S_ISDIR(sb.st_mode));
	CHECK(stat("/sys/class/net/lo/wireless", &sb) != 0);
	sock_fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(sock_fd >= 0);
	int ev_fd = event_socket();

	names_and_settings();
	private_requests();
	statistics();
	spy(ev_fd);
	events(ev_fd);
	refusals();

	close(ev_fd);
	close(sock_fd);
	if (debug_mounted)
		umount("/sys/kernel/debug");
	if (sys_mounted)
		umount("/sys");
	if (proc_mounted)
		umount("/proc");
	return check_failures ? 1 : 0;
}
