/*
 * Every hook verdict from user space, with the nf_vhook test module's
 * programmable hook and the nf_vlog test logger bound for IPv4, in a
 * network namespace of its own on loopback: accept delivers; drop with
 * an error on the way out fails the send with that error; stolen, and
 * queueing to a queue nobody serves, lose the datagram on the way in,
 * unless the queue verdict asks to bypass; repeat runs the hook again
 * (once, as the module gives it) and delivers. Every verdict but accept
 * is handed to the bound logger. Unloading the module brings plain
 * delivery back.
 *
 * A lost datagram is shown lost by order: the next one, sent with the
 * hook accepting, is the one that arrives.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include "busybox_run.h"
#include "check.h"
#include "file_text.h"
#include "inet_util.h"
#include "test_modules.h"
#include "test_mounts.h"

#define VERDICTS "/sys/kernel/debug/nf_vhook/verdicts"
#define RECORDS "/sys/kernel/debug/nf_vlog/records"
#define NF_LOG_IPV4 "/proc/sys/net/netfilter/nf_log/2"

enum { PORT = 4978, LOCAL_IN = 1, LOCAL_OUT = 3 };
enum { V_DROP = 0, V_ACCEPT = 1, V_STOLEN = 2, V_QUEUE = 3, V_REPEAT = 4, V_BYPASS = 0x8000 };

static void program(int hook, unsigned int verdict)
{
	char line[64];
	snprintf(line, sizeof(line), "2 %d %d 0x%x\n", hook, PORT, verdict);
	CHECK(put(VERDICTS, line) > 0);
}

/* IPv6 leaves through its own local-out hook: a drop with an error there
 * fails the send over ::1. */
static void ipv6_local_out_drop(void)
{
	char line[64];
	snprintf(line, sizeof(line), "10 %d %d 0x%x\n", LOCAL_OUT, PORT, (unsigned int)EACCES << 16 | V_DROP);
	CHECK(put(VERDICTS, line) > 0);
	int fd = socket(AF_INET6, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in6 to = {.sin6_family = AF_INET6, .sin6_port = htons(PORT), .sin6_addr = IN6ADDR_LOOPBACK_INIT};
	CHECK_ERR(sendto(fd, "v6", 2, 0, (struct sockaddr *)&to, sizeof(to)), EACCES);
	close(fd);
	snprintf(line, sizeof(line), "10 %d 0 0\n", LOCAL_OUT);
	CHECK(put(VERDICTS, line) > 0);
}

static long send_text(const char *text)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in to = loopback(PORT);
	long r = sendto(fd, text, strlen(text), 0, (struct sockaddr *)&to, sizeof(to));
	close(fd);
	return r;
}

/* The packets the hook at point `hook` has given its programmed verdict. */
static long seen(int hook)
{
	char text[1024];
	if (slurp(VERDICTS, text, sizeof(text)) < 0)
		return -1;
	unsigned int family, point, port, verdict;
	unsigned long count;
	for (char *line = text; sscanf(line, "%u %u %u %x %lu", &family, &point, &port, &verdict, &count) == 5;) {
		if (family == 2 && (int)point == hook)
			return (long)count;
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		line = nl + 1;
	}
	return 0;
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	test_mount_debugfs();
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("busybox ifconfig lo up"), 0);
	CHECK_EQ(load("nf_vhook"), 0);
	CHECK_EQ(load("nf_vlog"), 0);
	CHECK(put(NF_LOG_IPV4, "nf_vlog\n") > 0);

	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	struct sockaddr_in at = loopback(PORT);
	CHECK_OK(bind(fd, (struct sockaddr *)&at, sizeof(at)));
	limit_receive(fd);

	program(LOCAL_IN, V_ACCEPT);
	CHECK_EQ(send_text("accepted"), 8);
	expect_next_datagram(fd, "accepted");

	/* Drop with an error (EACCES) on the way out fails the send. */
	program(LOCAL_OUT, (unsigned int)EACCES << 16 | V_DROP);
	CHECK_ERR(send_text("refused"), EACCES);
	program(LOCAL_OUT, V_ACCEPT);
	ipv6_local_out_drop();

	const struct {
		const char *name;
		unsigned int verdict;
		int delivered;
	} in[] = {
		{"stolen", V_STOLEN, 0},
		{"queue 7", 7u << 16 | V_QUEUE, 0},
		{"queue 7 bypass", 7u << 16 | V_BYPASS | V_QUEUE, 1},
		{"repeat", V_REPEAT, 1},
	};
	for (unsigned int i = 0; i < sizeof(in) / sizeof(in[0]); i++) {
		CHECK(put(RECORDS, "\n") > 0);
		program(LOCAL_IN, in[i].verdict);
		CHECK_EQ(send_text(in[i].name), (long)strlen(in[i].name));
		/* The loopback receive may not have reached the hook yet. */
		long times = 0;
		for (long tries = 0; (times = seen(LOCAL_IN)) == 0 && tries < 10000000; tries++)
			sched_yield();
		CHECK(times >= 1);
		program(LOCAL_IN, V_ACCEPT);
		CHECK_EQ(send_text("marker"), 6);
		if (in[i].delivered)
			expect_next_datagram(fd, in[i].name);
		expect_next_datagram(fd, "marker");
		const char *records = read_text(RECORDS);
		if (!strstr(records, "2 1 lo - ") || !strstr(records, "nf_vhook")) {
			printf("%s: the logger recorded \"%s\"\n", in[i].name, records);
			check_failures++;
		}
	}

	/* Without the module, the port is served plainly again. */
	program(LOCAL_IN, V_STOLEN);
	CHECK_EQ(put(NF_LOG_IPV4, "NONE"), 4);
	CHECK_EQ(unload("nf_vlog"), 0);
	CHECK_EQ(unload("nf_vhook"), 0);
	CHECK_EQ(send_text("plain"), 5);
	expect_next_datagram(fd, "plain");
	close(fd);

	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
