// The security server on the ACTIVE policy: these cases load policies
// built with the test policy writer through security_load_policy, so they
// run only in their own boot ("security=sevarno", permissive), never in
// ktest_all. Each case loads the policy it needs (a reload when one is in
// force), so the cases hold in any order after the first.
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <uapi/varno/socket.h>

#include "../../../kernel/audit.h"
#include "../../../tests/user/sevarno_policy.h"
#include "../hooks.h"
#include "../include/avc.h"
#include "../include/classmap.h"
#include "../include/objsec.h"
#include "../include/security.h"
#include "context.h"
#include "policydb.h"
#include "services.h"
#include "services_rules.h"
#include "sidtab.h"

namespace {

const char *const all_types_a[] = {"kernel_t",	 "unlabeled_t", "file_t",  "etc_t",	  "perm_t",
				   "parent_t",	 "bounded_t",	"user_t",  "port_t",	  "http_port_t",
				   "netif_t",	 "eth_t",	"node_t",  "lan_node_t", "lan6_node_t",
				   "fs_t",	 "root_t",	"sys_t",   "kernel_sys_t", "extra_t",
				   "nobody_t",	 nullptr};
const char *const etc_aliases[] = {"etc_alias_t", nullptr};
const char *const no_names[] = {nullptr};

// Types of policy A; policy B is A without extra_t.
const struct svp_type types_a[] = {
	{"kernel_t"},  {"unlabeled_t"}, {"file_t"}, {"etc_t", etc_aliases}, {"perm_t", nullptr, 0, nullptr, nullptr, 1},
	{"parent_t"},  {"bounded_t", nullptr, 0, "parent_t"},	 {"user_t"},  {"port_t"}, {"http_port_t"},
	{"netif_t"},   {"eth_t"},	{"node_t"}, {"lan_node_t"}, {"lan6_node_t"},
	{"fs_t"},      {"root_t"},	{"sys_t"},  {"kernel_sys_t"}, {"extra_t"},
	{"nobody_t"},  {nullptr},
};
const struct svp_type types_b[] = {
	{"kernel_t"},  {"unlabeled_t"}, {"file_t"}, {"etc_t", etc_aliases}, {"perm_t", nullptr, 0, nullptr, nullptr, 1},
	{"parent_t"},  {"bounded_t", nullptr, 0, "parent_t"},	 {"user_t"},  {"port_t"}, {"http_port_t"},
	{"netif_t"},   {"eth_t"},	{"node_t"}, {"lan_node_t"}, {"lan6_node_t"},
	{"fs_t"},      {"root_t"},	{"sys_t"},  {"kernel_sys_t"}, {"nobody_t"},
	{nullptr},
};
const char *const all_types_b[] = {"kernel_t",	 "unlabeled_t", "file_t",  "etc_t",	  "perm_t",
				   "parent_t",	 "bounded_t",	"user_t",  "port_t",	  "http_port_t",
				   "netif_t",	 "eth_t",	"node_t",  "lan_node_t", "lan6_node_t",
				   "fs_t",	 "root_t",	"sys_t",   "kernel_sys_t", "nobody_t",
				   nullptr};
const char *const user_types[] = {"user_t", nullptr};
const char *const nobody_types[] = {"nobody_t", nullptr};
const struct svp_role roles_a[] = {
	{"system_r", all_types_a}, {"user_r", user_types}, {"nobody_r", nobody_types}, {nullptr}};
const struct svp_role roles_b[] = {
	{"system_r", all_types_b}, {"user_r", user_types}, {"nobody_r", nobody_types}, {nullptr}};
const char *const system_roles[] = {"system_r", nullptr};
const char *const user_roles[] = {"user_r", nullptr};
const char *const nobody_roles[] = {"nobody_r", nullptr};
const struct svp_user users[] = {
	{"system_u", system_roles}, {"user_u", user_roles}, {"nobody_u", nobody_roles}, {nullptr}};
const struct svp_bool bools[] = {{"allow_write", 0}, {"other_bool", 1}, {nullptr}};

const char *const rd_getattr[] = {"read", "getattr", nullptr};
const char *const rd[] = {"read", nullptr};
const char *const rd_wr[] = {"read", "write", nullptr};
const char *const wr[] = {"write", nullptr};
const char *const ioctl_p[] = {"ioctl", nullptr};
const char *const trans[] = {"transition", nullptr};
const struct svp_rule rules[] = {
	{SVP_ALLOW, "kernel_t", "etc_t", "file", rd_getattr},
	{SVP_AUDITALLOW, "kernel_t", "etc_t", "file", rd},
	{SVP_DONTAUDIT, "kernel_t", "etc_t", "file", ioctl_p},
	{SVP_ALLOW, "kernel_t", "file_t", "file", rd_wr},
	{SVP_ALLOW, "perm_t", "etc_t", "file", rd},
	{SVP_ALLOW, "parent_t", "etc_t", "file", rd},
	{SVP_ALLOW, "bounded_t", "etc_t", "file", rd_wr},
	{SVP_ALLOW, "kernel_t", "user_t", "process", trans},
	{SVP_ALLOW, "kernel_t", "nobody_t", "process", nullptr},
	{0},
};
const struct svp_rule write_rules[] = {{SVP_ALLOW, "kernel_t", "etc_t", "file", wr}, {0}};
const char *const allow_write_expr[] = {"allow_write", nullptr};
const struct svp_cond conds[] = {{allow_write_expr, write_rules, nullptr}, {nullptr}};
const struct svp_role_allow role_allows[] = {{"system_r", "user_r"}, {nullptr}};

// file write needs the same user on both sides.
const struct svp_cexpr same_user[] = {{4, 1, 1, nullptr}};
const struct svp_constraint file_constraints[] = {{wr, same_user, 1}, {nullptr}};
// The validate-transition check of "file": the new type must not be
// kernel_t (names term on the target's type).
const int kernel_t_bit[] = {0, -1};
const struct svp_cexpr not_kernel_t[] = {{5, 4 | 8, 2, kernel_t_bit}};
const struct svp_constraint file_validatetrans[] = {{no_names, not_kernel_t, 1}, {nullptr}};

const struct svp_isid isids[] = {
	{1, "system_u:system_r:kernel_t"},    {2, "system_u:object_r:kernel_t"},
	{3, "system_u:object_r:unlabeled_t"}, {4, "system_u:object_r:fs_t"},
	{5, "system_u:object_r:file_t"},      {7, "system_u:system_r:kernel_t"},
	{8, "system_u:system_r:kernel_t"},    {9, "system_u:object_r:port_t"},
	{10, "system_u:object_r:netif_t"},    {11, "system_u:object_r:netif_t"},
	{12, "system_u:object_r:node_t"},     {27, "system_u:object_r:file_t"},
	{0},
};
const struct svp_port ports[] = {
	{"system_u:object_r:http_port_t", 6, 80, 80},
	{"system_u:object_r:port_t", 6, 1024, 65535},
	{nullptr},
};
const struct svp_netif netifs[] = {
	{"eth9", "system_u:object_r:eth_t", "system_u:object_r:eth_t"}, {nullptr}};
// 10.0.0.0/8, bytes in network order packed first byte lowest.
const struct svp_node nodes[] = {{"system_u:object_r:lan_node_t", 0x0000000a, 0x000000ff}, {nullptr}};
const struct svp_node6 nodes6[] = {
	{"system_u:object_r:lan6_node_t", {0x000000fd, 0, 0, 0}, {0x000000ff, 0, 0, 0}}, {nullptr}};
const struct svp_fs_use fs_use[] = {{"ktestxfs", SVP_FS_USE_XATTR, "system_u:object_r:fs_t"}, {nullptr}};
const struct svp_genfs genfs[] = {
	{"ktestgfs", "/", 0, "system_u:object_r:root_t"},
	{"ktestgfs", "/kernel", 0, "system_u:object_r:kernel_sys_t"},
	{"ktestgfs", "/sys", 0, "system_u:object_r:sys_t"},
	{nullptr},
};

// The own "file" class of the unknown-handling policies: only read and
// write of the system's file permissions.
const struct svp_class file_class_partial[] = {{"file", nullptr, rd_wr}, {nullptr}};
const struct svp_rule unknown_rules[] = {{SVP_ALLOW, "kernel_t", "etc_t", "file", rd}, {0}};
const char *const some_system_classes[] = {"security", "process", "dir", nullptr};

// Policy A's own "file" class: the system's permissions with a
// constraint and a validate-transition check.
const char *const file_perms[] = {SVP_FILE_PERMS, "execute_no_trans", "entrypoint", nullptr};
const struct svp_class file_class_full[] = {
	{"file", nullptr, file_perms, file_constraints, file_validatetrans}, {nullptr}};

// Every other system class by name.
struct other_classes {
	other_classes()
	{
		unsigned int n = 0;
		for (unsigned int i = 0; svp_system_classes[i].name; i++) {
			if (strcmp(svp_system_classes[i].name, "file") != 0)
				names[n++] = svp_system_classes[i].name;
		}
		names[n] = nullptr;
	}
	const char *names[SVP_NUM_SYSTEM_CLASSES + 1];
};

enum class variant { a, b, mls, allow_unknown, deny_unknown, reject_unknown };

const char *const sens[] = {"s0", "s1", nullptr};
const char *const cats[] = {"c0", nullptr};

struct svp_policy describe(variant v, const other_classes &others)
{
	struct svp_policy p = {};
	p.types = v == variant::b ? types_b : types_a;
	p.roles = v == variant::b ? roles_b : roles_a;
	p.users = users;
	p.bools = bools;
	p.rules = rules;
	p.conds = conds;
	p.role_allows = role_allows;
	p.isids = isids;
	p.ports = ports;
	p.netifs = netifs;
	p.nodes = nodes;
	p.nodes6 = nodes6;
	p.fs_use = fs_use;
	p.genfs = genfs;
	p.policycaps = 1U << 1; // open_perms
	switch (v) {
	case variant::a:
	case variant::b:
	case variant::mls:
		if (v == variant::mls) {
			p.mls = 1;
			p.sens = sens;
			p.cats = cats;
		}
		p.classes = file_class_full;
		p.system_classes = others.names;
		break;
	case variant::allow_unknown:
	case variant::deny_unknown:
	case variant::reject_unknown:
		p.classes = file_class_partial;
		p.system_classes = some_system_classes;
		p.handle_unknown = v == variant::allow_unknown ? SVP_ALLOW_UNKNOWN :
				   v == variant::reject_unknown ? SVP_REJECT_UNKNOWN : 0;
		p.rules = unknown_rules;
		p.conds = nullptr;
		break;
	}
	return p;
}

// A policy image of its own (vmalloc), freed with it.
struct image {
	explicit image(variant v)
	{
		data = vmalloc(cap);
		if (!data)
			return;
		other_classes others;
		struct svp_policy p = describe(v, others);
		result = svp_write(&p, data, cap);
	}
	~image() { vfree(data); }
	bool ok() const { return data && result.status == SVP_OK; }
	int load() { return security_load_policy(data, result.len); }

