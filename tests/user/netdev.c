/*
 * Network devices seen from user space: the device ioctls on a socket (a
 * table of names, bad pointers and an unprivileged caller), the loopback
 * device's files in /proc/net and /sys/class/net, the sysfs view of each
 * network namespace, and the core settings in /proc/sys/net/core (their
 * defaults, floors, and the buffer limits as the socket options see them).
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <net/if.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

static int sock;

static struct ifreq named(const char *name)
{
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strncpy(ifr.ifr_name, name, sizeof(ifr.ifr_name));
	return ifr;
}

static void get_commands(void)
{
	struct ifreq ifr = named("lo");
	CHECK_OK(ioctl(sock, SIOCGIFINDEX, &ifr));
	CHECK_EQ(ifr.ifr_ifindex, 1);

	ifr = named("");
	ifr.ifr_ifindex = 1;
	CHECK_OK(ioctl(sock, SIOCGIFNAME, &ifr));
	CHECK(!strcmp(ifr.ifr_name, "lo"));

	ifr = named("lo");
	CHECK_OK(ioctl(sock, SIOCGIFFLAGS, &ifr));
	CHECK(ifr.ifr_flags & IFF_LOOPBACK);

	/* An alias suffix is cut for the lookup and put back. */
	ifr = named("lo:1");
	CHECK_OK(ioctl(sock, SIOCGIFMTU, &ifr));
	CHECK_EQ(ifr.ifr_mtu, 65536);
	CHECK(!strcmp(ifr.ifr_name, "lo:1"));

	ifr = named("lo");
	CHECK_OK(ioctl(sock, SIOCGIFHWADDR, &ifr));
	CHECK_EQ(ifr.ifr_hwaddr.sa_family, 772);

	ifr = named("lo");
	CHECK_OK(ioctl(sock, SIOCGIFTXQLEN, &ifr));
	CHECK_EQ(ifr.ifr_qlen, 0);

	/* IPv4 lists one record per address: without a buffer the list
	 * counts them, with one it fills them. */
	struct ifconf ifc = {.ifc_len = 0, .ifc_buf = NULL};
	CHECK_OK(ioctl(sock, SIOCGIFCONF, &ifc));
	CHECK_EQ(ifc.ifc_len % (int)sizeof(struct ifreq), 0);
	struct ifreq records[16];
	int want = ifc.ifc_len < (int)sizeof(records) ? ifc.ifc_len : (int)sizeof(records);
	ifc.ifc_len = (int)sizeof(records);
	ifc.ifc_req = records;
	CHECK_OK(ioctl(sock, SIOCGIFCONF, &ifc));
	CHECK_EQ(ifc.ifc_len, want);
	for (int i = 0; i < ifc.ifc_len / (int)sizeof(struct ifreq); i++)
		CHECK_EQ(records[i].ifr_addr.sa_family, AF_INET);
}

static void bad_requests(void)
{
	struct {
		unsigned long cmd;
		const char *name;
		int index;
		void *arg;
		int err;
	} cases[] = {
		{SIOCGIFMTU, "nosuch0", 0, NULL, ENODEV},
		{SIOCGIFNAME, "", 9999, NULL, ENODEV},
		{SIOCGIFMTU, NULL, 0, (void *)1, EFAULT},
		{SIOCGIFCONF, NULL, 0, (void *)1, EFAULT},
		{SIOCGIFNAME, NULL, 0, (void *)1, EFAULT},
		{0x89efUL, "lo", 0, NULL, ENOTTY},
		{SIOCSIFLINK, "lo", 0, NULL, ENOTTY},
		{SIOCGIFSLAVE, "lo", 0, NULL, EINVAL},
		{SIOCSIFMETRIC, "lo", 0, NULL, EOPNOTSUPP},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct ifreq ifr = named(cases[i].name ? cases[i].name : "");
		ifr.ifr_ifindex = cases[i].index;
		void *arg = cases[i].arg ? cases[i].arg : &ifr;
		printf("netdev: case %u\n", i);
		CHECK_ERR(ioctl(sock, cases[i].cmd, arg), cases[i].err);
	}

	/* A name without a terminator is cut at 15 characters. */
	struct ifreq ifr;
	memset(&ifr, 'a', sizeof(ifr.ifr_name));
	CHECK_ERR(ioctl(sock, SIOCGIFMTU, &ifr), ENODEV);

	/* A negative MTU and a negative queue length are refused. */
	ifr = named("lo");
	ifr.ifr_mtu = -1;
	CHECK_ERR(ioctl(sock, SIOCSIFMTU, &ifr), EINVAL);
	ifr = named("lo");
	ifr.ifr_qlen = -1;
	CHECK_ERR(ioctl(sock, SIOCSIFTXQLEN, &ifr), EINVAL);
}

