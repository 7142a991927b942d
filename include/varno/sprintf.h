// The kernel's printf family, the binary printf used by tracing, sscanf and
// the lenient number parsers.
//
// The formatter follows the usual printf conventions with these differences:
// %n is refused (printed back, with a one-time warning), integer precision
// never suppresses a zero, and %p may be followed by extension letters.
#pragma once

#include <varno/compiler.h>
#include <varno/stdarg.h>
#include <varno/types.h>

// A format and its arguments, printed by the %pV extension.
struct va_format {
	const char *fmt;
	va_list *va;
};

extern "C" {
// Who may see %pK pointers: 0 everyone, 1 readers with CAP_SYSLOG running
// with their real identifiers, 2 (or more) nobody. Set by its sysctl.
extern int kptr_restrict;

// Formats into buf, writing at most size bytes including the NUL; returns
// the length the whole output needs (without the NUL).
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
// The same, returning the number of characters actually stored.
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
// Unbounded: the caller guarantees room.
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);

// Decimal digits of num without a NUL; 0 when they do not fit in size.
int num_to_str(char *buf, int size, unsigned long long num);

// Stores the arguments of fmt in bin_buf (size in 32-bit words) for a later
// bstr_printf with the same format; returns the words the arguments need.
__printf(3, 0) int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

// Returns the number of conversions assigned.
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args);
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);

// Parse the longest digit prefix (base 0: "0x" hexadecimal, leading "0"
// octal, else decimal), wrapping silently on overflow; *endp (when given)
// receives the position after the last digit.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
}