	static constexpr size_t cap = 128 * 1024;
	void *data = nullptr;
	struct svp_result result = {};
};

// Loads a variant as the active policy: 0 or the error.
int load(variant v)
{
	image img(v);
	if (!img.ok())
		return -ENOMEM;
	return img.load();
}

u32 sid_of(const char *ctx)
{
	u32 sid = 0;
	if (security_context_to_sid(ctx, strlen(ctx), &sid, GFP_KERNEL))
		return 0;
	return sid;
}

// The string of a SID (the force form gives a kept string back).
struct sid_string {
	sid_string(u32 sid, bool force)
	{
		rc = force ? security_sid_to_context_force(sid, &s, &len) : security_sid_to_context(sid, &s, &len);
	}
	~sid_string() { kfree(s); }
	char *s = nullptr;
	u32 len = 0;
	int rc;
};

struct av_decision decide(u32 ssid, u32 tsid, u16 tclass)
{
	struct av_decision avd;
	security_compute_av(ssid, tsid, tclass, &avd);
	return avd;
}

} // namespace

KTEST(sevarno_services, decisions_follow_rules_and_constraints)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	KT_ASSERT(ss_initialized);
	const u32 kernel = sid_of("system_u:system_r:kernel_t");
	const u32 etc = sid_of("system_u:object_r:etc_t");
	const u32 user_file = sid_of("user_u:object_r:file_t");
	const u32 sys_file = sid_of("system_u:object_r:file_t");
	KT_ASSERT(kernel && etc && user_file && sys_file);
	// An alias names its primary type.
	KT_EXPECT_EQ(sid_of("system_u:object_r:etc_alias_t"), etc);

	struct av_decision avd = decide(kernel, etc, SECCLASS_FILE);
	KT_EXPECT_EQ(avd.allowed, FILE__READ | FILE__GETATTR);
	KT_EXPECT_EQ(avd.auditallow, FILE__READ);
	// ioctl's denial is not audited; every other denial is.
	KT_EXPECT_EQ(avd.auditdeny, ~FILE__IOCTL);
	KT_EXPECT_EQ(avd.seqno, latest_granting);
	KT_EXPECT_EQ(avd.flags, 0U);

	// The constraint takes write away when the users differ.
	avd = decide(kernel, sys_file, SECCLASS_FILE);
	KT_EXPECT_EQ(avd.allowed, FILE__READ | FILE__WRITE);
	avd = decide(kernel, user_file, SECCLASS_FILE);
	KT_EXPECT_EQ(avd.allowed, FILE__READ);

	// A class with no rules allows nothing.
	avd = decide(kernel, etc, SECCLASS_DIR);
	KT_EXPECT_EQ(avd.allowed, 0U);

	// The policy value form of the same question, in policy bit order.
	struct av_decision uavd;
	security_compute_av_user(kernel, etc, unmap_class(SECCLASS_FILE), &uavd);
	KT_EXPECT(uavd.allowed != 0);
	security_compute_av_user(kernel, etc, 0, &uavd);
	KT_EXPECT_EQ(uavd.allowed, 0U);

	// An unknown SID leaves the decision empty.
	avd = decide(0x7ffffff0, etc, SECCLASS_FILE);
	KT_EXPECT_EQ(avd.allowed, 0U); // the "unlabeled" context stands in
}

