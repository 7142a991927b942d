/*
 * Receive time stamps and drop counts of datagram sockets over 127.0.0.1:
 * the control messages SO_TIMESTAMP, SO_TIMESTAMPNS and software
 * SO_TIMESTAMPING add to a received UDP, raw and ping datagram (level,
 * type, length, and a stamp between the real-time clock before the send
 * and after the receive), and to an error-queue read of an IPv4 socket;
 * none without the options; the drop count
 * SO_RXQ_OVFL reports once a small receive buffer has overflowed. Local
 * datagram and netlink sockets report SO_TIMESTAMP's and SO_TIMESTAMPNS's
 * stamps. A packet socket on a test pair whose end gives its frames
 * hardware stamps reports them with SO_TIMESTAMPING's hardware bits.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <stdint.h>
#include <time.h>

#include "check.h"
#include "link_request.h"
#include "tpair_debug.h"
#include "file_text.h"
#include "test_mounts.h"
#include "busybox_run.h"
#include "inet_util.h"

/* Options and control-message types of level SOL_SOCKET. */
enum {
	OPT_TIMESTAMP = 29,
	OPT_TIMESTAMPNS = 35,
	OPT_TIMESTAMPING = 37,
	OPT_RXQ_OVFL = 40,
	TYPE_TIME_USEC = 29,
	TYPE_TIME_NSEC = 35,
	TYPE_TIME_TRIPLE = 37,
	TYPE_QUEUE_DROPS = 40,
};
/* SO_TIMESTAMPING bits: software receive stamps, and report them; report
 * hardware stamps in system time and raw. */
enum {
	STAMPING_RX_SOFTWARE = 1 << 3,
	STAMPING_SOFTWARE = 1 << 4,
	STAMPING_SYS_HARDWARE = 1 << 5,
	STAMPING_RAW_HARDWARE = 1 << 6,
};
/* The level-0 option that queues errors, its control message, and the
 * receive flag that reads them. */
enum { OPT_IP_RECVERR = 11, FLAG_ERRQUEUE = 0x2000 };
enum { ICMP_ECHO_ = 8, ICMP_ECHOREPLY_ = 0, PROTO_EXPERIMENT = 253 };

/* The records of the control messages, as the kernel lays them out. */
struct stamp_pair {
	int64_t sec, frac;
};
_Static_assert(sizeof(struct stamp_pair) == 16, "two 64-bit values");
struct stamp_triple {
	struct stamp_pair ts[3];
};
_Static_assert(sizeof(struct stamp_triple) == 48, "three timespecs");
_Static_assert(sizeof(struct cmsghdr) == 16, "64-bit control header");

static int64_t realtime_ns(void)
{
	struct timespec ts;
	CHECK_OK(clock_gettime(CLOCK_REALTIME, &ts));
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* What one receive gave: the bytes, and the control messages found. */
struct received {
	long len;
	int count;   /* control messages */
	int flags;   /* msg_flags */
	struct {
		int level, type;
		size_t len; /* of the data */
		unsigned char data[48];
	} cm[4];
};

static struct received receive(int fd, void *buf, size_t len, int flags)
{
	struct received r;
	memset(&r, 0, sizeof(r));
	union {
		struct cmsghdr h;
		unsigned char b[512];
	} control;
	memset(&control, 0, sizeof(control));
	struct iovec iov = {buf, len};
	struct msghdr msg = msg_of(NULL, 0, &iov, &control, sizeof(control));
	r.len = recvmsg(fd, &msg, flags);
	r.flags = msg.msg_flags;
	if (r.len < 0)
		return r;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (r.count == 4) {
			printf("more than 4 control messages\n");
			check_failures++;
			break;
		}
		r.cm[r.count].level = c->cmsg_level;
		r.cm[r.count].type = c->cmsg_type;
		r.cm[r.count].len = c->cmsg_len - CMSG_LEN(0);
		size_t n = r.cm[r.count].len < 48 ? r.cm[r.count].len : 48;
		memcpy(r.cm[r.count].data, CMSG_DATA(c), n);
		r.count++;
	}
	return r;
}

