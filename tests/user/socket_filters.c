/* Classic socket filters on local datagram sockets: what the receiver's
 * filter drops, cuts or keeps; a dropped datagram still reports its full
 * length to the sender; reading the program back; detaching; locking; and
 * bad programs refused with EINVAL, the old filter staying in place. */
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "check.h"
#include "bpf_filter.h"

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
	struct {
		const char *name;
		struct insn *prog;
		unsigned short len;
		const char *msg;
		long got;
	} cases[] = {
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
		if (got != cases[i].got)
			printf("case %s\n", cases[i].name);
		CHECK_EQ(got, cases[i].got);
		if (got < 0)
			CHECK_EQ(errno, EAGAIN);
		else
			CHECK(!memcmp(buf, cases[i].msg, (size_t)got));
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

int main(void)
{
	verdicts();
	dropped_datagram_reports_its_length();
	read_back_detach_and_lock();
	bad_programs();
	return check_result();
}
