/*
 * More memory in use than the machine has, with swap on a partition of
 * tblk0 whose medium is RAM the kernel was told not to use (the boot
 * gives tblk_phys_addr=, and mem= keeps the kernel below it), so that a
 * page written out really leaves RAM. busybox's mkswap and swapon switch
 * swap on; then
 *   - a program filling one and a half times RAM with a pattern reads it
 *     back intact, while kswapd0 reclaims and pswpout and pswpin grow;
 *   - mincore reports the pages that went out as not resident, and a
 *     swapped page read back as resident again;
 *   - two programs of more than RAM each, side by side, both read their
 *     patterns back, and once they are gone every slot still in use
 *     belongs to a tmpfs page, the swap cache or a process's page table;
 *   - swapoff with pages of a live program out on the area brings them
 *     back: the program then reads its pattern with no swap at all.
 * Without the medium on the command line (the ordinary test boots) there
 * is nothing to do.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "busybox_run.h"
#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define DEVDIR "/tmp/swap-pressure-dev"
#define DISK DEVDIR "/tblk0"
#define AREA DISK "p2"
#define PAGE 4096L
/* statfs's type of a tmpfs. */
#define TMPFS_TYPE 0x01021994L

static long swapoff_call(const char *path) { return syscall(SYS_swapoff, path); }

static long vmstat(const char *name) { return file_field("/proc/vmstat", name); }

static long kswapd_steals(void)
{
	static const char *zones[] = {"pgsteal_kswapd_dma", "pgsteal_kswapd_dma32", "pgsteal_kswapd_normal",
				      "pgsteal_kswapd_movable"};
	long sum = 0;
	for (int i = 0; i < 4; i++)
		sum += vmstat(zones[i]) > 0 ? vmstat(zones[i]) : 0;
	return sum;
}

/* The pid of the thread named kswapd0, or 0. */
static int kswapd_pid(void)
{
	DIR *d = opendir("/proc");
	if (!d)
		return 0;
	struct dirent *e;
	int found = 0;
	while (!found && (e = readdir(d))) {
		char path[300], comm[32];
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		snprintf(path, sizeof(path), "/proc/%s/comm", e->d_name);
		if (slurp_line(path, comm, sizeof(comm)) > 0 && !strcmp(comm, "kswapd0"))
			found = atoi(e->d_name);
	}
	closedir(d);
	return found;
}

/* The word at offset w of page i of a program with this seed. */
static inline uint64_t pattern(uint64_t seed, long i, long w)
{
	return (seed << 48) ^ ((uint64_t)i * 0x9E3779B97F4A7C15ULL) ^ (uint64_t)w;
}

static void fill(uint64_t *p, long pages, uint64_t seed)
{
	for (long i = 0; i < pages; i++)
		for (long w = 0; w < PAGE / 8; w++)
			p[i * (PAGE / 8) + w] = pattern(seed, i, w);
}

/* The number of pages that do not hold their pattern. */
static long bad_pages(const uint64_t *p, long pages, uint64_t seed)
{
	long bad = 0;
	for (long i = 0; i < pages; i++)
		for (long w = 0; w < PAGE / 8; w++)
			if (p[i * (PAGE / 8) + w] != pattern(seed, i, w)) {
				if (!bad)
					printf("seed %llu: page %ld word %ld differs\n", (unsigned long long)seed, i, w);
				bad++;
				break;
			}
	return bad;
}

static long resident_pages(void *p, long pages, unsigned char *vec)
{
	if (mincore(p, (size_t)(pages * PAGE), vec))
		return -1;
	long n = 0;
	for (long i = 0; i < pages; i++)
		n += vec[i] & 1;
	return n;
}

/* A child that fills `pages` with its pattern, tells the parent through
 * `ready` (when not -1), waits for a byte on `go` (when not -1), and
 * exits 0 when every page read back intact. With `mincore_check` it also
 * looks at what mincore says of the pages. */
