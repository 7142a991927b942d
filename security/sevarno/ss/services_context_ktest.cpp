// The security server's context conversions and label computation on
// private policies, and its answers before any policy is loaded: the MLS
// part of contexts (parsing, printing, validity, conversion to another
// policy, login ranges), the string form of whole contexts, and the new
// context computed for an object or process. The active policy is never
// touched.
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "../include/classmap.h"
#include "../include/security.h"
#include "avtab_rules.h"
#include "context_ktest.h"
#include "mls.h"
#include "services.h"
#include "services_context.h"

namespace {

// ---- A policy without MLS: users, roles, types, rules for labels ----

const char *const proc_perms[] = {"transition", nullptr};
const char *const file_perms[] = {"read", nullptr};
const struct svp_class plain_classes[] = {
	{"process", nullptr, proc_perms},
	{"file", nullptr, file_perms},
	{"dir", nullptr, file_perms},
	// A socket class whose new objects take their target's type.
	{"tcp_socket", nullptr, file_perms, nullptr, nullptr, 0, 0, 0, 2},
	{"udp_socket", nullptr, file_perms},
	// Classes whose new objects take their user, role, type and range from
	// the settings of the class: user and role of the target, type of the
	// source, the target's low level...
	{"sem", nullptr, file_perms, nullptr, nullptr, 2, 2, 4, 1},
	// ...the source's role, the target's high level.
	{"msgq", nullptr, file_perms, nullptr, nullptr, 0, 1, 5, 0},
	{nullptr},
};
const char *const etc_aliases[] = {"etc_alias_t", nullptr};
const struct svp_type plain_types[] = {
	{"kernel_t"}, {"etc_t", etc_aliases}, {"dir_t"}, {"exec_t"}, {"new_t"},
	{"resolv_t"}, {"cond_t"}, {"peer_t"}, {"domain", nullptr, 1}, {nullptr},
};
const char *const system_types[] = {"kernel_t", "new_t", "exec_t", nullptr};
const char *const staff_types[] = {"kernel_t", "new_t", nullptr};
const struct svp_role plain_roles[] = {
	{"system_r", system_types}, {"staff_r", staff_types}, {nullptr},
};
const char *const system_u_roles[] = {"system_r", "staff_r", nullptr};
const struct svp_user plain_users[] = {{"system_u", system_u_roles}, {nullptr}};
const struct svp_bool plain_bools[] = {{"use_cond", 1}, {"off_cond", 0}, {nullptr}};
const struct svp_rule plain_rules[] = {
	{SVP_TYPE_TRANSITION, "kernel_t", "exec_t", "process", nullptr, "new_t"},
	{SVP_TYPE_MEMBER, "kernel_t", "dir_t", "dir", nullptr, "new_t"},
	{SVP_TYPE_CHANGE, "kernel_t", "etc_t", "file", nullptr, "new_t"},
	{0},
};
const char *const use_cond_expr[] = {"use_cond", nullptr};
const char *const off_cond_expr[] = {"off_cond", nullptr};
const struct svp_rule cond_on_rules[] = {
	{SVP_TYPE_TRANSITION, "kernel_t", "cond_t", "file", nullptr, "new_t"}, {0},
};
const struct svp_rule cond_off_rules[] = {
	{SVP_TYPE_TRANSITION, "kernel_t", "peer_t", "file", nullptr, "new_t"}, {0},
};
const struct svp_cond plain_conds[] = {
	{use_cond_expr, cond_on_rules, nullptr},
	{off_cond_expr, cond_off_rules, nullptr},
	{nullptr},
};
const struct svp_role_trans plain_role_trans[] = {
	{"system_r", "exec_t", "staff_r", "process"}, {nullptr},
};
const struct svp_filename_trans plain_name_trans[] = {
	{"kernel_t", "dir_t", "file", "resolv.conf", "resolv_t"}, {nullptr},
};
const struct svp_isid plain_isids[] = {
	{1, "system_u:system_r:kernel_t"},
	{3, "system_u:object_r:etc_t"},
	{5, "system_u:object_r:etc_t"},
	{0},
};

struct svp_policy plain_policy()
{
	struct svp_policy p = {};
	p.classes = plain_classes;
	p.types = plain_types;
	p.roles = plain_roles;
	p.users = plain_users;
	p.bools = plain_bools;
	p.rules = plain_rules;
	p.conds = plain_conds;
	p.role_trans = plain_role_trans;
	p.filename_trans = plain_name_trans;
	p.isids = plain_isids;
	return p;
}

// ---- An MLS policy: four sensitivities, six categories ----

const char *const mls_sens[] = {"s0", "s1", "s2", "s3", nullptr};
const char *const mls_cats[] = {"c0", "c1", "c2", "c3", "c4", "c5", nullptr};
// The same names in the opposite order: other values for each name.
const char *const mls_sens_reversed[] = {"s3", "s2", "s1", "s0", nullptr};
const char *const mls_cats_reversed[] = {"c5", "c4", "c3", "c2", "c1", "c0", nullptr};
const char *const mls_cats_short[] = {"c0", "c1", "c2", nullptr};
// In the reversed policy s3 is the lowest sensitivity and c5 the first
// category.
const struct svp_user reversed_users[] = {
	{"system_u", system_u_roles, nullptr, "s3-s0:c5.c0", "s3"}, {nullptr},
};
const struct svp_isid reversed_isids[] = {
	{1, "system_u:system_r:kernel_t:s3-s0:c5.c0"}, {3, "system_u:object_r:etc_t:s3"}, {0},
};
const struct svp_user mls_users[] = {
	{"system_u", system_u_roles, nullptr, "s0-s3:c0.c5", "s0"},
	// A user whose default level lies below the login ranges tried.
	{"login_u", system_u_roles, nullptr, "s0-s3", "s1"},
	{"low_u", system_u_roles, nullptr, "s0-s1", "s0"},
	{nullptr},
};
const struct svp_range_trans mls_range_trans[] = {
	{"kernel_t", "exec_t", "process", "s1-s2:c1"}, {nullptr},
};
const struct svp_isid mls_isids[] = {
	{1, "system_u:system_r:kernel_t:s0-s3:c0.c5"},
	{3, "system_u:object_r:etc_t:s0"},
	{0},
};

struct svp_policy mls_policy()
{
	struct svp_policy p = plain_policy();
	p.mls = 1;
	p.sens = mls_sens;
	p.cats = mls_cats;
	p.users = mls_users;
	p.range_trans = mls_range_trans;
	p.isids = mls_isids;
	return p;
}

// Parses an MLS range alone and prints it back; "" with *rc set on error.
struct mls_text {
	int rc;
	char text[96];
};

mls_text mls_round_trip(struct policydb *p, const char *range)
{
	mls_text out = {};
	struct context c;
	context_init(&c);
	char copy[96];
	strlcpy(copy, range, sizeof(copy));
	out.rc = mls_from_string(p, copy, &c, GFP_KERNEL);
	if (out.rc)
		return out;
	int len = mls_compute_context_len(p, &c);
	if (len >= int(sizeof(out.text))) {
		out.rc = -E2BIG;
	} else {
		char *end = out.text;
		mls_sid_to_context(p, &c, &end);
		*end = '\0';
		if (end - out.text != len)
			out.rc = -ERANGE;
	}
	context_destroy(&c);
	return out;
}

// Parses a whole context string of `len` bytes (the buffer may hold more)
// and prints it back.
struct context_text {
	int rc;
	char text[128];
	u32 len;
};

context_text context_round_trip(struct policydb *p, struct sidtab *s, const char *buf, u32 len,
				u32 def_sid)
{
	context_text out = {};
	char copy[128] = {};
	memcpy(copy, buf, len < sizeof(copy) - 1 ? len : sizeof(copy) - 1);
	struct context c;
	out.rc = string_to_context_struct(p, s, copy, len, &c, def_sid);
	if (out.rc)
		return out;
	char *text = nullptr;
	out.rc = context_struct_to_string(p, &c, &text, &out.len);
	if (!out.rc)
		strlcpy(out.text, text, sizeof(out.text));
	kfree(text);
	context_destroy(&c);
	return out;
}

// A context from its string in policy `p`, or one with user 0 on error.
struct context parse(struct policydb *p, struct sidtab *s, const char *text)
{
	char copy[128];
	strlcpy(copy, text, sizeof(copy));
	struct context c;
	if (string_to_context_struct(p, s, copy, u32(strlen(copy)), &c, SECSID_NULL))
		context_init(&c);
	return c;
}

u32 type_value(struct policydb *p, const char *name)
{
	auto *t = static_cast<struct type_datum *>(hashtab_search(p->symtab[SYM_TYPES].table, name));
	return t ? t->value : 0;
}

u16 class_value(struct policydb *p, const char *name)
{
	return string_to_security_class(p, name);
}

// The string form of a computed context ("" on error).
struct computed {
	int rc;
	char text[128];
};

computed compute(struct policydb *p, struct context *s, struct context *t, const char *tclass,
		 u32 kind, const char *name, bool sock)
{
	computed out = {};
	struct context n;
	context_init(&n);
	out.rc = compute_context(p, s, t, class_value(p, tclass), kind, name, sock, &n);
	if (!out.rc) {
		char *text = nullptr;
		u32 len;
		out.rc = context_struct_to_string(p, &n, &text, &len);
		if (!out.rc)
			strlcpy(out.text, text, sizeof(out.text));
		kfree(text);
	}
	context_destroy(&n);
	return out;
}

} // namespace

