/*
 * IPsec between two namespaces A and B joined by a test pair, set up
 * through the test key manager's control file in each:
 *
 *   A: ea 10.93.0.1/24 ======== eb 10.93.0.2/24 :B
 *
 * In tunnel mode and then in transport mode, over IPv4 and IPv6, busybox
 * ping, UDP sockets, a TCP connection carrying 24 KiB each way, busybox nc
 * and busybox wget fetching a page from busybox httpd talk across; the
 * pair's frame record shows that every frame that left A carried protocol
 * 50 (ESP). A datagram injected on eb without protection, where B's policy
 * demands it, is dropped (B's UDP error counter shows it) while the
 * protected one that follows arrives. A datagram that finds no
 * association waits for the key manager's answer to the acquire it heard.
 * A socket policy set through the IPsec policy option of either family
 * protects that socket's datagrams only. B's forward policy admits what
 * it forwards for a third namespace only through the tunnel.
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
#include "test_modules.h"
#include "netns_hold.h"
#include "net_counters.h"
#include "file_text.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "inet_util.h"

#define CONTROL "/sys/kernel/debug/xfrm_vtest/control"
#define LOG "/sys/kernel/debug/xfrm_vtest/log"
#define KEY "00112233445566778899aabbccddeeff00112233"

static const unsigned char MAC_EA[6] = {2, 0, 0, 0x93, 0, 1};
static const unsigned char MAC_EB[6] = {2, 0, 0, 0x93, 0, 2};

static struct netns A, B;
static int self_fd;

/* The test pair x/y made here, its ends moved to the namespaces behind
 * xfd and yfd. */
static void pair_between(const char *x, const char *y, int xfd, int yfd)
{
	CHECK_EQ(add_pair(x, y), 0);
	CHECK_EQ(move_link(x, xfd), 0);
	CHECK_EQ(move_link(y, yfd), 0);
}

