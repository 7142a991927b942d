/*
 * IPv4 fragmentation and reassembly over a test pair whose MTU is 1500:
 *  - a 4000-byte echo request injected as three fragments (last first) is
 *    reassembled, and its 4000-byte answer leaves as fragments of 1500,
 *    1500 and 1040 bytes (the other end's log shows them);
 *  - a 4000-byte UDP datagram injected as fragments reaches a socket whole,
 *    a fragment lying inside one already held is dropped, the earlier
 *    data winning; a truncated fragment is counted and never queued;
 *  - a first fragment whose datagram never completes is answered with
 *    "fragment reassembly time exceeded" once the queue's time is up;
 *  - options with a bad length or pointer are answered with a parameter
 *    problem;
 *  - afterwards no reassembly queue, queue memory or socket is left (the
 *    FRAG, UDP and sockets lines of /proc/net/sockstat).
 */
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "net_counters.h"
#include "inet_util.h"
#include "sysctl_set.h"

#define BCAST "ffffffffffff"
#define ASKER_MAC "02000000cc05"
#define OUR_MAC "02000000aa05"
#define IP_OURS "0a5d0001"  /* 10.93.0.1 */
#define IP_ASKER "0a5d0003" /* 10.93.0.3 */
#define UDP_PORT 7009

static uint8_t datagram[4000];

static uint8_t pattern(unsigned i) { return (uint8_t)(i * 13 + 5); }

/* Frame text for the IP packet in `ip` of `len` bytes, to us from the asker. */
static const char *frame_text(const uint8_t *ip, unsigned len)
{
	static char text[2 * 1600 + 64];
	int n = snprintf(text, sizeof(text), "%s%s0800", OUR_MAC, ASKER_MAC);
	for (unsigned i = 0; i < len; i++)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", ip[i]);
	snprintf(text + n, sizeof(text) - (size_t)n, "\n");
	return text;
}

/* One fragment of `datagram` (payload after its 20-byte header): `len`
 * bytes at byte `offset`; `claim` extra bytes in the total length that the
 * frame does not carry (a truncated fragment). */
static const char *fragment(uint16_t id, uint8_t protocol, unsigned offset, unsigned len, int more, unsigned claim)
{
	static uint8_t ip[1500];
	memset(ip, 0, 20);
	ip[0] = 0x45;
	unsigned total = 20 + len + claim;
	ip[2] = (uint8_t)(total >> 8);
	ip[3] = (uint8_t)total;
	ip[4] = (uint8_t)(id >> 8);
	ip[5] = (uint8_t)id;
	uint16_t field = (uint16_t)(offset / 8 | (more ? 0x2000 : 0));
	ip[6] = (uint8_t)(field >> 8);
	ip[7] = (uint8_t)field;
	ip[8] = 64;
	ip[9] = protocol;
	uint8_t src[4] = {10, 93, 0, 3}, dst[4] = {10, 93, 0, 1};
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	uint16_t c = checksum(ip, 20);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	memcpy(ip + 20, datagram + offset, len);
	return frame_text(ip, 20 + len);
}

/* An ARP request from the asker: answering it makes the asker known. */
static const char *arp_request(void)
{
	static char text[256];
	snprintf(text, sizeof(text), "%s%s0806" "000108000604" "0001" "%s%s" "000000000000%s\n", BCAST, ASKER_MAC,
		 ASKER_MAC, IP_ASKER, IP_OURS);
	return text;
}


static long snmp(const char *group, const char *name) { return counter("/proc/net/snmp", group, name); }

/* Waits until the end's log holds `needle` `count` times (the state a
 * timer brings about); false after a long while. */
static int wait_log(const char *end, const char *needle, int count)
{
	for (int i = 0; i < 3000; i++) {
		if (tpair_log_count(end, needle) >= count)
			return 1;
		struct timespec ts = {0, 10 * 1000 * 1000};
		nanosleep(&ts, NULL);
	}
	return 0;
}