static pid_t pattern_child(long pages, uint64_t seed, int ready, int go, int mincore_check)
{
	if (pages <= 0)
		return -1;
	pid_t pid = fork();
	if (pid)
		return pid;
	uint64_t *p = mmap(NULL, (size_t)(pages * PAGE), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		_exit(10);
	fill(p, pages, seed);
	if (mincore_check) {
		unsigned char *vec = malloc((size_t)pages);
		if (!vec)
			_exit(17);
		long ram_pages = file_field("/proc/meminfo", "MemTotal") * 1024 / PAGE;
		long resident = resident_pages(p, pages, vec);
		/* More pages than RAM has: those beyond RAM went out. */
		if (resident < 0 || resident > ram_pages || resident == pages) {
			printf("mincore: %ld of %ld pages resident, RAM %ld pages\n", resident, pages, ram_pages);
			_exit(11);
		}
		long out = 0;
		while (out < pages && (vec[out] & 1))
			out++;
		/* A page that went out reads back intact and is resident again. */
		volatile uint64_t w = p[out * (PAGE / 8) + 7];
		if (w != pattern(seed, out, 7))
			_exit(12);
		if (mincore(&p[out * (PAGE / 8)], PAGE, vec) || !(vec[0] & 1)) {
			printf("mincore: page %ld not resident after reading it\n", out);
			_exit(13);
		}
		/* An address inside a page: -EINVAL. */
		if (mincore((char *)p + 1, PAGE, vec) != -1 || errno != EINVAL)
			_exit(14);
		free(vec);
	}
	if (ready >= 0 && write(ready, "r", 1) != 1)
		_exit(15);
	char c;
	if (go >= 0 && read(go, &c, 1) != 1)
		_exit(16);
	_exit(bad_pages(p, pages, seed) ? 1 : 0);
}

static int exited_0(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return 0;
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		printf("child %d: status %#x\n", pid, status);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void put_le32(unsigned char *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

/* tblk0 gets a table: a small first partition and the rest as the second. */
static int partition_disk(void)
{
	int fd = open(DISK, O_RDWR);
	if (fd < 0)
		return -1;
	unsigned long long bytes = 0;
	if (ioctl(fd, 0x80081272 /* BLKGETSIZE64 */, &bytes) || bytes < (64ULL << 20)) {
		close(fd);
		return -1;
	}
	uint32_t sectors = (uint32_t)(bytes / 512);
	unsigned char mbr[512] = {0};
	unsigned char *e = mbr + 446;
	e[4] = 0x83;
	put_le32(e + 8, 2048);
	put_le32(e + 12, 2048);
	e += 16;
	e[4] = 0x82;
	put_le32(e + 8, 4096);
	put_le32(e + 12, sectors - 4096);
	mbr[510] = 0x55;
	mbr[511] = 0xAA;
	int ok = pwrite(fd, mbr, sizeof(mbr), 0) == (ssize_t)sizeof(mbr) && fsync(fd) == 0;
	close(fd);
	if (!ok || bb("busybox blockdev --rereadpt " DISK))
		return -1;
	for (int i = 0; i < 2000 && access(AREA, F_OK); i++)
		usleep(5000);
	return access(AREA, F_OK);
}

/* One program of 1.5 x RAM: intact, with kswapd0 reclaiming and pages
 * going out and coming back; then what mincore says. */
static void one_program(long ram_pages)
{
	long pages = ram_pages * 3 / 2;
	long out0 = vmstat("pswpout"), in0 = vmstat("pswpin"), kswapd0 = kswapd_steals();
	CHECK(exited_0(pattern_child(pages, 1, -1, -1, 0)));
	long out1 = vmstat("pswpout"), in1 = vmstat("pswpin"), kswapd1 = kswapd_steals();
	printf("1.5 x RAM: pswpout +%ld, pswpin +%ld, kswapd took %ld pages\n", out1 - out0, in1 - in0,
	       kswapd1 - kswapd0);
	/* At least what exceeds RAM went out, and came back to be read. */
	CHECK(out1 - out0 >= pages - ram_pages);
	CHECK(in1 - in0 >= pages - ram_pages);
	CHECK(kswapd1 > kswapd0);
	CHECK(kswapd_pid() > 0);

	CHECK(exited_0(pattern_child(pages, 2, -1, -1, 1)));
}

/* The KiB of tmpfs file pages that are not in RAM, whose swap slots the
 * files hold: the used blocks of every memory file system mounted (the
 * root is one; one mounted twice counts twice) less the shared memory in
 * RAM; -1 when a tmpfs has no size and so keeps no count of its blocks. */
static long tmpfs_out_kb(void)
{
	char buf[8192];
	if (slurp("/proc/mounts", buf, sizeof(buf)) <= 0)
		return -1;
	long used = 0;
	char *save;
	for (char *line = strtok_r(buf, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
		char dev[64], dir[256], type[32];
		if (sscanf(line, "%63s %255s %31s", dev, dir, type) != 3)
			continue;
		if (strcmp(type, "tmpfs") && strcmp(type, "devtmpfs") && strcmp(type, "rootfs"))
			continue;
		struct statfs st;
		if (statfs(dir, &st) || (st.f_type == TMPFS_TYPE && !st.f_blocks))
			return -1;
		used += (long)(st.f_blocks - st.f_bfree) * (long)(st.f_bsize / 1024);
	}
	return used - file_field("/proc/meminfo", "Shmem");
}

/* The KiB of swap entries in the page tables of every process. */
static long tasks_swap_kb(void)
{
	DIR *d = opendir("/proc");
	if (!d)
		return -1;
	long sum = 0;
	struct dirent *e;
	while ((e = readdir(d))) {
		char path[300];
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		snprintf(path, sizeof(path), "/proc/%s/status", e->d_name);
		long kb = file_field(path, "VmSwap");
		if (kb > 0)
			sum += kb;
	}
	closedir(d);
	return sum;
}

static long swaps_used_kb(void)
{
	char buf[4096];
	if (slurp("/proc/swaps", buf, sizeof(buf)) <= 0)
		return -1;
	char *line = strstr(buf, AREA);
	if (!line)
		return -1;
	char type[32];
	long size, used;
	if (sscanf(line + strlen(AREA), "%31s %ld %ld", type, &size, &used) != 3)
		return -1;
	return used;
}

/* Two programs of more than RAM each (1.5 x RAM, or less where RAM and
 * swap cannot hold both with room to spare), filled side by side, then
 * both read back side by side. The room is what is free in RAM and on
 * the area when they start: the root file system (the test archive, in
 * tmpfs) and the swap cache hold the rest, and a quarter of the room is
 * left for them to grow while the two run, so that a slow host, which
 * lets the swap cache fill before reclaim frees it, does not run the
 * area out. */
static void two_programs(long ram_pages)
{
	long pages = ram_pages * 3 / 2;
	long room = (file_field("/proc/meminfo", "MemFree") + file_field("/proc/meminfo", "SwapFree")) * 1024 / PAGE;
	if (pages > room * 3 / 8)
		pages = room * 3 / 8;
	printf("two programs of %ld pages each (RAM %ld pages, room %ld)\n", pages, ram_pages, room);
	CHECK(pages > ram_pages);
	int ready[2], go[2];
	CHECK_OK(pipe(ready));
	CHECK_OK(pipe(go));
	pid_t a = pattern_child(pages, 3, ready[1], go[0], 0);
	pid_t b = pattern_child(pages, 4, ready[1], go[0], 0);
	char c;
	int both = read(ready[0], &c, 1) == 1 && read(ready[0], &c, 1) == 1;
	CHECK(both);
	CHECK_EQ(write(go[1], "gg", 2), 2);
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	close(go[1]);
	CHECK(exited_0(a));
	CHECK(exited_0(b));
	long used = swaps_used_kb(), tmpfs = tmpfs_out_kb(), cached = file_field("/proc/meminfo", "SwapCached"),
	     tasks = tasks_swap_kb();
	printf("two programs gone: %ld KiB of the area in use; tmpfs pages out %ld KiB, swap cache %ld KiB, "
	       "processes' swap entries %ld KiB\n",
	       used, tmpfs, cached, tasks);
	/* With both programs gone every slot in use is held by a tmpfs page,
	 * a swap-cache page or a process's page table: slots that their
	 * users let go of are free again. The 1 MiB covers what the shared
	 * memory count in RAM may lag behind on other processors. */
	CHECK(tmpfs >= 0 && cached >= 0 && tasks >= 0);
	CHECK(used >= 0 && used <= tmpfs + cached + tasks + 1024);
}

/* A program of a third of RAM is pushed out by one of 1.5 x RAM; swapoff
 * then takes its pages back from the area while it lives, and it reads
 * them with swap gone. Swapoff brings back the root file system's
 * swapped pages too (the test archive, unpacked into tmpfs), so the held
 * program leaves room for them however large the archive grows. */
static void swapoff_in_use(long ram_pages)
{
	int ready[2], go[2];
	CHECK_OK(pipe(ready));
	CHECK_OK(pipe(go));
	pid_t held = pattern_child(ram_pages / 3, 5, ready[1], go[0], 0);
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK(exited_0(pattern_child(ram_pages * 3 / 2, 6, -1, -1, 0)));
	long used = swaps_used_kb();
	printf("swapoff: %ld KiB of the area in use\n", used);
	CHECK(used > 0);
	CHECK_EQ(bb("busybox swapoff " AREA), 0);
	CHECK_EQ(swaps_used_kb(), -1);
	CHECK_EQ(file_field("/proc/meminfo", "SwapTotal"), 0);
	long in0 = vmstat("pswpin");
	CHECK_EQ(write(go[1], "g", 1), 1);
	CHECK(exited_0(held));
	CHECK_EQ(vmstat("pswpin"), in0);
	/* Off already. */
	CHECK_ERR(swapoff_call(AREA), EINVAL);
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	close(go[1]);
}

/* A tmpfs file of 1.5 x RAM: its pages go out to swap and come back, and
 * the file reads back whole. */
static void tmpfs_larger_than_ram(long ram_pages)
{
	long pages = ram_pages * 3 / 2;
	CHECK_EQ(bb("busybox swapon " AREA), 0);
	mkdir("/tmp", 01777);
	mkdir("/tmp/big", 0755);
	char opts[64];
	snprintf(opts, sizeof(opts), "size=%ldk", (pages + 64) * (PAGE / 1024));
	CHECK_OK(mount("tmpfs", "/tmp/big", "tmpfs", 0, opts));
	int fd = open("/tmp/big/file", O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	static uint64_t chunk[64 * PAGE / 8];
	long out0 = vmstat("pswpout"), in0 = vmstat("pswpin");
	for (long at = 0; at < pages && !check_failures; at += 64) {
		fill(chunk, 64, 7 + (uint64_t)at);
		CHECK_EQ(pwrite(fd, chunk, sizeof(chunk), (off_t)at * PAGE), (ssize_t)sizeof(chunk));
	}
	long bad = 0;
	for (long at = 0; at < pages && !check_failures; at += 64) {
		CHECK_EQ(pread(fd, chunk, sizeof(chunk), (off_t)at * PAGE), (ssize_t)sizeof(chunk));
		bad += bad_pages(chunk, 64, 7 + (uint64_t)at);
	}
	long out1 = vmstat("pswpout"), in1 = vmstat("pswpin");
	printf("tmpfs of 1.5 x RAM: pswpout +%ld, pswpin +%ld, %ld bad pages\n", out1 - out0, in1 - in0, bad);
	CHECK_EQ(bad, 0);
	CHECK(out1 - out0 >= pages - ram_pages);
	CHECK(in1 > in0);
	CHECK_OK(close(fd));
	CHECK_OK(umount("/tmp/big"));
	CHECK_EQ(bb("busybox swapoff " AREA), 0);
}

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	char cmdline[4096];
	if (slurp("/proc/cmdline", cmdline, sizeof(cmdline)) < 0 || !strstr(cmdline, "tblk_phys_addr=")) {
		printf("swap_pressure: tblk0 keeps its data in RAM pages here; nothing to do\n");
		test_unmount_all();
		return check_result();
	}
	test_mount(DEVDIR, 0755, "devtmpfs");

	/* The medium is claimed in the memory map, outside System RAM. */
	char iomem[8192];
	CHECK(slurp("/proc/iomem", iomem, sizeof(iomem)) > 0 && strstr(iomem, "tblk medium"));

	long ram_pages = file_field("/proc/meminfo", "MemTotal") * 1024 / PAGE;
	CHECK(ram_pages > 0);
	CHECK_OK(partition_disk());
	if (!check_failures) {
		CHECK_EQ(bb("busybox mkswap " AREA), 0);
		CHECK_EQ(bb("busybox swapon " AREA), 0);
		CHECK(swaps_used_kb() >= 0);
		CHECK_EQ(bb("busybox free"), 0);
		printf("%s", out);
		char *swap = strstr(out, "Swap:");
		CHECK(swap && strtol(swap + 5, NULL, 10) > 2 * ram_pages * (PAGE / 1024));
	}
	if (!check_failures) {
		one_program(ram_pages);
		two_programs(ram_pages);
		swapoff_in_use(ram_pages);
	}
	if (!check_failures)
		tmpfs_larger_than_ram(ram_pages);

	test_unmount_all();
	return check_result();
}
