// The kernel's printf family, the binary printf pair, sscanf and the
// lenient number parsers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "kapi.h"
#include "kernel_format.h"

// Warnings raised by the formatter land here instead of the kernel log.
namespace {
std::vector<std::string> warnings;
}

extern "C" void warn_slowpath_null(const char *file, const int line)
{
	warnings.push_back(std::string("at ") + file + ":" + std::to_string(line));
}

extern "C" void warn_slowpath_fmt(const char *, const int, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	kern_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	warnings.push_back(buf);
}

namespace {

// ----------------------------------------------------------- conversions

TEST(Vsnprintf, SignedDecimalWithFlagsWidthsAndPrecision)
{
	EXPECT_EQ(kernel_format("%d", 0), "0");
	EXPECT_EQ(kernel_format("%d", -42), "-42");
	EXPECT_EQ(kernel_format("%i", 42), "42");
	EXPECT_EQ(kernel_format("%d", INT_MIN), "-2147483648");
	EXPECT_EQ(kernel_format("%5.3d", 7), "  007");
	EXPECT_EQ(kernel_format("%-5d|", 7), "7    |");
	EXPECT_EQ(kernel_format("%+d", 0), "+0");
	EXPECT_EQ(kernel_format("%+d", -3), "-3");
	EXPECT_EQ(kernel_format("% d", 5), " 5");
	EXPECT_EQ(kernel_format("%+ d", 5), "+5");
	EXPECT_EQ(kernel_format("%05d", -42), "-0042");
	EXPECT_EQ(kernel_format("%-05d|", -42), "-42  |");
	EXPECT_EQ(kernel_format("%.0d", 0), "0");
	EXPECT_EQ(kernel_format("%08.3d", 5), "00000005");
	EXPECT_EQ(kernel_format("%2d", 100), "100");
	EXPECT_EQ(kernel_format("%.5d", -12), "-00012");
	EXPECT_EQ(kernel_format("%8.5d", -12), "  -00012");
}

TEST(Vsnprintf, UnsignedOctalAndHexadecimal)
{
	EXPECT_EQ(kernel_format("%u", 4294967295u), "4294967295");
	EXPECT_EQ(kernel_format("%x", 0xdeadbeefu), "deadbeef");
	EXPECT_EQ(kernel_format("%X", 0xdeadbeefu), "DEADBEEF");
	EXPECT_EQ(kernel_format("%o", 8u), "10");
	EXPECT_EQ(kernel_format("%#x", 0u), "0x0");
	EXPECT_EQ(kernel_format("%#X", 255u), "0XFF");
	EXPECT_EQ(kernel_format("%#o", 0u), "0");
	EXPECT_EQ(kernel_format("%#o", 8u), "010");
	EXPECT_EQ(kernel_format("%#08x", 255u), "0x0000ff");
	EXPECT_EQ(kernel_format("%#8x", 255u), "    0xff");
	EXPECT_EQ(kernel_format("%-#8x|", 255u), "0xff    |");
	EXPECT_EQ(kernel_format("%#.4x", 10u), "0x000a");
	EXPECT_EQ(kernel_format("%+x", 5u), "5");	// no sign on unsigned conversions
	EXPECT_EQ(kernel_format("%x", -1), "ffffffff");
}

TEST(Vsnprintf, LengthQualifiers)
{
	EXPECT_EQ(kernel_format("%hhu", 257), "1");
	EXPECT_EQ(kernel_format("%hhd", 255), "-1");
	EXPECT_EQ(kernel_format("%hhx", 0x1234), "34");
	EXPECT_EQ(kernel_format("%hd", 65535), "-1");
	EXPECT_EQ(kernel_format("%hu", 65537), "1");
	EXPECT_EQ(kernel_format("%ld", LONG_MIN), "-9223372036854775808");
	EXPECT_EQ(kernel_format("%lu", ULONG_MAX), "18446744073709551615");
	EXPECT_EQ(kernel_format("%lld", LLONG_MIN), "-9223372036854775808");
	EXPECT_EQ(kernel_format("%llu", ULLONG_MAX), "18446744073709551615");
	EXPECT_EQ(kernel_format("%Lu", 123ULL), "123");
	EXPECT_EQ(kernel_format("%llx", 0x123456789abcdefULL), "123456789abcdef");
	EXPECT_EQ(kernel_format("%llo", ULLONG_MAX), "1777777777777777777777");
	EXPECT_EQ(kernel_format("%zu", static_cast<size_t>(SIZE_MAX)), "18446744073709551615");
	EXPECT_EQ(kernel_format("%zd", static_cast<ssize_t>(-5)), "-5");
	EXPECT_EQ(kernel_format("%Zu", static_cast<size_t>(7)), "7");
	EXPECT_EQ(kernel_format("%td", static_cast<ptrdiff_t>(-9)), "-9");
	// Argument order survives mixed sizes.
	EXPECT_EQ(kernel_format("%hhd %lld %hd %d", -1, 1LL << 40, -2, 3), "-1 1099511627776 -2 3");
}

TEST(Vsnprintf, DecimalGroupsAroundNineDigitBoundaries)
{
	const unsigned long long values[] = {
		9, 10, 99999999, 100000000, 999999999, 1000000000, 1000000001,
		999999999999999999ULL, 1000000000000000000ULL, 10000000000000000000ULL,
		1234567890123456789ULL, 4294967295ULL, 4294967296ULL, 10000000001ULL,
	};
	for (unsigned long long v : values)
		EXPECT_EQ(kernel_format("%llu", v), std::to_string(v));
}

TEST(Vsnprintf, CharactersAndStrings)
{
	EXPECT_EQ(kernel_format("%c", 'a'), "a");
	EXPECT_EQ(kernel_format("%3c|%-3c|", 'a', 'b'), "  a|b  |");
	EXPECT_EQ(kernel_format("%c", 0x141), "A");	// the low byte only
	EXPECT_EQ(kernel_format("%s", "abc"), "abc");
	EXPECT_EQ(kernel_format("%.2s", "abc"), "ab");
	EXPECT_EQ(kernel_format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
	EXPECT_EQ(kernel_format("%5.1s", "xyz"), "    x");
	EXPECT_EQ(kernel_format("%s", static_cast<const char *>(nullptr)), "(null)");
	EXPECT_EQ(kernel_format("%s", reinterpret_cast<const char *>(4095)), "(null)");
	EXPECT_EQ(kernel_format("%.3s", static_cast<const char *>(nullptr)), "(nu");
	EXPECT_EQ(kernel_format("%1s", "long"), "long");
	EXPECT_EQ(kernel_format("100%%"), "100%");
	EXPECT_EQ(kernel_format("%5%"), "%");
}

TEST(Vsnprintf, StarWidthAndPrecision)
{
	EXPECT_EQ(kernel_format("%*d|", 4, 7), "   7|");
	EXPECT_EQ(kernel_format("%*d|", -4, 7), "7   |");
	EXPECT_EQ(kernel_format("%.*d", 3, 7), "007");
	EXPECT_EQ(kernel_format("%.*s|", -1, "abc"), "|");	// a negative precision counts as 0
	EXPECT_EQ(kernel_format("%*.*s|", 6, 2, "abc"), "    ab|");
	EXPECT_EQ(kernel_format("%-*c|", 3, 'z'), "z  |");
	EXPECT_EQ(kernel_format("%*s|%d", 3, "a", 9), "  a|9");
}

TEST(Vsnprintf, PlainPointers)
{
	const void *p = reinterpret_cast<const void *>(0x1234);
	EXPECT_EQ(kernel_format("%p", p), "0000000000001234");
	EXPECT_EQ(kernel_format("%#p", p), "0x0000000000001234");
	EXPECT_EQ(kernel_format("%p", static_cast<const void *>(nullptr)), "          (null)");
	EXPECT_EQ(kernel_format("%-p|", static_cast<const void *>(nullptr)), "(null)          |");
	EXPECT_EQ(kernel_format("%8p|", p), "    1234|");
	EXPECT_EQ(kernel_format("%p", reinterpret_cast<const void *>(0xffffffff81000000UL)),
		  "ffffffff81000000");
	// Letters and digits after the "p" belong to the conversion.
	EXPECT_EQ(kernel_format("%pxyz9-", p), "0000000000001234-");
	EXPECT_EQ(kernel_format("%pK", static_cast<const void *>(nullptr)), "0000000000000000");
}

TEST(Vsnprintf, UnknownConversionsArePrintedBack)
{
	EXPECT_EQ(kernel_format("%y"), "%y");
	EXPECT_EQ(kernel_format("a%"), "a%");
	EXPECT_EQ(kernel_format("%-5y"), "%y");
	EXPECT_EQ(kernel_format("%d%y%d", 1, 2), "1%y2");
	EXPECT_EQ(kernel_format("%*y", 4), "%y");	// the width is still fetched
	EXPECT_EQ(kernel_format("%hq"), "%q");
}

TEST(Vsnprintf, PercentNIsPrintedAndWarnedAboutOnce)
{
	warnings.clear();
	int target = 1234;
	EXPECT_EQ(kernel_format("ab%ncd", &target), "ab%ncd");
	EXPECT_EQ(target, 1234);
	EXPECT_EQ(kernel_format("%n"), "%n");
	// Only the first %n since boot warns (no other test uses one).
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0], "Please remove ignored %n in 'ncd'\n");
}