/* The three fragments of a 4000-byte datagram: payload 3980 bytes. */
static const unsigned piece_offset[3] = {0, 1480, 2960};
static const unsigned piece_len[3] = {1480, 1480, 1020};

static void echo_is_reassembled_and_its_answer_fragmented(void)
{
	/* An echo request: 8 bytes of ICMP header, 3972 of data. */
	memset(datagram, 0, sizeof(datagram));
	datagram[0] = 8;
	datagram[7] = 1;
	for (unsigned i = 8; i < 3980; i++)
		datagram[i] = pattern(i);
	uint16_t c = checksum(datagram, 3980);
	datagram[2] = (uint8_t)(c >> 8);
	datagram[3] = (uint8_t)c;

	long reasm_oks = snmp("Ip", "ReasmOKs"), frag_oks = snmp("Ip", "FragOKs");
	long frag_creates = snmp("Ip", "FragCreates");
	for (int i = 2; i >= 0; i--)
		CHECK_OK(tpair_inject("fraga", fragment(0x5151, 1, piece_offset[i], piece_len[i], i < 2, 0)));
	CHECK(wait_log("fragb", "rx 1054 0x0800 ", 1));
	CHECK_EQ(tpair_log_count("fragb", "rx 1514 0x0800 "), 2);
	CHECK_EQ(snmp("Ip", "ReasmOKs"), reasm_oks + 1);
	CHECK_EQ(snmp("Ip", "FragOKs"), frag_oks + 1);
	CHECK_EQ(snmp("Ip", "FragCreates"), frag_creates + 3);
}

static void udp_datagram_is_reassembled_and_bad_fragments_dropped(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_OK(s);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(UDP_PORT)};
	at.sin_addr.s_addr = htonl(0x0a5d0001);
	CHECK_OK(bind(s, (struct sockaddr *)&at, sizeof(at)));

	/* UDP header without a checksum, then 3972 bytes. */
	memset(datagram, 0, sizeof(datagram));
	datagram[0] = 0x12;
	datagram[2] = UDP_PORT >> 8;
	datagram[3] = UDP_PORT & 0xff;
	datagram[4] = 3980 >> 8;
	datagram[5] = 3980 & 0xff;
	for (unsigned i = 8; i < 3980; i++)
		datagram[i] = pattern(i);

	long truncated = counter("/proc/net/netstat", "IpExt", "InTruncatedPkts"), requests = snmp("Ip", "ReasmReqds");
	/* Claims 100 bytes more than the frame holds: dropped before reassembly. */
	CHECK_OK(tpair_inject("fraga", fragment(0x6161, 17, 1480, 1480, 1, 100)));
	CHECK_EQ(counter("/proc/net/netstat", "IpExt", "InTruncatedPkts"), truncated + 1);
	CHECK_EQ(snmp("Ip", "ReasmReqds"), requests);

	CHECK_OK(tpair_inject("fraga", fragment(0x6161, 17, 0, 1480, 1, 0)));
	/* A fragment inside the first one, with other bytes: refused. */
	uint8_t saved[16];
	memcpy(saved, datagram + 8, 16);
	memset(datagram + 8, 0xEE, 16);
	CHECK_OK(tpair_inject("fraga", fragment(0x6161, 17, 8, 16, 1, 0)));
	memcpy(datagram + 8, saved, 16);
	CHECK_OK(tpair_inject("fraga", fragment(0x6161, 17, 2960, 1020, 0, 0)));
	CHECK_OK(tpair_inject("fraga", fragment(0x6161, 17, 1480, 1480, 1, 0)));
	CHECK_EQ(snmp("Ip", "ReasmReqds"), requests + 4);

	static uint8_t got[4096];
	ssize_t n = recv(s, got, sizeof(got), 0);
	CHECK_EQ(n, 3972);
	int same = 1;
	for (unsigned i = 0; i < 3972 && n == 3972; i++)
		same &= got[i] == pattern(i + 8);
	CHECK(same);
	close(s);
}

