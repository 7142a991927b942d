/*
 * Packet sockets over a test pair: raw, datagram and old-type sockets
 * receive what the other end sends, with the link-level source address,
 * a snapshot cut by a filter, auxiliary data and statistics; sends are
 * checked against the device's MTU; receive rings of versions 2 and 3 and
 * a version 2 transmit ring carry frames; fanout groups spread them; the
 * options and the address, bind and ring requests give their errors.
 * Frames use an EtherType of their own so that nothing else is counted.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "busybox_run.h"
#include "check.h"
#include "link_request.h"
#include "packet_abi.h"
#include "test_mounts.h"

/* The records and numbers of packet sockets. */
enum { AF_PACKET_ = 17, SOL_PACKET_ = 263 };
enum {
	PACKET_ADD_MEMBERSHIP_ = 1, PACKET_DROP_MEMBERSHIP_ = 2, PACKET_RX_RING_ = 5, PACKET_STATISTICS_ = 6,
	PACKET_COPY_THRESH_ = 7, PACKET_AUXDATA_ = 8, PACKET_VERSION_ = 10, PACKET_HDRLEN_ = 11, PACKET_RESERVE_ = 12,
	PACKET_TX_RING_ = 13, PACKET_LOSS_ = 14, PACKET_VNET_HDR_ = 15, PACKET_FANOUT_ = 18,
};
enum { TPACKET_V1_, TPACKET_V2_, TPACKET_V3_ };
enum { TP_STATUS_USER_ = 1, TP_STATUS_COPY_ = 2, TP_STATUS_SEND_REQUEST_ = 1, TP_STATUS_BLK_TMO_ = 0x20 };

struct sockaddr_pkt_ {
	uint16_t spkt_family;
	char spkt_device[14];
	uint16_t spkt_protocol;
};

struct tpacket_auxdata_ {
	uint32_t tp_status, tp_len, tp_snaplen;
	uint16_t tp_mac, tp_net, tp_vlan_tci, tp_vlan_tpid;
};

struct tpacket_stats_ {
	uint32_t tp_packets, tp_drops;
};

