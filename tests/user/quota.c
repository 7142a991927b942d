/*
 * Disk quotas on qtestfs (the test-only file system) through quotactl:
 * quota on and off, limits set and read back, the write that would pass
 * the block hard limit failing with EDQUOT, the inode limits, an expired
 * grace time, info and grace periods, the warnings received on the
 * "VFS_DQUOT" generic-netlink family, /proc/sys/fs/quota, a chown over the
 * new owner's limit, the limits kept in the quota file across quota off
 * and on, SETINFO waiting for a frozen file system's thaw, and quotactl's
 * bad input.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capabilities.h"
#include "check.h"
#include "file_text.h"
#include "genl_attr.h"
#include "tblk_disk.h"
#include "test_mounts.h"

#include "../../fs/qtestfs/qtestfs_format.h"

#define DEVDIR "/tmp/quota-dev"
#define DEBUGDIR "/tmp/quota-debug"
#define CONTROL DEBUGDIR "/tblk/control"
#define MNT "/tmp/quota-mnt"
#define MKFS "/tests/helper-mkfs-qtestfs"

/* quotactl's numbers and records. */
#define USRQUOTA 0
#define GRPQUOTA 1
#define QCMD(sub, type) (((sub) << 8) | ((type)&0xff))
#define QCMD_SYNC 0x800001
#define QCMD_QUOTAON 0x800002
#define QCMD_QUOTAOFF 0x800003
#define QCMD_GETFMT 0x800004
#define QCMD_GETINFO 0x800005
#define QCMD_SETINFO 0x800006
#define QCMD_GETQUOTA 0x800007
#define QCMD_SETQUOTA 0x800008
#define QIF_BLIMITS 1
#define QIF_ILIMITS 4
#define QIF_BTIME 16
#define QIF_ALL 0x3f
#define IIF_BGRACE 1
#define FIFREEZE 0xC0045877u
#define FITHAW 0xC0045878u

struct if_dqblk {
	uint64_t dqb_bhardlimit, dqb_bsoftlimit, dqb_curspace;
	uint64_t dqb_ihardlimit, dqb_isoftlimit, dqb_curinodes;
	uint64_t dqb_btime, dqb_itime;
	uint32_t dqb_valid, pad;
};
_Static_assert(sizeof(struct if_dqblk) == 72, "if_dqblk");
struct if_dqinfo {
	uint64_t dqi_bgrace, dqi_igrace;
	uint32_t dqi_flags, dqi_valid;
};
_Static_assert(sizeof(struct if_dqinfo) == 24, "if_dqinfo");

/* The warning message's numbers. */
#define CTRL_ATTR_MCAST_GROUPS 7
#define CTRL_ATTR_MCAST_GRP_NAME 1
#define CTRL_ATTR_MCAST_GRP_ID 2
#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define QUOTA_NL_BHARDWARN 4
#define QUOTA_NL_BSOFTLONGWARN 5
#define QUOTA_NL_BSOFTWARN 6
#define QUOTA_NL_IHARDWARN 1

#define USER 4242u
#define GROUP 4343u


static char dev[64];

static int quotactl(unsigned int cmd, const char *special, int id, void *addr)
{
	return (int)syscall(SYS_quotactl, cmd, special, id, addr);
}

/* A socket in the family's "events" group, after checking the family's
 * fixed number through the controller; -1 on failure. */
