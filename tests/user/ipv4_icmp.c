/*
 * ICMP seen from user space, in a network namespace of its own: an echo
 * request injected on a test-pair end whose address is set is answered to
 * its sender (the answer shows in the other end's log), a padded request is
 * answered without its padding, and requests with a spoiled header
 * (version, header length, checksum, total length) get no answer.
 */
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"
#include "inet_util.h"

#define BCAST "ffffffffffff"
#define ASKER_MAC "02000000cc03"
#define OUR_MAC "02000000aa01"
#define IP_OURS "0a590001"  /* 10.89.0.1 */
#define IP_ASKER "0a590003" /* 10.89.0.3 */

/* How a request is spoiled before it is written out. */
enum spoil { NONE, VERSION_6, IHL_4, BAD_CHECKSUM, TOT_LEN_LONG, TOT_LEN_SHORT, PADDED };

/* An echo request from the asker to us with 4 data bytes and the given
 * sequence number, as the inject file takes it. */
static const char *echo_frame(int seq, enum spoil spoil)
{
	uint8_t ip[32] = {0x45, 0, 0, 32, 0x12, 0x34, 0, 0, 64, 1, 0, 0, 10, 89, 0, 3, 10, 89, 0, 1};
	uint8_t *icmp = ip + 20;
	icmp[0] = 8;
	icmp[6] = 0;
	icmp[7] = (uint8_t)seq;
	memcpy(icmp + 8, "ping", 4);
	uint16_t c = checksum(icmp, 12);
	icmp[2] = (uint8_t)(c >> 8);
	icmp[3] = (uint8_t)c;
	if (spoil == VERSION_6)
		ip[0] = 0x65;
	if (spoil == IHL_4)
		ip[0] = 0x44;
	if (spoil == TOT_LEN_LONG)
		ip[3] = 40;
	if (spoil == TOT_LEN_SHORT)
		ip[3] = 16;
	c = checksum(ip, 20);
	ip[10] = (uint8_t)(c >> 8);
	ip[11] = (uint8_t)c;
	if (spoil == BAD_CHECKSUM)
		ip[10] ^= 1;

	static char text[256];
	int n = snprintf(text, sizeof(text), "%s%s0800", OUR_MAC, ASKER_MAC);
	for (int i = 0; i < 32; i++)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%02x", ip[i]);
	if (spoil == PADDED)
		n += snprintf(text + n, sizeof(text) - (size_t)n, "%s", "0000000000000000000000000000");
	snprintf(text + n, sizeof(text) - (size_t)n, "\n");
	return text;
}

/* An ARP request from the asker: answering it makes the asker known. */
static const char *arp_request(void)
{
	static char text[256];
	snprintf(text, sizeof(text), "%s%s0806" "000108000604" "0001" "%s%s" "000000000000%s\n", BCAST, ASKER_MAC,
		 ASKER_MAC, IP_ASKER, IP_OURS);
	return text;
}

/* An answer as the peer end logs its first 16 bytes and its length: to the
 * asker, from us, IPv4 with a 20-byte header. */
#define ANSWER_LOGGED "rx 46 0x0800 " ASKER_MAC OUR_MAC "08004500\n"

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	tpair_debug_mount();
	static const unsigned char our_mac[6] = {2, 0, 0, 0, 0xaa, 1};
	add_pair_with_address("icmpa", "icmpb", our_mac, "10.89.0.1/24");

	CHECK_OK(tpair_inject("icmpa", arp_request()));
	CHECK_EQ(tpair_log_count("icmpb", " 0x0806 "), 1);

	/* Spoiled headers: no answer. */
	static const enum spoil spoiled[] = {VERSION_6, IHL_4, BAD_CHECKSUM, TOT_LEN_LONG, TOT_LEN_SHORT};
	for (unsigned i = 0; i < sizeof(spoiled) / sizeof(spoiled[0]); i++)
		CHECK_OK(tpair_inject("icmpa", echo_frame((int)i + 1, spoiled[i])));
	CHECK_EQ(tpair_log_count("icmpb", " 0x0800 "), 0);

	/* A good request and a padded one: two answers of the unpadded size. */
	CHECK_OK(tpair_inject("icmpa", echo_frame(10, NONE)));
	CHECK_EQ(tpair_log_count("icmpb", ANSWER_LOGGED), 1);
	CHECK_OK(tpair_inject("icmpa", echo_frame(11, PADDED)));
	CHECK_EQ(tpair_log_count("icmpb", ANSWER_LOGGED), 2);
	CHECK_EQ(tpair_log_count("icmpb", " 0x0800 "), 2);

	CHECK_EQ(bb("ip link del icmpa"), 0);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