struct sock_filter_ {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
struct sock_fprog_ {
	unsigned short len;
	struct sock_filter_ *filter;
};

#define ETHERTYPE_TEST 0x88b5
#define ETH_HLEN_ 14

static int ifindex_a, ifindex_b;
static unsigned char mac_a[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};

static int index_of(const char *name)
{
	return (int)if_nametoindex(name);
}

static int packet_socket(int type, int proto_host)
{
	return socket(AF_PACKET_, type, htons((uint16_t)proto_host));
}

static int bind_to(int fd, int ifindex, int proto_host)
{
	struct sockaddr_ll_ sll = {.sll_family = AF_PACKET_, .sll_protocol = htons((uint16_t)proto_host),
				   .sll_ifindex = ifindex};
	return bind(fd, (struct sockaddr *)&sll, sizeof(sll));
}

/* A raw frame of len bytes to the broadcast address from end a. */
static size_t make_frame(unsigned char *f, size_t len, unsigned char seed)
{
	memset(f, 0xff, 6);
	memcpy(f + 6, mac_a, 6);
	f[12] = ETHERTYPE_TEST >> 8;
	f[13] = ETHERTYPE_TEST & 0xff;
	for (size_t i = ETH_HLEN_; i < len; i++)
		f[i] = (unsigned char)(seed + i);
	return len;
}

static int send_raw(int fd, size_t len, unsigned char seed)
{
	unsigned char f[2048];
	make_frame(f, len, seed);
	struct sockaddr_ll_ to = {.sll_family = AF_PACKET_, .sll_ifindex = ifindex_a};
	return (int)sendto(fd, f, len, 0, (struct sockaddr *)&to, sizeof(to));
}

static void set_up_pair(void)
{
	CHECK_EQ(add_pair("pka", "pkb"), 0);
	CHECK_EQ(set_link("pka", 0, 0, IFLA_ADDRESS_, mac_a, 6), 0);
	CHECK_EQ(set_link("pka", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link("pkb", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	ifindex_a = index_of("pka");
	ifindex_b = index_of("pkb");
	CHECK(ifindex_a > 0 && ifindex_b > 0);
}

/* Creation and binding refuse what they must. */
static void creation_and_binding(void)
{
	CHECK_ERR(socket(AF_PACKET_, SOCK_STREAM, 0), ESOCKTNOSUPPORT);
	int fd = packet_socket(SOCK_RAW, 0);
	CHECK(fd >= 0);
	struct sockaddr_ll_ sll = {.sll_family = AF_PACKET_, .sll_ifindex = ifindex_b};
	CHECK_ERR(bind(fd, (struct sockaddr *)&sll, sizeof(sll) - 1), EINVAL);
	sll.sll_family = AF_INET;
	CHECK_ERR(bind(fd, (struct sockaddr *)&sll, sizeof(sll)), EINVAL);
	CHECK_ERR(bind_to(fd, 100000, ETHERTYPE_TEST), ENODEV);
	/* Twice to the same device and protocol: nothing changes. */
	CHECK_OK(bind_to(fd, ifindex_b, ETHERTYPE_TEST));
	CHECK_OK(bind_to(fd, ifindex_b, ETHERTYPE_TEST));
	struct sockaddr_ll_ name;
	socklen_t len = sizeof(name);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&name, &len));
	CHECK_EQ(len, 18);
	CHECK_EQ(name.sll_ifindex, ifindex_b);
	CHECK_EQ(name.sll_protocol, htons(ETHERTYPE_TEST));
	CHECK_EQ(name.sll_halen, 6);
	CHECK_EQ(name.sll_hatype, 1);
	int amount = -1;
	CHECK_OK(ioctl(fd, 0x541B /* SIOCINQ */, &amount));
	CHECK_EQ(amount, 0);
	/* An unprivileged process may not make one. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(65534))
			_exit(2);
		_exit(socket(AF_PACKET_, SOCK_RAW, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
}

/* A raw socket sees the whole frame, a datagram socket the frame without
 * its link-layer header; both get the sender's hardware address. */
static void raw_and_datagram_receive(void)
{
	int tx = packet_socket(SOCK_RAW, 0);
	int raw = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
	int dgram = packet_socket(SOCK_DGRAM, ETHERTYPE_TEST);
	CHECK(tx >= 0 && raw >= 0 && dgram >= 0);
	CHECK_OK(bind_to(raw, ifindex_b, ETHERTYPE_TEST));
	CHECK_OK(bind_to(dgram, ifindex_b, ETHERTYPE_TEST));
	CHECK_EQ(send_raw(tx, 100, 7), 100);

	unsigned char buf[2048], want[2048];
	make_frame(want, 100, 7);
	struct sockaddr_ll_ from;
	socklen_t fl = sizeof(from);
	CHECK_EQ(recvfrom(raw, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl), 100);
	CHECK(!memcmp(buf, want, 100));
	CHECK_EQ(fl, 18);
	CHECK_EQ(from.sll_ifindex, ifindex_b);
	CHECK_EQ(from.sll_pkttype, 1 /* broadcast */);
	CHECK_EQ(from.sll_protocol, htons(ETHERTYPE_TEST));
	CHECK(!memcmp(from.sll_addr, mac_a, 6));

	CHECK_EQ(recv(dgram, buf, sizeof(buf), 0), 100 - ETH_HLEN_);
	CHECK(!memcmp(buf, want + ETH_HLEN_, 100 - ETH_HLEN_));

	/* Cut short by the reader: the truncation flag, or the whole
	 * length when asked. */
	CHECK_EQ(send_raw(tx, 200, 9), 200);
	struct iovec iov = {buf, 50};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1};
	CHECK_EQ(recvmsg(raw, &mh, MSG_TRUNC), 200);
	CHECK(mh.msg_flags & MSG_TRUNC);
	CHECK_EQ(recv(dgram, buf, 10, 0), 10);

	struct tpacket_stats_ st;
	socklen_t sl = sizeof(st);
	CHECK_OK(getsockopt(raw, SOL_PACKET_, PACKET_STATISTICS_, &st, &sl));
	CHECK_EQ(sl, 8);
	CHECK_EQ(st.tp_packets, 2);
	CHECK_EQ(st.tp_drops, 0);
	CHECK_OK(getsockopt(raw, SOL_PACKET_, PACKET_STATISTICS_, &st, &sl));
	CHECK_EQ(st.tp_packets, 0);
	close(tx);
	close(raw);
	close(dgram);
}

/* A filter that keeps 64 bytes: the reader gets 64, and the auxiliary
 * data tells the frame's length. */
static void filter_snapshot_and_auxdata(void)
{
	int tx = packet_socket(SOCK_RAW, 0);
	int rx = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
	CHECK_OK(bind_to(rx, ifindex_b, ETHERTYPE_TEST));
	struct sock_filter_ keep64[] = {{0x06 /* BPF_RET|BPF_K */, 0, 0, 64}};
	struct sock_fprog_ prog = {1, keep64};
	CHECK_OK(setsockopt(rx, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)));
	int one = 1;
	CHECK_OK(setsockopt(rx, SOL_PACKET_, PACKET_AUXDATA_, &one, sizeof(one)));
	CHECK_EQ(send_raw(tx, 1000, 3), 1000);
	unsigned char buf[2048];
	char control[256];
	struct iovec iov = {buf, sizeof(buf)};
	struct msghdr mh = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof(control)};
	CHECK_EQ(recvmsg(rx, &mh, 0), 64);
	struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
	CHECK(c != NULL);
	if (c) {
		CHECK_EQ(c->cmsg_level, SOL_PACKET_);
		CHECK_EQ(c->cmsg_type, PACKET_AUXDATA_);
		struct tpacket_auxdata_ aux;
		memcpy(&aux, CMSG_DATA(c), sizeof(aux));
		CHECK_EQ(aux.tp_len, 1000);
		CHECK_EQ(aux.tp_snaplen, 64);
		CHECK_EQ(aux.tp_status & TP_STATUS_USER_, TP_STATUS_USER_);
		CHECK_EQ(aux.tp_net, ETH_HLEN_);
	}
	close(tx);
	close(rx);
}

/* Sends are held to the device's MTU; an unbound socket has nowhere to
 * send; the segmentation header is checked. */
static void send_limits(void)
{
	int dg = packet_socket(SOCK_DGRAM, ETHERTYPE_TEST);
	unsigned char buf[1600] = {0};
	struct sockaddr_ll_ to = {.sll_family = AF_PACKET_, .sll_protocol = htons(ETHERTYPE_TEST),
				  .sll_ifindex = ifindex_a, .sll_halen = 6};
	memset(to.sll_addr, 0xff, 6);
	CHECK_EQ(sendto(dg, buf, 1500, 0, (struct sockaddr *)&to, sizeof(to)), 1500);
	CHECK_ERR(sendto(dg, buf, 1505, 0, (struct sockaddr *)&to, sizeof(to)), EMSGSIZE);
	CHECK_ERR(sendto(dg, buf, 10, 0, (struct sockaddr *)&to, 19), EINVAL);
	CHECK_ERR(send(dg, buf, 10, 0), ENXIO);
	close(dg);

	int raw = packet_socket(SOCK_RAW, 0);
	int one = 1;
	CHECK_OK(setsockopt(raw, SOL_PACKET_, PACKET_VNET_HDR_, &one, sizeof(one)));
	unsigned char frame[64] = {0};
	frame[1] = 1;  /* gso_type TCP over IPv4 */
	/* gso_size (bytes 4 and 5) stays 0. */
	make_frame(frame + 10, 54, 1);
	struct sockaddr_ll_ rto = {.sll_family = AF_PACKET_, .sll_ifindex = ifindex_a};
	CHECK_ERR(sendto(raw, frame, sizeof(frame), 0, (struct sockaddr *)&rto, sizeof(rto)), EINVAL);
	/* Reading with the header needs room for it. */
	CHECK_OK(bind_to(raw, ifindex_b, ETHERTYPE_TEST));
	int tx = packet_socket(SOCK_RAW, 0);
	CHECK_EQ(send_raw(tx, 60, 2), 60);
	CHECK_ERR(recv(raw, buf, 9, 0), EINVAL);
	close(tx);
	close(raw);

	int dg2 = packet_socket(SOCK_DGRAM, 0);
	CHECK_ERR(setsockopt(dg2, SOL_PACKET_, PACKET_VNET_HDR_, &one, sizeof(one)), EINVAL);
	close(dg2);
}

