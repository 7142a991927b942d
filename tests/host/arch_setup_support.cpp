// Captures printk output of the code under test; stands in for the stack
// dump the kernel would print.
#include "arch_setup_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
std::mutex log_mutex;
}

std::string &captured_log()
{
	static std::string log;
	return log;
}

extern "C" int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	// Level markers are the byte 1 and one more character.
	if (fmt[0] == '\001' && fmt[1])
		fmt += 2;
	int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
	std::lock_guard<std::mutex> guard(log_mutex);
	captured_log() += buf;
	return n;
}

extern "C" int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

extern "C" void dump_stack(void)
{
}

// What the locking and string code linked in here expect from the kernel.
extern "C" {
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	std::memcpy(to, from, n);
	return 0;
}
}
