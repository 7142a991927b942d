/*
 * The scheduling domains under /proc/sys/kernel/sched_domain: one
 * directory per possible processor, in it one per domain of its chain,
 * each with the thirteen balancing files. A processor alone (or offline)
 * has no domains: its directory is empty. With a second processor online,
 * processor 0's lowest domain reads, takes writes into the live domain
 * (imbalance_pct), refuses a load index out of bounds (busy_idx=5) and a
 * write to its read-only name; when processor 1 goes down its domains go
 * with it, and when it comes back new ones (with the values as built)
 * appear. Every value written is put back.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"

#define TREE "/proc/sys/kernel/sched_domain"
#define DOMAIN0 TREE "/cpu0/domain0"
#define CPU1_ONLINE "/sys/devices/system/cpu/cpu1/online"

static const char *const files[] = {
	"min_interval",	 "max_interval",  "busy_idx",	      "idle_idx", "newidle_idx",
	"wake_idx",	 "forkexec_idx",  "busy_factor",      "imbalance_pct", "cache_nice_tries",
	"flags",	 "max_newidle_lb_cost", "name",
};
#define NFILES (sizeof(files) / sizeof(files[0]))

/* Entries of a directory other than "." and "..", or -1. */
static int entries(const char *path)
{
	DIR *d = opendir(path);
	if (!d)
		return -1;
	int n = 0;
	struct dirent *e;
	while ((e = readdir(d)) != NULL) {
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			n++;
	}
	closedir(d);
	return n;
}

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

/* The number a file holds, or -1 (errno kept). */
static long read_long(const char *path)
{
	char buf[64];
	errno = 0;
	if (slurp(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

/*
 * Waits until path has n entries. Each rebuild takes the tree away for a
 * moment, and the cpusets rebuild once more from a work item after the
 * online write returns: what is read in between is not yet the state.
 */
static int wait_entries(const char *path, int n)
{
	for (long i = 0; i < 10000000; i++) {
		if (entries(path) == n)
			return 1;
		sched_yield();
	}
	printf("%s never had %d entries\n", path, n);
	return 0;
}

/* A number read back, waiting out a rebuild in progress. */
static long read_settled(const char *path)
{
	for (long i = 0; i < 10000000; i++) {
		long v = read_long(path);
		if (v != -1 || errno != ENOENT)
			return v;
		sched_yield();
	}
	return -1;
}

/* Every processor directory present holds no domain while alone. */
static void alone(void)
{
	CHECK_EQ(entries(TREE "/cpu0"), 0);
	char path[64];
	for (int cpu = 1; cpu < 64; cpu++) {
		snprintf(path, sizeof(path), TREE "/cpu%d", cpu);
		if (!exists(path))
			break;
		CHECK_EQ(entries(path), 0);
	}
}

static void lowest_domain(void)
{
	char path[128], buf[256];
	CHECK_EQ(entries(DOMAIN0), (long)NFILES);
	for (size_t i = 0; i < NFILES; i++) {
		snprintf(path, sizeof(path), DOMAIN0 "/%s", files[i]);
		CHECK(slurp(path, buf, sizeof(buf)) > 1);
		CHECK(buf[0] && buf[strlen(buf) - 1] == '\n');
		struct stat st;
		CHECK_OK(stat(path, &st));
		CHECK_EQ(st.st_mode & 0777, strcmp(files[i], "name") ? 0644 : 0444);
	}
	CHECK(slurp(DOMAIN0 "/name", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "SMT\n") || !strcmp(buf, "MC\n") || !strcmp(buf, "DIE\n"));

	/* The name cannot be written, not even by root. */
	errno = 0;
	int fd = open(DOMAIN0 "/name", O_WRONLY);
	CHECK(fd < 0 && (errno == EACCES || errno == EPERM));
	if (fd >= 0)
		close(fd);

	/* A write reaches the live domain at once. */
	const long pct = read_long(DOMAIN0 "/imbalance_pct");
	CHECK(pct > 100);
	CHECK_OK(write_text(DOMAIN0 "/imbalance_pct", "137\n"));
	CHECK_EQ(read_long(DOMAIN0 "/imbalance_pct"), 137);
	snprintf(buf, sizeof(buf), "%ld\n", pct);
	CHECK_OK(write_text(DOMAIN0 "/imbalance_pct", buf));
	CHECK_EQ(read_long(DOMAIN0 "/imbalance_pct"), pct);

	/* Load indexes stay within 0 to 4. */
	const long busy = read_long(DOMAIN0 "/busy_idx");
	CHECK(busy >= 0 && busy <= 4);
	static const struct {
		const char *text;
		int err;
	} idx[] = {{"5", EINVAL}, {"-1", EINVAL}, {"4", 0}, {"0", 0}};
	for (size_t i = 0; i < sizeof(idx) / sizeof(idx[0]); i++) {
		if (idx[i].err) {
			CHECK_ERR(put(DOMAIN0 "/busy_idx", idx[i].text), idx[i].err);
		} else {
			CHECK_OK(write_text(DOMAIN0 "/busy_idx", idx[i].text));
			CHECK_EQ(read_long(DOMAIN0 "/busy_idx"), strtol(idx[i].text, NULL, 10));
		}
	}
	snprintf(buf, sizeof(buf), "%ld", busy);
	CHECK_OK(write_text(DOMAIN0 "/busy_idx", buf));
	CHECK_EQ(read_long(DOMAIN0 "/busy_idx"), busy);
}

/* Processor 1 down and up: the domains go and new ones come. */
static void repartition(void)
{
	const long pct = read_long(DOMAIN0 "/imbalance_pct");
	CHECK_OK(write_text(DOMAIN0 "/imbalance_pct", "150"));
	CHECK_OK(write_text(CPU1_ONLINE, "0"));
	CHECK(wait_entries(TREE "/cpu0", 0));
	CHECK(wait_entries(TREE "/cpu1", 0));
	CHECK_OK(write_text(CPU1_ONLINE, "1"));
	CHECK(wait_entries(DOMAIN0, (int)NFILES));
	CHECK(wait_entries(TREE "/cpu1/domain0", (int)NFILES));
	/* Built anew: the value written to the old domain is gone. */
	CHECK_EQ(read_settled(DOMAIN0 "/imbalance_pct"), pct);
}

int main(void)
{
	int own_proc = 0, own_sys = 0;
	if (!exists("/proc/self")) {
		mkdir("/proc", 0555);
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
		own_proc = 1;
	}
	if (!exists("/sys/devices")) {
		mkdir("/sys", 0755);
		CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
		own_sys = 1;
	}
	struct stat st;
	CHECK_OK(stat(TREE, &st));
	CHECK(S_ISDIR(st.st_mode));
	CHECK_OK(stat(TREE "/cpu0", &st));
	CHECK(S_ISDIR(st.st_mode));
	if (sysconf(_SC_NPROCESSORS_ONLN) == 1) {
		alone();
	} else {
		lowest_domain();
		char state[8];
		if (slurp(CPU1_ONLINE, state, sizeof(state)) > 0 && !strcmp(state, "1\n"))
			repartition();
	}
	if (own_sys)
		CHECK_OK(umount("/sys"));
	if (own_proc)
		CHECK_OK(umount("/proc"));
	return check_result();
}
