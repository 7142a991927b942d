/*
 * Links through routing netlink: busybox `ip link` showing and changing lo
 * and a test pair, the dummy module (created by kind, loaded on demand
 * through its "rtnl-link-dummy" alias, emptied by rmmod, numdummies=0),
 * and a table of hostile requests sent on a raw netlink socket; the test
 * pair's debugfs files (frames injected, logged and counted).
 *
 * The netlink records are written out here: the host's kernel headers are
 * no reference for this system's.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "check.h"
#include "file_text.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

#define MODDIR "/lib/modules/0.1.0/kernel/"
#define MODPROBE_LOG "/tmp/modprobe.log"

/* ---- running busybox ---- */


/* Lines of the module loader's log naming `word`. */
static int modprobe_requests(const char *word)
{
	static char log[16384];
	int fd = open(MODPROBE_LOG, O_RDONLY);
	if (fd < 0)
		return 0;
	long n = read(fd, log, sizeof(log) - 1);
	close(fd);
	log[n > 0 ? n : 0] = '\0';
	int count = 0;
	for (const char *p = log; (p = strstr(p, word)); p += strlen(word))
		count++;
	return count;
}

/* ---- raw netlink ---- */


static void msg_init(struct msg *m, int type, int flags, int index, int ifilen)
{
	struct ifinfomsg_ *ifm = msg_start(m, type, flags, ifilen);
	ifm->index = index;
}

static void msg_kind(struct msg *m, const char *kind)
{
	msg_begin(m, IFLA_LINKINFO_);
	msg_str(m, IFLA_INFO_KIND_, kind);
	msg_end(m);
}

/* Sends and returns the acknowledgement's error (0 or a negative errno). */
static int nl_request(int fd, struct msg *m)
{
	return msg_request(fd, m);
}