KTEST(sevarno_context, mls_ranges_print_back_in_runs)
{
	struct svp_policy desc = mls_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);

	struct {
		const char *range;
		int rc;
		const char *text;
	} cases[] = {
		{"s0", 0, ":s0"},
		{"s0:c0.c2", 0, ":s0:c0.c2"},
		{"s0:c2.c0", -EINVAL, ""},
		{"s0:c1.c1", -EINVAL, ""},
		{"s0-s0", 0, ":s0"},
		{"s0:c0,c1,c3,c4,c5-s1", 0, ":s0:c0,c1,c3.c5-s1"},
		{"s0:c0,c1-s3:c0.c5", 0, ":s0:c0,c1-s3:c0.c5"},
		{"s1:c0,c2,c4", 0, ":s1:c0,c2,c4"},
		{"s9", -EINVAL, ""},
		{"s0:c9", -EINVAL, ""},
		{"s0:", -EINVAL, ""},
		{"s0-", -EINVAL, ""},
		// Text after the high level is no range.
		{"s0-s1-s2", -EINVAL, ""},
		{"s0-s1:c0-s2", -EINVAL, ""},
	};
	for (const auto &c : cases) {
		mls_text got = mls_round_trip(pol.db(), c.range);
		KT_EXPECT_EQ(got.rc, c.rc);
		KT_EXPECT_STREQ(got.text, c.text);
	}
}

