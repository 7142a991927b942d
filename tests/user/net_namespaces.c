/*
 * Network namespaces: a new one (unshare or clone) holds only lo, down;
 * links made in one are not seen from another; /proc/net/dev is the
 * namespace's own; a test-pair end moves to another process's namespace by
 * process id or by namespace file, setns enters a namespace, and the
 * namespace's link-made devices go with it when its last process leaves.
 * A network device's uevents reach only its own namespace's listeners.
 * The refusals of an unprivileged user and of bad flags come as a table.
 * /proc/net/sockstat and /proc/net/protocols count only the reading
 * namespace's sockets.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "netns_child.h"
#include "test_mounts.h"
#include "file_text.h"
#include "busybox_run.h"
#include "netlink_msg.h"
#include "rtnetlink_abi.h"

/* ---- raw routing netlink ---- */

static void msg_init(struct msg *m, int type, int flags, int index)
{
	struct ifinfomsg_ *ifm = msg_start(m, type, flags, sizeof(struct ifinfomsg_));
	ifm->index = index;
}

/* Sends a request and returns the acknowledgement's error (0 on success). */
static int msg_send(struct msg *m)
{
	int fd = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	if (fd < 0)
		return -errno;
	int err = msg_request(fd, m);
	close(fd);
	return err;
}

/* A test pair `name` whose other end is `peer`, made in the namespace of
 * process `pid` (0: the caller's). */
static int add_pair_in(const char *name, const char *peer, uint32_t pid)
{
	struct msg m;
	msg_init(&m, RTM_NEWLINK_, NLM_F_CREATE_ | NLM_F_EXCL_, 0);
	msg_attr(&m, IFLA_IFNAME_, name, (int)strlen(name) + 1);
	if (pid)
		msg_attr(&m, IFLA_NET_NS_PID_, &pid, 4);
	msg_begin(&m, IFLA_LINKINFO_);
	msg_attr(&m, IFLA_INFO_KIND_, "tpair", 6);
	msg_begin(&m, 2 /* IFLA_INFO_DATA */);
	msg_attr(&m, 1 /* the peer's name */, peer, (int)strlen(peer) + 1);
	msg_end(&m);
	msg_end(&m);
	return msg_send(&m);
}

static int add_pair(const char *name, const char *peer)
{
	return add_pair_in(name, peer, 0);
}

/* Moves link `name` to the namespace named by attribute `attr` (a process
 * id or a namespace file descriptor). */
static int move_link(const char *name, int attr, uint32_t value)
{
	struct msg m;
	msg_init(&m, RTM_SETLINK_, 0, 0);
	msg_attr(&m, IFLA_IFNAME_, name, (int)strlen(name) + 1);
	msg_attr(&m, attr, &value, 4);
	return msg_send(&m);
}

/* ---- a child in a namespace of its own ---- */

/* The orders of the child in a namespace of its own: 'q' makes it exit,
 * anything else is a link name whose presence it reports back ('y' or
 * 'n'). */
static void child_serve(int in, int out_fd)
{
	char name[32];
	for (;;) {
		long n = read(in, name, sizeof(name) - 1);
		if (n <= 0 || name[0] == 'q')
			_exit(0);
		name[n] = '\0';
		char answer = link_exists(name) ? 'y' : 'n';
		if (write(out_fd, &answer, 1) != 1)
			_exit(1);
	}
}

static int child_sees(struct child *c, const char *name)
{
	char answer = 0;
	if (write(c->to, name, strlen(name)) < 0 || read(c->from, &answer, 1) != 1)
		return -1;
	return answer == 'y';
}

static void child_stop(struct child *c)
{
	CHECK_EQ(write(c->to, "q", 1), 1);
	CHECK_CHILD_OK(c->pid);
	close(c->to);
	close(c->from);
}

/* Waits until the link is gone: a dying namespace is cleaned up by a
 * kernel worker after its last process left. */
static int wait_link_gone(const char *name)
{
	for (int i = 0; i < 2000; i++) {
		if (!link_exists(name))
			return 1;
		struct timespec ts = {0, 5 * 1000 * 1000};
		nanosleep(&ts, NULL);
	}
	return 0;
}


/* ---- socket counts ---- */

/* The count after "<label>: inuse " in /proc/net/sockstat, -1 if absent. */
static int sockstat_inuse(const char *label)
{
	const char *text = read_text("/proc/net/sockstat");
	char key[32];
	snprintf(key, sizeof(key), "%s: inuse ", label);
	const char *at = strstr(text, key);
	return at ? atoi(at + strlen(key)) : -1;
}

