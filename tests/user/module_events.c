/* The module loader's trace events and the vsyscall emulation event, read
 * back from trace_pipe: a test module loaded, a second one taking a
 * reference on the first and dropping it when removed, both freed; a
 * module asked of user space by a mount of an unknown type; an emulated
 * vsyscall with its entry number. Waits for lines, never for time. */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include "boot_line.h"
#include "check.h"
#include "test_modules.h"
#include "test_mounts.h"
#include "trace_files.h"

#define MNT "/tmp/module-events-mnt"

typedef long (*vsys_time)(long *);

int main(void)
{
	mount_tracing();

	static const struct event_format formats[] = {
		{"module/module_load", "\tfield:unsigned int taints;\toffset:8;\tsize:4;\tsigned:0;\n"
				       "\tfield:__data_loc char[] name;\toffset:12;\tsize:4;\tsigned:1;\n"},
		{"module/module_get", "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n"
				      "\tfield:int refcnt;\toffset:16;\tsize:4;\tsigned:1;\n"
				      "\tfield:__data_loc char[] name;\toffset:20;\tsize:4;\tsigned:1;\n"},
		{"module/module_get", "print fmt: \"%s call_site=%pf refcnt=%d\""},
		{"module/module_request", "\tfield:bool wait;\toffset:16;\tsize:1;\tsigned:0;\n"},
		{"vsyscall/emulate_vsyscall", "\tfield:int nr;\toffset:8;\tsize:4;\tsigned:1;\n"},
	};
	expect_formats(NULL, formats, sizeof(formats) / sizeof(formats[0]));

	CHECK_EQ(write_file(T "events/module/enable", "1"), 0);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);

	/* The base module, then its user: resolving the user's import takes a
	 * reference on the base, and removing the user drops it. */
	CHECK_EQ(load("kmt_base"), 0);
	CHECK(pipe_until(fd, "module_load: kmt_base"));
	CHECK_EQ(load("kmt_user"), 0);
	CHECK(pipe_until(fd, "module_get: kmt_base call_site="));
	CHECK(pipe_until(fd, "module_load: kmt_user"));
	CHECK_OK(unload("kmt_user"));
	CHECK(pipe_until(fd, "module_free: kmt_user"));
	CHECK(pipe_until(fd, "module_put: kmt_base call_site="));
	CHECK_OK(unload("kmt_base"));
	CHECK(pipe_until(fd, "module_free: kmt_base"));

	mkdir(MNT, 0755);
	CHECK_ERR(mount("none", MNT, "kmodevents", 0, NULL), ENODEV);
	CHECK(pipe_until(fd, "module_request: fs-kmodevents wait=1 call_site="));
	CHECK_EQ(write_file(T "events/module/enable", "0"), 0);

	if (!booted_with("vsyscall=none")) {
		CHECK_EQ(write_file(T "events/vsyscall/enable", "1"), 0);
		long t = 0;
		CHECK_EQ(((vsys_time)0xffffffffff600400UL)(&t), t);
		CHECK(pipe_until(fd, "emulate_vsyscall: nr = 1"));
		CHECK_EQ(write_file(T "events/vsyscall/enable", "0"), 0);
	}
	close(fd);
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
