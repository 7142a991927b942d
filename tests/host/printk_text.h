// A printk for host test programs that keeps all it prints, as the kernel
// formats it, in one text, `log_text`, for a test to search and clear. One
// source of a program includes it, after the kernel's declarations.
#pragma once

#include <cstdarg>
#include <string>

inline std::string log_text;

extern "C" int printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	kern_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	log_text += buf;
	return 0;
}
