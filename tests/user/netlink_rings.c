/* Netlink memory-mapped rings on a routing-netlink socket: ring requests
 * with good and bad geometry, mapping (size, offset, twice) and changes
 * refused while mapped, a link dump requested from the transmit ring and
 * read from the receive ring through poll, messages too large for a frame
 * handed over through the receive queue, a transmit frame whose length
 * runs past the frame refused after the frames before it were sent, and a
 * full receive ring dropping with ENOBUFS. Records and numbers are this
 * system's netlink ABI, written out here. */
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include "check.h"
#include "rtnetlink_abi.h"

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif
#define NETLINK_RX_RING 6
#define NETLINK_TX_RING 7
#define NLMSG_NOOP 1

struct nl_mmap_req {
	uint32_t nm_block_size, nm_block_nr, nm_frame_size, nm_frame_nr;
};
struct nl_mmap_hdr {
	uint32_t nm_status, nm_len, nm_group, nm_pid, nm_uid, nm_gid;
};
enum { NL_MMAP_STATUS_UNUSED, NL_MMAP_STATUS_RESERVED, NL_MMAP_STATUS_VALID, NL_MMAP_STATUS_COPY, NL_MMAP_STATUS_SKIP };
#define NL_MMAP_HDRLEN 24
_Static_assert(sizeof(struct nl_mmap_req) == 16, "nl_mmap_req");
_Static_assert(sizeof(struct nl_mmap_hdr) == NL_MMAP_HDRLEN, "nl_mmap_hdr");

static int route_socket(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE_);
	CHECK(fd >= 0);
	return fd;
}

static int set_ring(int fd, int which, uint32_t bsize, uint32_t bnr, uint32_t fsize, uint32_t fnr)
{
	struct nl_mmap_req req = {bsize, bnr, fsize, fnr};
	return setsockopt(fd, SOL_NETLINK, which, &req, sizeof(req));
}

static uint32_t status_of(volatile struct nl_mmap_hdr *hdr)
{
	return __atomic_load_n(&hdr->nm_status, __ATOMIC_ACQUIRE);
}

static void release_frame(volatile struct nl_mmap_hdr *hdr)
{
	__atomic_store_n(&hdr->nm_status, NL_MMAP_STATUS_UNUSED, __ATOMIC_RELEASE);
}

static void ring_requests(void)
{
	static const struct {
		const char *what;
		struct nl_mmap_req req;
		int err;
	} cases[] = {
		{"five frames in room for four", {4096, 2, 2048, 5}, EINVAL},
		{"frames smaller than their header", {4096, 2, 20, 408}, EINVAL},
		{"frames not a multiple of 4", {4096, 1, 2046, 2}, EINVAL},
		{"blocks not whole pages", {4000, 1, 2000, 2}, EINVAL},
		{"frames larger than a block", {4096, 1, 8192, 0}, EINVAL},
		{"a frame count that wraps in 32 bits", {4096, 0x400001u, 4, 1024}, EINVAL},
		{"a tear-down naming frames", {0, 0, 0, 1}, EINVAL},
	};
	int fd = route_socket();
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		for (int which = NETLINK_RX_RING; which <= NETLINK_TX_RING; which++) {
			errno = 0;
			int ret = setsockopt(fd, SOL_NETLINK, which, &cases[i].req, sizeof(cases[i].req));
			if (ret != -1 || errno != cases[i].err) {
				printf("%s (option %d): gave %d errno %d\n", cases[i].what, which, ret, errno);
				check_failures++;
			}
		}
	}
	struct nl_mmap_req req = {4096, 2, 2048, 4};
	CHECK_ERR(setsockopt(fd, SOL_NETLINK, NETLINK_RX_RING, &req, sizeof(req) - 1), EINVAL);
	CHECK_OK(set_ring(fd, NETLINK_RX_RING, 4096, 2, 2048, 4));
	CHECK_ERR(set_ring(fd, NETLINK_RX_RING, 4096, 2, 2048, 4), EBUSY);
	CHECK_OK(set_ring(fd, NETLINK_RX_RING, 0, 0, 0, 0));
	CHECK_OK(set_ring(fd, NETLINK_RX_RING, 8192, 1, 4096, 2));
	/* No mapping without the exact size of both rings, at offset 0. */
	CHECK_ERR(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), EINVAL);
	CHECK_ERR(mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096), EINVAL);
	CHECK_OK(set_ring(fd, NETLINK_TX_RING, 4096, 1, 4096, 1));
	CHECK_ERR(mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), EINVAL);
	void *a = mmap(NULL, 12288, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	void *b = mmap(NULL, 12288, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(a != MAP_FAILED && b != MAP_FAILED);
	/* Both mappings show the same frames. */
	((volatile struct nl_mmap_hdr *)a)->nm_len = 77;
	CHECK_EQ(((volatile struct nl_mmap_hdr *)b)->nm_len, 77);
	((volatile struct nl_mmap_hdr *)a)->nm_len = 0;
	/* While mapped, no ring changes. */
	CHECK_ERR(set_ring(fd, NETLINK_RX_RING, 0, 0, 0, 0), EBUSY);
	CHECK_ERR(set_ring(fd, NETLINK_TX_RING, 0, 0, 0, 0), EBUSY);
	CHECK_OK(munmap(a, 12288));
	CHECK_ERR(set_ring(fd, NETLINK_TX_RING, 0, 0, 0, 0), EBUSY);
	CHECK_OK(munmap(b, 12288));
	CHECK_OK(set_ring(fd, NETLINK_TX_RING, 0, 0, 0, 0));
	CHECK_OK(set_ring(fd, NETLINK_RX_RING, 0, 0, 0, 0));
	CHECK_ERR(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), EINVAL);
	close(fd);
}

