/*
 * Receive steering from user space: a test-pair end's rx-0/rps_cpus and
 * rps_flow_cnt files, the core settings rps_sock_flow_entries,
 * flow_limit_table_len and flow_limit_cpu_bitmap with their refusals, and
 * frames sent from one processor that are received on the processor the
 * end's map names, counted there in /proc/net/softnet_stat.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "capabilities.h"
#include "file_text.h"
#include "link_request.h"
#include "test_mounts.h"

#define RX0 "/sys/class/net/rpsb/queues/rx-0/"
#define CORE "/proc/sys/net/core/"
#define STEER_PROTO 0x88B5

/* A processor's column of /proc/net/softnet_stat (0-based). */
static unsigned long softnet_column(int cpu, int column)
{
	const char *text = read_text("/proc/net/softnet_stat");
	for (int line = 0; line < cpu && text; line++) {
		text = strchr(text, '\n');
		if (text)
			text++;
	}
	if (!text)
		return 0;
	for (int c = 0; c < column; c++)
		text = strchr(text, ' ') + 1;
	return strtoul(text, NULL, 16);
}

/* The first two processors of a list file of /sys/devices/system/cpu
 * ("0", "0-1", "0-3"...) as a mask. */
static unsigned long first_two(const char *file)
{
	char path[96], buf[64];
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/%s", file);
	if (slurp_line(path, buf, sizeof(buf)) < 0)
		return 0;
	unsigned long mask = 0;
	for (char *p = buf; *p;) {
		char *end;
		unsigned long lo = strtoul(p, &end, 10), hi = lo;
		if (end == p)
			break;
		if (*end == '-')
			hi = strtoul(end + 1, &end, 10);
		for (unsigned long c = lo; c <= hi && c < 2; c++)
			mask |= 1UL << c;
		p = *end == ',' ? end + 1 : end;
		if (*p == '\n')
			break;
	}
	return mask;
}