/* A first fragment whose datagram never completes: its queue lives for the
 * namespace's ipfrag_time, then the fragment's sender is told. The default
 * (30 s) is checked, then this namespace's time is cut to one second, so
 * that the expiry is seen without waiting the default out; a queue takes
 * its time when it is made, so the setting is put back once the answer has
 * come. Sent last, after the other datagrams: an answer arriving while
 * they run would be counted as theirs. */
#define FRAG_TIME "/proc/sys/net/ipv4/ipfrag_time"
static long timeouts_before;
static void lone_first_fragment_sent(void)
{
	CHECK_EQ(read_number(FRAG_TIME), 30);
	set_sysctl(FRAG_TIME, "1\n");
	CHECK_EQ(read_number(FRAG_TIME), 1);
	timeouts_before = snmp("Ip", "ReasmTimeout");
	memset(datagram, 0x33, sizeof(datagram));
	CHECK_OK(tpair_inject("fraga", fragment(0x7171, 17, 0, 1480, 1, 0)));
}

/* The asker's answer to our ARP request. */
static const char *arp_reply(void)
{
	static char text[256];
	snprintf(text, sizeof(text), "%s%s0806" "000108000604" "0002" "%s%s" "%s%s\n", OUR_MAC, ASKER_MAC,
		 ASKER_MAC, IP_ASKER, OUR_MAC, IP_OURS);
	return text;
}

static void lone_first_fragment_answered_after_its_time(void)
{
	/* Our entry for the asker may have aged by then: the answer then waits
	 * for the asker to answer our ARP request, as a live peer would. The
	 * answer quotes the fragment within 576 bytes. */
	int arp_seen = tpair_log_count("fragb", " 0x0806 ");
	int answered = 0;
	for (int i = 0; i < 6000 && !answered; i++) {
		answered = tpair_log_count("fragb", "rx 590 0x0800 ") >= 1;
		int arp_now = tpair_log_count("fragb", " 0x0806 ");
		if (arp_now > arp_seen) {
			arp_seen = arp_now;
			CHECK_OK(tpair_inject("fraga", arp_reply()));
		}
		struct timespec ts = {0, 10 * 1000 * 1000};
		nanosleep(&ts, NULL);
	}
	CHECK(answered);
	CHECK_EQ(snmp("Ip", "ReasmTimeout"), timeouts_before + 1);
	set_sysctl(FRAG_TIME, "30\n");
	CHECK_EQ(read_number(FRAG_TIME), 30);
}

/* An echo request with 8 option bytes; its parameter problem answer is
 * 20 + 8 + the 48 bytes quoted, in a 90-byte frame. */
static const char *echo_with_options(const uint8_t options[8])
{
	static uint8_t ip[48];
	memset(ip, 0, sizeof(ip));
	ip[0] = 0x47;
	ip[3] = 48;
	ip[8] = 64;
	ip[9] = 1;
	uint8_t src[4] = {10, 93, 0, 3}, dst[4] = {10, 93, 0, 1};
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	memcpy(ip + 20, options, 8);
	uint8_t *icmp = ip + 28;
	icmp[0] = 8;
	memcpy(icmp + 8, "options!abcd", 12);
	uint16_t c = checksum(icmp, 20);
	icmp[2] = (uint8_t)(c >> 8);
	icmp[3] = (uint8_t)c;
	c = checksum(ip, 28);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	return frame_text(ip, sizeof(ip));
}

