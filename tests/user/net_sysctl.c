/*
 * Network settings per namespace, seen from user space: a task reads and
 * writes its own namespace's files under /proc/sys/net, while a file
 * opened earlier keeps acting on the namespace it was opened in; the
 * global tables are shown in the initial namespace only, and a namespace
 * owned by another user namespace shows only what its owner may tune; a
 * device's conf/ and neigh/ directories follow it across renames and
 * moves; and, with those settings, a UDP datagram sent with a loose source route
 * crosses a router namespace to B, whose reply with the reversed route
 * comes back to A; martian sources are logged only by the namespace that
 * asked for it.
 *
 *   A: ax 10.93.1.2/24 ---- ra 10.93.1.1/24  R  rb 10.93.2.1/24 ---- bx 10.93.2.2/24 :B
 *
 * Neither A nor B has a route to the other's network: only the source
 * route takes a datagram across.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "netns_hold.h"
#include "net_counters.h"
#include "file_text.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "inet_util.h"
#include "kernel_log.h"

enum { IPOPT_LSRR_ = 131 };

static int init_fd; /* the initial namespace, where this program runs */

/* ---- settings ---- */

/* The integer in a setting file (the first of several); -errno when it
 * cannot be read. */
static long setting(const char *path)
{
	char text[64];
	ssize_t n = slurp(path, text, sizeof(text));
	if (n < 0)
		return -errno;
	return strtol(text, NULL, 10);
}

static int set_setting(const char *path, long value)
{
	char text[32];
	snprintf(text, sizeof(text), "%ld\n", value);
	ssize_t n = put(path, text);
	return n == (ssize_t)strlen(text) ? 0 : -errno;
}

/* Reads through an already open file, from the start. */
static long setting_of(int fd)
{
	char text[64];
	ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
	if (n < 0)
		return -errno;
	text[n] = '\0';
	return strtol(text, NULL, 10);
}

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

/* ---- the cases ---- */

#define NET "/proc/sys/net/"

/* Each namespace has its own value behind the same file: a new one starts
 * from its own default (-1: a copy of the initial namespace's value), a
 * write there leaves the initial namespace's alone, and a file opened in
 * the initial namespace keeps showing the initial namespace's value. */
static void settings_are_per_namespace(void)
{
	static const struct {
		const char *path;
		long fresh; /* in a new namespace; -1: the initial namespace's */
		long written;
	} cases[] = {
		{NET "ipv4/conf/all/log_martians", -1, 1},
		{NET "ipv4/conf/default/accept_source_route", -1, 0},
		{NET "ipv4/conf/lo/log_martians", -1, 1},
		{NET "ipv4/ip_forward", -1, 1},
		{NET "core/somaxconn", 128, 77},
		{NET "unix/max_dgram_qlen", 10, 33},
		{NET "ipv4/icmp_echo_ignore_all", 0, 1},
		{NET "ipv4/ipfrag_time", 30, 45},
	};
	struct netns x;
	CHECK_OK(netns_make(&x));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *path = cases[i].path;
		long initial = setting(path);
		CHECK(initial >= 0);
		int opened = open(path, O_RDWR | O_CLOEXEC);
		CHECK(opened >= 0);
		netns_enter(x.fd);
		long fresh = setting(path);
		long want = cases[i].fresh < 0 ? initial : cases[i].fresh;
		if (fresh != want) {
			printf("%s: %ld in a new namespace, %ld wanted\n", path, fresh, want);
			check_failures++;
		}
		CHECK_OK(set_setting(path, cases[i].written));
		CHECK_EQ(setting(path), cases[i].written);
		/* Opened in the initial namespace: its value still. */
		CHECK_EQ(setting_of(opened), initial);
		netns_enter(init_fd);
		if (setting(path) != initial) {
			printf("%s: a write in another namespace changed the initial one's to %ld\n", path,
			       setting(path));
			check_failures++;
		}
		close(opened);
	}

	/* The global tables are the initial namespace's only. */
	static const char *const global[] = {NET "core/netdev_budget", NET "ipv4/tcp_timestamps",
					     NET "ipv4/route/gc_timeout", NET "ipv4/neigh/default/gc_thresh1"};
	for (size_t i = 0; i < sizeof(global) / sizeof(global[0]); i++) {
		CHECK(exists(global[i]));
		netns_enter(x.fd);
		if (exists(global[i])) {
			printf("%s is shown in a new namespace\n", global[i]);
			check_failures++;
		}
		netns_enter(init_fd);
	}
	netns_drop(&x);
}

