/* The PCI Express port services as user space sees them: the ASPM policy
 * parameter under /sys/module (its text, a refused name, a name with a
 * trailing newline, a write refused to an unprivileged user), the AER
 * driver's parameters that are set at boot only and so have no file, and
 * the port service bus: its drivers, and on a machine with root ports
 * (booted with "pcie_ports=native") each port's service devices, named
 * after the port and the service. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define POLICY "/sys/module/pcie_aspm/parameters/policy"
#define SERVICES "/sys/bus/pci_express/devices"

static void policy_parameter(void)
{
	char buf[256];
	struct stat st;
	CHECK_OK(stat(POLICY, &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK(slurp(POLICY, buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "[default] performance powersave \n") == 0);
	/* A host bridge whose firmware answers no "_OSC" takes ASPM away (the
	 * pc machine): then every change is refused and the default stays. */
	if (write_text_error(POLICY, "default") == EPERM) {
		CHECK_EQ(write_text_error(POLICY, "powersave\n"), EPERM);
		CHECK(slurp(POLICY, buf, sizeof(buf)) > 0);
		CHECK(strcmp(buf, "[default] performance powersave \n") == 0);
		return;
	}
	/* A name is matched over its own length: "power" is none. */
	CHECK_EQ(write_text_error(POLICY, "power"), EINVAL);
	CHECK_EQ(write_text_error(POLICY, "powersave\n"), 0);
	CHECK(slurp(POLICY, buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "default performance [powersave] \n") == 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(2);
		_exit(write_text_error(POLICY, "performance") == EACCES ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	CHECK_EQ(write_text_error(POLICY, "default"), 0);
	CHECK(slurp(POLICY, buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "[default] performance powersave \n") == 0);
}

static void aer_parameters_have_no_files(void)
{
	struct stat st;
	CHECK_ERR(stat("/sys/module/aerdriver/parameters/forceload", &st), ENOENT);
	CHECK_ERR(stat("/sys/module/aerdriver/parameters/nosourceid", &st), ENOENT);
}

/* Every service device is "<port>:pcieXY": X the port type counted from
 * the root port, Y one service bit; its driver, if bound, is the one of
 * that service. Returns how many there are. */
static int service_devices(void)
{
	DIR *dir = opendir(SERVICES);
	CHECK(dir != NULL);
	if (!dir)
		return 0;
	int n = 0;
	struct dirent *d;
	while ((d = readdir(dir))) {
		if (d->d_name[0] == '.')
			continue;
		n++;
		unsigned int domain, bus, slot, fn, id;
		CHECK_EQ(sscanf(d->d_name, "%4x:%2x:%2x.%1x:pcie%2x", &domain, &bus, &slot, &fn, &id), 5);
		const unsigned int type = id >> 4, service = id & 0xf;
		CHECK(type <= 2);
		CHECK(service == 1 || service == 2 || service == 4 || service == 8);
		char path[300], target[300];
		snprintf(path, sizeof(path), SERVICES "/%s/driver", d->d_name);
		ssize_t len = readlink(path, target, sizeof(target) - 1);
		if (len < 0)
			continue;
		target[len] = 0;
		const char *name = strrchr(target, '/');
		name = name ? name + 1 : target;
		if (service == 1)
			CHECK(strcmp(name, "pcie_pme") == 0);
		else if (service == 2)
			CHECK(strcmp(name, "aer") == 0);
		/* The PME and AER drivers serve root ports only. */
		if (service == 1 || service == 2)
			CHECK_EQ(type, 0);
	}
	closedir(dir);
	return n;
}

int main(void)
{
	test_mount_unless("/sys/module", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	policy_parameter();
	aer_parameters_have_no_files();
	struct stat st;
	CHECK_OK(stat("/sys/bus/pci_express/drivers/pcie_pme", &st));
	const int n = service_devices();
	/* Booted to take the services on a machine with root ports: the
	 * ports carry service devices. */
	char cmdline[1024];
	if (slurp("/proc/cmdline", cmdline, sizeof(cmdline)) > 0 && strstr(cmdline, "pcie_ports=native"))
		CHECK(n > 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