static size_t link_dump_request(void *buf, uint32_t seq)
{
	struct {
		struct nlmsghdr_ h;
		struct ifinfomsg_ i;
	} *m = buf;
	memset(m, 0, sizeof(*m));
	m->h.len = sizeof(*m);
	m->h.type = RTM_GETLINK_;
	m->h.flags = NLM_F_REQUEST_ | NLM_F_DUMP_;
	m->h.seq = seq;
	return sizeof(*m);
}

static size_t noop_request(void *buf, uint32_t seq)
{
	struct nlmsghdr_ *h = buf;
	memset(h, 0, sizeof(*h));
	h->len = sizeof(*h);
	h->type = NLMSG_NOOP;
	h->flags = NLM_F_REQUEST_ | NLM_F_ACK_;
	h->seq = seq;
	return sizeof(*h);
}

/* Waits (poll, no time limit) until the frame is the program's. */
static uint32_t wait_frame(int fd, volatile struct nl_mmap_hdr *hdr)
{
	for (;;) {
		uint32_t st = status_of(hdr);
		if (st == NL_MMAP_STATUS_VALID || st == NL_MMAP_STATUS_COPY)
			return st;
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, -1) < 0 && errno != EINTR) {
			CHECK(!"poll failed");
			return st;
		}
	}
}

/* Scans the messages of one frame or one received datagram: counts link
 * messages, notes lo and the end of the dump. */
static void scan_messages(const char *p, size_t len, uint32_t seq, int *links, int *saw_lo, int *done)
{
	while (len >= sizeof(struct nlmsghdr_)) {
		const struct nlmsghdr_ *h = (const void *)p;
		if (h->len < sizeof(*h) || h->len > len) {
			CHECK(!"malformed message in a frame");
			return;
		}
		CHECK_EQ(h->seq, seq);
		if (h->type == RTM_NEWLINK_) {
			const struct ifinfomsg_ *i = (const void *)(h + 1);
			(*links)++;
			if (i->index == 1)
				*saw_lo = 1;
		} else if (h->type == NLMSG_DONE_) {
			*done = 1;
		} else {
			printf("unexpected message type %u\n", h->type);
			check_failures++;
		}
		size_t step = (h->len + 3) & ~3u;
		if (step > len)
			step = len;
		p += step;
		len -= step;
	}
}

/* A link dump asked for from the transmit ring and read from the receive
 * ring; frames too small for the dump's buffers hand them over through the
 * receive queue. */
