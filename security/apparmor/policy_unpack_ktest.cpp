// The policy stream reader on streams built by the test builder: headers
// and versions, the namespace of a set, every optional element and its
// default, the limits on arrays and exec table entries, exec index
// verification, and every truncation of a good stream refused without a
// read past its end.
#include <initializer_list>

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/list.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "apparmor.h"
#include "crypto.h"
#include "match.h"
#include "path.h"
#include "policy.h"
#include "policy_ktest_builder.h"
#include "policy_unpack.h"

namespace {

using policy_ktest_builder::profile_desc;
using policy_ktest_builder::stream;

// The entries of one unpack, freed with it.
struct unpacked {
	unpacked(const stream &s) { error = aa_unpack(s.data(), s.size(), &lh, &ns); }
	~unpacked()
	{
		struct aa_load_ent *ent, *tmp;
		list_for_each_entry_safe(ent, tmp, &lh, list) {
			list_del_init(&ent->list);
			aa_load_ent_free(ent);
		}
	}
	size_t count() const
	{
		size_t n = 0;
		for (const struct list_head *p = lh.next; p != &lh; p = p->next)
			n++;
		return n;
	}
	struct aa_profile *profile(size_t i)
	{
		struct list_head *p = lh.next;
		for (; i && p != &lh; i--)
			p = p->next;
		return p == &lh ? nullptr : list_entry(p, struct aa_load_ent, list)->new_;
	}
	struct list_head lh = LIST_HEAD_INIT(lh);
	const char *ns = nullptr;
	int error;
};

profile_desc named(const char *name)
{
	profile_desc p = {};
	p.name = name;
	return p;
}

KTEST(apparmor_unpack, later_header_may_omit_version_5)
{
	for (long version : {5L, 6L}) {
		stream s(512);
		s.header(version);
		s.profile_body(named("/bin/one"));
		s.header(-1);
		s.profile_body(named("/bin/two"));
		KT_ASSERT(s.ok());
		unpacked u(s);
		if (version == 5) {
			KT_EXPECT_EQ(u.error, 0);
			KT_ASSERT_EQ(u.count(), 2ul);
			KT_EXPECT_STREQ(u.profile(0)->base.hname, "/bin/one");
			KT_EXPECT_STREQ(u.profile(1)->base.hname, "/bin/two");
		} else {
			// The second header finds version 6 in force: the set fails
			// and the first profile is freed with it.
			KT_EXPECT_EQ(u.error, -EPROTONOSUPPORT);
			KT_EXPECT_EQ(u.count(), 0ul);
		}
	}
}

KTEST(apparmor_unpack, first_header_needs_version)
{
	stream s(256);
	s.header(-1);
	s.profile_body(named("/bin/x"));
	KT_ASSERT(s.ok());
	unpacked u(s);
	KT_EXPECT_EQ(u.error, -EPROTONOSUPPORT);
	KT_EXPECT_EQ(u.count(), 0ul);
}

KTEST(apparmor_unpack, empty_stream_is_no_profiles)
{
	struct list_head lh = LIST_HEAD_INIT(lh);
	const char *ns = "stale";
	char byte = 0;
	KT_EXPECT_EQ(aa_unpack(&byte, 0, &lh, &ns), 0);
	KT_EXPECT(list_empty(&lh));
	KT_EXPECT(ns == nullptr);
}

KTEST(apparmor_unpack, namespace_of_the_first_header_stays)
{
	stream s(512);
	s.profile(named("/bin/one"), "first");
	s.profile(named("/bin/two"), "second");
	s.profile(named("/bin/three"));
	KT_ASSERT(s.ok());
	unpacked u(s);
	KT_ASSERT_EQ(u.error, 0);
	KT_EXPECT_EQ(u.count(), 3ul);
	KT_EXPECT_STREQ(u.ns, "first");
}

// Records of the writing task's profile that hold every one of the
// needles, counted over one unpack of the stream.
struct audited {
	const char *needles[2];
	int before[2];
	explicit audited(const char *a, const char *b) : needles{a, b}
	{
		for (int i = 0; i < 2; i++)
			before[i] = ktest_log_count(needles[i]);
	}
	bool seen_once()
	{
		for (int i = 0; i < 2; i++)
			if (ktest_log_count(needles[i]) != before[i] + 1)
				return false;
		return true;
	}
};

KTEST(apparmor_unpack, rejections_are_audited_with_their_offset)
{
	// Records are written against the writer's profile: only with the
	// module active does the test task have one.
	if (!aa_initialized)
		KT_SKIP("AppArmor is not active");
	KtestPrintkUnlimitedGuard unlimited;
	char where[64];

	{
		// A later header without a version while 6 is in force: the
		// record points at that header.
		stream s(512);
		s.header(6);
		s.profile_body(named("/bin/one"));
		size_t second = s.size();
		s.header(-1);
		s.profile_body(named("/bin/two"));
		KT_ASSERT(s.ok());
		snprintf(where, sizeof(where), "\" offset=%zu", second);
		audited a("info=\"unsupported interface version\" error=-93 ", where);
		unpacked u(s);
		KT_EXPECT_EQ(u.error, -EPROTONOSUPPORT);
		KT_EXPECT(a.seen_once());
	}
	{
		// A second namespace is reported just after its name and the set
		// still loads.
		stream prefix(512), s(512);
		prefix.profile(named("/bin/one"), "first");
		prefix.header(5, "second");
		s.profile(named("/bin/one"), "first");
		s.profile(named("/bin/two"), "second");
		KT_ASSERT(prefix.ok() && s.ok());
		snprintf(where, sizeof(where), "\" offset=%zu", prefix.size());
		audited a("info=\"invalid ns change\" error=-93 ", where);
		unpacked u(s);
		KT_EXPECT_EQ(u.error, 0);
		KT_EXPECT(a.seen_once());
	}
	{
		// 17 limits: found at the array's count, named by the profile.
		u64 limits[17] = {};
		profile_desc p = named("/bin/limited");
		p.has_rlimits = true;
		p.rlimit_count = 17;
		p.rlimit_max = limits;
		stream s(1024);
		s.profile(p);
		KT_ASSERT(s.ok());
		// After the count: 17 limits of 9 bytes, the array's and the two
		// structures' ends.
		size_t at = s.size() - (17 * 9 + 3);
		snprintf(where, sizeof(where), " name=\"/bin/limited\" offset=%zu", at);
		audited a("info=\"failed to unpack profile\" error=-71 ", where);
		unpacked u(s);
		KT_EXPECT_EQ(u.error, -EPROTO);
		KT_EXPECT(a.seen_once());
	}
	{
		// A profile whose name cannot be read is "unknown".
		stream s(256);
		s.header();
		s.struct_("profile");
		s.u32_(nullptr, 1);
		KT_ASSERT(s.ok());
		audited a("info=\"failed to unpack profile\" error=-71 ", " name=\"unknown\"");
		unpacked u(s);
		KT_EXPECT_EQ(u.error, -EPROTO);
		KT_EXPECT(a.seen_once());
	}
}

KTEST(apparmor_unpack, flags_caps_and_defaults)
{
	profile_desc p = named("/usr/bin/foo//hat");
	p.attach = "/usr/bin/foo*";
	p.rename = "/usr/bin/old";
	p.hat = 0xFFFFFFF1; // only bit 0 counts
	p.mode = 2;
	p.audit = 7;
	p.caps_allow = 0x0000000300000001ull; // chown, mac_override and mac_admin
	p.caps_audit = 0x2;
	p.caps_quiet = 0x100000000ull;
	stream s(512);
	s.profile(p);
	profile_desc q = named("/bin/plain");
	q.mode = 9; // unknown: enforce
	s.profile(q);
	q = named("/bin/flagged");
	q.mode = 3;
	q.has_path_flags = true;
	q.path_flags = PATH_CHROOT_REL;
	s.profile(q);
	KT_ASSERT(s.ok());
	unpacked u(s);
	KT_ASSERT_EQ(u.error, 0);
	KT_ASSERT_EQ(u.count(), 3ul);

	struct aa_profile *a = u.profile(0);
	KT_EXPECT_STREQ(a->base.name, "hat");
	KT_EXPECT_STREQ(a->attach, "/usr/bin/foo*");
	KT_EXPECT_STREQ(a->rename, "/usr/bin/old");
	KT_EXPECT_EQ(a->flags & PFLAG_HAT, static_cast<u32>(PFLAG_HAT));
	KT_EXPECT_EQ(a->mode, APPARMOR_KILL);
	KT_EXPECT_EQ(a->audit, AUDIT_ALL);
	KT_EXPECT_EQ(a->caps.allow.cap[0], 1u);
	KT_EXPECT_EQ(a->caps.allow.cap[1], 3u);
	KT_EXPECT_EQ(a->caps.audit.cap[0], 2u);
	KT_EXPECT_EQ(a->caps.quiet.cap[1], 1u);
	// Without "path_flags" deleted files are mediated by name.
	KT_EXPECT_EQ(a->path_flags, static_cast<u32>(PATH_MEDIATE_DELETED));
	KT_EXPECT(a->file.dfa == nullptr);
	KT_EXPECT_EQ(a->file.start, AA_DFA_START);

	struct aa_profile *b = u.profile(1);
	KT_EXPECT_EQ(b->mode, APPARMOR_ENFORCE);
	KT_EXPECT_EQ(b->audit, AUDIT_NORMAL);
	KT_EXPECT_EQ(b->flags & PFLAG_HAT, 0u);
	struct aa_profile *c = u.profile(2);
	KT_EXPECT_EQ(c->mode, APPARMOR_UNCONFINED);
	KT_EXPECT_EQ(c->path_flags, static_cast<u32>(PATH_CHROOT_REL));
}

KTEST(apparmor_unpack, file_dfa_matches)
{
	const dfa_test_entry rules[] = {{"/etc/passwd", 0, 0x4, 0}, {"/tmp/x", 0, 0x6, 0}};
	profile_desc p = named("/bin/cat");
	p.file_rules = rules;
	p.file_rule_count = 2;
	stream s(16384);
	s.profile(p);
	KT_ASSERT(s.ok());
	unpacked u(s);
	KT_ASSERT_EQ(u.error, 0);
	struct aa_profile *a = u.profile(0);
	KT_ASSERT(a && a->file.dfa);
	unsigned int state = aa_dfa_match(a->file.dfa, a->file.start, "/tmp/x");
	KT_EXPECT_EQ(aa_dfa_accept_of(a->file.dfa, state), 0x6u);
	state = aa_dfa_match(a->file.dfa, a->file.start, "/tmp/y");
	KT_EXPECT_EQ(aa_dfa_accept_of(a->file.dfa, state), 0u);
	// With hashing set up (the module active) every profile has a digest.
	KT_EXPECT(aa_hash_size() == 0 || a->hash != nullptr);
}

KTEST(apparmor_unpack, rlimits_at_most_16)
{
	u64 limits[17];
	for (unsigned i = 0; i < 17; i++)
		limits[i] = 1000 + i;
	for (unsigned count : {16u, 17u}) {
		profile_desc p = named("/bin/limited");
		p.has_rlimits = true;
		p.rlimit_mask = 1u << 7;
		p.rlimit_count = count;
		p.rlimit_max = limits;
		stream s(1024);
		s.profile(p);
		KT_ASSERT(s.ok());
		unpacked u(s);
		if (count == 16) {
			KT_ASSERT_EQ(u.error, 0);
			struct aa_profile *a = u.profile(0);
			KT_EXPECT_EQ(a->rlimits.mask, 1u << 7);
			KT_EXPECT_EQ(a->rlimits.limits[7].rlim_max, 1007ul);
			KT_EXPECT_EQ(a->rlimits.limits[15].rlim_max, 1015ul);
		} else {
			KT_EXPECT_EQ(u.error, -EPROTO);
			KT_EXPECT_EQ(u.count(), 0ul);
		}
	}
}

KTEST(apparmor_unpack, xtable_entries)
{
	struct {
		const char *what;
		const char *entry;
		size_t len;
		int error;
	} cases[] = {
		{"plain name", "/bin/bar", 9, 0},
		{"namespace and profile", ":ns\0prof", 9, 0},
		{"namespace without profile", ":ns\0", 5, -EPROTO},
		{"second byte NUL", ":\0x", 4, -EPROTO},
		{"leading space", " /bin/bar", 10, -EPROTO},
		{"inner NUL in a plain name", "/a\0b", 5, -EPROTO},
	};
	for (auto &c : cases) {
		profile_desc p = named("/bin/x");
		const char *table[] = {c.entry};
		size_t lens[] = {c.len};
		p.xtable_count = 1;
		p.xtable = table;
		p.xtable_len = lens;
		stream s(512);
		s.profile(p);
		KT_ASSERT(s.ok());
		unpacked u(s);
		if (u.error != c.error)
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "xtable entry", c.what, "");
		if (!c.error && u.count() == 1) {
			struct aa_profile *a = u.profile(0);
			KT_EXPECT_EQ(a->file.trans.size, 1);
			KT_EXPECT_EQ(memcmp(a->file.trans.table[0], c.entry, c.len), 0);
		}
	}
}