/* The busy-poll times are global settings, off (0) from the start, and a
 * negative time is refused; "busy_read" is the SO_BUSY_POLL time a new
 * socket starts with, while a socket made earlier keeps its own. */
static void busy_poll_times_start_new_sockets(void)
{
	static const char *const files[] = {NET "core/busy_poll", NET "core/busy_read"};
	struct netns x;
	CHECK_OK(netns_make(&x));
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		CHECK_EQ(setting(files[i]), 0);
		CHECK_EQ(set_setting(files[i], -1), -EINVAL);
		CHECK_EQ(setting(files[i]), 0);
		CHECK_EQ(0, set_setting(files[i], 40));
		CHECK_EQ(setting(files[i]), 40);
		CHECK_EQ(0, set_setting(files[i], 0));
		netns_enter(x.fd);
		if (exists(files[i])) {
			printf("%s is shown in a new namespace\n", files[i]);
			check_failures++;
		}
		netns_enter(init_fd);
	}
	netns_drop(&x);

	int earlier = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	CHECK(earlier >= 0);
	CHECK_EQ(0, set_setting(NET "core/busy_read", 75));
	int later = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	CHECK(later >= 0);
	CHECK_EQ(0, set_setting(NET "core/busy_read", 0));
	int usec = -1;
	socklen_t len = sizeof(usec);
	CHECK_OK(getsockopt(later, SOL_SOCKET, SO_BUSY_POLL, &usec, &len));
	CHECK_EQ(usec, 75);
	usec = -1;
	CHECK_OK(getsockopt(earlier, SOL_SOCKET, SO_BUSY_POLL, &usec, &len));
	CHECK_EQ(usec, 0);
	close(later);
	close(earlier);
}

/* A device's directories live in its namespace: made there, moved with
 * it, renamed with it, gone with it. */
static void device_directories_follow_the_device(void)
{
	struct netns x;
	CHECK_OK(netns_make(&x));
	CHECK_EQ(add_pair("nsysa", "nsysb"), 0);
	CHECK(exists(NET "ipv4/conf/nsysa/log_martians"));
	CHECK(exists(NET "ipv4/conf/nsysb/log_martians"));
	CHECK(exists(NET "ipv4/neigh/nsysb/retrans_time"));

	CHECK_EQ(move_link("nsysb", x.fd), 0);
	CHECK(!exists(NET "ipv4/conf/nsysb"));
	CHECK(!exists(NET "ipv4/neigh/nsysb"));
	netns_enter(x.fd);
	CHECK(exists(NET "ipv4/conf/nsysb/log_martians"));
	CHECK(exists(NET "ipv4/neigh/nsysb/retrans_time"));
	CHECK(exists(NET "ipv4/conf/lo/forwarding"));
	CHECK(!exists(NET "ipv4/conf/nsysa"));
	/* Its own value, apart from the other end's. */
	CHECK_OK(set_setting(NET "ipv4/conf/nsysb/log_martians", 1));

	CHECK_EQ(bb("ip link set nsysb name nsysc"), 0);
	CHECK(!exists(NET "ipv4/conf/nsysb"));
	CHECK(exists(NET "ipv4/conf/nsysc/log_martians"));
	CHECK(exists(NET "ipv4/neigh/nsysc/retrans_time"));

	/* The same name in two namespaces: each has its own directory. */
	CHECK_EQ(add_pair("nsysa", "nsysd"), 0);
	CHECK_OK(set_setting(NET "ipv4/conf/nsysa/log_martians", 1));
	netns_enter(init_fd);
	CHECK_EQ(setting(NET "ipv4/conf/nsysa/log_martians"), 0);
	CHECK(!exists(NET "ipv4/conf/nsysc"));
	CHECK(!exists(NET "ipv4/conf/nsysd"));

	CHECK_EQ(bb("ip link del nsysa"), 0);
	CHECK(!exists(NET "ipv4/conf/nsysa"));
	netns_enter(x.fd);
	CHECK(exists(NET "ipv4/conf/nsysa"));
	CHECK(!exists(NET "ipv4/conf/nsysc"));
	CHECK_EQ(bb("ip link del nsysa"), 0);
	CHECK(!exists(NET "ipv4/conf/nsysa"));
	netns_enter(init_fd);
	netns_drop(&x);
}

