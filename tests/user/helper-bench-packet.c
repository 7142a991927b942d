/* Benchmark, run as /init (rdinit=/tests/helper-bench-packet) under
 * -icount: the guest instructions (time-stamp counter ticks) of one frame
 * sent by sendto on one end of a test pair with nothing listening on the
 * other; of the same frame also received into a version 3 ring, and read
 * by recvmsg, on the other end; of one frame sent from a version 2
 * transmit ring (sixteen frames a call); and of one UDP datagram sent in a
 * namespace A, forwarded by a router namespace to a namespace B and read
 * there, once to a multicast group routed by a daemon's entry and once to
 * B's own address. Each is averaged over many repetitions and printed;
 * then the machine powers off. */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "link_request.h"
#include "netns_hold.h"
#include "packet_abi.h"

#include "../../include/uapi/varno/mroute.h"
#include "bench_tsc.h"

#define FRAMES 2000
#define DATAGRAMS 1000
#define ETHERTYPE_BENCH 0x88b6

enum { AF_PACKET_ = 17, SOL_PACKET_ = 263, PACKET_RX_RING_ = 5, PACKET_VERSION_ = 10, PACKET_TX_RING_ = 13 };
enum { TPACKET_V2_ = 1, TPACKET_V3_ = 2, TP_STATUS_USER_ = 1, TP_STATUS_SEND_REQUEST_ = 1 };

static int ifindex_a, ifindex_b;
static unsigned char frame[64];

static void report(const char *what, int ok, unsigned long long ticks, unsigned long long reps)
{
	if (ok)
		printf("bench: %s: %llu guest instructions\n", what, ticks / reps);
	else
		printf("bench: %s: not measured (a transfer failed)\n", what);
}

