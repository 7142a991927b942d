/* Classic socket filters on local datagram sockets: what the receiver's
 * filter drops, cuts or keeps; a dropped datagram still reports its full
 * length to the sender; reading the program back; detaching; locking; and
 * bad programs refused with EINVAL, the old filter staying in place. UDP
 * over loopback through filters of each kind of instruction. All of it
 * runs interpreted, then again with the filter compiler on
 * (net.core.bpf_jit_enable = 1), with the same results. */
#include <fcntl.h>
#include <sched.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "check.h"
#include "bpf_filter.h"
#include "test_mounts.h"

#ifndef SO_ATTACH_FILTER
#define SO_ATTACH_FILTER 26
#endif
#ifndef SO_DETACH_FILTER
#define SO_DETACH_FILTER 27
#endif
#ifndef SO_GET_FILTER
#define SO_GET_FILTER SO_ATTACH_FILTER
#endif
#ifndef SO_LOCK_FILTER
#define SO_LOCK_FILTER 44
#endif
#ifndef SO_BPF_EXTENSIONS
#define SO_BPF_EXTENSIONS 48
#endif

#define LD_B(off) {0x30, 0, 0, (off)}
#define JEQ(k, jt, jf) {0x15, (jt), (jf), (k)}
#define LD_MEM(k) {0x60, 0, 0, (k)}
#define JA(k) {0x05, 0, 0, (k)}

static int attach(int fd, struct insn *insns, unsigned short len)
{
	struct prog p = {len, insns};
	return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p));
}

/* A filter program of len instructions, the datagram sent through it, and
 * how much of it arrives (-1: none). */
struct filter_case {
	const char *name;
	struct insn *prog;
	unsigned short len;
	const char *msg;
	long got;
};

/* got bytes arrived (-1: none) of the case's datagram, the first of them
 * in buf: as many as the case says, and as sent. */
static void expect_filtered(const char *kind, const struct filter_case *c, long got, const char *buf)
{
	if (got != c->got)
		printf("%s case %s: %ld\n", kind, c->name, got);
	CHECK_EQ(got, c->got);
	if (got > 0)
		CHECK(!memcmp(buf, c->msg, (size_t)got));
}

/* Sends msg from a to b and reads what arrives (-1: nothing queued). */
static long through(int a, int b, const char *msg, char *buf, size_t size)
{
	CHECK_EQ(send(a, msg, strlen(msg), 0), (long)strlen(msg));
	return recv(b, buf, size, MSG_DONTWAIT);
}

static void verdicts(void)
{
	struct insn drop[] = {RET(0)};
	struct insn cut[] = {RET(3)};
	struct insn keep[] = {RET(0xffffffff)};
	/* Only datagrams whose first byte is 'A'. */
	struct insn first_a[] = {LD_B(0), JEQ('A', 0, 1), RET(0xffffffff), RET(0)};
	struct filter_case cases[] = {
		{"drop", drop, 1, "hello", -1},
		{"cut to three", cut, 1, "abcdefghij", 3},
		{"cut longer than the datagram", cut, 1, "ab", 2},
		{"keep", keep, 1, "whole datagram", 14},
		{"first byte A passes", first_a, 4, "Apple", 5},
		{"first byte B dropped", first_a, 4, "Banana", -1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int sv[2];
		char buf[64];
		CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
		CHECK_OK(attach(sv[1], cases[i].prog, cases[i].len));
		errno = 0;
		const long got = through(sv[0], sv[1], cases[i].msg, buf, sizeof(buf));
		expect_filtered("local", &cases[i], got, buf);
		if (got < 0)
			CHECK_EQ(errno, EAGAIN);
		/* The sender's own filter plays no part. */
		CHECK_EQ(through(sv[1], sv[0], "back", buf, sizeof(buf)), 4);
		close(sv[0]);
		close(sv[1]);
	}
}

/* To a named receiver: the sender is told the whole length went. */
static void dropped_datagram_reports_its_length(void)
{
	const char *path = "/tmp/filtered.sock";
	unlink(path);
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, path);
	int rx = socket(AF_UNIX, SOCK_DGRAM, 0), tx = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_OK(rx);
	CHECK_OK(tx);
	CHECK_OK(bind(rx, (struct sockaddr *)&sa, sizeof(sa)));
	struct insn drop[] = {RET(0)};
	CHECK_OK(attach(rx, drop, 1));
	char big[3000];
	memset(big, 'x', sizeof(big));
	CHECK_EQ(sendto(tx, big, sizeof(big), 0, (struct sockaddr *)&sa, sizeof(sa)), (long)sizeof(big));
	char buf[16];
	CHECK_ERR(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	/* Detached, the next one arrives. */
	CHECK_OK(setsockopt(rx, SOL_SOCKET, SO_DETACH_FILTER, &(int){0}, sizeof(int)));
	CHECK_EQ(sendto(tx, "after", 5, 0, (struct sockaddr *)&sa, sizeof(sa)), 5);
	CHECK_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 5);
	close(rx);
	close(tx);
	unlink(path);
}