/* Brings an end of the current namespace up with an IPv4 address. */
static void end_up(const char *name, const char *addr)
{
	CHECK_EQ(set_link(name, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(bb("ip addr add %s dev %s", addr, name), 0);
}

/* One control line in the namespace behind fd. */
static void km(int fd, const char *line)
{
	netns_enter(fd);
	if (put(CONTROL, line) <= 0) {
		printf("control line refused (%d): %s", errno, line);
		check_failures++;
	}
	netns_enter(self_fd);
}

/* The same line in both A and B. */
static void km_both(const char *line)
{
	km(A.fd, line);
	km(B.fd, line);
}

/* One way's association, added in both namespaces, and its policies:
 * out in the sender's, in in the receiver's. extra: more words of the
 * state line (encapsulation), or "". */
struct side {
	const char *family, *src, *dst, *prefix, *selector;
};

static void protect_way(const struct side *w, int from_fd, int to_fd, unsigned spi, int reqid, const char *mode,
			const char *extra)
{
	char line[512];
	const int fds[2] = {from_fd, to_fd};
	for (int i = 0; i < 2; i++) {
		snprintf(line, sizeof(line),
			 "state add family=%s src=%s dst=%s spi=0x%x proto=esp mode=%s reqid=%d auth=" KEY "%s\n",
			 w->family, w->src, w->dst, spi, mode, reqid, extra);
		km(fds[i], line);
	}
	const char *dirs[2] = {"out", "in"};
	for (int i = 0; i < 2; i++) {
		snprintf(line, sizeof(line),
			 "policy add dir=%s family=%s src=%s/%s dst=%s/%s%s tmpl=esp,%s,%s,%s,%d\n", dirs[i], w->family,
			 w->src, w->prefix, w->dst, w->prefix, w->selector, mode, w->src, w->dst, reqid);
		km(fds[i], line);
	}
}

/* Both ways between A and B in `mode`: A to B with SPI 0x1001, B to A
 * with 0x1002. */
static void protect(int v6, const char *mode, const char *extra_ab, const char *extra_ba, const char *selector)
{
	static const struct side v4_ab = {"inet", "10.93.0.1", "10.93.0.2", "32", ""};
	static const struct side v4_ba = {"inet", "10.93.0.2", "10.93.0.1", "32", ""};
	/* IPv6's own neighbour discovery stays outside the policies. */
	static const struct side v6_ab = {"inet6", "fd93::1", "fd93::2", "128", " proto=udp"};
	static const struct side v6_ba = {"inet6", "fd93::2", "fd93::1", "128", " proto=udp"};
	struct side ab = v6 ? v6_ab : v4_ab, ba = v6 ? v6_ba : v4_ba;
	if (selector)
		ab.selector = ba.selector = selector;
	protect_way(&ab, A.fd, B.fd, 0x1001, 1, mode, extra_ab);
	protect_way(&ba, B.fd, A.fd, 0x1002, 2, mode, extra_ba);
}

static void unprotect(void)
{
	const int fds[2] = {A.fd, B.fd};
	for (int i = 0; i < 2; i++) {
		km(fds[i], "policy flush\n");
		km(fds[i], "state flush\n");
	}
}

/* Data frames that A sent (tx on ea) after frame number `after` that
 * were not ESP (IPv4 protocol 50, IPv6 next header 50, or UDP to port
 * 4500 when encapsulated), among those the pair still records; and how
 * many ESP ones it saw. IPv6 neighbour discovery and listener reports
 * (ICMPv6, behind a hop-by-hop header or not) are left out.
 * With esp NULL: the last frame's number. */
static long unprotected_frames(unsigned long after, int *esp)
{
	static char text[65536];
	unsigned long last = 0;
	if (esp)
		*esp = 0;
	if (slurp(TPAIR_DEBUG "ea/frames", text, sizeof(text)) < 0) {
		printf("no frame record\n");
		return -1;
	}
	long others = 0;
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
		char dir[4], proto[8], hex[600];
		unsigned long number, len;
		if (sscanf(line, "%lu %3s %lu %7s %599s", &number, dir, &len, proto, hex) != 5)
			continue;
		last = number;
		if (!esp || number <= after || strcmp(dir, "tx"))
			continue;
		/* After 14 bytes of link header: IPv4's protocol byte is the
		 * 10th, IPv6's next header the 7th; a UDP destination port
		 * follows a 20- or 40-byte header. */
		const char *next, *dport;
		if (!strcmp(proto, "0x0800") && strlen(hex) >= 96) {
			next = hex + 46;
			dport = hex + 72;
		} else if (!strcmp(proto, "0x86dd") && strlen(hex) >= 136) {
			next = hex + 40;
			dport = hex + 112;
			if (!strncmp(next, "3a", 2) || !strncmp(next, "00", 2))
				continue;
		} else {
			continue;
		}
		if (!strncmp(next, "32", 2) || (!strncmp(next, "11", 2) && !strncmp(dport, "1194", 4)))
			(*esp)++;
		else
			others++;
	}
	return esp ? others : (long)last;
}

static int family_of(const char *addr) { return strchr(addr, ':') ? AF_INET6 : AF_INET; }

/* addr:port of either family, as a socket address. */
static socklen_t sockaddr_of(const char *addr, int port, struct sockaddr_storage *ss)
{
	memset(ss, 0, sizeof(*ss));
	if (family_of(addr) == AF_INET6) {
		struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)ss;
		s6->sin6_family = AF_INET6;
		s6->sin6_port = htons((uint16_t)port);
		inet_pton(AF_INET6, addr, &s6->sin6_addr);
		return sizeof(*s6);
	}
	struct sockaddr_in *s4 = (struct sockaddr_in *)ss;
	s4->sin_family = AF_INET;
	s4->sin_port = htons((uint16_t)port);
	inet_pton(AF_INET, addr, &s4->sin_addr);
	return sizeof(*s4);
}

static int udp_socket_in(int fd, const char *addr, int port)
{
	netns_enter(fd);
	int s = socket(family_of(addr), SOCK_DGRAM, 0);
	netns_enter(self_fd);
	struct sockaddr_storage at;
	const socklen_t len = sockaddr_of(addr, port, &at);
	if (s < 0 || bind(s, (struct sockaddr *)&at, len))
		return -1;
	return s;
}

