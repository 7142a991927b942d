/*
 * Large TCP sends as segmentation-offload buffers. A megabyte written in
 * one call leaves TCP as buffers of many segments each: the IP layer
 * counts far fewer packets (Ip OutRequests) than TCP counts segments (Tcp
 * OutSegs).
 *
 * Over lo (its MTU lowered to 1500, so that a segment is small) the
 * buffers pass whole: lo carries about as many packets as IP sent, far
 * fewer than segments. Over a test pair whose end gathers and sums but
 * does not segment, the device layer cuts them in software: the end sends
 * at least one frame per segment. Both ways, every byte arrives as sent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "busybox_run.h"
#include "file_text.h"
#include "link_request.h"
#include "inet_util.h"
#include "net_counters.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

enum { TOTAL = 1 << 20, PORT = 6100, MSS_AT_1500 = 1448 };

/* Device feature bits (the pair's link data takes them as one 64-bit
 * setting): scatter-gather, generic checksum, software segmentation and
 * receive aggregation; no segmentation of its own. */
#define F_SG (1ull << 0)
#define F_HW_CSUM (1ull << 3)
#define F_GSO (1ull << 11)
#define F_GRO (1ull << 14)
enum { TPAIR_INFO_FEATURES = 6 };

/* The byte at stream position i: every aligned 32-bit word holds its own
 * position, so a byte out of place shows where it came from. */
static uint8_t pattern(unsigned i) { return (uint8_t)((i & ~3u) >> (8 * (i & 3))); }

static long ip_counter(const char *name) { return counter("/proc/net/snmp", "Ip", name); }
static long tcp_counter(const char *name) { return counter("/proc/net/snmp", "Tcp", name); }

/* A device's transmitted packets. */
static long tx_packets(const char *dev) { return dev_counter(dev, 10); }

/* Writes the whole megabyte in one call where the socket takes it. */
static int send_all(int fd)
{
	static uint8_t data[TOTAL];
	for (unsigned i = 0; i < TOTAL; i++)
		data[i] = pattern(i);
	return write_stream(fd, data, TOTAL) == TOTAL ? 0 : -1;
}

/* Reads the megabyte: 0 when every byte came as sent. */
static int receive_all(int fd)
{
	static uint8_t buf[16384];
	unsigned got = 0;
	while (got < TOTAL) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			return -1;
		for (ssize_t i = 0; i < n; i++)
			if (buf[i] != pattern(got + (unsigned)i))
				return -2;
		got += (unsigned)n;
	}
	return 0;
}

/* The far side, in the child: accept, take the megabyte, send it back.
 * Exit 0 when both went right. */
static int serve(int listener)
{
	int fd = accept(listener, NULL, NULL);
	if (fd < 0)
		return 10;
	const int got = receive_all(fd);
	if (got)
		return 11 - got;
	if (send_all(fd))
		return 12;
	close(fd);
	return 0;
}

static void far_side(int listener)
{
	_exit(serve(listener));
}

/* The near side: connect to `to`, send the megabyte, take it back. */
static void near_side(const struct sockaddr_in *to)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(fd >= 0);
	CHECK_OK(connect(fd, (const struct sockaddr *)to, sizeof(*to)));
	CHECK_EQ(send_all(fd), 0);
	CHECK_EQ(receive_all(fd), 0);
	close(fd);
}

/* lo passes the buffers whole. */
static void over_loopback(void)
{
	CHECK_EQ(bb("ip link set dev lo mtu 1500"), 0);
	CHECK_EQ(bb("ip link set dev lo up"), 0);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(PORT)};
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	CHECK_OK(bind(l, (struct sockaddr *)&at, sizeof(at)));
	CHECK_OK(listen(l, 1));

	const long segs = tcp_counter("OutSegs"), packets = ip_counter("OutRequests"), frames = tx_packets("lo");
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		far_side(l);
	near_side(&at);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(l);

	const long d_segs = tcp_counter("OutSegs") - segs;
	const long d_packets = ip_counter("OutRequests") - packets;
	const long d_frames = tx_packets("lo") - frames;
	printf("tcp_offload: lo: %ld segments in %ld IP packets, %ld frames\n", d_segs, d_packets, d_frames);
	/* Two megabytes are at least 1448 segments of data. */
	CHECK(d_segs >= 2 * TOTAL / MSS_AT_1500);
	CHECK(d_packets * 2 < d_segs);
	CHECK(d_frames <= d_packets + 8);
}