static void read_back_detach_and_lock(void)
{
	int sv[2];
	char buf[16];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	struct insn first_a[] = {LD_B(0), JEQ('A', 0, 1), RET(0xffffffff), RET(0)};
	CHECK_OK(attach(sv[1], first_a, 4));

	/* Lengths count instructions: 0 asks for the count, less than it is
	 * refused, enough copies the program as given. */
	struct insn back[8];
	socklen_t len = 0;
	CHECK_OK(getsockopt(sv[1], SOL_SOCKET, SO_GET_FILTER, back, &len));
	CHECK_EQ(len, 4);
	len = 3;
	CHECK_ERR(getsockopt(sv[1], SOL_SOCKET, SO_GET_FILTER, back, &len), EINVAL);
	len = 8;
	CHECK_OK(getsockopt(sv[1], SOL_SOCKET, SO_GET_FILTER, back, &len));
	CHECK_EQ(len, 4);
	CHECK(!memcmp(back, first_a, sizeof(first_a)));
	int ext = 0;
	len = sizeof(ext);
	CHECK_OK(getsockopt(sv[1], SOL_SOCKET, SO_BPF_EXTENSIONS, &ext, &len));
	CHECK_EQ(ext, 60);

	int one = 1, zero = 0;
	CHECK_OK(setsockopt(sv[1], SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof(one)));
	int locked = 0;
	len = sizeof(locked);
	CHECK_OK(getsockopt(sv[1], SOL_SOCKET, SO_LOCK_FILTER, &locked, &len));
	CHECK_EQ(locked, 1);
	struct insn keep[] = {RET(0xffffffff)};
	CHECK_ERR(attach(sv[1], keep, 1), EPERM);
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)), EPERM);
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_LOCK_FILTER, &zero, sizeof(zero)), EPERM);
	CHECK_OK(setsockopt(sv[1], SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof(one)));
	/* Still the first filter. */
	CHECK_EQ(through(sv[0], sv[1], "Bee", buf, sizeof(buf)), -1);
	CHECK_EQ(through(sv[0], sv[1], "Ant", buf, sizeof(buf)), 3);

	/* The other end has none to detach. */
	CHECK_ERR(setsockopt(sv[0], SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)), ENOENT);
	len = 8;
	CHECK_OK(getsockopt(sv[0], SOL_SOCKET, SO_GET_FILTER, back, &len));
	CHECK_EQ(len, 0);
	CHECK_OK(attach(sv[0], keep, 1));
	CHECK_OK(setsockopt(sv[0], SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)));
	CHECK_ERR(setsockopt(sv[0], SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero)), ENOENT);
	close(sv[0]);
	close(sv[1]);
}

