/*
 * Taskstats over generic netlink, as a monitoring program uses it: the
 * family's id from the controller, a task's and a thread group's record,
 * a CPU set registered for exit records (one record per exiting task, with
 * the block I/O it did; a thread group's last thread brings the group's
 * part too), the states of a control group's tasks (none for a removed
 * one), registration refused in a child PID namespace, and the errors of
 * requests that are wrong.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "genl_attr.h"

#include "../../include/uapi/varno/taskstats.h"

#define DEVDIR "/tmp/taskstats_dev"
#define CGDIR "/tmp/taskstats_cg"

/* The records as a user program sees them. */
_Static_assert(sizeof(struct taskstats) == 328, "taskstats record size");
_Static_assert(offsetof(struct taskstats, ac_comm) == 80, "ac_comm");
_Static_assert(offsetof(struct taskstats, ac_uid) == 120, "ac_uid");
_Static_assert(offsetof(struct taskstats, ac_etime) == 144, "ac_etime");
_Static_assert(offsetof(struct taskstats, freepages_delay_total) == 320, "freepages_delay_total");
_Static_assert(sizeof(struct cgroupstats) == 40, "cgroupstats record size");

static uint16_t family;
static uint32_t seq = 1;

/* One attribute of a request. */
struct req_attr {
	uint16_t type;
	const void *data;
	uint16_t len;
};

static int genl_send(int s, uint16_t type, uint16_t flags, uint8_t cmd, const struct req_attr *attrs, int n)
{
	static char buf[8192];
	memset(buf, 0, sizeof(buf));
	struct nlhdr *h = (struct nlhdr *)buf;
	struct genlhdr *g = (struct genlhdr *)(h + 1);
	size_t off = sizeof(*h) + sizeof(*g);
	g->cmd = cmd;
	g->version = 1;
	for (int i = 0; i < n; i++) {
		struct nla *a = (struct nla *)(buf + off);
		a->len = (uint16_t)(sizeof(*a) + attrs[i].len);
		a->type = attrs[i].type;
		memcpy(a + 1, attrs[i].data, attrs[i].len);
		off += ALIGN4(a->len);
	}
	h->len = (uint32_t)off;
	h->type = type;
	h->flags = (uint16_t)(NLM_F_REQUEST | flags);
	h->seq = seq++;
	return send(s, buf, off, 0) == (ssize_t)off ? 0 : -1;
}

/* The next message for us, without waiting when nowait is set; its length,
 * or -1. */
static ssize_t genl_recv(int s, char *buf, size_t size, int nowait)
{
	return recv(s, buf, size, nowait ? MSG_DONTWAIT : 0);
}

/* The errno of an error message (0 for an ack), or 1 when the message is
 * something else. */
static int message_error(const char *buf)
{
	const struct nlhdr *h = (const struct nlhdr *)buf;
	if (h->type != NLMSG_ERROR)
		return 1;
	int err;
	memcpy(&err, h + 1, sizeof(err));
	return -err;
}

/* A request that only answers an error or an ack: the errno, 0 for an
 * ack. */
static int request_status(int s, uint8_t cmd, const struct req_attr *attrs, int n)
{
	char buf[1024];
	if (genl_send(s, family, NLM_F_ACK, cmd, attrs, n))
		return -1;
	if (genl_recv(s, buf, sizeof(buf), 0) < 0)
		return -1;
	return message_error(buf);
}

/* One part of a reply: nest type aggr holding an ID attribute and a
 * record. 0 when it is there and well formed. */
static int reply_part(char *msg, uint16_t aggr, uint32_t *id, struct taskstats *stats)
{
	struct nlhdr *h = (struct nlhdr *)msg;
	char *payload = msg + sizeof(*h) + sizeof(struct genlhdr);
	size_t len = h->len - sizeof(*h) - sizeof(struct genlhdr);
	struct nla *nest = attr_find(payload, len, aggr);
	if (!nest || nest->len != 344)
		return -1;
	struct nla *ida = attr_find((char *)(nest + 1), nest->len - sizeof(*nest), (uint16_t)(aggr - 3));
	struct nla *sa = attr_find((char *)(nest + 1), nest->len - sizeof(*nest), TASKSTATS_TYPE_STATS);
	if (!ida || !sa || ida->len != 8 || sa->len != 4 + sizeof(*stats))
		return -1;
	memcpy(id, ida + 1, sizeof(*id));
	memcpy(stats, sa + 1, sizeof(*stats));
	return 0;
}

