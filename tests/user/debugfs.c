/* debugfs on /sys/kernel/debug: one instance shared by every mount, its
 * root's owner and mode set by the uid=, gid= and mode= options (shown in
 * /proc/mounts), a bad option refused without change, and the sleep-time
 * table the clocks keep at its root. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define DEBUGFS_MAGIC 0x64626720
#define MNT "/sys/kernel/debug"

/* The options /proc/mounts shows for the mount on MNT, or "". */
static void mount_options(char *out, size_t size)
{
	char line[512];
	out[0] = 0;
	FILE *f = fopen("/proc/mounts", "r");
	if (!f)
		return;
	while (fgets(line, sizeof(line), f)) {
		char dev[64], dir[128], type[32], opts[256];
		if (sscanf(line, "%63s %127s %31s %255s", dev, dir, type, opts) == 4 && !strcmp(dir, MNT))
			snprintf(out, size, "%s", opts);
	}
	fclose(f);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	/* sysfs is mounted here only for this test: later tests mount it. */
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);
	struct stat st;
	CHECK_OK(stat(MNT, &st));
	CHECK(S_ISDIR(st.st_mode));
	CHECK_OK(mount("debugfs", MNT, "debugfs", 0, NULL));
	struct statfs fs;
	CHECK_OK(statfs(MNT, &fs));
	CHECK_EQ(fs.f_type, DEBUGFS_MAGIC);
	CHECK_OK(stat(MNT, &st));
	CHECK_EQ(st.st_mode & 07777, 0700);
	CHECK_EQ(st.st_uid, 0);

	/* Read-only, headed by its two lines; nothing slept yet. */
	CHECK_OK(stat(MNT "/sleep_time", &st));
	CHECK_EQ(st.st_mode & 07777, 0444);
	CHECK_EQ(strcmp(read_text(MNT "/sleep_time"),
			"      time (secs)        count\n"
			"------------------------------\n"),
		 0);

	static const struct {
		const char *options;
		int expected_errno;
		uid_t uid;
		gid_t gid;
		mode_t mode;
		const char *shown; /* in the options of /proc/mounts */
	} cases[] = {
		{"uid=1000,gid=100,mode=755", 0, 1000, 100, 0755, "uid=1000,gid=100,mode=755"},
		{"uid=nobody", EINVAL, 1000, 100, 0755, "uid=1000,gid=100,mode=755"},
		{"mode=9", EINVAL, 1000, 100, 0755, "uid=1000,gid=100,mode=755"},
		{"uid=0,gid=0,,unknown=1", 0, 0, 0, 0700, NULL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		int r = mount("debugfs", MNT, "debugfs", MS_REMOUNT, cases[i].options);
		CHECK_EQ(r ? errno : 0, cases[i].expected_errno);
		CHECK_OK(stat(MNT, &st));
		CHECK_EQ(st.st_uid, cases[i].uid);
		CHECK_EQ(st.st_gid, cases[i].gid);
		CHECK_EQ(st.st_mode & 07777, cases[i].mode);
		char opts[256];
		mount_options(opts, sizeof(opts));
		if (cases[i].shown)
			CHECK(strstr(opts, cases[i].shown) != NULL);
		else
			CHECK(strstr(opts, "uid=") == NULL && strstr(opts, "mode=") == NULL);
		if (r != (cases[i].expected_errno ? -1 : 0))
			printf("case %zu: remount gave %d errno %d, options \"%s\"\n", i, r, errno, opts);
	}
	/* A second mount shares the one instance. */
	mkdir("/tmp/debugfs2", 0755);
	CHECK_OK(mount("debugfs", "/tmp/debugfs2", "debugfs", 0, NULL));
	struct stat a, b;
	CHECK_OK(stat("/tmp/debugfs2", &a));
	CHECK_OK(stat(MNT, &b));
	CHECK_EQ(a.st_dev, b.st_dev);
	CHECK_OK(umount("/tmp/debugfs2"));
	CHECK_OK(umount(MNT));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