static void bad_programs(void)
{
	int sv[2];
	char buf[16];
	CHECK_OK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
	struct insn drop[] = {RET(0)};
	CHECK_OK(attach(sv[1], drop, 1));

	static struct insn huge[4097];
	for (unsigned i = 0; i < 4097; i++)
		huge[i] = (struct insn)RET(0);
	struct insn jump_past_end[] = {JA(1), RET(0)};
	struct insn branch_past_end[] = {JEQ(1, 0, 5), RET(0)};
	struct insn unknown_opcode[] = {{0x08, 0, 0, 0}, RET(0)};
	struct insn no_return[] = {LD_B(0)};
	struct insn unwritten_scratch[] = {LD_MEM(2), RET(0)};
	struct insn scratch_16[] = {{0x02, 0, 0, 16}, RET(0)};
	struct insn bad_ancillary[] = {{0x20, 0, 0, 0xfffff000 + 60}, RET(0)};
	struct insn divide_by_zero[] = {{0x34, 0, 0, 0}, RET(0)};
	struct {
		const char *name;
		struct insn *prog;
		unsigned short len;
	} cases[] = {
		{"no instructions", drop, 0},
		{"4097 instructions", huge, 4097},
		{"jump past the end", jump_past_end, 2},
		{"branch past the end", branch_past_end, 2},
		{"unknown opcode", unknown_opcode, 2},
		{"no final return", no_return, 1},
		{"scratch read before written", unwritten_scratch, 2},
		{"scratch word 16", scratch_16, 2},
		{"unknown ancillary load", bad_ancillary, 2},
		{"division by a zero constant", divide_by_zero, 2},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		const int ret = attach(sv[1], cases[i].prog, cases[i].len);
		if (ret != -1 || errno != EINVAL)
			printf("case %s\n", cases[i].name);
		CHECK_ERR(attach(sv[1], cases[i].prog, cases[i].len), EINVAL);
	}
	struct prog p = {1, drop};
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p) - 1), EINVAL);
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &p, sizeof(p) + 1), EINVAL);
	struct prog null_prog = {1, NULL};
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &null_prog, sizeof(null_prog)), EINVAL);
	struct prog wild = {1, (struct insn *)8};
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &wild, sizeof(wild)), EFAULT);
	CHECK_ERR(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, (void *)8, sizeof(p)), EFAULT);
	/* The filter in place before the refusals still drops. */
	CHECK_EQ(through(sv[0], sv[1], "still dropped", buf, sizeof(buf)), -1);
	close(sv[0]);
	close(sv[1]);
}

#define NET(off) (0xfff00000U + (off)) /* relative to the network header */

/* UDP over loopback: a receiver on its own port, and what each filter
 * lets through. The offsets are relative to the IPv4 header (20 bytes,
 * then the 8-byte UDP header), so they do not depend on where the
 * datagram's data starts when the filter runs. */
