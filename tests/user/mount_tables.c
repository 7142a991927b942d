/*
 * The mount tables as a process reads them (/proc/PID/mounts, mountinfo
 * and mountstats) and the edges of the mount call that only a user
 * program reaches: escaped names and options, read-only superblocks under
 * writable mounts, a changed root hiding mounts from mountinfo, peer and
 * master groups, polling for changes, exited processes, options that end
 * at an unmapped page, the order the arguments are copied in, namespace
 * files, mounts in a namespace owned by another user namespace, and the
 * unmount of one's own root.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "held_child.h"
#include "test_mounts.h"

static char table[65536];

/* The whole of a listing file, or "" when it cannot be read. */
static const char *read_table(const char *name)
{
	table[0] = 0;
	int fd = open(name, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return table;
	size_t len = 0;
	for (;;) {
		ssize_t n = read(fd, table + len, sizeof(table) - 1 - len);
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	table[len] = 0;
	close(fd);
	return table;
}

/* The line of the table that holds the text, copied into line; 0 if none. */
static int find_line(const char *tab, const char *text, char *line, size_t size)
{
	const char *hit = strstr(tab, text);
	if (!hit)
		return 0;
	const char *start = hit;
	while (start > tab && start[-1] != '\n')
		start--;
	const char *end = strchr(hit, '\n');
	size_t len = end ? (size_t)(end - start) : strlen(start);
	if (len >= size)
		len = size - 1;
	memcpy(line, start, len);
	line[len] = 0;
	return 1;
}

/* The number after tag ("shared:") in the mountinfo line of the place, or 0. */
static int group_of(const char *place, const char *tag)
{
	char key[128], line[512];
	snprintf(key, sizeof(key), " %s ", place);
	if (!find_line(read_table("/proc/self/mountinfo"), key, line, sizeof(line)))
		return 0;
	const char *t = strstr(line, tag);
	return t ? atoi(t + strlen(tag)) : 0;
}

/* A device name with a space, and options with commas between them. */
static void escaped_names_and_saved_options(void)
{
	char line[512];
	mkdir("/mtab_a", 0755);
	CHECK_OK(mount("my dev", "/mtab_a", "ramfs", 0, "mode=0700,size=1"));
	CHECK(find_line(read_table("/proc/self/mounts"), " /mtab_a ", line, sizeof(line)));
	CHECK(strncmp(line, "my\\040dev /mtab_a ramfs rw", 26) == 0);
	CHECK(strstr(line, ",mode=0700,size=1 0 0") != NULL);
	if (!strstr(line, ",mode=0700,size=1 0 0"))
		printf("mounts line: %s\n", line);
	CHECK(find_line(read_table("/proc/self/mountinfo"), " /mtab_a ", line, sizeof(line)));
	CHECK(strstr(line, " - ramfs my\\040dev rw") != NULL);
	CHECK(find_line(read_table("/proc/self/mountstats"), " /mtab_a ", line, sizeof(line)));
	CHECK(strcmp(line, "device my\\040dev mounted on /mtab_a with fstype ramfs") == 0);
	CHECK_OK(umount("/mtab_a"));
	rmdir("/mtab_a");
}

/* The mount option shows the mount alone, the superblock option the
 * superblock; mounts shows read-only if either is. */
static void read_only_superblock_under_writable_mount(void)
{
	char line[512];
	mkdir("/mtab_r", 0755);
	mkdir("/mtab_w", 0755);
	CHECK_OK(mount("none", "/mtab_r", "ramfs", 0, NULL));
	CHECK_OK(mount("/mtab_r", "/mtab_w", NULL, MS_BIND, NULL));
	CHECK_OK(mount(NULL, "/mtab_r", NULL, MS_REMOUNT | MS_RDONLY, NULL));
	CHECK(find_line(read_table("/proc/self/mountinfo"), " /mtab_w ", line, sizeof(line)));
	CHECK(strstr(line, " /mtab_w rw,") != NULL);
	CHECK(strstr(line, " - ramfs none ro") != NULL);
	CHECK(find_line(read_table("/proc/self/mountinfo"), " /mtab_r ", line, sizeof(line)));
	CHECK(strstr(line, " /mtab_r ro,") != NULL);
	CHECK(find_line(read_table("/proc/self/mounts"), " /mtab_w ", line, sizeof(line)));
	CHECK(strstr(line, "none /mtab_w ramfs ro") == line);
	CHECK_OK(mount(NULL, "/mtab_r", NULL, MS_REMOUNT, NULL));
	CHECK_OK(umount("/mtab_w"));
	CHECK_OK(umount("/mtab_r"));
	rmdir("/mtab_w");
	rmdir("/mtab_r");
}

static int enter_mtab_root(void *arg)
{
	(void)arg;
	return chroot("/mtab_root") == 0 && chdir("/") == 0;
}

/* Peers show one shared group; a slave its master's group, and the
 * nearest group of its masters that the reader's root can see. */
static void peer_and_master_groups(void)
{
	mkdir("/mtab_x", 0755);
	mkdir("/mtab_v", 0755);
	mkdir("/mtab_root", 0755);
	mkdir("/mtab_root/t", 0755);
	mkdir("/mtab_root/u", 0755);
	CHECK_OK(mount("none", "/mtab_x", "ramfs", 0, NULL));
	CHECK_OK(mount(NULL, "/mtab_x", NULL, MS_SHARED, NULL));
	int g1 = group_of("/mtab_x", " shared:");
	CHECK(g1 > 0);
	/* t: a peer of x inside /mtab_root; v: a slave of x's group that
	 * starts a group of its own; u: a slave of v's group. */
	CHECK_OK(mount("/mtab_x", "/mtab_root/t", NULL, MS_BIND, NULL));
	CHECK_EQ(group_of("/mtab_root/t", " shared:"), g1);
	CHECK_OK(mount("/mtab_x", "/mtab_v", NULL, MS_BIND, NULL));
	CHECK_OK(mount(NULL, "/mtab_v", NULL, MS_SLAVE, NULL));
	CHECK_EQ(group_of("/mtab_v", " master:"), g1);
	CHECK_EQ(group_of("/mtab_v", " shared:"), 0);
	CHECK_OK(mount(NULL, "/mtab_v", NULL, MS_SHARED, NULL));
	int g2 = group_of("/mtab_v", " shared:");
	CHECK(g2 > 0 && g2 != g1);
	CHECK_OK(mount("/mtab_v", "/mtab_root/u", NULL, MS_BIND, NULL));
	CHECK_OK(mount(NULL, "/mtab_root/u", NULL, MS_SLAVE, NULL));
	CHECK_EQ(group_of("/mtab_root/u", " master:"), g2);
	/* From the whole tree v, the master itself, is visible. */
	CHECK_EQ(group_of("/mtab_root/u", " propagate_from:"), 0);

	/* A process whose root is /mtab_root sees neither x nor v: its
	 * mountinfo names g1 (through t) as the group u hears from, and
	 * leaves out every mount outside its root, which mounts lists. */
	struct held_child rooted;
	held_child_start(&rooted, enter_mtab_root, NULL);
	const pid_t child = rooted.pid;
	char name[64], line[512], key[64];
	snprintf(name, sizeof(name), "/proc/%d/mountinfo", (int)child);
	const char *info = read_table(name);
	CHECK(strstr(info, " /mtab_x ") == NULL);
	CHECK(strstr(info, " /mtab_v ") == NULL);
	CHECK(strstr(info, " /mtab_root") == NULL);
	CHECK(find_line(info, " /u ", line, sizeof(line)));
	snprintf(key, sizeof(key), " master:%d propagate_from:%d ", g2, g1);
	CHECK(strstr(line, key) != NULL);
	if (!strstr(line, key))
		printf("mountinfo line: %s (want%s)\n", line, key);
	CHECK(find_line(info, " /t ", line, sizeof(line)));
	snprintf(name, sizeof(name), "/proc/%d/mounts", (int)child);
	const char *mounts = read_table(name);
	CHECK(strstr(mounts, " /mtab_x ") != NULL);
	CHECK(strstr(mounts, " /mtab_root/u ") != NULL);
	held_child_release(&rooted);

	CHECK_OK(umount("/mtab_root/u"));
	CHECK_OK(umount("/mtab_v"));
	CHECK_OK(umount("/mtab_root/t"));
	CHECK_OK(umount("/mtab_x"));
	rmdir("/mtab_root/u");
	rmdir("/mtab_root/t");
	rmdir("/mtab_root");
	rmdir("/mtab_v");
	rmdir("/mtab_x");
}

static short poll_once(int fd)
{
	struct pollfd p = {.fd = fd, .events = POLLIN | POLLRDNORM | POLLPRI};
	CHECK_EQ(poll(&p, 1, 0), 1);
	return p.revents;
}

/* A change of the mount table is reported once as an error and
 * priority event; mountstats cannot be polled for it. */
static void polling_for_changes(void)
{
	int info = open("/proc/self/mountinfo", O_RDONLY);
	int stats = open("/proc/self/mountstats", O_RDONLY);
	CHECK(info >= 0 && stats >= 0);
	CHECK_EQ(poll_once(info), POLLIN | POLLRDNORM);
	mkdir("/mtab_p", 0755);
	CHECK_OK(mount("none", "/mtab_p", "ramfs", 0, NULL));
	CHECK_EQ(poll_once(info), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
	CHECK_EQ(poll_once(info), POLLIN | POLLRDNORM);
	CHECK_EQ(poll_once(stats) & (POLLERR | POLLPRI), 0);
	CHECK_OK(umount("/mtab_p"));
	CHECK_EQ(poll_once(info), POLLIN | POLLRDNORM | POLLERR | POLLPRI);
	CHECK_EQ(poll_once(stats) & (POLLERR | POLLPRI), 0);
	rmdir("/mtab_p");
	close(info);
	close(stats);
}

/* An exited process has no namespace to list. */
static void exited_process(void)
{
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	CHECK(child > 0);
	siginfo_t info;
	CHECK_OK(waitid(P_PID, (id_t)child, &info, WEXITED | WNOWAIT));
	char name[64];
	snprintf(name, sizeof(name), "/proc/%d/mounts", (int)child);
	CHECK_ERR(open(name, O_RDONLY), EINVAL);
	snprintf(name, sizeof(name), "/proc/%d/mountinfo", (int)child);
	CHECK_ERR(open(name, O_RDONLY), EINVAL);
	CHECK_CHILD_OK(child);
}

/* Options are read up to the last readable byte; none readable is a
 * fault. A device name too long is refused before the directory is
 * read at all. */
static void options_and_argument_copies(void)
{
	long page = sysconf(_SC_PAGESIZE);
	char *two = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(two != MAP_FAILED);
	if (two == MAP_FAILED)
		return;
	CHECK_OK(munmap(two + page, (size_t)page));
	char *opts = two + page - 8;
	memcpy(opts, "mode=705", 8);
	mkdir("/mtab_o", 0755);
	CHECK_OK(mount("none", "/mtab_o", "ramfs", 0, opts));
	struct stat st;
	CHECK_OK(stat("/mtab_o", &st));
	CHECK_EQ(st.st_mode & 07777, 0705);
	CHECK_OK(umount("/mtab_o"));
	CHECK_ERR(mount("none", "/mtab_o", "ramfs", 0, two + page), EFAULT);
	rmdir("/mtab_o");
	CHECK_OK(munmap(two, (size_t)page));

	static char long_dev[5000];
	memset(long_dev, 'd', sizeof(long_dev) - 1);
	CHECK_ERR(mount(long_dev, (const char *)8, "ramfs", 0, NULL), EINVAL);
}

/* The caller's own namespace file cannot be bound: the namespace would
 * hold itself. */
static void own_namespace_file(void)
{
	int fd = open("/mtab_nsfile", O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(mount("/proc/self/ns/mnt", "/mtab_nsfile", NULL, MS_BIND, NULL), EINVAL);
	unlink("/mtab_nsfile");
}

/* In a namespace owned by a new user namespace: only types that allow it
 * mount, and they are nodev for good. */
static int in_user_namespace(void)
{
	char line[512];
	/* The verdict is this process's own. */
	check_failures = 0;
	CHECK_OK(unshare(CLONE_NEWUSER | CLONE_NEWNS));
	CHECK_ERR(mount("none", "/mtab_un", "debugfs", 0, NULL), EPERM);
	CHECK_OK(mount("none", "/mtab_un", "ramfs", 0, NULL));
	CHECK(find_line(read_table("/proc/self/mountinfo"), " /mtab_un ", line, sizeof(line)));
	CHECK(strstr(line, " rw,nodev") != NULL);
	/* Only the mount's own flags may change here; nodev stays. */
	CHECK_ERR(mount(NULL, "/mtab_un", NULL, MS_REMOUNT, NULL), EPERM);
	CHECK_OK(mount(NULL, "/mtab_un", NULL, MS_REMOUNT | MS_BIND, NULL));
	CHECK(find_line(read_table("/proc/self/mountinfo"), " /mtab_un ", line, sizeof(line)));
	CHECK(strstr(line, " rw,nodev") != NULL);
	/* The mounts copied from the parent namespace are locked to it. */
	CHECK_ERR(umount("/proc"), EINVAL);
	return check_result();
}

/* Unmounting one's own root without detaching makes it read-only. */
static int unmount_own_root(void)
{
	check_failures = 0;
	CHECK_OK(unshare(CLONE_NEWNS));
	CHECK_OK(mount("none", "/mtab_cr", "ramfs", 0, NULL));
	CHECK_OK(chroot("/mtab_cr"));
	CHECK_OK(chdir("/"));
	CHECK_OK(mkdir("/before", 0755));
	CHECK_ERR(umount2("/", MNT_EXPIRE), EINVAL);
	CHECK_OK(umount("/"));
	CHECK_ERR(mkdir("/after", 0755), EROFS);
	struct stat st;
	CHECK_OK(stat("/before", &st));
	return check_result();
}

static void own_root_unmount(void)
{
	mkdir("/mtab_cr", 0755);
	pid_t child = fork();
	if (child == 0)
		_exit(unmount_own_root());
	CHECK(child > 0);
	CHECK_CHILD_OK(child);
	/* Nothing of it reached this namespace. */
	struct stat st;
	CHECK_ERR(stat("/mtab_cr/before", &st), ENOENT);
	rmdir("/mtab_cr");
}

static void user_namespace_mounts(void)
{
	mkdir("/mtab_un", 0755);
	pid_t child = fork();
	if (child == 0)
		_exit(in_user_namespace());
	CHECK(child > 0);
	CHECK_CHILD_OK(child);
	rmdir("/mtab_un");
}

int main(void)
{
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	escaped_names_and_saved_options();
	read_only_superblock_under_writable_mount();
	peer_and_master_groups();
	polling_for_changes();
	exited_process();
	options_and_argument_copies();
	own_namespace_file();
	user_namespace_mounts();
	own_root_unmount();
	return check_result();
}