static void hostile_requests(void)
{
	int fd = nl_socket();
	struct msg m;
	char name16[17];
	memset(name16, 'n', 16);
	name16[16] = '\0';
	uint32_t v;

	/* A payload shorter than an ifinfomsg. */
	msg_init(&m, RTM_SETLINK_, 0, 1, 8);
	CHECK_EQ(nl_request(fd, &m), -EINVAL);

	/* Types beyond the last are refused before any lookup. */
	msg_init(&m, 88, 0, 1, 16);
	CHECK_EQ(nl_request(fd, &m), -EOPNOTSUPP);

	msg_init(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, 0, 16);
	msg_str(&m, IFLA_IFNAME_, name16);
	msg_kind(&m, "tpair");
	CHECK_EQ(nl_request(fd, &m), -ERANGE);

	/* The starting MTU and the queue counts are checked before the
	 * device is made, and so is the target namespace of a new link. */
	static const struct {
		int type, err;
		uint32_t value;
	} refused_new[] = {
		{IFLA_MTU_, EINVAL, 9000},
		{IFLA_NUM_TX_QUEUES_, EINVAL, 0},
		{IFLA_NET_NS_PID_, ESRCH, 999999}, /* no such process */
		{IFLA_NET_NS_FD_, EINVAL, 0},	    /* standard input: a file, not a namespace */
	};
	for (size_t i = 0; i < sizeof(refused_new) / sizeof(refused_new[0]); i++) {
		msg_init(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, 0, 16);
		msg_str(&m, IFLA_IFNAME_, "bad0");
		v = refused_new[i].value;
		msg_attr(&m, refused_new[i].type, &v, 4);
		msg_kind(&m, "tpair");
		CHECK_EQ(nl_request(fd, &m), -refused_new[i].err);
	}
	CHECK(!link_exists("bad0"));

	/* An unknown kind asks the loader once, then is unsupported. */
	int before = modprobe_requests("rtnl-link-nokind");
	msg_init(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, 0, 16);
	msg_str(&m, IFLA_IFNAME_, "bad0");
	msg_kind(&m, "nokind");
	CHECK_EQ(nl_request(fd, &m), -EOPNOTSUPP);
	CHECK_EQ(modprobe_requests("rtnl-link-nokind"), before + 1);
	/* A kind that is no module name never reaches the loader. */
	msg_init(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, 0, 16);
	msg_str(&m, IFLA_IFNAME_, "bad0");
	msg_kind(&m, "-x/y");
	CHECK_EQ(nl_request(fd, &m), -EOPNOTSUPP);
	CHECK_EQ(modprobe_requests("-x/y"), 0);

	/* Deleting a device without a link type. */
	msg_init(&m, RTM_DELLINK_, 0, 1, 16);
	CHECK_EQ(nl_request(fd, &m), -EOPNOTSUPP);

	/* A second dump while the first is unread. */
	msg_init(&m, RTM_GETLINK_, NLM_F_DUMP_, 0, 16);
	m.nlh.flags &= (uint16_t)~NLM_F_ACK_;
	CHECK_EQ(send(fd, m.buf, m.nlh.len, 0), (long)m.nlh.len);
	CHECK_EQ(send(fd, m.buf, m.nlh.len, 0), (long)m.nlh.len);
	int busy = 0;
	for (int i = 0; i < 8 && !busy; i++) {
		static unsigned char reply[32768];
		long n = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
		for (long off = 0; n > 0 && off + 16 <= n;) {
			struct nlmsghdr_ *h = (struct nlmsghdr_ *)(reply + off);
			if (h->type == NLMSG_ERROR_ && *(int *)(h + 1) == -EBUSY)
				busy = 1;
			off += (h->len + 3) & ~3U;
		}
	}
	CHECK(busy);
	close(fd);

	/* An unprivileged sender may read but not change. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		int ufd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
		struct msg um;
		msg_init(&um, RTM_SETLINK_, 0, 1, 16);
		int set = nl_request(ufd, &um);
		msg_init(&um, RTM_GETLINK_, 0, 1, 16);
		int get = nl_request(ufd, &um);
		_exit(set == -EPERM && get == 0 ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* ---- ip link on lo and a test pair ---- */

/* The index `ip link show` gives a device, or 0. */
static int link_index(const char *name)
{
	if (bb("ip link show %s", name) != 0)
		return 0;
	return atoi(out);
}

/* A set-link request for the named device: flags under `change`, and one
 * attribute when `type` is non-zero. */
static int set_link(const char *name, unsigned int flags, unsigned int change, int type, const void *data,
		    int len)
{
	int fd = nl_socket();
	struct msg m;
	msg_init(&m, RTM_SETLINK_, 0, link_index(name), 16);
	struct ifinfomsg_ *ifm = (struct ifinfomsg_ *)(m.buf + 16);
	ifm->flags = flags;
	ifm->change = change;
	if (type)
		msg_attr(&m, type, data, len);
	int err = nl_request(fd, &m);
	close(fd);
	return err;
}

static int set_u32(const char *name, int type, uint32_t v)
{
	return set_link(name, 0, 0, type, &v, 4);
}

static const unsigned char ta_addr[6] = {2, 0, 0, 0, 0x0a, 1};
static int set_address(void) { return set_link("ta", 0, 0, IFLA_ADDRESS_, ta_addr, 6); }
static int set_name(void) { return set_link("ta", 0, 0, IFLA_IFNAME_, "tb", 3); }
static int set_qlen(void) { return set_u32("ta", IFLA_TXQLEN_, 50); }
static int set_mtu(void) { return set_u32("tb", IFLA_MTU_, 1400); }
static int set_big_mtu(void) { return set_u32("tb", IFLA_MTU_, 1501); }
static int set_up(void) { return set_link("tb", IFF_UP_, IFF_UP_, 0, NULL, 0); }
static int set_down(void) { return set_link("tb", 0, IFF_UP_, 0, NULL, 0); }
static int lo_down(void) { return set_link("lo", 0, IFF_UP_, 0, NULL, 0); }
static int lo_up(void) { return set_link("lo", IFF_UP_, IFF_UP_, 0, NULL, 0); }
static int lo_qlen(void) { return set_u32("lo", IFLA_TXQLEN_, 7); }
static int lo_mtu(void) { return set_u32("lo", IFLA_MTU_, 16384); }
static int lo_back(void) { return set_u32("lo", IFLA_MTU_, 65536) + set_u32("lo", IFLA_TXQLEN_, 0); }

/* Changes sent as set-link requests, and busybox `ip link` showing their
 * effect (busybox's own `ip link set` goes through device ioctls: see
 * busybox_link_commands). */
static void ip_link_table(void)
{
	struct {
		const char *what;
		int (*change)(void);
		int err;
		const char *show;   /* device shown afterwards */
		const char *expect; /* text its lines must hold */
	} cases[] = {
		{"lo is index 1", NULL, 0, "lo", "1: lo: <LOOPBACK"},
		{"a pair end starts with Ethernet's queue", NULL, 0, "/sys/class/net/ta/tx_queue_len", "1000\n"},
		{"a pair is added", NULL, 0, "ta", "mtu 1500"},
		{"address", set_address, 0, "ta",
		 "link/ether 02:00:00:00:0a:01"},
		{"queue length", set_qlen, 0, "/sys/class/net/ta/tx_queue_len", "50\n"},
		{"name", set_name, 0, "tb", "tb: <BROADCAST,MULTICAST>"},
		{"mtu", set_mtu, 0, "tb", "mtu 1400"},
		{"mtu above Ethernet's", set_big_mtu, -EINVAL, "tb", "mtu 1400"},
		{"up", set_up, 0, "tb", ",UP"},
		{"down", set_down, 0, "tb", "tb: <BROADCAST,MULTICAST>"},
		{"lo down", lo_down, 0, "lo", "lo: <LOOPBACK> mtu"},
		{"lo up", lo_up, 0, "lo", "LOOPBACK,UP"},
		{"lo queue length", lo_qlen, 0, "/sys/class/net/lo/tx_queue_len", "7\n"},
		{"lo mtu", lo_mtu, 0, "lo", "mtu 16384"},
		{"lo back", lo_back, 0, "lo",
		 "mtu 65536"},
	};
	CHECK_EQ(bb("ip link add ta type tpair"), 0);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = cases[i].change ? cases[i].change() : 0;
		if (err != cases[i].err) {
			printf("%s: %d, expected %d\n", cases[i].what, err, cases[i].err);
			check_failures++;
		}
		/* busybox reads the queue length through an ioctl it cannot
		 * make: sysfs shows that one. */
		const char *text = cases[i].show[0] == '/' ? read_text(cases[i].show)
			: bb("ip link show %s", cases[i].show) == 0 ? out : "";
		if (!strstr(text, cases[i].expect)) {
			printf("after %s: no \"%s\" in: %s\n", cases[i].what, cases[i].expect, text);
			check_failures++;
		}
	}
	CHECK(bb("ip link show nosuch0") != 0);
	/* The pair's other end goes with the one deleted. */
	CHECK(link_exists("tpair0"));
	CHECK_EQ(bb("ip link del tb"), 0);
	CHECK(!link_exists("tb"));
	CHECK(!link_exists("tpair0"));
	/* Every link is listed by a dump, lo first. */
	CHECK_EQ(bb("ip link"), 0);
	CHECK(strncmp(out, "1: lo:", 6) == 0);
}