KTEST(sevarno_services, role_change_needs_a_role_allow_rule)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	const u32 kernel = sid_of("system_u:system_r:kernel_t");
	const u32 user = sid_of("user_u:user_r:user_t");
	const u32 nobody = sid_of("nobody_u:nobody_r:nobody_t");
	KT_ASSERT(kernel && user && nobody);
	KT_EXPECT(decide(kernel, user, SECCLASS_PROCESS).allowed & PROCESS__TRANSITION);
	// Every process permission is allowed, but system_r -> nobody_r has
	// no role-allow rule: transition and dyntransition go.
	const struct av_decision avd = decide(kernel, nobody, SECCLASS_PROCESS);
	KT_EXPECT(avd.allowed & PROCESS__FORK);
	KT_EXPECT_EQ(avd.allowed & (PROCESS__TRANSITION | PROCESS__DYNTRANSITION), 0U);
}

KTEST(sevarno_services, permissive_types_and_bounds)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	const u32 perm = sid_of("system_u:system_r:perm_t");
	const u32 bounded = sid_of("system_u:system_r:bounded_t");
	const u32 etc = sid_of("system_u:object_r:etc_t");
	KT_ASSERT(perm && bounded && etc);

	struct av_decision avd = decide(perm, etc, SECCLASS_FILE);
	KT_EXPECT_EQ(avd.flags, AVD_FLAGS_PERMISSIVE);
	KT_EXPECT_EQ(avd.allowed, FILE__READ);

	// bounded_t is allowed read and write, its bound only read.
	avd = decide(bounded, etc, SECCLASS_FILE);
	KT_EXPECT_EQ(avd.allowed, FILE__READ);

	KT_EXPECT_EQ(security_bounded_transition(sid_of("system_u:system_r:parent_t"), bounded), 0);
	KT_EXPECT_EQ(security_bounded_transition(bounded, bounded), 0);
	KT_EXPECT_EQ(security_bounded_transition(etc, bounded), -EPERM);
}

