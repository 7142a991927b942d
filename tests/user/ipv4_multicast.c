/*
 * IPv4 multicast membership seen from user space, on a test pair
 * mca (10.93.0.1/24) -- mcb:
 *
 * - every membership and source-filter option with each bad length,
 *   address family and interface, and the errors the Parts give;
 * - joining twice, the 21st membership, the 11th source, unblocking a
 *   source never blocked, switching a list's mode, reading a filter back
 *   with too little room, and the last include source leaving the group;
 * - /proc/net/igmp and /proc/net/mcfilter listing the group and sources;
 * - datagrams to the group looped back to a member on mca only while
 *   IP_MULTICAST_LOOP is on and the member's source filter admits them;
 * - the IGMPv3 reports of a join in mcb's frame log.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "check.h"
#include "busybox_run.h"
#include "file_text.h"
#include "inet_util.h"
#include "link_request.h"
#include "test_mounts.h"
#include "tpair_debug.h"

static const unsigned char MAC_A[6] = {2, 0, 0, 0x93, 0, 1};
static const char *LOCAL = "10.93.0.1";
enum { PORT = 9393 };

static uint32_t addr(const char *text) { return inet_addr(text); }

static struct sockaddr_storage inet_storage(const char *text, int family)
{
	struct sockaddr_storage ss;
	memset(&ss, 0, sizeof(ss));
	struct sockaddr_in *sin = (struct sockaddr_in *)&ss;
	sin->sin_family = (sa_family_t)family;
	sin->sin_addr.s_addr = addr(text);
	return ss;
}

static int join(int fd, const char *group, int ifindex)
{
	struct ip_mreqn m = {.imr_multiaddr.s_addr = addr(group), .imr_ifindex = ifindex};
	return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
}

static int source_opt(int fd, int opt, const char *group, const char *source)
{
	struct ip_mreq_source m = {.imr_multiaddr.s_addr = addr(group), .imr_interface.s_addr = addr(LOCAL),
				   .imr_sourceaddr.s_addr = addr(source)};
	return setsockopt(fd, IPPROTO_IP, opt, &m, sizeof(m));
}

/* Each option with a length one short of its record, or otherwise bad. */
static void bad_lengths_and_families(int ifindex)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	char buf[300];
	memset(buf, 0, sizeof(buf));
	struct {
		int opt;
		int len;
		int err;
	} cases[] = {
		{IP_ADD_MEMBERSHIP, 7, EINVAL},
		{IP_DROP_MEMBERSHIP, 0, EINVAL},
		{IP_BLOCK_SOURCE, 11, EINVAL},
		{IP_UNBLOCK_SOURCE, 13, EINVAL},
		{IP_ADD_SOURCE_MEMBERSHIP, 8, EINVAL},
		{IP_DROP_SOURCE_MEMBERSHIP, 16, EINVAL},
		{IP_MSFILTER, 15, EINVAL},
		{MCAST_JOIN_GROUP, 135, EINVAL},
		{MCAST_LEAVE_GROUP, 4, EINVAL},
		{MCAST_BLOCK_SOURCE, 263, EINVAL},
		{MCAST_UNBLOCK_SOURCE, 265, EINVAL},
		{MCAST_JOIN_SOURCE_GROUP, 136, EINVAL},
		{MCAST_LEAVE_SOURCE_GROUP, 0, EINVAL},
		{MCAST_MSFILTER, 143, EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int r = setsockopt(fd, IPPROTO_IP, cases[i].opt, buf, (socklen_t)cases[i].len);
		if (r != -1 || errno != cases[i].err)
			printf("option %d length %d: %d errno %d\n", cases[i].opt, cases[i].len, r, errno);
		CHECK(r == -1 && errno == cases[i].err);
	}

	/* A whole list beyond the option memory, or with more sources than
	 * allowed, or longer than its length. */
	static char big[30000];
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_MSFILTER, big, sizeof(big)), ENOBUFS);
	struct ip_msfilter *msf = (struct ip_msfilter *)buf;
	msf->imsf_multiaddr.s_addr = addr("239.93.1.1");
	msf->imsf_numsrc = 11;
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_MSFILTER, msf, IP_MSFILTER_SIZE(11)), ENOBUFS);
	msf->imsf_numsrc = 0x3FFFFFFC;
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_MSFILTER, msf, IP_MSFILTER_SIZE(1)), ENOBUFS);
	msf->imsf_numsrc = 3;
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_MSFILTER, msf, IP_MSFILTER_SIZE(2)), EINVAL);
	msf->imsf_numsrc = 0;
	msf->imsf_fmode = 2;
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_MSFILTER, msf, IP_MSFILTER_SIZE(0)), EINVAL);

	/* Families. */
	struct group_req gr = {.gr_interface = (uint32_t)ifindex};
	gr.gr_group = inet_storage("239.93.1.1", AF_INET6);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, MCAST_JOIN_GROUP, &gr, sizeof(gr)), EINVAL);
	struct group_source_req gsr = {.gsr_interface = (uint32_t)ifindex};
	gsr.gsr_group = inet_storage("239.93.1.1", AF_INET6);
	gsr.gsr_source = inet_storage("10.93.5.5", AF_INET);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, MCAST_BLOCK_SOURCE, &gsr, sizeof(gsr)), EADDRNOTAVAIL);
	gsr.gsr_group = inet_storage("239.93.1.1", AF_INET);
	gsr.gsr_source = inet_storage("10.93.5.5", AF_UNIX);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), EADDRNOTAVAIL);
	static char gfbuf[GROUP_FILTER_SIZE(2)];
	struct group_filter *gf = (struct group_filter *)gfbuf;
	gf->gf_interface = (uint32_t)ifindex;
	gf->gf_group = inet_storage("239.93.1.1", AF_INET);
	gf->gf_fmode = MCAST_INCLUDE;
	gf->gf_numsrc = 2;
	gf->gf_slist[0] = inet_storage("10.93.5.5", AF_INET);
	gf->gf_slist[1] = inet_storage("10.93.5.6", AF_INET6);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, MCAST_MSFILTER, gf, GROUP_FILTER_SIZE(2)), EADDRNOTAVAIL);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, MCAST_MSFILTER, gf, GROUP_FILTER_SIZE(1)), EINVAL);

	/* Groups and interfaces. */
	CHECK_ERR(join(fd, "10.93.1.1", ifindex), EINVAL);
	CHECK_ERR(join(fd, "239.93.1.1", 9999), ENODEV);
	struct ip_mreqn by_addr = {.imr_multiaddr.s_addr = addr("239.93.1.1"), .imr_address.s_addr = addr("10.99.9.9")};
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &by_addr, sizeof(by_addr)), ENODEV);
	gr.gr_interface = 9999;
	gr.gr_group = inet_storage("239.93.1.1", AF_INET);
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, MCAST_JOIN_GROUP, &gr, sizeof(gr)), ENODEV);
	CHECK_ERR(source_opt(fd, IP_BLOCK_SOURCE, "239.93.1.1", "10.93.5.5"), EINVAL); /* not joined */
	struct ip_mreqn leave = {.imr_multiaddr.s_addr = addr("239.93.1.1"), .imr_ifindex = ifindex};
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof(leave)), EADDRNOTAVAIL);
	close(fd);

	int tcp = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_ERR(join(tcp, "239.93.1.1", ifindex), EPROTO);
	close(tcp);
}

