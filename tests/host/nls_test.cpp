// UTF-8, UTF-16 and UTF-32 conversions and the built-in table against
// vectors worked out by hand from the encoding's rows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <varno/errno.h>
#include <varno/nls.h>

namespace {

struct utf8_case {
	std::vector<u8> bytes;
	int result;
	unicode_t code_point;
};

TEST(NlsTest, Utf8ToUtf32)
{
	const utf8_case cases[] = {
		{{0x41}, 1, 0x41},
		{{0x7f}, 1, 0x7f},
		{{0xc2, 0x80}, 2, 0x80},
		{{0xdf, 0xbf}, 2, 0x7ff},
		{{0xe0, 0xa0, 0x80}, 3, 0x800},
		{{0xe2, 0x82, 0xac}, 3, 0x20ac},
		{{0xef, 0xbf, 0xbf}, 3, 0xffff},
		{{0xf0, 0x90, 0x80, 0x80}, 4, 0x10000},
		{{0xf4, 0x8f, 0xbf, 0xbf}, 4, 0x10ffff},
		// Over-long forms, surrogates, beyond U+10FFFF.
		{{0xc0, 0x80}, -1, 0},
		{{0xc1, 0xbf}, -1, 0},
		{{0xe0, 0x9f, 0xbf}, -1, 0},
		{{0xed, 0xa0, 0x80}, -1, 0},
		{{0xed, 0xbf, 0xbf}, -1, 0},
		{{0xf4, 0x90, 0x80, 0x80}, -1, 0},
		{{0xf8, 0x88, 0x80, 0x80, 0x80}, -1, 0},
		// A bad continuation, a lone continuation byte, a cut sequence.
		{{0xc2, 0x41}, -1, 0},
		{{0x80}, -1, 0},
		{{0xe2, 0x82}, -1, 0},
		{{0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, 0},
	};
	for (const auto &c : cases) {
		unicode_t u = 0xdeadbeef;
		int n = utf8_to_utf32(c.bytes.data(), static_cast<int>(c.bytes.size()), &u);
		EXPECT_EQ(n, c.result) << "first byte " << std::hex << int(c.bytes[0]);
		if (c.result > 0) {
			EXPECT_EQ(u, c.code_point);
		}
	}
}

TEST(NlsTest, Utf32ToUtf8)
{
	struct {
		unicode_t u;
		int room;
		int result;
		std::vector<u8> bytes;
	} cases[] = {
		{0x41, 1, 1, {0x41}},
		{0x80, 2, 2, {0xc2, 0x80}},
		{0x20ac, 3, 3, {0xe2, 0x82, 0xac}},
		{0x10ffff, 4, 4, {0xf4, 0x8f, 0xbf, 0xbf}},
		{0x10000, 6, 4, {0xf0, 0x90, 0x80, 0x80}},
		// Too little room, a surrogate, beyond the last code point.
		{0x20ac, 2, -1, {}},
		{0x10000, 3, -1, {}},
		{0xd800, 4, -1, {}},
		{0xdfff, 4, -1, {}},
		{0x110000, 6, -1, {}},
	};
	for (const auto &c : cases) {
		u8 out[8] = {};
		EXPECT_EQ(utf32_to_utf8(c.u, out, c.room), c.result) << std::hex << c.u;
		if (c.result > 0) {
			EXPECT_EQ(std::vector<u8>(out, out + c.result), c.bytes);
		}
	}
	EXPECT_EQ(utf32_to_utf8(0x41, nullptr, 4), 0);
}

TEST(NlsTest, Utf8sToUtf16s)
{
	const u8 text[] = {'a', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80, 0};
	wchar_t16 out[8] = {};
	EXPECT_EQ(utf8s_to_utf16s(text, sizeof(text), UTF16_LITTLE_ENDIAN, out, 8), 5);
	const wchar_t16 want[] = {0x61, 0xe9, 0x20ac, 0xd83d, 0xde00};
	EXPECT_EQ(0, memcmp(out, want, sizeof(want)));

	// Big-endian units are byte-swapped on this little-endian host.
	EXPECT_EQ(utf8s_to_utf16s(text, 3, UTF16_BIG_ENDIAN, out, 8), 2);
	EXPECT_EQ(out[0], 0x6100);
	EXPECT_EQ(out[1], 0xe900);

	// A pair that does not fit ends the conversion.
	EXPECT_EQ(utf8s_to_utf16s(text, sizeof(text), UTF16_HOST_ENDIAN, out, 4), 3);
	const u8 emoji[] = {0xf0, 0x9f, 0x98, 0x80};
	EXPECT_EQ(utf8s_to_utf16s(emoji, 4, UTF16_HOST_ENDIAN, out, 1), 0);

	// Any bad sequence fails the whole conversion.
	const u8 bad[] = {'a', 0xed, 0xa0, 0x80};
	EXPECT_EQ(utf8s_to_utf16s(bad, sizeof(bad), UTF16_HOST_ENDIAN, out, 8), -EINVAL);
	// A zero byte or the end of the room stops it.
	EXPECT_EQ(utf8s_to_utf16s(text, sizeof(text), UTF16_HOST_ENDIAN, out, 2), 2);
	const u8 nul[] = {'x', 0, 'y'};
	EXPECT_EQ(utf8s_to_utf16s(nul, 3, UTF16_HOST_ENDIAN, out, 8), 1);
}

TEST(NlsTest, Utf16sToUtf8s)
{
	struct {
		std::vector<wchar_t16> units;
		int room;
		std::vector<u8> bytes;
	} cases[] = {
		{{0x61, 0xe9, 0x20ac}, 16, {0x61, 0xc3, 0xa9, 0xe2, 0x82, 0xac}},
		{{0xd83d, 0xde00}, 16, {0xf0, 0x9f, 0x98, 0x80}},
		// A lone high surrogate is dropped, the next unit kept.
		{{0xd83d, 0x62}, 16, {0x62}},
		// A lone low surrogate is skipped.
		{{0xde00, 0x63}, 16, {0x63}},
		// A high surrogate as the last unit ends the conversion.
		{{0x64, 0xd83d}, 16, {0x64}},
		// A zero unit ends it; what does not fit is skipped.
		{{0x65, 0, 0x66}, 16, {0x65}},
		{{0x20ac, 0x67}, 2, {0x67}},
		{{0x68, 0x69, 0x6a}, 2, {0x68, 0x69}},
	};
	for (const auto &c : cases) {
		u8 out[16] = {};
		int n = utf16s_to_utf8s(c.units.data(), static_cast<int>(c.units.size()), UTF16_HOST_ENDIAN, out,
					c.room);
		ASSERT_GE(n, 0);
		EXPECT_EQ(std::vector<u8>(out, out + n), c.bytes) << "first unit " << std::hex << c.units[0];
	}
	const wchar_t16 big[] = {0x4100, 0xac20};
	u8 out[8] = {};
	EXPECT_EQ(utf16s_to_utf8s(big, 2, UTF16_BIG_ENDIAN, out, 8), 4);
	EXPECT_EQ(0, memcmp(out, "A\xe2\x82\xac", 4));
}

TEST(NlsTest, DefaultTable)
{
	const nls_table &t = nls_default_table;
	EXPECT_STREQ(t.charset, "default");
	EXPECT_EQ(t.alias, nullptr);
	unsigned char out = 0;
	EXPECT_EQ(t.uni2char(0x41, &out, 1), 1);
	EXPECT_EQ(out, 0x41);
	EXPECT_EQ(t.uni2char(0xff, &out, 1), 1);
	EXPECT_EQ(t.uni2char(0, &out, 1), -EINVAL);
	EXPECT_EQ(t.uni2char(0x100, &out, 1), -EINVAL);
	EXPECT_EQ(t.uni2char(0x41, &out, 0), -ENAMETOOLONG);
	wchar_t16 u = 0;
	const unsigned char e9 = 0xe9, zero = 0;
	EXPECT_EQ(t.char2uni(&e9, 1, &u), 1);
	EXPECT_EQ(u, 0xe9);
	EXPECT_EQ(t.char2uni(&zero, 1, &u), -EINVAL);
	for (int c = 0; c < 256; c++) {
		int lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
		int upper = c >= 'a' && c <= 'z' ? c - 32 : c;
		EXPECT_EQ(t.charset2lower[c], lower);
		EXPECT_EQ(t.charset2upper[c], upper);
	}
}

} // namespace