/* An unprivileged caller may read but not change. */
static void unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(2);
		struct ifreq ifr = named("lo");
		if (ioctl(sock, SIOCGIFMTU, &ifr) || ifr.ifr_mtu != 65536)
			_exit(3);
		static const unsigned long sets[] = {SIOCSIFFLAGS, SIOCSIFMTU, SIOCSIFTXQLEN, SIOCSIFNAME,
						     SIOCSIFHWADDR, SIOCADDMULTI, SIOCSIFMAP};
		for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
			ifr = named("lo");
			errno = 0;
			if (ioctl(sock, sets[i], &ifr) != -1 || errno != EPERM)
				_exit(10 + (int)i);
		}
		int fd = open("/sys/class/net/lo/mtu", O_WRONLY);
		if (fd < 0 && errno != EACCES)
			_exit(20);
		if (fd >= 0) {
			errno = 0;
			if (write(fd, "1500", 4) != -1 || errno != EPERM)
				_exit(21);
			close(fd);
		}
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

static void up_and_down(void)
{
	struct ifreq ifr = named("lo");
	CHECK_OK(ioctl(sock, SIOCGIFFLAGS, &ifr));
	short flags = ifr.ifr_flags;
	ifr.ifr_flags = flags | IFF_UP;
	CHECK_OK(ioctl(sock, SIOCSIFFLAGS, &ifr));
	ifr = named("lo");
	CHECK_OK(ioctl(sock, SIOCGIFFLAGS, &ifr));
	CHECK((ifr.ifr_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING));
	/* The MTU of lo has no driver check: any value is taken. */
	ifr = named("lo");
	ifr.ifr_mtu = 1500;
	CHECK_OK(ioctl(sock, SIOCSIFMTU, &ifr));
	ifr = named("lo");
	CHECK_OK(ioctl(sock, SIOCGIFMTU, &ifr));
	CHECK_EQ(ifr.ifr_mtu, 1500);
	ifr.ifr_mtu = 65536;
	CHECK_OK(ioctl(sock, SIOCSIFMTU, &ifr));
}

