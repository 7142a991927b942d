/* The network trace events: their listing and formats; then, in a network
 * namespace of the test's own, a datagram over lo with the "net", "napi"
 * and "skb" systems enabled (queued, handed to the driver, back from it,
 * received through the backlog, polled, copied to the reader, freed); a
 * frame received by a test pair's end through its poll context and one
 * injected from outside; and datagrams refused by a full socket with
 * "udp" enabled. Each line is waited for on trace_pipe, never for a
 * time. */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "check.h"
#include "link_request.h"
#include "test_mounts.h"
#include "tpair_debug.h"
#include "trace_files.h"

#define TPAIR_INFO_NAPI_WEIGHT_ 7

/* Reads the pipe until every text has stood in some line, in any order:
 * 1, or 0 at its end (the texts not seen are printed). */
static int pipe_until_all(int fd, const char *const *texts, int n)
{
	static char buf[65536];
	static size_t len;
	int seen[16] = {0}, left = n;
	while (left > 0) {
		char *nl;
		while (left > 0 && (nl = memchr(buf, '\n', len)) != NULL) {
			*nl = 0;
			for (int i = 0; i < n; i++) {
				if (!seen[i] && strstr(buf, texts[i])) {
					seen[i] = 1;
					left--;
				}
			}
			size_t used = (size_t)(nl + 1 - buf);
			memmove(buf, nl + 1, len - used);
			len -= used;
		}
		if (left == 0)
			break;
		if (len == sizeof(buf))
			len = 0;
		ssize_t r = read(fd, buf + len, sizeof(buf) - len);
		if (r <= 0) {
			for (int i = 0; i < n; i++)
				if (!seen[i])
					printf("not seen: %s\n", texts[i]);
			return 0;
		}
		len += (size_t)r;
	}
	return 1;
}

static void link_up(const char *name)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, name);
	CHECK_OK(ioctl(s, SIOCGIFFLAGS, &ifr));
	ifr.ifr_flags |= IFF_UP;
	CHECK_OK(ioctl(s, SIOCSIFFLAGS, &ifr));
	close(s);
}

/* A bound UDP socket on 127.0.0.1; its port in *port. */
static int udp_bound(unsigned short *port)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	CHECK_OK(bind(s, (struct sockaddr *)&a, sizeof(a)));
	socklen_t alen = sizeof(a);
	CHECK_OK(getsockname(s, (struct sockaddr *)&a, &alen));
	*port = ntohs(a.sin_port);
	return s;
}

/* The events are listed, and a table of formats gives fields with their
 * offsets, and print formats. */