TEST(Vsnprintf, HugeWidthsAreCutToSixteenBitsNotCrashing)
{
	// Widths and precisions are kept in 16 bits without overflow checks.
	char buf[8];
	EXPECT_EQ(kern_snprintf(buf, sizeof(buf), "%65537d", 1), 1);	// width 1
	EXPECT_EQ(kern_snprintf(buf, sizeof(buf), "%99999999999999999999d", 5), 1);
	EXPECT_EQ(kern_snprintf(buf, sizeof(buf), "%.40000d", 5), 1);	// negative: 0
	EXPECT_STREQ(buf, "5");
	EXPECT_EQ(kern_snprintf(nullptr, 0, "%32767d", 5), 32767);
}

// -------------------------------------------------------- sizes and ends

TEST(Vsnprintf, TruncationKeepsTheNulAndReportsTheNeededLength)
{
	char buf[16];
	std::memset(buf, '#', sizeof(buf));
	EXPECT_EQ(kern_snprintf(buf, 4, "%s", "0123456789"), 10);
	EXPECT_STREQ(buf, "012");
	EXPECT_EQ(buf[4], '#');

	std::memset(buf, '#', sizeof(buf));
	EXPECT_EQ(kern_snprintf(buf, 0, "%d", 12345), 5);
	EXPECT_EQ(buf[0], '#');
	EXPECT_EQ(kern_snprintf(nullptr, 0, "%s-%d", "abc", -7), 6);

	EXPECT_EQ(kern_snprintf(buf, 1, "xyz"), 3);
	EXPECT_STREQ(buf, "");

	// Cuts inside padding, sign, prefix and digits.
	for (size_t size = 1; size < 12; size++) {
		std::memset(buf, '#', sizeof(buf));
		EXPECT_EQ(kern_snprintf(buf, size, "%#12.6x", 0xabcU), 12);
		EXPECT_EQ(std::string(buf), std::string("    0x000abc").substr(0, size - 1));
		EXPECT_EQ(buf[size], '#');
	}
}