KTEST(sevarno_context, mls_from_string_needs_mls)
{
	struct svp_policy desc = plain_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);
	mls_text got = mls_round_trip(pol.db(), "s0");
	KT_EXPECT_EQ(got.rc, -EINVAL);
	struct context c;
	context_init(&c);
	KT_EXPECT_EQ(mls_compute_context_len(pol.db(), &c), 0);
}

KTEST(sevarno_context, mls_validity_follows_levels_and_users)
{
	struct svp_policy desc = mls_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);
	struct {
		const char *context;
		bool valid;
	} cases[] = {
		{"system_u:system_r:kernel_t:s0-s3:c0.c5", true},
		{"low_u:system_r:kernel_t:s0-s1", true},
		// Beyond the user's range: refused for a process...
		{"low_u:system_r:kernel_t:s0-s2", false},
		// ...but an object (role object_r) needs only a valid range.
		{"low_u:object_r:etc_t:s0-s2", true},
		// High below low.
		{"system_u:object_r:etc_t:s2-s1", false},
	};
	for (const auto &c : cases) {
		char copy[128];
		strlcpy(copy, c.context, sizeof(copy));
		struct context ctx;
		context_init(&ctx);
		char *pos = strchr(copy, ':');
		pos = strchr(pos + 1, ':');
		pos = strchr(pos + 1, ':');
		*pos++ = '\0';
		// The user, role and type parts, then the range as parsed.
		char user[32] = {}, role[32] = {};
		const char *u = copy;
		const char *r = strchr(copy, ':') + 1;
		memcpy(user, u, size_t(r - 1 - u));
		const char *t = strchr(r, ':') + 1;
		memcpy(role, r, size_t(t - 1 - r));
		auto *ud = static_cast<struct user_datum *>(
			hashtab_search(pol.db()->symtab[SYM_USERS].table, user));
		auto *rd = static_cast<struct role_datum *>(
			hashtab_search(pol.db()->symtab[SYM_ROLES].table, role));
		KT_ASSERT(ud && (rd || !strcmp(role, "object_r")));
		ctx.user = ud->value;
		ctx.role = rd ? rd->value : OBJECT_R_VAL;
		ctx.type = type_value(pol.db(), t);
		KT_ASSERT_EQ(mls_context_to_sid(pol.db(), ':', &pos, &ctx, nullptr, 0), 0);
		KT_EXPECT_EQ(mls_context_isvalid(pol.db(), &ctx) != 0, c.valid);
		context_destroy(&ctx);
	}
}