static void events_are_listed_with_their_formats(void)
{
	static const char *const names[] = {
		"skb:consume_skb",	       "skb:kfree_skb",		    "skb:skb_copy_datagram_iovec",
		"net:net_dev_queue",	       "net:netif_receive_skb",	    "net:netif_rx",
		"net:net_dev_xmit",	       "net:net_dev_start_xmit",    "net:napi_gro_frags_entry",
		"net:napi_gro_receive_entry", "net:netif_receive_skb_entry", "net:netif_rx_entry",
		"net:netif_rx_ni_entry",       "napi:napi_poll",	    "sock:sock_rcvqueue_full",
		"sock:sock_exceed_buf_limit",  "udp:udp_fail_queue_rcv_skb",
	};
	expect_events_listed(NULL, names, sizeof(names) / sizeof(names[0]));

	static const struct event_format formats[] = {
		{"skb/kfree_skb", "\tfield:void * skbaddr;\toffset:8;\tsize:8;\tsigned:0;\n"
				  "\tfield:void * location;\toffset:16;\tsize:8;\tsigned:0;\n"
				  "\tfield:unsigned short protocol;\toffset:24;\tsize:2;\tsigned:0;\n\n"
				  "print fmt: \"skbaddr=%p protocol=%u location=%p\", REC->skbaddr, REC->protocol, "
				  "REC->location\n"},
		{"net/net_dev_xmit", "\tfield:void * skbaddr;\toffset:8;\tsize:8;\tsigned:0;\n"
				     "\tfield:unsigned int len;\toffset:16;\tsize:4;\tsigned:0;\n"
				     "\tfield:int rc;\toffset:20;\tsize:4;\tsigned:1;\n"
				     "\tfield:__data_loc char[] name;\toffset:24;\tsize:4;\tsigned:1;\n\n"
				     "print fmt: \"dev=%s skbaddr=%p len=%u rc=%d\", __get_str(name), REC->skbaddr, "
				     "REC->len, REC->rc\n"},
		{"net/netif_rx_entry", "\tfield:__data_loc char[] name;\toffset:8;\tsize:4;\tsigned:1;\n"
				       "\tfield:unsigned int napi_id;\toffset:12;\tsize:4;\tsigned:0;\n"
				       "\tfield:u16 queue_mapping;\toffset:16;\tsize:2;\tsigned:0;\n"
				       "\tfield:const void * skbaddr;\toffset:24;\tsize:8;\tsigned:0;\n"},
		{"net/net_dev_start_xmit", "\tfield:u8 tx_flags;\toffset:56;\tsize:1;\tsigned:0;\n"
					   "\tfield:u16 gso_size;\toffset:58;\tsize:2;\tsigned:0;\n"
					   "\tfield:u16 gso_segs;\toffset:60;\tsize:2;\tsigned:0;\n"
					   "\tfield:u16 gso_type;\toffset:62;\tsize:2;\tsigned:0;\n"},
		{"napi/napi_poll", "\tfield:struct napi_struct * napi;\toffset:8;\tsize:8;\tsigned:0;\n"
				   "\tfield:__data_loc char[] dev_name;\toffset:16;\tsize:4;\tsigned:1;\n\n"
				   "print fmt: \"napi poll on napi struct %p for device %s\", REC->napi, "
				   "__get_str(dev_name)\n"},
		{"sock/sock_exceed_buf_limit", "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:1;\n"
					       "\tfield:long * sysctl_mem;\toffset:40;\tsize:8;\tsigned:0;\n"},
		{"udp/udp_fail_queue_rcv_skb", "\tfield:int rc;\toffset:8;\tsize:4;\tsigned:1;\n"
					       "\tfield:__u16 lport;\toffset:12;\tsize:2;\tsigned:0;\n\n"
					       "print fmt: \"rc=%d port=%hu\", REC->rc, REC->lport\n"},
	};
	expect_formats(NULL, formats, sizeof(formats) / sizeof(formats[0]));
}

/* One datagram of 5 bytes over lo: 20 + 8 + 5 bytes of IPv4, 14 more with
 * the Ethernet header, queued and sent with result 0, received through the
 * backlog (no device's poll context) and copied to the reader; then a
 * ping, both traced on their whole path. */
