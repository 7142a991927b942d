// Captures printk output of the code under test in place of the log
// buffer; any thread may print.
#include "printk_capture.h"

#include <cstdarg>
#include <cstdio>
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