static int resolve_family(int s)
{
	struct req_attr name = {CTRL_ATTR_FAMILY_NAME, "TASKSTATS", 10};
	char buf[4096];
	if (genl_send(s, GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, &name, 1))
		return -1;
	ssize_t n = genl_recv(s, buf, sizeof(buf), 0);
	if (n <= 0 || message_error(buf) != 1)
		return -1;
	struct nla *id = attr_find(buf + sizeof(struct nlhdr) + sizeof(struct genlhdr),
				   (size_t)n - sizeof(struct nlhdr) - sizeof(struct genlhdr), CTRL_ATTR_FAMILY_ID);
	if (!id)
		return -1;
	uint16_t v;
	memcpy(&v, id + 1, sizeof(v));
	family = v;
	return 0;
}

static int open_socket(void)
{
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	CHECK(s >= 0);
	struct sockaddr_nl {
		unsigned short nl_family, nl_pad;
		uint32_t nl_pid, nl_groups;
	} addr = {AF_NETLINK, 0, 0, 0};
	CHECK_OK(bind(s, (struct sockaddr *)&addr, sizeof(addr)));
	return s;
}

/* A query answered with one part; the part's id and record. */
static int query(int s, const struct req_attr *attrs, int n, uint16_t aggr, uint32_t *id, struct taskstats *st)
{
	char buf[4096];
	if (genl_send(s, family, 0, TASKSTATS_CMD_GET, attrs, n))
		return -1;
	if (genl_recv(s, buf, sizeof(buf), 0) <= 0)
		return -1;
	if (message_error(buf) != 1) {
		printf("query answered errno %d\n", message_error(buf));
		return -1;
	}
	const struct genlhdr *g = (const struct genlhdr *)(buf + sizeof(struct nlhdr));
	if (g->cmd != TASKSTATS_CMD_NEW)
		return -1;
	return reply_part(buf, aggr, id, st);
}

static void queries(int s)
{
	uint32_t pid = (uint32_t)getpid(), id = 0;
	struct taskstats st;
	struct req_attr by_pid = {TASKSTATS_CMD_ATTR_PID, &pid, 4};
	CHECK_EQ(query(s, &by_pid, 1, TASKSTATS_TYPE_AGGR_PID, &id, &st), 0);
	CHECK_EQ(id, pid);
	CHECK_EQ(st.version, 8);
	CHECK_EQ(st.ac_pid, pid);
	CHECK_EQ(st.ac_ppid, (uint32_t)getppid());
	CHECK_EQ(st.ac_uid, 0);
	CHECK(strcmp(st.ac_comm, "taskstats") == 0);
	CHECK(st.hiwater_rss > 0 && st.hiwater_vm >= st.hiwater_rss);
	CHECK(st.ac_etime > 0 && st.ac_btime > 0);
	CHECK_EQ(st.ac_exitcode, 0);
	CHECK_EQ(st.ac_flag & 0x01, 0); /* executed after its fork */

	struct req_attr by_tgid = {TASKSTATS_CMD_ATTR_TGID, &pid, 4};
	CHECK_EQ(query(s, &by_tgid, 1, TASKSTATS_TYPE_AGGR_TGID, &id, &st), 0);
	CHECK_EQ(id, pid);
	CHECK_EQ(st.version, 8);
	CHECK_EQ(st.ac_pid, 0); /* a group's record has no basic fields */

	/* Both attributes: answered for the task. */
	struct req_attr both[] = {by_tgid, by_pid};
	CHECK_EQ(query(s, both, 2, TASKSTATS_TYPE_AGGR_PID, &id, &st), 0);
	CHECK_EQ(id, pid);
}