/* A datagram each way between bound sockets at a (in A) and b (in B). */
static void sockets_talk(const char *a, const char *b)
{
	int sa = udp_socket_in(A.fd, a, 6001);
	int sb = udp_socket_in(B.fd, b, 6002);
	CHECK(sa >= 0 && sb >= 0);
	struct sockaddr_storage at_a, at_b;
	const socklen_t la = sockaddr_of(a, 6001, &at_a), lb = sockaddr_of(b, 6002, &at_b);
	char buf[16];
	CHECK_EQ(sendto(sa, "there", 5, 0, (struct sockaddr *)&at_b, lb), 5);
	struct pollfd p = {.fd = sb, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 20000), 1);
	CHECK_EQ(recv(sb, buf, sizeof(buf), MSG_DONTWAIT), 5);
	CHECK(memcmp(buf, "there", 5) == 0);
	CHECK_EQ(sendto(sb, "back", 4, 0, (struct sockaddr *)&at_a, la), 4);
	p.fd = sa;
	CHECK_EQ(poll(&p, 1, 20000), 1);
	CHECK_EQ(recv(sa, buf, sizeof(buf), MSG_DONTWAIT), 4);
	CHECK(memcmp(buf, "back", 4) == 0);
	close(sa);
	close(sb);
}


/* A TCP socket made in the namespace behind fd. */
static int tcp_socket_in(int fd, const char *addr)
{
	netns_enter(fd);
	int s = socket(family_of(addr), SOCK_STREAM, 0);
	netns_enter(self_fd);
	return s;
}

/* A listener at b:port in B, or -1. Each mode's run uses the same ports,
 * and the side that closed first keeps its end in TIME-WAIT: a server
 * reuses its address as servers do. */
static int tcp_listener(const char *b, int port)
{
	int l = tcp_socket_in(B.fd, b);
	CHECK(l >= 0);
	CHECK_OK(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &(int){1}, sizeof(int)));
	struct sockaddr_storage at;
	const socklen_t len = sockaddr_of(b, port, &at);
	if (bind(l, (struct sockaddr *)&at, len) || listen(l, 4)) {
		printf("listener at %s:%d: errno %d\n", b, port, errno);
		check_failures++;
		close(l);
		return -1;
	}
	return l;
}

enum { TCP_BYTES = 24 * 1024 };

static int full(int fd, char *buf, size_t len, int writing)
{
	for (size_t done = 0; done < len;) {
		const long n = writing ? write(fd, buf + done, len - done) : read(fd, buf + done, len - done);
		if (n <= 0)
			return -1;
		done += (size_t)n;
	}
	return 0;
}

static void pattern(char *buf, size_t len, int seed)
{
	for (size_t i = 0; i < len; i++)
		buf[i] = (char)(i * 7 + (size_t)seed);
}

/* A connection from A to b: TCP_BYTES from A, then TCP_BYTES back. A's
 * side runs in a child so that neither side waits on the other's
 * buffers. */
static void tcp_across(const char *a, const char *b)
{
	static char sent[TCP_BYTES], got[TCP_BYTES];
	int l = tcp_listener(b, 7001);
	int c = tcp_socket_in(A.fd, a);
	CHECK(c >= 0);
	if (l < 0 || c < 0)
		return;
	pid_t pid = fork();
	if (pid == 0) {
		struct sockaddr_storage to;
		const socklen_t len = sockaddr_of(b, 7001, &to);
		if (connect(c, (struct sockaddr *)&to, len))
			_exit(10);
		pattern(sent, sizeof(sent), 1);
		if (full(c, sent, sizeof(sent), 1))
			_exit(11);
		pattern(sent, sizeof(sent), 2);
		if (full(c, got, sizeof(got), 0) || memcmp(sent, got, sizeof(got)))
			_exit(12);
		_exit(0);
	}
	close(c);
	int s = accept(l, NULL, NULL);
	CHECK(s >= 0);
	pattern(sent, sizeof(sent), 1);
	CHECK_OK(full(s, got, sizeof(got), 0));
	CHECK(memcmp(sent, got, sizeof(got)) == 0);
	pattern(sent, sizeof(sent), 2);
	CHECK_OK(full(s, sent, sizeof(sent), 1));
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	close(s);
	close(l);
}

/* busybox nc in A sends a line to a listener in B and prints the answer
 * it gets before B closes. */
