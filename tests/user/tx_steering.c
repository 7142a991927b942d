/*
 * Transmit steering from user space: a test pair made with four transmit
 * and receive queues on each end, its tx-N/xps_cpus files with their
 * refusals, and UDP datagrams sent from each processor leaving on the
 * queue whose xps_cpus names that processor, counted per queue in the
 * pair's debugfs tx_queues file.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "capabilities.h"
#include "file_text.h"
#include "link_request.h"
#include "test_mounts.h"

#define END "xpsa"
#define PEER "xpsb"
#define QUEUES "/sys/class/net/" END "/queues/"
#define TX_QUEUES_FILE "/sys/kernel/debug/tpair/" END "/tx_queues"
#define QUEUE_COUNT 4
#define PORT 47373

/* Makes the pair with QUEUE_COUNT transmit and receive queues asked for at
 * creation (the other end takes the same counts). 0 or -errno. */
static int add_queued_pair(void)
{
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	if (fd < 0)
		return -errno;
	struct msg m;
	msg_start(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, sizeof(struct ifinfomsg_));
	msg_str(&m, IFLA_IFNAME_, END);
	msg_u32(&m, 31 /* IFLA_NUM_TX_QUEUES */, QUEUE_COUNT);
	msg_u32(&m, 32 /* IFLA_NUM_RX_QUEUES */, QUEUE_COUNT);
	msg_begin(&m, IFLA_LINKINFO_);
	msg_str(&m, IFLA_INFO_KIND_, "tpair");
	msg_begin(&m, 2 /* IFLA_INFO_DATA */);
	msg_str(&m, 1 /* the peer's name */, PEER);
	msg_end(&m);
	msg_end(&m);
	return msg_request_and_close(fd, &m);
}

/* Frames the end sent on queue, from its tx_queues file ("tx-N FRAMES"). */
static long queue_frames(int queue)
{
	const char *text = read_text(TX_QUEUES_FILE);
	char key[16];
	snprintf(key, sizeof(key), "tx-%d ", queue);
	const char *line = text ? strstr(text, key) : NULL;
	return line ? strtol(line + strlen(key), NULL, 10) : -1;
}