KTEST(apparmor_unpack, xtable_at_most_12)
{
	const char *table[13];
	for (auto &t : table)
		t = "/bin/t";
	for (unsigned count : {12u, 13u}) {
		profile_desc p = named("/bin/x");
		p.xtable_count = count;
		p.xtable = table;
		stream s(1024);
		s.profile(p);
		KT_ASSERT(s.ok());
		unpacked u(s);
		KT_EXPECT_EQ(u.error, count == 12 ? 0 : -EPROTO);
	}
}

// An accept word whose owner half carries the old-style exec type 4 + n:
// the transition table's entry n.
constexpr u32 table_exec(u32 n)
{
	return (4 + n) << 10 | 0x1;
}

KTEST(apparmor_unpack, exec_index_within_table)
{
	if (!aa_param_paranoid_load)
		KT_SKIP("paranoid_load is off");
	const dfa_test_entry rules[] = {{"/bin/a", 0, table_exec(1), 0}, {"/bin/b", 0, table_exec(0) << 14, 0}};
	const char *table[] = {"/bin/t0", "/bin/t1"};
	for (unsigned entries : {2u, 1u}) {
		profile_desc p = named("/bin/x");
		p.file_rules = rules;
		p.file_rule_count = 2;
		p.xtable_count = entries;
		p.xtable = table;
		stream s(16384);
		s.profile(p);
		KT_ASSERT(s.ok());
		unpacked u(s);
		// With one entry, index 1 of the owner half is out of range.
		KT_EXPECT_EQ(u.error, entries == 2 ? 0 : -EPROTO);
	}
}

