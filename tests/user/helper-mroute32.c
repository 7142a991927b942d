/*
 * The multicast-routing counters asked for by a 32-bit program: run by
 * the ipv4_mroute test with the daemon's raw IGMP socket open as FD and
 * the counters it read itself. SIOCGETVIFCNT and SIOCGETSGCNT fill
 * exactly the 20 bytes of the 32-bit records, with the same numbers; an
 * interface index past the last gives EINVAL and a pair without an entry
 * EADDRNOTAVAIL; the queue-size requests still answer. Exit status 0 when
 * all hold, else the number of the first check that failed.
 * Usage: helper-mroute32 FD VIFI ICOUNT OCOUNT IBYTES OBYTES SRC GRP PKTCNT BYTECNT WRONG_IF
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>

enum { SIOCGETVIFCNT_ = 0x89e0, SIOCGETSGCNT_ = 0x89e1, SIOCINQ_ = 0x541B, SIOCOUTQ_ = 0x5411 };

struct vif_req32 {
	uint16_t vifi;
	uint32_t icount, ocount, ibytes, obytes;
};
_Static_assert(sizeof(struct vif_req32) == 20, "32-bit sioc_vif_req");

struct sg_req32 {
	uint32_t src, grp;
	uint32_t pktcnt, bytecnt, wrong_if;
};
_Static_assert(sizeof(struct sg_req32) == 20, "32-bit sioc_sg_req");

static uint32_t arg(char **argv, int i) { return (uint32_t)strtoul(argv[i], NULL, 0); }

/* The bytes after the 20-byte record are left as they were. */
static int tail_untouched(const unsigned char *buf)
{
	for (int i = 20; i < 48; i++)
		if (buf[i] != 0xaa)
			return 0;
	return 1;
}

int main(int argc, char **argv)
{
	if (argc != 12)
		return 100;
	const int fd = (int)arg(argv, 1);
	unsigned char buf[48];

	struct vif_req32 vr;
	memset(buf, 0xaa, sizeof(buf));
	memset(&vr, 0, sizeof(vr));
	vr.vifi = (uint16_t)arg(argv, 2);
	memcpy(buf, &vr, sizeof(vr));
	if (ioctl(fd, SIOCGETVIFCNT_, buf) != 0)
		return 1;
	memcpy(&vr, buf, sizeof(vr));
	if (vr.icount != arg(argv, 3) || vr.ocount != arg(argv, 4) || vr.ibytes != arg(argv, 5) ||
	    vr.obytes != arg(argv, 6))
		return 2;
	if (!tail_untouched(buf))
		return 3;

	struct sg_req32 sr;
	memset(buf, 0xaa, sizeof(buf));
	memset(&sr, 0, sizeof(sr));
	sr.src = inet_addr(argv[7]);
	sr.grp = inet_addr(argv[8]);
	memcpy(buf, &sr, sizeof(sr));
	if (ioctl(fd, SIOCGETSGCNT_, buf) != 0)
		return 4;
	memcpy(&sr, buf, sizeof(sr));
	if (sr.pktcnt != arg(argv, 9) || sr.bytecnt != arg(argv, 10) || sr.wrong_if != arg(argv, 11))
		return 5;
	if (!tail_untouched(buf))
		return 6;

	vr.vifi = 31;
	if (ioctl(fd, SIOCGETVIFCNT_, &vr) != -1 || errno != EINVAL)
		return 7;
	sr.grp = inet_addr("239.95.9.9");
	if (ioctl(fd, SIOCGETSGCNT_, &sr) != -1 || errno != EADDRNOTAVAIL)
		return 8;
	int queued = -1;
	if (ioctl(fd, SIOCOUTQ_, &queued) != 0 || queued < 0)
		return 9;
	queued = -1;
	if (ioctl(fd, SIOCINQ_, &queued) != 0 || queued < 0)
		return 10;
	return 0;
}
