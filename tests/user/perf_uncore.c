/*
 * The shared-unit PMUs as programs see them: the format, events and
 * cpumask files of the uncore and AMD unit PMUs that this boot has, the
 * errors of events they refuse (sampling, exclusion, task-bound, a group
 * larger than the box), the PCI boxes of the servers and the client
 * memory controller, and the emulation-fault software event counting the
 * kernel's emulated vsyscall calls.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "perf_attr.h"
#include "test_mounts.h"

enum { TYPE_SOFTWARE = 1, SW_EMULATION_FAULTS = 8 };
#define F_DISABLED (1ULL << 0)
#define F_EXCLUDE_KERNEL (1ULL << 5)

#define DEVICES "/sys/bus/event_source/devices/"


static int exists(const char *pmu)
{
	char path[256];
	snprintf(path, sizeof(path), DEVICES "%s", pmu);
	return access(path, F_OK) == 0;
}

static int pmu_type(const char *pmu)
{
	char path[256], buf[32];
	snprintf(path, sizeof(path), DEVICES "%s/type", pmu);
	if (slurp(path, buf, sizeof(buf)) < 0)
		return -1;
	return atoi(buf);
}

struct file_case {
	const char *path; /* below the devices directory */
	const char *text;
};

static void check_files(const struct file_case *cases, int n)
{
	for (int i = 0; i < n; i++) {
		char path[256], buf[256];
		snprintf(path, sizeof(path), DEVICES "%s", cases[i].path);
		int ok = slurp(path, buf, sizeof(buf)) >= 0 && strcmp(buf, cases[i].text) == 0;
		if (!ok)
			printf("%s: read \"%s\", expected \"%s\"\n", cases[i].path, buf, cases[i].text);
		CHECK(ok);
	}
}

static struct attr unit_attr(int type, uint64_t config)
{
	return perf_attr_of((uint32_t)type, config);
}

/* The refusals every shared-unit PMU makes, and a counting event that it
 * takes on processor 0. */
static void check_refusals(const char *pmu, uint64_t config)
{
	int type = pmu_type(pmu);
	CHECK(type > 5);
	struct attr a = unit_attr(type, config);
	a.sample_period = 1000;
	CHECK_ERR(perf_open(&a, -1, 0, -1, 0), EINVAL);
	a = unit_attr(type, config);
	a.flags = F_EXCLUDE_KERNEL;
	CHECK_ERR(perf_open(&a, -1, 0, -1, 0), EINVAL);
	a = unit_attr(type, config);
	CHECK_ERR(perf_open(&a, 0, -1, -1, 0), EINVAL);
	int fd = (int)perf_open(&a, -1, 0, -1, 0);
	CHECK(fd >= 0);
	uint64_t count;
	CHECK(read(fd, &count, sizeof(count)) == sizeof(count));
	close(fd);
}

/* A group of the box's counters fits; one event more is refused (the
 * members count against the box unless they are off). */
static void check_group_limit(const char *pmu, int counters, uint64_t config)
{
	int type = pmu_type(pmu);
	struct attr a = unit_attr(type, config);
	int fds[16];
	int n = 0;
	fds[n] = (int)perf_open(&a, -1, 0, -1, 0);
	CHECK(fds[n] >= 0);
	for (n = 1; n < counters; n++) {
		fds[n] = (int)perf_open(&a, -1, 0, fds[0], 0);
		CHECK(fds[n] >= 0);
	}
	CHECK_ERR(perf_open(&a, -1, 0, fds[0], 0), EINVAL);
	while (n--)
		close(fds[n]);
}

/* The PCI boxes: their formats and aliases, refusals, and the R3QPI
 * box's three counters. */
static void test_server_pci_boxes(void)
{
	static const struct file_case files[] = {
		{"uncore_qpi_0/format/match_rds", "config1:48-51\n"},
		{"uncore_qpi_1/format/mask0", "config2:0-31\n"},
		{"uncore_qpi_0/format/event", "config:0-7,21\n"},
		{"uncore_qpi_0/events/drs_data", "event=0x102,umask=0x08"},
		{"uncore_imc_3/events/cas_count_write", "event=0x04,umask=0x0c"},
		{"uncore_ha/format/thresh", "config:24-31\n"},
		{"uncore_r3qpi_1/cpumask", "0\n"},
	};
	check_files(files, sizeof(files) / sizeof(files[0]));
	check_refusals("uncore_ha", 0x01);
	check_refusals("uncore_qpi_0", 0x38);
	check_group_limit("uncore_r3qpi_0", 3, 0x01);
}

/* The client memory controller: its aliases with scale and unit, its
 * refusals, the two counters together, and any other config refused. */
