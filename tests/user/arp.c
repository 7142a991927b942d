/*
 * ARP seen from user space, in a network namespace of its own: a request
 * injected on a test-pair end whose address is set is answered (the reply
 * shows in the other end's log) and its sender is listed exactly by
 * /proc/net/arp, busybox `ip neigh` and `arp -a`; requests with the wrong
 * hardware or protocol address length, and unsolicited replies, change
 * nothing. Then, with the pair's other end moved to a second namespace,
 * a resolution started on one end is answered by the other and both
 * learn each other.
 */
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "netns_child.h"
#include "test_mounts.h"
#include "file_check.h"
#include "file_text.h"
#include "tpair_debug.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"
#include "link_request.h"


static const char *const ARP_HEADER = "IP address       HW type     Flags       HW address            Mask     Device\n";

/* An Ethernet ARP frame as the inject file takes it. */
static const char *arp_frame(const char *dest, int hln, int pln, int op, const char *sha, const char *sip,
			     const char *tip)
{
	static char text[256];
	snprintf(text, sizeof(text), "%s%s0806" "00010800%02x%02x%04x" "%s%s" "000000000000%s\n", dest, sha, hln, pln,
		 op, sha, sip, tip);
	return text;
}

#define BCAST "ffffffffffff"
#define ASKER_MAC "02000000cc03"
#define OUR_MAC "02000000aa01"
/* 10.88.0.x in hex */
#define IP_OURS "0a580001"
#define IP_ASKER "0a580003"

/* The reply to the asker, as the peer end logs its first 16 bytes. */
#define REPLY_LOGGED "rx 42 0x0806 " ASKER_MAC OUR_MAC "08060001\n"

/* ---- the other end in a namespace of its own ---- */

/* The orders of the child in a namespace of its own, one byte each: 'u'
 * brings arpb up with 10.88.0.2/24 ('y' or 'n'), 'c' checks that its
 * table learned 10.88.0.1 from the request ('y' or 'n'), 'q' ends it. */
static char child_check_table(void)
{
	char want[256];
	snprintf(want, sizeof(want), "%s%s", ARP_HEADER,
		 "10.88.0.1        0x1         0x2         02:00:00:00:aa:01     *        arpb\n");
	return strcmp(read_text("/proc/net/arp"), want) == 0 ? 'y' : 'n';
}

static void child_serve(int in, int out_fd)
{
	char c;
	while (read(in, &c, 1) == 1 && c != 'q') {
		char answer = 'n';
		if (c == 'u')
			answer = set_link("arpb", IFF_UP_, IFF_UP_, 0, NULL, 0) == 0 &&
					 bb("ip addr add 10.88.0.2/24 dev arpb") == 0
				 ? 'y'
				 : 'n';
		else if (c == 'c')
			answer = child_check_table();
		if (write(out_fd, &answer, 1) != 1)
			_exit(1);
	}
}

static char child_order(struct child *c, char order)
{
	char answer = 0;
	if (write(c->to, &order, 1) != 1 || read(c->from, &answer, 1) != 1)
		return 0;
	return answer;
}

/* Starts resolving `ip` on `dev`, as a packet waiting for it would. */
static int neigh_use(const char *dev, uint32_t ip)
{
	if (bb("ip link show %s", dev) != 0)
		return -1;
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	if (fd < 0)
		return -1;
	struct msg m;
	struct ndmsg_ *ndm = msg_start(&m, RTM_NEWNEIGH_, NLM_F_CREATE_, sizeof(*ndm));
	ndm->family = AF_INET;
	ndm->ifindex = atoi(out);
	ndm->flags = NTF_USE_;
	msg_attr(&m, NDA_DST_, &ip, 4);
	return msg_request_and_close(fd, &m);
}

/* Reads /proc/net/arp until it holds `line`, or gives up after many
 * reads: the answer crosses the pair in the receive softirq. */
static int arp_file_shows(const char *line)
{
	for (int i = 0; i < 1000; i++) {
		if (strstr(read_text("/proc/net/arp"), line))
			return 1;
		sched_yield();
	}
	return 0;
}

