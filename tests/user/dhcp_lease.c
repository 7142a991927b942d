/*
 * busybox's DHCP client gets a lease over a test pair from busybox's DHCP
 * server on the other end, which runs in a network namespace of its own:
 * the client's discover and request go out through its packet socket, the
 * server answers from its UDP and packet sockets, and the client's script
 * is called with the address bound.
 */
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "busybox_run.h"
#include "check.h"
#include "file_text.h"
#include "link_request.h"
#include "netns_hold.h"
#include "test_mounts.h"

#define DIR "/dhcp_t"

static const char config[] = "start 10.77.0.20\n"
			     "end 10.77.0.30\n"
			     "interface dhs\n"
			     "lease_file " DIR "/leases\n"
			     "pidfile " DIR "/udhcpd.pid\n"
			     "option subnet 255.255.255.0\n"
			     "option lease 600\n";

/* What the client's script is called with, one line a call. */
static const char script[] = "#!/bin/busybox sh\n"
			     "echo \"$1 $interface $ip $subnet $lease\" >> " DIR "/events\n";

/* A new file holding text; 0 or -1. */
static int create(const char *path, const char *text, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return -1;
	const ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* Whether a UDP socket of this namespace is bound to the server port. */
static int server_listens(void)
{
	FILE *f = fopen("/proc/self/net/udp", "r");
	if (!f)
		return 0;
	char line[256];
	int found = 0;
	while (fgets(line, sizeof(line), f))
		if (strstr(line, ":0043 "))
			found = 1;
	fclose(f);
	return found;
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir(DIR, 0755);
	CHECK_OK(create(DIR "/udhcpd.conf", config, 0644));
	CHECK_OK(create(DIR "/script", script, 0755));
	CHECK_OK(create(DIR "/leases", "", 0644));
	int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	CHECK(home >= 0);

	struct netns server = {-1, -1, -1};
	CHECK_OK(netns_make(&server));
	CHECK_EQ(add_pair("dhc", "dhs"), 0);
	CHECK_EQ(move_link("dhs", server.fd), 0);
	CHECK_EQ(set_link("dhc", IFF_UP_, IFF_UP_, 0, NULL, 0), 0);

	/* The server's end, and the server, in the server's namespace. */
	netns_enter(server.fd);
	CHECK_EQ(bb("ip link set lo up"), 0);
	CHECK_EQ(bb("ip addr add 10.77.0.1/24 dev dhs"), 0);
	CHECK_EQ(bb("ip link set dhs up"), 0);
	pid_t udhcpd = fork();
	if (udhcpd == 0) {
		execl("/bin/busybox", "udhcpd", "-f", DIR "/udhcpd.conf", (char *)NULL);
		_exit(127);
	}
	CHECK(udhcpd > 0);
	while (!server_listens()) {
		int status;
		if (waitpid(udhcpd, &status, WNOHANG) == udhcpd) {
			printf("udhcpd ended before it listened: status %#x\n", status);
			check_failures++;
			udhcpd = -1;
			break;
		}
		sched_yield();
	}
	netns_enter(home);

	if (udhcpd > 0) {
		/* Quit once bound; fail when no lease comes after five tries. */
		int rc = bb("udhcpc -i dhc -f -q -n -t 5 -T 5 -s " DIR "/script");
		if (rc != 0)
			printf("udhcpc: %d\n%s\n", rc, out);
		CHECK_EQ(rc, 0);
		char events[512] = "";
		CHECK(slurp(DIR "/events", events, sizeof(events)) > 0);
		/* The lease is one of the server's pool, 10.77.0.20 to .30. */
		const char *bound = strstr(events, "bound dhc 10.77.0.");
		int host = bound ? atoi(bound + strlen("bound dhc 10.77.0.")) : 0;
		if (host < 20 || host > 30) {
			printf("client events:\n%s\n", events);
			check_failures++;
		}
		CHECK_EQ(bb("ip addr show dev dhc"), 0);
		kill(udhcpd, SIGTERM);
		int status;
		CHECK_EQ(waitpid(udhcpd, &status, 0), udhcpd);
	}

	CHECK_EQ(bb("ip link del dhc"), 0);
	netns_drop(&server);
	close(home);
	return check_result();
}
