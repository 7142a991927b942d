// The accounting record's number encodings: comp_t's base-8 float with
// its rounding, and the elapsed time as a truncated IEEE-754 single.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/acct.h>

namespace {

TEST(AcctEncoding, CompT)
{
	struct {
		unsigned long value;
		comp_t encoded;
	} cases[] = {
		{0, 0},
		{1, 1},
		{8191, 0x1fff},
		{8192, 0x2400}, // mantissa 1024, exponent 1
		{8195, 0x2400}, // bit 2 clear: truncated
		{8196, 0x2401}, // bit 2 set: rounded up
		{65535, 0x4400}, // rounding overflows into exponent 2
		{65528, 0x3fff},
	};
	for (auto &k : cases)
		EXPECT_EQ(encode_comp_t(k.value), k.encoded) << k.value;
}

TEST(AcctEncoding, ElapsedFloatMatchesTheHostsSingle)
{
	struct {
		u64 value;
		u32 encoded;
	} cases[] = {
		{0, 0},
		{1, 0x3f800000},
		{100, 0x42c80000},
		{3, 0x40400000},
	};
	for (auto &k : cases)
		EXPECT_EQ(encode_float(k.value), k.encoded) << k.value;
	// Exactly representable values agree with the host's own floats.
	for (u64 v : {2ULL, 7ULL, 1000ULL, 16777215ULL, 1ULL << 40}) {
		float f = static_cast<float>(v);
		u32 bits;
		std::memcpy(&bits, &f, sizeof(bits));
		EXPECT_EQ(encode_float(v), bits) << v;
	}
}

} // namespace