/* The old packet type: sends need an address; frames come with the
 * device's name. */
static void old_packet_type(void)
{
	int fd = socket(AF_PACKET_, SOCK_PACKET, htons(ETHERTYPE_TEST));
	CHECK(fd >= 0);
	unsigned char buf[128];
	CHECK_ERR(send(fd, buf, 20, 0), ENOTCONN);
	struct sockaddr sa = {.sa_family = AF_PACKET_};
	strcpy(sa.sa_data, "pkb");
	CHECK_OK(bind(fd, &sa, sizeof(sa)));
	int tx = packet_socket(SOCK_RAW, 0);
	CHECK_EQ(send_raw(tx, 80, 5), 80);
	struct sockaddr_pkt_ from;
	socklen_t fl = sizeof(from);
	CHECK_EQ(recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl), 80);
	CHECK_EQ(fl, 18);
	CHECK(!strcmp(from.spkt_device, "pkb"));
	CHECK_EQ(from.spkt_protocol, htons(ETHERTYPE_TEST));
	close(tx);
	close(fd);
}

/* A ring frame too short for a frame keeps its start and the copy mark,
 * and the whole frame goes to the receive queue too. */
static void copy_of_large_frames(void)
{
	int rx = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
	int v = TPACKET_V2_, one = 1;
	CHECK_OK(setsockopt(rx, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)));
	CHECK_OK(setsockopt(rx, SOL_PACKET_, PACKET_COPY_THRESH_, &one, sizeof(one)));
	struct tpacket_req3_ req = {4096, 1, 1024, 4, 0, 0, 0};
	CHECK_OK(setsockopt(rx, SOL_PACKET_, PACKET_RX_RING_, &req, 16));
	unsigned char *ring = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0);
	CHECK(ring != MAP_FAILED);
	CHECK_OK(bind_to(rx, ifindex_b, ETHERTYPE_TEST));
	int tx = packet_socket(SOCK_RAW, 0);
	CHECK_EQ(send_raw(tx, 1514, 21), 1514);
	volatile struct tpacket2_hdr_ *h = (struct tpacket2_hdr_ *)ring;
	struct pollfd p = {rx, POLLIN, 0};
	while (!(h->tp_status & TP_STATUS_USER_))
		CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK(h->tp_status & TP_STATUS_COPY_);
	CHECK_EQ(h->tp_len, 1514);
	CHECK_EQ(h->tp_snaplen, 1024 - 66);
	unsigned char buf[2048], want[2048];
	make_frame(want, 1514, 21);
	CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 1514);
	CHECK(!memcmp(buf, want, 1514));
	munmap(ring, 4096);
	close(tx);
	close(rx);
}

/* busybox arping asks over a datagram packet socket and hears the other
 * end's answer. */
static void busybox_arping(void)
{
	CHECK_EQ(bb("ip addr add 10.88.0.1/24 dev pka"), 0);
	CHECK_EQ(bb("ip addr add 10.88.0.2/24 dev pkb"), 0);
	CHECK_EQ(bb("arping -I pka -c 1 -w 100 10.88.0.2"), 0);
	CHECK(strstr(out, "Received 1 response") != NULL);
}

/* Options and their errors. */
static void option_rules(void)
{
	int fd = packet_socket(SOCK_RAW, 0);
	int v = 3;
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)), EINVAL);
	v = TPACKET_V1_;
	socklen_t l = sizeof(v);
	CHECK_OK(getsockopt(fd, SOL_PACKET_, PACKET_HDRLEN_, &v, &l));
	CHECK_EQ(v, 32);
	v = TPACKET_V3_;
	CHECK_OK(getsockopt(fd, SOL_PACKET_, PACKET_HDRLEN_, &v, &l));
	CHECK_EQ(v, 48);
	v = 9;
	CHECK_ERR(getsockopt(fd, SOL_PACKET_, PACKET_HDRLEN_, &v, &l), EINVAL);
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RESERVE_, &v, 3), EINVAL);
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, 3, &v, sizeof(v)), ENOPROTOOPT);
	CHECK_ERR(getsockopt(fd, SOL_PACKET_, PACKET_COPY_THRESH_, &v, &l), ENOPROTOOPT);
	CHECK_ERR(setsockopt(fd, SOL_PACKET_ + 1, PACKET_VERSION_, &v, sizeof(v)), ENOPROTOOPT);

	/* Ring geometry: frames of 16-byte multiples at least the header
	 * long, blocks of whole pages, counts that agree. */
	v = TPACKET_V2_;
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)));
	struct tpacket_req3_ req = {4096, 1, 2040, 2, 0, 0, 0};
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, 16), EINVAL);
	req.tp_frame_size = 48;
	req.tp_frame_nr = 85;
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, 16), EINVAL);
	req = (struct tpacket_req3_){4000, 1, 2048, 2, 0, 0, 0};
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, 16), EINVAL);
	req = (struct tpacket_req3_){4096, 1, 2048, 3, 0, 0, 0};
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, 16), EINVAL);
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, 15), EINVAL);
	/* A reserve near 2^32 would wrap the frame's sums: refused. */
	unsigned int huge = 0xfffffff0u;
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_RESERVE_, &huge, sizeof(huge)));
	req = (struct tpacket_req3_){4096, 1, 2048, 2, 0, 0, 0};
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, 16), EINVAL);
	unsigned int zero = 0;
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_RESERVE_, &zero, sizeof(zero)));
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, 16));
	/* With a ring, the layout options are fixed. */
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)), EBUSY);
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RESERVE_, &zero, sizeof(zero)), EBUSY);
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, 16), EBUSY);
	close(fd);

	/* Version 3 has no transmit ring, and its block must hold more than
	 * its descriptor and private area. */
	fd = packet_socket(SOCK_RAW, 0);
	v = TPACKET_V3_;
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)));
	req = (struct tpacket_req3_){4096, 1, 2048, 2, 0, 4096 - 48, 0};
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, sizeof(req)), EINVAL);
	req.tp_sizeof_priv = 0xfffffff8u;
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_RX_RING_, &req, sizeof(req)), EINVAL);
	req.tp_sizeof_priv = 0;
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_TX_RING_, &req, sizeof(req)), EINVAL);
	close(fd);
}