KTEST(sevarno_context, context_strings_parse_and_print)
{
	struct svp_policy desc = plain_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);
	// A buffer that holds a zero and one more byte after the context.
	static const char with_tail[] = "system_u:object_r:etc_t\0x";
	struct {
		const char *buf;
		u32 len;
		u32 def_sid;
		int rc;
		const char *text;
	} cases[] = {
		{"system_u:object_r:etc_t", 23, 0, 0, "system_u:object_r:etc_t"},
		{"system_u:object_r:etc_t", 24, 0, 0, "system_u:object_r:etc_t"},
		{with_tail, 25, 0, -EINVAL, ""},
		{"system_u:object_r:etc_alias_t", 29, 0, 0, "system_u:object_r:etc_t"},
		{"system_u:system_r:kernel_t", 26, 0, 0, "system_u:system_r:kernel_t"},
		{"u:r", 3, 0, -EINVAL, ""},
		{"system_u:object_r:", 18, 0, -EINVAL, ""},
		{"system_u:object_r:domain", 24, 0, -EINVAL, ""},
		{"nobody_u:object_r:etc_t", 23, 0, -EINVAL, ""},
		{"system_u:no_r:etc_t", 19, 0, -EINVAL, ""},
		// A role the user may have, but not with this type.
		{"system_u:staff_r:exec_t", 23, 0, -EINVAL, ""},
		// An MLS part is ignored without MLS when a default SID is given,
		// and refused without one.
		{"system_u:object_r:etc_t:s0", 26, SECINITSID_FILE, 0, "system_u:object_r:etc_t"},
		{"system_u:object_r:etc_t:s0", 26, 0, -EINVAL, ""},
	};
	for (const auto &c : cases) {
		context_text got = context_round_trip(pol.db(), pol.sids(), c.buf, c.len, c.def_sid);
		KT_EXPECT_EQ(got.rc, c.rc);
		KT_EXPECT_STREQ(got.text, c.text);
		if (!c.rc)
			KT_EXPECT_EQ(got.len, u32(strlen(c.text) + 1));
	}
}

KTEST(sevarno_context, mls_contexts_take_a_default_range)
{
	struct svp_policy desc = mls_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);
	static const char ctx[] = "system_u:system_r:kernel_t";
	// Without an MLS part the range comes from the default SID...
	context_text got = context_round_trip(pol.db(), pol.sids(), ctx, sizeof(ctx),
					      SECINITSID_KERNEL);
	KT_EXPECT_EQ(got.rc, 0);
	KT_EXPECT_STREQ(got.text, "system_u:system_r:kernel_t:s0-s3:c0.c5");
	// ...and without a default SID the string is refused.
	got = context_round_trip(pol.db(), pol.sids(), ctx, sizeof(ctx), 0);
	KT_EXPECT_EQ(got.rc, -EINVAL);
	static const char full[] = "system_u:object_r:etc_t:s0:c0,c1,c3.c5-s1:c0.c5";
	got = context_round_trip(pol.db(), pol.sids(), full, sizeof(full) - 1, 0);
	KT_EXPECT_EQ(got.rc, 0);
	KT_EXPECT_STREQ(got.text, full);
	KT_EXPECT_EQ(got.len, u32(sizeof(full)));
}