static int warning_socket(void)
{
	int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
	CHECK(s >= 0);
	if (s < 0)
		return -1;
	char buf[4096] = {0};
	struct nlhdr *h = (struct nlhdr *)buf;
	struct genlhdr *g = (struct genlhdr *)(h + 1);
	struct nla *a = (struct nla *)(g + 1);
	a->len = sizeof(*a) + 10;
	a->type = CTRL_ATTR_FAMILY_NAME;
	memcpy(a + 1, "VFS_DQUOT", 10);
	h->len = sizeof(*h) + sizeof(*g) + ALIGN4(a->len);
	h->type = GENL_ID_CTRL;
	h->flags = NLM_F_REQUEST;
	h->seq = 1;
	g->cmd = CTRL_CMD_GETFAMILY;
	g->version = 1;
	CHECK(send(s, buf, h->len, 0) == (ssize_t)h->len);
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	CHECK(n > (ssize_t)(sizeof(*h) + sizeof(*g)));
	if (n <= (ssize_t)(sizeof(*h) + sizeof(*g)))
		return -1;
	char *payload = buf + sizeof(*h) + sizeof(*g);
	size_t len = (size_t)n - sizeof(*h) - sizeof(*g);
	struct nla *id = attr_find(payload, len, CTRL_ATTR_FAMILY_ID);
	CHECK(id && *(uint16_t *)(id + 1) == 0x11);
	uint32_t group = 0;
	struct nla *groups = attr_find(payload, len, CTRL_ATTR_MCAST_GROUPS);
	CHECK(groups != NULL);
	if (groups) {
		struct nla *one = (struct nla *)(groups + 1);
		struct nla *name = attr_find((char *)(one + 1), one->len - sizeof(*one), CTRL_ATTR_MCAST_GRP_NAME);
		struct nla *gid = attr_find((char *)(one + 1), one->len - sizeof(*one), CTRL_ATTR_MCAST_GRP_ID);
		CHECK(name && strcmp((char *)(name + 1), "events") == 0);
		if (gid)
			memcpy(&group, gid + 1, 4);
	}
	CHECK(group != 0);
	CHECK(setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == 0);
	return s;
}

struct warning {
	uint32_t qtype, warning, major, minor;
	uint64_t excess, caused;
};

/* The next warning message, without waiting: 0, or -1 when none is
 * queued. */
static int next_warning(int s, struct warning *w)
{
	char buf[256];
	ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
	if (n < 0)
		return -1;
	CHECK(n == 76);
	struct nlhdr *h = (struct nlhdr *)buf;
	CHECK(h->len == 76 && h->type == 0x11);
	char *p = buf + sizeof(*h) + sizeof(struct genlhdr);
	size_t len = (size_t)n - sizeof(*h) - sizeof(struct genlhdr);
	struct nla *a;
	memset(w, 0, sizeof(*w));
	if ((a = attr_find(p, len, 1)))
		memcpy(&w->qtype, a + 1, 4);
	if ((a = attr_find(p, len, 2)))
		memcpy(&w->excess, a + 1, 8);
	if ((a = attr_find(p, len, 3)))
		memcpy(&w->warning, a + 1, 4);
	if ((a = attr_find(p, len, 4)))
		memcpy(&w->major, a + 1, 4);
	if ((a = attr_find(p, len, 5)))
		memcpy(&w->minor, a + 1, 4);
	if ((a = attr_find(p, len, 6)))
		memcpy(&w->caused, a + 1, 8);
	return 0;
}

/* The warning types queued for USER, a bit each; the queue is read empty.
 * A warning is sent by the writer before its write returns, so what a
 * finished child caused is queued. */
static unsigned int warnings_seen(int s)
{
	struct stat st;
	stat(dev, &st);
	struct warning w;
	unsigned int seen = 0;
	while (s >= 0 && next_warning(s, &w) == 0) {
		if (w.excess != USER || w.qtype != USRQUOTA)
			continue;
		/* Over-limit warnings come from USER's own writes here; the
		 * below-limit ones from the administrator's truncate. */
		CHECK(w.caused == (w.warning <= QUOTA_NL_BSOFTWARN ? USER : 0));
		CHECK(w.major == major(st.st_rdev) && w.minor == minor(st.st_rdev));
		seen |= 1u << w.warning;
	}
	return seen;
}
#define SEEN(type) (1u << (type))

/* Runs fn as USER (no capabilities left) in a child: its exit status. */
static int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(GROUP) || setuid(USER))
			_exit(100);
		_exit(fn());
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

static char block4k[4096];