/* A version 2 receive ring: each frame lands at the offsets the header
 * gives, handed over by its status word. */
static void version2_ring(void)
{
	int rx = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
	int v = TPACKET_V2_;
	CHECK_OK(setsockopt(rx, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)));
	struct tpacket_req3_ req = {4096, 2, 2048, 4, 0, 0, 0};
	CHECK_OK(setsockopt(rx, SOL_PACKET_, PACKET_RX_RING_, &req, 16));
	unsigned char *ring = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0);
	CHECK(ring != MAP_FAILED);
	CHECK_ERR(mmap(NULL, 4096, PROT_READ, MAP_SHARED, rx, 0), EINVAL);
	CHECK_OK(bind_to(rx, ifindex_b, ETHERTYPE_TEST));

	int tx = packet_socket(SOCK_RAW, 0);
	CHECK_EQ(send_raw(tx, 1514, 11), 1514);
	struct pollfd p = {rx, POLLIN, 0};
	CHECK_EQ(poll(&p, 1, -1), 1);
	volatile struct tpacket2_hdr_ *h = (struct tpacket2_hdr_ *)ring;
	CHECK(h->tp_status & TP_STATUS_USER_);
	CHECK_EQ(h->tp_len, 1514);
	CHECK_EQ(h->tp_snaplen, 1514);
	CHECK_EQ(h->tp_net, 80);
	CHECK_EQ(h->tp_mac, 66);
	unsigned char want[2048];
	make_frame(want, 1514, 11);
	CHECK(!memcmp(ring + h->tp_mac, want, 1514));
	struct sockaddr_ll_ *sll = (struct sockaddr_ll_ *)(ring + 32);
	CHECK_EQ(sll->sll_ifindex, ifindex_b);
	CHECK(!memcmp(sll->sll_addr, mac_a, 6));
	h->tp_status = 0;

	/* Four frames fill the ring; a fifth is dropped and counted, and the
	 * next frame delivered after that carries the loss mark. */
	for (int i = 0; i < 4; i++)
		CHECK_EQ(send_raw(tx, 60, (unsigned char)i), 60);
	for (int i = 0; i < 4; i++) {
		volatile struct tpacket2_hdr_ *f = (struct tpacket2_hdr_ *)(ring + ((1 + i) % 4) * 2048);
		while (!(f->tp_status & TP_STATUS_USER_))
			CHECK_EQ(poll(&p, 1, -1), 1);
	}
	CHECK_EQ(send_raw(tx, 60, 9), 60);
	struct tpacket_stats_ st;
	socklen_t sl = sizeof(st);
	for (;;) {
		CHECK_OK(getsockopt(rx, SOL_PACKET_, PACKET_STATISTICS_, &st, &sl));
		if (st.tp_drops)
			break;
		sched_yield();
	}
	CHECK_EQ(st.tp_drops, 1);
	munmap(ring, 8192);
	close(tx);
	close(rx);
}

/* A version 3 ring: packets gather in a block that is handed over when
 * the next does not fit, or when its retire timer runs out. */