static void files(void)
{
	char buf[4096];
	static const struct {
		const char *path;
		const char *text; /* expected prefix, or NULL: readable */
	} cases[] = {
		{"/proc/net/dev", "Inter-|   Receive                                                |  Transmit\n"
				  " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
				  "    lo:"},
		{"/proc/self/net/dev", "Inter-|"},
		{"/proc/net/ptype", "Type Device      Function\n"},
		{"/proc/net/softnet_stat", NULL},
		{"/proc/net/dev_mcast", NULL},
		{"/sys/class/net/lo/ifindex", "1\n"},
		{"/sys/class/net/lo/type", "772\n"},
		{"/sys/class/net/lo/address", "00:00:00:00:00:00\n"},
		{"/sys/class/net/lo/flags", "0x"},
		{"/sys/class/net/lo/mtu", "65536\n"},
		{"/sys/class/net/lo/tx_queue_len", "0\n"},
		{"/sys/class/net/lo/statistics/rx_packets", NULL},
		{"/proc/sys/net/core/netdev_max_backlog", "1000\n"},
		{"/proc/sys/net/core/somaxconn", "128\n"},
		{"/proc/sys/net/core/default_qdisc", "pfifo_fast\n"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int n = slurp(cases[i].path, buf, sizeof(buf));
		if (n < 0) {
			printf("netdev: cannot read %s\n", cases[i].path);
			CHECK(n >= 0);
			continue;
		}
		if (cases[i].text && strncmp(buf, cases[i].text, strlen(cases[i].text))) {
			printf("netdev: %s reads \"%s\"\n", cases[i].path, buf);
			CHECK(!"file text");
		}
	}
	struct stat st;
	CHECK_OK(lstat("/proc/net", &st));
	CHECK(S_ISLNK(st.st_mode));

	/* Uevents name the interface; lo's driver has no port id to give. */
	CHECK(slurp("/sys/class/net/lo/uevent", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "INTERFACE=lo\n") && strstr(buf, "IFINDEX=1\n"));
	int fd = open("/sys/class/net/lo/phys_port_id", O_RDONLY);
	CHECK(fd >= 0);
	CHECK(read(fd, buf, sizeof(buf)) == -1 && errno == EOPNOTSUPP);
	close(fd);

	/* One directory per queue; the transmit queue's time-out count is
	 * read without a newline. */
	CHECK_OK(stat("/sys/class/net/lo/queues/rx-0", &st));
	CHECK(S_ISDIR(st.st_mode));
	CHECK(stat("/sys/class/net/lo/queues/rx-1", &st) == -1 && errno == ENOENT);
	CHECK_EQ(slurp("/sys/class/net/lo/queues/tx-0/tx_timeout", buf, sizeof(buf)), 1);
	CHECK(!strcmp(buf, "0"));

	/* Byte queue limits: the bounds take a number up to the largest
	 * limit, or "max"; the hold time is read and written in milliseconds. */
	static const struct {
		const char *file, *write;
		int err; /* of the write */
		const char *reads;
	} bql[] = {
		{"limit_max", NULL, 0, "1879048192\n"},
		{"limit_min", "1000", 0, "1000\n"},
		{"limit_min", "1879048193", EINVAL, "1000\n"},
		{"limit_min", "ten", EINVAL, "1000\n"},
		{"limit_min", "0", 0, "0\n"},
		{"limit_max", "5000\n", 0, "5000\n"},
		{"limit_max", "max\n", 0, "1879048192\n"},
		{"hold_time", NULL, 0, "1000\n"},
		{"hold_time", "2000", 0, "2000\n"},
		{"hold_time", "1000", 0, "1000\n"},
		{"inflight", NULL, 0, "0\n"},
	};
	for (unsigned i = 0; i < sizeof(bql) / sizeof(bql[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), "/sys/class/net/lo/queues/tx-0/byte_queue_limits/%s", bql[i].file);
		if (bql[i].write) {
			int wfd = open(path, O_WRONLY);
			if (wfd < 0) {
				CHECK_EQ(errno, bql[i].err);
			} else {
				errno = 0;
				ssize_t r = write(wfd, bql[i].write, strlen(bql[i].write));
				if (bql[i].err)
					CHECK(r == -1 && errno == bql[i].err);
				else
					CHECK_EQ(r, (ssize_t)strlen(bql[i].write));
				close(wfd);
			}
		}
		CHECK(slurp(path, buf, sizeof(buf)) > 0);
		if (strcmp(buf, bql[i].reads)) {
			printf("netdev: %s reads \"%s\"\n", path, buf);
			CHECK(!"byte queue limit file");
		}
	}

	/* lo's device-tool table has no link settings: its speed and
	 * duplex cannot be read. */
	static const char *const settings[] = {"speed", "duplex"};
	for (unsigned i = 0; i < 2; i++) {
		char path[64];
		snprintf(path, sizeof(path), "/sys/class/net/lo/%s", settings[i]);
		int sfd = open(path, O_RDONLY);
		CHECK(sfd >= 0);
		CHECK(read(sfd, buf, sizeof(buf)) == -1 && errno == EINVAL);
		close(sfd);
	}

	/* Bad sysfs writes. */
	static const char *const bad[] = {"", "abc", "-5x"};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int fd = open("/sys/class/net/lo/mtu", O_WRONLY);
		CHECK(fd >= 0);
		if (fd < 0)
			continue;
		errno = 0;
		ssize_t r = write(fd, bad[i], strlen(bad[i]));
		CHECK(r == -1 || (r == 0 && !*bad[i]));
		close(fd);
	}
	slurp("/sys/class/net/lo/mtu", buf, sizeof(buf));
	CHECK(!strcmp(buf, "65536\n"));
}

