// Boot options that only set a variable.
#pragma once

#include <varno/init.h>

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