/* The sockets column of a protocol's line in /proc/net/protocols. */
static int protocols_sockets(const char *name)
{
	const char *text = read_text("/proc/net/protocols");
	size_t len = strlen(name);
	for (const char *line = text; *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : "") {
		unsigned size;
		int sockets;
		if (strncmp(line, name, len) == 0 && line[len] == ' ' &&
		    sscanf(line + len, " %u %d", &size, &sockets) == 2)
			return sockets;
	}
	return -1;
}

/* A bound UDP socket or a listening TCP one, on any address. */
static int inet_socket(int type)
{
	int fd = socket(AF_INET, type, 0);
	struct sockaddr_in a = {0};
	a.sin_family = AF_INET;
	if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) ||
	    (type == SOCK_STREAM && listen(fd, 1))) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

/* ---- the cases ---- */

/* A new namespace holds lo only, index 1 and down, and /proc/net/dev
 * lists it alone; the caller's namespace is untouched. */
static void new_namespace_has_only_lo(void)
{
	CHECK_EQ(add_pair("nsouta", "nsoutb"), 0);
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		CHECK_OK(unshare(CLONE_NEWNET));
		CHECK_EQ(bb("ip link"), 0);
		CHECK(strncmp(out, "1: lo: <LOOPBACK>", 17) == 0);
		CHECK(!strstr(out, "\n2:"));
		CHECK(!strstr(out, "nsouta"));
		const char *dev = read_text("/proc/net/dev");
		CHECK(strstr(dev, "lo:") != NULL);
		CHECK(!strstr(dev, "nsouta"));
		CHECK(!link_exists("nsoutb"));
		_exit(check_result() ? 1 : 0);
	}
	CHECK_CHILD_OK(pid);
	CHECK(strstr(read_text("/proc/net/dev"), "nsouta") != NULL);
	CHECK(link_exists("nsouta"));
	CHECK_EQ(bb("ip link del nsouta"), 0);
}

/* clone with CLONE_NEWNET makes the child's namespace the same way. */
static void clone_makes_a_namespace(void)
{
	long pid = syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, 0, 0, 0, 0);
	if (pid == 0) {
		int ok = bb("ip link") == 0 && strncmp(out, "1: lo:", 6) == 0 && !strstr(out, "\n2:");
		_exit(ok ? 0 : 1);
	}
	CHECK(pid > 0);
	CHECK_CHILD_OK((pid_t)pid);
}

/* Links made on either side are not seen from the other; a pair end
 * moved by process id or by namespace file leaves one side for the
 * other; setns enters the child's namespace; and the link-made ends go
 * with the namespace when its last process leaves. */
static void links_stay_in_their_namespace_and_move_between(void)
{
	struct child c;
	CHECK_EQ(child_start(&c, child_serve), 0);
	CHECK_EQ(add_pair("mva", "mvb"), 0);
	CHECK_EQ(add_pair("mvc", "mvd"), 0);
	CHECK_EQ(child_sees(&c, "mva"), 0);
	CHECK_EQ(child_sees(&c, "lo"), 1);

	/* By process id. */
	CHECK_EQ(move_link("mvb", IFLA_NET_NS_PID_, (uint32_t)c.pid), 0);
	CHECK(!link_exists("mvb"));
	CHECK(link_exists("mva"));
	CHECK_EQ(child_sees(&c, "mvb"), 1);
	CHECK_EQ(child_sees(&c, "mva"), 0);

	/* By namespace file, and the file lets setns enter the namespace. */
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/net", c.pid);
	int nsfd = open(path, O_RDONLY);
	CHECK(nsfd >= 0);
	CHECK_EQ(move_link("mvd", IFLA_NET_NS_FD_, (uint32_t)nsfd), 0);
	CHECK(!link_exists("mvd"));
	CHECK_EQ(child_sees(&c, "mvd"), 1);
	/* A file of another kind names no network namespace. */
	int ipcfd = open("/proc/self/ns/ipc", O_RDONLY);
	CHECK_EQ(move_link("mvc", IFLA_NET_NS_FD_, (uint32_t)ipcfd), -EINVAL);
	CHECK_EQ(move_link("mvc", IFLA_NET_NS_PID_, 999999), -ESRCH);
	close(ipcfd);
	/* lo is bound to its namespace. */
	CHECK_EQ(move_link("lo", IFLA_NET_NS_PID_, (uint32_t)c.pid), -EINVAL);
	/* A pair made straight in the child's namespace has both ends there. */
	CHECK_EQ(add_pair_in("mke", "mkf", (uint32_t)c.pid), 0);
	CHECK(!link_exists("mke"));
	CHECK_EQ(child_sees(&c, "mke"), 1);
	CHECK_EQ(child_sees(&c, "mkf"), 1);
	/* Nor may an unprivileged user move a link. */
	pid_t user = fork();
	if (user == 0)
		_exit(setuid(1000) ? 100 : -move_link("mvc", IFLA_NET_NS_PID_, (uint32_t)c.pid));
	int ustatus;
	CHECK_EQ(waitpid(user, &ustatus, 0), user);
	CHECK(WIFEXITED(ustatus) && WEXITSTATUS(ustatus) == EPERM);
	CHECK(link_exists("mvc"));

	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		CHECK_ERR(setns(nsfd, CLONE_NEWIPC), EINVAL);
		CHECK_OK(setns(nsfd, CLONE_NEWNET));
		CHECK(link_exists("mvb"));
		CHECK(link_exists("mvd"));
		CHECK(!link_exists("mva"));
		/* Made here, seen there and not back home. */
		CHECK_EQ(add_pair("inner", "innerb"), 0);
		_exit(check_result() ? 1 : 0);
	}
	CHECK_CHILD_OK(pid);
	CHECK_EQ(child_sees(&c, "inner"), 1);
	CHECK(!link_exists("inner"));

	/* The namespace file keeps the namespace: its ends stay after the
	 * child is gone, until the file is closed. */
	child_stop(&c);
	CHECK(link_exists("mva"));
	close(nsfd);
	CHECK(wait_link_gone("mva"));
	CHECK(wait_link_gone("mvc"));
}