static void expect_setting(const char *name, const char *text)
{
	char path[96], buf[64];
	snprintf(path, sizeof(path), "/proc/sys/net/core/%s", name);
	if (slurp(path, buf, sizeof(buf)) < 0 || strcmp(buf, text)) {
		printf("netdev: %s reads \"%s\", not \"%s\"\n", path, buf, text);
		CHECK(!"core setting");
	}
}

static void set_setting(const char *name, const char *text, int err)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/net/core/%s", name);
	int got = write_text_error(path, text);
	if (got != err) {
		printf("netdev: writing %s to %s gave %d, not %d\n", text, path, got, err);
		CHECK(!"core setting write");
	}
}

/* A buffer option as a new local datagram socket reports it after being
 * asked for want (no request when want is 0). */
static int buffer_option(int opt, int want)
{
	int s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(s >= 0);
	if (want)
		CHECK_OK(setsockopt(s, SOL_SOCKET, opt, &want, sizeof(want)));
	int got = -1;
	socklen_t len = sizeof(got);
	CHECK_OK(getsockopt(s, SOL_SOCKET, opt, &got, &len));
	close(s);
	return got;
}

static void core_settings(void)
{
	static const struct {
		const char *name, *text;
	} defaults[] = {
		{"wmem_max", "212992\n"},   {"rmem_max", "212992\n"},   {"wmem_default", "212992\n"},
		{"rmem_default", "212992\n"}, {"optmem_max", "20480\n"}, {"message_cost", "5\n"},
		{"message_burst", "10\n"},   {"warnings", "1\n"},
	};
	for (unsigned i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++)
		expect_setting(defaults[i].name, defaults[i].text);

	/* The buffer settings keep the floors SO_SNDBUF and SO_RCVBUF keep:
	 * one below is refused and leaves the value, the floor itself is
	 * taken. */
	static const struct {
		const char *name, *below, *floor;
	} floors[] = {
		{"wmem_max", "4607", "4608\n"},
		{"rmem_max", "2303", "2304\n"},
		{"wmem_default", "4607", "4608\n"},
		{"rmem_default", "2303", "2304\n"},
	};
	for (unsigned i = 0; i < sizeof(floors) / sizeof(floors[0]); i++) {
		set_setting(floors[i].name, floors[i].below, EINVAL);
		set_setting(floors[i].name, "-1", EINVAL);
		expect_setting(floors[i].name, "212992\n");
		set_setting(floors[i].name, floors[i].floor, 0);
		expect_setting(floors[i].name, floors[i].floor);
		set_setting(floors[i].name, "212992", 0);
	}

	/* The maximum bounds what a socket option grants, which is then
	 * doubled; a maximum above half of INT_MAX still gives a positive
	 * size. The default is what a new socket starts with. */
	static const struct {
		const char *name, *value;
		int opt, want, reads;
	} limits[] = {
		{"wmem_max", "8192", SO_SNDBUF, 1000000, 2 * 8192},
		{"rmem_max", "8192", SO_RCVBUF, 1000000, 2 * 8192},
		{"wmem_max", "2147483647", SO_SNDBUF, INT_MAX, INT_MAX / 2 * 2},
		{"rmem_max", "2147483647", SO_RCVBUF, -1, INT_MAX / 2 * 2},
		{"wmem_default", "8192", SO_SNDBUF, 0, 8192},
		{"rmem_default", "9000", SO_RCVBUF, 0, 9000},
	};
	for (unsigned i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
		set_setting(limits[i].name, limits[i].value, 0);
		int got = buffer_option(limits[i].opt, limits[i].want);
		set_setting(limits[i].name, "212992", 0);
		if (got != limits[i].reads) {
			printf("netdev: with %s %s the buffer option reads %d, not %d\n", limits[i].name,
			       limits[i].value, got, limits[i].reads);
			CHECK(!"buffer limit");
		}
	}
	CHECK_EQ(buffer_option(SO_SNDBUF, 0), 212992);

	/* The message limiter's interval is shown and set in seconds. */
	set_setting("message_cost", "7", 0);
	expect_setting("message_cost", "7\n");
	set_setting("message_cost", "5", 0);
	expect_setting("message_cost", "5\n");
	set_setting("message_burst", "20", 0);
	expect_setting("message_burst", "20\n");
	set_setting("message_burst", "10", 0);
	set_setting("warnings", "0", 0);
	expect_setting("warnings", "0\n");
	set_setting("warnings", "1", 0);
}