static void version3_ring(void)
{
	int rx = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
	int v = TPACKET_V3_;
	CHECK_OK(setsockopt(rx, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)));
	/* A minute's time-out: only a full block is handed over here. */
	struct tpacket_req3_ req = {8192, 2, 2048, 8, 60000, 16, 0};
	CHECK_OK(setsockopt(rx, SOL_PACKET_, PACKET_RX_RING_, &req, sizeof(req)));
	unsigned char *ring = mmap(NULL, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0);
	CHECK(ring != MAP_FAILED);
	CHECK_OK(bind_to(rx, ifindex_b, ETHERTYPE_TEST));
	int tx = packet_socket(SOCK_RAW, 0);
	/* Each takes 82 + 1500 bytes rounded up to 8: five fit in a block,
	 * the sixth opens the next block. */
	for (int i = 0; i < 6; i++)
		CHECK_EQ(send_raw(tx, 1500, (unsigned char)i), 1500);
	volatile struct tpacket_block_desc_ *d = (struct tpacket_block_desc_ *)ring;
	struct pollfd p = {rx, POLLIN, 0};
	while (!(d->block_status & TP_STATUS_USER_))
		CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK_EQ(d->block_status, TP_STATUS_USER_);
	CHECK_EQ(d->version, TPACKET_V3_);
	CHECK_EQ(d->offset_to_priv, 48);
	CHECK_EQ(d->offset_to_first_pkt, 64);
	CHECK_EQ(d->num_pkts, 5);
	CHECK_EQ(d->seq_lo, 1);
	CHECK_EQ(d->blk_len, 64 + 5 * 1584);
	unsigned char want[2048];
	unsigned char *pkt = (unsigned char *)d + d->offset_to_first_pkt;
	for (unsigned int i = 0; i < 5; i++) {
		struct tpacket3_hdr_ *h = (struct tpacket3_hdr_ *)pkt;
		CHECK_EQ(h->tp_len, 1500);
		CHECK_EQ(h->tp_snaplen, 1500);
		CHECK_EQ(h->tp_mac, 82);
		CHECK_EQ(h->tp_net, 96);
		make_frame(want, 1500, (unsigned char)i);
		CHECK(!memcmp(pkt + h->tp_mac, want, 1500));
		CHECK_EQ(h->tp_next_offset, i < 4 ? 1584 : 0);
		pkt += h->tp_next_offset;
	}
	d->block_status = 0;
	munmap(ring, 16384);
	close(tx);
	close(rx);

	/* A block that nothing fills is handed over by the timer, empty. */
	int idle = packet_socket(SOCK_RAW, ETHERTYPE_TEST + 1);
	CHECK_OK(setsockopt(idle, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)));
	req = (struct tpacket_req3_){4096, 2, 2048, 4, 10, 0, 0};
	CHECK_OK(setsockopt(idle, SOL_PACKET_, PACKET_RX_RING_, &req, sizeof(req)));
	ring = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, idle, 0);
	CHECK(ring != MAP_FAILED);
	d = (struct tpacket_block_desc_ *)ring;
	p.fd = idle;
	while (!(d->block_status & TP_STATUS_USER_))
		CHECK_EQ(poll(&p, 1, -1), 1);
	CHECK_EQ(d->block_status, TP_STATUS_USER_ | TP_STATUS_BLK_TMO_);
	CHECK_EQ(d->num_pkts, 0);
	CHECK(d->last_sec >= d->first_sec);
	munmap(ring, 8192);
	close(idle);
}

/* A version 2 transmit ring sends its filled frames in one call. */
static void transmit_ring(void)
{
	int rx = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
	CHECK_OK(bind_to(rx, ifindex_b, ETHERTYPE_TEST));
	int tx = packet_socket(SOCK_RAW, 0);
	int v = TPACKET_V2_;
	CHECK_OK(setsockopt(tx, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)));
	struct tpacket_req3_ req = {4096, 1, 2048, 2, 0, 0, 0};
	CHECK_OK(setsockopt(tx, SOL_PACKET_, PACKET_TX_RING_, &req, 16));
	unsigned char *ring = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, tx, 0);
	CHECK(ring != MAP_FAILED);
	CHECK_OK(bind_to(tx, ifindex_a, 0));
	for (int i = 0; i < 2; i++) {
		struct tpacket2_hdr_ *h = (struct tpacket2_hdr_ *)(ring + i * 2048);
		make_frame(ring + i * 2048 + 32, 300 + (size_t)i, (unsigned char)(40 + i));
		h->tp_len = 300 + (uint32_t)i;
		h->tp_status = TP_STATUS_SEND_REQUEST_;
	}
	CHECK_EQ(send(tx, NULL, 0, 0), 601);
	unsigned char buf[2048], want[2048];
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 300 + i);
		make_frame(want, 300 + (size_t)i, (unsigned char)(40 + i));
		CHECK(!memcmp(buf, want, 300 + (size_t)i));
	}
	/* A raw frame no longer than the link-layer header is refused; with
	 * the loss option it is skipped. */
	volatile struct tpacket2_hdr_ *h = (struct tpacket2_hdr_ *)ring;
	while (h->tp_status != 0)
		sched_yield();
	h->tp_len = ETH_HLEN_;
	h->tp_status = TP_STATUS_SEND_REQUEST_;
	CHECK_ERR(send(tx, NULL, 0, 0), EINVAL);
	CHECK_EQ(h->tp_status, 4 /* wrong format */);
	munmap(ring, 4096);
	close(tx);
	close(rx);
}

/* A thousand frames leave through a version 2 transmit ring of sixteen
 * frames, refilled as the kernel hands frames back, and the other end
 * receives each of them once, in order. */
static void transmit_ring_thousand(void)
{
	enum { FRAMES = 16, FRAME_SIZE = 2048, TOTAL = 1000, LEN = 100 };
	int rx = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
	CHECK_OK(bind_to(rx, ifindex_b, ETHERTYPE_TEST));
	int tx = packet_socket(SOCK_RAW, 0);
	int v = TPACKET_V2_;
	CHECK_OK(setsockopt(tx, SOL_PACKET_, PACKET_VERSION_, &v, sizeof(v)));
	struct tpacket_req3_ req = {4096, FRAMES * FRAME_SIZE / 4096, FRAME_SIZE, FRAMES, 0, 0, 0};
	CHECK_OK(setsockopt(tx, SOL_PACKET_, PACKET_TX_RING_, &req, 16));
	unsigned char *ring = mmap(NULL, FRAMES * FRAME_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, tx, 0);
	CHECK(ring != MAP_FAILED);
	if (ring == MAP_FAILED)
		return;
	CHECK_OK(bind_to(tx, ifindex_a, 0));
	int sent = 0, received = 0, slot = 0;
	while (sent < TOTAL) {
		/* Fill every frame the kernel has handed back, in ring order. */
		int batch = 0;
		for (; batch < FRAMES && sent + batch < TOTAL; batch++) {
			volatile struct tpacket2_hdr_ *h = (struct tpacket2_hdr_ *)(ring + slot * FRAME_SIZE);
			while (h->tp_status != 0)
				sched_yield();
			unsigned char *f = ring + slot * FRAME_SIZE + 32;
			const int number = sent + batch;
			make_frame(f, LEN, (unsigned char)number);
			f[ETH_HLEN_] = (unsigned char)(number >> 8);
			f[ETH_HLEN_ + 1] = (unsigned char)number;
			h->tp_len = LEN;
			h->tp_status = TP_STATUS_SEND_REQUEST_;
			slot = (slot + 1) % FRAMES;
		}
		CHECK_EQ(send(tx, NULL, 0, 0), (ssize_t)batch * LEN);
		sent += batch;
		for (; received < sent; received++) {
			unsigned char buf[256];
			if (recv(rx, buf, sizeof(buf), 0) != LEN) {
				CHECK(!"each frame arrives whole");
				break;
			}
			CHECK_EQ(buf[ETH_HLEN_] << 8 | buf[ETH_HLEN_ + 1], received);
		}
	}
	CHECK_EQ(received, TOTAL);
	struct tpacket_stats_ st;
	socklen_t len = sizeof(st);
	CHECK_OK(getsockopt(rx, SOL_PACKET_, PACKET_STATISTICS_, &st, &len));
	CHECK_EQ(st.tp_packets, TOTAL);
	CHECK_EQ(st.tp_drops, 0);
	munmap(ring, FRAMES * FRAME_SIZE);
	close(tx);
	close(rx);
}

