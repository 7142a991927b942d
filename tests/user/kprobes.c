/* Kernel probes seen from user space: the debugfs files "list", "enabled"
 * and "blacklist", a probe on a module's function held across that
 * module's loading and unloading (kmt_kprobe holds the probe,
 * kmt_kprobe_target carries the probed function), and a jump-optimized
 * probe shown "[OPTIMIZED]" as the sysctl debug.kprobes-optimization
 * switches it. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"
#include "test_modules.h"
#include "test_mounts.h"

#define DEBUG "/sys/kernel/debug"
#define KPROBES DEBUG "/kprobes/"
#define PROBER "/sys/module/kmt_kprobe/parameters/"
#define TARGET "/sys/module/kmt_kprobe_target/parameters/"
#define OPTIMIZATION "/proc/sys/debug/kprobes-optimization"

/* The line of the list that names the symbol, or NULL. */
static const char *list_line(const char *symbol, char *out, size_t size)
{
	const char *list = read_text(KPROBES "list");
	const char *at = strstr(list, symbol);
	if (!at)
		return NULL;
	const char *start = at;
	while (start > list && start[-1] != '\n')
		start--;
	const char *end = strchr(at, '\n');
	size_t len = end ? (size_t)(end - start) : strlen(start);
	if (len >= size)
		len = size - 1;
	memcpy(out, start, len);
	out[len] = 0;
	return out;
}