TEST(Vsnprintf, TruncationInsideTextStringsAndPadding)
{
	// Cuts at every size through a literal run, a padded string, a
	// left-justified string and the digits of a number.
	const std::string whole = "ab:   xyz|uv  |-1234;";
	char buf[32];
	for (size_t size = 0; size <= whole.size() + 1; size++) {
		std::memset(buf, '#', sizeof(buf));
		EXPECT_EQ(kern_snprintf(buf, size, "ab:%6s|%-4s|%d;", "xyz", "uv", -1234),
			  static_cast<int>(whole.size()));
		if (size) {
			EXPECT_EQ(std::string(buf), whole.substr(0, size - 1));
		}
		EXPECT_EQ(buf[size], '#');
	}
	EXPECT_EQ(kern_snprintf(nullptr, 0, "ab:%6s|%-4s|%d;", "xyz", "uv", -1234), static_cast<int>(whole.size()));
}

TEST(Vsnprintf, ScnprintfReturnsWhatWasStored)
{
	char buf[16];
	EXPECT_EQ(scnprintf(buf, 4, "%s", "0123456789"), 3);
	EXPECT_EQ(scnprintf(buf, 16, "%s", "0123456789"), 10);
	EXPECT_EQ(scnprintf(buf, 11, "%s", "0123456789"), 10);
	EXPECT_EQ(scnprintf(buf, 10, "%s", "0123456789"), 9);
	EXPECT_EQ(scnprintf(buf, 0, "%s", "0123456789"), 0);
}

