// A printk for host test programs that keeps each message, without its
// level marker, as one line of `printed`. One source of a program includes
// it, after the kernel's declarations.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

inline std::vector<std::string> printed;

extern "C" int printk(const char *fmt, ...)
{
	char buf[4096];
	va_list ap;
	va_start(ap, fmt);
	int n = kern_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printed.push_back(buf[0] == '\001' && buf[1] ? buf + 2 : buf);
	return n;
}

// Whether some message printed was exactly s.
inline bool printed_line(const std::string &s)
{
	for (auto &p : printed)
		if (p == s)
			return true;
	return false;
}