static void queue_files(void)
{
	struct stat st;
	char path[96];
	for (int q = 0; q < QUEUE_COUNT; q++) {
		snprintf(path, sizeof(path), QUEUES "tx-%d/xps_cpus", q);
		CHECK_OK(stat(path, &st));
		CHECK_EQ(st.st_mode & 0777, 0644);
		snprintf(path, sizeof(path), "/sys/class/net/" PEER "/queues/rx-%d", q);
		CHECK_OK(stat(path, &st));
	}
	CHECK_ERR(stat(QUEUES "tx-4", &st), ENOENT);
	CHECK_EQ(access("/sys/class/net/" PEER "/queues/tx-3/xps_cpus", F_OK), 0);
	CHECK(mask_is(read_text(QUEUES "tx-0/xps_cpus"), 0));
	/* tx_timeout: a count with no newline. */
	char buf[16];
	CHECK_EQ(slurp(QUEUES "tx-0/tx_timeout", buf, sizeof(buf)), 1);
	CHECK_EQ(buf[0], '0');

	/* Processor 0 steers to queue 1; read back as written. */
	CHECK_EQ(write_text(QUEUES "tx-1/xps_cpus", "1\n"), 0);
	CHECK(mask_is(read_text(QUEUES "tx-1/xps_cpus"), 1));
	CHECK(mask_is(read_text(QUEUES "tx-0/xps_cpus"), 0));
	/* A mask naming only offline processors steers nothing: taken, and
	 * read back empty. */
	CHECK_EQ(write_text(QUEUES "tx-1/xps_cpus", "80000000,00000000\n"), 0);
	CHECK(mask_is(read_text(QUEUES "tx-1/xps_cpus"), 0));
	/* Masks that do not parse, or name processors past the mask's width. */
	CHECK_ERR(put(QUEUES "tx-1/xps_cpus", "zz\n"), EINVAL);
	CHECK(put(QUEUES "tx-1/xps_cpus", "1,00000000,00000000,00000000,00000000,00000000,00000000,00000000,"
					  "00000000,00000000,00000000,00000000,00000000,00000000,00000000,"
					  "00000000,00000000\n") < 0);
	CHECK(mask_is(read_text(QUEUES "tx-1/xps_cpus"), 0));

	/* Without CAP_NET_ADMIN the map cannot be written. */
	pid_t child = fork();
	if (child == 0) {
		if (drop_effective(12 /* CAP_NET_ADMIN */))
			_exit(2);
		_exit(put(QUEUES "tx-1/xps_cpus", "1\n") < 0 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Sends `count` broadcast datagrams from the processor we run on and
 * waits until the other end has received each of them. */
static void send_and_wait(int tx, int rx, int count, unsigned char tag)
{
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(PORT)};
	to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
	unsigned char payload[8] = {'x', 'p', 's', tag};
	for (int i = 0; i < count; i++)
		CHECK_EQ(sendto(tx, payload, sizeof(payload), 0, (struct sockaddr *)&to, sizeof(to)),
			 (ssize_t)sizeof(payload));
	/* The other end's packet socket sees every IPv4 frame: ours carry the
	 * tag at the end of their UDP payload. */
	int seen = 0;
	while (seen < count) {
		unsigned char frame[256];
		ssize_t n = recv(rx, frame, sizeof(frame), 0);
		CHECK(n > 0);
		if (n <= 0)
			return;
		if (n >= 28 + 8 && frame[9] == 17 && !memcmp(frame + 28, payload, 4))
			seen++;
	}
}

static void steered_datagrams(void)
{
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	int cpus = online < QUEUE_COUNT ? (int)online : QUEUE_COUNT;
	/* Processor c steers to queue c. */
	char path[96], mask[16];
	for (int c = 0; c < cpus; c++) {
		snprintf(path, sizeof(path), QUEUES "tx-%d/xps_cpus", c);
		snprintf(mask, sizeof(mask), "%x\n", 1u << c);
		CHECK_EQ(write_text(path, mask), 0);
		CHECK(mask_is(read_text(path), 1ull << c));
	}
	int tx = socket(AF_INET, SOCK_DGRAM, 0);
	int rx = socket(AF_PACKET, SOCK_DGRAM, htons(0x0800));
	CHECK(tx >= 0 && rx >= 0);
	CHECK_OK(setsockopt(tx, SOL_SOCKET, SO_BROADCAST, &(int){1}, sizeof(int)));
	CHECK_OK(setsockopt(tx, SOL_SOCKET, SO_BINDTODEVICE, END, sizeof(END)));
	struct sockaddr_ll at = {.sll_family = AF_PACKET, .sll_protocol = htons(0x0800)};
	at.sll_ifindex = (int)if_nametoindex(PEER);
	CHECK_OK(bind(rx, (struct sockaddr *)&at, sizeof(at)));

	enum { DATAGRAMS = 8 };
	for (int c = 0; c < cpus; c++) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(c, &set);
		CHECK_OK(sched_setaffinity(0, sizeof(set), &set));
		const long before = queue_frames(c);
		CHECK(before >= 0);
		send_and_wait(tx, rx, DATAGRAMS, (unsigned char)c);
		/* Counted as they left: all of ours went on this processor's queue. */
		const long after = queue_frames(c);
		CHECK(after >= before + DATAGRAMS);
		if (after < before + DATAGRAMS)
			printf("tx_steering: processor %d: queue %d carried %ld of %d\n", c, c, after - before,
			       DATAGRAMS);
	}
	close(tx);
	close(rx);
	for (int c = 0; c < cpus; c++) {
		snprintf(path, sizeof(path), QUEUES "tx-%d/xps_cpus", c);
		CHECK_EQ(write_text(path, "0\n"), 0);
	}
	CHECK(mask_is(read_text(QUEUES "tx-0/xps_cpus"), 0));
}

int main(void)
{
	CHECK_OK(unshare(CLONE_NEWNET | CLONE_NEWNS));
	CHECK_OK(mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL));
	test_mount("/sys", 0555, "sysfs");
	test_mount("/sys/kernel/debug", 0700, "debugfs");
	CHECK_EQ(add_queued_pair(), 0);
	CHECK_EQ(set_link(END, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link(PEER, IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(bb("ip addr add 10.73.0.1/24 dev " END), 0);
	queue_files();
	steered_datagrams();
	CHECK_EQ(bb("ip link del " END), 0);
	test_unmount_all();
	return check_result();
}
