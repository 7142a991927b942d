/*
 * IPv6 flow labels: a raw socket leases a label and sends with it across
 * the test pair, where the far end's frame log shows it in the header;
 * labels not leased are refused. The share rules: a label shared with any
 * socket is joined, an exclusive one is not, a process-shared one only by
 * its process, a user-shared one only by its user. Bad requests get their
 * errors; /proc/net/ip6_flowlabel lists the leases, with owners numbered
 * as the process that opened it sees them, and a returned label stays
 * listed until its linger has passed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "test_mounts.h"
#include "netns_hold.h"
#include "file_text.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "link_request.h"

enum { SOL_IPV6_ = 41, FLOWLABEL_MGR_ = 32, FLOWINFO_SEND_ = 33, PROTO_ = 253 };
enum { ACTION_GET = 0, ACTION_PUT = 1, ACTION_RENEW = 2 };
enum { SHARE_EXCL = 1, SHARE_PROCESS = 2, SHARE_USER = 3, SHARE_ANY = 255 };
enum { F_CREATE = 1, F_EXCL = 2 };

struct flowlabel_req {
	struct in6_addr dst;
	uint32_t label; /* network order */
	uint8_t action, share;
	uint16_t flags, expires, linger;
	uint32_t pad;
};

static struct netns B;

static int lease(int fd, const char *dst, uint32_t label, int action, int share, int flags, uint32_t *got)
{
	struct flowlabel_req r;
	memset(&r, 0, sizeof(r));
	inet_pton(AF_INET6, dst, &r.dst);
	r.label = htonl(label);
	r.action = (uint8_t)action;
	r.share = (uint8_t)share;
	r.flags = (uint16_t)flags;
	r.linger = 6;
	r.expires = 6;
	int rc = setsockopt(fd, SOL_IPV6_, FLOWLABEL_MGR_, &r, sizeof(r));
	if (got)
		*got = ntohl(r.label);
	return rc;
}

static int get(int fd, const char *dst, uint32_t label, int share, int flags)
{
	return lease(fd, dst, label, ACTION_GET, share, flags, NULL);
}

static int give_back(int fd, uint32_t label) { return lease(fd, "2001:db8:97::2", label, ACTION_PUT, 0, 0, NULL); }

static int raw6(void)
{
	int fd = socket(AF_INET6, SOCK_RAW, PROTO_);
	CHECK(fd >= 0);
	return fd;
}

/* Sends text to the far end with the given flow information. */
static ssize_t send_with(int fd, uint32_t flowinfo, const char *text)
{
	struct sockaddr_in6 to;
	memset(&to, 0, sizeof(to));
	to.sin6_family = AF_INET6;
	to.sin6_flowinfo = htonl(flowinfo);
	inet_pton(AF_INET6, "2001:db8:97::2", &to.sin6_addr);
	return sendto(fd, text, strlen(text), 0, (struct sockaddr *)&to, sizeof(to));
}

/* Whether the far end received a frame whose IPv6 header starts with the
 * word (hex) and which carries the text. */
static int far_end_saw(const char *first_word, const char *text)
{
	static char frames[65536];
	char hex[64];
	size_t n = 0;
	for (const char *p = text; *p; p++)
		n += (size_t)snprintf(hex + n, sizeof(hex) - n, "%02x", (unsigned char)*p);
	char head[64];
	snprintf(head, sizeof(head), "86dd%s", first_word);
	if (slurp(TPAIR_DEBUG "flb/frames", frames, sizeof(frames)) < 0)
		return 0;
	for (char *line = frames; line && *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		if (strstr(line, " rx ") && strstr(line, head) && strstr(line, hex))
			return 1;
		line = end ? end + 1 : NULL;
	}
	return 0;
}

static void expect_far_end_saw(const char *first_word, const char *text)
{
	const struct timespec pause = {0, 20 * 1000 * 1000};
	for (int round = 0; round < 1500; round++) {
		if (far_end_saw(first_word, text))
			return;
		nanosleep(&pause, NULL);
	}
	printf("the far end never saw %s with %s\n", text, first_word);
	check_failures++;
}

static int listed(const char *needle)
{
	static char text[8192];
	if (slurp("/proc/net/ip6_flowlabel", text, sizeof(text)) < 0)
		return -1;
	return strstr(text, needle) != NULL;
}

/* Joins the label with the share mode in a child process, on a socket
 * made before the child takes uid (when not -1): 0 or the errno. */