KTEST(apparmor_unpack, malformed_elements_refused)
{
	struct {
		const char *what;
		void (*write)(stream &);
	} cases[] = {
		{"no profile structure", [](stream &s) { s.header(); s.str(nullptr, "/x"); }},
		{"no name", [](stream &s) { s.header(); s.struct_("profile"); s.struct_("flags"); }},
		{"no flags", [](stream &s) {
			 s.header();
			 s.struct_("profile");
			 s.str(nullptr, "/x");
			 s.structend();
		 }},
		{"flags short of a word", [](stream &s) {
			 s.header();
			 s.struct_("profile");
			 s.str(nullptr, "/x");
			 s.struct_("flags");
			 s.u32_(nullptr, 0);
			 s.u32_(nullptr, 0);
			 s.structend();
		 }},
		{"bad DFA blob", [](stream &s) {
			 s.header();
			 s.struct_("profile");
			 s.str(nullptr, "/x");
			 s.blob("aadfa", "0123456789abcdef", 16);
		 }},
		{"unknown element after the profile", [](stream &s) {
			 s.profile(named("/x"));
			 s.header();
			 s.code(AA_LIST);
		 }},
	};
	for (auto &c : cases) {
		stream s(512);
		c.write(s);
		KT_ASSERT(s.ok());
		unpacked u(s);
		if (u.error != -EPROTO && u.error != -EPROTONOSUPPORT)
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "malformed stream accepted", c.what, "");
		KT_EXPECT_EQ(u.count(), 0ul);
	}
}