KTEST(sevarno_context, kept_strings_print_as_given)
{
	struct svp_policy desc = plain_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);
	struct context c;
	context_init(&c);
	c.str = kstrdup("foo_u:bar_r:baz_t", GFP_KERNEL);
	KT_ASSERT(c.str);
	c.len = 17;
	char *text = nullptr;
	u32 len = 0;
	KT_EXPECT_EQ(context_struct_to_string(pol.db(), &c, nullptr, &len), 0);
	KT_EXPECT_EQ(len, 17u);
	KT_EXPECT_EQ(context_struct_to_string(pol.db(), &c, &text, &len), 0);
	KT_EXPECT_STREQ(text, "foo_u:bar_r:baz_t");
	kfree(text);
	context_destroy(&c);
	KT_EXPECT(!c.str && !c.len && !c.user);

	// A string kept from text with an embedded zero byte is shorter than
	// its recorded length: the buffer handed out still holds that length.
	c.str = kstrdup("a:b:c", GFP_KERNEL);
	KT_ASSERT(c.str);
	c.len = 200;
	KT_EXPECT_EQ(context_struct_to_string(pol.db(), &c, &text, &len), 0);
	KT_EXPECT_EQ(len, 200u);
	KT_ASSERT(text);
	KT_EXPECT(ksize(text) >= 200);
	KT_EXPECT_STREQ(text, "a:b:c");
	bool zeros = true;
	for (u32 i = 5; i < len && zeros && ksize(text) >= 200; i++)
		zeros = !text[i];
	KT_EXPECT(zeros);
	kfree(text);
	context_destroy(&c);
}

KTEST(sevarno_context, mls_converts_by_name)
{
	struct svp_policy old_desc = mls_policy();
	struct svp_policy new_desc = mls_policy();
	new_desc.sens = mls_sens_reversed;
	new_desc.cats = mls_cats_reversed;
	new_desc.users = reversed_users;
	new_desc.isids = reversed_isids;
	new_desc.range_trans = nullptr;
	struct svp_policy short_desc = mls_policy();
	short_desc.cats = mls_cats_short;
	// The initial SIDs of the shorter policy name no category it lacks.
	static const struct svp_isid short_isids[] = {
		{1, "system_u:system_r:kernel_t:s0-s3:c0.c2"}, {3, "system_u:object_r:etc_t:s0"}, {0},
	};
	static const struct svp_user short_users[] = {
		{"system_u", system_u_roles, nullptr, "s0-s3:c0.c2", "s0"}, {nullptr},
	};
	short_desc.isids = short_isids;
	short_desc.users = short_users;
	private_policy oldp(&old_desc), newp(&new_desc), shortp(&short_desc);
	KT_ASSERT_EQ(oldp.error(), 0);
	KT_ASSERT_EQ(newp.error(), 0);
	KT_ASSERT_EQ(shortp.error(), 0);

	struct context c = parse(oldp.db(), oldp.sids(), "system_u:object_r:etc_t:s1:c0,c2-s2:c0.c2");
	KT_ASSERT(c.user);
	KT_ASSERT_EQ(mls_convert_context(oldp.db(), newp.db(), &c), 0);
	char text[96];
	char *end = text;
	mls_sid_to_context(newp.db(), &c, &end);
	*end = '\0';
	// Printed in the new policy's value order.
	KT_EXPECT_STREQ(text, ":s1:c2,c0-s2:c2.c0");
	context_destroy(&c);

	c = parse(oldp.db(), oldp.sids(), "system_u:object_r:etc_t:s0:c5");
	KT_ASSERT(c.user);
	KT_EXPECT_EQ(mls_convert_context(oldp.db(), shortp.db(), &c), -EINVAL);
	context_destroy(&c);
}

KTEST(sevarno_context, login_ranges_fit_the_user)
{
	struct svp_policy desc = mls_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);
	struct {
		const char *from;
		const char *user;
		int rc;
		const char *range;
	} cases[] = {
		// Default s1 outside s2-s3: the login range's low level s2.
		{"system_u:system_r:kernel_t:s2-s3", "login_u", 0, ":s2-s3"},
		{"system_u:system_r:kernel_t:s0-s3", "login_u", 0, ":s1-s3"},
		{"system_u:system_r:kernel_t:s0-s3", "low_u", 0, ":s0-s1"},
		{"system_u:system_r:kernel_t:s2-s3", "low_u", -EINVAL, ""},
	};
	for (const auto &c : cases) {
		struct context from = parse(pol.db(), pol.sids(), c.from);
		KT_ASSERT(from.user);
		auto *user = static_cast<struct user_datum *>(
			hashtab_search(pol.db()->symtab[SYM_USERS].table, c.user));
		KT_ASSERT(user);
		struct context usercon;
		context_init(&usercon);
		KT_EXPECT_EQ(mls_setup_user_range(pol.db(), &from, user, &usercon), c.rc);
		char text[64] = {};
		if (!c.rc) {
			char *end = text;
			mls_sid_to_context(pol.db(), &usercon, &end);
			*end = '\0';
		}
		KT_EXPECT_STREQ(text, c.range);
		// The levels share the sources' categories: nothing to free.
		context_destroy(&from);
	}
}