/* Writes 4 KiB blocks to a new file until the write fails: 0 when that was
 * EDQUOT after `want` blocks. */
static int fill_until_edquot_blocks;
static int fill_until_edquot(void)
{
	int fd = open(MNT "/d/big", O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return 1;
	int blocks = 0;
	for (;;) {
		ssize_t n = write(fd, block4k, sizeof(block4k));
		if (n != (ssize_t)sizeof(block4k))
			break;
		blocks++;
		if (blocks > 64)
			return 2;
	}
	if (errno != EDQUOT)
		return 3;
	close(fd);
	return blocks == fill_until_edquot_blocks ? 0 : 4;
}

static int one_more_block_fails(void)
{
	int fd = open(MNT "/d/big", O_WRONLY | O_APPEND);
	if (fd < 0)
		return 1;
	ssize_t n = write(fd, block4k, sizeof(block4k));
	int ok = n == -1 && errno == EDQUOT;
	close(fd);
	return ok ? 0 : 2;
}

static int create_files_until_edquot(void)
{
	/* USER owns d and big: the inode hard limit of 3 leaves room for
	 * one more file. */
	int fd = open(MNT "/d/f1", O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return 1;
	close(fd);
	fd = open(MNT "/d/f2", O_CREAT | O_WRONLY, 0644);
	if (fd >= 0 || errno != EDQUOT)
		return 2;
	return 0;
}

static int read_others_quota(void)
{
	struct if_dqblk q;
	if (quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), dev, (int)USER, &q))
		return 1; /* its own: allowed */
	if (quotactl(QCMD(QCMD_GETQUOTA, GRPQUOTA), dev, (int)GROUP, &q) && errno != ESRCH)
		return 2; /* its group's: allowed (group quota is off: ESRCH) */
	if (quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), dev, 0, &q) != -1 || errno != EPERM)
		return 3;
	if (quotactl(QCMD(QCMD_SETQUOTA, USRQUOTA), dev, (int)USER, &q) != -1 || errno != EPERM)
		return 4;
	return 0;
}

static struct if_dqblk get_user_quota(void)
{
	struct if_dqblk q;
	memset(&q, 0xff, sizeof(q));
	CHECK(quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), dev, (int)USER, &q) == 0);
	return q;
}

static long read_long(const char *path)
{
	const char *text = read_text_or_null(path);
	return text ? atol(text) : -1;
}

/* chown by an administrator without CAP_SYS_RESOURCE (24), which would
 * let the charge pass the limits. */
static char process_state(pid_t pid)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	return stat_state(path);
}