static void nc_across(const char *b)
{
	int l = tcp_listener(b, 7002);
	if (l < 0)
		return;
	int in[2], got[2];
	CHECK_OK(pipe(in));
	CHECK_OK(pipe(got));
	CHECK_EQ(write(in[1], "over nc\n", 8), 8);
	close(in[1]);
	netns_enter(A.fd);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(got[1], 1);
		dup2(got[1], 2);
		execl("/bin/busybox", "nc", b, "7002", (char *)NULL);
		_exit(127);
	}
	netns_enter(self_fd);
	close(in[0]);
	close(got[1]);
	int s = accept(l, NULL, NULL);
	CHECK(s >= 0);
	char line[16] = {0};
	CHECK_OK(full(s, line, 8, 0));
	CHECK(memcmp(line, "over nc\n", 8) == 0);
	CHECK_EQ(write(s, "and back\n", 9), 9);
	close(s);
	close(l);
	char answer[64] = {0};
	size_t have = 0;
	long n;
	while (have < sizeof(answer) - 1 && (n = read(got[0], answer + have, sizeof(answer) - 1 - have)) > 0)
		have += (size_t)n;
	close(got[0]);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(strcmp(answer, "and back\n"), 0);
	if (strcmp(answer, "and back\n"))
		printf("busybox nc said (%d):\n%s", status, answer);
}

#define WWW "/tmp/xfrm_www"
#define PAGE "through the tunnel\n"

/* busybox wget in A fetches a page from busybox httpd in B: httpd serves
 * the one connection the listener in B accepts (inetd mode). */
static void wget_across(const char *b)
{
	mkdir(WWW, 0755);
	int page = open(WWW "/page", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(page >= 0);
	CHECK_EQ(write(page, PAGE, strlen(PAGE)), (ssize_t)strlen(PAGE));
	close(page);
	int l = tcp_listener(b, 8080);
	if (l < 0)
		return;
	pid_t pid = fork();
	if (pid == 0) {
		int conn = accept(l, NULL, NULL);
		if (conn < 0)
			_exit(20);
		dup2(conn, 0);
		dup2(conn, 1);
		execl("/bin/busybox", "httpd", "-i", "-h", WWW, (char *)NULL);
		_exit(127);
	}
	close(l);
	char url[96];
	snprintf(url, sizeof(url), family_of(b) == AF_INET6 ? "http://[%s]:8080/page" : "http://%s:8080/page", b);
	netns_enter(A.fd);
	const int status = bb("wget -q -O - %s", url);
	netns_enter(self_fd);
	CHECK_EQ(status, 0);
	if (status || strcmp(out, PAGE))
		printf("busybox wget said (%d):\n%s", status, out);
	CHECK(strcmp(out, PAGE) == 0);
	int served = -1;
	CHECK_EQ(waitpid(pid, &served, 0), pid);
}

static void ping_across(void)
{
	netns_enter(A.fd);
	int status = bb("ping -c 2 -W 10 10.93.0.2");
	netns_enter(self_fd);
	CHECK_EQ(status, 0);
	if (status)
		printf("busybox ping said:\n%s", out);
}

/* A plain UDP datagram from A's address to B's port, as hex text for eb's
 * inject file. */
static const char *plain_frame(int dport)
{
	static char text[256];
	uint8_t ip[32] = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 17};
	inet_pton(AF_INET, "10.93.0.1", ip + 12);
	inet_pton(AF_INET, "10.93.0.2", ip + 16);
	uint16_t c = checksum(ip, 20);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	ip[20] = 0x17;
	ip[21] = 0x70; /* source port 6000 */
	ip[22] = (uint8_t)(dport >> 8);
	ip[23] = (uint8_t)dport;
	ip[25] = 12; /* length; no checksum */
	memcpy(ip + 28, "bare", 4);
	int n = 0;
	const unsigned char *macs[2] = {MAC_EB, MAC_EA};
	for (int m = 0; m < 2; m++)
		for (int i = 0; i < 6; i++)
			n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", macs[m][i]);
	n += snprintf(text + n, sizeof(text) - (size_t)n, "0800");
	for (int i = 0; i < 32; i++)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", ip[i]);
	snprintf(text + n, sizeof(text) - (size_t)n, "\n");
	return text;
}

static long udp_in_errors_of_b(void)
{
	netns_enter(B.fd);
	long v = counter("/proc/net/snmp", "Udp", "InErrors");
	netns_enter(self_fd);
	return v;
}

/* Policy demands protection: the bare datagram is dropped, the protected
 * one after it arrives. */
