// Stand-ins for the trees, counters and RCU tests: the scheduler's
// preemption point, and the bounds of the locking functions' text.
extern "C" {
__attribute__((weak)) int _cond_resched(void)
{
	return 0;
}
__attribute__((weak)) char __lock_text_start[1], __lock_text_end[1];
}

// Nothing here copies from user memory; the number parsers linked in with
// the formatting code refer to it.
extern "C" __attribute__((weak)) unsigned long _copy_from_user(void *, const void *, unsigned long n)
{
	return n;
}

// The tag allocator's waits: the tests never sleep, and nobody waits to be
// woken.
struct wait_queue_head_t;
struct wait_queue_t;
extern "C" {
__attribute__((weak)) void __wake_up_locked(wait_queue_head_t *, unsigned int, int) {}
__attribute__((weak)) int default_wake_function(wait_queue_t *, unsigned, int, void *)
{
	return 0;
}
__attribute__((weak)) void schedule(void)
{
	__builtin_trap();
}
}

// The host's one pretend processor is possible and online from the start,
// as the boot processor is in the kernel (in the programs that link the
// processor maps).
extern "C" {
__attribute__((weak)) void set_cpu_possible(unsigned int cpu, bool possible);
__attribute__((weak)) void set_cpu_online(unsigned int cpu, bool online);
}
namespace {
struct BootProcessor {
	BootProcessor()
	{
		if (set_cpu_possible && set_cpu_online) {
			set_cpu_possible(0, true);
			set_cpu_online(0, true);
		}
	}
} boot_processor;
} // namespace

// Kernel messages and the texts of warnings are kept for the tests to read;
// a warning is still reported on stderr, and the test goes on, as the
// kernel would.
#include <cstdarg>
#include <cstdio>

#include "trees_support.h"

namespace trees_host {
std::string messages;
void reset_messages()
{
	messages.clear();
}
} // namespace trees_host

namespace {
void capture(const char *fmt, va_list ap)
{
	char buf[512];
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	trees_host::messages += buf;
}
} // namespace

extern "C" {
int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	capture(fmt, ap);
	va_end(ap);
	return 0;
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	std::fprintf(stderr, "kernel warning in host test at %s:%d\n", file, line);
	va_list ap;
	va_start(ap, fmt);
	capture(fmt, ap);
	va_end(ap);
}
}