/* A fanout group spreads frames over its members. */
static void fanout_groups(void)
{
	int unbound = packet_socket(SOCK_RAW, 0);
	int val = 7 | (1 /* round robin */ << 16);
	CHECK_ERR(setsockopt(unbound, SOL_PACKET_, PACKET_FANOUT_, &val, sizeof(val)), EINVAL);
	close(unbound);

	enum { MEMBERS = 4 };
	int m[MEMBERS];
	for (int i = 0; i < MEMBERS; i++) {
		m[i] = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
		CHECK_OK(bind_to(m[i], ifindex_b, ETHERTYPE_TEST));
		CHECK_OK(setsockopt(m[i], SOL_PACKET_, PACKET_FANOUT_, &val, sizeof(val)));
	}
	int got = 0;
	socklen_t gl = sizeof(got);
	CHECK_OK(getsockopt(m[0], SOL_PACKET_, PACKET_FANOUT_, &got, &gl));
	CHECK_EQ(got, val);
	CHECK_ERR(setsockopt(m[0], SOL_PACKET_, PACKET_FANOUT_, &val, sizeof(val)), EALREADY);
	CHECK_ERR(bind_to(m[0], ifindex_b, ETHERTYPE_TEST), EINVAL);
	int other_flags = val | (0x10 << 24);
	int extra = packet_socket(SOCK_RAW, ETHERTYPE_TEST);
	CHECK_OK(bind_to(extra, ifindex_b, ETHERTYPE_TEST));
	CHECK_ERR(setsockopt(extra, SOL_PACKET_, PACKET_FANOUT_, &other_flags, sizeof(other_flags)), EINVAL);
	int rollover_with_flag = 8 | (3 << 16) | (0x10 << 24);
	CHECK_ERR(setsockopt(extra, SOL_PACKET_, PACKET_FANOUT_, &rollover_with_flag, sizeof(rollover_with_flag)),
		  EINVAL);
	close(extra);

	/* Round robin: eight frames, two to each member. */
	int tx = packet_socket(SOCK_RAW, 0);
	for (int i = 0; i < 2 * MEMBERS; i++)
		CHECK_EQ(send_raw(tx, 60, (unsigned char)i), 60);
	unsigned char buf[128];
	for (int i = 0; i < MEMBERS; i++) {
		CHECK_EQ(recv(m[i], buf, sizeof(buf), 0), 60);
		CHECK_EQ(recv(m[i], buf, sizeof(buf), 0), 60);
	}
	for (int i = 0; i < MEMBERS; i++)
		CHECK_ERR(recv(m[i], buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
	for (int i = 0; i < MEMBERS; i++)
		close(m[i]);
	close(tx);
}

/* Four sockets bound to proto on end b, in group id under the rule and
 * flags given (the option value's upper half). */
static void make_group(int m[4], int id, int rule_and_flags, int proto, int rcvbuf)
{
	const int val = id | rule_and_flags << 16;
	for (int i = 0; i < 4; i++) {
		m[i] = packet_socket(SOCK_RAW, proto);
		if (rcvbuf)
			CHECK_OK(setsockopt(m[i], SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)));
		CHECK_OK(bind_to(m[i], ifindex_b, proto));
		CHECK_OK(setsockopt(m[i], SOL_PACKET_, PACKET_FANOUT_, &val, sizeof(val)));
	}
}

static void close_group(int m[4])
{
	for (int i = 0; i < 4; i++)
		close(m[i]);
}

enum { SPREAD_MAX = 128 };
struct spread {
	int count[4];
	int seed[4][SPREAD_MAX]; /* in the order each member read them */
};

/* Reads `total` test frames from the members (seed = their first payload
 * byte - 14, see make_frame) as they come; then none is left. */
static void collect(int m[4], int total, struct spread *sp)
{
	memset(sp, 0, sizeof(*sp));
	int got = 0;
	while (got < total) {
		struct pollfd p[4];
		for (int i = 0; i < 4; i++)
			p[i] = (struct pollfd){.fd = m[i], .events = POLLIN};
		if (poll(p, 4, 30000) <= 0) {
			CHECK(!"every frame reaches a member");
			return;
		}
		for (int i = 0; i < 4; i++) {
			unsigned char f[128];
			if (!(p[i].revents & POLLIN) || recv(m[i], f, sizeof(f), MSG_DONTWAIT) != 60)
				continue;
			if (sp->count[i] < SPREAD_MAX)
				sp->seed[i][sp->count[i]] = (unsigned char)(f[ETH_HLEN_] - ETH_HLEN_);
			sp->count[i]++;
			got++;
		}
	}
	unsigned char f[128];
	for (int i = 0; i < 4; i++)
		CHECK_ERR(recv(m[i], f, sizeof(f), MSG_DONTWAIT), EAGAIN);
}

static void pin_to(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	CHECK_OK(sched_setaffinity(0, sizeof(set), &set));
}

/* The queued receive memory /proc/net/packet shows for a socket. */
static long rmem_of(int fd)
{
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(bb("cat /proc/net/packet"), 0);
	for (char *line = strchr(out, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
		char sk[32];
		int refs, type, iface, running;
		unsigned proto;
		unsigned long rmem, user, inode;
		if (sscanf(line + 1, "%31s %d %d %x %d %d %lu %lu %lu", sk, &refs, &type, &proto, &iface, &running,
			   &rmem, &user, &inode) == 9 &&
		    inode == (unsigned long)st.st_ino)
			return (long)rmem;
	}
	CHECK(!"the socket is listed");
	return -1;
}

/* Members with the smallest receive buffer fill in slot order: the first
 * takes frames until it has no room for another, then the next. The
 * option's rule and flags are given; the sender stays on processor 0. */
static void fill_in_slot_order(int id, int rule_and_flags)
{
	int m[4];
	make_group(m, id, rule_and_flags, ETHERTYPE_TEST, 1);
	int rcvbuf = 0;
	socklen_t len = sizeof(rcvbuf);
	CHECK_OK(getsockopt(m[0], SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len));
	int tx = packet_socket(SOCK_RAW, 0);
	pin_to(0);
	/* The first frame shows what one frame costs. */
	CHECK_EQ(send_raw(tx, 60, 0), 60);
	struct pollfd p = {.fd = m[0], .events = POLLIN};
	CHECK_EQ(poll(&p, 1, 30000), 1);
	const long truesize = rmem_of(m[0]);
	CHECK(truesize > 0);
	const int room = truesize > 0 ? (int)(rcvbuf / truesize) : 1;
	CHECK(room >= 1 && 3 * room + 1 <= SPREAD_MAX);
	const int total = 3 * room + 1;
	for (int i = 1; i < total; i++)
		CHECK_EQ(send_raw(tx, 60, (unsigned char)i), 60);
	struct spread sp;
	collect(m, total, &sp);
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(sp.count[i], i < 3 ? room : 1);
		for (int k = 0; k < sp.count[i] && k < SPREAD_MAX; k++)
			CHECK_EQ(sp.seed[i][k], i * room + k);
	}
	struct tpacket_stats_ st;
	len = sizeof(st);
	for (int i = 0; i < 4; i++) {
		CHECK_OK(getsockopt(m[i], SOL_PACKET_, PACKET_STATISTICS_, &st, &len));
		CHECK_EQ(st.tp_drops, 0);
	}
	close(tx);
	close_group(m);
}

/* An IPv4 UDP frame to the broadcast address from end a, of flow `flow`
 * (its source port), numbered in its payload. */
static int send_flow(int fd, int flow, int number)
{
	unsigned char f[64];
	memset(f, 0, sizeof(f));
	memset(f, 0xff, 6);
	memcpy(f + 6, mac_a, 6);
	f[12] = 0x08;
	unsigned char *ip = f + ETH_HLEN_;
	ip[0] = 0x45;
	ip[3] = 20 + 8 + 8;
	ip[8] = 64;
	ip[9] = 17;
	const unsigned char src[4] = {10, 77, 0, 1}, dst[4] = {10, 77, 0, 2};
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	unsigned sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (unsigned)(ip[i] << 8 | ip[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	ip[10] = (unsigned char)(~sum >> 8);
	ip[11] = (unsigned char)~sum;
	unsigned char *udp = ip + 20;
	udp[0] = (unsigned char)((1000 + flow) >> 8);
	udp[1] = (unsigned char)(1000 + flow);
	udp[2] = 0x42;
	udp[3] = 0x42;
	udp[5] = 16;
	udp[8] = (unsigned char)flow;
	udp[9] = (unsigned char)number;
	struct sockaddr_ll_ to = {.sll_family = AF_PACKET_, .sll_ifindex = ifindex_a};
	return (int)sendto(fd, f, sizeof(f), 0, (struct sockaddr *)&to, sizeof(to));
}

/* Flow hashing: every frame of a flow goes to the same member, and
 * sixteen flows do not all meet at one. Only the test's own UDP frames
 * (port 0x4242) are counted: the group hears all of IPv4 on b. */
static void fanout_by_flow_hash(void)
{
	int m[4];
	make_group(m, 0x61, 0 /* hash */, 0x0800, 0);
	int tx = packet_socket(SOCK_RAW, 0);
	enum { FLOWS = 16, EACH = 3 };
	for (int n = 0; n < EACH; n++)
		for (int flow = 0; flow < FLOWS; flow++)
			CHECK_EQ(send_flow(tx, flow, n), 64);
	int member_of[FLOWS];
	for (int flow = 0; flow < FLOWS; flow++)
		member_of[flow] = -1;
	int got = 0, members_used = 0;
	while (got < FLOWS * EACH) {
		struct pollfd p[4];
		for (int i = 0; i < 4; i++)
			p[i] = (struct pollfd){.fd = m[i], .events = POLLIN};
		if (poll(p, 4, 30000) <= 0) {
			CHECK(!"every flow frame reaches a member");
			break;
		}
		for (int i = 0; i < 4; i++) {
			unsigned char f[128];
			if (!(p[i].revents & POLLIN) || recv(m[i], f, sizeof(f), MSG_DONTWAIT) != 64)
				continue;
			if (f[12] != 0x08 || f[ETH_HLEN_ + 9] != 17 || f[ETH_HLEN_ + 22] != 0x42 || f[ETH_HLEN_ + 23] != 0x42)
				continue;
			const int flow = f[ETH_HLEN_ + 28];
			CHECK(flow < FLOWS);
			if (flow >= FLOWS)
				continue;
			if (member_of[flow] < 0)
				member_of[flow] = i;
			CHECK_EQ(member_of[flow], i);
			got++;
		}
	}
	for (int i = 0; i < 4; i++) {
		int used = 0;
		for (int flow = 0; flow < FLOWS; flow++)
			used |= member_of[flow] == i;
		members_used += used;
	}
	CHECK(members_used >= 2);
	close(tx);
	close_group(m);
}

/* Each spreading rule over a group of four. */
static void fanout_rules(void)
{
	int m[4];
	struct spread sp;
	int tx = packet_socket(SOCK_RAW, 0);
	const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	CHECK(cpus >= 1);

	/* Processor: a frame goes to the member of the processor that
	 * receives it, and the pair receives on the sender's processor. */
	make_group(m, 0x62, 2, ETHERTYPE_TEST, 0);
	for (int cpu = 0; cpu < cpus && cpu < 4; cpu++) {
		pin_to(cpu);
		for (int i = 0; i < 3; i++)
			CHECK_EQ(send_raw(tx, 60, (unsigned char)i), 60);
		collect(m, 3, &sp);
		CHECK_EQ(sp.count[cpu], 3);
	}
	close_group(m);

	/* Random: every frame reaches one member, and 64 reach all four. */
	make_group(m, 0x63, 4, ETHERTYPE_TEST, 0);
	for (int i = 0; i < 64; i++)
		CHECK_EQ(send_raw(tx, 60, (unsigned char)i), 60);
	collect(m, 64, &sp);
	for (int i = 0; i < 4; i++)
		CHECK(sp.count[i] >= 1);
	close_group(m);

	/* Receive queue: the pair has one queue, 0, so member 0 gets all. */
	make_group(m, 0x64, 5, ETHERTYPE_TEST, 0);
	for (int i = 0; i < 8; i++)
		CHECK_EQ(send_raw(tx, 60, (unsigned char)i), 60);
	collect(m, 8, &sp);
	CHECK_EQ(sp.count[0], 8);
	close_group(m);
	close(tx);

	fanout_by_flow_hash();
	/* Fill-then-move-on as the rule, and as the flag over the processor
	 * rule (all frames from processor 0 choose member 0 first). */
	fill_in_slot_order(0x65, 3);
	fill_in_slot_order(0x66, 2 | 0x1000 /* move on when full */);

	cpu_set_t all;
	CPU_ZERO(&all);
	for (int cpu = 0; cpu < cpus && cpu < CPU_SETSIZE; cpu++)
		CPU_SET(cpu, &all);
	CHECK_OK(sched_setaffinity(0, sizeof(all), &all));
}

/* Memberships count: added twice and dropped once, the address stays. */
static void memberships(void)
{
	int fd = packet_socket(SOCK_RAW, 0);
	struct {
		int32_t ifindex;
		uint16_t type, alen;
		uint8_t address[8];
	} mreq = {ifindex_b, 0 /* multicast */, 6, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}};
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_ADD_MEMBERSHIP_, &mreq, sizeof(mreq)));
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_ADD_MEMBERSHIP_, &mreq, sizeof(mreq)));
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_DROP_MEMBERSHIP_, &mreq, sizeof(mreq)));
	CHECK_EQ(bb("cat /proc/net/dev_mcast"), 0);
	CHECK(strstr(out, "01005e010203") != NULL);
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_DROP_MEMBERSHIP_, &mreq, sizeof(mreq)));
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_DROP_MEMBERSHIP_, &mreq, sizeof(mreq)), EADDRNOTAVAIL);
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_ADD_MEMBERSHIP_, &mreq, 15), EINVAL);
	mreq.ifindex = 100000;
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_ADD_MEMBERSHIP_, &mreq, sizeof(mreq)), ENODEV);
	mreq.ifindex = ifindex_b;
	mreq.alen = 7;
	CHECK_ERR(setsockopt(fd, SOL_PACKET_, PACKET_ADD_MEMBERSHIP_, &mreq, sizeof(mreq)), EINVAL);
	close(fd);
}

