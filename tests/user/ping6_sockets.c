/*
 * Ping sockets over IPv6 and /proc/net/sockstat6, in a network namespace of
 * the test's own: a user inside the namespace's ping group range echoes
 * ::1 through a ping socket (the identifier is the socket's, the reply
 * comes back with it), one outside the range is refused; the send and
 * bind errors; /proc/net/icmp6; busybox `ping6 ::1`; the in-use counts of
 * sockstat6.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "check.h"
#include "file_text.h"
#include "inet_util.h"
#include "test_mounts.h"

enum { ECHO_REQUEST = 128, ECHO_REPLY = 129 };

static const char *const ping_range_file = "/proc/sys/net/ipv4/ping_group_range";

/* Runs fn in a child with group and user id 1000; its verdict. */
static void as_user(void (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, NULL) || setgid(1000) || setuid(1000))
			_exit(2);
		check_failures = 0; /* the child's own verdict */
		fn();
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

static void refused_outside_the_range(void)
{
	CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6), EACCES);
}

static void echo_as_a_user(void)
{
	int fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	CHECK(fd >= 0);
	limit_receive(fd);
	struct sockaddr_in6 any = sin6_of("::", 7);
	CHECK_OK(bind(fd, (struct sockaddr *)&any, sizeof(any)));

	/* The identifier the user wrote is replaced by the socket's. */
	uint8_t msg[64], reply[128];
	icmp_message_unsummed(msg, (int)sizeof(msg), ECHO_REQUEST, 0, 0x1234, 5);
	struct sockaddr_in6 lo = sin6_of("::1", 0);
	CHECK_EQ(sendto(fd, msg, sizeof(msg), 0, (struct sockaddr *)&lo, sizeof(lo)), (ssize_t)sizeof(msg));
	struct sockaddr_in6 from;
	socklen_t len = sizeof(from);
	CHECK_EQ(recvfrom(fd, reply, sizeof(reply), 0, (struct sockaddr *)&from, &len), (ssize_t)sizeof(msg));
	CHECK_EQ(reply[0], ECHO_REPLY);
	CHECK_EQ(reply[4] << 8 | reply[5], 7);
	CHECK_EQ(reply[6] << 8 | reply[7], 5);
	CHECK(memcmp(reply + 8, msg + 8, sizeof(msg) - 8) == 0);
	CHECK_EQ(len, (socklen_t)sizeof(struct sockaddr_in6));
	CHECK(IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));
	CHECK_EQ(from.sin6_port, 0);

	/* A shorter read truncates. */
	CHECK_EQ(sendto(fd, msg, sizeof(msg), 0, (struct sockaddr *)&lo, sizeof(lo)), (ssize_t)sizeof(msg));
	struct iovec iov = {reply, 16};
	struct msghdr mh;
	memset(&mh, 0, sizeof(mh));
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	CHECK_EQ(recvmsg(fd, &mh, 0), 16);
	CHECK(mh.msg_flags & MSG_TRUNC);

	/* The listing shows the identifier as the local port. */
	static char text[4096];
	CHECK(slurp("/proc/net/icmp6", text, sizeof(text)) > 0);
	CHECK(strstr(text, "00000000000000000000000000000000:0007 00000000000000000000000000000000:0000") != NULL);

	/* Send and bind errors. */
	struct sockaddr_in6 mapped = sin6_of("::ffff:127.0.0.1", 0);
	struct sockaddr_in6 link = sin6_of("fe80::1", 0);
	uint8_t wrong_type[16], wrong_code[16];
	icmp_message_unsummed(wrong_type, (int)sizeof(wrong_type), ECHO_REPLY, 0, 1, 1);
	icmp_message_unsummed(wrong_code, (int)sizeof(wrong_code), ECHO_REQUEST, 1, 1, 1);
	const struct {
		const char *what;
		const void *buf;
		size_t len;
		const void *to;
		socklen_t tolen;
		int err;
	} cases[] = {
		{"an echo reply", wrong_type, sizeof(wrong_type), &lo, sizeof(lo), EINVAL},
		{"code 1", wrong_code, sizeof(wrong_code), &lo, sizeof(lo), EINVAL},
		{"fewer than 8 bytes", msg, 4, &lo, sizeof(lo), EFAULT},
		{"an address of 24 bytes", msg, sizeof(msg), &lo, 24, EINVAL},
		{"a mapped destination", msg, sizeof(msg), &mapped, sizeof(mapped), EINVAL},
		{"link-local without a scope", msg, sizeof(msg), &link, sizeof(link), EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		ssize_t n = sendto(fd, cases[i].buf, cases[i].len, 0, (const struct sockaddr *)cases[i].to,
				   cases[i].tolen);
		if (n != -1 || errno != cases[i].err) {
			printf("ping6 send with %s: %zd errno %d, expected %d\n", cases[i].what, n, errno, cases[i].err);
			check_failures++;
		}
	}
	close(fd);
	fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
	CHECK_ERR(bind(fd, (struct sockaddr *)&link, sizeof(link)), EINVAL);
	struct sockaddr_in6 elsewhere = sin6_of("2001:db8:77::1", 0);
	CHECK_ERR(bind(fd, (struct sockaddr *)&elsewhere, sizeof(elsewhere)), EADDRNOTAVAIL);
	CHECK_ERR(bind(fd, (struct sockaddr *)&mapped, sizeof(mapped)), EINVAL);
	close(fd);
}

/* The in-use counts of this namespace's IPv6 sockets. */
static int sockstat6(const char *line)
{
	static char text[1024];
	if (slurp("/proc/net/sockstat6", text, sizeof(text)) < 0)
		return -1;
	const char *at = strstr(text, line);
	return at ? atoi(at + strlen(line)) : -1;
}

static void sockstat6_counts(void)
{
	static char text[1024];
	CHECK(slurp("/proc/net/sockstat6", text, sizeof(text)) > 0);
	CHECK(strstr(text, "TCP6: inuse ") == text);
	CHECK(strstr(text, "\nFRAG6: inuse 0 memory 0\n") != NULL);
	const int udp_before = sockstat6("UDP6: inuse ");
	const int lite_before = sockstat6("UDPLITE6: inuse ");
	int fds[3];
	for (int i = 0; i < 3; i++) {
		fds[i] = socket(AF_INET6, SOCK_DGRAM, i == 2 ? 136 : 0);
		struct sockaddr_in6 any = sin6_of("::", 0);
		CHECK_OK(bind(fds[i], (struct sockaddr *)&any, sizeof(any)));
	}
	CHECK_EQ(sockstat6("UDP6: inuse "), udp_before + 2);
	CHECK_EQ(sockstat6("UDPLITE6: inuse "), lite_before + 1);
	for (int i = 0; i < 3; i++)
		close(fds[i]);
	CHECK_EQ(sockstat6("UDP6: inuse "), udp_before);
	CHECK_EQ(sockstat6("UDPLITE6: inuse "), lite_before);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	/* The namespace's range starts empty: nobody may. */
	as_user(refused_outside_the_range);
	CHECK_EQ(put(ping_range_file, "1000 1000\n"), 10);
	as_user(echo_as_a_user);
	CHECK_EQ(put(ping_range_file, "1 0\n"), 4);
	CHECK_EQ(bb("ping6 -c 2 ::1"), 0);
	CHECK(strstr(out, "2 packets transmitted, 2 packets received") != NULL);
	sockstat6_counts();
	return check_result();
}
