// The kernel's printk in a host test: every message the code under test
// prints is kept, formatted, for the test to look at. Included by one file
// of a test program.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

// The messages since the test last cleared them, oldest first.
inline std::vector<std::string> messages;

inline int keep_message(const char *fmt, va_list ap)
{
	char buf[256];
	vsnprintf(buf, sizeof(buf), fmt, ap);
	messages.emplace_back(buf);
	return 0;
}

extern "C" int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int r = keep_message(fmt, ap);
	va_end(ap);
	return r;
}

extern "C" int printk_deferred(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int r = keep_message(fmt, ap);
	va_end(ap);
	return r;
}
