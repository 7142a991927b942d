/* Benchmark, run as /init (rdinit=/tests/helper-bench-ipv6-forward) under
 * -icount: the guest instructions (time-stamp counter ticks) of one
 * 3,000-byte IPv6 datagram sent from A through a raw socket, cut into
 * three fragments for the 1,500-byte pair, reassembled by the router
 * namespace at the pair's other end and read there; and of one 64-byte
 * datagram sent from A, forwarded by the router namespace to B and read
 * there. Each is averaged over many repetitions and printed; then the
 * machine powers off. */
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>

#include "ipv6_router.h"
#include "bench_tsc.h"

#define FRAGMENTED 300
#define FORWARDED 1000

/* Sends `len` bytes from A to `to` and reads them at `sink`, `reps` times. */
static void measure(const char *what, const char *to, int sink, size_t len, int reps)
{
	static unsigned char data[3000], back[3000];
	int src = socket(AF_INET6, SOCK_RAW, PROTO_);
	struct sockaddr_in6 dst = sin6_of(to, 0);
	int ok = src >= 0 && sink >= 0;
	/* One round first: neighbour entries and routes are warm. */
	ok = ok && sendto(src, data, len, 0, (struct sockaddr *)&dst, sizeof(dst)) == (ssize_t)len &&
	     recv(sink, back, sizeof(back), 0) == (ssize_t)len;
	unsigned long long start = rdtsc();
	for (int i = 0; i < reps && ok; i++)
		ok = sendto(src, data, len, 0, (struct sockaddr *)&dst, sizeof(dst)) == (ssize_t)len &&
		     recv(sink, back, sizeof(back), 0) == (ssize_t)len;
	const unsigned long long ticks = rdtsc() - start;
	if (ok)
		printf("bench: %s: %llu guest instructions\n", what, ticks / (unsigned long long)reps);
	else
		printf("bench: %s: not measured (the datagram did not arrive)\n", what);
	if (src >= 0)
		close(src);
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	if (unshare(CLONE_NEWNET) == 0) {
		home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		bb("ip link set lo up");
		topology();
		netns_enter(router.fd);
		write_text("/proc/sys/net/ipv6/conf/all/forwarding", "1");
		int at_router = socket(AF_INET6, SOCK_RAW, PROTO_);
		netns_enter(far.fd);
		int at_far = socket(AF_INET6, SOCK_RAW, PROTO_);
		netns_enter(home);
		measure("IPv6 3,000-byte datagram fragmented and reassembled across a test pair", "2001:db8:761::2",
			at_router, 3000 - 40, FRAGMENTED);
		measure("IPv6 64-byte datagram forwarded by a router namespace", "2001:db8:762::1", at_far, 64, FORWARDED);
		netns_drop(&far);
		netns_drop(&router);
	} else {
		printf("bench: IPv6 forwarding: not measured (no namespace)\n");
	}
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
