// Character sets for names stored in other encodings: the registry of
// tables loaded by name, the built-in fallback table, and the UTF-8,
// UTF-16 and UTF-32 conversions.
#pragma once

#include <varno/types.h>

struct module;

typedef u16 wchar_t16;
typedef u32 unicode_t;

struct nls_table {
	const char *charset;
	const char *alias;
	int (*uni2char)(wchar_t16 uni, unsigned char *out, int boundlen);
	int (*char2uni)(const unsigned char *rawstring, int boundlen, wchar_t16 *uni);
	const unsigned char *charset2lower;
	const unsigned char *charset2upper;
	struct module *owner;
	struct nls_table *next;
};

// The largest code point, and the surrogates' range once the low 11 bits
// are cleared.
inline constexpr unicode_t MAX_UNICODE = 0x10ffff;
inline constexpr unicode_t SURROGATE_MASK = 0xfffff800;
inline constexpr unicode_t SURROGATE_PAIR = 0x0000d800;
inline constexpr unicode_t PLANE_SIZE = 0x00010000;

enum utf16_endian {
	UTF16_HOST_ENDIAN = 0,
	UTF16_LITTLE_ENDIAN = 1,
	UTF16_BIG_ENDIAN = 2,
};

extern "C" {
int __register_nls(struct nls_table *nls, struct module *owner);
int unregister_nls(struct nls_table *nls);
struct nls_table *load_nls(const char *charset);
void unload_nls(struct nls_table *nls);
struct nls_table *load_nls_default(void);

// The built-in table: byte values are code points 1 to 255.
extern struct nls_table nls_default_table;

int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu);
int utf32_to_utf8(unicode_t u, u8 *s, int maxout);
int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, wchar_t16 *pwcs, int maxout);
int utf16s_to_utf8s(const wchar_t16 *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout);
}