KTEST(sevarno_context, labels_follow_rules_and_defaults)
{
	struct svp_policy desc = plain_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);
	struct policydb *p = pol.db();
	struct context kernel = parse(p, pol.sids(), "system_u:system_r:kernel_t");
	struct context dir = parse(p, pol.sids(), "system_u:object_r:dir_t");
	struct context exec = parse(p, pol.sids(), "system_u:object_r:exec_t");
	struct context etc = parse(p, pol.sids(), "system_u:object_r:etc_t");
	struct context cond = parse(p, pol.sids(), "system_u:object_r:cond_t");
	struct context peer = parse(p, pol.sids(), "system_u:object_r:peer_t");
	KT_ASSERT(kernel.user && dir.user && exec.user && etc.user && cond.user && peer.user);

	struct {
		struct context *target;
		const char *tclass;
		u32 kind;
		const char *name;
		bool sock;
		const char *result;
	} cases[] = {
		// No rule: the process's user, object_r, the directory's type.
		{&dir, "file", AVTAB_TRANSITION, nullptr, false, "system_u:object_r:dir_t"},
		// Exact name only.
		{&dir, "file", AVTAB_TRANSITION, "resolv.conf", false, "system_u:object_r:resolv_t"},
		{&dir, "file", AVTAB_TRANSITION, "resolv.conf.bak", false, "system_u:object_r:dir_t"},
		// A new process: the role transition applies as well.
		{&exec, "process", AVTAB_TRANSITION, nullptr, false, "system_u:staff_r:new_t"},
		{&dir, "dir", AVTAB_MEMBER, nullptr, false, "system_u:object_r:new_t"},
		{&etc, "file", AVTAB_CHANGE, nullptr, false, "system_u:object_r:new_t"},
		// Change rules do not serve transitions.
		{&etc, "file", AVTAB_TRANSITION, nullptr, false, "system_u:object_r:etc_t"},
		// Conditional rules apply while their block is enabled.
		{&cond, "file", AVTAB_TRANSITION, nullptr, false, "system_u:object_r:new_t"},
		{&peer, "file", AVTAB_TRANSITION, nullptr, false, "system_u:object_r:peer_t"},
		// Sockets are labelled like processes, unless the class takes the
		// target's type.
		{&peer, "udp_socket", AVTAB_MEMBER, nullptr, true, "system_u:system_r:kernel_t"},
		{&peer, "tcp_socket", AVTAB_MEMBER, nullptr, true, "system_u:system_r:peer_t"},
	};
	for (const auto &c : cases) {
		computed got = compute(p, &kernel, c.target, c.tclass, c.kind, c.name, c.sock);
		KT_EXPECT_EQ(got.rc, 0);
		KT_EXPECT_STREQ(got.text, c.result);
	}
	struct context *all[] = {&kernel, &dir, &exec, &etc, &cond, &peer};
	for (struct context *c : all)
		context_destroy(c);
}