static void dump_through_rings(uint32_t frame_size, uint32_t block_size, uint32_t frames, int want_status)
{
	int fd = route_socket();
	const size_t rx_len = (size_t)block_size * (frames * frame_size / block_size);
	CHECK_OK(set_ring(fd, NETLINK_RX_RING, block_size, frames * frame_size / block_size, frame_size, frames));
	CHECK_OK(set_ring(fd, NETLINK_TX_RING, 4096, 1, 2048, 2));
	char *map = mmap(NULL, rx_len + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map == MAP_FAILED) {
		close(fd);
		return;
	}
	volatile struct nl_mmap_hdr *tx = (void *)(map + rx_len);
	struct pollfd pw = {fd, POLLOUT, 0};
	CHECK_EQ(poll(&pw, 1, 0), 1);
	CHECK(pw.revents & POLLOUT);

	const uint32_t seq = 4242 + frame_size;
	tx->nm_len = (uint32_t)link_dump_request((char *)tx + NL_MMAP_HDRLEN, seq);
	__atomic_store_n(&tx->nm_status, NL_MMAP_STATUS_VALID, __ATOMIC_RELEASE);
	CHECK_EQ(send(fd, NULL, 0, 0), 32);
	CHECK_EQ(status_of(tx), NL_MMAP_STATUS_UNUSED);

	int links = 0, saw_lo = 0, done = 0, frames_seen = 0;
	static char buf[16384];
	for (uint32_t i = 0; !done && frames_seen < 1000; i = (i + 1) % frames, frames_seen++) {
		volatile struct nl_mmap_hdr *hdr =
			(void *)(map + (i / (block_size / frame_size)) * block_size + (i % (block_size / frame_size)) * frame_size);
		uint32_t st = wait_frame(fd, hdr);
		CHECK_EQ(st, want_status);
		if (st == NL_MMAP_STATUS_VALID) {
			CHECK(hdr->nm_len <= frame_size - NL_MMAP_HDRLEN);
			scan_messages((const char *)hdr + NL_MMAP_HDRLEN, hdr->nm_len, seq, &links, &saw_lo, &done);
		} else if (st == NL_MMAP_STATUS_COPY) {
			ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
			CHECK(n > 0);
			if (n > 0) {
				CHECK_EQ(hdr->nm_len, n);
				scan_messages(buf, (size_t)n, seq, &links, &saw_lo, &done);
			}
		} else {
			break;
		}
		release_frame(hdr);
	}
	CHECK(done);
	CHECK(saw_lo);
	CHECK(links >= 1);
	CHECK_OK(munmap(map, rx_len + 4096));
	close(fd);
}

static volatile struct nl_mmap_hdr *frame_at(char *base, uint32_t frame_size, uint32_t i)
{
	return (void *)(base + (size_t)i * frame_size);
}

/* A transmit frame whose length runs past its frame: the frames before
 * it are sent, the bad one stops the send with EINVAL and stays. */
static void transmit_frame_too_long(void)
{
	int fd = route_socket();
	CHECK_OK(set_ring(fd, NETLINK_RX_RING, 4096, 1, 2048, 2));
	CHECK_OK(set_ring(fd, NETLINK_TX_RING, 4096, 1, 2048, 2));
	char *map = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map == MAP_FAILED) {
		close(fd);
		return;
	}
	char *txbase = map + 4096;
	volatile struct nl_mmap_hdr *good = frame_at(txbase, 2048, 0), *bad = frame_at(txbase, 2048, 1);
	good->nm_len = (uint32_t)noop_request((char *)good + NL_MMAP_HDRLEN, 7);
	__atomic_store_n(&good->nm_status, NL_MMAP_STATUS_VALID, __ATOMIC_RELEASE);
	noop_request((char *)bad + NL_MMAP_HDRLEN, 8);
	bad->nm_len = 2048 - NL_MMAP_HDRLEN + 1;
	__atomic_store_n(&bad->nm_status, NL_MMAP_STATUS_VALID, __ATOMIC_RELEASE);
	CHECK_EQ(send(fd, NULL, 0, 0), 16);
	CHECK_EQ(status_of(good), NL_MMAP_STATUS_UNUSED);
	CHECK_EQ(status_of(bad), NL_MMAP_STATUS_VALID);
	CHECK_ERR(send(fd, NULL, 0, MSG_DONTWAIT), EINVAL);
	bad->nm_len = 0xffffffffu;
	CHECK_ERR(send(fd, NULL, 0, 0), EINVAL);
	CHECK_EQ(status_of(bad), NL_MMAP_STATUS_VALID);
	/* The acknowledgement of the good frame lies in the receive ring. */
	volatile struct nl_mmap_hdr *rx = frame_at(map, 2048, 0);
	CHECK_EQ(wait_frame(fd, rx), NL_MMAP_STATUS_VALID);
	const struct nlmsghdr_ *h = (const void *)((const char *)rx + NL_MMAP_HDRLEN);
	CHECK_EQ(rx->nm_len, 36);
	CHECK_EQ(h->type, NLMSG_ERROR_);
	CHECK_EQ(h->seq, 7);
	CHECK_EQ(*(const int32_t *)(h + 1), 0);
	/* A fixed frame goes out on the next send. */
	bad->nm_len = (uint32_t)noop_request((char *)bad + NL_MMAP_HDRLEN, 8);
	CHECK_EQ(send(fd, NULL, 0, 0), 16);
	CHECK_EQ(status_of(bad), NL_MMAP_STATUS_UNUSED);
	CHECK_EQ(wait_frame(fd, frame_at(map, 2048, 1)), NL_MMAP_STATUS_VALID);
	CHECK_OK(munmap(map, 8192));
	close(fd);
}