/* The one control message of a type, or NULL. */
static const void *find(const struct received *r, int type, size_t *len)
{
	for (int i = 0; i < r->count; i++)
		if (r->cm[i].level == SOL_SOCKET && r->cm[i].type == type) {
			*len = r->cm[i].len;
			return r->cm[i].data;
		}
	return NULL;
}

/* The stamp options in turn, and what each must give. */
struct stamp_case {
	const char *what;
	int option, value;
	int type;        /* the control message expected */
	size_t len;      /* its data length */
	int64_t unit_ns; /* of the fraction: 1000 for microseconds */
};
static const struct stamp_case stamp_cases[] = {
	{"SO_TIMESTAMP", OPT_TIMESTAMP, 1, TYPE_TIME_USEC, 16, 1000},
	{"SO_TIMESTAMPNS", OPT_TIMESTAMPNS, 1, TYPE_TIME_NSEC, 16, 1},
	{"SO_TIMESTAMPING software", OPT_TIMESTAMPING, STAMPING_RX_SOFTWARE | STAMPING_SOFTWARE, TYPE_TIME_TRIPLE, 48,
	 1},
};

/* Checks the stamp of one receive against the clock around it. */
static void check_stamp(const char *sock, const struct stamp_case *c, const struct received *r, int64_t before,
			int64_t after)
{
	size_t len = 0;
	const unsigned char *data = find(r, c->type, &len);
	if (!data || len != c->len || r->count != 1) {
		printf("%s %s: %d control messages, type %d %s, length %zu (expected %zu)\n", sock, c->what, r->count,
		       c->type, data ? "present" : "missing", len, c->len);
		check_failures++;
		return;
	}
	struct stamp_pair p;
	memcpy(&p, data, sizeof(p));
	if (c->type == TYPE_TIME_TRIPLE) {
		/* The software stamp; no hardware stamps on loopback. */
		struct stamp_triple t;
		memcpy(&t, data, sizeof(t));
		CHECK(t.ts[1].sec == 0 && t.ts[1].frac == 0 && t.ts[2].sec == 0 && t.ts[2].frac == 0);
	}
	const int64_t limit = 1000000000 / c->unit_ns;
	CHECK(p.frac >= 0 && p.frac < limit);
	const int64_t stamp = p.sec * 1000000000 + p.frac * c->unit_ns;
	/* The microsecond form cuts the stamp down to its microsecond. */
	const int64_t low = before - before % c->unit_ns;
	if (stamp < low || stamp > after) {
		printf("%s %s: stamp %lld outside [%lld, %lld]\n", sock, c->what, (long long)stamp, (long long)low,
		       (long long)after);
		check_failures++;
	}
}

static int udp_bound(int *port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	limit_receive(fd);
	struct sockaddr_in sin = loopback(0);
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	socklen_t len = sizeof(sin);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&sin, &len));
	*port = ntohs(sin.sin_port);
	return fd;
}

static void send_to_port(int fd, int port, const void *buf, size_t len)
{
	struct sockaddr_in to = loopback(port);
	CHECK_EQ(sendto(fd, buf, len, 0, (struct sockaddr *)&to, sizeof(to)), (long)len);
}