static void unprotected_is_dropped(void)
{
	int sb = udp_socket_in(B.fd, "10.93.0.2", 6004);
	int sa = udp_socket_in(A.fd, "10.93.0.1", 6005);
	CHECK(sb >= 0 && sa >= 0);
	long errors = udp_in_errors_of_b();
	CHECK_OK(tpair_inject("eb", plain_frame(6004)));
	long now = errors;
	for (int i = 0; i < 100000 && now < errors + 1; i++) {
		now = udp_in_errors_of_b();
		sched_yield();
	}
	CHECK_EQ(now, errors + 1);
	struct sockaddr_in at_b = {.sin_family = AF_INET, .sin_port = htons(6004)};
	inet_pton(AF_INET, "10.93.0.2", &at_b.sin_addr);
	CHECK_EQ(sendto(sa, "safe", 4, 0, (struct sockaddr *)&at_b, sizeof(at_b)), 4);
	struct pollfd p = {.fd = sb, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 20000), 1);
	char buf[8];
	CHECK_EQ(recv(sb, buf, sizeof(buf), MSG_DONTWAIT), 4);
	CHECK(memcmp(buf, "safe", 4) == 0);
	close(sa);
	close(sb);
}

static void run_in_mode(const char *mode)
{
	const unsigned long mark = (unsigned long)unprotected_frames(0, NULL);
	protect(0, mode, "", "", NULL);
	ping_across();
	sockets_talk("10.93.0.1", "10.93.0.2");
	tcp_across("10.93.0.1", "10.93.0.2");
	nc_across("10.93.0.2");
	wget_across("10.93.0.2");
	int esp = 0;
	CHECK_EQ(unprotected_frames(mark, &esp), 0);
	CHECK(esp > 0);
	unprotected_is_dropped();
	unprotect();
}

static void run_over_ipv6(const char *mode)
{
	unsigned long mark = (unsigned long)unprotected_frames(0, NULL);
	protect(1, mode, "", "", NULL);
	sockets_talk("fd93::1", "fd93::2");
	int esp = 0;
	CHECK_EQ(unprotected_frames(mark, &esp), 0);
	CHECK(esp > 0);
	unprotect();

	mark = (unsigned long)unprotected_frames(0, NULL);
	protect(1, mode, "", "", " proto=tcp");
	tcp_across("fd93::1", "fd93::2");
	nc_across("fd93::2");
	wget_across("fd93::2");
	CHECK_EQ(unprotected_frames(mark, &esp), 0);
	CHECK(esp > 0);
	unprotect();
}


/* A per-socket policy (the key manager's text form) sends one UDP
 * socket's datagrams through an association of reqid 5 while another
 * socket of A, with no policy of its own, still talks in the clear. */
static void socket_policy(const char *a, const char *b)
{
	const int v6 = family_of(a) == AF_INET6;
	const char *family = v6 ? "inet6" : "inet";
	const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP, option = v6 ? 35 : 17; /* the XFRM_POLICY options */
	char line[256];
	snprintf(line, sizeof(line),
		 "state add family=%s src=%s dst=%s spi=0x1005 proto=esp mode=transport reqid=5 auth=" KEY "\n", family,
		 a, b);
	km_both(line);
	km(A.fd, "sockpolicy text\n");
	int own = udp_socket_in(A.fd, a, 6021), clear = udp_socket_in(A.fd, a, 6022), sb = udp_socket_in(B.fd, b, 6023);
	CHECK(own >= 0 && clear >= 0 && sb >= 0);
	static char blob[4097];
	CHECK_ERR(setsockopt(own, level, option, blob, 0), EMSGSIZE);
	CHECK_ERR(setsockopt(own, level, option, blob, sizeof(blob)), EMSGSIZE);
	snprintf(line, sizeof(line), "dir=out family=%s src=%s/%d dst=%s/%d tmpl=esp,transport,,,5", family, a,
		 v6 ? 128 : 32, b, v6 ? 128 : 32);
	CHECK_OK(setsockopt(own, level, option, line, strlen(line)));

	struct sockaddr_storage to;
	const socklen_t len = sockaddr_of(b, 6023, &to);
	const int socks[2] = {own, clear};
	for (int i = 0; i < 2; i++) {
		const unsigned long mark = (unsigned long)unprotected_frames(0, NULL);
		CHECK_EQ(sendto(socks[i], "policy", 6, 0, (struct sockaddr *)&to, len), 6);
		struct pollfd p = {.fd = sb, .events = POLLIN};
		CHECK_EQ(poll(&p, 1, 20000), 1);
		char buf[8];
		CHECK_EQ(recv(sb, buf, sizeof(buf), MSG_DONTWAIT), 6);
		int esp = 0;
		const long others = unprotected_frames(mark, &esp);
		if (i == 0) {
			CHECK_EQ(others, 0);
			CHECK(esp > 0);
		} else {
			CHECK(others > 0);
			CHECK_EQ(esp, 0);
		}
	}
	km(A.fd, "sockpolicy none\n");
	close(own);
	close(clear);
	close(sb);
	unprotect();
}