static int join_in_child(uint32_t label, int share, int uid)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = socket(AF_INET6, SOCK_RAW, PROTO_);
		if (fd < 0)
			_exit(100);
		if (uid >= 0 && setresuid((uid_t)uid, (uid_t)uid, (uid_t)uid) != 0)
			_exit(101);
		_exit(get(fd, "2001:db8:97::2", label, share, 0) == 0 ? 0 : errno);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Reads all of an open listing from its start. */
static ssize_t read_listing(int fd, char *buf, size_t size)
{
	if (lseek(fd, 0, SEEK_SET) != 0)
		return -1;
	size_t got = 0;
	ssize_t n;
	while (got + 1 < size && (n = read(fd, buf + got, size - 1 - got)) > 0)
		got += (size_t)n;
	buf[got] = 0;
	return (ssize_t)got;
}

/* The owner of a process-shared label is shown as the process that opened
 * the listing numbers it: the listing opened here shows this process's
 * number even when read from a new process-identifier namespace, where
 * this process has none; one opened there shows 0. Child exit codes: 0
 * when both were seen. */
static void owner_as_the_opener_sees_it(uint32_t label)
{
	char want[64];
	snprintf(want, sizeof(want), "%05X 2 %-6d ", label, (int)getpid());
	int fd = open("/proc/net/ip6_flowlabel", O_RDONLY);
	CHECK(fd >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWPID) != 0)
			_exit(100);
		pid_t inner = fork();
		if (inner == 0) {
			static char text[8192];
			if (read_listing(fd, text, sizeof(text)) < 0 || !strstr(text, want))
				_exit(101);
			char none[64];
			snprintf(none, sizeof(none), "%05X 2 0      ", label);
			int own = open("/proc/net/ip6_flowlabel", O_RDONLY);
			if (own < 0 || read_listing(own, text, sizeof(text)) < 0 || !strstr(text, none))
				_exit(102);
			_exit(0);
		}
		int status = -1;
		if (inner < 0 || waitpid(inner, &status, 0) != inner)
			_exit(103);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 104);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	static char text[8192];
	CHECK(read_listing(fd, text, sizeof(text)) > 0);
	CHECK(strstr(text, want) != NULL);
	close(fd);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	tpair_debug_mount();
	int home = open("/proc/self/ns/net", O_RDONLY);
	CHECK(home >= 0);
	CHECK_OK(netns_make(&B));
	CHECK_EQ(add_pair("fla", "flb"), 0);
	CHECK_EQ(move_link("flb", B.fd), 0);
	CHECK_EQ(bb("ip link set lo up"), 0);
	ipv6_end_up("fla", "2001:db8:97::1");
	netns_enter(B.fd);
	ipv6_end_up("flb", "2001:db8:97::2");
	netns_enter(home);
	/* The far end answers neighbour solicitations itself; wait until the
	 * router side can reach it by sending once without a label. */
	int s = raw6();

	/* Bad requests. */
	struct flowlabel_req r;
	memset(&r, 0, sizeof(r));
	CHECK_ERR(setsockopt(s, SOL_IPV6_, FLOWLABEL_MGR_, &r, 16), EINVAL);
	r.action = 9;
	CHECK_ERR(setsockopt(s, SOL_IPV6_, FLOWLABEL_MGR_, &r, sizeof(r)), EINVAL);
	CHECK_ERR(get(s, "2001:db8:97::2", 0x100000, SHARE_ANY, F_CREATE), EINVAL);
	CHECK_ERR(get(s, "::", 0x12345, SHARE_ANY, F_CREATE), EINVAL);
	CHECK_ERR(get(s, "::ffff:10.0.0.1", 0x12345, SHARE_ANY, F_CREATE), EINVAL);
	CHECK_ERR(get(s, "2001:db8:97::2", 0x12345, 0, F_CREATE), EINVAL);
	CHECK_ERR(get(s, "2001:db8:97::2", 0x12345, 7, F_CREATE), EINVAL);
	CHECK_ERR(get(s, "2001:db8:97::2", 0x12345, SHARE_ANY, 0), ENOENT);
	CHECK_ERR(give_back(s, 0x12345), ESRCH);
	CHECK_ERR(lease(s, "2001:db8:97::2", 0x12345, ACTION_RENEW, SHARE_ANY, 0, NULL), ESRCH);

	/* A lease; the same label again from its holder with EXCL is taken. */
	CHECK_OK(get(s, "2001:db8:97::2", 0x12345, SHARE_ANY, F_CREATE));
	CHECK_ERR(get(s, "2001:db8:97::2", 0x12345, SHARE_ANY, F_CREATE | F_EXCL), EEXIST);
	CHECK(listed("12345 255 0      1      6      ") == 1);
	CHECK_OK(lease(s, "2001:db8:97::2", 0x12345, ACTION_RENEW, SHARE_ANY, 0, NULL));

	/* The system picks a label when asked for 0, and writes it back. */
	uint32_t picked = 0;
	CHECK_OK(lease(s, "2001:db8:97::2", 0, ACTION_GET, SHARE_EXCL, F_CREATE, &picked));
	CHECK(picked != 0 && picked <= 0xfffff);

	/* Share rules. */
	int t = raw6();
	CHECK_OK(get(t, "2001:db8:97::2", 0x12345, SHARE_ANY, 0));
	CHECK(listed("12345 255 0      2      ") == 1);
	CHECK_ERR(get(t, "2001:db8:97::2", picked, SHARE_EXCL, 0), EPERM);
	CHECK_ERR(get(t, "2001:db8:97::2", 0x12345, SHARE_USER, 0), EPERM);
	CHECK_OK(get(s, "2001:db8:97::2", 0x22222, SHARE_PROCESS, F_CREATE));
	CHECK_OK(get(t, "2001:db8:97::2", 0x22222, SHARE_PROCESS, 0));
	CHECK_EQ(join_in_child(0x22222, SHARE_PROCESS, -1), EPERM);
	owner_as_the_opener_sees_it(0x22222);
	CHECK_OK(get(s, "2001:db8:97::2", 0x33333, SHARE_USER, F_CREATE));
	CHECK_EQ(join_in_child(0x33333, SHARE_USER, -1), 0);
	CHECK_EQ(join_in_child(0x33333, SHARE_USER, 4242), EPERM);

	/* Sending: only with a leased label, which the header carries. */
	int on = 1;
	CHECK_OK(setsockopt(s, SOL_IPV6_, FLOWINFO_SEND_, &on, sizeof(on)));
	CHECK_ERR(send_with(s, 0x54321, "unleased"), EINVAL);
	CHECK_EQ(send_with(s, 0x12345, "labelled"), 8);
	expect_far_end_saw("60012345", "labelled");
	CHECK_EQ(send_with(s, 0x0ab12345, "with class"), 10);
	expect_far_end_saw("6ab12345", "with class");

	/* A UDP socket sends with a label it holds, and only with one. */
	int u = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(u >= 0);
	CHECK_OK(get(u, "2001:db8:97::2", 0x12345, SHARE_ANY, 0));
	CHECK_OK(setsockopt(u, SOL_IPV6_, FLOWINFO_SEND_, &on, sizeof(on)));
	struct sockaddr_in6 to;
	memset(&to, 0, sizeof(to));
	to.sin6_family = AF_INET6;
	to.sin6_port = htons(9);
	inet_pton(AF_INET6, "2001:db8:97::2", &to.sin6_addr);
	to.sin6_flowinfo = htonl(0x54321);
	CHECK_ERR(sendto(u, "udp", 3, 0, (struct sockaddr *)&to, sizeof(to)), EINVAL);
	to.sin6_flowinfo = htonl(0x12345);
	CHECK_EQ(sendto(u, "udp labelled", 12, 0, (struct sockaddr *)&to, sizeof(to)), 12);
	expect_far_end_saw("60012345", "udp labelled");
	close(u);

	/* Returned by both holders, the label stays listed, idle, until its
	 * linger (6 s) has passed. */
	CHECK_OK(give_back(s, 0x12345));
	CHECK_ERR(give_back(s, 0x12345), ESRCH);
	CHECK_ERR(send_with(s, 0x12345, "returned"), EINVAL);
	CHECK_OK(give_back(t, 0x12345));
	CHECK(listed("12345 255 0      0      6      ") == 1);
	const struct timespec pause = {0, 100 * 1000 * 1000};
	for (int round = 0; round < 600 && listed("12345 ") == 1; round++)
		nanosleep(&pause, NULL);
	CHECK(listed("12345 ") == 0);

	/* Closing returns the rest: no socket holds a label any more. */
	close(t);
	close(s);
	CHECK(listed(" 1      6      ") == 0 && listed(" 2      6      ") == 0);
	netns_drop(&B);
	close(home);
	return check_result();
}
