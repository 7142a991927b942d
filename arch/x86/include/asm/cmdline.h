// Option search over the raw command line, for code that runs before the
// options are parsed; and a digit count.
#pragma once

extern "C" {
// -1 without a command line, 0 when the option is not a word of its own
// in the first 2,048 characters, else the 1-based position of that word.
// Any character of code 32 or less separates words; "opt=value" or a
// longer word is not the option.
int cmdline_find_option_bool(const char *cmdline, const char *option);
// Characters of val's decimal form, a leading '-' included; for
// magnitudes below 1,000,000,000.
int num_digits(int val);
}