/* With larval drop off in A, a datagram that finds no association waits
 * in its policy's hold queue while the key manager hears the acquire; the
 * states added in answer release it, protected. */
static void acquire_answered(void)
{
	const char *drop = "/proc/sys/net/core/xfrm_larval_drop";
	netns_enter(A.fd);
	CHECK(put(drop, "0\n") > 0);
	netns_enter(self_fd);
	km(A.fd, "policy add dir=out family=inet src=10.93.0.1/32 dst=10.93.0.2/32 proto=udp "
		 "tmpl=esp,tunnel,10.93.0.1,10.93.0.2,31\n");
	/* What a tunnel brings in needs a policy that admits it. */
	km(B.fd, "policy add dir=in family=inet src=10.93.0.1/32 dst=10.93.0.2/32 proto=udp "
		 "tmpl=esp,tunnel,10.93.0.1,10.93.0.2,31\n");
	int sa = udp_socket_in(A.fd, "10.93.0.1", 6031), sb = udp_socket_in(B.fd, "10.93.0.2", 6032);
	CHECK(sa >= 0 && sb >= 0);
	const unsigned long mark = (unsigned long)unprotected_frames(0, NULL);
	struct sockaddr_storage to;
	const socklen_t len = sockaddr_of("10.93.0.2", 6032, &to);
	CHECK_EQ(sendto(sa, "held", 4, 0, (struct sockaddr *)&to, len), 4);
	/* The lookup asked at once, and the datagram waits. */
	CHECK(strstr(read_text(LOG), "src=10.93.0.1 dst=10.93.0.2 proto=50 mode=1 reqid=31") != NULL);
	char buf[8];
	CHECK_ERR(recv(sb, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	/* The receiver's first: the held datagram may leave as soon as A has
	 * its association. */
	const char *state = "state add family=inet src=10.93.0.1 dst=10.93.0.2 spi=0x1031 proto=esp mode=tunnel "
			    "reqid=31 auth=" KEY "\n";
	km(B.fd, state);
	km(A.fd, state);
	struct pollfd p = {.fd = sb, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 20000), 1);
	CHECK_EQ(recv(sb, buf, sizeof(buf), MSG_DONTWAIT), 4);
	CHECK(memcmp(buf, "held", 4) == 0);
	int esp = 0;
	CHECK_EQ(unprotected_frames(mark, &esp), 0);
	CHECK(esp > 0);
	netns_enter(A.fd);
	CHECK(put(drop, "1\n") > 0);
	netns_enter(self_fd);
	close(sa);
	close(sb);
	unprotect();
}

/* B forwards for a third namespace C behind a second pair:
 *
 *   A: ea 10.93.0.1 ==== eb 10.93.0.2 :B: fb 10.93.1.1 ==== fc 10.93.1.2 :C
 *
 * B's forward policy demands that what A sends to C come through the
 * tunnel from A: a bare datagram is dropped, and the protected one sent
 * after it is the first and only one to reach C. */
static void forward_policy(void)
{
	struct netns C;
	CHECK_OK(netns_make(&C));
	pair_between("fb", "fc", B.fd, C.fd);
	netns_enter(B.fd);
	end_up("fb", "10.93.1.1/24");
	CHECK(put("/proc/sys/net/ipv4/ip_forward", "1\n") > 0);
	netns_enter(C.fd);
	end_up("fc", "10.93.1.2/24");
	CHECK_EQ(bb("ip route add 10.93.0.0/24 via 10.93.1.1"), 0);
	netns_enter(A.fd);
	CHECK_EQ(bb("ip route add 10.93.1.0/24 via 10.93.0.2"), 0);
	netns_enter(self_fd);

	km_both("state add family=inet src=10.93.0.1 dst=10.93.0.2 spi=0x1041 proto=esp mode=tunnel reqid=41 "
		"auth=" KEY "\n");
	km(B.fd, "policy add dir=fwd family=inet src=10.93.0.1/32 dst=10.93.1.0/24 proto=udp "
		 "tmpl=esp,tunnel,10.93.0.1,10.93.0.2,41\n");
	int sa = udp_socket_in(A.fd, "10.93.0.1", 6041), sc = udp_socket_in(C.fd, "10.93.1.2", 6042);
	CHECK(sa >= 0 && sc >= 0);
	struct sockaddr_storage to;
	const socklen_t len = sockaddr_of("10.93.1.2", 6042, &to);
	CHECK_EQ(sendto(sa, "bare", 4, 0, (struct sockaddr *)&to, len), 4);
	km(A.fd, "policy add dir=out family=inet src=10.93.0.1/32 dst=10.93.1.0/24 proto=udp "
		 "tmpl=esp,tunnel,10.93.0.1,10.93.0.2,41\n");
	CHECK_EQ(sendto(sa, "safe", 4, 0, (struct sockaddr *)&to, len), 4);
	struct pollfd p = {.fd = sc, .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 20000), 1);
	char buf[8];
	CHECK_EQ(recv(sc, buf, sizeof(buf), MSG_DONTWAIT), 4);
	CHECK(memcmp(buf, "safe", 4) == 0);
	CHECK_ERR(recv(sc, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	close(sa);
	close(sc);
	unprotect();
	netns_enter(B.fd);
	CHECK_EQ(bb("ip link del fb"), 0);
	netns_enter(A.fd);
	CHECK_EQ(bb("ip route del 10.93.1.0/24"), 0);
	netns_enter(self_fd);
	netns_drop(&C);
}

/* An encapsulation socket on port 4500 in the namespace behind fd. */
static int encap_socket_in(int fd, const char *addr)
{
	int s = udp_socket_in(fd, addr, 4500);
	int type = 2; /* ESP in UDP */
	if (s < 0 || setsockopt(s, IPPROTO_UDP, 100 /* UDP_ENCAP */, &type, sizeof(type)))
		return -1;
	return s;
}

/* ESP in UDP between the encapsulation sockets of A and B: the traffic
 * crosses as UDP to port 4500 only, and the sockets themselves receive
 * nothing of it. */
static void run_in_udp(void)
{
	int ea = encap_socket_in(A.fd, "10.93.0.1");
	int eb = encap_socket_in(B.fd, "10.93.0.2");
	CHECK(ea >= 0 && eb >= 0);
	const unsigned long mark = (unsigned long)unprotected_frames(0, NULL);
	/* Only ICMP is protected: the encapsulating datagrams themselves
	 * pass the sockets' inbound check, which receive makes first. */
	protect(0, "tunnel", " encap=espinudp sport=4500 dport=4500", " encap=espinudp sport=4500 dport=4500",
		" proto=icmp");
	ping_across();
	int esp = 0;
	CHECK_EQ(unprotected_frames(mark, &esp), 0);
	CHECK(esp > 0);
	char buf[8];
	CHECK_ERR(recv(eb, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	unprotect();
	close(ea);
	close(eb);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	self_fd = netns_own_and_two(&A, &B);
	tpair_debug_mount();
	CHECK_EQ(load("xfrm_vkm"), 0);

	pair_between("ea", "eb", A.fd, B.fd);
	netns_enter(A.fd);
	CHECK_EQ(set_link("ea", 0, 0, IFLA_ADDRESS_, MAC_EA, 6), 0);
	end_up("ea", "10.93.0.1/24");
	CHECK(put("/proc/sys/net/ipv6/conf/ea/accept_dad", "0\n") > 0);
	CHECK_EQ(bb("ip -6 addr add fd93::1/64 dev ea"), 0);
	netns_enter(B.fd);
	CHECK_EQ(set_link("eb", 0, 0, IFLA_ADDRESS_, MAC_EB, 6), 0);
	end_up("eb", "10.93.0.2/24");
	CHECK(put("/proc/sys/net/ipv6/conf/eb/accept_dad", "0\n") > 0);
	CHECK_EQ(bb("ip -6 addr add fd93::2/64 dev eb"), 0);
	netns_enter(self_fd);

	/* Unprotected first: the neighbours learn each other. */
	ping_across();

	run_in_mode("tunnel");
	run_in_mode("transport");
	run_over_ipv6("tunnel");
	run_over_ipv6("transport");
	run_in_udp();
	acquire_answered();
	forward_policy();
	socket_policy("10.93.0.1", "10.93.0.2");
	socket_policy("fd93::1", "fd93::2");

	netns_enter(A.fd);
	CHECK_EQ(bb("ip link del ea"), 0);
	netns_enter(self_fd);
	netns_drop(&B);
	netns_drop(&A);
	CHECK_EQ(unload("xfrm_vkm"), 0);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