/* The far side over the pair, in a namespace of its own: takes its end,
 * listens, then serves as above. */
static void far_side_of_pair(int in, int out)
{
	char c = unshare(CLONE_NEWNET) == 0 ? 'r' : 'e';
	if (write(out, &c, 1) != 1 || read(in, &c, 1) != 1)
		_exit(20);
	if (set_link("gsob", IFF_UP_, IFF_UP_, 0, NULL, 0) || bb("ip addr add 10.97.0.2/24 dev gsob"))
		_exit(21);
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(PORT)};
	at.sin_addr.s_addr = htonl(0x0a610002u);
	if (bind(l, (struct sockaddr *)&at, sizeof(at)) || listen(l, 1))
		_exit(22);
	c = 'l';
	if (write(out, &c, 1) != 1)
		_exit(23);
	const int served = serve(l);
	/* The pair goes with this namespace: kept until the near side has
	 * read its end's counters. */
	if (read(in, &c, 1) != 1)
		_exit(24);
	_exit(served);
}

/* The pair's end cuts the buffers in software. */
static void over_test_pair(void)
{
	int down[2], up[2];
	CHECK_OK(pipe(down));
	CHECK_OK(pipe(up));
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(down[1]);
		close(up[0]);
		far_side_of_pair(down[0], up[1]);
	}
	close(down[0]);
	close(up[1]);
	char c = 0;
	CHECK(read(up[0], &c, 1) == 1 && c == 'r');
	const uint64_t features = F_SG | F_HW_CSUM | F_GSO | F_GRO;
	CHECK_EQ(add_pair_with_attr("gsoa", "gsob", TPAIR_INFO_FEATURES, &features, (int)sizeof(features)), 0);
	uint32_t child = (uint32_t)pid;
	CHECK_EQ(set_link("gsob", 0, 0, IFLA_NET_NS_PID_, &child, 4), 0);
	CHECK_EQ(set_link("gsoa", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(bb("ip addr add 10.97.0.1/24 dev gsoa"), 0);
	CHECK_EQ(write(down[1], "g", 1), 1);
	CHECK(read(up[0], &c, 1) == 1 && c == 'l');

	const long segs = tcp_counter("OutSegs"), packets = ip_counter("OutRequests"), frames = tx_packets("gsoa");
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(PORT)};
	to.sin_addr.s_addr = htonl(0x0a610002u);
	near_side(&to);
	const long d_segs = tcp_counter("OutSegs") - segs;
	const long d_packets = ip_counter("OutRequests") - packets;
	const long d_frames = tx_packets("gsoa") - frames;
	CHECK_EQ(write(down[1], "q", 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(down[1]);
	close(up[0]);

	printf("tcp_offload: test pair: %ld segments in %ld IP packets, %ld frames\n", d_segs, d_packets, d_frames);
	/* One megabyte went out this way, the other came back. Buffers went
	 * down whole, several segments each; how many segments one carries
	 * follows how fast the acknowledgements come back, which a loaded
	 * host slows down, so only "more than one on average" is asked. */
	CHECK(d_segs >= TOTAL / MSS_AT_1500);
	CHECK(d_packets < d_segs);
	CHECK(d_frames >= d_segs);
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	/* A broken connection is a failed check, not a signal. */
	signal(SIGPIPE, SIG_IGN);
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		CHECK(0);
	CHECK_OK(unshare(CLONE_NEWNET));
	over_loopback();
	over_test_pair();
	return check_result();
}
