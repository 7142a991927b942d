/*
 * Terminal ioctls, descriptors passed in control messages, control
 * buffers with bad lengths, time-out options, time stamps, the interface
 * list and the multi-message calls: the records that differ between
 * 64-bit, 32-bit and x32 programs. The same source serves each build, and
 * each prints the same lines: only results and counts, never sizes or
 * addresses.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>

#include "check.h"

#ifndef SIOCGSTAMP
#define SIOCGSTAMP 0x8906
#endif

static void line(const char *what, long long value)
{
	printf("%s %lld\n", what, value);
}

static void terminal(void)
{
	mkdir("/dev/pts", 0755);
	if (mount("devpts", "/dev/pts", "devpts", 0, NULL) && errno != EBUSY)
		CHECK(0);
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	CHECK_OK(grantpt(m));
	CHECK_OK(unlockpt(m));
	int s = open(ptsname(m), O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	struct termios t;
	CHECK_OK(tcgetattr(s, &t));
	cfmakeraw(&t);
	CHECK_OK(cfsetospeed(&t, B9600));
	CHECK_OK(tcsetattr(s, TCSANOW, &t));
	struct termios back;
	CHECK_OK(tcgetattr(s, &back));
	line("termios.ospeed_9600", cfgetospeed(&back) == B9600);
	line("termios.raw", (back.c_lflag & ICANON) == 0);
	struct winsize ws = {.ws_row = 24, .ws_col = 80};
	CHECK_OK(ioctl(m, TIOCSWINSZ, &ws));
	struct winsize got = {0};
	CHECK_OK(ioctl(s, TIOCGWINSZ, &got));
	line("winsize.rows", got.ws_row);
	line("winsize.cols", got.ws_col);
	CHECK_EQ(write(m, "abc", 3), 3);
	/* The bytes reach the slave once it is readable. */
	struct pollfd pfd = {.fd = s, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, -1), 1);
	int queued = -1;
	CHECK_OK(ioctl(s, FIONREAD, &queued));
	line("fionread", queued);
	unsigned int ptn = 0;
	line("tiocgptn", ioctl(m, TIOCGPTN, &ptn) == 0);
	CHECK_ERR(ioctl(s, 0x12345678, 0), ENOTTY);
	close(s);
	close(m);
}

/* Sends count copies of fd with one byte. */
static long send_fds(int sock, int fd, int count)
{
	char byte = 'x';
	struct iovec iov = {&byte, 1};
	union {
		char buf[CMSG_SPACE(sizeof(int) * 3)];
		struct cmsghdr align;
	} control;
	memset(&control, 0, sizeof(control));
	struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf,
			     .msg_controllen = CMSG_SPACE(sizeof(int) * count)};
	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	c->cmsg_len = CMSG_LEN(sizeof(int) * count);
	for (int i = 0; i < count; i++)
		memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof(int));
	return sendmsg(sock, &msg, 0);
}

static void rights(void)
{
	int sv[2], p[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	CHECK_OK(pipe(p));
	line("sendmsg.rights", send_fds(sv[0], p[1], 1));
	char byte;
	struct iovec iov = {&byte, 1};
	union {
		char buf[CMSG_SPACE(sizeof(int) * 3)];
		struct cmsghdr align;
	} control;
	struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf,
			     .msg_controllen = CMSG_SPACE(sizeof(int))};
	line("recvmsg.rights", recvmsg(sv[1], &msg, 0));
	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	CHECK(c != NULL);
	if (c) {
		line("cmsg.type", c->cmsg_type);
		line("cmsg.fds", (long long)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int)));
		int fd;
		memcpy(&fd, CMSG_DATA(c), sizeof(fd));
		CHECK_EQ(write(fd, "via", 3), 3);
		char buf[4] = {0};
		CHECK_EQ(read(p[0], buf, 3), 3);
		printf("passed pipe %s\n", buf);
		close(fd);
	}

	/* Three sent, room for two: two arrive and the rest is cut. */
	line("sendmsg.three", send_fds(sv[0], p[1], 3));
	msg.msg_controllen = CMSG_SPACE(sizeof(int) * 2);
	msg.msg_flags = 0;
	line("recvmsg.three", recvmsg(sv[1], &msg, 0));
	line("recvmsg.ctrunc", (msg.msg_flags & MSG_CTRUNC) != 0);
	c = CMSG_FIRSTHDR(&msg);
	CHECK(c != NULL);
	if (c) {
		line("cmsg.fds_cut", (long long)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int)));
		for (unsigned int i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++) {
			int fd;
			memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(fd));
			close(fd);
		}
	}

	/* Control messages whose lengths lie: shorter than a header, and
	 * running past the buffer. */
	const size_t lens[] = {CMSG_LEN(0) - 1, CMSG_SPACE(sizeof(int)) + 4};
	for (unsigned int i = 0; i < 2; i++) {
		struct msghdr bad = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf,
				     .msg_controllen = CMSG_SPACE(sizeof(int))};
		memset(&control, 0, sizeof(control));
		struct cmsghdr *h = CMSG_FIRSTHDR(&bad);
		h->cmsg_level = SOL_SOCKET;
		h->cmsg_type = SCM_RIGHTS;
		h->cmsg_len = lens[i];
		CHECK_ERR(sendmsg(sv[0], &bad, 0), EINVAL);
	}
	close(p[0]);
	close(p[1]);
	close(sv[0]);
	close(sv[1]);
}

