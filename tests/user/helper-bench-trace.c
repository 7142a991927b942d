/* Benchmark, run as /init (rdinit=/tests/helper-bench-trace) under -icount:
 * the guest instructions (time-stamp counter ticks) that tracing adds to
 * what a program does: one trace_marker write against a write of the same
 * text to /dev/null, one getppid call with its sys_enter and sys_exit
 * events recorded against the call untraced, and one 4 KiB page read from
 * trace_pipe_raw; then the machine powers off. The per-event costs inside
 * the kernel (an enabled sched_switch, a disabled tracepoint) are the
 * in-kernel benchmark trace_bench.recorded_and_disabled_events. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "file_text.h"
#include "bench_tsc.h"

#define TRACING "/sys/kernel/debug/tracing"
#define ROUNDS 2000

/* The instructions of one write of text to fd, averaged over ROUNDS. */
static unsigned long long write_cost(int fd, const char *text)
{
	const size_t len = strlen(text);
	if (write(fd, text, len) != (ssize_t)len)
		return 0;
	unsigned long long start = rdtsc();
	for (int i = 0; i < ROUNDS; i++)
		if (write(fd, text, len) != (ssize_t)len)
			return 0;
	return (rdtsc() - start) / ROUNDS;
}

static void marker_write(void)
{
	int marker = open(TRACING "/trace_marker", O_WRONLY);
	int null = open("/dev/null", O_WRONLY);
	if (marker < 0 || null < 0) {
		printf("bench: trace_marker write: not measured (no marker or /dev/null)\n");
		return;
	}
	const char *text = "bench marker text\n";
	unsigned long long traced = write_cost(marker, text);
	unsigned long long plain = write_cost(null, text);
	close(marker);
	close(null);
	if (!traced || !plain) {
		printf("bench: trace_marker write: not measured (a write failed)\n");
		return;
	}
	printf("bench: one trace_marker write of 18 bytes: %llu guest instructions (to /dev/null: %llu)\n", traced,
	       plain);
}

static unsigned long long getppid_cost(void)
{
	syscall(SYS_getppid);
	unsigned long long start = rdtsc();
	for (int i = 0; i < ROUNDS; i++)
		syscall(SYS_getppid);
	return (rdtsc() - start) / ROUNDS;
}

static int set_syscall_events(const char *value)
{
	if (write_text(TRACING "/events/syscalls/sys_enter_getppid/enable", value) < 0)
		return -1;
	return write_text(TRACING "/events/syscalls/sys_exit_getppid/enable", value) < 0 ? -1 : 0;
}

static void syscall_events(void)
{
	unsigned long long plain = getppid_cost();
	if (set_syscall_events("1\n") < 0) {
		printf("bench: sys_enter/sys_exit pair: not measured (events not enabled)\n");
		return;
	}
	unsigned long long traced = getppid_cost();
	set_syscall_events("0\n");
	printf("bench: one sys_enter/sys_exit pair recorded: %llu guest instructions (getppid %llu traced, %llu "
	       "untraced)\n",
	       traced > plain ? traced - plain : 0, traced, plain);
}

/* Fills the first processor's buffer with markers (this boot has one
 * processor) and reads its pages back through trace_pipe_raw. */
static void raw_page_reads(void)
{
	static char page[4096];
	int clear = open(TRACING "/trace", O_WRONLY | O_TRUNC);
	if (clear >= 0)
		close(clear);
	int marker = open(TRACING "/trace_marker", O_WRONLY);
	int raw = open(TRACING "/per_cpu/cpu0/trace_pipe_raw", O_RDONLY | O_NONBLOCK);
	if (marker < 0 || raw < 0) {
		printf("bench: trace_pipe_raw page read: not measured (no marker or raw pipe)\n");
		return;
	}
	for (int i = 0; i < 4 * ROUNDS; i++)
		if (write(marker, "a marker to fill the pages of the buffer\n", 41) != 41)
			break;
	close(marker);
	unsigned long pages = 0;
	unsigned long long start = rdtsc();
	for (;;) {
		ssize_t n = read(raw, page, sizeof(page));
		if (n <= 0)
			break;
		pages++;
	}
	unsigned long long end = rdtsc();
	close(raw);
	if (pages < 8) {
		printf("bench: trace_pipe_raw page read: not measured (%lu pages read)\n", pages);
		return;
	}
	printf("bench: one 4 KiB page read from trace_pipe_raw: %llu guest instructions (%lu pages)\n",
	       (end - start) / pages, pages);
}

int main(void)
{
	mkdir("/sys", 0755);
	mkdir("/proc", 0555);
	mkdir("/dev", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("proc", "/proc", "proc", 0, NULL);
	mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
	mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);
	marker_write();
	syscall_events();
	raw_page_reads();
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