// Every proper prefix of a good stream is refused, each read held to the
// prefix's end (the prefix is copied into a buffer of exactly its size).
KTEST(apparmor_unpack, every_truncation_refused)
{
	const dfa_test_entry rules[] = {{"/etc/x", 0, 0x4, 0}};
	const char *table[] = {"/bin/t"};
	const u64 limits[] = {1, 2, 3};
	profile_desc p = named("/bin/x");
	p.attach = "/bin/x";
	p.has_path_flags = true;
	p.has_rlimits = true;
	p.rlimit_count = 3;
	p.rlimit_max = limits;
	p.file_rules = rules;
	p.file_rule_count = 1;
	p.xtable_count = 1;
	p.xtable = table;
	stream s(8192);
	s.profile(p, "ns");
	KT_ASSERT(s.ok());
	for (size_t len = 1; len < s.size(); len++) {
		char *copy = static_cast<char *>(kmemdup(s.data(), len, GFP_KERNEL));
		KT_ASSERT(copy);
		struct list_head lh = LIST_HEAD_INIT(lh);
		const char *ns = nullptr;
		int error = aa_unpack(copy, len, &lh, &ns);
		kfree(copy);
		if (error == 0 || !list_empty(&lh)) {
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, "truncated stream accepted", static_cast<long long>(len),
					  error);
			return;
		}
	}
}

} // namespace
