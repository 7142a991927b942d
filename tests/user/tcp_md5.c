/*
 * TCP MD5 signatures over 127.0.0.1: the key record's errors (short
 * record, wrong family, key above 80 bytes, deleting a missing key), a
 * pair sharing a key that talks both ways, and connections where only
 * one side has a key: the other side drops the signed or unsigned SYN and
 * counts it in /proc/net/netstat.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"
#include "test_mounts.h"
#include "busybox_run.h"
#include "tcp_loopback.h"
#include "tcp_md5_key.h"

static int set_key(int fd, int family, const char *key, int keylen, socklen_t optlen)
{
	const uint32_t lo = htonl(INADDR_LOOPBACK);
	struct md5_record r;
	md5_key_record(&r, family, &lo, key, keylen);
	return setsockopt(fd, IPPROTO_TCP, OPT_MD5_SIGNATURE, &r, optlen);
}

/* A TcpExt counter of /proc/net/netstat. */
static long tcpext(const char *name)
{
	static char buf[16384];
	int fd = open("/proc/net/netstat", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return -1;
	ssize_t n = 0, r;
	while ((r = read(fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	char *names = strstr(buf, "TcpExt:");
	char *values = names ? strstr(names + 1, "TcpExt:") : NULL;
	CHECK(values != NULL);
	if (!values)
		return -1;
	char *np = names + 7, *vp = values + 7;
	while (np < values) {
		while (*np == ' ')
			np++;
		while (*vp == ' ')
			vp++;
		size_t len = strcspn(np, " \n");
		long v = strtol(vp, &vp, 10);
		if (len == strlen(name) && strncmp(np, name, len) == 0)
			return v;
		np += len;
	}
	CHECK(!"counter not found");
	return -1;
}

static void record_errors(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	char key80[81];
	memset(key80, 'k', 80);
	key80[80] = 0;
	CHECK_ERR(set_key(fd, AF_INET, "secret", 6, 215), EINVAL);
	CHECK_ERR(set_key(fd, AF_INET6, "secret", 6, 216), EINVAL);
	CHECK_ERR(set_key(fd, AF_INET, NULL, 81, 216), EINVAL);
	CHECK_ERR(set_key(fd, AF_INET, NULL, 0, 216), ENOENT);
	CHECK_ERR(setsockopt(fd, IPPROTO_TCP, OPT_MD5_SIGNATURE, (void *)8, 216), EFAULT);
	CHECK_OK(set_key(fd, AF_INET, key80, 80, 216));
	/* The same address again replaces the key. */
	CHECK_OK(set_key(fd, AF_INET, "other", 5, 216));
	CHECK_OK(set_key(fd, AF_INET, NULL, 0, 216));
	CHECK_ERR(set_key(fd, AF_INET, NULL, 0, 216), ENOENT);
	close(fd);
}

static void shared_key_talks(void)
{
	int port;
	int lfd = listener(&port);
	CHECK_OK(set_key(lfd, AF_INET, "shared secret", 13, 216));
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK_OK(set_key(c, AF_INET, "shared secret", 13, 216));
	long notfound = tcpext("TCPMD5NotFound"), unexpected = tcpext("TCPMD5Unexpected");
	struct sockaddr_in sin = loopback(port);
	CHECK_OK(connect(c, (struct sockaddr *)&sin, sizeof(sin)));
	int s = accept(lfd, NULL, NULL);
	CHECK(s >= 0);
	char buf[4096];
	for (int round = 0; round < 8; round++) {
		memset(buf, 'a' + round, sizeof(buf));
		CHECK_EQ(write(c, buf, sizeof(buf)), (ssize_t)sizeof(buf));
		size_t got = 0;
		while (got < sizeof(buf)) {
			ssize_t r = read(s, buf, sizeof(buf) - got);
			CHECK(r > 0);
			if (r <= 0)
				break;
			for (ssize_t i = 0; i < r; i++)
				CHECK(buf[i] == 'a' + round);
			got += (size_t)r;
		}
		CHECK_EQ(write(s, "ok", 2), 2);
		CHECK_EQ(read(c, buf, 2), 2);
	}
	CHECK_EQ(tcpext("TCPMD5NotFound"), notfound);
	CHECK_EQ(tcpext("TCPMD5Unexpected"), unexpected);
	/* A key deleted on both sides of a closed pair leaves nothing behind. */
	CHECK_OK(set_key(c, AF_INET, NULL, 0, 216));
	CHECK_ERR(set_key(c, AF_INET, NULL, 0, 216), ENOENT);
	close(c);
	close(s);
	close(lfd);
}

/* Only one side has a key: the listener drops the SYN and counts it. */
static void one_sided(int listener_keyed, const char *counter)
{
	int port;
	int lfd = listener(&port);
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(c >= 0);
	CHECK_OK(set_key(listener_keyed ? lfd : c, AF_INET, "one side", 8, 216));
	long before = tcpext(counter);
	CHECK_OK(fcntl(c, F_SETFL, O_NONBLOCK));
	struct sockaddr_in sin = loopback(port);
	CHECK_ERR(connect(c, (struct sockaddr *)&sin, sizeof(sin)), EINPROGRESS);
	/* Wait for the drop to be counted, not for a time. */
	while (tcpext(counter) == before) {
		struct pollfd p = {c, POLLOUT, 0};
		int r = poll(&p, 1, 50);
		CHECK(r == 0); /* the connection never completes */
		if (r != 0)
			break;
	}
	CHECK(tcpext(counter) > before);
	CHECK_OK(fcntl(lfd, F_SETFL, O_NONBLOCK));
	CHECK_ERR(accept(lfd, NULL, NULL), EAGAIN);
	close(c);
	close(lfd);
}

int main(void)
{
	CHECK_EQ(bb("ip link set lo up"), 0);
	test_mount_kept("/proc", 0755, "proc");
	record_errors();
	shared_key_talks();
	one_sided(1, "TCPMD5NotFound");
	one_sided(0, "TCPMD5Unexpected");
	return check_failures ? 1 : 0;
}