static int packet_socket(int proto, int ifindex)
{
	int fd = socket(AF_PACKET_, SOCK_RAW, htons((uint16_t)proto));
	struct sockaddr_ll_ sll = {.sll_family = AF_PACKET_, .sll_protocol = htons((uint16_t)proto),
				   .sll_ifindex = ifindex};
	if (fd >= 0 && bind(fd, (struct sockaddr *)&sll, sizeof(sll)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static int send_frame(int tx)
{
	return send(tx, frame, sizeof(frame), 0) == (ssize_t)sizeof(frame);
}

/* sendto alone: the pair hands the frame to an end where nobody listens. */
static void sent_alone(int tx)
{
	int ok = 1;
	for (int i = 0; i < 100 && ok; i++)
		ok = send_frame(tx);
	unsigned long long start = rdtsc();
	for (int i = 0; i < FRAMES && ok; i++)
		ok = send_frame(tx);
	report("packet socket frame sent by sendto (64 bytes, nobody listening)", ok, rdtsc() - start, FRAMES);
}

/* Sent, and read by recvmsg on the other end. */
static void sent_and_read(int tx)
{
	int rx = packet_socket(ETHERTYPE_BENCH, ifindex_b);
	unsigned char buf[128];
	struct sockaddr_ll_ from;
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr msg = {.msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &iov, .msg_iovlen = 1};
	int ok = rx >= 0;
	for (int i = 0; i < 100 && ok; i++)
		ok = send_frame(tx) && recvmsg(rx, &msg, 0) == (ssize_t)sizeof(frame);
	unsigned long long start = rdtsc();
	for (int i = 0; i < FRAMES && ok; i++) {
		msg.msg_namelen = sizeof(from);
		ok = send_frame(tx) && recvmsg(rx, &msg, 0) == (ssize_t)sizeof(frame);
	}
	report("packet socket frame sent by sendto and read by recvmsg", ok, rdtsc() - start, FRAMES);
	close(rx);
}

/* Sent, and received into a version 3 ring whose filled blocks are handed
 * back as they close. */
static void sent_into_v3_ring(int tx)
{
	enum { BLOCK = 65536, BLOCKS = 8 };
	int rx = socket(AF_PACKET_, SOCK_RAW, htons(ETHERTYPE_BENCH));
	int v = TPACKET_V3_;
	struct tpacket_req3_ req = {BLOCK, BLOCKS, 2048, BLOCK / 2048 * BLOCKS, 0, 0, 0};
	struct sockaddr_ll_ sll = {.sll_family = AF_PACKET_, .sll_protocol = htons(ETHERTYPE_BENCH),
				   .sll_ifindex = ifindex_b};
	unsigned char *ring = MAP_FAILED;
	if (rx >= 0 && setsockopt(rx, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)) == 0 &&
	    setsockopt(rx, SOL_PACKET_, PACKET_RX_RING_, &req, sizeof(req)) == 0)
		ring = mmap(NULL, BLOCK * BLOCKS, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0);
	if (ring == MAP_FAILED || bind(rx, (struct sockaddr *)&sll, sizeof(sll)) != 0) {
		printf("bench: packet socket frame received into a version 3 ring: not measured (no ring)\n");
		return;
	}
	int ok = 1, current = 0;
	unsigned long read = 0;
	unsigned long long start = 0;
	for (int i = 0; i < 100 + FRAMES && ok; i++) {
		if (i == 100) {
			read = 0;
			start = rdtsc();
		}
		ok = send_frame(tx);
		volatile struct tpacket_block_desc_ *b;
		while ((b = (struct tpacket_block_desc_ *)(ring + current * BLOCK))->block_status & TP_STATUS_USER_) {
			read += b->num_pkts;
			b->block_status = 0;
			current = (current + 1) % BLOCKS;
		}
	}
	unsigned long long end = rdtsc();
	/* Frames of the block still open are not read: at most one block. */
	ok = ok && read + BLOCK / 64 >= FRAMES;
	report("packet socket frame sent by sendto and received into a version 3 ring", ok, end - start, FRAMES);
	munmap(ring, BLOCK * BLOCKS);
	close(rx);
}

/* Frames sent from a version 2 transmit ring, sixteen to a call. */
static void sent_from_tx_ring(void)
{
	enum { SLOTS = 16, SIZE = 2048 };
	int tx = socket(AF_PACKET_, SOCK_RAW, 0);
	int v = TPACKET_V2_;
	struct tpacket_req3_ req = {4096, SLOTS * SIZE / 4096, SIZE, SLOTS, 0, 0, 0};
	unsigned char *ring = MAP_FAILED;
	if (tx >= 0 && setsockopt(tx, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)) == 0 &&
	    setsockopt(tx, SOL_PACKET_, PACKET_TX_RING_, &req, 16) == 0)
		ring = mmap(NULL, SLOTS * SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, tx, 0);
	struct sockaddr_ll_ sll = {.sll_family = AF_PACKET_, .sll_ifindex = ifindex_a};
	if (ring == MAP_FAILED || bind(tx, (struct sockaddr *)&sll, sizeof(sll)) != 0) {
		printf("bench: packet socket frame sent from a version 2 transmit ring: not measured (no ring)\n");
		return;
	}
	int ok = 1;
	unsigned long long start = 0;
	for (int round = 0; round < 10 + FRAMES / SLOTS && ok; round++) {
		if (round == 10)
			start = rdtsc();
		for (int s = 0; s < SLOTS; s++) {
			volatile struct tpacket2_hdr_ *h = (struct tpacket2_hdr_ *)(ring + s * SIZE);
			while (h->tp_status != 0)
				sched_yield();
			memcpy(ring + s * SIZE + 32, frame, sizeof(frame));
			h->tp_len = sizeof(frame);
			h->tp_status = TP_STATUS_SEND_REQUEST_;
		}
		ok = send(tx, NULL, 0, 0) == SLOTS * (ssize_t)sizeof(frame);
	}
	report("packet socket frame sent from a version 2 transmit ring (16 a call)", ok, rdtsc() - start,
	       FRAMES / SLOTS * SLOTS);
	munmap(ring, SLOTS * SIZE);
	close(tx);
}

static int sh(const char *cmd) { return bb("%s", cmd) == 0; }

/* A datagram sent from A to `to` and read in B, many times. */
static void forwarded(int sa, int sb, const char *to, const char *what)
{
	struct sockaddr_in dst = {.sin_family = AF_INET, .sin_port = htons(4095)};
	dst.sin_addr.s_addr = inet_addr(to);
	char buf[64];
	int ok = 1;
	for (int i = 0; i < 20 && ok; i++) {
		ok = sendto(sa, "datagram", 8, 0, (struct sockaddr *)&dst, sizeof(dst)) == 8;
		struct pollfd p = {.fd = sb, .events = POLLIN};
		ok = ok && poll(&p, 1, 10000) == 1 && recv(sb, buf, sizeof(buf), 0) == 8;
	}
	unsigned long long start = rdtsc();
	for (int i = 0; i < DATAGRAMS && ok; i++)
		ok = sendto(sa, "datagram", 8, 0, (struct sockaddr *)&dst, sizeof(dst)) == 8 &&
		     recv(sb, buf, sizeof(buf), 0) == 8;
	report(what, ok, rdtsc() - start, DATAGRAMS);
}

/* A router namespace (this one) between two pairs, the far ends in A and
 * B; a daemon's entry forwards 239.95.1.1 from A to B, and unicast
 * forwarding carries datagrams to B's address. */
static void router(void)
{
	struct netns a, b;
	int here = open("/proc/self/ns/net", O_RDONLY);
	int d = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
	int one = 1;
	int ok = here >= 0 && d >= 0 && netns_make(&a) == 0 && netns_make(&b) == 0 && add_pair("mra", "mxa") == 0 &&
		 add_pair("mrb", "mxb") == 0 &&
		 move_link("mxa", a.fd) == 0 &&
		 move_link("mxb", b.fd) == 0 &&
		 sh("ip link set mra up") && sh("ip link set mrb up") && sh("ip addr add 10.95.1.1/24 dev mra") &&
		 sh("ip addr add 10.95.2.1/24 dev mrb") &&
		 write_text("/proc/sys/net/ipv4/ip_forward", "1") == 0;
	int sa = -1, sb = -1;
	if (ok) {
		netns_enter(a.fd);
		ok = sh("ip link set lo up") && sh("ip link set mxa up") && sh("ip addr add 10.95.1.2/24 dev mxa") &&
		     sh("ip route add default via 10.95.1.1");
		sa = socket(AF_INET, SOCK_DGRAM, 0);
		netns_enter(b.fd);
		ok = ok && sh("ip link set lo up") && sh("ip link set mxb up") && sh("ip addr add 10.95.2.2/24 dev mxb") &&
		     sh("ip route add default via 10.95.2.1");
		sb = socket(AF_INET, SOCK_DGRAM, 0);
		netns_enter(here);
	}
	struct sockaddr_in port = {.sin_family = AF_INET, .sin_port = htons(4095)};
	struct ip_mreqn join = {.imr_multiaddr.s_addr = inet_addr("239.95.1.1")};
	join.imr_address.s_addr = inet_addr("10.95.2.2");
	struct in_addr out_if = {.s_addr = inet_addr("10.95.1.2")};
	int ttl = 8;
	ok = ok && sa >= 0 && sb >= 0 && bind(sb, (struct sockaddr *)&port, sizeof(port)) == 0 &&
	     setsockopt(sb, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) == 0 &&
	     setsockopt(sa, IPPROTO_IP, IP_MULTICAST_IF, &out_if, sizeof(out_if)) == 0 &&
	     setsockopt(sa, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
	     setsockopt(d, IPPROTO_IP, MRT_INIT, &one, sizeof(one)) == 0;
	struct vifctl va = {.vifc_vifi = 0, .vifc_threshold = 1}, vb = {.vifc_vifi = 1, .vifc_threshold = 1};
	va.vifc_lcl_addr = inet_addr("10.95.1.1");
	vb.vifc_lcl_addr = inet_addr("10.95.2.1");
	struct mfcctl m;
	memset(&m, 0, sizeof(m));
	m.mfcc_origin = inet_addr("10.95.1.2");
	m.mfcc_mcastgrp = inet_addr("239.95.1.1");
	m.mfcc_parent = 0;
	m.mfcc_ttls[1] = 1;
	ok = ok && setsockopt(d, IPPROTO_IP, MRT_ADD_VIF, &va, sizeof(va)) == 0 &&
	     setsockopt(d, IPPROTO_IP, MRT_ADD_VIF, &vb, sizeof(vb)) == 0 &&
	     setsockopt(d, IPPROTO_IP, MRT_ADD_MFC, &m, sizeof(m)) == 0;
	if (!ok) {
		printf("bench: UDP datagram forwarded between namespaces: not measured (no router)\n");
		return;
	}
	forwarded(sa, sb, "239.95.1.1", "multicast UDP datagram forwarded by a multicast route (sent in A, read in B)");
	forwarded(sa, sb, "10.95.2.2", "unicast UDP datagram forwarded by the same router (sent in A, read in B)");
	close(d);
	close(sa);
	close(sb);
	netns_drop(&b);
	netns_drop(&a);
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	static const unsigned char mac_a[6] = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x01};
	if (add_pair("pba", "pbb") != 0 || set_link("pba", 0, 0, IFLA_ADDRESS_, mac_a, 6) != 0 ||
	    set_link("pba", IFF_UP_, IFF_UP_, 0, NULL, 0) != 0 || set_link("pbb", IFF_UP_, IFF_UP_, 0, NULL, 0) != 0) {
		printf("bench: packet sockets: not measured (no test pair)\n");
	} else {
		ifindex_a = (int)if_nametoindex("pba");
		ifindex_b = (int)if_nametoindex("pbb");
		memset(frame, 0xff, 6);
		memcpy(frame + 6, mac_a, 6);
		frame[12] = ETHERTYPE_BENCH >> 8;
		frame[13] = ETHERTYPE_BENCH & 0xff;
		int tx = packet_socket(0, ifindex_a);
		if (tx < 0) {
			printf("bench: packet sockets: not measured (no packet socket)\n");
		} else {
			sent_alone(tx);
			sent_and_read(tx);
			sent_into_v3_ring(tx);
			sent_from_tx_ring();
			close(tx);
		}
	}
	router();
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
