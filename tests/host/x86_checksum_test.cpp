// The x86 Internet checksum against a plain 16-bit one's-complement sum at
// every alignment and length, known headers, the IPv6 pseudo-header; the
// raw command-line option search and the digit count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <asm/checksum.h>
#include <asm/cmdline.h>
#include <uapi/varno/in6.h>

namespace {

// The definition: little-endian 16-bit words as the bytes lie (a final odd
// byte as a low byte), added with end-around carry.
u16 reference_fold(const unsigned char *p, size_t len, u32 sum)
{
	u64 total = sum;
	for (size_t i = 0; i + 1 < len; i += 2)
		total += static_cast<u32>(p[i] | (p[i + 1] << 8));
	if (len & 1)
		total += p[len - 1];
	while (total >> 16)
		total = (total & 0xffff) + (total >> 16);
	return static_cast<u16>(~total & 0xffff);
}

TEST(Checksum, EveryLengthAndAlignmentMatchesTheDefinition)
{
	std::mt19937 rng(7);
	std::vector<unsigned char> storage(600 + 16);
	for (auto &b : storage)
		b = static_cast<unsigned char>(rng());
	for (size_t offset = 0; offset < 16; offset++) {
		for (size_t len = 0; len <= 600; len++) {
			u32 seed = rng();
			const unsigned char *p = storage.data() + offset;
			ASSERT_EQ(csum_fold(csum_partial(p, static_cast<int>(len), seed)), reference_fold(p, len, seed))
				<< "offset " << offset << " length " << len;
		}
	}
}

TEST(Checksum, OddAndEvenAddressesGiveTheSameSum)
{
	alignas(16) unsigned char even[130], odd[131];
	for (int i = 0; i < 130; i++)
		even[i] = odd[i + 1] = static_cast<unsigned char>(i * 37 + 11);
	for (int len : {1, 2, 3, 7, 8, 9, 63, 64, 65, 129})
		EXPECT_EQ(csum_fold(csum_partial(even, len, 0)), csum_fold(csum_partial(odd + 1, len, 0))) << len;
}

TEST(Checksum, KnownValues)
{
	unsigned char zeros[40] = {};
	EXPECT_EQ(ip_compute_csum(zeros, sizeof(zeros)), 0xffff);
	EXPECT_EQ(ip_compute_csum(zeros, 0), 0xffff);
	// An IPv4 header whose checksum field is b8 61.
	unsigned char header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
				    0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	u16 check = ip_compute_csum(header, sizeof(header));
	unsigned char stored[2];
	std::memcpy(stored, &check, 2);
	EXPECT_EQ(stored[0], 0xb8);
	EXPECT_EQ(stored[1], 0x61);
	std::memcpy(header + 10, &check, 2);
	EXPECT_EQ(ip_compute_csum(header, sizeof(header)), 0);
}

TEST(Checksum, Ipv6PseudoHeader)
{
	in6_addr saddr, daddr;
	for (int i = 0; i < 16; i++) {
		saddr.in6_u.u6_addr8[i] = static_cast<uint8_t>(0x20 + i);
		daddr.in6_u.u6_addr8[i] = static_cast<uint8_t>(0xf0 - 3 * i);
	}
	for (u32 len : {0u, 8u, 1280u, 0x12345u}) {
		for (unsigned short proto : {6, 17, 58}) {
			for (u32 sum : {0u, 0x1234u, 0xffffffffu}) {
				unsigned char pseudo[40] = {};
				std::memcpy(pseudo, &saddr, 16);
				std::memcpy(pseudo + 16, &daddr, 16);
				pseudo[32] = static_cast<unsigned char>(len >> 24);
				pseudo[33] = static_cast<unsigned char>(len >> 16);
				pseudo[34] = static_cast<unsigned char>(len >> 8);
				pseudo[35] = static_cast<unsigned char>(len);
				pseudo[39] = static_cast<unsigned char>(proto);
				EXPECT_EQ(csum_ipv6_magic(&saddr, &daddr, len, proto, sum), reference_fold(pseudo, 40, sum))
					<< len << " " << proto << " " << sum;
			}
		}
	}
}

TEST(CmdlineOption, WholeWordsOnly)
{
	struct {
		const char *cmdline;
		int pos;
	} cases[] = {
		{"dis_ucode_ldr", 1},
		{"console=ttyS0 dis_ucode_ldr quiet", 15},
		{"quiet\tdis_ucode_ldr", 7},
		{"dis_ucode_ldrx", 0},
		{"dis_ucode_ldr=1", 0},
		{"xdis_ucode_ldr", 0},
		{"dis_ucode", 0},
		{"dis_ucode_ldr=1 dis_ucode_ldr", 17},
		{"", 0},
		{"   ", 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(cmdline_find_option_bool(c.cmdline, "dis_ucode_ldr"), c.pos) << c.cmdline;
	EXPECT_EQ(cmdline_find_option_bool(nullptr, "dis_ucode_ldr"), -1);
	// Only the first 2,048 characters are looked at.
	std::string late(2047, ' ');
	EXPECT_EQ(cmdline_find_option_bool((late + "noapic").c_str(), "noapic"), 0);
	std::string early(2040, ' ');
	EXPECT_EQ(cmdline_find_option_bool((early + "noapic").c_str(), "noapic"), 2041);
	EXPECT_EQ(cmdline_find_option_bool((early + "noapicx").c_str(), "noapic"), 0);
}

TEST(NumDigits, DecimalWidth)
{
	struct {
		int val, digits;
	} cases[] = {{0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {-1, 2}, {-9, 2}, {-10, 3}, {511, 3},
		     {999999999, 9}, {-99999999, 9}};
	for (auto &c : cases)
		EXPECT_EQ(num_digits(c.val), c.digits) << c.val;
}

} // namespace