static void bad_options_get_a_parameter_problem(void)
{
	static const uint8_t bad[][8] = {
		{7, 1, 4, 0, 0, 0, 0, 0},      /* length 1 */
		{1, 7, 9, 4, 0, 0, 0, 0},      /* length beyond the header */
		{7, 7, 3, 0, 0, 0, 0, 0},      /* pointer 3 */
		{68, 4, 5, 0xF0, 0, 0, 0, 0},  /* timestamp overflowed 15 times */
		{131, 7, 2, 0, 0, 0, 0, 0},    /* source route pointer 2 */
	};
	long errors = snmp("Ip", "InHdrErrors");
	int answers = tpair_log_count("fragb", "rx 90 0x0800 ");
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		CHECK_OK(tpair_inject("fraga", echo_with_options(bad[i])));
		CHECK_EQ(tpair_log_count("fragb", "rx 90 0x0800 "), answers + (int)i + 1);
	}
	CHECK_EQ(snmp("Ip", "InHdrErrors"), errors + 5);

	/* No-operations are fine: the echo is answered, and with no parameter
	 * problem. */
	static const uint8_t fine[8] = {1, 1, 1, 1, 1, 1, 1, 0};
	int sent = tpair_log_count("fragb", " 0x0800 ");
	answers = tpair_log_count("fragb", "rx 90 0x0800 ");
	CHECK_OK(tpair_inject("fraga", echo_with_options(fine)));
	CHECK_EQ(tpair_log_count("fragb", " 0x0800 "), sent + 1);
	CHECK_EQ(tpair_log_count("fragb", "rx 90 0x0800 "), answers);
}

/* A number after `key` in /proc/net/sockstat ("FRAG: inuse", "sockets:
 * used"); -1 when absent. */
static long sockstat(const char *key)
{
	static char text[1024];
	if (slurp("/proc/net/sockstat", text, sizeof(text)) < 0)
		return -1;
	const char *p = strstr(text, key);
	return p ? strtol(p + strlen(key), NULL, 10) : -1;
}

/* The expired queue is unlinked before its answer leaves and freed after:
 * wait for the memory to come back. */
static void nothing_left_behind(long sockets_before, long udp_before)
{
	int clear = 0;
	for (int i = 0; i < 3000 && !clear; i++) {
		clear = sockstat("FRAG: inuse ") == 0 && sockstat("memory ") == 0;
		if (!clear) {
			struct timespec ts = {0, 10 * 1000 * 1000};
			nanosleep(&ts, NULL);
		}
	}
	CHECK_EQ(sockstat("FRAG: inuse "), 0);
	CHECK_EQ(sockstat("memory "), 0);
	/* The counts are the whole system's: sockets that earlier programs
	 * left to be freed later may go meanwhile, but none of ours stays. */
	CHECK(sockstat("sockets: used ") <= sockets_before);
	CHECK(sockstat("UDP: inuse ") <= udp_before);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	mkdir("/sys", 0755);
	/* Mounted for this program only: the next ones mount their own. */
	const int mounted_sysfs = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	const int mounted_debugfs = mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) == 0;
	static const unsigned char our_mac[6] = {2, 0, 0, 0, 0xaa, 5};
	add_pair_with_address("fraga", "fragb", our_mac, "10.93.0.1/24");
	CHECK_OK(tpair_inject("fraga", arp_request()));
	CHECK_EQ(tpair_log_count("fragb", " 0x0806 "), 1);

	const long sockets_before = sockstat("sockets: used "), udp_before = sockstat("UDP: inuse ");
	CHECK(sockets_before > 0);
	echo_is_reassembled_and_its_answer_fragmented();
	udp_datagram_is_reassembled_and_bad_fragments_dropped();
	bad_options_get_a_parameter_problem();
	lone_first_fragment_sent();
	lone_first_fragment_answered_after_its_time();
	nothing_left_behind(sockets_before, udp_before);

	CHECK_EQ(bb("ip link del fraga"), 0);
	if (mounted_debugfs)
		CHECK_OK(umount("/sys/kernel/debug"));
	if (mounted_sysfs)
		CHECK_OK(umount("/sys"));
	return check_result();
}