static void resolution_across_namespaces(void)
{
	static const unsigned char peer_mac[6] = {2, 0, 0, 0, 0xbb, 2};
	struct child c;
	CHECK_OK(child_start(&c, child_serve));
	/* An Ethernet address changes only while the device is down. */
	CHECK_EQ(set_link("arpb", 0, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link("arpb", 0, 0, IFLA_ADDRESS_, peer_mac, 6), 0);
	uint32_t pid = (uint32_t)c.pid;
	CHECK_EQ(set_link("arpb", 0, 0, IFLA_NET_NS_PID_, &pid, 4), 0);
	CHECK_EQ(child_order(&c, 'u'), 'y');

	uint32_t peer_ip = htonl(0x0a580002);
	CHECK_EQ(neigh_use("arpa", peer_ip), 0);
	/* The answer came to this host: reachable, completed. */
	CHECK(arp_file_shows("10.88.0.2        0x1         0x2         02:00:00:00:bb:02     *        arpa\n"));
	CHECK_EQ(bb("ip neigh show 10.88.0.2"), 0);
	CHECK(strstr(out, "10.88.0.2 dev arpa lladdr 02:00:00:00:bb:02 ") == out && strstr(out, " REACHABLE\n"));
	/* The other end learned the asker from its request. */
	CHECK_EQ(child_order(&c, 'c'), 'y');

	CHECK_EQ(bb("ip link del arpa"), 0);
	CHECK_EQ(child_order(&c, 'q'), 0);
	CHECK_CHILD_OK(c.pid);
}

/* The ages of the namespace's IPv4 neighbour entries, read from a dump's
 * cache information (clock ticks); how many entries the dump held (the
 * ages are the last one's), or -1. */
static int neigh_ages(unsigned *used, unsigned *confirmed, unsigned *updated)
{
	enum { NDMSG_LEN = sizeof(struct ndmsg_) };
	int fd = nl_socket();
	if (fd < 0)
		return -1;
	unsigned char req[16 + NDMSG_LEN] = {0};
	struct nlmsghdr_ *h = (struct nlmsghdr_ *)req;
	h->len = sizeof(req);
	h->type = RTM_GETNEIGH_;
	h->flags = NLM_F_REQUEST_ | NLM_F_DUMP_;
	h->seq = 1;
	req[16] = AF_INET;
	int entries = -1;
	if (send(fd, req, sizeof(req), 0) == (long)sizeof(req)) {
		static unsigned char reply[16384];
		for (int done = 0; !done;) {
			long n = recv(fd, reply, sizeof(reply), 0);
			if (n < 16)
				break;
			for (long off = 0; off + 16 <= n;) {
				struct nlmsghdr_ *m = (struct nlmsghdr_ *)(reply + off);
				if (m->len < 16 || m->type == NLMSG_DONE_ || m->type == NLMSG_ERROR_) {
					done = 1;
					break;
				}
				if (m->type == RTM_NEWNEIGH_) {
					entries = entries < 0 ? 1 : entries + 1;
					for (unsigned a = 16 + NDMSG_LEN; a + 4 <= m->len;) {
						struct nlattr_ *at = (struct nlattr_ *)((unsigned char *)m + a);
						if (at->len < 4)
							break;
						if (at->type == NDA_CACHEINFO_ && at->len >= 4 + 12) {
							const uint32_t *ci = (const uint32_t *)(at + 1);
							*confirmed = ci[0];
							*used = ci[1];
							*updated = ci[2];
						}
						a += (at->len + 3u) & ~3u;
					}
				}
				off += (m->len + 3) & ~3U;
			}
		}
	}
	close(fd);
	return entries;
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	/* The table's defaults, as its setting files show them: the table's
	 * own directory belongs to the initial namespace. */
	check_file_text("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes", "65536\n");
	check_file_text("/proc/sys/net/ipv4/neigh/default/proxy_delay", "80\n");
	check_file_text("/proc/sys/net/ipv4/neigh/default/gc_thresh3", "1024\n");
	CHECK_OK(unshare(CLONE_NEWNET));
	tpair_debug_mount();
	static const unsigned char our_mac[6] = {2, 0, 0, 0, 0xaa, 1};
	add_pair_with_address("arpa", "arpb", our_mac, "10.88.0.1/24");
	check_file_text("/proc/net/arp", ARP_HEADER);
	/* A new namespace has no table-wide settings of its own. */
	struct stat st;
	CHECK_ERR(stat("/proc/sys/net/ipv4/neigh/default", &st), ENOENT);

	/* Requests for our address that must be ignored: wrong lengths. */
	CHECK_OK(tpair_inject("arpa", arp_frame(BCAST, 5, 4, 1, ASKER_MAC, IP_ASKER, IP_OURS)));
	CHECK_OK(tpair_inject("arpa", arp_frame(BCAST, 6, 16, 1, ASKER_MAC, IP_ASKER, IP_OURS)));
	/* An unsolicited reply, with arp_accept off. */
	CHECK_OK(tpair_inject("arpa", arp_frame(OUR_MAC, 6, 4, 2, "02000000dd05", "0a580005", IP_OURS)));
	CHECK_EQ(tpair_log_count("arpb", " 0x0806 "), 0);
	check_file_text("/proc/net/arp", ARP_HEADER);

	/* A broadcast request for our address is answered to the asker, who
	 * is then known (stale: nothing confirmed it yet). */
	CHECK_OK(tpair_inject("arpa", arp_frame(BCAST, 6, 4, 1, ASKER_MAC, IP_ASKER, IP_OURS)));
	CHECK_EQ(tpair_log_count("arpb", REPLY_LOGGED), 1);
	CHECK_EQ(tpair_log_count("arpa", "tx 42 0x0806 " ASKER_MAC), 1);

	char want[512];
	snprintf(want, sizeof(want), "%s%s", ARP_HEADER,
		 "10.88.0.3        0x1         0x2         02:00:00:00:cc:03     *        arpa\n");
	check_file_text("/proc/net/arp", want);
	/* The line holds the entry's ages (last use, last confirmation, last
	 * change), which busybox scales by the clock rate /proc/net/psched
	 * gives: whole units of that clock, not seconds. */
	CHECK_EQ(bb("ip neigh show"), 0);
	unsigned used, confirmed, updated;
	int end = 0;
	if (sscanf(out, "10.88.0.3 dev arpa lladdr 02:00:00:00:cc:03 used %u/%u/%u probes 0 STALE\n%n", &used,
		   &confirmed, &updated, &end) != 3 || out[end] != '\0') {
		printf("`ip neigh show`:\n%s", out);
		check_failures++;
	}
	/* The ages themselves, in clock ticks of 100 a second: a new entry
	 * counts as confirmed twice the base reachable time (30 s) before it
	 * was made. */
	CHECK(neigh_ages(&used, &confirmed, &updated) == 1);
	if (confirmed < 6000 || used > confirmed || updated > confirmed) {
		printf("ages: used %u, confirmed %u, updated %u\n", used, confirmed, updated);
		check_failures++;
	}
	/* busybox `arp` opens an Internet socket before it reads the file. */
	int inet = socket(AF_INET, SOCK_DGRAM, 0);
	if (inet >= 0) {
		close(inet);
		expect_output("arp -a", "? (10.88.0.3) at 02:00:00:00:cc:03 [ether]  on arpa\n");
	} else {
		CHECK_EQ(errno, EAFNOSUPPORT);
		CHECK(bb("arp -a") != 0 && strstr(out, "Address family not supported"));
	}

	/* A request for an address that is not ours gets no answer. */
	CHECK_OK(tpair_inject("arpa", arp_frame(BCAST, 6, 4, 1, ASKER_MAC, IP_ASKER, "0a580009")));
	CHECK_EQ(tpair_log_count("arpb", " 0x0806 "), 1);

	/* Taking the device down flushes its entries. */
	CHECK_EQ(set_link("arpa", 0, IFF_UP_, 0, NULL, 0), 0);
	check_file_text("/proc/net/arp", ARP_HEADER);
	CHECK_EQ(set_link("arpa", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);

	resolution_across_namespaces();
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