KTEST(sevarno_services, validate_transition_reports_but_permits_when_permissive)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	if (sevarno_enforcing)
		KT_SKIP("the boot is enforcing");
	const u32 kernel = sid_of("system_u:system_r:kernel_t");
	const u32 file = sid_of("system_u:object_r:file_t");
	const u32 kfile = sid_of("system_u:object_r:kernel_t");
	KT_ASSERT(kernel && file && kfile);
	KT_EXPECT_EQ(security_validate_transition(file, file, kernel, SECCLASS_FILE), 0);
	// The failing constraint is audited; permissive mode permits it.
	KT_EXPECT_EQ(security_validate_transition(file, kfile, kernel, SECCLASS_FILE), 0);
	KT_EXPECT_EQ(security_validate_transition(file, 0x7ffffff0, kernel, SECCLASS_FILE), 0);
}

KTEST(sevarno_services, unknown_classes_and_permissions)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	// Allow-unknown: the missing class and permissions are allowed and
	// their denial is not audited; bits past the class are audited.
	KT_ASSERT_EQ(load(variant::allow_unknown), 0);
	u32 kernel = sid_of("system_u:system_r:kernel_t");
	u32 etc = sid_of("system_u:object_r:etc_t");
	KT_ASSERT(kernel && etc);
	KT_EXPECT_EQ(security_get_allow_unknown(), 1);
	struct av_decision avd = decide(kernel, etc, SECCLASS_KEY);
	KT_EXPECT_EQ(avd.allowed, 0xffffffffU);
	avd = decide(kernel, etc, SECCLASS_FILE);
	KT_EXPECT(avd.allowed & FILE__IOCTL);    // missing: allowed
	KT_EXPECT(avd.allowed & FILE__READ);	 // known, allowed
	KT_EXPECT(!(avd.allowed & FILE__WRITE)); // known, no rule
	KT_EXPECT(!(avd.auditdeny & FILE__IOCTL));
	KT_EXPECT(avd.auditdeny & FILE__WRITE);
	KT_EXPECT(avd.auditdeny & (1U << 31));
	KT_EXPECT_EQ(map_class(unmap_class(SECCLASS_FILE)), SECCLASS_FILE);

	// Deny-unknown: the same are denied and audited.
	KT_ASSERT_EQ(load(variant::deny_unknown), 0);
	kernel = sid_of("system_u:system_r:kernel_t");
	etc = sid_of("system_u:object_r:etc_t");
	avd = decide(kernel, etc, SECCLASS_KEY);
	KT_EXPECT_EQ(avd.allowed, 0U);
	avd = decide(kernel, etc, SECCLASS_FILE);
	KT_EXPECT(!(avd.allowed & FILE__IOCTL));
	KT_EXPECT(avd.auditdeny & FILE__IOCTL);

	// Reject-unknown refuses the policy and keeps the active one.
	const u32 seqno = latest_granting;
	KT_EXPECT_EQ(load(variant::reject_unknown), -EINVAL);
	KT_EXPECT_EQ(latest_granting, seqno);
	KT_EXPECT_EQ(security_get_allow_unknown(), 0);
	KT_ASSERT_EQ(load(variant::a), 0);
}