static void udp_over_loopback(void)
{
	struct insn drop[] = {RET(0)};
	struct insn keep[] = {RET(0xffffffff)};
	/* Protocol 17 and a first payload byte of 'A'. */
	struct insn udp_and_a[] = {{0x30, 0, 0, NET(9)}, JEQ(17, 0, 3), {0x30, 0, 0, NET(28)}, JEQ('A', 0, 1),
				   RET(0xffffffff), RET(0)};
	/* The payload's first word, arithmetic on it, a scratch word and X:
	 * keep when ((w >> 16) & 0xff) * 3 + 1 == 'b' * 3 + 1. */
	struct insn arith[] = {{0x20, 0, 0, NET(28)}, {0x74, 0, 0, 16}, {0x54, 0, 0, 0xff}, {0x24, 0, 0, 3},
			       {0x02, 0, 0, 5}, {0x01, 0, 0, 1}, {0x60, 0, 0, 5}, {0x0c, 0, 0, 0},
			       JEQ('b' * 3 + 1, 0, 1), RET(0xffffffff), RET(0)};
	/* X from the IPv4 header length, then the low byte of the UDP
	 * destination port through an indexed load: odd ports pass. */
	struct insn indexed[] = {{0x80, 0, 0, 0}, {0x07, 0, 0, 0}, {0x87, 0, 0, 0}, {0xb1, 0, 0, NET(0)},
				 {0x50, 0, 0, NET(3)}, {0x45, 0, 1, 1}, RET(0xffffffff), RET(0)};
	/* A load beyond the datagram ends the filter with 0; so does a
	 * division by an X of 0. */
	struct insn beyond[] = {{0x20, 0, 0, NET(4000)}, RET(0xffffffff)};
	struct insn div_zero[] = {{0x00, 0, 0, 7}, {0x01, 0, 0, 0}, {0x3c, 0, 0, 0}, RET(0xffffffff)};
	struct filter_case cases[] = {
		{"drop", drop, 1, "dropped", -1},
		{"keep", keep, 1, "kept", 4},
		{"udp and A passes", udp_and_a, 6, "Apple", 5},
		{"udp and B dropped", udp_and_a, 6, "Banana", -1},
		{"arithmetic passes", arith, 11, "abcd", 4},
		{"arithmetic drops", arith, 11, "aXcd", -1},
		{"indexed load", indexed, 8, "odd", 3},
		{"load beyond the datagram", beyond, 2, "short", -1},
		{"division by zero", div_zero, 4, "zero", -1},
	};
	/* One processor: both datagrams of a case go through one receive
	 * queue, in order. */
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	CHECK_OK(sched_setaffinity(0, sizeof(one), &one));
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
		CHECK_OK(rx);
		CHECK_OK(tx);
		struct sockaddr_in sa;
		memset(&sa, 0, sizeof(sa));
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sa.sin_port = htons((uint16_t)(47201 + 2 * i)); /* odd, for the indexed case */
		CHECK_OK(bind(rx, (struct sockaddr *)&sa, sizeof(sa)));
		/* The case's program behind a test that passes a marker
		 * datagram (first byte '#'). */
		struct insn wrapped[16] = {{0x30, 0, 0, NET(28)}, JEQ('#', cases[i].len, 0)};
		memcpy(&wrapped[2], cases[i].prog, cases[i].len * sizeof(struct insn));
		wrapped[2 + cases[i].len] = (struct insn)RET(0xffffffff);
		CHECK_OK(attach(rx, wrapped, (unsigned short)(cases[i].len + 3)));
		const size_t n = strlen(cases[i].msg);
		CHECK_EQ(sendto(tx, cases[i].msg, n, 0, (struct sockaddr *)&sa, sizeof(sa)), (long)n);
		CHECK_EQ(sendto(tx, "#marker", 7, 0, (struct sockaddr *)&sa, sizeof(sa)), 7);
		/* Whatever arrives before the marker passed the filter. */
		char buf[64], first[64];
		long got = -1, r;
		while ((r = recv(rx, buf, sizeof(buf), 0)) >= 0 && !(r == 7 && !memcmp(buf, "#marker", 7))) {
			got = r;
			memcpy(first, buf, (size_t)r);
		}
		CHECK_EQ(r, 7);
		expect_filtered("udp", &cases[i], got, first);
		close(rx);
		close(tx);
	}
	CPU_ZERO(&one);
	for (int c = 0; c < CPU_SETSIZE; c++)
		CPU_SET(c, &one);
	CHECK_OK(sched_setaffinity(0, sizeof(one), &one));
}

/* Writes the compiler switch; the value before, or -1 without the file. */
static int set_jit(int value)
{
	char old[16] = "";
	int fd = open("/proc/sys/net/core/bpf_jit_enable", O_RDWR);
	if (fd < 0)
		return -1;
	CHECK(read(fd, old, sizeof(old) - 1) > 0);
	char text[16];
	snprintf(text, sizeof(text), "%d\n", value);
	CHECK_EQ(pwrite(fd, text, strlen(text), 0), (long)strlen(text));
	close(fd);
	return atoi(old);
}

static void all_cases(void)
{
	verdicts();
	dropped_datagram_reports_its_length();
	read_back_detach_and_lock();
	bad_programs();
	udp_over_loopback();
}

/* The loopback device up, for the UDP cases. */
static void loopback_up(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_OK(fd);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "lo");
	CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &ifr));
	ifr.ifr_flags |= IFF_UP;
	CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &ifr));
	close(fd);
}

int main(void)
{
	test_mount_kept("/proc", 0755, "proc");
	loopback_up();
	const int before = set_jit(0);
	CHECK_EQ(before, 0);
	all_cases();
	/* Compiled: the same results. */
	CHECK_EQ(set_jit(1), 0);
	all_cases();
	CHECK_EQ(set_jit(before < 0 ? 0 : before), 1);
	return check_result();
}
