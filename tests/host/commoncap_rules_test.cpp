// The capability rules on plain values: "security.capability" decoding,
// the set fix-ups of a user ID change, the allowed capset changes and the
// securebits prctls.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/commoncap_rules.h>

namespace {

constexpr kernel_cap_t caps(u32 low, u32 high = 0)
{
	return kernel_cap_t{{low, high}};
}

bool same(const kernel_cap_t &a, const kernel_cap_t &b)
{
	return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}

// An attribute image: magic_etc then permitted/inheritable word pairs,
// little-endian, in a buffer with room to spare so that an over-read past
// `size` would show as the canary's bytes in the result.
struct Attr {
	unsigned char bytes[32];
};

Attr attr(u32 magic, u32 p0, u32 i0, u32 p1, u32 i1)
{
	Attr a;
	memset(a.bytes, 0xa5, sizeof(a.bytes));
	const u32 words[] = {magic, p0, i0, p1, i1};
	for (int w = 0; w < 5; w++)
		for (int b = 0; b < 4; b++)
			a.bytes[4 * w + b] = static_cast<unsigned char>(words[w] >> (8 * b));
	return a;
}

TEST(CommoncapRules, FileCapabilityDecodeTable)
{
	struct Case {
		const char *name;
		u32 magic;
		ssize_t size;
		int error;
		kernel_cap_t permitted;
		kernel_cap_t inheritable;
	} cases[] = {
		{"rev1 exact", VFS_CAP_REVISION_1, 12, 0, caps(0x11), caps(0x22)},
		{"rev1 effective", VFS_CAP_REVISION_1 | VFS_CAP_FLAGS_EFFECTIVE, 12, 0, caps(0x11), caps(0x22)},
		{"rev2 exact", VFS_CAP_REVISION_2, 20, 0, caps(0x11, 0x3f), caps(0x22, 0x01)},
		{"rev1 with rev2 size", VFS_CAP_REVISION_1, 20, -EINVAL, caps(0), caps(0)},
		{"rev2 with rev1 size", VFS_CAP_REVISION_2, 12, -EINVAL, caps(0), caps(0)},
		{"rev2 short", VFS_CAP_REVISION_2, 19, -EINVAL, caps(0), caps(0)},
		{"rev2 long", VFS_CAP_REVISION_2, 21, -EINVAL, caps(0), caps(0)},
		{"revision 0", 0, 12, -EINVAL, caps(0), caps(0)},
		{"revision 3", 0x03000000, 20, -EINVAL, caps(0), caps(0)},
		{"bad magic", 0xff000000, 20, -EINVAL, caps(0), caps(0)},
		{"under four bytes", VFS_CAP_REVISION_1, 3, -EINVAL, caps(0), caps(0)},
		{"empty", VFS_CAP_REVISION_1, 0, -EINVAL, caps(0), caps(0)},
		{"negative size", VFS_CAP_REVISION_1, -1, -EINVAL, caps(0), caps(0)},
	};
	for (const Case &c : cases) {
		Attr a = attr(c.magic, 0x11, 0x22, 0x3f, 0x01);
		cpu_vfs_cap_data out;
		memset(&out, 0x5a, sizeof(out));
		EXPECT_EQ(vfs_caps_decode(a.bytes, c.size, &out), c.error) << c.name;
		EXPECT_TRUE(same(out.permitted, c.permitted)) << c.name;
		EXPECT_TRUE(same(out.inheritable, c.inheritable)) << c.name;
		if (c.error == 0) {
			EXPECT_EQ(out.magic_etc, c.magic) << c.name;
		}
	}
}

// Bits above capability 37 are masked off; revision 1 reads one word pair
// and leaves the high words empty, whatever follows the attribute.
TEST(CommoncapRules, FileCapabilityDecodeMasksAndReadsNoFurther)
{
	Attr a = attr(VFS_CAP_REVISION_2, 0xffffffff, 0x80000001, 0xffffffff, 0xffffffc0);
	cpu_vfs_cap_data out;
	ASSERT_EQ(vfs_caps_decode(a.bytes, 20, &out), 0);
	EXPECT_TRUE(same(out.permitted, caps(0xffffffff, 0x3f)));
	EXPECT_TRUE(same(out.inheritable, caps(0x80000001, 0)));

	// Revision 1 in a buffer of exactly 12 bytes (ASan catches a longer read).
	unsigned char exact[12];
	memcpy(exact, a.bytes, sizeof(exact));
	exact[3] = 0x01;
	ASSERT_EQ(vfs_caps_decode(exact, 12, &out), 0);
	EXPECT_EQ(out.magic_etc, VFS_CAP_REVISION_1);
	EXPECT_TRUE(same(out.permitted, caps(0xffffffff, 0)));
	EXPECT_TRUE(same(out.inheritable, caps(0x80000001, 0)));

	// An unaligned value decodes the same.
	unsigned char shifted[21];
	memcpy(shifted + 1, a.bytes, 20);
	ASSERT_EQ(vfs_caps_decode(shifted + 1, 20, &out), 0);
	EXPECT_TRUE(same(out.permitted, caps(0xffffffff, 0x3f)));
}

constexpr kuid_t root{0};
constexpr kuid_t user{1000};
constexpr kernel_cap_t full = CAP_FULL_SET;

cap_uid_set ids(kuid_t uid, kuid_t euid, kuid_t suid, kuid_t fsuid)
{
	return cap_uid_set{uid, euid, suid, fsuid};
}

TEST(CommoncapRules, SetuidFixupTable)
{
	const unsigned keep = issecure_mask(SECURE_KEEP_CAPS);
	const unsigned nofix = issecure_mask(SECURE_NO_SETUID_FIXUP);
	const kernel_cap_t fs_dropped = caps(~0x0800021fu, 0x3e);
	struct Case {
		const char *name;
		int flags;
		unsigned securebits;
		cap_uid_set before, after;
		kernel_cap_t permitted, effective; // on entry
		int error;
		kernel_cap_t want_permitted, want_effective;
	} cases[] = {
		{"setuid root to user drops all", LSM_SETID_ID, 0, ids(root, root, root, root),
		 ids(user, user, user, user), full, full, 0, caps(0), caps(0)},
		{"setresuid keeping saved root keeps permitted", LSM_SETID_RES, 0, ids(root, root, root, root),
		 ids(user, user, root, user), full, full, 0, full, caps(0)},
		{"setreuid user to euid root raises effective", LSM_SETID_RE, 0, ids(user, user, root, user),
		 ids(user, root, root, root), caps(0x3), caps(0), 0, caps(0x3), caps(0x3)},
		{"keep-caps keeps permitted, effective still cleared", LSM_SETID_ID, keep,
		 ids(root, root, root, root), ids(user, user, user, user), full, full, 0, full, caps(0)},
		{"no fix-up securebit changes nothing", LSM_SETID_ID, nofix, ids(root, root, root, root),
		 ids(user, user, user, user), full, full, 0, full, full},
		{"user to user changes nothing", LSM_SETID_RES, 0, ids(user, user, user, user),
		 ids(kuid_t{1001}, kuid_t{1001}, kuid_t{1001}, kuid_t{1001}), caps(0x4), caps(0x4),
		 0, caps(0x4), caps(0x4)},
		{"setfsuid 0 to 1000 drops the file-system set", LSM_SETID_FS, 0, ids(root, root, root, root),
		 ids(root, root, root, user), full, full, 0, full, fs_dropped},
		{"setfsuid 1000 to 0 raises the permitted file-system set", LSM_SETID_FS, 0,
		 ids(root, root, root, user), ids(root, root, root, root), caps(0x0800000f, 0x1), caps(0x100), 0,
		 caps(0x0800000f, 0x1), caps(0x0800010f, 0x1)},
		{"setfsuid with no fix-up securebit", LSM_SETID_FS, nofix, ids(root, root, root, root),
		 ids(root, root, root, user), full, full, 0, full, full},
		{"unknown kind", 3, 0, ids(root, root, root, root), ids(user, user, user, user), full, full,
		 -EINVAL, full, full},
		{"kind zero", 0, nofix, ids(root, root, root, root), ids(user, user, user, user), full, full,
		 -EINVAL, full, full},
	};
	for (const Case &c : cases) {
		kernel_cap_t permitted = c.permitted, effective = c.effective;
		EXPECT_EQ(cap_setuid_fixup(c.flags, c.securebits, root, &c.before, &c.after, &permitted, &effective),
			  c.error)
			<< c.name;
		EXPECT_TRUE(same(permitted, c.want_permitted)) << c.name;
		EXPECT_TRUE(same(effective, c.want_effective))
			<< c.name << ": " << std::hex << effective.cap[0] << " " << effective.cap[1];
	}
}

// Root is uid 0 of the old credentials' namespace, not global uid 0.
TEST(CommoncapRules, SetuidFixupUsesTheNamespaceRoot)
{
	const kuid_t ns_root{100000};
	cap_uid_set before = ids(ns_root, ns_root, ns_root, ns_root);
	cap_uid_set after = ids(kuid_t{101000}, kuid_t{101000}, kuid_t{101000}, kuid_t{101000});
	kernel_cap_t permitted = full, effective = full;
	ASSERT_EQ(cap_setuid_fixup(LSM_SETID_ID, 0, ns_root, &before, &after, &permitted, &effective), 0);
	EXPECT_TRUE(same(permitted, caps(0)));
	EXPECT_TRUE(same(effective, caps(0)));

	permitted = full, effective = full;
	ASSERT_EQ(cap_setuid_fixup(LSM_SETID_ID, 0, root, &before, &after, &permitted, &effective), 0);
	EXPECT_TRUE(same(permitted, full));
	EXPECT_TRUE(same(effective, full));
}

TEST(CommoncapRules, CapsetTable)
{
	// The old task: permitted 0xf, inheritable 0x10, bounding 0xff.
	const cap_task_sets old = {caps(0x3), caps(0x10), caps(0xf), caps(0xff)};
	struct Case {
		const char *name;
		bool may_setpcap;
		kernel_cap_t effective, inheritable, permitted;
		int error;
	} cases[] = {
		{"no change", false, caps(0x3), caps(0x10), caps(0xf), 0},
		{"drop permitted and effective", false, caps(0x1), caps(0x10), caps(0x1), 0},
		{"inheritable from permitted", false, caps(0), caps(0x1f), caps(0xf), 0},
		{"inheritable beyond permitted without CAP_SETPCAP", false, caps(0), caps(0x30), caps(0xf), -EPERM},
		{"inheritable beyond permitted with CAP_SETPCAP", true, caps(0), caps(0x30), caps(0xf), 0},
		{"inheritable beyond bounding set even with CAP_SETPCAP", true, caps(0), caps(0x100), caps(0xf),
		 -EPERM},
		{"inheritable kept outside a shrunk bounding set", false, caps(0), caps(0x10), caps(0), 0},
		{"permitted grows", true, caps(0), caps(0x10), caps(0x1f), -EPERM},
		{"permitted grows in the high word", true, caps(0), caps(0x10), caps(0xf, 0x1), -EPERM},
		{"effective outside new permitted", false, caps(0x4), caps(0x10), caps(0x3), -EPERM},
		{"effective inside new permitted, outside old effective", false, caps(0xc), caps(0x10), caps(0xf),
		 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(cap_capset_allowed(c.may_setpcap, &old, &c.effective, &c.inheritable, &c.permitted),
			  c.error)
			<< c.name;

	// The bounding set limits inheritable only through old inheritable.
	const cap_task_sets narrow = {caps(0), caps(0x10), caps(0xf), caps(0x1)};
	kernel_cap_t e = caps(0), i = caps(0x12), p = caps(0xf);
	EXPECT_EQ(cap_capset_allowed(true, &narrow, &e, &i, &p), -EPERM);
	i = caps(0x11);
	EXPECT_EQ(cap_capset_allowed(true, &narrow, &e, &i, &p), 0);
}

TEST(CommoncapRules, KeepcapsTable)
{
	const unsigned keep = issecure_mask(SECURE_KEEP_CAPS);
	const unsigned keep_locked = issecure_mask(SECURE_KEEP_CAPS_LOCKED);
	struct Case {
		unsigned securebits;
		unsigned long value;
		int error;
		unsigned result;
	} cases[] = {
		{0, 1, 0, keep},
		{keep, 0, 0, 0},
		{0x3, 1, 0, 0x3 | keep},
		{0, 2, -EINVAL, 0xdead},
		{0, ~0ul, -EINVAL, 0xdead},
		{keep_locked, 1, -EPERM, 0xdead},
		{keep | keep_locked, 0, -EPERM, 0xdead},
		{keep_locked, 2, -EINVAL, 0xdead},
	};
	for (const Case &c : cases) {
		unsigned result = 0xdead;
		EXPECT_EQ(cap_keepcaps_change(c.securebits, c.value, &result), c.error)
			<< c.securebits << " " << c.value;
		EXPECT_EQ(result, c.result) << c.securebits << " " << c.value;
	}
}

TEST(CommoncapRules, SetSecurebitsTable)
{
	struct Case {
		unsigned securebits;
		unsigned long value;
		bool may_setpcap;
		int error;
	} cases[] = {
		{0, 0x01, true, 0},                // noroot
		{0, 0x3f, true, 0},                // every bit, locks included
		{0x01, 0, true, 0},                // unlocked bit cleared
		{0x02, 0x02, true, 0},             // lock kept, locked bit unchanged
		{0x03, 0x03 | 0x10, true, 0},      // another bit changes beside a lock
		{0, 0x01, false, -EPERM},          // without CAP_SETPCAP
		{0x02, 0x03, true, -EPERM},        // a locked bit set
		{0x03, 0x02, true, -EPERM},        // a locked bit cleared
		{0x02, 0, true, -EPERM},           // a lock cleared
		{0x2a, 0x2a, true, 0},             // every lock, nothing changes
		{0x2a, 0x2b, true, -EPERM},
		{0x20, 0x30, true, -EPERM},        // keep-caps under its lock
		{0, 0x40, true, -EPERM},           // undefined bit
		{0, 0x100000000ul, true, -EPERM},  // beyond 32 bits
	};
	for (const Case &c : cases)
		EXPECT_EQ(cap_securebits_change(c.securebits, c.value, c.may_setpcap), c.error)
			<< std::hex << c.securebits << " -> " << c.value;
}

TEST(CommoncapRules, BoundingSetReadTable)
{
	const kernel_cap_t bset = caps(0x1, 0x20);
	struct Case {
		unsigned long cap;
		int answer;
	} cases[] = {{0, 1}, {1, 0}, {32, 0}, {37, 1}, {38, -EINVAL}, {~0ul, -EINVAL}};
	for (const Case &c : cases)
		EXPECT_EQ(cap_bset_read(&bset, c.cap), c.answer) << c.cap;
}

cpu_vfs_cap_data file_caps(u32 magic, kernel_cap_t forced, kernel_cap_t allowed)
{
	return cpu_vfs_cap_data{magic, forced, allowed};
}

TEST(CommoncapRules, ExecFileCapsTable)
{
	const u32 eff = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
	struct Case {
		const char *name;
		cpu_vfs_cap_data file;
		kernel_cap_t bset, inheritable;
		int error;
		kernel_cap_t permitted;
		bool effective, has_cap;
	} cases[] = {
		{"forced within bounding set", file_caps(eff, caps(0x3), caps(0)), full, caps(0), 0, caps(0x3), true,
		 true},
		{"allowed through inheritable only", file_caps(VFS_CAP_REVISION_2, caps(0), caps(0x30)), full,
		 caps(0x10), 0, caps(0x10), false, true},
		{"forced and allowed combine", file_caps(VFS_CAP_REVISION_1, caps(0x1), caps(0x6)), full, caps(0x4),
		 0, caps(0x5), false, true},
		{"shortfall with effective flag", file_caps(eff, caps(0x3), caps(0)), caps(0x1), caps(0), -EPERM,
		 caps(0), true, true},
		{"shortfall without effective flag", file_caps(VFS_CAP_REVISION_2, caps(0x3), caps(0)), caps(0x1),
		 caps(0), 0, caps(0x1), false, true},
		{"shortfall in the high word", file_caps(eff, caps(0, 0x1), caps(0)), caps(~0u, 0), caps(0), -EPERM,
		 caps(0), true, true},
		{"forced outside bounding set but allowed and inheritable", file_caps(eff, caps(0x2), caps(0x2)),
		 caps(0), caps(0x2), 0, caps(0x2), true, true},
	};
	for (const Case &c : cases) {
		kernel_cap_t permitted = caps(0xdead);
		bool effective = !c.effective, has_cap = !c.has_cap;
		EXPECT_EQ(cap_exec_file_caps(&c.file, &c.bset, &c.inheritable, &permitted, &effective, &has_cap),
			  c.error)
			<< c.name;
		EXPECT_TRUE(same(permitted, c.permitted)) << c.name << ": " << std::hex << permitted.cap[0];
		EXPECT_EQ(effective, c.effective) << c.name;
		EXPECT_EQ(has_cap, c.has_cap) << c.name;
	}
}

cap_exec_creds exec_ids(uid_t uid, uid_t euid, kernel_cap_t permitted = caps(0))
{
	return cap_exec_creds{kuid_t{uid}, kuid_t{euid}, kgid_t{uid}, kgid_t{uid}, permitted};
}

TEST(CommoncapRules, ExecRootRulesTable)
{
	const unsigned noroot = issecure_mask(SECURE_NOROOT);
	const kernel_cap_t bset = caps(0xff00), inh = caps(0x1);
	struct Case {
		const char *name;
		unsigned securebits;
		cap_exec_creds ids;
		bool has_cap;
		bool warn;
		kernel_cap_t permitted;
		bool effective;
	} cases[] = {
		{"user runs a plain program", 0, exec_ids(1000, 1000, caps(0x4)), false, false, caps(0x4), false},
		{"set-user-ID root run by a user", 0, exec_ids(1000, 0), false, false, caps(0xff01), true},
		{"root runs a plain program", 0, exec_ids(0, 0), false, false, caps(0xff01), true},
		{"real root, effective user", 0, exec_ids(0, 1000), false, false, caps(0xff01), false},
		{"set-user-ID root with file capabilities", 0, exec_ids(1000, 0, caps(0x4)), true, true, caps(0x4),
		 false},
		{"root with file capabilities", 0, exec_ids(0, 0, caps(0x4)), true, false, caps(0xff01), true},
		{"no-root securebit", noroot, exec_ids(0, 0, caps(0x4)), false, false, caps(0x4), false},
	};
	for (const Case &c : cases) {
		kernel_cap_t permitted = c.ids.permitted;
		bool effective = false;
		EXPECT_EQ(cap_exec_root_rules(c.securebits, root, &c.ids, c.has_cap, &bset, &inh, &permitted,
					      &effective),
			  c.warn)
			<< c.name;
		EXPECT_TRUE(same(permitted, c.permitted)) << c.name << ": " << std::hex << permitted.cap[0];
		EXPECT_EQ(effective, c.effective) << c.name;
	}
}

int setuid_questions;
bool has_setuid()
{
	setuid_questions++;
	return true;
}
bool lacks_setuid()
{
	setuid_questions++;
	return false;
}

TEST(CommoncapRules, ExecUnsafeTable)
{
	const kernel_cap_t old_permitted = caps(0x3);
	struct Case {
		const char *name;
		cap_exec_creds ids;
		unsigned unsafe;
		bool (*may_setuid)();
		cap_exec_creds want;
		int questions;
	} cases[] = {
		{"safe set-user-ID", exec_ids(1000, 0, caps(0xff)), 0, lacks_setuid, exec_ids(1000, 0, caps(0xff)), 0},
		{"tracer with CAP_SETUID alone", exec_ids(1000, 0, caps(0xff)), LSM_UNSAFE_PTRACE_CAP, lacks_setuid,
		 exec_ids(1000, 0, caps(0xff)), 0},
		{"traced, tracer lacks capability 7", exec_ids(1000, 0, caps(0xff)), LSM_UNSAFE_PTRACE, lacks_setuid,
		 exec_ids(1000, 1000, caps(0x3)), 1},
		{"traced, caller has capability 7", exec_ids(1000, 0, caps(0xff)), LSM_UNSAFE_PTRACE, has_setuid,
		 exec_ids(1000, 0, caps(0x3)), 1},
		{"no_new_privs even with capability 7", exec_ids(1000, 0, caps(0xff)), LSM_UNSAFE_NO_NEW_PRIVS,
		 has_setuid, exec_ids(1000, 1000, caps(0x3)), 1},
		{"shared, nothing gained", exec_ids(1000, 1000, caps(0x1)), LSM_UNSAFE_SHARE, lacks_setuid,
		 exec_ids(1000, 1000, caps(0x1)), 0},
		{"shared, capability gained only", exec_ids(1000, 1000, caps(0x4)), LSM_UNSAFE_SHARE, lacks_setuid,
		 exec_ids(1000, 1000, caps(0)), 1},
	};
	for (const Case &c : cases) {
		setuid_questions = 0;
		cap_exec_creds ids = c.ids;
		cap_exec_limit_unsafe(&ids, kuid_t{1000}, kgid_t{1000}, &old_permitted, c.unsafe, c.may_setuid);
		EXPECT_EQ(ids.euid.val, c.want.euid.val) << c.name;
		EXPECT_EQ(ids.egid.val, c.want.egid.val) << c.name;
		EXPECT_TRUE(same(ids.permitted, c.want.permitted)) << c.name;
		EXPECT_EQ(setuid_questions, c.questions) << c.name;
	}
}

TEST(CommoncapRules, ExecGains)
{
	const kernel_cap_t old_permitted = caps(0x3);
	cap_exec_creds same_ids = exec_ids(1000, 1000, caps(0x1));
	EXPECT_FALSE(cap_exec_gains(&same_ids, kuid_t{1000}, kgid_t{1000}, &old_permitted));
	cap_exec_creds other_egid = same_ids;
	other_egid.egid = kgid_t{5};
	EXPECT_TRUE(cap_exec_gains(&other_egid, kuid_t{1000}, kgid_t{1000}, &old_permitted));
	cap_exec_creds more_caps = exec_ids(1000, 1000, caps(0, 0x1));
	EXPECT_TRUE(cap_exec_gains(&more_caps, kuid_t{1000}, kgid_t{1000}, &old_permitted));
}

// A tree of namespaces: init (owner 0) has children a (created by 1000)
// and b (created by 2000); a has a child a1 created by 1000 inside a (that
// uid seen from init).
struct Ns {
	const Ns *parent;
	kuid_t owner;
};

TEST(CommoncapRules, CapabilityWalkTable)
{
	static const Ns init{nullptr, kuid_t{0}};
	static const Ns a{&init, kuid_t{1000}};
	static const Ns b{&init, kuid_t{2000}};
	static const Ns a1{&a, kuid_t{1000}};
	const kernel_cap_t admin = caps(1u << CAP_SYS_ADMIN);
	struct Case {
		const char *name;
		const Ns *cred_ns;
		uid_t euid;
		kernel_cap_t effective;
		const Ns *target;
		int cap;
		int answer;
	} cases[] = {
		{"own namespace, effective", &init, 0, admin, &init, CAP_SYS_ADMIN, 0},
		{"own namespace, not effective", &init, 0, admin, &init, CAP_SYS_PTRACE, -EPERM},
		{"own namespace, empty set", &a, 1000, caps(0), &a, CAP_SYS_ADMIN, -EPERM},
		{"parent's capability reaches a child", &init, 0, admin, &b, CAP_SYS_ADMIN, 0},
		{"parent's capability reaches a grandchild", &init, 0, admin, &a1, CAP_SYS_ADMIN, 0},
		{"owner of a child holds every capability", &init, 1000, caps(0), &a, CAP_SYS_ADMIN, 0},
		{"owner of a child holds it in the grandchild", &init, 1000, caps(0), &a1, CAP_SYS_RAWIO, 0},
		{"another uid of the parent owns nothing", &init, 1001, caps(0), &a, CAP_SYS_ADMIN, -EPERM},
		{"owner uid inside a grandchild's parent", &a, 1000, caps(0), &a1, CAP_SYS_ADMIN, 0},
		{"child towards the initial namespace", &a, 0, CAP_FULL_SET, &init, CAP_SYS_ADMIN, -EPERM},
		{"sibling namespace", &a, 0, CAP_FULL_SET, &b, CAP_SYS_ADMIN, -EPERM},
		{"owner of b from inside a", &a, 2000, CAP_FULL_SET, &b, CAP_SYS_ADMIN, -EPERM},
		{"capability in the high word", &init, 0, caps(0, 1u << (CAP_LAST_CAP - 32)), &init, CAP_LAST_CAP, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(cap_capable_walk(c.cred_ns, kuid_t{c.euid}, c.effective, c.target, &init, c.cap), c.answer)
			<< c.name;
}

} // namespace
