/*
 * Raw Mobility Header sockets over ::1: a well-formed Binding Update is
 * delivered; one shorter than its type allows, or with a payload protocol
 * other than 59, is withheld and answered with a parameter problem
 * pointing at the length or protocol byte; one longer than its packet is
 * withheld silently.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"
#include "busybox_run.h"
#include "test_mounts.h"

enum { MH_PROTO = 135, PARAMPROB = 4 };

static struct sockaddr_in6 loopback(void)
{
	struct sockaddr_in6 a;
	memset(&a, 0, sizeof(a));
	a.sin6_family = AF_INET6;
	a.sin6_addr.s6_addr[15] = 1;
	return a;
}

/* Sends a Mobility Header of len bytes: payload protocol, length field,
 * type, then zeros (the kernel fills in the checksum), with a marker byte
 * at the end. */
static void send_mh(int fd, uint8_t proto, uint8_t hdrlen, uint8_t type, int len, uint8_t marker)
{
	uint8_t mh[64];
	memset(mh, 0, sizeof(mh));
	mh[0] = proto;
	mh[1] = hdrlen;
	mh[2] = type;
	mh[len - 1] = marker;
	struct sockaddr_in6 to = loopback();
	CHECK_EQ(sendto(fd, mh, (size_t)len, 0, (struct sockaddr *)&to, sizeof(to)), len);
}

/* The next message on a socket, waited for: its length, or -1. */
static int next_message(int fd, uint8_t *buf, size_t size)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	if (poll(&p, 1, 30000) != 1)
		return -1;
	return (int)recv(fd, buf, size, MSG_DONTWAIT);
}

/* The next parameter problem on the ICMPv6 socket: its pointer, or -1. */
static long next_param_problem(int icmp)
{
	uint8_t buf[256];
	for (;;) {
		int n = next_message(icmp, buf, sizeof(buf));
		if (n < 0)
			return -1;
		if (n >= 8 && buf[0] == PARAMPROB) {
			CHECK_EQ(buf[1], 0);
			return (long)((uint32_t)buf[4] << 24 | (uint32_t)buf[5] << 16 | (uint32_t)buf[6] << 8 | buf[7]);
		}
	}
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("ip link set lo up"), 0);
	int receiver = socket(AF_INET6, SOCK_RAW, MH_PROTO);
	int sender = socket(AF_INET6, SOCK_RAW, MH_PROTO);
	int icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	CHECK(receiver >= 0 && sender >= 0 && icmp >= 0);

	/* A Binding Update of 16 bytes (length 1) is delivered. */
	uint8_t buf[256];
	send_mh(sender, 59, 1, 5, 16, 0xa1);
	CHECK_EQ(next_message(receiver, buf, sizeof(buf)), 16);
	CHECK(buf[2] == 5 && buf[15] == 0xa1);

	/* Length 0 for a Binding Update: withheld, parameter problem at the
	 * length byte (40 + 1). Once the answer is here the message has been
	 * handled, and the receiver holds nothing. */
	send_mh(sender, 59, 0, 5, 8, 0xa2);
	CHECK_EQ(next_param_problem(icmp), 41);
	CHECK_ERR(recv(receiver, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);

	/* Payload protocol 6: withheld, parameter problem at byte 40. */
	send_mh(sender, 6, 1, 5, 16, 0xa3);
	CHECK_EQ(next_param_problem(icmp), 40);
	CHECK_ERR(recv(receiver, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);

	/* Longer than its packet: withheld silently; the good message sent
	 * after it is the next one delivered. */
	send_mh(sender, 59, 3, 5, 16, 0xa4);
	send_mh(sender, 59, 2, 7, 24, 0xa5);
	CHECK_EQ(next_message(receiver, buf, sizeof(buf)), 24);
	CHECK(buf[2] == 7 && buf[23] == 0xa5);

	close(icmp);
	close(sender);
	close(receiver);
	return check_result();
}