static void udp_stamps(void)
{
	int port;
	int rx = udp_bound(&port);
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(tx >= 0);
	char buf[64];

	/* Without the options a datagram brings no control message. */
	send_to_port(tx, port, "plain", 5);
	struct received r = receive(rx, buf, sizeof(buf), 0);
	CHECK_EQ(r.len, 5);
	CHECK_EQ(r.count, 0);

	for (size_t i = 0; i < sizeof(stamp_cases) / sizeof(stamp_cases[0]); i++) {
		const struct stamp_case *c = &stamp_cases[i];
		int s = udp_bound(&port);
		CHECK_OK(setsockopt(s, SOL_SOCKET, c->option, &c->value, sizeof(c->value)));
		const int64_t before = realtime_ns();
		send_to_port(tx, port, "stamped", 7);
		r = receive(s, buf, sizeof(buf), 0);
		const int64_t after = realtime_ns();
		CHECK_EQ(r.len, 7);
		check_stamp("udp", c, &r, before, after);
		/* A peek and the read after it give the same stamp. */
		send_to_port(tx, port, "twice", 5);
		struct received peeked = receive(s, buf, sizeof(buf), MSG_PEEK);
		r = receive(s, buf, sizeof(buf), 0);
		CHECK_EQ(peeked.count, 1);
		CHECK_EQ(r.count, 1);
		CHECK(memcmp(peeked.cm[0].data, r.cm[0].data, sizeof(r.cm[0].data)) == 0);
		close(s);
	}

	/* Too little room for the control data: it is cut and flagged. */
	int on = 1;
	CHECK_OK(setsockopt(rx, SOL_SOCKET, OPT_TIMESTAMPNS, &on, sizeof(on)));
	unsigned char small[8];
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr msg = msg_of(NULL, 0, &iov, small, sizeof(small));
	/* rx is still bound to the first port. */
	struct sockaddr_in name;
	socklen_t nlen = sizeof(name);
	CHECK_OK(getsockname(rx, (struct sockaddr *)&name, &nlen));
	send_to_port(tx, ntohs(name.sin_port), "short", 5);
	CHECK_EQ(recvmsg(rx, &msg, 0), 5);
	CHECK(msg.msg_flags & MSG_CTRUNC);
	close(rx);
	close(tx);
}

/* An error-queue read of an IPv4 socket carries the returned packet's
 * receive stamp too, ahead of its extended error. */
static void udp_error_queue_stamp(void)
{
	int closed_port;
	int closed = udp_bound(&closed_port);
	close(closed); /* nobody listens there any more */
	int port;
	int s = udp_bound(&port);
	int on = 1;
	CHECK_OK(setsockopt(s, IPPROTO_IP, OPT_IP_RECVERR, &on, sizeof(on)));
	CHECK_OK(setsockopt(s, SOL_SOCKET, OPT_TIMESTAMP, &on, sizeof(on)));
	const int64_t before = realtime_ns();
	send_to_port(s, closed_port, "refused", 7);
	struct pollfd pfd = {s, POLLIN, 0};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	CHECK(pfd.revents & POLLERR);
	char buf[64];
	struct received r = receive(s, buf, sizeof(buf), FLAG_ERRQUEUE);
	const int64_t after = realtime_ns();
	CHECK_EQ(r.len, 7);
	CHECK(r.flags & FLAG_ERRQUEUE);
	CHECK_EQ(r.count, 2);
	CHECK(r.count == 2 && r.cm[1].level == IPPROTO_IP && r.cm[1].type == OPT_IP_RECVERR);
	size_t len = 0;
	const unsigned char *data = find(&r, TYPE_TIME_USEC, &len);
	CHECK(data != NULL);
	CHECK_EQ(len, 16);
	if (data && len == 16) {
		struct stamp_pair p;
		memcpy(&p, data, sizeof(p));
		CHECK(p.frac >= 0 && p.frac < 1000000);
		const int64_t stamp = p.sec * 1000000000 + p.frac * 1000;
		CHECK(stamp >= before - before % 1000 && stamp <= after);
	}
	close(s);
}

/* A receive buffer too small for the burst sent at it: once drops have
 * happened, a later datagram reports their number with SO_RXQ_OVFL. */