/* A namespace owned by a user namespace other than the initial one shows
 * no files of the tables an unprivileged owner must not tune (the listen
 * backlog, local datagram queues, reassembly, route flushing, neighbour
 * parameters), but its device settings, writable by its owner. */
static void a_user_namespace_owner_gets_the_safe_files(void)
{
	static const char *const hidden[] = {NET "core/somaxconn", NET "unix/max_dgram_qlen", NET "ipv4/ipfrag_time",
					     NET "ipv4/route/flush", NET "ipv4/neigh/lo/retrans_time"};
	long initial = setting(NET "ipv4/conf/all/log_martians");
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWUSER) || unshare(CLONE_NEWNET))
			_exit(10);
		for (size_t i = 0; i < sizeof(hidden) / sizeof(hidden[0]); i++) {
			if (exists(hidden[i])) {
				printf("%s is shown to a user namespace's network namespace\n", hidden[i]);
				_exit(11);
			}
		}
		if (set_setting(NET "ipv4/conf/all/log_martians", 1) ||
		    setting(NET "ipv4/conf/all/log_martians") != 1)
			_exit(12);
		_exit(0);
	}
	CHECK_CHILD_OK(pid);
	CHECK_EQ(setting(NET "ipv4/conf/all/log_martians"), initial);
}

/* ---- source routes through a router ---- */

static struct netns A, R, B;

