// Disk quota's rules on plain values: the conversions between quotactl's
// if_dqblk and fs_disk_quota, the limit checks with their grace times and
// warnings, the freeing warnings, the grace time after a change of limits,
// the 32-bit fs_quota_stat layout, and quota identifiers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <varno/quota_rules.h>
#include <varno/quota_id.h>

extern "C" [[noreturn]] void qid_bad_type(int) { abort(); }

namespace {

TEST(QuotaRules, IfDqblkValidBitsSelectFieldMasks)
{
	struct Case {
		u32 valid;
		u16 mask;
	} cases[] = {
		{0, 0},
		{QIF_BLIMITS, FS_DQ_BSOFT | FS_DQ_BHARD},
		{QIF_SPACE, FS_DQ_BCOUNT},
		{QIF_ILIMITS, FS_DQ_ISOFT | FS_DQ_IHARD},
		{QIF_INODES, FS_DQ_ICOUNT},
		{QIF_BTIME, FS_DQ_BTIMER},
		{QIF_ITIME, FS_DQ_ITIMER},
		{QIF_ALL, QUOTA_SETTABLE_FIELDS},
		{QIF_BLIMITS | QIF_ITIME, FS_DQ_BSOFT | FS_DQ_BHARD | FS_DQ_ITIMER},
	};
	for (const Case &c : cases) {
		if_dqblk in{};
		in.dqb_valid = c.valid;
		fs_disk_quota out;
		quota_if_dqblk_to_disk(&in, &out);
		EXPECT_EQ(out.d_fieldmask, c.mask) << "valid " << c.valid;
		EXPECT_EQ(out.d_version, FS_DQUOT_VERSION);
	}
	EXPECT_EQ(QUOTA_SETTABLE_FIELDS, 0x30cf);
}

TEST(QuotaRules, RecordsConvertFieldForFieldBothWays)
{
	if_dqblk in{100, 80, 123456, 10, 8, 7, 1000, 2000, QIF_ALL, 0};
	fs_disk_quota d;
	quota_if_dqblk_to_disk(&in, &d);
	EXPECT_EQ(d.d_blk_hardlimit, 100u);
	EXPECT_EQ(d.d_blk_softlimit, 80u);
	EXPECT_EQ(d.d_bcount, 123456u);
	EXPECT_EQ(d.d_ino_hardlimit, 10u);
	EXPECT_EQ(d.d_ino_softlimit, 8u);
	EXPECT_EQ(d.d_icount, 7u);
	EXPECT_EQ(d.d_btimer, 1000);
	EXPECT_EQ(d.d_itimer, 2000);
	if_dqblk back;
	memset(&back, 0xa5, sizeof(back));
	d.d_fieldmask = FS_DQ_BSOFT; // the output always claims every field
	quota_disk_to_if_dqblk(&d, &back);
	in.dqb_valid = QIF_ALL;
	EXPECT_EQ(memcmp(&back, &in, sizeof(in)), 0);
	EXPECT_EQ(back.dqb_padding, 0u);
}

TEST(QuotaRules, SpaceRoundsUpToKibibyteBlocks)
{
	EXPECT_EQ(quota_space_to_blocks(0), 0u);
	EXPECT_EQ(quota_space_to_blocks(1), 1u);
	EXPECT_EQ(quota_space_to_blocks(1024), 1u);
	EXPECT_EQ(quota_space_to_blocks(1025), 2u);
	EXPECT_EQ(quota_blocks_to_space(3), 3072);
}

struct LimitCase {
	const char *what;
	quota_limit_check check;
	int error;
	int warning;
	s64 grace_end;
};

TEST(QuotaRules, LimitCheckTable)
{
	constexpr s64 now = 10000;
	const LimitCase cases[] = {
		{"no limits", {500, 100, 0, 0, 0, now, 60, false, false}, 0, 0, 0},
		{"below both", {500, 100, 1000, 800, 0, now, 60, false, false}, 0, 0, 0},
		{"exactly at the hard limit", {900, 100, 1000, 0, 0, now, 60, false, false}, 0, 0, 0},
		{"past the hard limit", {900, 101, 1000, 0, 0, now, 60, false, false}, -EDQUOT, QUOTA_LIMIT_HARD, 0},
		{"past the hard limit, preallocation: no warning", {900, 101, 1000, 0, 0, now, 60, true, false}, -EDQUOT, 0, 0},
		{"past the hard limit, privileged", {900, 101, 1000, 0, 0, now, 60, false, true}, 0, 0, 0},
		{"crossing the soft limit starts the grace", {700, 101, 1000, 800, 0, now, 60, false, false}, 0,
		 QUOTA_LIMIT_SOFT, now + 60},
		{"preallocation never crosses the soft limit", {700, 101, 1000, 800, 0, now, 60, true, false}, -EDQUOT, 0, 0},
		{"over the soft limit, grace running", {850, 10, 1000, 800, now + 1, now, 60, false, false}, 0, 0, now + 1},
		{"grace over", {850, 10, 1000, 800, now, now, 60, false, false}, -EDQUOT, QUOTA_LIMIT_SOFT_LONG, now},
		{"grace over, privileged", {850, 10, 1000, 800, now, now, 60, false, true}, 0, 0, now},
		{"hard wins over an expired grace", {850, 200, 1000, 800, now - 5, now, 60, false, false}, -EDQUOT,
		 QUOTA_LIMIT_HARD, now - 5},
	};
	for (const LimitCase &c : cases) {
		quota_limit_result r = quota_check_limit(&c.check);
		EXPECT_EQ(r.error, c.error) << c.what;
		EXPECT_EQ(r.warning, c.warning) << c.what;
		EXPECT_EQ(r.new_grace_end, c.grace_end) << c.what;
	}
}

TEST(QuotaRules, FreeingWarnings)
{
	struct Case {
		s64 usage, amount, hard, soft;
		int warning;
	} cases[] = {
		{900, 200, 1000, 800, 2},  // to the soft limit or below
		{900, 100, 1000, 800, 2},  // exactly at the soft limit
		{900, 50, 1000, 800, 0},   // still over the soft limit
		{1000, 50, 1000, 800, 1},  // from the hard limit to below it
		{1100, 50, 1000, 800, 0},  // still at or over the hard limit
		{1000, 50, 1000, 0, 1},	   // no soft limit
		{700, 100, 1000, 800, 0},  // was never over
		{500, 500, 0, 0, 0},	   // no limits at all
	};
	for (const Case &c : cases)
		EXPECT_EQ(quota_free_warning(c.usage, c.amount, c.hard, c.soft), c.warning)
			<< c.usage << " - " << c.amount;
}

TEST(QuotaRules, GraceAfterTheAdministratorsChange)
{
	bool clear = false;
	EXPECT_EQ(quota_grace_after_set(500, 0, 77, false, 0, 1000, 60, &clear), 0);
	EXPECT_TRUE(clear);
	EXPECT_EQ(quota_grace_after_set(500, 800, 77, false, 0, 1000, 60, &clear), 0);
	EXPECT_TRUE(clear);
	// At or over the soft limit: the grace starts now, unless a timer came
	// with the change.
	EXPECT_EQ(quota_grace_after_set(800, 800, 0, false, 0, 1000, 60, &clear), 1060);
	EXPECT_FALSE(clear);
	EXPECT_EQ(quota_grace_after_set(900, 800, 0, true, 5000, 1000, 60, &clear), 5000);
	EXPECT_FALSE(clear);
}

TEST(QuotaRules, CompatStatDropsTheFileRecordPadding)
{
	fs_quota_stat s{};
	s.qs_version = 1;
	s.qs_flags = 0x1234;
	s.qs_pad = 9;
	s.qs_uquota = {11, 12, 13, 0};
	s.qs_gquota = {21, 22, 23, 0};
	s.qs_incoredqs = 31;
	s.qs_btimelimit = 41;
	s.qs_itimelimit = 42;
	s.qs_rtbtimelimit = 43;
	s.qs_bwarnlimit = 51;
	s.qs_iwarnlimit = 52;
	compat_fs_quota_stat c;
	quota_stat_to_compat(&s, &c);
	unsigned char raw[68];
	memcpy(raw, &c, sizeof(raw));
	auto u32_at = [&](int off) { u32 v; memcpy(&v, raw + off, 4); return v; };
	auto u64_at = [&](int off) { u64 v; memcpy(&v, raw + off, 8); return v; };
	auto u16_at = [&](int off) { u16 v; memcpy(&v, raw + off, 2); return v; };
	EXPECT_EQ(raw[0], 1);
	EXPECT_EQ(u16_at(2), 0x1234);
	EXPECT_EQ(raw[4], 9);
	EXPECT_EQ(u64_at(8), 11u);
	EXPECT_EQ(u64_at(16), 12u);
	EXPECT_EQ(u32_at(24), 13u);
	EXPECT_EQ(u64_at(28), 21u);
	EXPECT_EQ(u64_at(36), 22u);
	EXPECT_EQ(u32_at(44), 23u);
	EXPECT_EQ(u32_at(48), 31u);
	EXPECT_EQ(u32_at(52), 41u);
	EXPECT_EQ(u32_at(56), 42u);
	EXPECT_EQ(u32_at(60), 43u);
	EXPECT_EQ(u16_at(64), 51);
	EXPECT_EQ(u16_at(66), 52);
}

TEST(QuotaRules, HashStaysInItsPageAndSeparatesTypes)
{
	const unsigned long sb = 0xffff888012345600ul;
	for (u32 id = 0; id < 5000; id += 7) {
		EXPECT_LE(quota_hash_bucket(sb, id, 0), dq_hash_mask);
		EXPECT_LE(quota_hash_bucket(sb, id, 1), dq_hash_mask);
	}
	// The formula: ((sb >> 6) ^ id) * (2 - type), folded by 9 bits.
	unsigned long h = ((sb >> 6) ^ 1000ul) * 2;
	EXPECT_EQ(quota_hash_bucket(sb, 1000, 0), (h + (h >> 9)) & 511);
}

TEST(QuotaIdentifiers, TypeThenNumber)
{
	constexpr kqid u5 = make_kqid_uid(KUIDT_INIT(5));
	constexpr kqid g5 = make_kqid_gid(KGIDT_INIT(5));
	constexpr kqid u6 = make_kqid_uid(KUIDT_INIT(6));
	constexpr kqid big_user = make_kqid_uid(KUIDT_INIT(0xfffffff0u));
	constexpr kqid g0 = make_kqid_gid(KGIDT_INIT(0));
	constexpr kqid p0 = make_kqid_projid(KPROJIDT_INIT(0));
	EXPECT_FALSE(qid_eq(u5, g5)); // the same number, different types
	EXPECT_TRUE(qid_eq(u5, make_kqid_uid(KUIDT_INIT(5))));
	EXPECT_TRUE(qid_lt(u5, u6));
	EXPECT_FALSE(qid_lt(u6, u5));
	EXPECT_TRUE(qid_lt(big_user, g0)); // every user before every group
	EXPECT_TRUE(qid_lt(g0, p0));
	EXPECT_TRUE(qid_lt(u5, big_user)); // numbers compare unsigned
	EXPECT_FALSE(qid_lt(u5, u5));
	EXPECT_TRUE(qid_valid(u5));
	EXPECT_FALSE(qid_valid(make_kqid_invalid(USRQUOTA)));
	EXPECT_FALSE(qid_valid(make_kqid_invalid(GRPQUOTA)));
	EXPECT_FALSE(qid_valid(make_kqid_invalid(PRJQUOTA)));
}

} // namespace