/* busybox's own commands, which change links through device ioctls on an
 * Internet socket: `ip link set` and `ifconfig`, each followed by what
 * `ip link show`, `ifconfig` or sysfs then shows. (`ip link set address`
 * is left out: busybox opens a packet socket for it, which this system
 * does not have.) */
static void busybox_link_commands(void)
{
	struct {
		const char *cmd;
		int status;       /* busybox's exit status */
		const char *show; /* command or sysfs file read afterwards */
		const char *expect;
	} cases[] = {
		{"ip link add ua type tpair", 0, "ip link show ua", "ua: <BROADCAST,MULTICAST>"},
		{"ip link set ua up", 0, "ip link show ua", ",UP"},
		{"ip link set ua mtu 1400", 0, "ip link show ua", "mtu 1400"},
		{"ip link set ua mtu 1501", 1, "ip link show ua", "mtu 1400"},
		{"ip link set ua qlen 77", 0, "/sys/class/net/ua/tx_queue_len", "77\n"},
		{"ip link set ua down", 0, "ip link show ua", "ua: <BROADCAST,MULTICAST> mtu"},
		{"ip link set ua name ub", 0, "ip link show ub", "ub: <BROADCAST,MULTICAST>"},
		{"ip link set nosuch0 up", 1, "ip link show ub", "mtu 1400"},
		{"ifconfig ub up", 0, "ifconfig ub", "UP"},
		{"ifconfig ub mtu 1300", 0, "ifconfig ub", "MTU:1300"},
		/* An Ethernet device takes a new address only while down. */
		{"ifconfig ub hw ether 02:00:00:00:0b:02", 1, "ifconfig ub", "UP BROADCAST RUNNING"},
		{"ifconfig ub txqueuelen 66", 0, "/sys/class/net/ub/tx_queue_len", "66\n"},
		{"ifconfig ub down", 0, "ip link show ub", "ub: <BROADCAST,MULTICAST> mtu"},
		{"ifconfig ub hw ether 02:00:00:00:0b:02", 0, "ifconfig ub", "HWaddr 02:00:00:00:0B:02"},
		{"ifconfig lo", 0, "ifconfig lo", "Loopback"},
		{"ifconfig nosuch0 up", 1, "ifconfig", "lo"},
		{"ifconfig -a", 0, "ifconfig -a", "ub"},
		{"ip link del ub", 0, "ip link", "1: lo:"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int exited = bb("%s", cases[i].cmd);
		/* busybox's exit status: 0, or any failure as 1. */
		if ((exited != 0) != (cases[i].status != 0)) {
			printf("%s: exit %d, expected %d: %s\n", cases[i].cmd, exited, cases[i].status, out);
			check_failures++;
		}
		const char *text = cases[i].show[0] == '/' ? read_text(cases[i].show)
			: bb("%s", cases[i].show) == 0 ? out : "";
		if (!strstr(text, cases[i].expect)) {
			printf("after %s: no \"%s\" in: %s\n", cases[i].cmd, cases[i].expect, text);
			check_failures++;
		}
	}
	CHECK(!link_exists("ub"));
}

/* ---- announcements ---- */

struct sockaddr_nl_ {
	unsigned short family, pad;
	uint32_t pid, groups;
};

/* The next link message a listener of the link group gets: its index and
 * flags, or -1 when none comes. */
static int next_link_message(int fd, unsigned int *flags)
{
	static unsigned char buf[8192];
	for (int tries = 0; tries < 64; tries++) {
		long n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 16)
			return -1;
		struct nlmsghdr_ *h = (struct nlmsghdr_ *)buf;
		if (h->type != RTM_NEWLINK_)
			continue;
		struct ifinfomsg_ *ifm = (struct ifinfomsg_ *)(h + 1);
		*flags = ifm->flags;
		return ifm->index;
	}
	return -1;
}

