// The access vector cache's slot and audit arithmetic, the control file
// system's inode numbering and object-name decoding, and the network label
// caches' buckets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../security/sevarno/include/avc_rules.h"
#include "../../security/sevarno/include/netcache_rules.h"
#include "../../security/sevarno/include/sevarnofs_rules.h"

namespace {

TEST(SevarnoAvcRules, HashMixesTheKeyIntoNineBits)
{
	EXPECT_EQ(avc_rules::hash(0, 0, 0), 0u);
	EXPECT_EQ(avc_rules::hash(1, 0, 0), 1u);
	EXPECT_EQ(avc_rules::hash(0, 1, 0), 4u);
	EXPECT_EQ(avc_rules::hash(0, 0, 1), 16u);
	EXPECT_EQ(avc_rules::hash(5, 7, 2), (5u ^ 28u ^ 32u) & 511u);
	// Shifts are done in 32 bits: high bits fall out, the mask keeps nine.
	EXPECT_EQ(avc_rules::hash(0xffffffffu, 0xffffffffu, 0xffff), (0xffffffffu ^ 0xfffffffcu ^ 0xffff0u) & 511u);
	for (u32 s = 0; s < 2000; s += 7)
		EXPECT_LT(avc_rules::hash(s, s * 3, static_cast<u16>(s)), 512u);
}

TEST(SevarnoAvcRules, ReclaimSlotWrapsTheHint)
{
	EXPECT_EQ(avc_rules::reclaim_slot(1), 1u);
	EXPECT_EQ(avc_rules::reclaim_slot(512), 0u);
	EXPECT_EQ(avc_rules::reclaim_slot(513), 1u);
	// A hint that overflowed keeps walking the slots in turn.
	EXPECT_EQ(avc_rules::reclaim_slot(-1), 511u);
}

TEST(SevarnoAvcRules, AuditedBitsFollowTheDecision)
{
	const struct {
		u32 requested, allowed, auditallow, auditdeny;
		int result;
		u32 override_deny;
		u32 want_audited, want_denied;
	} cases[] = {
		// Granted: only the audit-allow bits.
		{0x3, 0xff, 0x0, 0xffffffff, 0, 0, 0x0, 0x0},
		{0x3, 0xff, 0x2, 0xffffffff, 0, 0, 0x2, 0x0},
		// Denied: the denied bits the audit-deny vector names.
		{0x6, 0x2, 0x0, 0xffffffff, -13, 0, 0x4, 0x4},
		{0x6, 0x2, 0x0, 0x0, -13, 0, 0x0, 0x4},
		// Granted in permissive operation: still the denied bits.
		{0x6, 0x2, 0x0, 0xffffffff, 0, 0, 0x4, 0x4},
		// The caller's audit-deny vector replaces the decision's.
		{0x6, 0x0, 0x0, 0xffffffff, -13, 0x2, 0x2, 0x6},
		// A failure with nothing denied audits everything as denied.
		{0x5, 0xff, 0x0, 0x0, -13, 0, 0x5, 0x5},
	};
	for (const auto &c : cases) {
		u32 denied = 0xdead;
		EXPECT_EQ(avc_rules::audit_required(c.requested, c.allowed, c.auditallow, c.auditdeny, c.result,
						    c.override_deny, &denied),
			  c.want_audited);
		EXPECT_EQ(denied, c.want_denied);
	}
}

TEST(SevarnoFsRules, FixedAndDynamicInodeNumbers)
{
	using namespace sevarnofs_rules;
	EXPECT_EQ(SEL_LOAD, 3u);
	EXPECT_EQ(SEL_ENFORCE, 4u);
	EXPECT_EQ(SEL_USER, 9u);
	EXPECT_EQ(SEL_CHECKREQPROT, 15u);
	EXPECT_EQ(SEL_STATUS, 19u);
	EXPECT_EQ(SEL_INO_NEXT, 21u);
	EXPECT_EQ(class_to_ino(2), 0x04000000u + 66);
	EXPECT_EQ(perm_to_ino(2, 5), 0x04000000u + 71);
	EXPECT_EQ(ino_to_class(perm_to_ino(7, 32)), 7);
	EXPECT_EQ(ino_to_perm(perm_to_ino(7, 32)), 32u);
	EXPECT_EQ(ino_to_perm(class_to_ino(7)), 0u);
	EXPECT_EQ(ino_index(SEL_BOOL_INO_OFFSET | 12), 12u);
	// Class directories start past every class's index and permissions.
	EXPECT_EQ(first_class_dir_ino(49), 0x04000000u + 51 * 33);
	EXPECT_GT(first_class_dir_ino(49), perm_to_ino(49, 32));
}

std::string decode(const char *in, bool *ok)
{
	char buf[64];
	strncpy(buf, in, sizeof(buf));
	*ok = sevarnofs_rules::decode_objname(buf);
	return *ok ? std::string(buf) : std::string();
}

TEST(SevarnoFsRules, ObjectNamesDecode)
{
	const struct {
		const char *in;
		bool ok;
		const char *out;
	} cases[] = {
		{"plain", true, "plain"},
		{"a+b%2Fc", true, "a b/c"},
		{"%41%62", true, "Ab"},
		{"%e2%82%ac", true, "\xe2\x82\xac"},
		{"end%00gone", true, "end"},
		{"bad%G1", false, ""},
		{"bad%1G", false, ""},
		{"short%4", false, ""},
		{"short%", false, ""},
		{"", true, ""},
	};
	for (const auto &c : cases) {
		bool ok;
		std::string got = decode(c.in, &ok);
		EXPECT_EQ(ok, c.ok) << c.in;
		if (c.ok) {
			EXPECT_EQ(got, c.out) << c.in;
		}
	}
}

TEST(SevarnoNetcacheRules, Buckets)
{
	const u8 a[4] = {10, 0, 0, 1};
	const u8 b[4] = {10, 9, 9, 9};
	EXPECT_EQ(netcache_rules::netnode_hashfn_ipv4(a), 10u);
	EXPECT_EQ(netcache_rules::netnode_hashfn_ipv4(a), netcache_rules::netnode_hashfn_ipv4(b));
	u8 v6[16] = {};
	v6[12] = 0xfe;
	v6[15] = 1;
	EXPECT_EQ(netcache_rules::netnode_hashfn_ipv6(v6), 0xfeu);
	EXPECT_EQ(netcache_rules::netport_hashfn(1), netcache_rules::netport_hashfn(257));
	EXPECT_EQ(netcache_rules::netport_hashfn(513), 1u);
	EXPECT_EQ(netcache_rules::netif_hashfn(65), 1u);
	EXPECT_EQ(netcache_rules::netif_hashfn(63), 63u);
}

} // namespace
