// The value of one digit in any base up to 16, for the number readers that
// must stay constexpr (and host-tested) where the library's reader cannot.
#pragma once

// 0-15 for '0'-'9', 'a'-'f' and 'A'-'F'; 99, above every base, for anything
// else.
constexpr int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return 99;
}