KTEST(sevarno_context, label_ranges_follow_kind_and_class)
{
	struct svp_policy desc = mls_policy();
	private_policy pol(&desc);
	KT_ASSERT_EQ(pol.error(), 0);
	struct policydb *p = pol.db();
	struct context kernel = parse(p, pol.sids(), "system_u:system_r:kernel_t:s1-s3:c0.c5");
	struct context dir = parse(p, pol.sids(), "system_u:object_r:dir_t:s0");
	struct context exec = parse(p, pol.sids(), "system_u:object_r:exec_t:s0");
	struct context other = parse(p, pol.sids(), "login_u:staff_r:new_t:s2-s3");
	KT_ASSERT(kernel.user && dir.user && exec.user && other.user);
	struct {
		struct context *target;
		const char *tclass;
		u32 kind;
		bool sock;
		const char *result;
	} cases[] = {
		// A new file gets the process's low level.
		{&dir, "file", AVTAB_TRANSITION, false, "system_u:object_r:dir_t:s1"},
		// A range transition for the new process.
		{&exec, "process", AVTAB_TRANSITION, false, "system_u:staff_r:new_t:s1-s2:c1"},
		// Processes and sockets keep the full range on a change.
		{&dir, "process", AVTAB_CHANGE, false, "system_u:system_r:kernel_t:s1-s3:c0.c5"},
		{&dir, "udp_socket", AVTAB_TRANSITION, true, "system_u:system_r:kernel_t:s1-s3:c0.c5"},
		{&dir, "dir", AVTAB_MEMBER, false, "system_u:object_r:new_t:s1"},
		// Per-class settings; the range setting serves transitions only.
		{&other, "sem", AVTAB_TRANSITION, false, "login_u:staff_r:kernel_t:s2"},
		{&other, "sem", AVTAB_CHANGE, false, "login_u:staff_r:kernel_t:s1"},
		{&other, "sem", AVTAB_MEMBER, false, "login_u:staff_r:kernel_t:s1"},
		{&other, "msgq", AVTAB_TRANSITION, false, "system_u:system_r:new_t:s3"},
		// Without settings: the source's user, object_r, the target's type.
		{&other, "file", AVTAB_TRANSITION, false, "system_u:object_r:new_t:s1"},
	};
	for (const auto &c : cases) {
		computed got = compute(p, &kernel, c.target, c.tclass, c.kind, nullptr, c.sock);
		KT_EXPECT_EQ(got.rc, 0);
		KT_EXPECT_STREQ(got.text, c.result);
	}
	struct context n;
	context_init(&n);
	KT_EXPECT_EQ(mls_compute_sid(p, &kernel, &dir, class_value(p, "file"), AVTAB_ALLOWED, &n, false),
		     -EINVAL);
	context_destroy(&n);
	struct context *all[] = {&kernel, &dir, &exec, &other};
	for (struct context *c : all)
		context_destroy(c);
}

// What the server answers before any policy is loaded: only the initial
// SIDs' names are known. Reads the active state, changes nothing.
KTEST(sevarno_context, initial_sids_before_the_first_load)
{
	if (ss_initialized)
		KT_SKIP("a policy is loaded already");
	struct {
		const char *text;
		u32 sid;
	} names[] = {{"kernel", 1}, {"init", 7}, {"scmp_packet", 26}, {"devnull", 1}, {"nonsense", 1}};
	for (const auto &c : names) {
		u32 sid = 0;
		KT_EXPECT_EQ(security_context_to_sid(c.text, u32(strlen(c.text)), &sid, GFP_KERNEL), 0);
		KT_EXPECT_EQ(sid, c.sid);
	}
	// The length may count the final zero; nothing past it is read.
	u32 sid = 0;
	KT_EXPECT_EQ(security_context_to_sid("init", 5, &sid, GFP_KERNEL), 0);
	KT_EXPECT_EQ(sid, 7u);
	KT_EXPECT_EQ(security_context_to_sid("init", 0, &sid, GFP_KERNEL), -EINVAL);

	struct {
		u32 sid;
		int rc;
		const char *text;
	} sids[] = {{7, 0, "init"}, {0, 0, "null"}, {27, 0, "devnull"}, {28, -EINVAL, nullptr}};
	for (const auto &c : sids) {
		char *text = nullptr;
		u32 len = 0;
		KT_EXPECT_EQ(security_sid_to_context(c.sid, &text, &len), c.rc);
		if (c.text) {
			KT_EXPECT_STREQ(text, c.text);
			KT_EXPECT_EQ(len, u32(strlen(c.text) + 1));
		}
		kfree(text);
	}
	KT_EXPECT(!security_get_initial_sid_context(28));
	KT_EXPECT_STREQ(security_get_initial_sid_context(0), "null");
	KT_EXPECT_STREQ(security_get_initial_sid_context(27), "devnull");

	// Without a policy a process keeps its label and an object takes its
	// target's.
	u32 out = 0;
	KT_EXPECT_EQ(security_transition_sid(5, 9, SECCLASS_PROCESS, nullptr, &out), 0);
	KT_EXPECT_EQ(out, 5u);
	KT_EXPECT_EQ(security_transition_sid(5, 9, SECCLASS_FILE, nullptr, &out), 0);
	KT_EXPECT_EQ(out, 9u);
	KT_EXPECT_EQ(security_sid_mls_copy(5, 9, &out), 0);
	KT_EXPECT_EQ(out, 5u);
}
