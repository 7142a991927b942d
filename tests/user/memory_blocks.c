/*
 * Memory-block devices as user space sees them: the block size at the
 * root, each block's index, state and device number, the "state" words
 * (unknown ones refused, online on an online block a no-op). In the boot
 * with memory_hotadd, a module plugged through QEMU's monitor (its answer
 * arrives on the second serial line) is added through debugfs
 * memory_hotplug/add, shows up as an offline block, and onlining it
 * through its "state" (as movable memory, then again after an offline
 * with plain `echo online`) grows the free memory; offlining takes it back.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include "boot_line.h"
#include "busybox_sh.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define MEMORY "/sys/devices/system/memory"
#define HOTPLUG_ADD "/sys/kernel/debug/memory_hotplug/add"
#define BLOCK_BYTES 0x8000000UL

static void line_is(const char *path, const char *want)
{
	char line[64];
	CHECK(slurp_line(path, line, sizeof(line)) >= 0);
	if (strcmp(line, want))
		printf("%s: '%s', expected '%s'\n", path, line, want);
	CHECK(!strcmp(line, want));
}

static void block_files(void)
{
	line_is(MEMORY "/block_size_bytes", "8000000");
	line_is(MEMORY "/memory0/phys_index", "00000000");
	line_is(MEMORY "/memory0/state", "online");
	line_is(MEMORY "/memory0/phys_device", "0");
	char line[16];
	CHECK(slurp_line(MEMORY "/memory0/removable", line, sizeof(line)) > 0);
	CHECK(!strcmp(line, "0") || !strcmp(line, "1"));
	/* The node links each of its blocks. */
	struct stat st;
	CHECK_OK(stat("/sys/devices/system/node/node0/memory0", &st));
	CHECK_OK(stat(MEMORY "/memory0/node0", &st));
}

static void state_words(void)
{
	static const char *const refused[] = {"bogus\n", "remove\n", "ONLINE\n", " online\n"};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK_ERR(put(MEMORY "/memory0/state", refused[i]), EINVAL);
	/* Already online: nothing changes. */
	CHECK_EQ(put(MEMORY "/memory0/state", "online\n"), 7);
	line_is(MEMORY "/memory0/state", "online");
	/* Write-only and read-only files. */
	CHECK_ERR(put(MEMORY "/block_size_bytes", "1"), EACCES);
	CHECK(open(MEMORY "/soft_offline_page", O_RDONLY) < 0);
}

static long mem_free_kb(void) { return file_field("/proc/meminfo", "MemFree"); }

/* The module's address and size from the monitor's answer on the second
 * serial line; 0 when none came. */
static int read_module(unsigned long long *addr, unsigned long long *size)
{
	int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	if (fd < 0)
		return 0;
	struct termios t;
	CHECK_OK(tcgetattr(fd, &t));
	cfmakeraw(&t);
	CHECK_OK(tcsetattr(fd, TCSANOW, &t));
	/* The runner waits for this line in the kernel's log before it plugs
	 * the module (the test's own output reaches the console later). */
	int kmsg = open("/dev/kmsg", O_WRONLY);
	CHECK(kmsg >= 0);
	if (kmsg >= 0) {
		static const char note[] = "memory_blocks: plug a module now\n";
		CHECK_EQ(write(kmsg, note, sizeof(note) - 1), (ssize_t)sizeof(note) - 1);
		close(kmsg);
	}
	static char text[4096];
	size_t len = 0;
	alarm(120);
	while (len < sizeof(text) - 1) {
		ssize_t n = read(fd, text + len, sizeof(text) - 1 - len);
		if (n <= 0)
			break;
		len += (size_t)n;
		text[len] = 0;
		if (strstr(text, "memdev:"))
			break;
	}
	alarm(0);
	close(fd);
	char *a = strstr(text, "addr: ");
	char *s = strstr(text, "size: ");
	if (!a || !s) {
		printf("no module in the monitor's answer: '%s'\n", text);
		return 0;
	}
	*addr = strtoull(a + 6, NULL, 0);
	*size = strtoull(s + 6, NULL, 0);
	return 1;
}

/* The number of the /sys/firmware/memmap entry of [start, start+size)
 * and type, or -1. */
static int firmware_map_entry(unsigned long long start, unsigned long long size, const char *type)
{
	for (int n = 0; n < 64; n++) {
		char path[64], text[64];
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/start", n);
		if (slurp_line(path, text, sizeof(text)) < 0)
			continue;
		if (strtoull(text, NULL, 0) != start)
			continue;
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/end", n);
		if (slurp_line(path, text, sizeof(text)) < 0 || strtoull(text, NULL, 0) != start + size - 1)
			continue;
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/type", n);
		if (slurp_line(path, text, sizeof(text)) < 0 || strcmp(text, type))
			continue;
		return n;
	}
	return -1;
}