KTEST(sevarno_services, reload_keeps_sids_and_raises_the_sequence_number)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	const u32 etc = sid_of("system_u:object_r:etc_t");
	const u32 extra = sid_of("system_u:object_r:extra_t");
	KT_ASSERT(etc && extra);
	u32 seqno = latest_granting;

	KT_ASSERT_EQ(load(variant::a), 0);
	KT_EXPECT_EQ(latest_granting, seqno + 1);
	KT_EXPECT_EQ(sid_of("system_u:object_r:etc_t"), etc);
	{
		sid_string s(etc, false);
		KT_ASSERT_EQ(s.rc, 0);
		KT_EXPECT_STREQ(s.s, "system_u:object_r:etc_t");
	}

	// Policy B lacks extra_t: its SID keeps its number as a kept string.
	unsigned long long log = ktest_log_seq();
	KT_ASSERT_EQ(load(variant::b), 0);
	KT_EXPECT_EQ(latest_granting, seqno + 2);
	KT_EXPECT_EQ(ktest_log_records_since(log, "SEVarno:  Context system_u:object_r:extra_t became invalid"), 1);
	{
		sid_string s(extra, false);
		KT_ASSERT_EQ(s.rc, 0);
		KT_EXPECT_STREQ(s.s, "system_u:object_r:unlabeled_t");
		sid_string f(extra, true);
		KT_ASSERT_EQ(f.rc, 0);
		KT_EXPECT_STREQ(f.s, "system_u:object_r:extra_t");
	}
	KT_EXPECT_EQ(sid_of("system_u:object_r:etc_t"), etc);

	// Back to A: the kept string maps again under the same SID.
	log = ktest_log_seq();
	KT_ASSERT_EQ(load(variant::a), 0);
	KT_EXPECT_EQ(ktest_log_records_since(log, "SEVarno:  Context system_u:object_r:extra_t became valid"), 1);
	KT_EXPECT_EQ(sid_of("system_u:object_r:extra_t"), extra);
	sid_string s(extra, false);
	KT_ASSERT_EQ(s.rc, 0);
	KT_EXPECT_STREQ(s.s, "system_u:object_r:extra_t");

	// The active policy reads back as an image that loads again.
	void *data = nullptr;
	size_t len = 0;
	KT_ASSERT_EQ(security_read_policy(&data, &len), 0);
	KT_EXPECT(len > 0 && len <= security_policydb_len());
	seqno = latest_granting;
	KT_EXPECT_EQ(security_load_policy(data, len), 0);
	KT_EXPECT_EQ(latest_granting, seqno + 1);
	vfree(data);
	KT_EXPECT_EQ(sid_of("system_u:object_r:etc_t"), etc);
}

KTEST(sevarno_services, reload_into_and_out_of_mls_converts_ranges)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	const u32 etc = sid_of("system_u:object_r:etc_t");
	KT_ASSERT(etc);
	unsigned long long log = ktest_log_seq();
	KT_ASSERT_EQ(load(variant::mls), 0);
	KT_EXPECT_EQ(ktest_log_records_since(log, "SEVarno: Enabling MLS support..."), 1);
	KT_EXPECT_EQ(security_mls_enabled(), 1);
	{
		// The range of the new policy's "unlabeled" context.
		sid_string s(etc, false);
		KT_ASSERT_EQ(s.rc, 0);
		KT_EXPECT_STREQ(s.s, "system_u:object_r:etc_t:s0");
	}
	// Level rules compare the low or high level by dominance.
	const u32 high = sid_of("system_u:object_r:etc_t:s1");
	KT_ASSERT(high);
	void *rule = nullptr;
	KT_ASSERT_EQ(sevarno_audit_rule_init(AUDIT_OBJ_LEV_LOW, services_rules::Audit_lt, const_cast<char *>("s1"),
					     &rule),
		     0);
	KT_EXPECT_EQ(sevarno_audit_rule_match(etc, AUDIT_OBJ_LEV_LOW, services_rules::Audit_lt, rule, nullptr), 1);
	KT_EXPECT_EQ(sevarno_audit_rule_match(high, AUDIT_OBJ_LEV_LOW, services_rules::Audit_lt, rule, nullptr), 0);
	KT_EXPECT_EQ(sevarno_audit_rule_match(high, AUDIT_OBJ_LEV_LOW, services_rules::Audit_le, rule, nullptr), 1);
	KT_EXPECT_EQ(sevarno_audit_rule_match(high, AUDIT_OBJ_LEV_LOW, services_rules::Audit_equal, rule, nullptr), 1);
	KT_EXPECT_EQ(sevarno_audit_rule_match(etc, AUDIT_OBJ_LEV_LOW, services_rules::Audit_ge, rule, nullptr), 0);
	sevarno_audit_rule_free(rule);

	log = ktest_log_seq();
	KT_ASSERT_EQ(load(variant::a), 0);
	KT_EXPECT_EQ(ktest_log_records_since(log, "SEVarno: Disabling MLS support..."), 1);
	sid_string s(etc, false);
	KT_ASSERT_EQ(s.rc, 0);
	KT_EXPECT_STREQ(s.s, "system_u:object_r:etc_t");
	KT_EXPECT_EQ(sid_of("system_u:object_r:etc_t"), etc);
}