static void memberships_and_filters(int ifindex)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK_OK(join(fd, "239.93.2.1", ifindex));
	CHECK_ERR(join(fd, "239.93.2.1", ifindex), EADDRINUSE);
	/* The same group by interface address is the same membership. */
	struct ip_mreqn by_addr = {.imr_multiaddr.s_addr = addr("239.93.2.1"), .imr_address.s_addr = addr(LOCAL)};
	CHECK_ERR(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &by_addr, sizeof(by_addr)), EADDRINUSE);

	/* Exclude mode, one source at a time. */
	CHECK_OK(source_opt(fd, IP_BLOCK_SOURCE, "239.93.2.1", "10.93.5.1"));
	CHECK_ERR(source_opt(fd, IP_BLOCK_SOURCE, "239.93.2.1", "10.93.5.1"), EADDRNOTAVAIL);
	CHECK_ERR(source_opt(fd, IP_UNBLOCK_SOURCE, "239.93.2.1", "10.93.5.9"), EADDRNOTAVAIL);
	CHECK_ERR(source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, "239.93.2.1", "10.93.5.2"), EINVAL);
	const char *mcf = read_text("/proc/net/mcfilter");
	CHECK(strstr(mcf, "mca 0xef5d0201 0x0a5d0501      0      1") != NULL);
	for (int i = 2; i <= 10; i++) {
		char src[32];
		snprintf(src, sizeof(src), "10.93.5.%d", i);
		CHECK_OK(source_opt(fd, IP_BLOCK_SOURCE, "239.93.2.1", src));
	}
	CHECK_ERR(source_opt(fd, IP_BLOCK_SOURCE, "239.93.2.1", "10.93.5.11"), ENOBUFS);

	/* Read back with room for 2 of the 10. */
	char buf[IP_MSFILTER_SIZE(2)];
	struct ip_msfilter *msf = (struct ip_msfilter *)buf;
	memset(buf, 0, sizeof(buf));
	msf->imsf_multiaddr.s_addr = addr("239.93.2.1");
	msf->imsf_interface.s_addr = addr(LOCAL);
	msf->imsf_numsrc = 2;
	socklen_t len = sizeof(buf);
	CHECK_OK(getsockopt(fd, IPPROTO_IP, IP_MSFILTER, msf, &len));
	CHECK_EQ(len, IP_MSFILTER_SIZE(2));
	CHECK_EQ(msf->imsf_numsrc, 10);
	CHECK_EQ(msf->imsf_fmode, MCAST_EXCLUDE);
	CHECK_EQ(msf->imsf_slist[0].s_addr, addr("10.93.5.1"));
	CHECK_EQ(msf->imsf_slist[1].s_addr, addr("10.93.5.2"));
	len = 15;
	CHECK_ERR(getsockopt(fd, IPPROTO_IP, IP_MSFILTER, msf, &len), EINVAL);

	/* A whole include list through the protocol-independent form, read
	 * back the same way. */
	static char gfbuf[GROUP_FILTER_SIZE(3)];
	struct group_filter *gf = (struct group_filter *)gfbuf;
	gf->gf_interface = (uint32_t)ifindex;
	gf->gf_group = inet_storage("239.93.2.1", AF_INET);
	gf->gf_fmode = MCAST_INCLUDE;
	gf->gf_numsrc = 3;
	for (int i = 0; i < 3; i++) {
		char src[32];
		snprintf(src, sizeof(src), "10.93.6.%d", i + 1);
		gf->gf_slist[i] = inet_storage(src, AF_INET);
	}
	CHECK_OK(setsockopt(fd, IPPROTO_IP, MCAST_MSFILTER, gf, GROUP_FILTER_SIZE(3)));
	memset(gfbuf, 0, sizeof(gfbuf));
	gf->gf_interface = (uint32_t)ifindex;
	gf->gf_group = inet_storage("239.93.2.1", AF_INET);
	gf->gf_numsrc = 1;
	len = GROUP_FILTER_SIZE(1);
	CHECK_OK(getsockopt(fd, IPPROTO_IP, MCAST_MSFILTER, gf, &len));
	CHECK_EQ(len, GROUP_FILTER_SIZE(1));
	CHECK_EQ(gf->gf_fmode, MCAST_INCLUDE);
	CHECK_EQ(gf->gf_numsrc, 3);
	CHECK_EQ(((struct sockaddr_in *)&gf->gf_slist[0])->sin_addr.s_addr, addr("10.93.6.1"));
	CHECK_EQ(gf->gf_slist[0].ss_family, AF_INET);
	mcf = read_text("/proc/net/mcfilter");
	CHECK(strstr(mcf, "mca 0xef5d0201 0x0a5d0603      1      0") != NULL);
	CHECK(strstr(mcf, "0x0a5d0501") == NULL);

	/* A single-source request of the other mode does not switch a list. */
	CHECK_ERR(source_opt(fd, IP_BLOCK_SOURCE, "239.93.2.1", "10.93.6.9"), EINVAL);
	/* Dropping include sources; the last one ends the membership. */
	for (int i = 1; i <= 3; i++) {
		char src[32];
		snprintf(src, sizeof(src), "10.93.6.%d", i);
		CHECK_OK(source_opt(fd, IP_DROP_SOURCE_MEMBERSHIP, "239.93.2.1", src));
	}
	len = sizeof(buf);
	CHECK_ERR(getsockopt(fd, IPPROTO_IP, IP_MSFILTER, msf, &len), EADDRNOTAVAIL);

	/* Joining with a source, then an empty include list: no membership. */
	CHECK_OK(source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, "239.93.2.2", "10.93.7.1"));
	CHECK(strstr(read_text("/proc/net/igmp"), "02025DEF") != NULL);
	struct ip_msfilter empty = {.imsf_multiaddr.s_addr = addr("239.93.2.2"),
				    .imsf_interface.s_addr = addr(LOCAL), .imsf_fmode = MCAST_INCLUDE};
	CHECK_OK(setsockopt(fd, IPPROTO_IP, IP_MSFILTER, &empty, IP_MSFILTER_SIZE(0)));
	CHECK(strstr(read_text("/proc/net/igmp"), "02025DEF") == NULL);

	/* 20 memberships, and no 21st. */
	int fd2 = socket(AF_INET, SOCK_DGRAM, 0);
	for (int i = 1; i <= 20; i++) {
		char group[32];
		snprintf(group, sizeof(group), "239.93.3.%d", i);
		CHECK_OK(join(fd2, group, ifindex));
	}
	CHECK_ERR(join(fd2, "239.93.3.21", ifindex), ENOBUFS);
	CHECK(strstr(read_text("/proc/net/igmp"), "14035DEF") != NULL);
	/* Closing the socket leaves every group. */
	close(fd2);
	CHECK(strstr(read_text("/proc/net/igmp"), "14035DEF") == NULL);
	close(fd);
}