TEST(Vsnprintf, NegativeIntSizeWarnsOnceAndWritesNothing)
{
	warnings.clear();
	char buf[8] = "keep";
	EXPECT_EQ(kern_snprintf(buf, static_cast<size_t>(-1), "x"), 0);
	EXPECT_EQ(kern_snprintf(buf, 0x80000000UL, "x"), 0);
	EXPECT_STREQ(buf, "keep");
	EXPECT_EQ(warnings.size(), 1u);
	// Only the low 32 bits count.
	EXPECT_EQ(kern_snprintf(buf, 0x100000008UL, "ok"), 2);
	EXPECT_STREQ(buf, "ok");
}

TEST(Vsnprintf, SprintfIsUnbounded)
{
	char buf[64];
	EXPECT_EQ(kern_sprintf(buf, "%s=%#x", "reg", 0x10u), 8);
	EXPECT_STREQ(buf, "reg=0x10");
}

TEST(Vsnprintf, BufferEndingPastTheAddressSpaceTopIsClamped)
{
	// The low 32 bits are a positive int, but buf + size wraps.
	char buf[32];
	EXPECT_EQ(kern_snprintf(buf, 0xffffffff00000010UL, "%d-%s", 42, "x"), 4);
	EXPECT_STREQ(buf, "42-x");
}

TEST(NumToStr, DigitsWithoutNulOrZeroWhenTooLong)
{
	char buf[24];
	std::memset(buf, '#', sizeof(buf));
	EXPECT_EQ(num_to_str(buf, sizeof(buf), 0), 1);
	EXPECT_EQ(std::string(buf, 2), "0#");
	EXPECT_EQ(num_to_str(buf, sizeof(buf), 18446744073709551615ULL), 20);
	EXPECT_EQ(std::string(buf, 21), "18446744073709551615#");
	std::memset(buf, '#', sizeof(buf));
	EXPECT_EQ(num_to_str(buf, 3, 1234), 0);
	EXPECT_EQ(buf[0], '#');
	EXPECT_EQ(num_to_str(buf, 4, 1234), 4);
}

// ---------------------------------------------------------- binary printf

std::string bin_roundtrip(const char *fmt, ...)
{
	u32 bin[64];
	char direct[256], later[256];
	va_list ap, ap2;
	va_start(ap, fmt);
	va_copy(ap2, ap);
	int words = vbin_printf(bin, 64, fmt, ap);
	int n = kern_vsnprintf(direct, sizeof(direct), fmt, ap2);
	va_end(ap2);
	va_end(ap);
	EXPECT_LE(words, 64);
	EXPECT_EQ(bstr_printf(later, sizeof(later), fmt, bin), n) << fmt;
	EXPECT_STREQ(later, direct) << fmt;
	return later;
}