KTEST(sevarno_services, boolean_commits_change_decisions_and_survive_reloads)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	const u32 kernel = sid_of("system_u:system_r:kernel_t");
	const u32 etc = sid_of("system_u:object_r:etc_t");
	KT_ASSERT(kernel && etc);

	int len = 0;
	char **names = nullptr;
	int *values = nullptr;
	KT_ASSERT_EQ(security_get_bools(&len, &names, &values), 0);
	KT_ASSERT_EQ(len, 2);
	KT_EXPECT_STREQ(names[0], "allow_write");
	KT_EXPECT_STREQ(names[1], "other_bool");
	KT_EXPECT_EQ(values[0], 0);
	KT_EXPECT_EQ(values[1], 1);
	for (int i = 0; i < len; i++)
		kfree(names[i]);
	kfree(names);
	kfree(values);
	KT_EXPECT_EQ(security_get_bool_value(0), 0);
	KT_EXPECT_EQ(security_get_bool_value(2), -EFAULT);
	KT_EXPECT_EQ(security_get_bool_value(-1), -EFAULT);

	KT_EXPECT(!(decide(kernel, etc, SECCLASS_FILE).allowed & FILE__WRITE));
	u32 seqno = latest_granting;
	int three[3] = {1, 1, 1};
	KT_EXPECT_EQ(security_set_bools(3, three), -EFAULT);
	KT_EXPECT_EQ(latest_granting, seqno);
	KT_EXPECT_EQ(security_get_bool_value(0), 0);

	int on[2] = {5, 1}; // any non-zero value is 1
	KT_ASSERT_EQ(security_set_bools(2, on), 0);
	KT_EXPECT_EQ(latest_granting, seqno + 1);
	KT_EXPECT_EQ(security_get_bool_value(0), 1);
	struct av_decision avd = decide(kernel, etc, SECCLASS_FILE);
	KT_EXPECT(avd.allowed & FILE__WRITE);
	KT_EXPECT_EQ(avd.seqno, seqno + 1);

	// The file's default is 0; the committed 1 is carried over.
	KT_ASSERT_EQ(load(variant::a), 0);
	KT_EXPECT_EQ(security_get_bool_value(0), 1);
	KT_EXPECT(decide(kernel, etc, SECCLASS_FILE).allowed & FILE__WRITE);
	int off[2] = {0, 1};
	KT_ASSERT_EQ(security_set_bools(2, off), 0);
	KT_EXPECT(!(decide(kernel, etc, SECCLASS_FILE).allowed & FILE__WRITE));
}

KTEST(sevarno_services, policy_capabilities_follow_the_policy)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	KT_EXPECT_EQ(security_policycap_supported(POLICYDB_CAPABILITY_OPENPERM), 1);
	KT_EXPECT_EQ(security_policycap_supported(POLICYDB_CAPABILITY_NETPEER), 0);
	KT_EXPECT_EQ(sevarno_policycap_openperm, 1);
	KT_EXPECT_EQ(sevarno_policycap_netpeer, 0);
	KT_EXPECT_EQ(sevarno_policycap_alwaysnetwork, 0);
	KT_EXPECT_EQ(security_mls_enabled(), 0);
}

KTEST(sevarno_services, lookups_of_ports_interfaces_nodes_and_paths)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	const u32 port = sid_of("system_u:object_r:port_t");
	const u32 http = sid_of("system_u:object_r:http_port_t");
	u32 sid = 0;
	KT_EXPECT_EQ(security_port_sid(6, 1024, &sid), 0);
	KT_EXPECT_EQ(sid, port);
	KT_EXPECT_EQ(security_port_sid(6, 65535, &sid), 0);
	KT_EXPECT_EQ(sid, port);
	KT_EXPECT_EQ(security_port_sid(6, 80, &sid), 0);
	KT_EXPECT_EQ(sid, http);
	KT_EXPECT_EQ(security_port_sid(17, 2000, &sid), 0);
	KT_EXPECT_EQ(sid, SECINITSID_PORT);
	KT_EXPECT_EQ(security_port_sid(6, 1023, &sid), 0);
	KT_EXPECT_EQ(sid, SECINITSID_PORT);

	KT_EXPECT_EQ(security_netif_sid("eth9", &sid), 0);
	KT_EXPECT_EQ(sid, sid_of("system_u:object_r:eth_t"));
	KT_EXPECT_EQ(security_netif_sid("lo", &sid), 0);
	KT_EXPECT_EQ(sid, SECINITSID_NETIF);

	const u8 inside[4] = {10, 1, 2, 3};
	const u8 outside[4] = {11, 1, 2, 3};
	KT_EXPECT_EQ(security_node_sid(AF_INET, inside, 4, &sid), 0);
	KT_EXPECT_EQ(sid, sid_of("system_u:object_r:lan_node_t"));
	KT_EXPECT_EQ(security_node_sid(AF_INET, outside, 4, &sid), 0);
	KT_EXPECT_EQ(sid, SECINITSID_NODE);
	u8 six[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	KT_EXPECT_EQ(security_node_sid(AF_INET, six, 16, &sid), -EINVAL);
	KT_EXPECT_EQ(security_node_sid(AF_INET6, six, 16, &sid), 0);
	KT_EXPECT_EQ(sid, sid_of("system_u:object_r:lan6_node_t"));
	six[0] = 0xfe;
	KT_EXPECT_EQ(security_node_sid(AF_INET6, six, 16, &sid), 0);
	KT_EXPECT_EQ(sid, SECINITSID_NODE);
	KT_EXPECT_EQ(security_node_sid(AF_UNIX, six, 16, &sid), 0);
	KT_EXPECT_EQ(sid, SECINITSID_NODE);

	const struct {
		const char *path;
		const char *ctx;
	} paths[] = {
		{"/sys/x", "system_u:object_r:sys_t"},	  {"/sysfoo", "system_u:object_r:sys_t"},
		{"//sys/x", "system_u:object_r:sys_t"},	  {"/kernel/x", "system_u:object_r:kernel_sys_t"},
		{"/other", "system_u:object_r:root_t"},	  {"/", "system_u:object_r:root_t"},
	};
	for (const auto &p : paths) {
		KT_EXPECT_EQ(security_genfs_sid("ktestgfs", p.path, SECCLASS_FILE, &sid), 0);
		KT_EXPECT_EQ(sid, sid_of(p.ctx));
	}
	sid = 77;
	KT_EXPECT_EQ(security_genfs_sid("nosuchfs", "/", SECCLASS_FILE, &sid), -ENOENT);
	KT_EXPECT_EQ(sid, SECINITSID_UNLABELED);

	// File-system behaviour: an fs_use entry, path labels, or none.
	struct file_system_type xfs = {};
	xfs.name = "ktestxfs";
	struct file_system_type gfs = {};
	gfs.name = "ktestgfs";
	struct file_system_type nfs = {};
	nfs.name = "ktestnone";
	const struct {
		struct file_system_type *type;
		u16 behavior;
		const char *ctx;
	} sbs[] = {
		{&xfs, SECURITY_FS_USE_XATTR, "system_u:object_r:fs_t"},
		{&gfs, SECURITY_FS_USE_GENFS, "system_u:object_r:root_t"},
		{&nfs, SECURITY_FS_USE_NONE, "system_u:object_r:unlabeled_t"},
	};
	for (const auto &c : sbs) {
		struct super_block sb = {};
		struct superblock_security_struct sbsec = {};
		sbsec.sid = SECINITSID_UNLABELED;
		sb.s_type = c.type;
		sb.s_security = &sbsec;
		KT_EXPECT_EQ(security_fs_use(&sb), 0);
		KT_EXPECT_EQ(sbsec.behavior, c.behavior);
		KT_EXPECT_EQ(sbsec.sid, sid_of(c.ctx));
	}
}