/* On a frozen file system SETINFO waits for the thaw; GETINFO does not. */
static void setinfo_waits_for_the_thaw(void)
{
	int fd = open(MNT, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	CHECK(ioctl(fd, FIFREEZE, 0) == 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct if_dqinfo set = {.dqi_bgrace = 7200, .dqi_valid = IIF_BGRACE};
		_exit(quotactl(QCMD(QCMD_SETINFO, USRQUOTA), dev, 0, &set) == 0 ? 0 : 1);
	}
	/* The child sleeps uninterruptibly until the thaw (a child that did
	 * not wait is a zombie, and the check below fails). */
	for (char state = process_state(pid); state != 'D' && state != 'Z'; state = process_state(pid))
		sched_yield();
	struct if_dqinfo info;
	CHECK(quotactl(QCMD(QCMD_GETINFO, USRQUOTA), dev, 0, &info) == 0 && info.dqi_bgrace == 3600);
	int status;
	CHECK(waitpid(pid, &status, WNOHANG) == 0);
	CHECK(ioctl(fd, FITHAW, 0) == 0);
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(quotactl(QCMD(QCMD_GETINFO, USRQUOTA), dev, 0, &info) == 0 && info.dqi_bgrace == 7200);
	/* Back as it was for the cases after this one. */
	info.dqi_bgrace = 3600;
	info.dqi_valid = IIF_BGRACE;
	CHECK(quotactl(QCMD(QCMD_SETINFO, USRQUOTA), dev, 0, &info) == 0);
	close(fd);
}

static int chown_without_resource(void)
{
	if (drop_effective(24))
		return 1;
	if (chown(MNT "/rootfile", USER, 0) != -1 || errno != EDQUOT)
		return 2;
	return 0;
}

/* Quota on: once, then busy; its format reads back. */
static void quota_goes_on_once(void)
{
	char cmd[160];
	CHECK(quotactl(QCMD(QCMD_GETFMT, USRQUOTA), dev, 0, cmd) == -1 && errno == ESRCH);
	CHECK(quotactl(QCMD(QCMD_QUOTAON, USRQUOTA), dev, QTESTFS_QUOTA_FORMAT, NULL) == 0);
	CHECK(quotactl(QCMD(QCMD_QUOTAON, USRQUOTA), dev, QTESTFS_QUOTA_FORMAT, NULL) == -1 && errno == EBUSY);
	uint32_t fmt = 0;
	CHECK(quotactl(QCMD(QCMD_GETFMT, USRQUOTA), dev, 0, &fmt) == 0 && fmt == QTESTFS_QUOTA_FORMAT);
}

/* Info: the week mkfs wrote, then a block grace of an hour. */
static void block_grace_is_set(void)
{
	struct if_dqinfo info;
	CHECK(quotactl(QCMD(QCMD_GETINFO, USRQUOTA), dev, 0, &info) == 0);
	CHECK(info.dqi_bgrace == 604800 && info.dqi_igrace == 604800 && info.dqi_valid == 7);
	info.dqi_bgrace = 3600;
	info.dqi_valid = IIF_BGRACE;
	CHECK(quotactl(QCMD(QCMD_SETINFO, USRQUOTA), dev, 0, &info) == 0);
	CHECK(quotactl(QCMD(QCMD_GETINFO, USRQUOTA), dev, 0, &info) == 0);
	CHECK(info.dqi_bgrace == 3600 && info.dqi_igrace == 604800);
}

/* Limits: 40 KiB hard, 20 KiB soft; 3 inodes hard, 2 soft. */
static void limits_are_set(void)
{
	struct if_dqblk q = {0};
	q.dqb_bhardlimit = 40;
	q.dqb_bsoftlimit = 20;
	q.dqb_ihardlimit = 3;
	q.dqb_isoftlimit = 2;
	q.dqb_valid = QIF_BLIMITS | QIF_ILIMITS;
	CHECK(quotactl(QCMD(QCMD_SETQUOTA, USRQUOTA), dev, (int)USER, &q) == 0);
	q = get_user_quota();
	CHECK(q.dqb_bhardlimit == 40 && q.dqb_bsoftlimit == 20 && q.dqb_ihardlimit == 3 && q.dqb_isoftlimit == 2);
	CHECK(q.dqb_curspace == 0 && q.dqb_curinodes == 0 && q.dqb_valid == QIF_ALL && q.dqb_btime == 0);
}

/* The block limits, in a directory given to USER. */
static void block_limits_warn_then_refuse(int s)
{
	struct if_dqblk q;
	/* A directory given to USER: its inode moves to USER's quota. */
	CHECK(mkdir(MNT "/d", 0755) == 0);
	CHECK(chown(MNT "/d", USER, GROUP) == 0);
	q = get_user_quota();
	CHECK(q.dqb_curinodes == 1);

	/* Writes until the hard limit: the directory's first block and nine
	 * of the file reach 40 KiB, the tenth fails with EDQUOT. Crossing the
	 * soft limit warned and started the grace period. */
	fill_until_edquot_blocks = 9;
	CHECK_EQ(as_user(fill_until_edquot), 0);
	q = get_user_quota();
	CHECK(q.dqb_curspace == 40 * 1024 && q.dqb_curinodes == 2);
	CHECK(q.dqb_btime != 0);
	unsigned int seen = warnings_seen(s);
	CHECK(seen & SEEN(QUOTA_NL_BSOFTWARN));
	CHECK(seen & SEEN(QUOTA_NL_BHARDWARN));
	/* The hard-limit warning is given once until usage drops. */
	CHECK_EQ(as_user(one_more_block_fails), 0);
	CHECK(!(warnings_seen(s) & SEEN(QUOTA_NL_BHARDWARN)));
}

/* The inode limits: the soft one warns, the hard one refuses. */
static void inode_limits_warn_then_refuse(int s)
{
	struct if_dqblk q;
	CHECK_EQ(as_user(create_files_until_edquot), 0);
	unsigned int seen = warnings_seen(s);
	CHECK(seen & SEEN(3 /* QUOTA_NL_ISOFTWARN */));
	CHECK(seen & SEEN(QUOTA_NL_IHARDWARN));
	q = get_user_quota();
	CHECK(q.dqb_curinodes == 3);
}

/* A 32-bit caller's records are 68 bytes. */
static void compat_records_set_the_same_limits(void)
{
	struct if_dqblk q;
	pid_t helper = fork();
	if (helper == 0) {
		execl("/tests/helper-quota32", "helper-quota32", dev, "4242", (char *)NULL);
		_exit(127);
	}
	int helper_status = -1;
	waitpid(helper, &helper_status, 0);
	CHECK(WIFEXITED(helper_status) && WEXITSTATUS(helper_status) == 0);
	q = get_user_quota();
	CHECK(q.dqb_bhardlimit == 40 && q.dqb_bsoftlimit == 20 && q.dqb_ihardlimit == 3);
}

/* Room again, but the grace time set in the past: over the soft limit
 * a write fails with EDQUOT and the expired-grace warning. */
static void expired_grace_refuses_writes(int s)
{
	struct if_dqblk q;
	CHECK(truncate(MNT "/d/big", 4 * 4096) == 0);
	q = get_user_quota();
	CHECK(q.dqb_curspace == 5 * 4096);
	q.dqb_btime = 1;
	q.dqb_valid = QIF_BTIME;
	CHECK(quotactl(QCMD(QCMD_SETQUOTA, USRQUOTA), dev, (int)USER, &q) == 0);
	unsigned int seen = warnings_seen(s);
	CHECK(seen & SEEN(9 /* QUOTA_NL_BHARDBELOW */));
	CHECK(seen & SEEN(10 /* QUOTA_NL_BSOFTBELOW */));
	/* With the terminal warnings off, the netlink ones still go out. */
	CHECK(write_text("/proc/sys/fs/quota/warnings", "0") == 0);
	CHECK_EQ(as_user(one_more_block_fails), 0);
	CHECK(warnings_seen(s) & SEEN(QUOTA_NL_BSOFTLONGWARN));
	CHECK(write_text("/proc/sys/fs/quota/warnings", "1") == 0);
}

/* chown of a root file to USER, who is at the inode hard limit. */
static void chown_at_the_inode_limit_is_refused(void)
{
	int fd = open(MNT "/rootfile", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	pid_t pid = fork();
	if (pid == 0)
		_exit(chown_without_resource());
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	struct stat st;
	CHECK(stat(MNT "/rootfile", &st) == 0 && st.st_uid == 0);
}

/* Sync, then quota off and on again: the limits came from the file. */
static void limits_survive_quota_off_and_on(void)
{
	uint32_t fmt = 0;
	struct if_dqblk q;
	struct if_dqinfo info;
	CHECK(quotactl(QCMD(QCMD_SYNC, USRQUOTA), dev, 0, NULL) == 0);
	CHECK(quotactl(QCMD(QCMD_SYNC, USRQUOTA), NULL, 0, NULL) == 0);
	CHECK(quotactl(QCMD(QCMD_QUOTAOFF, USRQUOTA), dev, 0, NULL) == 0);
	CHECK(quotactl(QCMD(QCMD_GETFMT, USRQUOTA), dev, 0, &fmt) == -1 && errno == ESRCH);
	CHECK(quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), dev, (int)USER, &q) == -1 && errno == ESRCH);
	CHECK(quotactl(QCMD(QCMD_QUOTAON, USRQUOTA), dev, QTESTFS_QUOTA_FORMAT, NULL) == 0);
	q = get_user_quota();
	CHECK(q.dqb_bhardlimit == 40 && q.dqb_ihardlimit == 3 && q.dqb_curinodes == 3);
	CHECK(quotactl(QCMD(QCMD_GETINFO, USRQUOTA), dev, 0, &info) == 0 && info.dqi_bgrace == 3600);
}