TEST(BinaryPrintf, ReproducesVsnprintf)
{
	EXPECT_EQ(bin_roundtrip("%d %s %llx", -5, "abc", 0x1122334455667788ULL),
		  "-5 abc 1122334455667788");
	bin_roundtrip("%c%hhd%hu%hd%u%ld%lu%zd%zu%td|", 'q', -3, 65535, -2, 7u, -9L, 9UL,
		      static_cast<ssize_t>(-1), static_cast<size_t>(1), static_cast<ptrdiff_t>(-4));
	bin_roundtrip("%*d|%-*.*s|%.*d", 5, 1, 6, 2, "xyz", 3, 4);
	bin_roundtrip("%s|%s|%5s", static_cast<const char *>(nullptr), "", "a");
	bin_roundtrip("%c%lld%c%hd%c%d", 'a', -1LL, 'b', 300, 'c', 5);
	bin_roundtrip("%p %#p %pXYZ!", reinterpret_cast<void *>(0xabc), reinterpret_cast<void *>(1),
		      reinterpret_cast<void *>(2));
	bin_roundtrip("%% %y plain");
}

TEST(BinaryPrintf, LayoutAlignsEachArgument)
{
	u32 bin[8];
	std::memset(bin, 0xee, sizeof(bin));
	// char at 0; short at 2; int at 4; long long at 8 (low then high word).
	EXPECT_EQ(bprintf(bin, 8, "%c%hd%d%lld", 'A', 0x1234, 0x55667788, 0x0102030405060708LL), 4);
	const u8 *b = reinterpret_cast<const u8 *>(bin);
	EXPECT_EQ(b[0], 'A');
	EXPECT_EQ(b[2] | b[3] << 8, 0x1234);
	EXPECT_EQ(bin[1], 0x55667788u);
	EXPECT_EQ(bin[2], 0x05060708u);
	EXPECT_EQ(bin[3], 0x01020304u);
	EXPECT_EQ(bin[4], 0xeeeeeeeeu);

	// A char then a string: no alignment for either; the result rounds up.
	std::memset(bin, 0, sizeof(bin));
	EXPECT_EQ(bprintf(bin, 8, "%c%s", 'x', "hi"), 1);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(bin), 4), std::string("xhi\0", 4));
}

TEST(BinaryPrintf, CountsButDoesNotWriteWhatDoesNotFit)
{
	u32 bin[4];
	std::memset(bin, 0xee, sizeof(bin));
	// Two words of room: the int fits, the long long does not.
	EXPECT_EQ(bprintf(bin, 2, "%d%lld%s", 1, 2LL, "abcdef"), 5);
	EXPECT_EQ(bin[0], 1u);
	EXPECT_EQ(bin[1], 0xeeeeeeeeu);
	EXPECT_EQ(bin[2], 0xeeeeeeeeu);
	// A string must end strictly before the end of the buffer.
	std::memset(bin, 0xee, sizeof(bin));
	EXPECT_EQ(bprintf(bin, 1, "%s", "abc"), 1);
	EXPECT_EQ(bin[0], 0xeeeeeeeeu);
	EXPECT_EQ(bprintf(bin, 2, "%s", "abc"), 1);
	EXPECT_STREQ(reinterpret_cast<const char *>(bin), "abc");
}

TEST(BinaryPrintf, BadStringPointersAreStoredAsNull)
{
	u32 bin[4];
	bprintf(bin, 4, "%s", reinterpret_cast<const char *>(~0UL - 100));
	EXPECT_STREQ(reinterpret_cast<const char *>(bin), "(null)");
	bprintf(bin, 4, "%s", reinterpret_cast<const char *>(16));
	EXPECT_STREQ(reinterpret_cast<const char *>(bin), "(null)");
}