KTEST(sevarno_services, class_and_permission_names)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	char **classes = nullptr;
	int nclasses = 0;
	KT_ASSERT_EQ(security_get_classes(&classes, &nclasses), 0);
	KT_EXPECT_EQ(nclasses, static_cast<int>(SECCLASS_MAX));
	const u16 file_value = unmap_class(SECCLASS_FILE);
	KT_EXPECT_STREQ(classes[file_value - 1], "file");
	for (int i = 0; i < nclasses; i++)
		kfree(classes[i]);
	kfree(classes);

	char **perms = nullptr;
	int nperms = 0;
	KT_ASSERT_EQ(security_get_permissions("file", &perms, &nperms), 0);
	KT_EXPECT_EQ(nperms, 22);
	bool has_read = false;
	bool has_entrypoint = false;
	for (int i = 0; i < nperms; i++) {
		has_read |= perms[i] && strcmp(perms[i], "read") == 0;
		has_entrypoint |= perms[i] && strcmp(perms[i], "entrypoint") == 0;
		kfree(perms[i]);
	}
	kfree(perms);
	KT_EXPECT(has_read && has_entrypoint);
	unsigned long long log = ktest_log_seq();
	KT_EXPECT_EQ(security_get_permissions("nosuchclass", &perms, &nperms), -EINVAL);
	KT_EXPECT_EQ(ktest_log_records_since(log, "SEVarno: security_get_permissions:  unrecognized class nosuchclass"), 1);
}

KTEST(sevarno_services, reachable_contexts_of_a_login)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	const u32 kernel = sid_of("system_u:system_r:kernel_t");
	const u32 user = sid_of("user_u:user_r:user_t");
	KT_ASSERT(kernel && user);
	u32 *sids = nullptr;
	u32 nel = 0;
	KT_ASSERT_EQ(security_get_user_sids(kernel, "user_u", &sids, &nel), 0);
	KT_ASSERT_EQ(nel, 1U);
	KT_EXPECT_EQ(sids[0], user);
	kfree(sids);

	// nobody_r may not be entered from system_r: nothing is reachable.
	KT_ASSERT_EQ(security_get_user_sids(kernel, "nobody_u", &sids, &nel), 0);
	KT_EXPECT_EQ(nel, 0U);
	KT_EXPECT(sids == nullptr);
	KT_EXPECT_EQ(security_get_user_sids(kernel, "no_such_u", &sids, &nel), -EINVAL);
}

