/* Hotplug slots as user space sees them: the hotplug core's and the native
 * PCIe driver's parameters under /sys/module, and on q35 booted with
 * "pcie_ports=native" and two root ports (slot 1 holding a card, slot 2
 * empty) each slot's files under /sys/bus/pci/slots: which exist and with
 * what modes, what they read, the attention indicator set through them,
 * values refused, a write refused to an unprivileged user, and the card
 * of slot 1 switched off through "power" and gone from the bus. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define SLOTS "/sys/bus/pci/slots"
#define CARD "/sys/bus/pci/devices/0000:01:00.0"

static void parameter(const char *path, unsigned int mode, const char *text)
{
	struct stat st;
	char buf[64];
	CHECK_OK(stat(path, &st));
	CHECK_EQ(st.st_mode & 0777, mode);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	if (strcmp(buf, text) != 0)
		fprintf(stderr, "%s reads '%s'\n", path, buf);
	CHECK(strcmp(buf, text) == 0);
}

static void parameters(void)
{
	parameter("/sys/module/pci_hotplug/parameters/debug", 0644, "N\n");
	parameter("/sys/module/pciehp/parameters/pciehp_debug", 0644, "N\n");
	parameter("/sys/module/pciehp/parameters/pciehp_poll_mode", 0644, "N\n");
	parameter("/sys/module/pciehp/parameters/pciehp_poll_time", 0644, "0\n");
	parameter("/sys/module/pciehp/parameters/pciehp_force", 0644, "N\n");
	parameter("/sys/module/pciehp/parameters/pciehp_detect_mode", 0444, "(null)\n");
}

static int reads(const char *slot, const char *file, const char *want)
{
	char path[128], buf[64];
	snprintf(path, sizeof(path), SLOTS "/%s/%s", slot, file);
	if (slurp(path, buf, sizeof(buf)) <= 0)
		return 0;
	if (strcmp(buf, want) != 0) {
		fprintf(stderr, "%s reads '%s', not '%s'\n", path, buf, want);
		return 0;
	}
	return 1;
}

static int write_error(const char *slot, const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), SLOTS "/%s/%s", slot, file);
	return write_text_error(path, text);
}

static void file_modes(const char *slot)
{
	static const struct {
		const char *name;
		int mode; /* -1: absent */
	} files[] = {
		{"address", 0444}, {"power", 0644}, {"attention", 0644}, {"adapter", 0444},
		/* QEMU's slot has no MRL sensor, and the driver no test. */
		{"latch", -1},	   {"test", -1},
	};
	for (unsigned int i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[128];
		struct stat st;
		snprintf(path, sizeof(path), SLOTS "/%s/%s", slot, files[i].name);
		if (files[i].mode < 0) {
			CHECK_ERR(stat(path, &st), ENOENT);
			continue;
		}
		CHECK_OK(stat(path, &st));
		CHECK_EQ(st.st_mode & 0777, (unsigned int)files[i].mode);
	}
}

static void attention_indicator(void)
{
	CHECK(reads("1", "attention", "0\n"));
	CHECK_EQ(write_error("1", "attention", "1"), 0);
	CHECK(reads("1", "attention", "1\n"));
	/* Only the low eight bits count: 258 is 2, blinking. */
	CHECK_EQ(write_error("1", "attention", "258\n"), 0);
	CHECK(reads("1", "attention", "2\n"));
	/* No such state: accepted, nothing changes. */
	CHECK_EQ(write_error("1", "attention", "3"), 0);
	CHECK(reads("1", "attention", "2\n"));
	CHECK_EQ(write_error("1", "attention", "0"), 0);
	CHECK(reads("1", "attention", "0\n"));
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) != 0 || setuid(65534) != 0)
			_exit(2);
		_exit(write_error("1", "attention", "1") == EACCES ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	CHECK(reads("1", "attention", "0\n"));
}

static void power(void)
{
	struct stat st;
	CHECK(reads("1", "power", "1\n"));
	CHECK(reads("1", "adapter", "1\n"));
	CHECK(reads("2", "power", "0\n"));
	CHECK(reads("2", "adapter", "0\n"));
	/* Neither off nor on. */
	CHECK_EQ(write_error("1", "power", "2"), EINVAL);
	CHECK(reads("1", "power", "1\n"));
	/* An empty slot cannot be switched on. */
	CHECK_EQ(write_error("2", "power", "1"), ENODEV);
	CHECK(reads("2", "power", "0\n"));
	/* A powered slot is already on. */
	CHECK_EQ(write_error("1", "power", "1"), EINVAL);
	/* 256 is 0 in the low eight bits: off, the card's function gone. */
	CHECK_OK(stat(CARD, &st));
	CHECK_EQ(write_error("1", "power", "256"), 0);
	CHECK(reads("1", "power", "0\n"));
	CHECK_ERR(stat(CARD, &st), ENOENT);
	/* Off already. */
	CHECK_EQ(write_error("1", "power", "0"), EINVAL);
}

int main(void)
{
	test_mount_unless("/sys/module", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	parameters();
	struct stat st;
	if (stat(SLOTS "/1/power", &st) == 0 && stat(SLOTS "/2/power", &st) == 0) {
		CHECK(reads("1", "address", "0000:01:00\n"));
		CHECK(reads("2", "address", "0000:02:00\n"));
		file_modes("1");
		file_modes("2");
		attention_indicator();
		power();
	} else {
		/* No hotplug slots on this machine: the slots directory is
		 * still there, empty of hotplug files. */
		CHECK_OK(stat(SLOTS, &st));
	}
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