static void udp_drop_count(void)
{
	enum { BURST = 40 };
	int port;
	int rx = udp_bound(&port);
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(tx >= 0);
	int on = 1, small = 1;
	CHECK_OK(setsockopt(rx, SOL_SOCKET, OPT_RXQ_OVFL, &on, sizeof(on)));
	CHECK_OK(setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
	static char filler[1000];
	for (int i = 0; i < BURST; i++)
		send_to_port(tx, port, filler, sizeof(filler));

	char buf[sizeof(filler)];
	/* The first datagram queued found nothing dropped before it. */
	struct received r = receive(rx, buf, sizeof(buf), 0);
	CHECK_EQ(r.len, (long)sizeof(filler));
	CHECK_EQ(r.count, 0);

	/* Each round sends a marker and reads one datagram, so the queue
	 * never grows and a read never waits for nothing; the markers reach
	 * the queue once the fillers are read, and carry the drops. */
	uint32_t drops = 0;
	int rounds = 0;
	while (!drops && rounds++ < 2 * BURST) {
		send_to_port(tx, port, "m", 1);
		r = receive(rx, buf, sizeof(buf), 0);
		CHECK(r.len > 0);
		if (r.len <= 0)
			break;
		size_t len = 0;
		const void *data = find(&r, TYPE_QUEUE_DROPS, &len);
		if (data) {
			CHECK_EQ(len, sizeof(uint32_t));
			memcpy(&drops, data, sizeof(drops));
		}
	}
	if (drops == 0 || drops > 2 * BURST) {
		printf("udp drop count %u after a burst of %d at a small buffer\n", drops, BURST);
		check_failures++;
	}
	/* The option off: drops go unreported. */
	int off = 0;
	CHECK_OK(setsockopt(rx, SOL_SOCKET, OPT_RXQ_OVFL, &off, sizeof(off)));
	do {
		r = receive(rx, buf, sizeof(buf), MSG_DONTWAIT);
	} while (r.len > 0);
	send_to_port(tx, port, "n", 1);
	r = receive(rx, buf, sizeof(buf), 0);
	CHECK_EQ(r.len, 1);
	CHECK_EQ(r.count, 0);
	close(rx);
	close(tx);
}

/* A raw socket of an unassigned protocol receives its own datagram. */
static void raw_stamps(void)
{
	for (size_t i = 0; i < sizeof(stamp_cases) / sizeof(stamp_cases[0]); i++) {
		const struct stamp_case *c = &stamp_cases[i];
		int fd = socket(AF_INET, SOCK_RAW, PROTO_EXPERIMENT);
		CHECK(fd >= 0);
		if (fd < 0)
			return;
		limit_receive(fd);
		CHECK_OK(setsockopt(fd, SOL_SOCKET, c->option, &c->value, sizeof(c->value)));
		struct sockaddr_in to = loopback(0);
		const int64_t before = realtime_ns();
		CHECK_EQ(sendto(fd, "raw", 3, 0, (struct sockaddr *)&to, sizeof(to)), 3);
		char buf[128];
		struct received r = receive(fd, buf, sizeof(buf), 0);
		const int64_t after = realtime_ns();
		CHECK_EQ(r.len, 20 + 3); /* with the IPv4 header */
		check_stamp("raw", c, &r, before, after);
		close(fd);
	}
}

/* An echo request through a ping socket; the reply is stamped. */
static void ping_stamps(void)
{
	static const char *const range = "/proc/sys/net/ipv4/ping_group_range";
	char saved[64] = "";
	int rfd = open(range, O_RDONLY);
	CHECK(rfd >= 0);
	if (rfd < 0)
		return;
	long n = read(rfd, saved, sizeof(saved) - 1);
	close(rfd);
	CHECK(n > 0);
	CHECK_OK(write_text(range, "0 0"));
	for (size_t i = 0; i < sizeof(stamp_cases) / sizeof(stamp_cases[0]); i++) {
		const struct stamp_case *c = &stamp_cases[i];
		int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
		CHECK(fd >= 0);
		if (fd < 0)
			break;
		limit_receive(fd);
		CHECK_OK(setsockopt(fd, SOL_SOCKET, c->option, &c->value, sizeof(c->value)));
		uint8_t echo[16];
		icmp_message(echo, sizeof(echo), ICMP_ECHO_, 0, 0, (uint16_t)(i + 1));
		struct sockaddr_in to = loopback(0);
		const int64_t before = realtime_ns();
		CHECK_EQ(sendto(fd, echo, sizeof(echo), 0, (struct sockaddr *)&to, sizeof(to)), (long)sizeof(echo));
		uint8_t reply[64];
		struct received r = receive(fd, reply, sizeof(reply), 0);
		const int64_t after = realtime_ns();
		CHECK_EQ(r.len, (long)sizeof(echo));
		CHECK_EQ(reply[0], ICMP_ECHOREPLY_);
		check_stamp("ping", c, &r, before, after);
		close(fd);
	}
	if (n > 0) {
		saved[n] = '\0';
		CHECK_OK(write_text(range, saved));
	}
}

/* Local datagrams: the stamp is the time of the read, only for the
 * SO_TIMESTAMP forms; software SO_TIMESTAMPING alone reports nothing. */
static void unix_stamps(void)
{
	for (size_t i = 0; i < sizeof(stamp_cases) / sizeof(stamp_cases[0]); i++) {
		const struct stamp_case *c = &stamp_cases[i];
		int sv[2];
		CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
		limit_receive(sv[1]);
		CHECK_OK(setsockopt(sv[1], SOL_SOCKET, c->option, &c->value, sizeof(c->value)));
		const int64_t before = realtime_ns();
		CHECK_EQ(send(sv[0], "local", 5, 0), 5);
		char buf[16];
		struct received r = receive(sv[1], buf, sizeof(buf), 0);
		const int64_t after = realtime_ns();
		CHECK_EQ(r.len, 5);
		if (c->type == TYPE_TIME_TRIPLE)
			CHECK_EQ(r.count, 0);
		else
			check_stamp("unix", c, &r, before, after);
		close(sv[0]);
		close(sv[1]);
	}
}

/* Netlink: a message to the socket's own port id; the stamp is the time of
 * the read, as for local sockets. */
static void netlink_stamps(void)
{
	for (size_t i = 0; i < sizeof(stamp_cases) / sizeof(stamp_cases[0]); i++) {
		const struct stamp_case *c = &stamp_cases[i];
		int fd = socket(AF_NETLINK_, SOCK_RAW, 2 /* user sockets */);
		CHECK(fd >= 0);
		if (fd < 0)
			return;
		struct sockaddr_nl_ {
			uint16_t family, pad;
			uint32_t pid, groups;
		} me = {AF_NETLINK_, 0, 0, 0};
		CHECK_OK(bind(fd, (struct sockaddr *)&me, sizeof(me)));
		socklen_t len = sizeof(me);
		CHECK_OK(getsockname(fd, (struct sockaddr *)&me, &len));
		CHECK_OK(setsockopt(fd, SOL_SOCKET, c->option, &c->value, sizeof(c->value)));
		unsigned char m[16] = {16, 0, 0, 0, 0x20, 0}; /* an empty message of type 32 */
		const int64_t before = realtime_ns();
		CHECK_EQ(sendto(fd, m, sizeof(m), 0, (struct sockaddr *)&me, sizeof(me)), (ssize_t)sizeof(m));
		char buf[64];
		struct received r = receive(fd, buf, sizeof(buf), 0);
		const int64_t after = realtime_ns();
		CHECK_EQ(r.len, 16);
		if (c->type == TYPE_TIME_TRIPLE)
			CHECK_EQ(r.count, 0);
		else
			check_stamp("netlink", c, &r, before, after);
		close(fd);
	}
}

/* A packet socket on the end "rxtsb" of a test pair, whose frames carry
 * the hardware stamps the end was told to give. */
static void packet_hardware_stamps(void)
{
	enum { AF_PACKET_ = 17, ETHERTYPE_STAMPS = 0x88b6 };
	static const unsigned char mac_a[6] = {0x02, 0, 0, 0, 0x0b, 0x01};
	CHECK_EQ(add_pair("rxtsa", "rxtsb"), 0);
	CHECK_EQ(set_link("rxtsa", 0, 0, IFLA_ADDRESS_, mac_a, 6), 0);
	CHECK_EQ(set_link("rxtsa", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link("rxtsb", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	tpair_debug_mount();
	static const char *const knob = TPAIR_DEBUG "rxtsb/rx_hwtstamp";
	CHECK_ERR(put(knob, "stamp"), EINVAL);
	CHECK_ERR(put(knob, "12 x"), EINVAL);
	CHECK_EQ(put(knob, "1500000000123456789 1400000000000000001\n"), 40);

	struct sockaddr_ll_ {
		uint16_t family, protocol;
		int32_t ifindex;
		uint16_t hatype;
		uint8_t pkttype, halen;
		uint8_t addr[8];
	};
	int rx = socket(AF_PACKET_, SOCK_DGRAM, htons(ETHERTYPE_STAMPS));
	int tx = socket(AF_PACKET_, SOCK_RAW, 0);
	CHECK(rx >= 0 && tx >= 0);
	struct sockaddr_ll_ at = {AF_PACKET_, htons(ETHERTYPE_STAMPS), (int32_t)if_nametoindex("rxtsb"), 0, 0, 0, {0}};
	CHECK_OK(bind(rx, (struct sockaddr *)&at, sizeof(at)));
	const int flags = STAMPING_RX_SOFTWARE | STAMPING_SOFTWARE | STAMPING_SYS_HARDWARE | STAMPING_RAW_HARDWARE;
	CHECK_OK(setsockopt(rx, SOL_SOCKET, OPT_TIMESTAMPING, &flags, sizeof(flags)));

	unsigned char frame[60];
	memset(frame, 0xff, 6);
	memcpy(frame + 6, mac_a, 6);
	frame[12] = ETHERTYPE_STAMPS >> 8;
	frame[13] = ETHERTYPE_STAMPS & 0xff;
	memset(frame + 14, 0x5a, sizeof(frame) - 14);
	struct sockaddr_ll_ to = {AF_PACKET_, 0, (int32_t)if_nametoindex("rxtsa"), 0, 0, 0, {0}};
	const int64_t before = realtime_ns();
	CHECK_EQ(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)sizeof(frame));
	char buf[128];
	struct received r = receive(rx, buf, sizeof(buf), 0);
	const int64_t after = realtime_ns();
	CHECK_EQ(r.len, (long)sizeof(frame) - 14);
	size_t len = 0;
	const unsigned char *data = find(&r, TYPE_TIME_TRIPLE, &len);
	CHECK(data && len == 48);
	if (data) {
		struct stamp_triple t;
		memcpy(&t, data, sizeof(t));
		const int64_t soft = t.ts[0].sec * 1000000000 + t.ts[0].frac;
		CHECK(soft >= before && soft <= after);
		CHECK_EQ(t.ts[1].sec, 1400000000);
		CHECK_EQ(t.ts[1].frac, 1);
		CHECK_EQ(t.ts[2].sec, 1500000000);
		CHECK_EQ(t.ts[2].frac, 123456789);
	}

	/* Raw hardware stamps only: the other entries stay zero. */
	const int raw_only = STAMPING_RAW_HARDWARE;
	CHECK_OK(setsockopt(rx, SOL_SOCKET, OPT_TIMESTAMPING, &raw_only, sizeof(raw_only)));
	CHECK_EQ(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)sizeof(frame));
	r = receive(rx, buf, sizeof(buf), 0);
	data = find(&r, TYPE_TIME_TRIPLE, &len);
	CHECK(data && len == 48 && r.count == 1);
	if (data) {
		struct stamp_triple t;
		memcpy(&t, data, sizeof(t));
		CHECK(t.ts[0].sec == 0 && t.ts[0].frac == 0 && t.ts[1].sec == 0 && t.ts[1].frac == 0);
		CHECK_EQ(t.ts[2].sec, 1500000000);
	}

	/* Stamps switched off on the end: nothing to report. */
	CHECK_EQ(put(knob, "0 0"), 3);
	CHECK_EQ(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)sizeof(frame));
	r = receive(rx, buf, sizeof(buf), 0);
	CHECK_EQ(r.len, (long)sizeof(frame) - 14);
	CHECK_EQ(r.count, 0);
	close(rx);
	close(tx);
	CHECK_EQ(bb("ip link del rxtsa"), 0);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	CHECK_EQ(bb("ifconfig lo up"), 0);
	udp_stamps();
	udp_error_queue_stamp();
	udp_drop_count();
	raw_stamps();
	ping_stamps();
	unix_stamps();
	netlink_stamps();
	packet_hardware_stamps();
	return check_result();
}
