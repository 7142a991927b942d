// The machine-check record left in the persistent error-record store: its
// bytes as the firmware and the next boot read them, which records read
// back are ours, and the status a firmware memory error is logged with.
#include <gtest/gtest.h>

#include <cstring>

#include "../../arch/x86/kernel/cpu/mcheck/mce_apei_rules.h"

using namespace mce_apei_rules;

namespace {

template <typename T>
T at(const u8 *p, size_t off)
{
	T v;
	std::memcpy(&v, p + off, sizeof(v));
	return v;
}

struct mce sample()
{
	struct mce m = {};
	m.status = 0xbe00000000000135ULL;
	m.addr = 0x1234000;
	m.bank = 3;
	m.mcgcap = 0x1c09;
	return m;
}

TEST(MceApeiRecord, FieldsSitAtTheirOffsetsLittleEndian)
{
	struct cper_mce_record rcd;
	const struct mce m = sample();
	mce_record_build(&rcd, m, 0x1122334455667788ULL);
	const u8 *p = reinterpret_cast<const u8 *>(&rcd);
	EXPECT_EQ(std::memcmp(p, "CPER", 4), 0);
	EXPECT_EQ(at<u16>(p, 4), 0x0100);
	EXPECT_EQ(at<u32>(p, 6), 0xffffffffu);
	EXPECT_EQ(at<u16>(p, 10), 1);
	EXPECT_EQ(at<u32>(p, 12), 1u); // fatal
	EXPECT_EQ(at<u32>(p, 16), 0u);
	EXPECT_EQ(at<u32>(p, 20), 288u);
	EXPECT_EQ(at<u64>(p, 24), 0u);
	EXPECT_EQ(at<u64>(p, 96), 0x1122334455667788ULL);
	EXPECT_EQ(at<u32>(p, 104), 2u);
	EXPECT_EQ(at<u64>(p, 108), 0u);
	EXPECT_EQ(at<u32>(p, 128), 200u);
	EXPECT_EQ(at<u32>(p, 132), 88u);
	EXPECT_EQ(at<u16>(p, 136), 0x0100);
	EXPECT_EQ(p[138], 0);
	EXPECT_EQ(at<u32>(p, 140), 1u); // primary
	EXPECT_EQ(at<u32>(p, 176), 1u);
	EXPECT_EQ(std::memcmp(p + 200, &m, sizeof(m)), 0);
	for (size_t off : {32u, 48u, 160u}) // platform, partition, FRU ids
		for (size_t i = 0; i < 16; i++)
			EXPECT_EQ(p[off + i], 0) << off;
}

TEST(MceApeiRecord, GuidsAreStoredWithTheFirstThreeFieldsReversed)
{
	struct cper_mce_record rcd;
	mce_record_build(&rcd, sample(), 1);
	const u8 *p = reinterpret_cast<const u8 *>(&rcd);
	const u8 creator[16] = {0xe3, 0x74, 0xa5, 0x75, 0x52, 0x50, 0x29, 0x4b,
				0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d};
	const u8 notify[16] = {0xfe, 0x6f, 0xf5, 0xe8, 0x9c, 0x91, 0xc5, 0x4c,
			       0xba, 0x88, 0x65, 0xab, 0xe1, 0x49, 0x13, 0xbb};
	const u8 section[16] = {0xbe, 0xff, 0x08, 0xfe, 0xe4, 0x95, 0xe7, 0x4b,
				0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc};
	EXPECT_EQ(std::memcmp(p + 64, creator, 16), 0);
	EXPECT_EQ(std::memcmp(p + 80, notify, 16), 0);
	EXPECT_EQ(std::memcmp(p + 144, section, 16), 0);
}

TEST(MceApeiRecord, OnlyWholeRecordsOfOurCreatorAreOurs)
{
	struct cper_mce_record rcd;
	mce_record_build(&rcd, sample(), 1);
	EXPECT_TRUE(mce_record_ours(rcd, 288));
	EXPECT_FALSE(mce_record_ours(rcd, 287));
	EXPECT_FALSE(mce_record_ours(rcd, 400));
	rcd.hdr.creator_id.b[15] ^= 1;
	EXPECT_FALSE(mce_record_ours(rcd, 288));
}

TEST(MceApeiMemError, SeverityDecidesUncorrectedAndContextCorrupt)
{
	const struct {
		int sev;
		u64 status;
	} cases[] = {
		{0, 0x940000000000009fULL},
		{1, 0x940000000000009fULL},
		{2, 0xb40000000000009fULL},
		{3, 0xb60000000000009fULL},
		{7, 0xb60000000000009fULL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mem_error_status(c.sev), c.status) << c.sev;
}

} // namespace