static void check_enabled_switch(void)
{
	CHECK_EQ(strcmp(read_text(KPROBES "enabled"), "1\n"), 0);
	CHECK_EQ(write_text(KPROBES "enabled", "x"), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_OK(write_text(KPROBES "enabled", "0\n"));
	CHECK_EQ(strcmp(read_text(KPROBES "enabled"), "0\n"), 0);
	/* Disarmed globally, a probe is not shown as disabled. */
	char line[256];
	CHECK(list_line("kmt_kprobe_target_fn", line, sizeof(line)) != NULL);
	CHECK(strstr(line, "[DISABLED]") == NULL);
	/* Nor does it fire. */
	CHECK_EQ(strcmp(read_text(TARGET "call"), "42\n"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "1\n"), 0);
	CHECK_OK(write_text(KPROBES "enabled", "Y"));
	CHECK_EQ(strcmp(read_text(KPROBES "enabled"), "1\n"), 0);
	CHECK_EQ(strcmp(read_text(TARGET "call"), "42\n"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "2\n"), 0);
}

/* Two probes at one address: two lines with that address; one switched
 * off is tagged, and the other still fires. */
static void check_second_probe(void)
{
	CHECK_OK(write_text(PROBER "second", "kmt_kprobe_target_fn"));
	const char *list = read_text(KPROBES "list");
	const char *first = strstr(list, "kmt_kprobe_target_fn+0x0");
	CHECK(first != NULL);
	CHECK(first && strstr(first + 1, "kmt_kprobe_target_fn+0x0") != NULL);
	char line[256];
	CHECK(list_line("kmt_kprobe_target_fn", line, sizeof(line)) != NULL);
	char address[32];
	CHECK_EQ(sscanf(line, "%31s", address), 1);
	int lines = 0;
	for (const char *p = list; (p = strstr(p, address)); p++)
		lines++;
	CHECK_EQ(lines, 2);
	CHECK(strstr(list, "[DISABLED]") == NULL);
	CHECK_OK(write_text(PROBER "second_enabled", "0"));
	CHECK(strstr(read_text(KPROBES "list"), "[DISABLED]") != NULL);
	CHECK_EQ(strcmp(read_text(TARGET "call"), "42\n"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "3\n"), 0);
	CHECK_OK(write_text(PROBER "second_enabled", "1"));
	CHECK(strstr(read_text(KPROBES "list"), "[DISABLED]") == NULL);
}

static int optimized_line(void)
{
	char line[256];
	CHECK(list_line("kmt_kprobe_target_plain+0x0", line, sizeof(line)) != NULL);
	return strstr(line, "[OPTIMIZED]") != NULL;
}

/* A probe on plain instructions is optimized at once (its jump follows in
 * the background); the sysctl's 0 takes every probe back to a breakpoint
 * before the write returns, and 1 optimizes them again. The probe fires
 * either way. */
static void check_optimized(void)
{
	CHECK_EQ(strcmp(read_text(OPTIMIZATION), "1\n"), 0);
	CHECK_OK(write_text(PROBER "probe", "kmt_kprobe_target_plain"));
	CHECK(optimized_line());
	CHECK(strstr(read_text(KPROBES "list"), "kmt_kprobe_target_plain+0x0  kmt_kprobe_target [OPTIMIZED]\n") !=
	      NULL);
	CHECK_EQ(strcmp(read_text(TARGET "call_plain"), "45\n"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "1\n"), 0);

	CHECK_OK(write_text(OPTIMIZATION, "0"));
	CHECK_EQ(strcmp(read_text(OPTIMIZATION), "0\n"), 0);
	CHECK(!optimized_line());
	CHECK_EQ(strcmp(read_text(TARGET "call_plain"), "45\n"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "2\n"), 0);
	static const char *const refused[] = {"2", "-1", "x"};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		CHECK_EQ(write_text(OPTIMIZATION, refused[i]), -1);
		CHECK_EQ(errno, EINVAL);
	}
	CHECK(!optimized_line());

	CHECK_OK(write_text(OPTIMIZATION, "1"));
	CHECK_EQ(strcmp(read_text(OPTIMIZATION), "1\n"), 0);
	CHECK(optimized_line());
	CHECK_EQ(strcmp(read_text(TARGET "call_plain"), "45\n"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "3\n"), 0);
	CHECK_OK(write_text(PROBER "release", "1"));
	CHECK(strstr(read_text(KPROBES "list"), "kmt_kprobe_target_plain") == NULL);
	CHECK_EQ(strcmp(read_text(TARGET "call_plain"), "45\n"), 0);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);
	CHECK_OK(mount("debugfs", DEBUG, "debugfs", 0, NULL));

	/* The blacklist names the breakpoint path and the probe-event code a
	 * hit runs through. */
	const char *blacklist = read_text(KPROBES "blacklist");
	CHECK(strstr(blacklist, "\tdo_int3\n") != NULL);
	CHECK(strstr(blacklist, "\tkprobe_dispatcher\n") != NULL);
	CHECK(strstr(blacklist, "\tperf_trace_buf_prepare\n") != NULL);
	CHECK(strncmp(blacklist, "0x", 2) == 0);

	CHECK_EQ(load("kmt_kprobe"), 0);
	/* The module is not there yet: its symbol is unknown. */
	CHECK_EQ(write_text(PROBER "probe", "kmt_kprobe_target_fn"), -1);
	CHECK_EQ(errno, ENOENT);
	/* Nor may a probe go on the probe code itself. */
	CHECK_EQ(write_text(PROBER "probe", "kprobe_int3_handler"), -1);
	CHECK_EQ(errno, EINVAL);

	CHECK_EQ(load("kmt_kprobe_target"), 0);
	CHECK_EQ(strcmp(read_text(TARGET "call"), "42\n"), 0);
	CHECK_OK(write_text(PROBER "probe", "kmt_kprobe_target_fn"));
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "0\n"), 0);
	CHECK_EQ(strcmp(read_text(TARGET "call"), "42\n"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "1\n"), 0);
	char line[256];
	CHECK(list_line("kmt_kprobe_target_fn", line, sizeof(line)) != NULL);
	CHECK(strstr(line, "  k  kmt_kprobe_target_fn+0x0  kmt_kprobe_target ") != NULL);
	CHECK(strstr(line, "[GONE]") == NULL);
	/* The function's first byte is the tracer's call: the probe rides it. */
	CHECK(strstr(line, "[FTRACE]") != NULL);

	check_enabled_switch();
	check_second_probe();

	/* The probed code goes: the probe stays registered, gone. */
	CHECK_EQ(unload("kmt_kprobe_target"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "gone"), "1\n"), 0);
	CHECK(list_line("kmt_kprobe_target_fn", line, sizeof(line)) != NULL ||
	      strstr(read_text(KPROBES "list"), "[GONE]") != NULL);
	CHECK(strstr(read_text(KPROBES "list"), "[GONE]") != NULL);
	CHECK_OK(write_text(PROBER "release", "1"));
	CHECK(strstr(read_text(KPROBES "list"), "[GONE]") == NULL);

	/* Loaded again, the module can be probed again. */
	CHECK_EQ(load("kmt_kprobe_target"), 0);
	CHECK_OK(write_text(PROBER "probe", "kmt_kprobe_target_fn"));
	CHECK_EQ(strcmp(read_text(TARGET "call"), "42\n"), 0);
	CHECK_EQ(strcmp(read_text(PROBER "hits"), "1\n"), 0);
	CHECK_OK(write_text(PROBER "release", "1"));
	check_optimized();
	CHECK_EQ(unload("kmt_kprobe_target"), 0);
	CHECK_EQ(unload("kmt_kprobe"), 0);
	CHECK(strstr(read_text(KPROBES "list"), "kmt_kprobe") == NULL);

	CHECK_OK(umount(DEBUG));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