/* Brings an end up in the current namespace with an address. */
static void end_up(const char *name, const char *addr)
{
	CHECK_EQ(set_link(name, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(bb("ip addr add %s dev %s", addr, name), 0);
}

/* The value of a /proc/net/snmp counter of the namespace behind fd, read
 * from the initial namespace's side; -1 when absent. */
static long snmp_in(int fd, const char *table, const char *field)
{
	netns_enter(fd);
	long value = counter("/proc/net/snmp", table, field);
	netns_enter(init_fd);
	return value;
}

/* Writes a setting in the namespace behind fd. */
static void set_in(int fd, const char *path, long value)
{
	netns_enter(fd);
	CHECK_OK(set_setting(path, value));
	netns_enter(init_fd);
}

/* A receives B's datagram only with the source route: A has no route to
 * B's network. The route is refused at the router while its "all"
 * setting forbids it (and logged there as asked); allowed, the datagram
 * reaches B with a checksum B accepts (summed over B's address, not the
 * first hop's), and B's reply sent with the options its receipt handed
 * back reaches A by the reversed route. */
static void loose_source_route_and_its_reversal(void)
{
	int sa = netns_socket(A.fd, init_fd, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	int sb = netns_socket(B.fd, init_fd, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in at_b = sin_of("10.93.2.2", 4100);
	CHECK_OK(bind(sb, (struct sockaddr *)&at_b, sizeof(at_b)));
	struct sockaddr_in at_a = sin_of("10.93.1.2", 4101);
	CHECK_OK(bind(sa, (struct sockaddr *)&at_a, sizeof(at_a)));
	int on = 1;
	CHECK_OK(setsockopt(sb, IPPROTO_IP, IP_RETOPTS, &on, sizeof(on)));

	/* Without a source route A cannot reach B. */
	CHECK_ERR(sendto(sa, "none", 4, 0, (struct sockaddr *)&at_b, sizeof(at_b)), ENETUNREACH);

	/* The first hop, the router's near side; the kernel puts B's
	 * address in the slot after it. */
	uint8_t lsrr[8] = {IPOPT_LSRR_, 7, 4, 10, 93, 1, 1, 1 /* end of options */};
	lsrr[7] = 0;
	CHECK_OK(setsockopt(sa, IPPROTO_IP, IP_OPTIONS, lsrr, sizeof(lsrr)));

	/* Refused at the router while its "all" setting forbids it. */
	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);
	set_in(R.fd, NET "ipv4/conf/all/log_martians", 1);
	long received = snmp_in(R.fd, "Ip", "InReceives");
	long forwarded = snmp_in(R.fd, "Ip", "ForwDatagrams");
	CHECK_EQ(sendto(sa, "refused", 7, 0, (struct sockaddr *)&at_b, sizeof(at_b)), 7);
	/* Once the router counts it, it has dealt with it. */
	long now = received;
	for (int i = 0; i < 2000 && now == received; i++) {
		now = snmp_in(R.fd, "Ip", "InReceives");
		if (now == received)
			sched_yield();
	}
	CHECK_EQ(now, received + 1);
	CHECK_EQ(snmp_in(R.fd, "Ip", "ForwDatagrams"), forwarded);
	int said = 0;
	for (int i = 0; i < 2000 && !said; i++) {
		said = kernel_log_count(kmsg, "IPv4: source route option 10.93.1.2 -> 10.93.1.1");
		if (!said)
			sched_yield();
	}
	CHECK_EQ(said, 1);
	set_in(R.fd, NET "ipv4/conf/all/log_martians", 0);
	close(kmsg);
	char none[16];
	CHECK_ERR(recv(sb, none, sizeof(none), MSG_DONTWAIT), EAGAIN);

	set_in(R.fd, NET "ipv4/conf/all/accept_source_route", 1);
	long csum_errors = snmp_in(B.fd, "Udp", "InCsumErrors");
	CHECK_EQ(sendto(sa, "routed", 6, 0, (struct sockaddr *)&at_b, sizeof(at_b)), 6);

	char data[16];
	union {
		char bytes[512];
		struct cmsghdr align;
	} control;
	struct sockaddr_in from;
	struct iovec iov = {.iov_base = data, .iov_len = sizeof(data)};
	struct msghdr mh = {.msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &iov, .msg_iovlen = 1,
			    .msg_control = control.bytes, .msg_controllen = sizeof(control.bytes)};
	struct pollfd p = {.fd = sb, .events = POLLIN};
	int arrived = poll(&p, 1, 20000) == 1;
	CHECK(arrived);
	if (!arrived) {
		printf("B's checksum errors: %ld before, %ld after\n", csum_errors, snmp_in(B.fd, "Udp", "InCsumErrors"));
		close(sa);
		close(sb);
		return;
	}
	CHECK_EQ(recvmsg(sb, &mh, MSG_DONTWAIT), 6);
	CHECK(memcmp(data, "routed", 6) == 0);
	CHECK_EQ(from.sin_addr.s_addr, inet_addr("10.93.1.2"));
	CHECK_EQ(snmp_in(B.fd, "Udp", "InCsumErrors"), csum_errors);
	CHECK_EQ(snmp_in(R.fd, "Ip", "ForwDatagrams"), forwarded + 1);
	struct cmsghdr *reply = find_cmsg(&mh, IP_RETOPTS);
	CHECK(reply != NULL);
	if (!reply) {
		close(sa);
		close(sb);
		return;
	}
	/* The reversed route: the router's far side first. */
	const uint8_t *o = CMSG_DATA(reply);
	CHECK_EQ(o[0], IPOPT_LSRR_);
	CHECK(memcmp(o + 3, (const uint8_t[]){10, 93, 2, 1}, 4) == 0);

	/* B has no route to A's network either: the reply goes back only
	 * by the route it was handed. */
	union {
		char bytes[256];
		struct cmsghdr align;
	} out_control;
	memset(&out_control, 0, sizeof(out_control));
	struct cmsghdr *c = &out_control.align;
	size_t optlen = reply->cmsg_len - CMSG_LEN(0);
	c->cmsg_level = IPPROTO_IP;
	c->cmsg_type = IP_RETOPTS;
	c->cmsg_len = CMSG_LEN(optlen);
	memcpy(CMSG_DATA(c), o, optlen);
	struct iovec back_iov = {.iov_base = "back", .iov_len = 4};
	struct msghdr back = {.msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &back_iov, .msg_iovlen = 1,
			      .msg_control = out_control.bytes, .msg_controllen = CMSG_SPACE(optlen)};
	CHECK_ERR(sendto(sb, "none", 4, 0, (struct sockaddr *)&from, sizeof(from)), ENETUNREACH);
	CHECK_EQ(sendmsg(sb, &back, 0), 4);
	p.fd = sa;
	CHECK_EQ(poll(&p, 1, 20000), 1);
	socklen_t flen = sizeof(from);
	CHECK_EQ(recvfrom(sa, data, sizeof(data), MSG_DONTWAIT, (struct sockaddr *)&from, &flen), 4);
	CHECK(memcmp(data, "back", 4) == 0);
	CHECK_EQ(from.sin_addr.s_addr, inet_addr("10.93.2.2"));
	CHECK_EQ(snmp_in(R.fd, "Ip", "ForwDatagrams"), forwarded + 2);
	set_in(R.fd, NET "ipv4/conf/all/accept_source_route", 0);
	close(sa);
	close(sb);
}

/* ---- martians ---- */

/* A UDP datagram from src to dst for the link address mac, as hex. */
static const char *udp_frame(const unsigned char *mac, const char *src, const char *dst)
{
	uint8_t ip[28];
	memset(ip, 0, sizeof(ip));
	ip[0] = 0x45;
	ip[3] = sizeof(ip);
	ip[8] = 64;
	ip[9] = 17;
	inet_pton(AF_INET, src, ip + 12);
	inet_pton(AF_INET, dst, ip + 16);
	uint16_t c = checksum(ip, 20);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	ip[21] = 9;
	ip[23] = 9;
	ip[25] = 8;
	static char text[2 * 64 + 2];
	int n = 0;
	static const unsigned char sender[6] = {2, 0, 0, 0x93, 9, 9};
	for (int i = 0; i < 6; i++)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", mac[i]);
	for (int i = 0; i < 6; i++)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", sender[i]);
	n += snprintf(text + n, sizeof(text) - (size_t)n, "0800");
	for (size_t i = 0; i < sizeof(ip); i++)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", ip[i]);
	snprintf(text + n, sizeof(text) - (size_t)n, "\n");
	return text;
}

/* The machine's martian-source count: the in_martian_src column of
 * /proc/net/stat/rt_cache summed over the processors (hexadecimal). */
static long martian_sources(void)
{
	static char text[4096];
	if (slurp("/proc/net/stat/rt_cache", text, sizeof(text)) < 0)
		return -1;
	long sum = 0;
	const char *line = strchr(text, '\n');
	while (line && line[1]) {
		line++;
		char *p = (char *)line;
		unsigned long v = 0;
		for (int col = 0; col <= 7; col++)
			v = strtoul(p, &p, 16);
		sum += (long)v;
		line = strchr(line, '\n');
	}
	return sum;
}

/* Two namespaces take a datagram from a loopback source: both count it as
 * a martian, only the one with log_martians on says so. */
static void martians_are_logged_per_namespace(void)
{
	static const unsigned char MAC_LOUD[6] = {2, 0, 0, 0x93, 3, 1};
	static const unsigned char MAC_QUIET[6] = {2, 0, 0, 0x93, 3, 2};
	struct netns loud, quiet;
	CHECK_OK(netns_make(&loud));
	CHECK_OK(netns_make(&quiet));
	add_pair_with_macs("mloud", "mquiet", MAC_LOUD, MAC_QUIET);
	CHECK_EQ(move_link("mloud", loud.fd), 0);
	CHECK_EQ(move_link("mquiet", quiet.fd), 0);
	netns_enter(loud.fd);
	end_up("mloud", "10.93.3.1/24");
	CHECK_OK(set_setting(NET "ipv4/conf/all/log_martians", 1));
	netns_enter(quiet.fd);
	end_up("mquiet", "10.93.3.2/24");
	CHECK_EQ(setting(NET "ipv4/conf/all/log_martians"), 0);
	CHECK_EQ(setting(NET "ipv4/conf/mquiet/log_martians"), 0);
	netns_enter(init_fd);

	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);
	static const struct {
		const char *end;
		const unsigned char *mac;
		const char *dst;
		int logged;
	} cases[] = {
		{"mquiet", MAC_QUIET, "10.93.3.2", 0},
		{"mloud", MAC_LOUD, "10.93.3.1", 1},
		{"mquiet", MAC_QUIET, "10.93.3.2", 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long before = martian_sources();
		netns_enter(cases[i].end[1] == 'l' ? loud.fd : quiet.fd);
		CHECK_OK(tpair_inject(cases[i].end, udp_frame(cases[i].mac, "127.0.0.9", cases[i].dst)));
		netns_enter(init_fd);
		long now = before;
		for (int k = 0; k < 2000 && now == before; k++) {
			now = martian_sources();
			if (now == before)
				sched_yield();
		}
		CHECK(now > before);
		char needle[96];
		snprintf(needle, sizeof(needle), "IPv4: martian source %s from 127.0.0.9, on dev %s", cases[i].dst,
			 cases[i].end);
		/* The count comes before the message: with more processors
		 * than one, wait for a message that is due. */
		int said = kernel_log_count(kmsg, needle);
		for (int k = 0; k < 2000 && said < cases[i].logged; k++) {
			sched_yield();
			said += kernel_log_count(kmsg, needle);
		}
		if (said != cases[i].logged) {
			printf("case %zu: \"%s\" logged %d times\n", i, needle, said);
			check_failures++;
		}
	}
	close(kmsg);
	netns_drop(&quiet);
	netns_drop(&loud);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	tpair_debug_mount();
	init_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	CHECK(init_fd >= 0);

	settings_are_per_namespace();
	busy_poll_times_start_new_sockets();
	device_directories_follow_the_device();
	a_user_namespace_owner_gets_the_safe_files();

	CHECK_OK(netns_make(&A));
	CHECK_OK(netns_make(&R));
	CHECK_OK(netns_make(&B));
	CHECK_EQ(add_pair("ra", "ax"), 0);
	CHECK_EQ(add_pair("rb", "bx"), 0);
	CHECK_EQ(move_link("ra", R.fd), 0);
	CHECK_EQ(move_link("rb", R.fd), 0);
	CHECK_EQ(move_link("ax", A.fd), 0);
	CHECK_EQ(move_link("bx", B.fd), 0);
	netns_enter(R.fd);
	end_up("ra", "10.93.1.1/24");
	end_up("rb", "10.93.2.1/24");
	CHECK_OK(set_setting(NET "ipv4/ip_forward", 1));
	netns_enter(A.fd);
	end_up("ax", "10.93.1.2/24");
	CHECK_OK(set_setting(NET "ipv4/conf/all/accept_source_route", 1));
	netns_enter(B.fd);
	end_up("bx", "10.93.2.2/24");
	CHECK_OK(set_setting(NET "ipv4/conf/all/accept_source_route", 1));
	netns_enter(init_fd);
	/* The initial namespace forbids source routes as before. */
	CHECK_EQ(setting(NET "ipv4/conf/all/accept_source_route"), 0);

	loose_source_route_and_its_reversal();
	martians_are_logged_per_namespace();

	netns_drop(&B);
	netns_drop(&R);
	netns_drop(&A);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
