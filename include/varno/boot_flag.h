// Boot options that only set a variable.
#pragma once

#include <varno/init.h>
#include <varno/sprintf.h>

// The handler of a boot option whose whole work is to set one variable.
// Early options answer 0 (accepted), the others 1 (handled).
template <auto &Var, auto Value, int Answer>
__init int set_boot_flag(char *)
{
	Var = Value;
	return Answer;
}

// A boot option that only sets var to value, declared in one line beside
// the variable: boot_flag for the ordinary pass, early_boot_flag for the
// early one. The record's name carries the line, so one variable may have
// several options.
#define __boot_flag_at(str, var, value, answer, early, line)                      \
	__setup_param(str, boot_flag_##line, (set_boot_flag<var, value, answer>), early)
#define __boot_flag(str, var, value, answer, early, line)                         \
	__boot_flag_at(str, var, value, answer, early, line)
#define boot_flag(str, var, value) __boot_flag(str, var, value, 1, 0, __LINE__)
#define early_boot_flag(str, var, value) __boot_flag(str, var, value, 0, 1, __LINE__)

// The handler of a boot option "name=number" whose whole work is to set
// one unsigned variable (decimal, 0x... hexadecimal or 0... octal).
template <auto &Var>
__init int set_boot_number(char *str)
{
	if (!str)
		return 0;
	Var = simple_strtoul(str, &str, 0);
	return 1;
}

// A boot option "str" (ending in '=') that only sets var to its number.
#define boot_number(str, var) __setup_param(str, boot_number_##var, set_boot_number<var>, 0)