static void test_client_imc(void)
{
	static const struct file_case files[] = {
		{"uncore_imc/format/event", "config:0-7\n"},
		{"uncore_imc/events/data_reads", "event=0x01"},
		{"uncore_imc/events/data_reads.scale", "6.103515625e-5"},
		{"uncore_imc/events/data_writes.unit", "MiB"},
		{"uncore_imc/cpumask", "0\n"},
	};
	check_files(files, sizeof(files) / sizeof(files[0]));
	check_refusals("uncore_imc", 0x01);
	int type = pmu_type("uncore_imc");
	struct attr a = unit_attr(type, 0x03);
	CHECK_ERR(perf_open(&a, -1, 0, -1, 0), EINVAL);
	a = unit_attr(type, 0x01);
	int reads = (int)perf_open(&a, -1, 0, -1, 0);
	a = unit_attr(type, 0x02);
	int writes = (int)perf_open(&a, -1, 0, -1, 0);
	CHECK(reads >= 0 && writes >= 0);
	uint64_t count;
	CHECK(read(reads, &count, sizeof(count)) == sizeof(count));
	CHECK(read(writes, &count, sizeof(count)) == sizeof(count));
	close(writes);
	close(reads);
}

static void test_sandy_bridge_ep(void)
{
	static const struct file_case files[] = {
		{"uncore_cbox_0/format/event", "config:0-7\n"},
		{"uncore_cbox_0/format/filter_nid", "config1:10-17\n"},
		{"uncore_cbox_0/format/filter_opc", "config1:23-31\n"},
		{"uncore_ubox/format/thresh", "config:24-28\n"},
		{"uncore_pcu/format/event", "config:0-7,21\n"},
		{"uncore_pcu/format/filter_band3", "config1:24-31\n"},
		{"uncore_cbox_0/cpumask", "0\n"},
		{"uncore_pcu/cpumask", "0\n"},
	};
	check_files(files, sizeof(files) / sizeof(files[0]));
	check_refusals("uncore_cbox_0", 0x01);
	check_group_limit("uncore_cbox_0", 4, 0x00);
	if (exists("uncore_qpi_0"))
		test_server_pci_boxes();
}

static void test_nehalem_ex(void)
{
	static const struct file_case files[] = {
		{"uncore_mbox_0/events/bbox_cmds_read", "inc_sel=0xd,fvc=0x2800"},
		{"uncore_mbox_1/format/pld", "config1:32-63\n"},
		{"uncore_rbox_0/events/qpi1_filt_send", "event=0x6,iperf_cfg=0x80000000"},
		{"uncore_rbox_0/format/qlx_cfg", "config1:0-15\n"},
		{"uncore_bbox_0/format/counter", "config:6-7\n"},
		{"uncore_wbox/events/clockticks", "event=0xff,umask=0"},
		{"uncore_ubox/format/edge", "config:18\n"},
		{"uncore_wbox/cpumask", "0\n"},
	};
	check_files(files, sizeof(files) / sizeof(files[0]));
	check_refusals("uncore_wbox", 0x01);
	/* Four general counters; the fixed one takes only its own event. */
	check_group_limit("uncore_wbox", 4, 0x01);
}

static void test_amd_units(void)
{
	static const struct file_case files[] = {
		{"amd_nb/format/event", "config:0-7,32-35\n"},
		{"amd_l2/format/umask", "config:8-15\n"},
		{"amd_nb/cpumask", "0\n"},
		{"amd_iommu/format/devid_mask", "config1:0-15\n"},
		{"amd_iommu/events/mem_dte_hit", "csource=0x0a\n"},
		{"amd_iommu/cpumask", "0\n"},
	};
	check_files(files, sizeof(files) / sizeof(files[0]));
	check_refusals("amd_nb", 0xe0);
	check_refusals("amd_iommu", 0x05);
}

/* The legacy vsyscall page: calling it faults, and the kernel carries out
 * the call in the processor's place. */
typedef long (*vsyscall_time_fn)(long *);
#define VSYSCALL_TIME 0xffffffffff600400UL

static void test_emulation_faults(void)
{
	struct attr a = unit_attr(TYPE_SOFTWARE, SW_EMULATION_FAULTS);
	a.flags = F_DISABLED;
	int fd = (int)perf_open(&a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	CHECK(ioctl(fd, IOC_ENABLE, 0) == 0);
	vsyscall_time_fn vtime = (vsyscall_time_fn)VSYSCALL_TIME;
	long t = 0;
	long r = vtime(&t);
	CHECK(r > 0 && r == t);
	vtime(NULL);
	CHECK(ioctl(fd, IOC_DISABLE, 0) == 0);
	uint64_t count = 0;
	CHECK(read(fd, &count, sizeof(count)) == sizeof(count));
	CHECK_EQ(count, 2);
	close(fd);
}

int main(void)
{
	test_mount_unless("/sys/bus", "/sys", 0555, "sysfs");
	test_emulation_faults();
	if (exists("uncore_pcu"))
		test_sandy_bridge_ep();
	else if (exists("uncore_mbox_0"))
		test_nehalem_ex();
	else if (exists("amd_nb"))
		test_amd_units();
	else if (exists("uncore_imc"))
		test_client_imc();
	else
		CHECK(!exists("uncore") && !exists("uncore_cbox_0") && !exists("amd_iommu"));
	CHECK(test_unmount_all() == 0);
	return check_result();
}