TEST(BinaryPrintf, BstrPrintfTruncatesLikeVsnprintf)
{
	u32 bin[8];
	bprintf(bin, 8, "%s:%d", "name", 12345);
	char buf[8];
	EXPECT_EQ(bstr_printf(buf, 6, "%s:%d", bin), 10);
	EXPECT_STREQ(buf, "name:");
	EXPECT_EQ(bstr_printf(nullptr, 0, "%s:%d", bin), 10);
}

// ----------------------------------------------------------------- sscanf

TEST(Sscanf, WidthsSplitNumbersAndStrings)
{
	int a = 0, b = 0;
	char s[16] = "";
	EXPECT_EQ(kern_sscanf("12abc", "%2d%s", &a, s), 2);
	EXPECT_EQ(a, 12);
	EXPECT_STREQ(s, "abc");

	EXPECT_EQ(kern_sscanf("12345", "%3d%d", &a, &b), 2);
	EXPECT_EQ(a, 123);
	EXPECT_EQ(b, 45);

	EXPECT_EQ(kern_sscanf("-123", "%2d%d", &a, &b), 2);
	EXPECT_EQ(a, -1);
	EXPECT_EQ(b, 23);

	EXPECT_EQ(kern_sscanf("  hello world", "%3s%s", s, s + 8), 2);
	EXPECT_STREQ(s, "hel");
	EXPECT_STREQ(s + 8, "lo");
}

TEST(Sscanf, IntegerBasesAndPrefixes)
{
	unsigned int u = 0;
	int i = 0;
	EXPECT_EQ(kern_sscanf("0x1f", "%x", &u), 1);
	EXPECT_EQ(u, 0x1fu);
	EXPECT_EQ(kern_sscanf("1F", "%X", &u), 1);
	EXPECT_EQ(u, 0x1fu);
	EXPECT_EQ(kern_sscanf("017", "%o", &u), 1);
	EXPECT_EQ(u, 15u);
	EXPECT_EQ(kern_sscanf("0x10", "%i", &i), 1);
	EXPECT_EQ(i, 16);
	EXPECT_EQ(kern_sscanf("010", "%i", &i), 1);
	EXPECT_EQ(i, 8);
	EXPECT_EQ(kern_sscanf("-0x10", "%i", &i), 1);
	EXPECT_EQ(i, -16);
	// With a width, %i drops digits in the base of its prefix.
	EXPECT_EQ(kern_sscanf("0x1ff", "%4i", &i), 1);
	EXPECT_EQ(i, 0x1f);
	EXPECT_EQ(kern_sscanf("-0x1ff", "%5i", &i), 1);
	EXPECT_EQ(i, -0x1f);
	EXPECT_EQ(kern_sscanf("  42", "%u", &u), 1);
	EXPECT_EQ(u, 42u);
	EXPECT_EQ(kern_sscanf("4294967297", "%u", &u), 1);	// wraps silently
	EXPECT_EQ(u, 1u);
}

TEST(Sscanf, QualifiersStoreTheirSizes)
{
	unsigned char c[2] = {0xee, 0xee};
	unsigned short h[2] = {0xeeee, 0xeeee};
	long l = 0;
	long long ll = 0;
	size_t z = 0;
	EXPECT_EQ(kern_sscanf("300 -2 -5 99999999999 7", "%hhu %hd %ld %lld %zu", c, h, &l, &ll, &z), 5);
	EXPECT_EQ(c[0], 300 & 0xff);
	EXPECT_EQ(c[1], 0xee);
	EXPECT_EQ(h[0], 0xfffe);
	EXPECT_EQ(h[1], 0xeeee);
	EXPECT_EQ(l, -5);
	EXPECT_EQ(ll, 99999999999LL);
	EXPECT_EQ(z, 7u);
}