static void options_and_stamps(void)
{
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(u >= 0);
	/* The loopback interface up, as a system brings it up. */
	struct ifreq lo;
	memset(&lo, 0, sizeof(lo));
	strcpy(lo.ifr_name, "lo");
	CHECK_OK(ioctl(u, SIOCGIFFLAGS, &lo));
	lo.ifr_flags |= IFF_UP;
	CHECK_OK(ioctl(u, SIOCSIFFLAGS, &lo));
	struct timeval tv = {2, 500000};
	CHECK_OK(setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
	struct timeval back = {0, 0};
	socklen_t len = sizeof(back);
	CHECK_OK(getsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &back, &len));
	line("rcvtimeo.sec", back.tv_sec);
	line("rcvtimeo.usec_close", back.tv_usec >= 490000 && back.tv_usec <= 510000);
	line("rcvtimeo.len_is_timeval", len == sizeof(back));

	struct timeval stamp;
	CHECK_ERR(ioctl(u, SIOCGSTAMP, &stamp), ENOENT);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	CHECK_OK(bind(u, (struct sockaddr *)&a, sizeof(a)));
	socklen_t alen = sizeof(a);
	CHECK_OK(getsockname(u, (struct sockaddr *)&a, &alen));

	/* Two datagrams out in one call, two in with a time-out. */
	char b1[] = "one", b2[] = "two", r1[8], r2[8];
	struct iovec o[2] = {{b1, 3}, {b2, 3}}, in[2] = {{r1, sizeof(r1)}, {r2, sizeof(r2)}};
	struct mmsghdr out[2] = {{.msg_hdr = {.msg_name = &a, .msg_namelen = sizeof(a), .msg_iov = &o[0], .msg_iovlen = 1}},
				 {.msg_hdr = {.msg_name = &a, .msg_namelen = sizeof(a), .msg_iov = &o[1], .msg_iovlen = 1}}};
	line("sendmmsg", sendmmsg(u, out, 2, 0));
	struct mmsghdr got[2] = {{.msg_hdr = {.msg_iov = &in[0], .msg_iovlen = 1}},
				 {.msg_hdr = {.msg_iov = &in[1], .msg_iovlen = 1}}};
	struct timespec timeout = {5, 0};
	line("recvmmsg", recvmmsg(u, got, 2, 0, &timeout));
	line("recvmmsg.len0", got[0].msg_len);
	line("recvmmsg.len1", got[1].msg_len);
	line("stamp.after_receive", ioctl(u, SIOCGSTAMP, &stamp) == 0 && stamp.tv_sec > 0);
	close(u);
}

static void interfaces(void)
{
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(u >= 0);
	struct ifconf ifc = {.ifc_len = 0, .ifc_buf = NULL};
	CHECK_OK(ioctl(u, SIOCGIFCONF, &ifc));
	CHECK(ifc.ifc_len % sizeof(struct ifreq) == 0);
	struct ifreq reqs[8];
	ifc.ifc_len = sizeof(reqs);
	ifc.ifc_req = reqs;
	CHECK_OK(ioctl(u, SIOCGIFCONF, &ifc));
	int n = ifc.ifc_len / (int)sizeof(struct ifreq);
	int lo = 0;
	for (int i = 0; i < n; i++)
		lo |= strcmp(reqs[i].ifr_name, "lo") == 0;
	line("ifconf.has_lo", lo);
	struct ifreq r;
	memset(&r, 0, sizeof(r));
	strcpy(r.ifr_name, "lo");
	CHECK_OK(ioctl(u, SIOCGIFFLAGS, &r));
	line("lo.up", (r.ifr_flags & IFF_UP) != 0);
	CHECK_OK(ioctl(u, SIOCGIFINDEX, &r));
	line("lo.index_positive", r.ifr_ifindex > 0);
	close(u);
}

/* Group requests at level 41 on an IPv6 socket: the record is read in the
 * caller's layout, so its family is seen. IPv4 groups are refused; an IPv6
 * group reaches the membership code. */
static void ipv6_group_requests(void)
{
	int fd = socket(AF_INET6, SOCK_RAW, 58);
	CHECK(fd >= 0);
	struct group_req req;
	memset(&req, 0, sizeof(req));
	req.gr_interface = 1;
	req.gr_group.ss_family = AF_INET;
	CHECK_ERR(setsockopt(fd, 41, MCAST_JOIN_GROUP, &req, sizeof(req)), EADDRNOTAVAIL);
	CHECK_ERR(setsockopt(fd, 41, MCAST_JOIN_GROUP, &req, sizeof(req) - 1), EINVAL);
	close(fd);
}

int main(void)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	terminal();
	rights();
	options_and_stamps();
	interfaces();
	ipv6_group_requests();
	return check_result();
}