static void steering_files(void)
{
	/* A map of processor 1, read back as written while it is online (a
	 * map keeps online processors only). */
	CHECK_EQ(write_text(RX0 "rps_cpus", "2\n"), 0);
	CHECK(mask_is(read_text(RX0 "rps_cpus"), first_two("online") & 2));
	/* Only processors that are offline: no map. */
	CHECK_EQ(write_text(RX0 "rps_cpus", "80000000,00000000\n"), 0);
	CHECK(mask_is(read_text(RX0 "rps_cpus"), 0));
	/* A mask that does not parse. */
	CHECK_ERR(put(RX0 "rps_cpus", "zz\n"), EINVAL);

	/* Flow tables are powers of two; 0 removes the table. */
	CHECK_EQ(write_text(RX0 "rps_flow_cnt", "100\n"), 0);
	CHECK_EQ(read_number(RX0 "rps_flow_cnt"), 128);
	CHECK_EQ(write_text(RX0 "rps_flow_cnt", "0\n"), 0);
	CHECK_EQ(read_number(RX0 "rps_flow_cnt"), 0);
	CHECK_ERR(put(RX0 "rps_flow_cnt", "0x100000001\n"), EINVAL);

	CHECK_EQ(write_text(CORE "rps_sock_flow_entries", "1000\n"), 0);
	CHECK_EQ(read_number(CORE "rps_sock_flow_entries"), 1024);
	CHECK_ERR(put(CORE "rps_sock_flow_entries", "1073741825\n"), EINVAL);
	CHECK_EQ(read_number(CORE "rps_sock_flow_entries"), 1024);
	CHECK_EQ(write_text(CORE "rps_sock_flow_entries", "0\n"), 0);
	CHECK_EQ(read_number(CORE "rps_sock_flow_entries"), 0);

	CHECK_ERR(put(CORE "flow_limit_table_len", "1000\n"), EINVAL);
	CHECK_EQ(read_number(CORE "flow_limit_table_len"), 4096);
	CHECK_EQ(write_text(CORE "flow_limit_table_len", "1024\n"), 0);
	CHECK_EQ(write_text(CORE "flow_limit_table_len", "4096\n"), 0);
	CHECK_EQ(write_text(CORE "flow_limit_cpu_bitmap", "3\n"), 0);
	CHECK(mask_is(read_text(CORE "flow_limit_cpu_bitmap"), first_two("possible") & 3));
	CHECK_EQ(write_text(CORE "flow_limit_cpu_bitmap", "1\n"), 0);
	CHECK(mask_is(read_text(CORE "flow_limit_cpu_bitmap"), 1));
	CHECK_EQ(write_text(CORE "flow_limit_cpu_bitmap", "0\n"), 0);
	CHECK(mask_is(read_text(CORE "flow_limit_cpu_bitmap"), 0));

	/* Without CAP_NET_ADMIN the map cannot be written. */
	pid_t child = fork();
	if (child == 0) {
		if (drop_effective(12 /* CAP_NET_ADMIN */))
			_exit(2);
		_exit(put(RX0 "rps_cpus", "1\n") < 0 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void steered_frames(void)
{
	const long online = sysconf(_SC_NPROCESSORS_ONLN);
	if (online < 2) {
		printf("rx_steering: one processor online, frames not steered\n");
		return;
	}
	const int sender = 0, target = (int)online - 1;
	char mask[32];
	snprintf(mask, sizeof(mask), "%x\n", 1u << target);
	CHECK_EQ(write_text(RX0 "rps_cpus", mask), 0);

	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(sender, &set);
	CHECK_OK(sched_setaffinity(0, sizeof(set), &set));

	int rx = socket(AF_PACKET, SOCK_DGRAM, htons(STEER_PROTO));
	int tx = socket(AF_PACKET, SOCK_RAW, 0);
	CHECK(rx >= 0 && tx >= 0);
	struct sockaddr_ll at = {.sll_family = AF_PACKET, .sll_protocol = htons(STEER_PROTO)};
	at.sll_ifindex = (int)if_nametoindex("rpsb");
	CHECK_OK(bind(rx, (struct sockaddr *)&at, sizeof(at)));

	const unsigned long woken = softnet_column(target, 9);
	const unsigned long processed = softnet_column(target, 0);
	unsigned char frame[60] = {0};
	memset(frame, 0xff, 6); /* broadcast: every end takes it */
	frame[12] = STEER_PROTO >> 8;
	frame[13] = STEER_PROTO & 0xff;
	struct sockaddr_ll out = {.sll_family = AF_PACKET, .sll_halen = 6};
	out.sll_ifindex = (int)if_nametoindex("rpsa");
	enum { FRAMES = 4 };
	for (int i = 0; i < FRAMES; i++)
		CHECK_EQ(sendto(tx, frame, sizeof(frame), 0, (struct sockaddr *)&out, sizeof(out)), (ssize_t)sizeof(frame));
	/* Each frame is read once it was received: wait for them, not a time. */
	char buf[128];
	for (int i = 0; i < FRAMES; i++)
		CHECK_EQ(recv(rx, buf, sizeof(buf), 0), 46);
	/* Sent on processor 0, received on the target after a wake-up. */
	CHECK(softnet_column(target, 9) > woken);
	CHECK(softnet_column(target, 0) >= processed + FRAMES);
	close(rx);
	close(tx);
	CHECK_EQ(write_text(RX0 "rps_cpus", "0\n"), 0);
}

int main(void)
{
	/* A sysfs of this namespace's own: one an earlier program left
	 * mounted may show another network namespace's devices. */
	CHECK_OK(unshare(CLONE_NEWNS));
	CHECK_OK(mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL));
	test_mount("/sys", 0555, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	CHECK_EQ(add_pair("rpsa", "rpsb"), 0);
	CHECK_EQ(set_link("rpsa", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	CHECK_EQ(set_link("rpsb", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);
	steering_files();
	steered_frames();
	CHECK_EQ(bb("ip link del rpsa"), 0);
	test_unmount_all();
	return check_result();
}