/* /proc/net/packet lists the sockets; a socket whose device goes away is
 * told so and bound to no device. */
static void listing_and_device_removal(void)
{
	CHECK_EQ(add_pair("pkgone", "pkgone2"), 0);
	CHECK_EQ(set_link("pkgone", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	int fd = packet_socket(SOCK_DGRAM, ETHERTYPE_TEST);
	CHECK_OK(bind_to(fd, index_of("pkgone"), ETHERTYPE_TEST));
	CHECK_EQ(bb("cat /proc/net/packet"), 0);
	CHECK(!strncmp(out, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 56));
	char row[64];
	snprintf(row, sizeof(row), " 2    %04x   %-5d 1 ", ETHERTYPE_TEST, index_of("pkgone"));
	CHECK(strstr(out, row) != NULL);
	/* Memberships on the device are withdrawn from it as it goes. */
	struct {
		int32_t ifindex;
		uint16_t type, alen;
		uint8_t address[8];
	} promisc = {index_of("pkgone"), 1 /* promiscuous */, 0, {0}};
	CHECK_OK(setsockopt(fd, SOL_PACKET_, PACKET_ADD_MEMBERSHIP_, &promisc, sizeof(promisc)));
	CHECK_EQ(bb("ip link del pkgone"), 0);
	int err = 0;
	socklen_t el = sizeof(err);
	CHECK_OK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el));
	CHECK_EQ(err, ENETDOWN);
	struct sockaddr_ll_ name;
	socklen_t len = sizeof(name);
	CHECK_OK(getsockname(fd, (struct sockaddr *)&name, &len));
	CHECK_EQ(name.sll_ifindex, -1);
	close(fd);
}

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	set_up_pair();
	creation_and_binding();
	raw_and_datagram_receive();
	filter_snapshot_and_auxdata();
	send_limits();
	old_packet_type();
	option_rules();
	version2_ring();
	copy_of_large_frames();
	version3_ring();
	transmit_ring();
	transmit_ring_thousand();
	fanout_groups();
	fanout_rules();
	memberships();
	listing_and_device_removal();
	busybox_arping();
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
