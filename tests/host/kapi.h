// The kernel's interfaces as host tests see them.
//
// Kernel functions whose names the C library also uses are renamed in the
// host build to kern_<name> (libc_clash.syms); they are declared here under
// that name. Kernel headers that declare such names cannot be included
// beside the C library's, so the rest of their interface is repeated here.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The kernel's fixed-width names (<varno/types.h> itself clashes with the C
// library's loff_t).
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// How print_hex_dump starts each line.
enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1,
	DUMP_PREFIX_OFFSET = 2,
};

extern "C" {
// ----------------------------------------------------- <varno/hexdump.h>
extern const char hex_asc[];
extern const char hex_asc_upper[];
int hex_to_bin(char ch);
int hex2bin(u8 *dst, const char *src, size_t count);
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
			size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);

// ------------------------------------------------------ <varno/string.h>
void *kern_memcpy(void *dest, const void *src, size_t n);
void *kern_memmove(void *dest, const void *src, size_t n);
void *kern_memset(void *s, int c, size_t n);
int kern_memcmp(const void *s1, const void *s2, size_t n);
void *kern_memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);
void memzero_explicit(void *s, size_t count);

char *kern_strcpy(char *dest, const char *src);
char *kern_strncpy(char *dest, const char *src, size_t count);
size_t kern_strlcpy(char *dest, const char *src, size_t size);
char *kern_strcat(char *dest, const char *src);
char *kern_strncat(char *dest, const char *src, size_t count);
size_t kern_strlcat(char *dest, const char *src, size_t count);

int kern_strcmp(const char *cs, const char *ct);
int kern_strncmp(const char *cs, const char *ct, size_t count);
int kern_strcasecmp(const char *s1, const char *s2);
int kern_strncasecmp(const char *s1, const char *s2, size_t n);
int strnicmp(const char *s1, const char *s2, size_t len);

char *kern_strchr(const char *s, int c);
char *kern_strchrnul(const char *s, int c);
char *kern_strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
size_t kern_strlen(const char *s);
size_t kern_strnlen(const char *s, size_t count);
size_t kern_strspn(const char *s, const char *accept);
size_t kern_strcspn(const char *s, const char *reject);
char *kern_strpbrk(const char *cs, const char *ct);
char *kern_strsep(char **s, const char *ct);
char *kern_strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);

char *skip_spaces(const char *str);
char *strim(char *s);
bool sysfs_streq(const char *s1, const char *s2);
int strtobool(const char *s, bool *res);

unsigned long ucs2_strlen(const u16 *s);
unsigned long ucs2_strnlen(const u16 *s, size_t maxlength);
unsigned long ucs2_strsize(const u16 *data, unsigned long maxlength);
int ucs2_strncmp(const u16 *a, const u16 *b, size_t len);

// units: 0 powers of 1000, 1 powers of 1024.
int string_get_size(u64 size, int units, char *buf, int len);
// flags: 1 white space, 2 octal, 4 hexadecimal, 8 special escapes.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

// ------------------------------------------------------ <varno/ctype.h>
extern const unsigned char _ctype[256];

// ----------------------------------------------------- <varno/sprintf.h>
int kern_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int kern_snprintf(char *buf, size_t size, const char *fmt, ...);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...);
int kern_vsprintf(char *buf, const char *fmt, va_list args);
int kern_sprintf(char *buf, const char *fmt, ...);
int num_to_str(char *buf, int size, unsigned long long num);
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);
int kern_vsscanf(const char *buf, const char *fmt, va_list args);
int kern_sscanf(const char *buf, const char *fmt, ...);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
}