KTEST(sevarno_services, audit_rules_match_and_go_stale)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	const u32 kernel = sid_of("system_u:system_r:kernel_t");
	const u32 etc = sid_of("system_u:object_r:etc_t");
	void *rule = nullptr;
	KT_ASSERT_EQ(sevarno_audit_rule_init(AUDIT_SUBJ_TYPE, services_rules::Audit_equal,
					     const_cast<char *>("kernel_t"), &rule),
		     0);
	KT_EXPECT_EQ(sevarno_audit_rule_match(kernel, AUDIT_SUBJ_TYPE, services_rules::Audit_equal, rule, nullptr), 1);
	KT_EXPECT_EQ(sevarno_audit_rule_match(etc, AUDIT_SUBJ_TYPE, services_rules::Audit_equal, rule, nullptr), 0);
	KT_EXPECT_EQ(sevarno_audit_rule_match(etc, AUDIT_SUBJ_TYPE, services_rules::Audit_not_equal, rule, nullptr),
		     1);

	void *other = nullptr;
	KT_EXPECT_EQ(sevarno_audit_rule_init(AUDIT_SUBJ_TYPE, services_rules::Audit_lt,
					     const_cast<char *>("kernel_t"), &other),
		     -EINVAL);
	KT_EXPECT_EQ(sevarno_audit_rule_init(AUDIT_SUBJ_USER, services_rules::Audit_equal,
					     const_cast<char *>("no_such_u"), &other),
		     -EINVAL);
	KT_EXPECT(other == nullptr);
	KT_EXPECT_EQ(sevarno_audit_rule_init(AUDIT_SUBJ_SEN, services_rules::Audit_equal, const_cast<char *>("s0-s1"),
					     &other),
		     -EINVAL);
	// No MLS in the policy: a level cannot be parsed.
	KT_EXPECT_EQ(sevarno_audit_rule_init(AUDIT_OBJ_LEV_LOW, services_rules::Audit_equal, const_cast<char *>("s0"),
					     &other),
		     -EINVAL);
	KT_EXPECT_EQ(sevarno_audit_rule_init(AUDIT_PID, services_rules::Audit_equal, const_cast<char *>("1"), &other),
		     -EINVAL);
	KT_EXPECT_EQ(sevarno_audit_rule_match(kernel, AUDIT_SUBJ_TYPE, services_rules::Audit_equal, nullptr, nullptr),
		     -ENOENT);

	// A later policy load makes the rule stale until it is rebuilt.
	int keep[2] = {security_get_bool_value(0), security_get_bool_value(1)};
	KT_ASSERT_EQ(security_set_bools(2, keep), 0);
	KT_EXPECT_EQ(sevarno_audit_rule_match(kernel, AUDIT_SUBJ_TYPE, services_rules::Audit_equal, rule, nullptr),
		     -ESTALE);
	sevarno_audit_rule_free(rule);

	struct audit_field fields[2] = {};
	fields[0].type = AUDIT_PID;
	fields[1].type = AUDIT_OBJ_TYPE;
	struct audit_krule krule = {};
	krule.fields = fields;
	krule.field_count = 1;
	KT_EXPECT_EQ(sevarno_audit_rule_known(&krule), 0);
	krule.field_count = 2;
	KT_EXPECT_EQ(sevarno_audit_rule_known(&krule), 1);
}

KTEST(sevarno_services, status_page_counts_updates)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	KT_ASSERT_EQ(load(variant::a), 0);
	struct page *page = sevarno_kernel_status_page();
	KT_ASSERT(page != nullptr);
	KT_EXPECT(sevarno_kernel_status_page() == page);
	auto *status = static_cast<volatile struct sevarno_kernel_status *>(page_address(page));
	KT_EXPECT_EQ(status->version, 1U);
	KT_EXPECT_EQ(status->sequence % 2, 0U);
	KT_EXPECT_EQ(status->enforcing, static_cast<u32>(sevarno_enforcing));
	KT_EXPECT_EQ(status->deny_unknown, 1U);

	const u32 sequence = status->sequence;
	sevarno_status_update_setenforce(sevarno_enforcing);
	KT_EXPECT_EQ(status->sequence, sequence + 2);

	int keep[2] = {security_get_bool_value(0), security_get_bool_value(1)};
	KT_ASSERT_EQ(security_set_bools(2, keep), 0);
	KT_EXPECT_EQ(status->policyload, latest_granting);
	KT_EXPECT_EQ(status->sequence, sequence + 4);

	KT_ASSERT_EQ(load(variant::allow_unknown), 0);
	KT_EXPECT_EQ(status->deny_unknown, 0U);
	KT_EXPECT_EQ(status->policyload, latest_granting);
	KT_ASSERT_EQ(load(variant::a), 0);
	KT_EXPECT_EQ(status->deny_unknown, 1U);
}

// Before any policy: every decision allows all 32 bits, audit rules are
// refused and the reachable-context list is empty. Defined last: the
// cases of a suite run from the last defined to the first, so this one
// runs before any other case has loaded a policy.
KTEST(sevarno_services, before_first_load_everything_is_allowed)
{
	if (!sevarno_is_enabled())
		KT_SKIP("SEVarno is not the chosen module (security=sevarno)");
	if (ss_initialized)
		KT_SKIP("a policy was loaded earlier in this boot");
	struct av_decision avd = decide(1, 3, SECCLASS_FILE);
	KT_EXPECT_EQ(avd.allowed, 0xffffffffU);
	KT_EXPECT_EQ(avd.flags, 0U);
	void *rule = reinterpret_cast<void *>(1);
	KT_EXPECT_EQ(sevarno_audit_rule_init(AUDIT_SUBJ_TYPE, services_rules::Audit_equal,
					     const_cast<char *>("kernel_t"), &rule),
		     -EOPNOTSUPP);
	KT_EXPECT(rule == nullptr);
	u32 *sids = reinterpret_cast<u32 *>(1);
	u32 nel = 5;
	KT_EXPECT_EQ(security_get_user_sids(1, "user_u", &sids, &nel), 0);
	KT_EXPECT(sids == nullptr);
	KT_EXPECT_EQ(nel, 0U);
	void *data;
	size_t len;
	KT_EXPECT_EQ(security_read_policy(&data, &len), -EINVAL);
	KT_EXPECT_EQ(security_validate_transition(1, 3, 1, SECCLASS_FILE), 0);
}