static void loopback_datagram_and_ping_are_traced(int fd, int rx, int tx, struct sockaddr_in to)
{
	CHECK_EQ(sendto(tx, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to)), 5);
	char got[16];
	CHECK_EQ(recv(rx, got, sizeof(got), 0), 5);
	/* A ping over lo: an echo request of 8 + 8 bytes and its reply, each
	 * 50 bytes on the wire. */
	int icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK(icmp >= 0);
	unsigned char echo[16] = {8, 0, 0, 0, 0x73, 0x01, 0, 1, 'p', 'i', 'n', 'g', 0, 0, 0, 0};
	unsigned int sum = 0;
	for (size_t i = 0; i < sizeof(echo); i += 2)
		sum += (unsigned int)(echo[i] << 8 | echo[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	echo[2] = (unsigned char)(~sum >> 8);
	echo[3] = (unsigned char)~sum;
	struct sockaddr_in lo_addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	CHECK_EQ(sendto(icmp, echo, sizeof(echo), 0, (struct sockaddr *)&lo_addr, sizeof(lo_addr)), (long)sizeof(echo));
	/* The raw socket sees its own request first, then the reply. */
	unsigned char reply[128];
	for (int replies = 0; replies == 0;) {
		ssize_t n = recv(icmp, reply, sizeof(reply), 0);
		CHECK(n >= 28);
		if (n < 28)
			break;
		replies = reply[20] == 0; /* echo reply */
	}
	close(icmp);
	static const char *const path[] = {
		"net_dev_queue: dev=lo skbaddr=",
		"net_dev_start_xmit: dev=lo queue_mapping=0 skbaddr=",
		" len=47 rc=0",
		" len=50 rc=0",
		"netif_rx_entry: dev=lo napi_id=",
		" protocol=0x0800 ip_summed=",
		"netif_rx: dev=lo skbaddr=",
		"netif_receive_skb: dev=lo skbaddr=",
		"napi_poll: napi poll on napi struct ",
		" for device (no_device)",
		"skb_copy_datagram_iovec: skbaddr=",
	};
	CHECK(pipe_until_all(fd, path, (int)(sizeof(path) / sizeof(path[0]))));
	CHECK_EQ(write_file(T "events/net/enable", "0"), 0);
	CHECK_EQ(write_file(T "events/napi/enable", "0"), 0);
	CHECK_EQ(write_file(T "events/skb/skb_copy_datagram_iovec/enable", "0"), 0);
}

/* A test pair whose end tnev0 receives through a poll context: a
 * frame sent on tnev1 enters tnev0 by aggregation and is polled
 * there; a frame injected into tnev0 comes in from outside. */
static void polled_pair_is_traced(int fd)
{
	CHECK_EQ(add_pair_with("tnev0", "tnev1", TPAIR_INFO_NAPI_WEIGHT_, 8), 0);
	link_up("tnev0");
	link_up("tnev1");
	CHECK_EQ(write_file(T "events/net/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/napi/enable", "1"), 0);
	int ps = socket(AF_PACKET, SOCK_RAW, 0);
	CHECK(ps >= 0);
	struct {
		unsigned short family, protocol;
		int ifindex;
		unsigned short hatype;
		unsigned char pkttype, halen, addr[8];
	} ll = {.family = AF_PACKET, .ifindex = (int)if_nametoindex("tnev1"), .halen = 6};
	unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x73, 1, 0x88, 0xb5};
	CHECK_EQ(sendto(ps, frame, sizeof(frame), 0, (struct sockaddr *)&ll, sizeof(ll)), (long)sizeof(frame));
	close(ps);
	char hex[2 * sizeof(frame) + 1];
	for (size_t i = 0; i < sizeof(frame); i++)
		snprintf(hex + 2 * i, 3, "%02x", frame[i]);
	CHECK_EQ(tpair_inject("tnev0", hex), 0);
	static const char *const pair[] = {
		"napi_gro_receive_entry: dev=tnev0 napi_id=",
		" for device tnev0",
		"netif_rx_ni_entry: dev=tnev0 napi_id=",
		"netif_receive_skb: dev=tnev0 skbaddr=",
	};
	CHECK(pipe_until_all(fd, pair, (int)(sizeof(pair) / sizeof(pair[0]))));
	CHECK_EQ(write_file(T "events/net/enable", "0"), 0);
	CHECK_EQ(write_file(T "events/napi/enable", "0"), 0);
}

/* A socket with the smallest receive buffer refuses datagrams once
 * full: each refusal is traced with the error and the port, and the
 * datagram is dropped as an IPv4 packet. */
static void full_receive_buffer_refusals_are_traced(int fd, int rx, int tx, struct sockaddr_in to,
						    unsigned short port)
{
	int small = 1;
	CHECK_OK(setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
	CHECK_EQ(write_file(T "events/udp/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/skb/kfree_skb/enable", "1"), 0);
	static char payload[1024];
	for (int i = 0; i < 32; i++)
		CHECK_EQ(sendto(tx, payload, sizeof(payload), 0, (struct sockaddr *)&to, sizeof(to)), (long)sizeof(payload));
	char refused[64];
	snprintf(refused, sizeof(refused), "udp_fail_queue_rcv_skb: rc=-12 port=%u", port);
	CHECK(pipe_until(fd, refused));
	CHECK(pipe_until(fd, " protocol=2048 location="));
	CHECK_EQ(write_file(T "events/udp/enable", "0"), 0);
	CHECK_EQ(write_file(T "events/skb/kfree_skb/enable", "0"), 0);
}

int main(void)
{
	mount_tracing();

	events_are_listed_with_their_formats();

	CHECK_OK(unshare(CLONE_NEWNET));
	link_up("lo");
	unsigned short port;
	int rx = udp_bound(&port);
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(tx >= 0);
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(port),
				 .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};

	CHECK_EQ(write_file(T "events/net/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/napi/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/skb/skb_copy_datagram_iovec/enable", "1"), 0);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);

	loopback_datagram_and_ping_are_traced(fd, rx, tx, to);
	polled_pair_is_traced(fd);
	full_receive_buffer_refusals_are_traced(fd, rx, tx, to, port);

	close(fd);
	close(tx);
	close(rx);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