/* The devices listed in a sysfs mount's class directory, as " a b ... ". */
static void class_net_names(const char *sys, char *names, size_t size)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/class/net", sys);
	names[0] = '\0';
	DIR *d = opendir(path);
	CHECK(d != NULL);
	if (!d)
		return;
	strncat(names, " ", size - strlen(names) - 1);
	for (struct dirent *e; (e = readdir(d));) {
		if (e->d_name[0] == '.')
			continue;
		strncat(names, e->d_name, size - strlen(names) - 1);
		strncat(names, " ", size - strlen(names) - 1);
	}
	closedir(d);
}

/* A sysfs mount shows the devices of the namespace of the task that
 * mounted it: a new namespace's mount holds its own lo and none of the
 * initial namespace's devices, while the first mount keeps showing them. */
static void sysfs_view_by_namespace(void)
{
	CHECK_EQ(bb("ip link add nsva type tpair"), 0);
	char names[1024];
	class_net_names("/sys", names, sizeof(names));
	CHECK(strstr(names, " nsva ") != NULL);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWNET))
			_exit(1);
		mkdir("/nsys", 0755);
		CHECK_OK(mount("sysfs", "/nsys", "sysfs", 0, NULL));
		class_net_names("/nsys", names, sizeof(names));
		CHECK(!strcmp(names, " lo "));
		char buf[64];
		slurp("/nsys/class/net/lo/ifindex", buf, sizeof(buf));
		CHECK(!strcmp(buf, "1\n"));
		CHECK(access("/nsys/devices/virtual/net/lo/statistics/rx_packets", R_OK) == 0);
		CHECK(access("/nsys/class/net/nsva", F_OK) != 0 && errno == ENOENT);
		CHECK(access("/nsys/devices/virtual/net/nsva", F_OK) != 0 && errno == ENOENT);
		class_net_names("/sys", names, sizeof(names));
		CHECK(strstr(names, " nsva ") != NULL);
		CHECK_OK(umount("/nsys"));
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
	CHECK_EQ(bb("ip link del nsva"), 0);
	CHECK(access("/sys/class/net/nsva", F_OK) != 0);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	sock = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(sock >= 0);
	get_commands();
	bad_requests();
	unprivileged();
	up_and_down();
	files();
	core_settings();
	sysfs_view_by_namespace();
	CHECK_OK(umount("/sys"));
	return check_result();
}