/* The firmware's map as it came at boot, first entry from 0 (the text
 * form of its files), and the switches of memory hot-plug under
 * /sys/firmware/acpi/hotplug. */
static void firmware_files(void)
{
	char text[64];
	CHECK(slurp_line("/sys/firmware/memmap/0/start", text, sizeof(text)) >= 0 && !strcmp(text, "0x0"));
	CHECK(slurp_line("/sys/firmware/memmap/0/type", text, sizeof(text)) >= 0 && !strcmp(text, "System RAM"));
	CHECK(slurp_line("/sys/firmware/memmap/0/end", text, sizeof(text)) >= 0 && strtoull(text, NULL, 0) > 0);

	const char *enabled = "/sys/firmware/acpi/hotplug/memory/enabled";
	CHECK(slurp_line(enabled, text, sizeof(text)) >= 0 && !strcmp(text, "1"));
	CHECK_ERR(put(enabled, "2\n"), EINVAL);
	CHECK_ERR(put(enabled, "yes\n"), EINVAL);
	CHECK_EQ(write_text(enabled, "0\n"), 0);
	CHECK(slurp_line(enabled, text, sizeof(text)) >= 0 && !strcmp(text, "0"));
	CHECK_EQ(write_text(enabled, "1\n"), 0);
	CHECK(slurp_line("/sys/firmware/acpi/hotplug/force_remove", text, sizeof(text)) >= 0 && !strcmp(text, "0"));
	CHECK_ERR(put("/sys/firmware/acpi/hotplug/force_remove", "maybe\n"), EINVAL);
}

static void hot_added_module_comes_online(void)
{
	unsigned long long addr = 0, size = 0;
	CHECK(read_module(&addr, &size));
	if (!size)
		return;
	char text[96];
	/* Bad requests first: half a section, and a node that cannot be. */
	snprintf(text, sizeof(text), "%#llx %#llx 0", addr, size / 2);
	CHECK_ERR(put(HOTPLUG_ADD, text), EINVAL);
	snprintf(text, sizeof(text), "%#llx %#llx 99", addr, size);
	CHECK_ERR(put(HOTPLUG_ADD, text), EINVAL);
	CHECK_ERR(put(HOTPLUG_ADD, "one two three"), EINVAL);

	snprintf(text, sizeof(text), "%#llx %#llx 0", addr, size);
	/* QEMU announces the module to the firmware's memory device, whose
	 * driver may have added it first: then it is known already. */
	long added = put(HOTPLUG_ADD, text);
	CHECK(added == (long)strlen(text) || (added < 0 && errno == EEXIST));
	/* Already known: its resource is taken. */
	CHECK_ERR(put(HOTPLUG_ADD, text), EEXIST);
	/* The firmware memory map shows the module, once. */
	CHECK(firmware_map_entry(addr, size, "System RAM") >= 0);

	char block[128];
	snprintf(block, sizeof(block), MEMORY "/memory%llu", addr / BLOCK_BYTES);
	char path[160];
	snprintf(path, sizeof(path), "%s/state", block);
	line_is(path, "offline");

	/* Onlined as movable memory, whose pages can be migrated away again. */
	long before = mem_free_kb();
	char cmd[256];
	snprintf(cmd, sizeof(cmd), "echo online_movable > %s", path);
	CHECK_EQ(sh(cmd), 0);
	line_is(path, "online");
	long after = mem_free_kb();
	printf("MemFree %ld kB -> %ld kB\n", before, after);
	CHECK(after > before + (long)(size / 1024) * 3 / 4);

	snprintf(cmd, sizeof(cmd), "echo offline > %s", path);
	CHECK_EQ(sh(cmd), 0);
	line_is(path, "offline");
	long offline = mem_free_kb();
	CHECK(offline < after - (long)(size / 1024) / 2);

	/* Plain "online" keeps the zone it now spans. */
	snprintf(cmd, sizeof(cmd), "echo online > %s", path);
	CHECK_EQ(sh(cmd), 0);
	line_is(path, "online");
	CHECK(mem_free_kb() > offline + (long)(size / 1024) * 3 / 4);
}

int main(void)
{
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	block_files();
	state_words();
	firmware_files();
	if (booted_with("memory_hotadd")) {
		test_mount_unless("/sys/kernel/debug/memory_hotplug", "/sys/kernel/debug", 0700, "debugfs");
		hot_added_module_comes_online();
	} else {
		printf("modules are plugged only in the boot with memory_hotadd\n");
	}
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
