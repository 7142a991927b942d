// The kernel's formatter as the formatting tests call it: the text that
// kern_vsnprintf makes of a format and its arguments, with the count it
// returned checked against the length of that text.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "kapi.h"

inline std::string kernel_format(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	const int n = kern_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	EXPECT_EQ(n, static_cast<int>(std::strlen(buf))) << fmt;
	return buf;
}