/* A receive ring whose next frame is the program's drops the message and
 * reports ENOBUFS; released frames take messages again. */
static void full_receive_ring(void)
{
	int fd = route_socket();
	CHECK_OK(set_ring(fd, NETLINK_RX_RING, 4096, 1, 2048, 2));
	char *map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map == MAP_FAILED) {
		close(fd);
		return;
	}
	char req[64];
	for (uint32_t seq = 1; seq <= 3; seq++) {
		size_t len = noop_request(req, seq);
		CHECK_EQ(send(fd, req, len, 0), (long)len);
	}
	CHECK_EQ(status_of(frame_at(map, 2048, 0)), NL_MMAP_STATUS_VALID);
	CHECK_EQ(status_of(frame_at(map, 2048, 1)), NL_MMAP_STATUS_VALID);
	int err = 0;
	socklen_t len = sizeof(err);
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len));
	CHECK_EQ(err, ENOBUFS);
	struct pollfd p = {fd, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, 0), 1);
	release_frame(frame_at(map, 2048, 0));
	release_frame(frame_at(map, 2048, 1));
	size_t n = noop_request(req, 4);
	CHECK_EQ(send(fd, req, n, 0), (long)n);
	CHECK_EQ(status_of(frame_at(map, 2048, 0)), NL_MMAP_STATUS_VALID);
	CHECK_EQ(((const struct nlmsghdr_ *)((char *)frame_at(map, 2048, 0) + NL_MMAP_HDRLEN))->seq, 4);
	CHECK_OK(munmap(map, 4096));
	close(fd);
}

/* Rings need CAP_NET_ADMIN over the whole system: an unprivileged user is
 * refused, and so is the owner of a fresh user namespace, for a request
 * that would otherwise be valid. */
static void rings_need_the_system_administrator(void)
{
	static const int in_own_namespace[] = {0, 1};
	for (unsigned i = 0; i < 2; i++) {
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			if (in_own_namespace[i] ? unshare(CLONE_NEWUSER) : (setgid(65534) || setuid(65534)))
				_exit(100);
			int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE_);
			if (fd < 0)
				_exit(101);
			for (int which = NETLINK_RX_RING; which <= NETLINK_TX_RING; which++)
				if (set_ring(fd, which, 4096, 1, 2048, 2) != -1 || errno != EPERM)
					_exit(102 + which);
			_exit(0);
		}
		CHECK_CHILD_OK(pid);
	}
}

int main(void)
{
	ring_requests();
	rings_need_the_system_administrator();
	/* Frames that hold a dump buffer: the dump is written in place. */
	dump_through_rings(4096, 16384, 8, NL_MMAP_STATUS_VALID);
	/* Frames too small: every message comes through the queue. */
	dump_through_rings(256, 4096, 16, NL_MMAP_STATUS_COPY);
	transmit_frame_too_long();
	full_receive_ring();
	return check_result();
}