static int receiver(int ifindex, const char *group)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int one = 1;
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
	struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons(PORT)};
	CHECK_OK(bind(fd, (struct sockaddr *)&sin, sizeof(sin)));
	CHECK_OK(join(fd, group, ifindex));
	struct timeval tv = {.tv_sec = 60};
	CHECK_OK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
	return fd;
}

static void send_to_group(int fd, const char *group, const char *text)
{
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(PORT), .sin_addr.s_addr = addr(group)};
	CHECK_EQ(sendto(fd, text, strlen(text), 0, (struct sockaddr *)&to, sizeof(to)), (long)strlen(text));
}

/* What a member hears: nothing its sender kept from looping, nothing its
 * filter refuses. Each refused datagram is followed by an admitted one,
 * which must be the first to arrive. */
static void delivery(int ifindex)
{
	const char *group = "239.93.4.1";
	int rx = receiver(ifindex, group);
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct ip_mreqn mif = {.imr_ifindex = ifindex};
	CHECK_OK(setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof(mif)));
	int off = 0, on = 1;
	CHECK_OK(setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)));
	send_to_group(tx, group, "unlooped");
	CHECK_OK(setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on)));
	send_to_group(tx, group, "looped");
	expect_next_datagram(rx, "looped");

	CHECK_OK(source_opt(rx, IP_BLOCK_SOURCE, group, LOCAL));
	send_to_group(tx, group, "blocked");
	CHECK_OK(source_opt(rx, IP_UNBLOCK_SOURCE, group, LOCAL));
	send_to_group(tx, group, "unblocked");
	expect_next_datagram(rx, "unblocked");

	/* A second member on the same port hears the same datagram. */
	int rx2 = receiver(ifindex, group);
	send_to_group(tx, group, "both");
	expect_next_datagram(rx, "both");
	expect_next_datagram(rx2, "both");
	close(rx2);
	close(rx);
	close(tx);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	/* A network namespace of its own: the pair and its routes go with the
	 * program (the mounts are taken down at the end). */
	CHECK_OK(unshare(CLONE_NEWNET));
	tpair_debug_mount();
	add_pair_with_address("mca", "mcb", MAC_A, "10.93.0.1/24");
	unsigned int ifindex = if_nametoindex("mca");
	CHECK(ifindex != 0);

	bad_lengths_and_families((int)ifindex);
	memberships_and_filters((int)ifindex);
	delivery((int)ifindex);

	/* The device's reports of its version 3 joins, sent to 224.0.0.22
	 * (01:00:5e:00:00:16), reach the other end. */
	while (tpair_log_count("mcb", "rx ") == 0 || tpair_log_count("mcb", " 0x0800 01005e000016") == 0)
		usleep(10000);
	const char *igmp = read_text("/proc/net/igmp");
	CHECK(strstr(igmp, "mca") != NULL);
	CHECK(strstr(igmp, "V3") != NULL);
	CHECK(strstr(igmp, "010000E0") != NULL);

	CHECK_EQ(bb("ip link del mca"), 0);
	CHECK_OK(umount("/sys/kernel/debug"));
	CHECK_OK(umount("/sys"));
	return check_result();
}