static void bad_requests(int s)
{
	uint32_t nobody = 4000000, pid = (uint32_t)getpid();
	uint16_t short_pid = 1;
	char too_long[3173];
	memset(too_long, '0', sizeof(too_long));
	const struct {
		uint8_t cmd;
		struct req_attr attr;
		int nattrs;
		int err;
	} cases[] = {
		{TASKSTATS_CMD_GET, {0, NULL, 0}, 0, EINVAL},
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_PID, &nobody, 4}, 1, ESRCH},
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_TGID, &nobody, 4}, 1, ESRCH},
		/* Malformed attributes are refused by their policy. */
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_PID, &short_pid, 2}, 1, ERANGE},
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "", 0}, 1, ERANGE},
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "zero", 5}, 1, EINVAL},
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "3-1", 4}, 1, EINVAL},
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "600", 4}, 1, ERANGE},
		/* Parses, but names CPUs this machine cannot have. */
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0-511", 6}, 1, EINVAL},
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0-511", 6}, 1, EINVAL},
		{TASKSTATS_CMD_GET, {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, too_long, sizeof(too_long)}, 1, E2BIG},
		{3, {TASKSTATS_CMD_ATTR_PID, &pid, 4}, 1, EOPNOTSUPP},
		{CGROUPSTATS_CMD_GET, {0, NULL, 0}, 0, EINVAL},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = request_status(s, cases[i].cmd, &cases[i].attr, cases[i].nattrs);
		if (err != cases[i].err) {
			printf("bad request %u answered %d, expected %d\n", i, err, cases[i].err);
			check_failures++;
		}
	}
}

static char cpulist[32];

/* Waits for the child and takes the exit records queued for us by then:
 * each task's record is sent before its parent can reap it. */
static int exit_records(int s, pid_t child, uint32_t *ids, struct taskstats *stats, int *has_group,
			struct taskstats *group, int max)
{
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	int n = 0;
	char buf[4096];
	while (genl_recv(s, buf, sizeof(buf), 1) > 0) {
		uint32_t id;
		struct taskstats st;
		if (message_error(buf) != 1 || reply_part(buf, TASKSTATS_TYPE_AGGR_PID, &id, &st)) {
			check_failures++;
			printf("an exit record is not one\n");
			continue;
		}
		/* Records of other tasks exiting on these CPUs are not ours: the
		 * child and its threads have this program as their parent. */
		if (st.ac_ppid != (uint32_t)getpid())
			continue;
		if (n < max) {
			ids[n] = id;
			stats[n] = st;
			uint32_t tgid;
			has_group[n] = reply_part(buf, TASKSTATS_TYPE_AGGR_TGID, &tgid, &group[n]) == 0 &&
				       tgid == (uint32_t)child;
		}
		n++;
	}
	CHECK(errno == EAGAIN);
	return n;
}

/* Reads the disk directly, so that the child waits for block I/O. */
static void child_reads_disk(void)
{
	int fd = open(DEVDIR "/tblk0", O_RDONLY | O_DIRECT);
	if (fd < 0)
		_exit(100);
	void *buf = NULL;
	if (posix_memalign(&buf, 4096, 65536))
		_exit(101);
	for (int i = 0; i < 16; i++)
		if (pread(fd, buf, 65536, (off_t)i * 65536) != 65536)
			_exit(102);
	_exit(7);
}

