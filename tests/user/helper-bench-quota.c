/* Benchmark, run as /init (rdinit=/tests/helper-bench-quota) under
 * -icount: the guest instructions (time-stamp counter ticks) of one 4 KiB
 * block allocation on qtestfs (a 4 KiB append to a file, which maps a new
 * block), with user quota off and then with it on (each block charged to
 * the writer's record); then the machine powers off. qtestfs, the
 * test-only file system, sits on a tblk disk made for the run. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_text.h"
#include "tblk_disk.h"

#include "../../fs/qtestfs/qtestfs_format.h"
#include "bench_tsc.h"

#define BLOCKS 512
#define QCMD_QUOTAON 0x800002

static char block[4096];

/* Instructions per appended (newly allocated) 4 KiB block, or 0. */
static unsigned long long appends(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return 0;
	int ok = 1;
	unsigned long long start = rdtsc();
	for (int i = 0; i < BLOCKS && ok; i++)
		ok = write(fd, block, sizeof(block)) == (ssize_t)sizeof(block);
	unsigned long long end = rdtsc();
	close(fd);
	unlink(path);
	return ok ? (end - start) / BLOCKS : 0;
}

int main(void)
{
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mkdir("/tmp", 01777);
	mkdir("/tmp/dev", 0755);
	mount("devtmpfs", "/tmp/dev", "devtmpfs", 0, NULL);
	mkdir("/tmp/debug", 0755);
	mount("debugfs", "/tmp/debug", "debugfs", 0, NULL);
	char dev[64];
	if (tblk_add_node("/tmp/debug/tblk/control", "add capacity=16384", "/tmp/dev", dev, sizeof(dev))) {
		printf("bench: qtestfs 4 KiB block allocation: not measured (no disk)\n");
		reboot(RB_POWER_OFF);
	}
	pid_t pid = fork();
	if (pid == 0) {
		execl("/tests/helper-mkfs-qtestfs", "helper-mkfs-qtestfs", dev, (char *)NULL);
		_exit(127);
	}
	int status;
	waitpid(pid, &status, 0);
	mkdir("/tmp/q", 0755);
	if (!WIFEXITED(status) || WEXITSTATUS(status) || mount(dev, "/tmp/q", "qtestfs", 0, NULL)) {
		printf("bench: qtestfs 4 KiB block allocation: not measured (no file system)\n");
		reboot(RB_POWER_OFF);
	}
	appends("/tmp/q/warm");
	unsigned long long plain = appends("/tmp/q/plain");
	unsigned long long charged = 0;
	if (syscall(SYS_quotactl, (QCMD_QUOTAON << 8) | 0, dev, QTESTFS_QUOTA_FORMAT, NULL) == 0)
		charged = appends("/tmp/q/charged");
	if (plain)
		printf("bench: qtestfs 4 KiB block allocation without quota: %llu guest instructions\n", plain);
	if (charged)
		printf("bench: qtestfs 4 KiB block allocation charged to user quota: %llu guest instructions\n", charged);
	umount("/tmp/q");
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
