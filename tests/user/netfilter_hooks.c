/*
 * Packet-filter hooks from user space: with the nf_vtest module loaded,
 * UDP datagrams to port 9 on local delivery are dropped (over IPv4 and
 * IPv6) while another port still
 * gets its datagrams; unloading the module brings delivery back. Runs in
 * a network namespace of its own. The module's logger, registered for
 * every family, is listed by /proc/net/netfilter/nf_log and bound and
 * unbound through net.netfilter.nf_log.<family>. Its socket options 96
 * to 99 are reached through setsockopt and getsockopt at the IP and
 * IPv6 levels while it is loaded, and are unknown options before and
 * after.
 *
 * That a dropped datagram never arrives is shown by order, not by time:
 * it is sent before a datagram to the other port on the same loopback
 * path, so once that one has arrived the first would have been queued.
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

enum { DROPPED_PORT = 9, OPEN_PORT = 4907 };

static void expect_nothing_queued(int fd)
{
	char buf[64];
	CHECK_ERR(recv(fd, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
}

static void port_nine_dropped(int family, int nine, int open)
{
	send_loopback(family, DROPPED_PORT, "lost");
	send_loopback(family, OPEN_PORT, "kept");
	expect_next_datagram(open, "kept");
	expect_nothing_queued(nine);
}

static void port_nine_delivered(int family, int nine, int open)
{
	send_loopback(family, DROPPED_PORT, "back");
	expect_next_datagram(nine, "back");
	send_loopback(family, OPEN_PORT, "kept");
	expect_next_datagram(open, "kept");
}

#define NF_LOG_FILE "/proc/net/netfilter/nf_log"
#define NF_LOG_IPV4 "/proc/sys/net/netfilter/nf_log/2"

/* The 13 lines of the proc file: every family with what is bound (NONE
 * but for family 2 when ipv4_bound is given) and the loggers listed. */
static void expect_nf_log(const char *listed, const char *ipv4_bound)
{
	char want[1024] = "", line[96], got[1024];
	for (int pf = 0; pf < 13; pf++) {
		const char *bound = pf == 2 && ipv4_bound ? ipv4_bound : "NONE";
		snprintf(line, sizeof(line), "%2d %s (%s)\n", pf, bound, listed);
		strcat(want, line);
	}
	CHECK(slurp(NF_LOG_FILE, got, sizeof(got)) > 0);
	if (strcmp(got, want) != 0) {
		printf("%s reads:\n%s(expected:)\n%s", NF_LOG_FILE, got, want);
		check_failures++;
	}
}

static void expect_bound(const char *want)
{
	char got[96];
	CHECK(slurp_line(NF_LOG_IPV4, got, sizeof(got)) >= 0);
	CHECK(strcmp(got, want) == 0);
}

static void logger_binding(void)
{
	expect_nf_log("nf_vtest", NULL);
	expect_bound("NONE");
	/* busybox sysctl writes the name with a newline: it still binds. */
	CHECK_EQ(bb("busybox sysctl -w net.netfilter.nf_log.2=nf_vtest"), 0);
	expect_nf_log("nf_vtest", "nf_vtest");
	expect_bound("nf_vtest");
	/* Names compare without regard to case; "none" is a name like any
	 * other, and so is a text too long for the setting. */
	CHECK_EQ(put(NF_LOG_IPV4, "NF_VTEST"), 8);
	CHECK_ERR(put(NF_LOG_IPV4, "none"), ENOENT);
	CHECK_ERR(put(NF_LOG_IPV4, "no_such_logger"), ENOENT);
	char longer[100];
	memset(longer, 'q', sizeof(longer) - 1);
	longer[sizeof(longer) - 1] = '\0';
	CHECK_ERR(put(NF_LOG_IPV4, longer), ENOENT);
	expect_bound("nf_vtest");
	/* Exactly "NONE" unbinds. */
	CHECK_EQ(put(NF_LOG_IPV4, "NONE"), 4);
	expect_bound("NONE");
	/* Bound again, then the module goes with the binding in place. */
	CHECK_EQ(put(NF_LOG_IPV4, "nf_vtest\n"), 9);
	expect_bound("nf_vtest");
}

enum { MODULE_OPTION = 97, PAST_MODULE_OPTIONS = 100 };

/* Setting and reading the module's option on an IPv4 and an IPv6 socket
 * (loaded), or -ENOPROTOOPT from both (not loaded). */
static void module_options(int loaded)
{
	static const struct {
		int family, level;
	} socks[] = {{AF_INET, IPPROTO_IP}, {AF_INET6, IPPROTO_IPV6}};
	for (unsigned int i = 0; i < sizeof(socks) / sizeof(socks[0]); i++) {
		int fd = socket(socks[i].family, SOCK_DGRAM, 0);
		CHECK(fd >= 0);
		int val = 4100 + (int)i, got = 0;
		socklen_t len = sizeof(got);
		if (loaded) {
			CHECK_OK(setsockopt(fd, socks[i].level, MODULE_OPTION, &val, sizeof(val)));
			CHECK_OK(getsockopt(fd, socks[i].level, MODULE_OPTION, &got, &len));
			CHECK_EQ(got, val);
			CHECK_EQ(len, sizeof(int));
			/* The module's own error for a short value. */
			CHECK_ERR(setsockopt(fd, socks[i].level, MODULE_OPTION, &val, 2), EINVAL);
		} else {
			CHECK_ERR(setsockopt(fd, socks[i].level, MODULE_OPTION, &val, sizeof(val)), ENOPROTOOPT);
			CHECK_ERR(getsockopt(fd, socks[i].level, MODULE_OPTION, &got, &len), ENOPROTOOPT);
		}
		/* The end of its range is not its own. */
		CHECK_ERR(setsockopt(fd, socks[i].level, PAST_MODULE_OPTIONS, &val, sizeof(val)), ENOPROTOOPT);
		close(fd);
	}
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	CHECK_OK(unshare(CLONE_NEWNET));
	CHECK_EQ(bb("busybox ifconfig lo up"), 0);

	int nine4 = loopback_udp(AF_INET, DROPPED_PORT), open4 = loopback_udp(AF_INET, OPEN_PORT);
	int nine6 = loopback_udp(AF_INET6, DROPPED_PORT), open6 = loopback_udp(AF_INET6, OPEN_PORT);

	/* Before the module: every port gets its datagrams. */
	port_nine_delivered(AF_INET, nine4, open4);
	port_nine_delivered(AF_INET6, nine6, open6);

	expect_nf_log("", NULL);
	module_options(0);
	CHECK_EQ(load("nf_vtest"), 0);
	logger_binding();
	module_options(1);
	port_nine_dropped(AF_INET, nine4, open4);
	port_nine_dropped(AF_INET6, nine6, open6);
	CHECK_EQ(unload("nf_vtest"), 0);
	expect_nf_log("", NULL);
	expect_bound("NONE");
	module_options(0);

	port_nine_delivered(AF_INET, nine4, open4);
	port_nine_delivered(AF_INET6, nine6, open6);

	close(nine4);
	close(open4);
	close(nine6);
	close(open6);
	return check_result();
}