TEST(Sscanf, CharactersPercentNAndSuppression)
{
	char c[4] = "###";
	int n1 = -1, n2 = -1, a = 0;
	EXPECT_EQ(kern_sscanf("xy 17 end", "%2c%n %*d %n%d", c, &n1, &n2, &a), 1);
	EXPECT_EQ(std::string(c, 3), "xy#");	// no NUL after %c
	EXPECT_EQ(n1, 2);
	EXPECT_EQ(n2, 6);
	EXPECT_EQ(a, 0);	// "end" is not a number

	EXPECT_EQ(kern_sscanf("a", "%3c", c), 1);	// stops at the end of input
	EXPECT_EQ(c[0], 'a');

	int x = 0;
	EXPECT_EQ(kern_sscanf("skip 5", "%*s %d", &x), 1);
	EXPECT_EQ(x, 5);
	EXPECT_EQ(kern_sscanf("", "%*d %d", &x), 0);
}

TEST(Sscanf, StopsAtMismatchesAndReturnsConversionsSoFar)
{
	int a = -1, b = -1;
	EXPECT_EQ(kern_sscanf("1,2", "%d,%d", &a, &b), 2);
	EXPECT_EQ(kern_sscanf("1;2", "%d,%d", &a, &b), 1);
	EXPECT_EQ(kern_sscanf("x", "%d", &a), 0);
	EXPECT_EQ(kern_sscanf("-x", "%d", &a), 0);
	EXPECT_EQ(kern_sscanf("-5", "%u", &a), 0);	// no sign for unsigned
	EXPECT_EQ(kern_sscanf("8", "%o", &a), 0);
	EXPECT_EQ(kern_sscanf("g", "%x", &a), 0);
	EXPECT_EQ(kern_sscanf("5%", "%d%%", &a), 1);
	EXPECT_EQ(kern_sscanf("5x", "%d%%%d", &a, &b), 1);
	EXPECT_EQ(kern_sscanf("5 6", "%d %0d", &a, &b), 1);	// width 0 stops
	EXPECT_EQ(kern_sscanf("5 6", "%d %y", &a), 1);	// unknown conversion stops
	EXPECT_EQ(kern_sscanf("", "%d", &a), 0);
	EXPECT_EQ(kern_sscanf("7", "%d%", &a), 1);
	// White space in the format matches none as well.
	EXPECT_EQ(kern_sscanf("1,2", "%d , %d", &a, &b), 2);
	EXPECT_EQ(b, 2);
}

// ------------------------------------------------------- lenient parsers

TEST(SimpleStrto, PrefixRulesAndEndPosition)
{
	struct Case {
		const char *s;
		unsigned int base;
		unsigned long long value;
		size_t end;
	} cases[] = {
		{"12abc", 10, 12, 2},
		{"0x", 0, 0, 1},
		{"0x1A", 0, 26, 4},
		{"0X1a", 16, 26, 4},
		{"0xg", 16, 0, 2},
		{"017", 0, 15, 3},
		{"09", 0, 0, 1},
		{"ff", 16, 255, 2},
		{"Zz", 36, 0, 0},
		{"", 10, 0, 0},
		{"18446744073709551617", 10, 1, 20},	// wraps
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(simple_strtoull(c.s, &end, c.base), c.value) << c.s;
		EXPECT_EQ(static_cast<size_t>(end - c.s), c.end) << c.s;
		EXPECT_EQ(simple_strtoul(c.s, nullptr, c.base), c.value) << c.s;
	}
}

TEST(SimpleStrto, SignedFormsNegateAndRefusePlus)
{
	char *end;
	EXPECT_EQ(simple_strtol("-42x", &end, 10), -42);
	EXPECT_EQ(*end, 'x');
	EXPECT_EQ(simple_strtoll("-0x10", nullptr, 0), -16);
	EXPECT_EQ(simple_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
	EXPECT_EQ(simple_strtol("+5", &end, 10), 0);
	EXPECT_EQ(*end, '+');
}

} // namespace