static void exit_record_of_a_reader(int s)
{
	struct req_attr reg = {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpulist, (uint16_t)(strlen(cpulist) + 1)};
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &reg, 1), 0);
	/* Registered twice, the port still gets one record per exit. */
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &reg, 1), 0);

	pid_t child = fork();
	if (child == 0)
		child_reads_disk();
	uint32_t ids[4];
	struct taskstats st[4], group[4];
	int has_group[4];
	CHECK_EQ(exit_records(s, child, ids, st, has_group, group, 4), 1);
	CHECK_EQ(ids[0], (uint32_t)child);
	CHECK_EQ(st[0].version, 8);
	CHECK_EQ(st[0].ac_pid, (uint32_t)child);
	CHECK_EQ(st[0].ac_ppid, (uint32_t)getpid());
	CHECK_EQ(st[0].ac_exitcode, 7 << 8);
	CHECK_EQ(st[0].ac_flag & 0x01, 0x01); /* forked, never executed */
	CHECK(st[0].read_bytes >= 16 * 65536);
	CHECK_EQ(st[0].read_bytes % 1024, 0);
	CHECK(st[0].blkio_count > 0);
	CHECK(st[0].blkio_delay_total > 0);
	CHECK_EQ(has_group[0], 0);

	/* Deregistered: no more records. */
	struct req_attr dereg = {TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, cpulist, (uint16_t)(strlen(cpulist) + 1)};
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &dereg, 1), 0);
	child = fork();
	if (child == 0)
		_exit(0);
	CHECK_EQ(exit_records(s, child, ids, st, has_group, group, 4), 0);
}

static void *thread_exits(void *arg)
{
	return arg;
}

/* A two-thread process: the thread's exit brings a task part alone, the
 * last thread's a task part and the group's. */
static void exit_records_of_a_thread_group(int s)
{
	struct req_attr reg = {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpulist, (uint16_t)(strlen(cpulist) + 1)};
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &reg, 1), 0);
	pid_t child = fork();
	if (child == 0) {
		pthread_t t;
		if (pthread_create(&t, NULL, thread_exits, NULL) || pthread_join(t, NULL))
			_exit(1);
		_exit(0);
	}
	uint32_t ids[4];
	struct taskstats st[4], group[4];
	int has_group[4];
	CHECK_EQ(exit_records(s, child, ids, st, has_group, group, 4), 2);
	CHECK(ids[0] != (uint32_t)child);
	CHECK_EQ(has_group[0], 0);
	CHECK_EQ(ids[1], (uint32_t)child);
	CHECK_EQ(has_group[1], 1);
	CHECK_EQ(group[1].version, 8);
	struct req_attr dereg = {TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, cpulist, (uint16_t)(strlen(cpulist) + 1)};
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &dereg, 1), 0);
}

static long nr_cpus;

/* A child that exits on one CPU. */
static pid_t exit_on_cpu(long cpu)
{
	pid_t child = fork();
	if (child == 0) {
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET((int)cpu, &set);
		if (sched_setaffinity(0, sizeof(set), &set))
			_exit(1);
		_exit(0);
	}
	return child;
}

/* Records go to the listeners of the CPU the task exits on. */
static void records_per_cpu(int s)
{
	if (nr_cpus < 2)
		return;
	struct req_attr reg = {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "1", 2};
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &reg, 1), 0);
	uint32_t ids[4];
	struct taskstats st[4], group[4];
	int has_group[4];
	CHECK_EQ(exit_records(s, exit_on_cpu(0), ids, st, has_group, group, 4), 0);
	CHECK_EQ(exit_records(s, exit_on_cpu(1), ids, st, has_group, group, 4), 1);
	struct req_attr dereg = {TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "1", 2};
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &dereg, 1), 0);
}

/* A listener whose socket is closed is dropped at the next exit on each of
 * its CPUs; exits go on being reported to the others. */
static void closed_listener(int s)
{
	int gone = open_socket();
	struct req_attr reg = {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpulist, (uint16_t)(strlen(cpulist) + 1)};
	CHECK_EQ(request_status(gone, TASKSTATS_CMD_GET, &reg, 1), 0);
	close(gone);
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &reg, 1), 0);
	uint32_t ids[4];
	struct taskstats st[4], group[4];
	int has_group[4];
	for (int round = 0; round < 2; round++)
		for (long cpu = 0; cpu < nr_cpus; cpu++)
			CHECK_EQ(exit_records(s, exit_on_cpu(cpu), ids, st, has_group, group, 4), 1);
	struct req_attr dereg = {TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, cpulist, (uint16_t)(strlen(cpulist) + 1)};
	CHECK_EQ(request_status(s, TASKSTATS_CMD_GET, &dereg, 1), 0);
}

