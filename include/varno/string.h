// The kernel's byte-string and memory routines.
//
// Lengths are unsigned machine words and comparisons look at bytes as
// unsigned. None of these routines allocates memory.
#pragma once

#include <varno/types.h>

// A 16-bit unit of a UCS-2 string (firmware variable names).
using ucs2_char_t = u16;

// Unit kinds of string_get_size.
enum string_size_units {
	STRING_UNITS_10 = 0,	// powers of 1000: kB, MB, ...
	STRING_UNITS_2 = 1,	// powers of 1024: KiB, MiB, ...
};

// Escape kinds string_unescape decodes; any combination may be given.
constexpr unsigned int UNESCAPE_SPACE = 0x01;	// \f \n \r \t \v
constexpr unsigned int UNESCAPE_OCTAL = 0x02;	// \NNN
constexpr unsigned int UNESCAPE_HEX = 0x04;	// \xHH
constexpr unsigned int UNESCAPE_SPECIAL = 0x08;	// \" \\ \a \e

extern "C" {
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *s1, const void *s2, size_t n);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);
void memzero_explicit(void *s, size_t count);

char *strcpy(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t count);
size_t strlcpy(char *dest, const char *src, size_t size);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t count);
size_t strlcat(char *dest, const char *src, size_t count);

int strcmp(const char *cs, const char *ct);
int strncmp(const char *cs, const char *ct, size_t count);
int strcasecmp(const char *s1, const char *s2);
int strncasecmp(const char *s1, const char *s2, size_t n);
int strnicmp(const char *s1, const char *s2, size_t len);

char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *cs, const char *ct);
char *strsep(char **s, const char *ct);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);

char *skip_spaces(const char *str);
char *strim(char *s);
bool sysfs_streq(const char *s1, const char *s2);
int strtobool(const char *s, bool *res);

unsigned long ucs2_strlen(const ucs2_char_t *s);
unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength);
unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength);
int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len);

int string_get_size(u64 size, enum string_size_units units, char *buf, int len);
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
}

#ifndef VARNO_HOST_TEST
// A freestanding build treats memcpy and memset as ordinary functions, so
// even a copy of a few bytes would be a call. These inline forms hand a
// copy or fill of a constant size to the compiler's own expansion (a few
// moves where the size is small). Any other size calls the definitions in
// lib/string.cpp through names the compiler knows nothing about: it must
// not reason about a range it cannot see, such as one between two linker
// symbols, nor choose a byte-wise inline loop for it.
extern "C" {
void *memcpy_call(void *dest, const void *src, size_t n) __asm__("memcpy");
void *memset_call(void *s, int c, size_t n) __asm__("memset");

extern inline __attribute__((gnu_inline, always_inline, artificial)) void *memcpy(void *dest, const void *src,
										 size_t n)
{
	return __builtin_constant_p(n) ? __builtin_memcpy(dest, src, n) : memcpy_call(dest, src, n);
}

extern inline __attribute__((gnu_inline, always_inline, artificial)) void *memset(void *s, int c, size_t n)
{
	return __builtin_constant_p(n) ? __builtin_memset(s, c, n) : memset_call(s, c, n);
}
}
#endif
