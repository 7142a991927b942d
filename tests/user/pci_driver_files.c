/* A PCI driver's "new_id" and "remove_id" files as user space writes
 * them, on the 8250 "serial" driver (always registered, bound to nothing
 * on this machine): short or unknown text and driver_data refused, an id
 * its table already serves refused, an id added and removed once, and
 * neither file writable by an unprivileged user. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"

#define DRIVER "/sys/bus/pci/drivers/serial"
#define NEW_ID DRIVER "/new_id"
#define REMOVE_ID DRIVER "/remove_id"

static void files_are_write_only_for_root(void)
{
	struct stat st;
	CHECK_OK(stat(NEW_ID, &st));
	CHECK_EQ(st.st_mode & 0777, 0200);
	CHECK_OK(stat(REMOVE_ID, &st));
	CHECK_EQ(st.st_mode & 0777, 0200);
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(65534) != 0)
			_exit(2);
		int bad = 0;
		errno = 0;
		if (put(NEW_ID, "fffe 7e59") != -1 || errno != EACCES)
			bad = 1;
		errno = 0;
		if (put(REMOVE_ID, "fffe 7e59") != -1 || errno != EACCES)
			bad = 1;
		_exit(bad);
	}
	CHECK_CHILD_OK(pid);
}

static void bad_text_is_refused(void)
{
	static const struct {
		const char *file, *text;
		int err;
	} cases[] = {
		{NEW_ID, "\n", EINVAL},
		{NEW_ID, "fffe\n", EINVAL},
		{NEW_ID, "fffe,7e59", EINVAL},
		{NEW_ID, "100000000 7e59", EINVAL},
		/* No row of the table carries this driver_data. */
		{NEW_ID, "fffe 7e59 0 0 0 0 ffffff", EINVAL},
		/* The table already serves this pair. */
		{NEW_ID, "1028 0012\n", EEXIST},
		{REMOVE_ID, "fffe", EINVAL},
		{REMOVE_ID, "fffe 7e59", ENODEV},
		{REMOVE_ID, "1028 0012", ENODEV},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		long n = put(cases[i].file, cases[i].text);
		if (n != -1 || errno != cases[i].err) {
			printf("pci_driver_files: \"%s\" to %s gave %ld errno %d, expected errno %d\n", cases[i].text,
			       cases[i].file, n, errno, cases[i].err);
			check_failures++;
		}
	}
}

static void an_added_id_is_removed_once(void)
{
	const char *id = "fffe 7e59\n";
	CHECK_EQ(put(NEW_ID, id), (long)strlen(id));
	/* Another subsystem id names no stored id. */
	CHECK_ERR(put(REMOVE_ID, "fffe 7e59 1af4 1100"), ENODEV);
	CHECK_EQ(put(REMOVE_ID, id), (long)strlen(id));
	CHECK_ERR(put(REMOVE_ID, id), ENODEV);
}

int main(void)
{
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	CHECK(mounted_sys || errno == EBUSY || errno == EEXIST);
	CHECK(access(DRIVER, F_OK) == 0);

	files_are_write_only_for_root();
	bad_text_is_refused();
	an_added_id_is_removed_once();

	if (mounted_sys)
		umount("/sys");
	return check_failures != 0;
}
