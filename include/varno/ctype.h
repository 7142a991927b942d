// Character classes of ISO 8859-1, read from one shared table.
#pragma once

// One byte per character value; each bit is a class.
extern "C" const unsigned char _ctype[256];

constexpr unsigned char CTYPE_UPPER = 0x01;
constexpr unsigned char CTYPE_LOWER = 0x02;
constexpr unsigned char CTYPE_DIGIT = 0x04;
constexpr unsigned char CTYPE_CNTRL = 0x08;
constexpr unsigned char CTYPE_PUNCT = 0x10;
constexpr unsigned char CTYPE_SPACE = 0x20;	// white space
constexpr unsigned char CTYPE_XDIGIT = 0x40;	// hexadecimal letter
constexpr unsigned char CTYPE_BLANK = 0x80;	// the blank and the no-break space

static inline unsigned char ctype_class(int c)
{
	return _ctype[static_cast<unsigned char>(c)];
}

static inline bool isalnum(int c) { return ctype_class(c) & (CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT); }
static inline bool isalpha(int c) { return ctype_class(c) & (CTYPE_UPPER | CTYPE_LOWER); }
static inline bool iscntrl(int c) { return ctype_class(c) & CTYPE_CNTRL; }
static inline bool isdigit(int c) { return ctype_class(c) & CTYPE_DIGIT; }
static inline bool isgraph(int c)
{
	return ctype_class(c) & (CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT);
}
static inline bool islower(int c) { return ctype_class(c) & CTYPE_LOWER; }
static inline bool isprint(int c)
{
	return ctype_class(c) & (CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT | CTYPE_BLANK);
}
static inline bool ispunct(int c) { return ctype_class(c) & CTYPE_PUNCT; }
static inline bool isspace(int c) { return ctype_class(c) & CTYPE_SPACE; }
static inline bool isupper(int c) { return ctype_class(c) & CTYPE_UPPER; }
static inline bool isxdigit(int c) { return ctype_class(c) & (CTYPE_DIGIT | CTYPE_XDIGIT); }
static inline bool isascii(int c) { return static_cast<unsigned int>(c) <= 0x7f; }
static inline bool isodigit(int c) { return c >= '0' && c <= '7'; }

// Folding follows the table, so Latin-1 capitals fold too.
static inline unsigned char tolower(unsigned char c)
{
	return isupper(c) ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

static inline unsigned char toupper(unsigned char c)
{
	return islower(c) ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Lower case of an ASCII letter without a table look-up; other bytes come
// out with bit 5 set, which is harmless where only letters are compared.
static inline char _tolower(char c) { return static_cast<char>(c | 0x20); }
