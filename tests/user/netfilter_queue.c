/*
 * Packet-filter queueing from user space: with the nf_vqueue test module
 * loaded, UDP datagrams to port 4977 are queued on local delivery to its
 * queue handler, which parks them until a verdict for each is written to
 * /sys/kernel/debug/nf_vqueue/queue. Over IPv4 and IPv6, in a network
 * namespace of its own on loopback: accept delivers the datagram, drop
 * and unknown codes lose it, repeat runs the queueing hook again, a
 * second queue parks it again, a queue nobody serves loses it unless the
 * verdict asks to bypass. Ids nobody parked and malformed lines are
 * refused, and the module cannot go while a packet is parked.
 *
 * A lost datagram is shown lost by order, not by time: it is given its
 * verdict before the next datagram is even sent, and only that next one
 * arrives.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include "busybox_run.h"
#include "check.h"
#include "file_text.h"
#include "inet_util.h"
#include "test_modules.h"
#include "test_mounts.h"

#define QUEUE_FILE "/sys/kernel/debug/nf_vqueue/queue"

enum { QUEUED_PORT = 4977 };

enum {
	V_DROP = 0,
	V_ACCEPT = 1,
	V_QUEUE = 3,
	V_REPEAT = 4,
	V_BYPASS = 0x8000,
};

static unsigned int queue_verdict(unsigned int queue) { return V_QUEUE | queue << 16; }

struct parked {
	unsigned int id, pf, hook, queue, len;
};

/* The packets parked now, at most max of them; how many there are. */
static int read_parked(struct parked *out, int max)
{
	char text[4096];
	if (slurp(QUEUE_FILE, text, sizeof(text)) < 0)
		return -1;
	int n = 0;
	for (char *line = text; *line && n < max;) {
		struct parked p;
		if (sscanf(line, "%u %u %u %u %u", &p.id, &p.pf, &p.hook, &p.queue, &p.len) != 5)
			return -1;
		out[n++] = p;
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		line = nl + 1;
	}
	return n;
}

/* Waits until exactly one packet is parked (the loopback receive path
 * may not have reached the hook when sendto returns) and returns it;
 * gives up, failing, only after a long time. */
static struct parked wait_one_parked(void)
{
	struct parked p[4];
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		int n = read_parked(p, 4);
		if (n == 1)
			return p[0];
		CHECK(n == 0);
		if (n != 0)
			break;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (now.tv_sec - start.tv_sec > 60)
			break;
		sched_yield();
	}
	printf("no packet was parked\n");
	check_failures++;
	struct parked none = {0, 0, 0, 0, 0};
	return none;
}

static long give_verdict(unsigned int id, unsigned int verdict)
{
	char line[48];
	snprintf(line, sizeof(line), "%u %#x\n", id, verdict);
	return put(QUEUE_FILE, line);
}

/* Sends text to the queued port and waits for it to be parked at local
 * delivery of this family (hook point 1) in queue 0. */
static struct parked send_parked(int family, const char *text)
{
	send_loopback(family, QUEUED_PORT, text);
	struct parked p = wait_one_parked();
	CHECK_EQ(p.pf, family == AF_INET ? 2u : 10u);
	CHECK_EQ(p.hook, 1u);
	CHECK_EQ(p.queue, 0u);
	CHECK(p.len >= strlen(text) + 8);
	return p;
}

/* The packet parked again after a verdict that sends it back through
 * queueing: a new entry in `queue`. */
static struct parked parked_again(unsigned int old_id, unsigned int queue)
{
	struct parked p = wait_one_parked();
	CHECK(p.id != old_id);
	CHECK_EQ(p.queue, queue);
	return p;
}

static void verdicts(int family)
{
	int fd = loopback_udp(family, QUEUED_PORT);

	struct parked p = send_parked(family, "accepted");
	CHECK(give_verdict(p.id, V_ACCEPT) > 0);
	expect_next_datagram(fd, "accepted");

	/* Lost: drop, an unknown code, a queue nobody serves. Each is
	 * followed by an accepted datagram, the only one to arrive. */
	const unsigned int losing[] = {V_DROP, 9, queue_verdict(7)};
	for (unsigned int i = 0; i < sizeof(losing) / sizeof(losing[0]); i++) {
		p = send_parked(family, "lost");
		CHECK(give_verdict(p.id, losing[i]) > 0);
		p = send_parked(family, "after");
		CHECK(give_verdict(p.id, V_ACCEPT) > 0);
		expect_next_datagram(fd, "after");
	}

	/* Repeat: the queueing hook runs again and parks it anew. */
	p = send_parked(family, "repeated");
	CHECK(give_verdict(p.id, V_REPEAT) > 0);
	p = parked_again(p.id, 0);
	CHECK(give_verdict(p.id, V_ACCEPT) > 0);
	expect_next_datagram(fd, "repeated");

	/* A second queue that is served parks it there. */
	p = send_parked(family, "requeued");
	CHECK(give_verdict(p.id, queue_verdict(1)) > 0);
	p = parked_again(p.id, 1);
	CHECK(give_verdict(p.id, V_ACCEPT) > 0);
	expect_next_datagram(fd, "requeued");

	/* A queue nobody serves, with bypass: on with the next hook. */
	p = send_parked(family, "bypassed");
	CHECK(give_verdict(p.id, queue_verdict(7) | V_BYPASS) > 0);
	expect_next_datagram(fd, "bypassed");

	close(fd);
}

static void bad_lines(void)
{
	CHECK_ERR(put(QUEUE_FILE, "424242 1\n"), ENOENT);
	CHECK_ERR(put(QUEUE_FILE, "accept\n"), EINVAL);
	CHECK_ERR(put(QUEUE_FILE, "1\n"), EINVAL);
	CHECK_ERR(put(QUEUE_FILE, "1 1 1\n"), EINVAL);
	CHECK_ERR(put(QUEUE_FILE, ""), EINVAL);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	test_mount_debugfs();
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("busybox ifconfig lo up"), 0);

	CHECK_EQ(load("nf_vqueue"), 0);
	verdicts(AF_INET);
	verdicts(AF_INET6);
	bad_lines();

	/* A parked packet holds the module. */
	int fd = loopback_udp(AF_INET, QUEUED_PORT);
	struct parked p = send_parked(AF_INET, "held");
	CHECK_ERR(unload("nf_vqueue"), EAGAIN);
	CHECK(give_verdict(p.id, V_ACCEPT) > 0);
	expect_next_datagram(fd, "held");
	close(fd);
	CHECK_EQ(unload("nf_vqueue"), 0);

	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
