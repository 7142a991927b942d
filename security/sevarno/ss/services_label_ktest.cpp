// The security server's SID conversions and label computation on the
// ACTIVE policy: after this suite loads a small policy, strict, default and forced string to SID
// conversions, SID to string, label computation through SIDs, the MLS copy
// and peer resolution. Needs "security=sevarno" (its own boot): it replaces
// the active policy.
#include <varno/dcache.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "../../../tests/user/sevarno_policy.h"
#include "../hooks.h"
#include "../include/classmap.h"
#include "../include/policy_ktest.h"
#include "../include/security.h"
#include "services.h"

namespace {

// Enforcing mode for one scope, around single security server calls (they
// make no access checks themselves).
struct enforcing_scope {
	int saved = sevarno_enforcing;
	enforcing_scope() { sevarno_enforcing = 1; }
	~enforcing_scope() { sevarno_enforcing = saved; }
	enforcing_scope(const enforcing_scope &) = delete;
	enforcing_scope &operator=(const enforcing_scope &) = delete;
};

const char *const proc_perms[] = {"transition", nullptr};
const char *const file_perms[] = {"read", nullptr};
const struct svp_class classes[] = {
	{"process", nullptr, proc_perms},
	{"file", nullptr, file_perms},
	{"dir", nullptr, file_perms},
	{nullptr},
};
const char *const etc_aliases[] = {"etc_alias_t", nullptr};
const struct svp_type types[] = {
	{"kernel_t"}, {"etc_t", etc_aliases}, {"dir_t"}, {"exec_t"}, {"bad_exec_t"}, {"new_t"},
	{"bad_t"}, {"resolv_t"}, {nullptr},
};
const char *const system_types[] = {"kernel_t", "new_t", nullptr};
const struct svp_role roles[] = {{"system_r", system_types}, {nullptr}};
const char *const user_roles[] = {"system_r", nullptr};
const struct svp_user users[] = {{"system_u", user_roles}, {nullptr}};
const struct svp_rule rules[] = {
	{SVP_TYPE_TRANSITION, "kernel_t", "exec_t", "process", nullptr, "new_t"},
	// A new process type the role may not have: an invalid context.
	{SVP_TYPE_TRANSITION, "kernel_t", "bad_exec_t", "process", nullptr, "bad_t"},
	{0},
};
const struct svp_filename_trans name_trans[] = {
	{"kernel_t", "dir_t", "file", "resolv.conf", "resolv_t"}, {nullptr},
};
const struct svp_isid isids[] = {
	{SECINITSID_KERNEL, "system_u:system_r:kernel_t"},
	{SECINITSID_UNLABELED, "system_u:object_r:etc_t"},
	{SECINITSID_FILE, "system_u:object_r:etc_t"},
	{0},
};

// The same policy with MLS: two sensitivities, two categories, and a user
// limited to s0.
const char *const mls_sens[] = {"s0", "s1", nullptr};
const char *const mls_cats[] = {"c0", "c1", nullptr};
const struct svp_user mls_users[] = {
	{"system_u", user_roles, nullptr, "s0-s1:c0.c1", "s0"},
	{"low_u", user_roles, nullptr, "s0-s0", "s0"},
	{nullptr},
};
const struct svp_isid mls_isids[] = {
	{SECINITSID_KERNEL, "system_u:system_r:kernel_t:s0-s1:c0.c1"},
	{SECINITSID_UNLABELED, "system_u:object_r:etc_t:s0"},
	{SECINITSID_FILE, "system_u:object_r:etc_t:s0"},
	{0},
};

// Loads the suite's policy as the active one, with MLS when asked.
int load_policy(bool mls = false)
{
	struct svp_policy p = {};
	if (mls) {
		p.mls = 1;
		p.sens = mls_sens;
		p.cats = mls_cats;
	}
	p.handle_unknown = SVP_ALLOW_UNKNOWN;
	p.classes = classes;
	p.types = types;
	p.roles = roles;
	p.users = mls ? mls_users : users;
	p.rules = rules;
	p.filename_trans = name_trans;
	p.isids = mls ? mls_isids : isids;
	return sevarno_ktest::load_test_policy(p);
}

// The string of a SID ("" on error), by either variant.
struct sid_text {
	int rc;
	char text[128];
	u32 len;
};

// Compares the string of a SID, kept alive for the comparison.
#define EXPECT_SID_TEXT(sid, expected, ...)                                            \
	do {                                                                           \
		sid_text __t = text_of(sid, ##__VA_ARGS__);                            \
		KT_EXPECT_STREQ(__t.text, expected);                                   \
	} while (0)

sid_text text_of(u32 sid, bool force = false)
{
	sid_text out = {};
	char *s = nullptr;
	out.rc = force ? security_sid_to_context_force(sid, &s, &out.len)
		       : security_sid_to_context(sid, &s, &out.len);
	if (!out.rc && s)
		strlcpy(out.text, s, sizeof(out.text));
	kfree(s);
	return out;
}

u32 sid_of(const char *text)
{
	u32 sid = 0;
	if (security_context_to_sid(text, u32(strlen(text)), &sid, GFP_KERNEL))
		return 0;
	return sid;
}

// Loads the suite's policy once.
// The suite's cases share one load: each case reads the policy only.
// Whether the suite's policy without MLS is the active one.
bool loaded;

int load_policy_once()
{
	if (loaded)
		return 0;
	int rc = load_policy();
	loaded = !rc;
	return rc;
}

} // namespace

KTEST(sevarno_label, strings_and_sids_on_the_loaded_policy)
{
	if (!sevarno_is_enabled())
		KT_SKIP("needs security=sevarno");
	KT_ASSERT_EQ(load_policy_once(), 0);

	static const char etc[] = "system_u:object_r:etc_t";
	static const char with_tail[] = "system_u:object_r:etc_t\0x";
	u32 a = 0, b = 0, c = 0;
	KT_EXPECT_EQ(security_context_to_sid(etc, 23, &a, GFP_KERNEL), 0);
	KT_EXPECT_EQ(security_context_to_sid(etc, 24, &b, GFP_KERNEL), 0);
	KT_EXPECT(a && a == b);
	KT_EXPECT_EQ(security_context_to_sid(with_tail, 25, &c, GFP_KERNEL), -EINVAL);
	KT_EXPECT_EQ(sid_of("system_u:object_r:etc_alias_t"), a);
	KT_EXPECT_EQ(sid_of("u:r"), 0u);
	KT_EXPECT_EQ(sid_of("system_u:object_r:"), 0u);

	sid_text t = text_of(a);
	KT_EXPECT_STREQ(t.text, etc);
	KT_EXPECT_EQ(t.len, 24u);
	EXPECT_SID_TEXT(SECINITSID_KERNEL, "system_u:system_r:kernel_t");

	// A context the policy does not know is kept by its string with the
	// forcing variant; the strict lookup shows it as unlabeled.
	static const char unknown[] = "system_u:object_r:no_such_t";
	u32 kept = 0;
	KT_EXPECT_EQ(security_context_to_sid(unknown, sizeof(unknown) - 1, &kept, GFP_KERNEL), -EINVAL);
	KT_ASSERT_EQ(security_context_to_sid_force(unknown, sizeof(unknown) - 1, &kept), 0);
	KT_EXPECT(kept && kept != a && kept != u32(SECINITSID_UNLABELED));
	EXPECT_SID_TEXT(kept, "system_u:object_r:etc_t");
	EXPECT_SID_TEXT(kept, unknown, true);
	u32 again = 0;
	KT_EXPECT_EQ(security_context_to_sid_default(unknown, sizeof(unknown) - 1, &again,
						     SECINITSID_FILE, GFP_KERNEL),
		     0);
	KT_EXPECT_EQ(again, kept);

	// Text after an embedded zero byte is kept with the recorded length,
	// and the forced string handed back holds all of it.
	static const char tailed[] = "system_u:object_r:no_such_t\0tail";
	u32 tailed_sid = 0;
	KT_ASSERT_EQ(security_context_to_sid_force(tailed, sizeof(tailed), &tailed_sid), 0);
	char *forced = nullptr;
	u32 forced_len = 0;
	KT_ASSERT_EQ(security_sid_to_context_force(tailed_sid, &forced, &forced_len), 0);
	KT_EXPECT_EQ(forced_len, u32(sizeof(tailed)));
	KT_ASSERT(forced);
	KT_EXPECT(ksize(forced) >= sizeof(tailed));
	KT_EXPECT_STREQ(forced, unknown);
	kfree(forced);
	KT_EXPECT_EQ(text_of(0xfffffff0u).rc == 0, true); // unknown SIDs show as unlabeled
}

KTEST(sevarno_label, labels_through_sids)
{
	if (!sevarno_is_enabled())
		KT_SKIP("needs security=sevarno");
	KT_ASSERT_EQ(load_policy_once(), 0);
	u32 kernel = SECINITSID_KERNEL;
	u32 dir = sid_of("system_u:object_r:dir_t");
	u32 exec = sid_of("system_u:object_r:exec_t");
	u32 bad_exec = sid_of("system_u:object_r:bad_exec_t");
	KT_ASSERT(dir && exec && bad_exec);

	struct qstr resolv = {};
	resolv.name = reinterpret_cast<const unsigned char *>("resolv.conf");
	resolv.len = 11;
	struct qstr other = {};
	other.name = reinterpret_cast<const unsigned char *>("resolv.conf.bak");
	other.len = 15;
	u32 out = 0;
	KT_ASSERT_EQ(security_transition_sid(kernel, dir, SECCLASS_FILE, &resolv, &out), 0);
	EXPECT_SID_TEXT(out, "system_u:object_r:resolv_t");
	KT_ASSERT_EQ(security_transition_sid(kernel, dir, SECCLASS_FILE, &other, &out), 0);
	EXPECT_SID_TEXT(out, "system_u:object_r:dir_t");
	KT_ASSERT_EQ(security_transition_sid(kernel, exec, SECCLASS_PROCESS, nullptr, &out), 0);
	EXPECT_SID_TEXT(out, "system_u:system_r:new_t");

	// The user-space forms take the policy's class values.
	u16 pol_file = unmap_class(SECCLASS_FILE);
	KT_ASSERT_EQ(security_transition_sid_user(kernel, dir, pol_file, "resolv.conf", &out), 0);
	EXPECT_SID_TEXT(out, "system_u:object_r:resolv_t");
	KT_ASSERT_EQ(security_member_sid(kernel, dir, pol_file, &out), 0);
	EXPECT_SID_TEXT(out, "system_u:object_r:dir_t");
	KT_ASSERT_EQ(security_change_sid(kernel, dir, pol_file, &out), 0);
	EXPECT_SID_TEXT(out, "system_u:object_r:dir_t");

	KT_EXPECT_EQ(security_transition_sid(kernel, 0xfffffff0u, SECCLASS_FILE, nullptr, &out) == 0,
		     true); // an unknown SID stands for the unlabeled context

	// An invalid new context: permissive operation labels with it all the
	// same, enforcing operation refuses it.
	if (!sevarno_enforcing) {
		KT_ASSERT_EQ(security_transition_sid(kernel, bad_exec, SECCLASS_PROCESS, nullptr, &out), 0);
		EXPECT_SID_TEXT(out, "system_u:system_r:bad_t");
	}
	int rc;
	out = 0;
	{
		enforcing_scope enforcing;
		rc = security_transition_sid(kernel, bad_exec, SECCLASS_PROCESS, nullptr, &out);
	}
	KT_EXPECT_EQ(rc, -EACCES);
	KT_EXPECT_EQ(out, 0u);
}

KTEST(sevarno_label, mls_copy_and_peer_labels_without_mls)
{
	if (!sevarno_is_enabled())
		KT_SKIP("needs security=sevarno");
	KT_ASSERT_EQ(load_policy_once(), 0);
	u32 dir = sid_of("system_u:object_r:dir_t");
	KT_ASSERT(dir);
	u32 out = 0;
	KT_EXPECT_EQ(security_sid_mls_copy(SECINITSID_KERNEL, dir, &out), 0);
	KT_EXPECT_EQ(out, u32(SECINITSID_KERNEL));

	struct {
		u32 nlbl_sid, nlbl_type, xfrm_sid;
		int rc;
		u32 peer;
	} cases[] = {
		{dir, 1, 0, 0, dir},
		{0, 1, SECINITSID_KERNEL, 0, SECINITSID_KERNEL},
		{dir, 5, SECINITSID_KERNEL, 0, SECINITSID_KERNEL},
		// Both labels without MLS: no answer, no error.
		{dir, 1, SECINITSID_KERNEL, 0, 0},
	};
	for (const auto &c : cases) {
		u32 peer = 0xdead;
		KT_EXPECT_EQ(security_net_peersid_resolve(c.nlbl_sid, c.nlbl_type, c.xfrm_sid, &peer), c.rc);
		KT_EXPECT_EQ(peer, c.peer);
	}
}

KTEST(sevarno_label, mls_copy_and_peer_labels_with_mls)
{
	if (!sevarno_is_enabled())
		KT_SKIP("needs security=sevarno");
	// The other cases expect the policy without MLS: they load it again.
	loaded = false;
	KT_ASSERT_EQ(load_policy(true), 0);
	KT_ASSERT(security_mls_enabled());

	u32 low = sid_of("system_u:object_r:etc_t:s0");
	u32 high = sid_of("system_u:object_r:dir_t:s1:c0");
	u32 high_too = sid_of("system_u:object_r:etc_t:s1:c0");
	u32 low_user = sid_of("low_u:system_r:kernel_t:s0");
	KT_ASSERT(low && high && high_too && low_user);

	// The first SID's user, role and type with the second's range.
	u32 out = 0;
	KT_ASSERT_EQ(security_sid_mls_copy(SECINITSID_KERNEL, high, &out), 0);
	EXPECT_SID_TEXT(out, "system_u:system_r:kernel_t:s1:c0");
	// A range the user may not have: permissive operation warns and gives
	// the context a SID all the same.
	if (!sevarno_enforcing) {
		unsigned long long seq = ktest_log_seq();
		KT_ASSERT_EQ(security_sid_mls_copy(low_user, high, &out), 0);
		EXPECT_SID_TEXT(out, "low_u:system_r:kernel_t:s1:c0");
		KT_EXPECT_EQ(ktest_log_records_since(seq, "SEVarno:  Context low_u:system_r:kernel_t:s1:c0 "
						       "would be invalid if enforcing"),
			     1);
	}
	// Enforcing operation refuses it.
	int rc;
	out = 0;
	{
		enforcing_scope enforcing;
		rc = security_sid_mls_copy(low_user, high, &out);
	}
	KT_EXPECT_EQ(rc, -EINVAL);
	KT_EXPECT_EQ(out, 0u);
	KT_EXPECT_EQ(security_sid_mls_copy(SECINITSID_KERNEL, 0xfffffff0u, &out) == 0, true);

	// Two peer labels must agree on the range.
	u32 peer = 0xdead;
	KT_EXPECT_EQ(security_net_peersid_resolve(high, 1, high_too, &peer), 0);
	KT_EXPECT_EQ(peer, high_too);
	peer = 0xdead;
	KT_EXPECT_EQ(security_net_peersid_resolve(low, 1, high, &peer), -EACCES);
	KT_EXPECT_EQ(peer, 0u);

	// Labels of new objects take the process's low level.
	u32 dir_low = sid_of("system_u:object_r:dir_t:s0");
	KT_ASSERT(dir_low);
	KT_ASSERT_EQ(security_transition_sid(SECINITSID_KERNEL, dir_low, SECCLASS_FILE, nullptr, &out), 0);
	EXPECT_SID_TEXT(out, "system_u:object_r:dir_t:s0");
}