/* What `ip monitor link` listens to: a link coming up and going down is
 * announced to the link group. */
static void link_announcements(void)
{
	CHECK_EQ(bb("ip link add ma type tpair"), 0);
	int index = link_index("ma");
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	struct sockaddr_nl_ sa = {AF_NETLINK_, 0, 0, 1 /* RTNLGRP_LINK */};
	CHECK_OK(bind(fd, (struct sockaddr *)&sa, sizeof(sa)));
	unsigned int flags = 0;
	CHECK_EQ(set_link("ma", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	int got;
	do
		got = next_link_message(fd, &flags);
	while (got != -1 && got != index);
	CHECK_EQ(got, index);
	CHECK(flags & IFF_UP_);
	CHECK_EQ(set_u32("ma", IFLA_MTU_, 1300), 0);
	CHECK_EQ(next_link_message(fd, &flags), index);
	CHECK_EQ(bb("ip link del ma"), 0);
	close(fd);
}

/* ---- the dummy module ---- */

/* One counter of /sys/class/net/`dev`/statistics. */
static long link_stat(const char *dev, const char *name)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s/statistics/%s", dev, name);
	return strtol(read_text(path), NULL, 10);
}

static int dummy_request(const char *name, const void *addr, int addrlen, uint32_t mtu)
{
	int fd = nl_socket();
	struct msg m;
	msg_init(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, 0, 16);
	msg_str(&m, IFLA_IFNAME_, name);
	if (addr)
		msg_attr(&m, IFLA_ADDRESS_, addr, addrlen);
	if (mtu)
		msg_attr(&m, IFLA_MTU_, &mtu, 4);
	msg_kind(&m, "dummy");
	int err = nl_request(fd, &m);
	close(fd);
	return err;
}

static int module_loaded(const char *name)
{
	static char mods[8192];
	int fd = open("/proc/modules", O_RDONLY);
	if (fd < 0)
		return 0;
	long n = read(fd, mods, sizeof(mods) - 1);
	close(fd);
	mods[n > 0 ? n : 0] = '\0';
	char word[64];
	snprintf(word, sizeof(word), "\n%s ", name);
	return strncmp(mods, word + 1, strlen(word + 1)) == 0 || strstr(mods, word) != NULL;
}

static void dummy_module(void)
{
	CHECK(!module_loaded("dummy"));
	/* Not loaded: the kind's alias loads it, which also makes dummy0. */
	int before = modprobe_requests("rtnl-link-dummy");
	CHECK_EQ(bb("ip link add d1 type dummy"), 0);
	CHECK_EQ(modprobe_requests("rtnl-link-dummy"), before + 1);
	CHECK(module_loaded("dummy"));
	CHECK(link_exists("d1"));
	CHECK(link_exists("dummy0"));
	CHECK_EQ(bb("ip link show d1"), 0);
	CHECK(strstr(out, "NOARP") != NULL && strstr(out, "qlen") == NULL);

	/* Addresses a dummy refuses. */
	const unsigned char addr5[5] = {2, 0, 0, 0, 1};
	const unsigned char mcast[6] = {1, 0, 0x5e, 0, 0, 1};
	const unsigned char good[6] = {2, 0, 0, 0, 0, 0xd2};
	CHECK_EQ(dummy_request("d2", addr5, 5, 0), -EINVAL);
	CHECK_EQ(dummy_request("d2", mcast, 6, 0), -EADDRNOTAVAIL);
	CHECK(!link_exists("d2"));
	CHECK_EQ(dummy_request("d2", good, 6, 0), 0);
	CHECK_EQ(bb("ip link show d2"), 0);
	CHECK(strstr(out, "02:00:00:00:00:d2") != NULL);
	/* The Ethernet MTU bounds hold for a new dummy too. */
	CHECK_EQ(dummy_request("d3", NULL, 0, 9000), -EINVAL);
	CHECK(!link_exists("d3"));
	CHECK_EQ(dummy_request("d3", NULL, 0, 1280), 0);
	CHECK_EQ(bb("ip link show d3"), 0);
	CHECK(strstr(out, "mtu 1280") != NULL);

	/* It comes up and receives nothing. */
	CHECK_EQ(set_link("d1", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(bb("ip link show d1"), 0);
	CHECK(strstr(out, "NOARP,UP") != NULL);
	CHECK(!strcmp(read_text("/sys/class/net/d1/statistics/rx_packets"), "0\n"));
	CHECK(!strcmp(read_text("/sys/class/net/d1/statistics/rx_bytes"), "0\n"));

	/* A datagram routed out of it is counted as sent and dropped; the
	 * receive side still counts nothing. */
	CHECK_EQ(bb("ip addr add 10.77.0.1/24 dev d1"), 0);
	const long tx_before = link_stat("d1", "tx_packets");
	const long bytes_before = link_stat("d1", "tx_bytes");
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(u >= 0);
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(9)};
	to.sin_addr.s_addr = htonl(0x0a4d0002); /* 10.77.0.2 */
	char payload[100] = {0};
	CHECK_EQ(sendto(u, payload, sizeof(payload), 0, (struct sockaddr *)&to, sizeof(to)), (long)sizeof(payload));
	close(u);
	CHECK(link_stat("d1", "tx_packets") >= tx_before + 1);
	/* Ethernet, IPv4 and UDP headers on top of the payload. */
	CHECK(link_stat("d1", "tx_bytes") >= bytes_before + 14 + 20 + 8 + (long)sizeof(payload));
	CHECK_EQ(link_stat("d1", "rx_packets"), 0);
	CHECK_EQ(link_stat("d1", "rx_bytes"), 0);

	/* Unloading deletes every dummy device. */
	CHECK_EQ(bb("rmmod dummy"), 0);
	CHECK(!module_loaded("dummy"));
	CHECK(!link_exists("d1"));
	CHECK(!link_exists("d2"));
	CHECK(!link_exists("d3"));
	CHECK(!link_exists("dummy0"));

	/* With no devices asked for, the kind is still there. */
	CHECK_EQ(bb("insmod " MODDIR "dummy.ko numdummies=0"), 0);
	CHECK(!link_exists("dummy0"));
	before = modprobe_requests("rtnl-link-dummy");
	CHECK_EQ(bb("ip link add d4 type dummy"), 0);
	CHECK_EQ(modprobe_requests("rtnl-link-dummy"), before);
	CHECK(link_exists("d4"));
	CHECK_EQ(bb("ip link del d4"), 0);
	CHECK_EQ(bb("rmmod dummy"), 0);
}

/* ---- the test pair's debugfs files ---- */

static long rx_packets(const char *end)
{
	char path[96];
	snprintf(path, sizeof(path), "/sys/class/net/%s/statistics/rx_packets", end);
	return strtol(read_text(path), NULL, 10);
}

/* `n` bytes of a frame as hex: broadcast to, a fixed sender, type 0x88b5,
 * then a count of payload bytes. */
static const char *frame_hex(int n, const char *sep)
{
	static char text[3 * 1600 + 2];
	static const unsigned char head[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0,
					       0, 0, 0, 0x01, 0x88, 0xb5};
	size_t at = 0;
	for (int i = 0; i < n; i++)
		at += (size_t)sprintf(text + at, "%s%02x", i ? sep : "", i < 14 ? head[i] : (unsigned char)i);
	strcpy(text + at, "\n");
	return text;
}

static void tpair_debug_files(void)
{
	CHECK_OK(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL));
	CHECK_EQ(bb("ip link add ia type tpair"), 0);
	CHECK(link_exists("tpair0"));
	CHECK(access(TPAIR_DEBUG "tpair0/log", R_OK) == 0);
	CHECK(access(TPAIR_DEBUG "tpair0/inject", W_OK) == 0);
	/* The frames counted are the test's own: no IPv6 on either end, whose
	 * address set-up and listener reports would cross the pair. */
	static const char *const ends[] = {"ia", "tpair0"};
	for (size_t i = 0; i < 2; i++) {
		char conf[96];
		snprintf(conf, sizeof(conf), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", ends[i]);
		int fd = open(conf, O_WRONLY);
		CHECK(fd >= 0);
		CHECK_EQ(write(fd, "1", 1), 1);
		close(fd);
	}
	CHECK_EQ(set_link("ia", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link("tpair0", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);

	static char good[3 * 1600 + 2], spaced[3 * 1600 + 2], longest[3 * 1600 + 2], over[3 * 1600 + 2],
		short_[3 * 1600 + 2];
	strcpy(good, frame_hex(60, ""));
	strcpy(spaced, frame_hex(20, " "));
	strcpy(longest, frame_hex(14 + 1500, ""));
	strcpy(over, frame_hex(14 + 1501, ""));
	strcpy(short_, frame_hex(13, ""));
	struct {
		const char *what, *end, *text;
		int err;
		const char *logged; /* a line the end's log then holds */
	} cases[] = {
		{"a minimal frame", "ia", good, 0, "rx 60 0x88b5 ffffffffffff02000000000188b50e0f\n"},
		{"bytes apart by blanks", "tpair0", spaced, 0, "rx 20 0x88b5 ffffffffffff02000000000188b50e0f\n"},
		{"a frame as long as the MTU allows", "ia", longest, 0, "rx 1514 0x88b5 "},
		{"one byte over the MTU", "ia", over, -EINVAL, NULL},
		{"shorter than a header", "ia", short_, -EINVAL, NULL},
		{"nothing", "ia", "\n", -EINVAL, NULL},
		{"not hex", "ia", "ffffffffffff02000000000188b5zz\n", -EINVAL, NULL},
		{"half a byte", "ia", "ffffffffffff02000000000188b5f\n", -EINVAL, NULL},
		{"a newline inside", "ia", "ffffffffffff0200\n0000000188b5\n", -EINVAL, NULL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long before = rx_packets(cases[i].end);
		int err = tpair_inject(cases[i].end, cases[i].text);
		long after = rx_packets(cases[i].end);
		char log[96];
		snprintf(log, sizeof(log), TPAIR_DEBUG "%s/log", cases[i].end);
		if (err != cases[i].err || after - before != (err ? 0 : 1) ||
		    (cases[i].logged && !strstr(read_text(log), cases[i].logged))) {
			printf("inject %s: %d (expected %d), rx_packets %ld -> %ld, log: %s\n", cases[i].what, err,
			       cases[i].err, before, after, read_text(log));
			check_failures++;
		}
	}
	/* A frame injected on one end is not the other end's. */
	CHECK(strstr(read_text(TPAIR_DEBUG "tpair0/log"), "rx 60 ") == NULL);
	/* The files and the log follow a rename (of an end that is down). */
	CHECK_EQ(set_link("tpair0", 0, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link("tpair0", 0, 0, IFLA_IFNAME_, "ib", 3), 0);
	CHECK(access(TPAIR_DEBUG "tpair0", F_OK) != 0);
	/* The class directory's link follows the rename too. */
	CHECK(access("/sys/class/net/ib/statistics/rx_packets", R_OK) == 0);
	CHECK(access("/sys/class/net/tpair0", F_OK) != 0);
	CHECK(strstr(read_text(TPAIR_DEBUG "ib/log"), "rx 20 0x88b5 ") != NULL);
	CHECK_EQ(tpair_inject("ib", good), 0);

	/* Deleting the pair takes both ends' files. */
	CHECK_EQ(bb("ip link del ia"), 0);
	CHECK(access(TPAIR_DEBUG "ia", F_OK) != 0);
	CHECK(access(TPAIR_DEBUG "ib", F_OK) != 0);
	CHECK(access(TPAIR_DEBUG, F_OK) == 0);
	CHECK_OK(umount("/sys/kernel/debug"));
}

int main(void)
{
	if (access("/bin/busybox", X_OK) != 0) {
		printf("links: no busybox\n");
		return 1;
	}
	/* proc stays for later programs, as theirs do; sysfs goes again. */
	mkdir("/proc", 0555);
	if (access("/proc/self", F_OK) != 0)
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
	mkdir("/sys", 0755);
	CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	ip_link_table();
	busybox_link_commands();
	hostile_requests();
	link_announcements();
	dummy_module();
	tpair_debug_files();
	CHECK_OK(umount("/sys"));
	return check_result();
}