/* Bad input. */
static void bad_requests_are_refused(void)
{
	struct if_dqblk q = {0};
	CHECK_ERR(quotactl(QCMD(0x800099, USRQUOTA), dev, 0, NULL), EINVAL);
	CHECK_ERR(quotactl(QCMD(QCMD_GETQUOTA, 5), dev, 0, &q), EINVAL);
	CHECK_ERR(quotactl(QCMD(QCMD_GETQUOTA, 2), dev, 0, &q), EINVAL);
	CHECK_ERR(quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), dev, -1, &q), EINVAL);
	CHECK_ERR(quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), NULL, 0, &q), ENODEV);
	CHECK_ERR(quotactl(QCMD(QCMD_SYNC, 2), NULL, 0, NULL), EINVAL);
	CHECK_ERR(quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), "/tmp", 0, &q), ENOTBLK);
	CHECK_ERR(quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), "/tmp/quota-none", 0, &q), ENOENT);
	CHECK_ERR(quotactl(QCMD(QCMD_GETQUOTA, USRQUOTA), dev, (int)USER, (void *)8), EFAULT);
	CHECK_ERR(quotactl(QCMD(QCMD_SETQUOTA, USRQUOTA), dev, (int)USER, (void *)8), EFAULT);
}

int main(void)
{
	test_mount_unless("/sys/block", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	test_mount(DEVDIR, 0755, "devtmpfs");
	test_mount(DEBUGDIR, 0755, "debugfs");
	/* A disk of its own: 8 MiB. */
	CHECK(tblk_add_node(CONTROL, "add capacity=16384", DEVDIR, dev, sizeof(dev)) == 0);
	pid_t mkfs = fork();
	if (mkfs == 0) {
		execl(MKFS, MKFS, dev, (char *)NULL);
		_exit(127);
	}
	int mkfs_status = -1;
	waitpid(mkfs, &mkfs_status, 0);
	CHECK(WIFEXITED(mkfs_status) && WEXITSTATUS(mkfs_status) == 0);
	struct stat dst;
	CHECK(stat(dev, &dst) == 0 && S_ISBLK(dst.st_mode));
	printf("quota: disk %s\n", dev);
	mkdir(MNT, 0755);
	CHECK(mount(dev, MNT, "qtestfs", 0, NULL) == 0);

	quota_goes_on_once();
	block_grace_is_set();
	limits_are_set();

	int s = warning_socket();

	block_limits_warn_then_refuse(s);
	inode_limits_warn_then_refuse(s);
	compat_records_set_the_same_limits();
	/* An unprivileged user reads its own quota, not another's. */
	CHECK_EQ(as_user(read_others_quota), 0);

	expired_grace_refuses_writes(s);
	chown_at_the_inode_limit_is_refused();
	/* The statistics and the warnings setting. */
	CHECK(read_long("/proc/sys/fs/quota/lookups") > 0);
	CHECK(read_long("/proc/sys/fs/quota/warnings") == 1);
	CHECK(read_long("/proc/sys/fs/quota/allocated_dquots") >= 1);

	limits_survive_quota_off_and_on();

	setinfo_waits_for_the_thaw();

	bad_requests_are_refused();

	if (s >= 0)
		close(s);
	CHECK(quotactl(QCMD(QCMD_QUOTAOFF, USRQUOTA), dev, 0, NULL) == 0);
	CHECK(umount(MNT) == 0);
	test_unmount_all();
	return check_result();
}
