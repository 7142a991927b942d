/* Kernel probe events through the tracing files: the open probe with its
 * path as a string, a return probe with its result, the definitions and
 * their hit counts listed, deletion and truncation refused while in use,
 * a probe on a module's function defined before the module loads and
 * armed across its unloading and loading, the event counted by a perf
 * event with a filter, and the errors of bad definitions. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "perf_attr.h"
#include "test_modules.h"
#include "test_mounts.h"
#include "trace_files.h"

#define KE T "kprobe_events"
#define KP T "kprobe_profile"
#define EV T "events/kprobes/"

static char big[1 << 20];

/* The trace's line holding both texts, or NULL. */
static const char *trace_line(const char *a, const char *b) { return line_holding(T "trace", big, sizeof(big), a, b); }

#define INST T "instances/kprobe_events_inst/"

/* A line of the instance's trace holding the text, or NULL. */
static const char *instance_line(const char *text)
{
	static char buf[1 << 16];
	CHECK(read_file(INST "trace", buf, sizeof(buf)) >= 0);
	return strstr(buf, text);
}

/* The hit count of an event in kprobe_profile, or -1. */
static long profile_hits(const char *event) { return probe_profile_hits(KP, 0, event); }

static void open_probe(void)
{
	expect_content(KE, "");
	CHECK_EQ(write_file(KE, "p:myopen do_sys_open dfd=%di name=+0(%si):string\n"), 0);
	expect_content(KE, "p:kprobes/myopen do_sys_open dfd=%di name=+0(%si):string\n");
	static char fmt[4096];
	CHECK(read_file(EV "myopen/format", fmt, sizeof(fmt)) > 0);
	CHECK(strstr(fmt, "name: myopen\n") != NULL);
	CHECK(strstr(fmt, "\tfield:unsigned long __probe_ip;\toffset:8;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(fmt, "\tfield:u64 dfd;\toffset:16;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(fmt, "\tfield:__data_loc char[] name;\toffset:24;\tsize:4;\tsigned:1;\n") != NULL);
	CHECK(strstr(fmt, "print fmt: \"(%lx) dfd=0x%Lx name=\\\"%s\\\"\", REC->__probe_ip, REC->dfd, "
			  "__get_str(name)\n") != NULL);
	CHECK_EQ(profile_hits("myopen"), 0);

	clear_trace();
	CHECK_EQ(write_file(EV "myopen/enable", "1"), 0);
	CHECK_ERR(open("/kprobe_events/known/path", O_RDONLY), ENOENT);
	const char *line = trace_line("myopen: (do_sys_open+0x0/0x", "name=\"/kprobe_events/known/path\"");
	if (!line)
		printf("trace: %s\n", big);
	CHECK(line != NULL);
	CHECK(profile_hits("myopen") >= 1);

	/* Enabled in a second instance too, the probe records into both;
	 * disabled in one, it goes on recording into the other. */
	CHECK_EQ(mkdir(INST, 0755), 0);
	CHECK_EQ(write_file(INST "events/kprobes/myopen/enable", "1"), 0);
	CHECK_ERR(open("/kprobe_events/both", O_RDONLY), ENOENT);
	CHECK(trace_line("myopen: ", "name=\"/kprobe_events/both\"") != NULL);
	CHECK(instance_line("name=\"/kprobe_events/both\"") != NULL);
	CHECK_EQ(write_file(EV "myopen/enable", "0"), 0);
	CHECK_ERR(open("/kprobe_events/instance", O_RDONLY), ENOENT);
	CHECK(instance_line("name=\"/kprobe_events/instance\"") != NULL);
	CHECK(trace_line("myopen: ", "name=\"/kprobe_events/instance\"") == NULL);
	/* Enabled in the instance only, it is in use all the same. */
	CHECK_EQ(write_file(KE, "-:myopen\n"), EBUSY);
	CHECK_EQ(write_file(INST "events/kprobes/myopen/enable", "0"), 0);
	CHECK_EQ(rmdir(INST), 0);
	CHECK_EQ(write_file(EV "myopen/enable", "1"), 0);

	/* In use: neither deleted nor truncated away. */
	CHECK_EQ(write_file(KE, "-:myopen\n"), EBUSY);
	CHECK_EQ(write_flags(KE, "", O_TRUNC), EBUSY);
	expect_content(KE, "p:kprobes/myopen do_sys_open dfd=%di name=+0(%si):string\n");
	CHECK_EQ(write_file(EV "myopen/enable", "0"), 0);
}

static void return_probe(void)
{
	/* Added after the first with O_APPEND, as a shell's >> does. */
	CHECK_EQ(write_flags(KE, "r:myret do_sys_open ret=$retval:s32\n", O_APPEND), 0);
	expect_content(KE, "p:kprobes/myopen do_sys_open dfd=%di name=+0(%si):string\n"
			   "r:kprobes/myret do_sys_open ret=$retval:s32\n");
	/* Only this process's opens: a filter on the event. */
	char filter[64];
	snprintf(filter, sizeof(filter), "common_pid == %d", getpid());
	CHECK_EQ(write_file(EV "myret/filter", filter), 0);
	clear_trace();
	CHECK_EQ(write_file(EV "myret/enable", "1"), 0);
	CHECK_ERR(open("/kprobe_events/missing", O_RDONLY), ENOENT);
	int fd = open("/", O_RDONLY);
	CHECK(fd >= 0);
	char fdtext[32];
	snprintf(fdtext, sizeof(fdtext), " <- do_sys_open) ret=%d", fd);
	close(fd);
	CHECK(trace_line("myret: (", " <- do_sys_open) ret=-2") != NULL);
	CHECK(trace_line("myret: (", fdtext) != NULL);
	CHECK_EQ(write_file(EV "myret/enable", "0"), 0);

	/* Nothing in use: truncation deletes every probe. */
	expect_probes_truncated(KE, KP, EV "myopen/enable");
	/* Their records went with them: a later event may take their type. */
	CHECK(trace_line("myret: (", NULL) == NULL);
}

/* A tracepoint perf event on the probe event counts this process's hits
 * that pass its filter. */
static void perf_counting(void)
{
	CHECK_EQ(write_file(KE, "p:myperf do_sys_open name=+0(%si):string\n"), 0);
	struct attr a = perf_attr_of(TYPE_TRACEPOINT, event_id(EV "myperf/id"));
	int fd = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	CHECK(ioctl(fd, IOC_SET_FILTER, "name ~ \"/kprobe_events/perf*\"") == 0);
	/* Used by perf: not deleted. */
	CHECK_EQ(write_file(KE, "-:myperf\n"), EBUSY);
	for (int i = 0; i < 3; i++)
		CHECK_ERR(open("/kprobe_events/perf/counted", O_RDONLY), ENOENT);
	CHECK_ERR(open("/kprobe_events/other", O_RDONLY), ENOENT);
	uint64_t count = 0;
	CHECK(read(fd, &count, sizeof(count)) == sizeof(count));
	CHECK_EQ(count, 3);
	close(fd);
	CHECK_EQ(write_file(KE, "-:myperf\n"), 0);
}

#define TARGET "/sys/module/kmt_kprobe_target/parameters/"

/* A probe on a module's function, defined before the module is there,
 * armed when it loads, gone with it and armed again at the next load. */
static void module_probe(void)
{
	CHECK_EQ(write_file(KE, "p:kmtprobe kmt_kprobe_target:kmt_kprobe_target_fn a=%di\n"), 0);
	expect_content(KE, "p:kprobes/kmtprobe kmt_kprobe_target:kmt_kprobe_target_fn a=%di\n");
	CHECK_EQ(write_file(EV "kmtprobe/enable", "1"), 0);
	for (int round = 0; round < 2; round++) {
		CHECK_EQ(load("kmt_kprobe_target"), 0);
		clear_trace();
		long before = profile_hits("kmtprobe");
		expect_content(TARGET "call", "42\n");
		CHECK(trace_line("kmtprobe: (kmt_kprobe_target_fn+0x0/0x", ") a=0x1f") != NULL);
		CHECK_EQ(profile_hits("kmtprobe"), before + 1);
		CHECK_EQ(unload("kmt_kprobe_target"), 0);
	}
	/* Still enabled with its module gone: not deleted. */
	CHECK_EQ(write_file(KE, "-:kmtprobe\n"), EBUSY);
	CHECK_EQ(write_file(EV "kmtprobe/enable", "0"), 0);
	CHECK_EQ(write_file(KE, "-:kmtprobe\n"), 0);
	expect_content(KE, "");
}

static void bad_definitions(void)
{
	static const struct refused_definition bad[] = {
		{"q:bad do_sys_open\n", EINVAL},
		{"p:bad\n", EINVAL},
		{"p:/bad do_sys_open\n", EINVAL},
		{"-:bad\n", ENOENT},
		{"p:bad kprobe_events_no_such_symbol\n", ENOENT},
		{"r:bad do_sys_open+4\n", EINVAL},
		{"r:bad 0xffffffff81000000\n", EINVAL},
		{"p:bad do_sys_open+1\n", EINVAL},
		{"p:bad kprobe_int3_handler\n", EINVAL},
		{"p:bad do_sys_open a=%zz\n", EINVAL},
		{"p:bad do_sys_open a=+8(%di\n", EINVAL},
		{"p:bad do_sys_open a=@+0x10\n", EINVAL},
		{"p:bad do_sys_open a=$retval\n", EINVAL},
		{"p:bad do_sys_open a=%di:string\n", EINVAL},
		{"p:bad do_sys_open a=$stack2049\n", EINVAL},
		{"p:bad do_sys_open a=%di:b4@29/32\n", EINVAL},
		{"p:bad do_sys_open a=%di:b4@28/24\n", EINVAL},
		{"p:bad do_sys_open common_pid=%di\n", EINVAL},
		{"p:bad do_sys_open a=%di a=%si\n", EINVAL},
		{"p:bad do_sys_open a=+0000000000000000000000000000000000000000000000000000000000000(%di)\n",
		 ENOSPC},
	};
	expect_refused_definitions(KE, "do_sys_open", bad, sizeof(bad) / sizeof(bad[0]));

	/* The limits themselves are accepted. */
	expect_limits_accepted(KE, "do_sys_open", "a=$stack2048 b=%di:b4@28/32");
}

int main(void)
{
	mount_tracing();
	open_probe();
	return_probe();
	perf_counting();
	module_probe();
	bad_definitions();
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