static void cgroup_states(int s)
{
	char buf[1024];
	mkdir(CGDIR, 0755);
	CHECK_OK(mount("cgroup", CGDIR, "cgroup", 0, "none,name=taskstats"));
	int dir = open(CGDIR, O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	uint32_t fd = (uint32_t)dir;
	struct req_attr a = {CGROUPSTATS_CMD_ATTR_FD, &fd, 4};
	CHECK_OK(genl_send(s, family, 0, CGROUPSTATS_CMD_GET, &a, 1));
	CHECK(genl_recv(s, buf, sizeof(buf), 0) > 0);
	CHECK_EQ(message_error(buf), 1);
	struct nlhdr *h = (struct nlhdr *)buf;
	struct nla *sa = attr_find(buf + sizeof(*h) + sizeof(struct genlhdr), h->len - sizeof(*h) - sizeof(struct genlhdr),
				   CGROUPSTATS_TYPE_CGROUP_STATS);
	CHECK(sa && sa->len == 4 + sizeof(struct cgroupstats));
	if (sa) {
		struct cgroupstats cs;
		memcpy(&cs, sa + 1, sizeof(cs));
		CHECK(cs.nr_running >= 1); /* this program */
	}
	close(dir);

	/* A regular file is no cgroup directory; a closed descriptor has no
	 * answer at all. */
	int file = open("/tests/taskstats", O_RDONLY);
	CHECK(file >= 0);
	fd = (uint32_t)file;
	CHECK_EQ(request_status(s, CGROUPSTATS_CMD_GET, &a, 1), EINVAL);
	close(file);
	CHECK_EQ(request_status(s, CGROUPSTATS_CMD_GET, &a, 1), 0);

	/* The directory of a removed cgroup names no cgroup any more. */
	CHECK_OK(mkdir(CGDIR "/gone", 0755));
	int gone = open(CGDIR "/gone", O_RDONLY | O_DIRECTORY);
	CHECK(gone >= 0);
	CHECK_OK(rmdir(CGDIR "/gone"));
	fd = (uint32_t)gone;
	CHECK_EQ(request_status(s, CGROUPSTATS_CMD_GET, &a, 1), ENOENT);
	close(gone);
	CHECK_OK(umount(CGDIR));
}

/* Listeners are registered only from the initial PID namespace: a task
 * in a child namespace is refused, whatever CPUs it names. */
static void listener_in_a_child_pid_namespace(void)
{
	pid_t outer = fork();
	if (outer == 0) {
		if (unshare(CLONE_NEWPID) != 0)
			_exit(2);
		pid_t inner = fork();
		if (inner == 0) {
			int s = open_socket();
			struct req_attr reg = {TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpulist,
					       (uint16_t)(strlen(cpulist) + 1)};
			_exit(s >= 0 && request_status(s, TASKSTATS_CMD_GET, &reg, 1) == EINVAL ? 0 : 3);
		}
		int status;
		if (waitpid(inner, &status, 0) != inner)
			_exit(4);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
	}
	CHECK_CHILD_OK(outer);
}

int main(void)
{
	mkdir(DEVDIR, 0755);
	CHECK_OK(mount("devtmpfs", DEVDIR, "devtmpfs", 0, NULL));
	nr_cpus = sysconf(_SC_NPROCESSORS_CONF);
	CHECK(nr_cpus >= 1);
	snprintf(cpulist, sizeof(cpulist), "0-%ld", nr_cpus - 1);

	int s = open_socket();
	CHECK_EQ(resolve_family(s), 0);
	CHECK(family >= 16);
	queries(s);
	bad_requests(s);
	exit_record_of_a_reader(s);
	exit_records_of_a_thread_group(s);
	records_per_cpu(s);
	closed_listener(s);
	cgroup_states(s);
	listener_in_a_child_pid_namespace();
	close(s);
	umount(DEVDIR);
	return check_result();
}