/* ---- uevents ---- */

#define NETLINK_KOBJECT_UEVENT 15

/* A socket on group 1 of the uevent unit, in the caller's namespace. */
static int uevent_listener(void)
{
	struct {
		uint16_t family, pad;
		uint32_t port, groups;
	} addr = {AF_NETLINK_, 0, 0, 1};
	int fd = socket(AF_NETLINK_, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
	if (fd >= 0 && bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Whether the events queued on fd include the addition of network device
 * `name`; empties the queue. An event is queued before the request that
 * caused it is answered, so nothing needs waiting for. */
static int heard_added(int fd, const char *name)
{
	char want[64];
	snprintf(want, sizeof(want), "add@/devices/virtual/net/%s", name);
	static char buf[4096];
	int found = 0;
	ssize_t n;
	while ((n = recv(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT)) > 0) {
		buf[n] = '\0';
		found |= !strcmp(buf, want);
	}
	return found;
}

/* The uevents of a network device go to the listeners of the device's
 * own namespace only: a listener in another namespace hears nothing of
 * it, while it still hears the devices of its own. */
static void device_uevents_stay_in_their_namespace(void)
{
	int home = uevent_listener();
	CHECK(home >= 0);
	int down[2], up[2];
	CHECK_OK(pipe(down));
	CHECK_OK(pipe(up));
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		/* The child listens in a namespace of its own; on the parent's
		 * word it tells (0 or 1) whether it heard its own device and
		 * whether it heard the parent's. */
		char ready = 'e';
		int away = -1;
		if (unshare(CLONE_NEWNET) == 0 && (away = uevent_listener()) >= 0)
			ready = 'r';
		char word;
		if (write(up[1], &ready, 1) != 1 || read(down[0], &word, 1) != 1)
			_exit(1);
		char heard[2] = {(char)('0' + heard_added(away, "uevb0")), 0};
		if (write(up[1], heard, 1) != 1 || read(down[0], &word, 1) != 1)
			_exit(1);
		heard[1] = (char)('0' + heard_added(away, "ueva0"));
		_exit(write(up[1], heard + 1, 1) == 1 ? 0 : 1);
	}
	char ready = 0, word = 'g', away_own = 0, away_other = 0;
	CHECK(read(up[0], &ready, 1) == 1 && ready == 'r');
	/* Forget what the home listener heard before the test's own devices. */
	heard_added(home, "");

	CHECK_EQ(add_pair_in("uevb0", "uevb1", (uint32_t)pid), 0);
	CHECK_EQ(heard_added(home, "uevb0"), 0);
	CHECK_EQ(write(down[1], &word, 1), 1);
	CHECK(read(up[0], &away_own, 1) == 1);
	CHECK_EQ(away_own, '1');

	CHECK_EQ(add_pair("ueva0", "ueva1"), 0);
	CHECK_EQ(heard_added(home, "ueva0"), 1);
	CHECK_EQ(write(down[1], &word, 1), 1);
	CHECK(read(up[0], &away_other, 1) == 1);
	CHECK_EQ(away_other, '0');

	CHECK_CHILD_OK(pid);
	CHECK_EQ(bb("ip link del ueva0"), 0);
	close(home);
	close(down[0]);
	close(down[1]);
	close(up[0]);
	close(up[1]);
}

/* The refusals: an unprivileged user may create no network namespace nor
 * enter one, and unknown flags are refused first. */
static void refusals(void)
{
	int nsfd = open("/proc/self/ns/net", O_RDONLY);
	CHECK(nsfd >= 0);
	static const struct {
		const char *what;
		int as_user;
		int call; /* 0 unshare, 1 clone, 2 setns */
		unsigned long flags;
		int err;
	} cases[] = {
		{"unshare as uid 1000", 1, 0, CLONE_NEWNET, EPERM},
		{"clone as uid 1000", 1, 1, CLONE_NEWNET | SIGCHLD, EPERM},
		{"setns as uid 1000", 1, 2, CLONE_NEWNET, EPERM},
		{"unshare with an unknown flag", 0, 0, CLONE_NEWNET | 0x1, EINVAL},
		{"setns with the wrong kind", 0, 2, CLONE_NEWUTS, EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (cases[i].as_user && (setgid(1000) || setuid(1000)))
				_exit(100);
			long r;
			if (cases[i].call == 0)
				r = unshare((int)cases[i].flags);
			else if (cases[i].call == 1)
				r = syscall(SYS_clone, cases[i].flags, 0, 0, 0, 0);
			else
				r = setns(nsfd, (int)cases[i].flags);
			if (r == 0 && cases[i].call == 1)
				_exit(0); /* the clone's child */
			_exit(r == -1 ? errno : 0);
		}
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		int got = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
		if (got != cases[i].err) {
			printf("%s: %d, expected %d\n", cases[i].what, got, cases[i].err);
			check_failures++;
		}
	}
	close(nsfd);
}

/* The owner of a user namespace administers the network namespace it made
 * there, but may not make a link in a namespace it has no rights over (the
 * initial one, named by a process living in it): -EPERM, and no link. */
static void new_link_needs_rights_over_its_target_namespace(void)
{
	pid_t parent = getpid();
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (unshare(CLONE_NEWUSER) || unshare(CLONE_NEWNET))
			_exit(100);
		int own = add_pair_in("upa", "upb", 0);
		int other = add_pair_in("upc", "upd", (uint32_t)parent);
		_exit(own == 0 && other == -EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	CHECK(!link_exists("upc"));
	CHECK(!link_exists("upd"));
}

/* A fresh namespace counts none of its parent's sockets, nor its own
 * kernel sockets; the ones it opens show in both files and closing them
 * brings the counts back to zero, while the parent's stay counted. */
static void socket_counts_are_the_namespaces_own(void)
{
	int mine[3];
	for (int i = 0; i < 3; i++)
		CHECK((mine[i] = inet_socket(SOCK_DGRAM)) >= 0);
	int nl = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	CHECK(nl >= 0);
	CHECK(sockstat_inuse("UDP") >= 3);
	CHECK(protocols_sockets("NETLINK") >= 1);
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		CHECK_OK(unshare(CLONE_NEWNET));
		static const struct {
			const char *sockstat, *protocols;
		} names[] = {{"TCP", "TCP"}, {"UDP", "UDP"}, {"RAW", "RAW"}, {NULL, "NETLINK"}, {NULL, "UNIX"}};
		for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
			if (names[i].sockstat)
				CHECK_EQ(sockstat_inuse(names[i].sockstat), 0);
			CHECK_EQ(protocols_sockets(names[i].protocols), 0);
		}
		int udp[2] = {inet_socket(SOCK_DGRAM), inet_socket(SOCK_DGRAM)};
		int tcp = inet_socket(SOCK_STREAM);
		int own_nl = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
		CHECK(udp[0] >= 0 && udp[1] >= 0 && tcp >= 0 && own_nl >= 0);
		CHECK_EQ(sockstat_inuse("UDP"), 2);
		CHECK_EQ(sockstat_inuse("TCP"), 1);
		CHECK_EQ(protocols_sockets("UDP"), 2);
		CHECK_EQ(protocols_sockets("TCP"), 1);
		CHECK_EQ(protocols_sockets("NETLINK"), 1);
		close(udp[0]);
		close(udp[1]);
		close(tcp);
		close(own_nl);
		CHECK_EQ(sockstat_inuse("UDP"), 0);
		CHECK_EQ(sockstat_inuse("TCP"), 0);
		CHECK_EQ(protocols_sockets("UDP"), 0);
		CHECK_EQ(protocols_sockets("NETLINK"), 0);
		_exit(check_result() ? 1 : 0);
	}
	CHECK_CHILD_OK(pid);
	CHECK(sockstat_inuse("UDP") >= 3);
	CHECK(protocols_sockets("UDP") >= 3);
	CHECK(protocols_sockets("NETLINK") >= 1);
	for (int i = 0; i < 3; i++)
		close(mine[i]);
	close(nl);
}

int main(void)
{
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	new_namespace_has_only_lo();
	clone_makes_a_namespace();
	links_stay_in_their_namespace_and_move_between();
	device_uevents_stay_in_their_namespace();
	refusals();
	new_link_needs_rights_over_its_target_namespace();
	socket_counts_are_the_namespaces_own();
	return check_result();
}
