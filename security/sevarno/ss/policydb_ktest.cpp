// The policy reader, indexing, validity tests, bounds, initial SIDs and the
// writer, on images built by the test policy writer and read into private
// databases (never the active policy): what a good image holds once read,
// every truncation of it refused, the header's version and magic errors
// with their messages, the record and section checks, and a read policy
// written and read back to the same image.
#include <initializer_list>

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "hashtab.h"
#include "policydb.h"
#include "sidtab.h"

#include "../../../tests/user/sevarno_policy.h"

namespace {

constexpr size_t IMAGE_MAX = 32768;

// One written image in a heap buffer.
struct image {
	unsigned char *data = static_cast<unsigned char *>(kzalloc(IMAGE_MAX, GFP_KERNEL));
	size_t len = 0;
	int status = SVP_ERR_NAME;
	const char *error = nullptr;

	explicit image(const svp_policy &p)
	{
		if (!data)
			return;
		svp_result r = svp_write(&p, data, IMAGE_MAX);
		status = r.status;
		len = r.len;
		error = r.error;
	}
	image(const image &) = delete;
	image &operator=(const image &) = delete;
	~image() { kfree(data); }

	// Offset of the n-th occurrence of `s` (without its terminator), or -1.
	long find(const char *s, int n = 0) const
	{
		size_t sl = strlen(s);
		for (size_t i = 0; i + sl <= len; i++)
			if (!memcmp(data + i, s, sl) && n-- == 0)
				return long(i);
		return -1;
	}
	void put_u32(long off, u32 v) { policydb_rules::put_le32(data + off, v); }
};

// A private database read from `len` bytes of an image, destroyed with the
// object when the read succeeded (a failed read destroys it itself).
struct database {
	struct policydb p;
	int rc;
	database(const unsigned char *data, size_t len)
	{
		// Rule nodes come from their cache, made once by the first
		// load; a private read may come first.
		avtab_cache_init();
		// The reader does not write through the cursor.
		struct policy_file fp = {reinterpret_cast<char *>(const_cast<unsigned char *>(data)), len};
		rc = policydb_read(&p, &fp);
	}
	explicit database(const image &img) : database(img.data, img.len) {}
	database(const database &) = delete;
	database &operator=(const database &) = delete;
	~database()
	{
		if (!rc)
			policydb_destroy(&p);
	}
};

// ---- the descriptions ----

const char *const file_common[] = {"ioctl", "read", "write", "create", "getattr", nullptr};
const svp_common commons[] = {{"file", file_common}, {}};

const char *const process_perms[] = {"fork", "transition", "sigchld", "dyntransition", nullptr};
const char *const file_perms[] = {"execute_no_trans", "entrypoint", nullptr};
const char *const dir_perms[] = {"search", nullptr};
const char *const security_perms[] = {"load_policy", "setenforce", nullptr};

const char *const constrained[] = {"transition", nullptr};
// u1 == u2 and t1 == t2 together: two values combined by "and".
const svp_cexpr two_terms_and[] = {{4, 1, 1, nullptr}, {4, 4, 1, nullptr}, {2, 0, 0, nullptr}};
const int role_names[] = {1, -1};
const svp_cexpr names_term[] = {{5, 2 | 8, 1, role_names}};
const svp_constraint process_constraints[] = {{constrained, two_terms_and, 3}, {}};
const svp_constraint process_validatetrans[] = {{constrained, names_term, 1}, {}};

const svp_class classes[] = {
	{"process", nullptr, process_perms, process_constraints, process_validatetrans, 1, 2, 3, 4},
	{"file", "file", file_perms},
	{"dir", "file", dir_perms},
	{"security", nullptr, security_perms},
	{},
};

const char *const kernel_aliases[] = {"kernel_alias_t", nullptr};
const char *const domain_attr[] = {"domain", nullptr};
const svp_type types[] = {
	{"kernel_t", kernel_aliases, 0, nullptr, domain_attr, 0},
	{"init_t", nullptr, 0, nullptr, domain_attr, 1},
	{"file_t", nullptr},
	{"proc_t", nullptr},
	{"domain", nullptr, 1},
	{},
};
const char *const system_types[] = {"kernel_t", "init_t", "file_t", "proc_t", nullptr};
const char *const user_types[] = {"init_t", nullptr};
const svp_role roles[] = {{"system_r", system_types}, {"user_r", user_types}, {}};
const char *const system_roles[] = {"system_r", "user_r", nullptr};
const char *const user_roles[] = {"user_r", nullptr};
const svp_user users[] = {{"system_u", system_roles}, {"user_u", user_roles}, {}};

const svp_bool bools[] = {{"allow_exec", 1}, {"secure_mode", 0}, {}};
const char *const read_perm[] = {"read", nullptr};
const char *const write_perm[] = {"write", nullptr};
const char *const exec_perms[] = {"execute_no_trans", "entrypoint", nullptr};
const svp_rule rules[] = {
	{SVP_ALLOW, "kernel_t", "file_t", "file", read_perm},
	{SVP_ALLOW, "kernel_t", "file_t", "file", write_perm},
	{SVP_ALLOW, "domain", "proc_t", "dir", nullptr},
	{SVP_AUDITALLOW, "kernel_t", "file_t", "file", write_perm},
	{SVP_DONTAUDIT, "init_t", "file_t", "file", read_perm},
	{SVP_ALLOW, "kernel_t", "init_t", "process", constrained},
	{SVP_TYPE_TRANSITION, "kernel_t", "file_t", "process", nullptr, "init_t"},
	{},
};
const svp_rule true_rules[] = {{SVP_ALLOW, "init_t", "file_t", "file", exec_perms}, {}};
const svp_rule false_rules[] = {{SVP_ALLOW, "init_t", "proc_t", "file", read_perm}, {}};
const char *const cond_expr[] = {"allow_exec", "secure_mode", "!", "&&", nullptr};
const svp_cond conds[] = {{cond_expr, true_rules, false_rules}, {}};

const svp_role_trans role_trans[] = {{"system_r", "init_t", "user_r", nullptr}, {}};
const svp_role_allow role_allows[] = {{"system_r", "user_r"}, {}};
const svp_filename_trans filename_trans[] = {{"init_t", "file_t", "file", "passwd", "proc_t"}, {}};

const svp_isid isids[] = {
	{1, "system_u:system_r:kernel_t"},
	{2, "system_u:object_r:file_t"},
	{3, "system_u:object_r:file_t"},
	{},
};
const svp_fs fss[] = {{"ext2", "system_u:object_r:file_t", "system_u:object_r:file_t"}, {}};
const svp_port ports[] = {{"system_u:object_r:file_t", 6, 80, 81}, {}};
const svp_netif netifs[] = {{"lo", "system_u:object_r:file_t", "system_u:object_r:file_t"}, {}};
const svp_node nodes[] = {{"system_u:object_r:file_t", 0x0100007f, 0xffffffff}, {}};
const svp_node6 nodes6[] = {{"system_u:object_r:file_t", {0, 0, 0, 0x01000000}, {~0u, ~0u, ~0u, ~0u}}, {}};
const svp_fs_use fs_use[] = {{"ext2", SVP_FS_USE_XATTR, "system_u:object_r:file_t"}, {}};
const svp_genfs genfs_entries[] = {
	{"proc", "/", 0, "system_u:object_r:proc_t"},
	{"proc", "/sys", 0, "system_u:object_r:proc_t"},
	{"proc", "/net", 2, "system_u:object_r:proc_t"},
	{"devpts", "/", 0, "system_u:object_r:file_t"},
	{},
};

// The full description: every section the writer emits.
svp_policy full_policy()
{
	svp_policy p = {};
	p.handle_unknown = SVP_ALLOW_UNKNOWN;
	p.commons = commons;
	p.classes = classes;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.bools = bools;
	p.rules = rules;
	p.conds = conds;
	p.role_trans = role_trans;
	p.role_allows = role_allows;
	p.filename_trans = filename_trans;
	p.isids = isids;
	p.fs = fss;
	p.ports = ports;
	p.netifs = netifs;
	p.nodes = nodes;
	p.nodes6 = nodes6;
	p.fs_use = fs_use;
	p.genfs = genfs_entries;
	p.policycaps = 0x3;
	return p;
}

// The least that loads: the process class, one type, role and user.
const char *const min_process_perms[] = {"transition", nullptr};
const svp_class min_classes[] = {{"process", nullptr, min_process_perms}, {}};
const svp_type min_types[] = {{"kernel_t"}, {}};
const char *const min_role_types[] = {"kernel_t", nullptr};
const svp_role min_roles[] = {{"system_r", min_role_types}, {}};
const char *const min_user_roles[] = {"system_r", nullptr};
const svp_user min_users[] = {{"system_u", min_user_roles}, {}};
const svp_isid min_isids[] = {{1, "system_u:system_r:kernel_t"}, {}};
// The reader refuses an empty rule table.
const svp_rule min_rules[] = {{SVP_ALLOW, "kernel_t", "kernel_t", "process", nullptr}, {}};

svp_policy min_policy()
{
	svp_policy p = {};
	p.classes = min_classes;
	p.types = min_types;
	p.roles = min_roles;
	p.users = min_users;
	p.isids = min_isids;
	p.rules = min_rules;
	return p;
}

template <typename T>
T *lookup(struct policydb &p, unsigned int sym, const char *name)
{
	return static_cast<T *>(hashtab_search(p.symtab[sym].table, name));
}

// Reads `img` and expects `rc` and one more log line holding `message`
// (null: no message checked). A message printed without a line end is
// ended here, so that its record is complete when counted.
void expect_refused(struct ktest *__kt, const image &img, int rc, const char *message,
		    bool unterminated = false)
{
	KtestPrintkUnlimitedGuard unlimited;
	int before = message ? ktest_log_count(message) : 0;
	database db(img);
	KT_EXPECT_EQ(db.rc, rc);
	if (unterminated)
		printk("\n");
	if (message)
		KT_EXPECT_EQ(ktest_log_count(message), before + 1);
}

} // namespace

KTEST(sevarno_policydb, reads_what_the_writer_wrote)
{
	image img(full_policy());
	KT_ASSERT_EQ(img.status, SVP_OK);
	database db(img);
	KT_ASSERT_EQ(db.rc, 0);
	struct policydb &p = db.p;

	KT_EXPECT_EQ(p.policyvers, 29u);
	KT_EXPECT_EQ(p.len, img.len);
	KT_EXPECT_EQ(p.mls_enabled, 0);
	KT_EXPECT_EQ(p.allow_unknown, 1u);
	KT_EXPECT_EQ(p.reject_unknown, 0u);
	KT_EXPECT(ebitmap_get_bit(&p.policycaps, 0) && ebitmap_get_bit(&p.policycaps, 1));
	// Permissive bits are type values: init_t is 2.
	KT_EXPECT(ebitmap_get_bit(&p.permissive_map, 2));
	KT_EXPECT(!ebitmap_get_bit(&p.permissive_map, 1));

	KT_EXPECT_EQ(p.symtab[SYM_CLASSES].nprim, 4u);
	KT_EXPECT_EQ(p.process_class, 1);
	KT_EXPECT_EQ(p.process_trans_perms, (1u << 1) | (1u << 3));
	KT_EXPECT_EQ(string_to_security_class(&p, "dir"), 3);
	KT_EXPECT_EQ(string_to_security_class(&p, "socket"), 0);
	// "read" lives in the common: bit 1; "search" follows the 5 common ones.
	KT_EXPECT_EQ(string_to_av_perm(&p, 3, "read"), 1u << 1);
	KT_EXPECT_EQ(string_to_av_perm(&p, 3, "search"), 1u << 5);
	KT_EXPECT_EQ(string_to_av_perm(&p, 9, "read"), 0u);
	KT_EXPECT_EQ(string_to_av_perm(&p, 1, "read"), 0u);

	class_datum *process = p.class_val_to_struct[0];
	KT_ASSERT(process);
	KT_EXPECT_STREQ(p.sym_val_to_name[SYM_CLASSES][0], "process");
	KT_EXPECT_EQ(process->default_user, 1);
	KT_EXPECT_EQ(process->default_type, 4);
	KT_ASSERT(process->constraints && process->constraints->expr);
	KT_EXPECT_EQ(process->constraints->expr->next->next->expr_type, CEXPR_AND);
	KT_ASSERT(process->validatetrans && process->validatetrans->expr);
	KT_EXPECT(ebitmap_get_bit(&process->validatetrans->expr->names, 1));
	KT_EXPECT(process->validatetrans->expr->type_names != nullptr);
	KT_EXPECT(p.class_val_to_struct[1]->comdatum != nullptr);

	// object_r is value 1 once; the described roles follow.
	KT_EXPECT_EQ(p.symtab[SYM_ROLES].nprim, 3u);
	KT_EXPECT_EQ(p.symtab[SYM_ROLES].table->nel, 3u);
	KT_EXPECT_STREQ(p.sym_val_to_name[SYM_ROLES][0], "object_r");
	KT_EXPECT_STREQ(p.sym_val_to_name[SYM_ROLES][1], "system_r");

	// The alias shares kernel_t's value and is not in the value index.
	type_datum *alias = lookup<type_datum>(p, SYM_TYPES, "kernel_alias_t");
	KT_ASSERT(alias);
	KT_EXPECT_EQ(alias->value, 1u);
	KT_EXPECT_EQ(alias->primary, 0);
	KT_EXPECT_STREQ(p.sym_val_to_name[SYM_TYPES][0], "kernel_t");
	KT_EXPECT_EQ(p.type_val_to_struct_array[4]->attribute, 1);
	// Type attribute maps: the type itself and its attribute (value 5).
	KT_EXPECT(ebitmap_get_bit(&p.type_attr_map_array[0], 0));
	KT_EXPECT(ebitmap_get_bit(&p.type_attr_map_array[0], 4));
	KT_EXPECT(!ebitmap_get_bit(&p.type_attr_map_array[2], 4));

	user_datum *user = p.user_val_to_struct[1];
	KT_ASSERT(user);
	KT_EXPECT(ebitmap_get_bit(&user->roles, 2));
	KT_EXPECT(!ebitmap_get_bit(&user->roles, 1));

	KT_EXPECT_EQ(p.symtab[SYM_BOOLS].nprim, 2u);
	KT_ASSERT(p.cond_list);
	KT_EXPECT_EQ(p.cond_list->cur_state, 1);

	// Merged allow rules: read | write of the common.
	struct avtab_key key = {1, 3, 2, AVTAB_ALLOWED};
	struct avtab_datum *d = avtab_search(&p.te_avtab, &key);
	KT_ASSERT(d);
	KT_EXPECT_EQ(d->data, (1u << 1) | (1u << 2));

	KT_ASSERT(p.role_tr);
	KT_EXPECT_EQ(p.role_tr->tclass, 1u);
	KT_EXPECT_EQ(p.role_tr->new_role, 3u);
	KT_ASSERT(p.role_allow);
	KT_EXPECT_EQ(p.filename_trans->nel, 1u);
	KT_EXPECT(ebitmap_get_bit(&p.filename_trans_ttypes, 3));

	KT_ASSERT(p.ocontexts[OCON_PORT]);
	KT_EXPECT_EQ(p.ocontexts[OCON_PORT]->u.port.protocol, 6);
	KT_EXPECT_EQ(p.ocontexts[OCON_PORT]->u.port.high_port, 81);
	KT_ASSERT(p.ocontexts[OCON_NODE]);
	KT_EXPECT_EQ(p.ocontexts[OCON_NODE]->u.node.addr, 0x0100007fu);
	KT_ASSERT(p.ocontexts[OCON_NODE6]);
	KT_EXPECT_EQ(p.ocontexts[OCON_NODE6]->u.node6.addr[3], 0x01000000u);
	KT_ASSERT(p.ocontexts[OCON_FSUSE]);
	KT_EXPECT_STREQ(p.ocontexts[OCON_FSUSE]->u.name, "ext2");
	KT_EXPECT_EQ(p.ocontexts[OCON_FSUSE]->v.behavior, SECURITY_FS_USE_XATTR);

	// Genfs types sorted by name; "proc" entries longest path first.
	KT_ASSERT(p.genfs && p.genfs->next);
	KT_EXPECT_STREQ(p.genfs->fstype, "devpts");
	struct ocontext *c = p.genfs->next->head;
	KT_ASSERT(c && c->next && c->next->next);
	KT_EXPECT_STREQ(c->u.name, "/sys");
	KT_EXPECT_STREQ(c->next->u.name, "/net");
	KT_EXPECT_EQ(c->next->v.sclass, 2u);
	KT_EXPECT_STREQ(c->next->next->u.name, "/");
	KT_EXPECT_EQ(p.range_tr->nel, 0u);
}

KTEST(sevarno_policydb, initial_sids_load_into_a_private_table)
{
	image img(full_policy());
	KT_ASSERT_EQ(img.status, SVP_OK);
	database db(img);
	KT_ASSERT_EQ(db.rc, 0);
	struct sidtab s;
	KT_ASSERT_EQ(policydb_load_isids(&db.p, &s), 0);
	KT_EXPECT_EQ(s.nel, 3u);
	struct context *c = sidtab_search(&s, 1);
	KT_ASSERT(c);
	KT_EXPECT_EQ(c->type, 1u);
	KT_EXPECT_EQ(c->role, 2u);
	sidtab_destroy(&s);

	// All 27 initial SIDs from one default context and the listed ones.
	{
		svp_policy desc = full_policy();
		desc.isid_default_context = "system_u:object_r:file_t";
		image all(desc);
		KT_ASSERT_EQ(all.status, SVP_OK);
		database db27(all);
		KT_ASSERT_EQ(db27.rc, 0);
		struct sidtab s27;
		KT_ASSERT_EQ(policydb_load_isids(&db27.p, &s27), 0);
		KT_EXPECT_EQ(s27.nel, 27u);
		KT_EXPECT_EQ(sidtab_search(&s27, 1)->type, 1u);
		KT_EXPECT_EQ(sidtab_search(&s27, 27)->type, 3u);
		sidtab_destroy(&s27);
	}

	// An initial SID whose context names no user was never defined.
	db.p.ocontexts[OCON_ISID]->next->context[0].user = 0;
	KtestPrintkUnlimitedGuard unlimited;
	int before = ktest_log_count("was never defined.");
	KT_EXPECT_EQ(policydb_load_isids(&db.p, &s), -EINVAL);
	KT_EXPECT_EQ(ktest_log_count("was never defined."), before + 1);
	// The SID inserted before the failure went with the table.
	KT_EXPECT(!s.htable);
	sidtab_destroy(&s);

	// An image naming one initial SID twice: the second insertion fails
	// and leaves no table behind.
	{
		image twice(full_policy());
		KT_ASSERT_EQ(twice.status, SVP_OK);
		database dup(twice);
		KT_ASSERT_EQ(dup.rc, 0);
		dup.p.ocontexts[OCON_ISID]->next->sid[0] = 1;
		before = ktest_log_count("unable to load initial SID");
		struct sidtab sd;
		KT_EXPECT_EQ(policydb_load_isids(&dup.p, &sd), -EEXIST);
		KT_EXPECT_EQ(ktest_log_count("unable to load initial SID"), before + 1);
		KT_EXPECT(!sd.htable);
		sidtab_destroy(&sd);
	}
}

KTEST(sevarno_policydb, every_truncation_is_refused)
{
	image img(full_policy());
	KT_ASSERT_EQ(img.status, SVP_OK);
	for (size_t len = 0; len < img.len; len++) {
		database db(img.data, len);
		if (db.rc != -EINVAL) {
			ktest_fail_values(__kt, __FILE__, __LINE__, "truncated read (length, rc)",
					  (long long)len, db.rc);
			return;
		}
	}
	database whole(img);
	KT_EXPECT_EQ(whole.rc, 0);
}

KTEST(sevarno_policydb, header_errors_and_their_messages)
{
	image img(min_policy());
	KT_ASSERT_EQ(img.status, SVP_OK);
	KtestPrintkUnlimitedGuard unlimited;

	int before = ktest_log_count("truncated policydb string identifier");
	{
		database db(img.data, 8);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}
	KT_EXPECT_EQ(ktest_log_count("truncated policydb string identifier"), before + 1);
	{
		database db(img.data, 7);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}

	img.put_u32(0, 0xf97cff8d);
	expect_refused(__kt, img,  -EINVAL,
		       "policydb magic number 0xf97cff8d does not match expected magic number 0xf97cff8c");
	img.put_u32(0, POLICYDB_MAGIC);
	img.put_u32(4, 9);
	expect_refused(__kt, img, -EINVAL, "policydb string length 9 does not match expected length 8");
	img.put_u32(4, 8);
	img.data[8] = 'X';
	expect_refused(__kt, img, -EINVAL, "policydb string XE Varno does not match my string SE Varno");
	img.data[8] = 'S';

	img.put_u32(16, 14);
	expect_refused(__kt, img, -EINVAL, "policydb version 14 does not match my version range 15-29");
	img.put_u32(16, 30);
	expect_refused(__kt, img, -EINVAL, "policydb version 30 does not match my version range 15-29");
	img.put_u32(16, 18);
	img.put_u32(20, 1);
	expect_refused(__kt, img, -EINVAL, "security policydb version 18 (MLS) not backwards compatible");
	img.put_u32(16, 24);
	img.put_u32(20, 0);
	img.put_u32(24, 7);
	expect_refused(__kt, img, -EINVAL, "policydb table sizes (7,7) do not match mine (8,7)");
	img.put_u32(16, 29);
	img.put_u32(24, 8);
	database db(img);
	KT_EXPECT_EQ(db.rc, 0);
}

KTEST(sevarno_policydb, versions_15_to_29_read)
{
	for (u32 v = 15; v <= 29; v++) {
		svp_policy desc = full_policy();
		desc.version = v;
		image img(desc);
		KT_ASSERT_EQ(img.status, SVP_OK);
		database db(img);
		if (db.rc) {
			ktest_fail_values(__kt, __FILE__, __LINE__, "read (version, rc)", v, db.rc);
			continue;
		}
		KT_EXPECT_EQ(db.p.policyvers, v);
		KT_EXPECT_EQ(db.p.cond_list != nullptr, v >= 16);
		KT_EXPECT_EQ(db.p.ocontexts[OCON_NODE6] != nullptr, v >= 17);
		KT_EXPECT_EQ(db.p.filename_trans->nel, v >= 25 ? 1u : 0u);
	}
}

const char *const mls_sens[] = {"s0", "s1", nullptr};
const char *const mls_cats[] = {"c0", "c1", "c2", nullptr};
const svp_user mls_users[] = {{"system_u", min_user_roles, nullptr, "s0:c0,c1", nullptr}, {}};
const svp_isid mls_isids[] = {{1, "system_u:system_r:kernel_t:s0:c0,c1"}, {}};
const svp_range_trans mls_range_trans[] = {{"kernel_t", "kernel_t", nullptr, "s0-s1:c0"}, {}};

// The least MLS policy: two sensitivities, three categories, one range
// transition.
svp_policy mls_policy()
{
	svp_policy p = min_policy();
	p.mls = 1;
	p.sens = mls_sens;
	p.cats = mls_cats;
	p.users = mls_users;
	p.isids = mls_isids;
	p.range_trans = mls_range_trans;
	return p;
}

KTEST(sevarno_policydb, mls_policy_and_ranges)
{
	svp_policy desc = mls_policy();
	image img(desc);
	KT_ASSERT_EQ(img.status, SVP_OK);
	database db(img);
	KT_ASSERT_EQ(db.rc, 0);
	KT_EXPECT_EQ(db.p.mls_enabled, 1);
	KT_EXPECT_EQ(db.p.symtab[SYM_LEVELS].nprim, 2u);
	KT_EXPECT_STREQ(db.p.sym_val_to_name[SYM_CATS][2], "c2");
	// A range of count 1: equal levels with equal category sets.
	user_datum *u = db.p.user_val_to_struct[0];
	KT_EXPECT_EQ(u->range.level[0].sens, 1u);
	KT_EXPECT(mls_level_eq(&u->range.level[0], &u->range.level[1]));
	KT_EXPECT(ebitmap_get_bit(&u->range.level[1].cat, 1));
	// A range transition without a class applies to "process".
	struct range_trans rt = {1, 1, 1};
	auto *range = static_cast<mls_range *>(hashtab_search(db.p.range_tr, &rt));
	KT_ASSERT(range);
	KT_EXPECT_EQ(range->level[1].sens, 2u);

	// A second transition for the same key is -EEXIST; a range whose high
	// level does not dominate its low one is refused; version 20 names no
	// class.
	const svp_range_trans twice[] = {
		{"kernel_t", "kernel_t", nullptr, "s0"}, {"kernel_t", "kernel_t", "process", "s1"}, {}};
	const svp_range_trans inverted[] = {{"kernel_t", "kernel_t", nullptr, "s1-s0"}, {}};
	{
		svp_policy d = mls_policy();
		d.range_trans = twice;
		image i2(d);
		database db2(i2);
		KT_EXPECT_EQ(db2.rc, -EEXIST);
		d.range_trans = inverted;
		image i3(d);
		expect_refused(__kt, i3, -EINVAL, "rangetrans:  invalid range");
		d = mls_policy();
		d.version = 20;
		image i4(d);
		database db4(i4);
		KT_ASSERT_EQ(db4.rc, 0);
		KT_EXPECT(hashtab_search(db4.p.range_tr, &rt) != nullptr);
		// Version 18 with the MLS bit is refused above; 19 reads.
		d.version = 19;
		image i5(d);
		database db5(i5);
		KT_EXPECT_EQ(db5.rc, 0);
	}

	// A range count above 2 overflows.
	long at = img.find("system_u") + 8 + 12 + 12;
	KT_ASSERT(img.data[at] == 1);
	img.put_u32(at, 3);
	expect_refused(__kt, img, -EINVAL, "mls:  range overflow");
}

KTEST(sevarno_policydb, symbol_record_checks)
{
	// No class "process".
	const svp_class no_process[] = {{"file", nullptr, min_process_perms}, {}};
	const svp_rule file_rules[] = {{SVP_ALLOW, "kernel_t", "kernel_t", "file", nullptr}, {}};
	svp_policy desc = min_policy();
	desc.classes = no_process;
	desc.rules = file_rules;
	desc.isids = nullptr;
	{
		image img(desc);
		KT_ASSERT_EQ(img.status, SVP_OK);
		database db(img);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}

	// A class whose common is unknown.
	const char *const perms[] = {"p", nullptr};
	const svp_common coms[] = {{"abcd", perms}, {}};
	const svp_class with_common[] = {{"process", nullptr, min_process_perms}, {"k", "abcd", nullptr}, {}};
	desc = min_policy();
	desc.commons = coms;
	desc.classes = with_common;
	{
		image img(desc);
		KT_ASSERT_EQ(img.status, SVP_OK);
		long at = img.find("abcd", 1);
		KT_ASSERT(at > 0);
		img.data[at + 3] = 'e';
		expect_refused(__kt, img, -EINVAL, "unknown common abce");
	}

	// object_r with value 2 is refused.
	{
		image img(min_policy());
		long at = img.find("object_r");
		KT_ASSERT(at > 0);
		img.put_u32(at - 8, 2);
		expect_refused(__kt, img, -EINVAL, "Role object_r has wrong value 2");
	}

	// Two attribute terms leave two values: refused.
	const svp_cexpr two_terms[] = {{4, 1, 1, nullptr}, {4, 4, 1, nullptr}};
	const svp_constraint cons[] = {{min_process_perms, two_terms, 2}, {}};
	const svp_class constrained_class[] = {{"process", nullptr, min_process_perms, cons}, {}};
	desc = min_policy();
	desc.classes = constrained_class;
	{
		image img(desc);
		database db(img);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}
	// A names term with the third-context flag in a class constraint.
	const int names[] = {0, -1};
	const svp_cexpr xtarget[] = {{5, 4 | 16, 1, names}};
	const svp_constraint xcons[] = {{min_process_perms, xtarget, 1}, {}};
	const svp_class xclass[] = {{"process", nullptr, min_process_perms, xcons}, {}};
	desc.classes = xclass;
	{
		image img(desc);
		database db(img);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}
	// The same term is accepted as a validate-transition constraint.
	const svp_class vclass[] = {{"process", nullptr, min_process_perms, nullptr, xcons}, {}};
	desc.classes = vclass;
	{
		image img(desc);
		database db(img);
		KT_EXPECT_EQ(db.rc, 0);
	}

	// A permission value outside 1..32 is refused.
	{
		image img(min_policy());
		long at = img.find("transition");
		KT_ASSERT(at > 0);
		img.put_u32(at - 4, 33);
		database db(img);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}

	// A class or common announcing more than 32 permission values.
	struct {
		svp_policy desc;
		const char *name;
		long nprim_back; // from the record's name back to its count
		u32 good;
	} perm_counts[] = {{min_policy(), "process", 12, 1}, {full_policy(), "file", 8, 5}};
	for (const auto &c : perm_counts) {
		image img(c.desc);
		KT_ASSERT_EQ(img.status, SVP_OK);
		long at = img.find(c.name);
		KT_ASSERT(at > 0);
		KT_ASSERT_EQ(policydb_rules::le32_at(img.data + at - c.nprim_back), c.good);
		img.put_u32(at - c.nprim_back, 32);
		{
			database db(img);
			KT_EXPECT_EQ(db.rc, 0);
		}
		img.put_u32(at - c.nprim_back, 33);
		database db(img);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}

	// A duplicate type name is -EEXIST.
	const svp_type dup_types[] = {{"kernel_t"}, {"kernel_t"}, {}};
	desc = min_policy();
	desc.types = dup_types;
	{
		image img(desc);
		database db(img);
		KT_EXPECT_EQ(db.rc, -EEXIST);
	}
}

// A symbol section's value count sizes the indexes: a count beyond the
// image's size, or a class or type count beyond 16 bits, is refused.
KTEST(sevarno_policydb, forged_value_counts_are_refused)
{
	struct Case {
		const char *first_name; // the section's first record name
		long fixed;             // bytes of that record before its name
		u32 nprim;
	} cases[] = {
		{"process", 24, 0x10000},
		{"kernel_t", 16, 0x10000},
		{"system_u", 12, 0x100000},
		{"system_u", 12, 0xffffffffU},
	};
	for (const auto &c : cases) {
		image img(min_policy());
		KT_ASSERT_EQ(img.status, SVP_OK);
		long at = img.find(c.first_name);
		KT_ASSERT(at > 0);
		long nprim_at = at - c.fixed - 8;
		KT_ASSERT_EQ(policydb_rules::le32_at(img.data + nprim_at), 1u);
		img.put_u32(nprim_at, c.nprim);
		database db(img);
		if (db.rc != -EINVAL)
			ktest_fail_values(__kt, __FILE__, __LINE__, "forged count (nprim, rc)",
					  (long long)c.nprim, db.rc);
	}
	// A few values more than records is still a policy.
	image img(min_policy());
	long at = img.find("system_u");
	img.put_u32(at - 20, 3);
	database db(img);
	KT_EXPECT_EQ(db.rc, 0);
}

KTEST(sevarno_policydb, bounds)
{
	const char *const roles_a[] = {"system_r", nullptr};
	// A chain of three steps, each holding the roles: accepted.
	const svp_user chain3[] = {
		{"a", roles_a, "b"}, {"b", roles_a, "c"}, {"c", roles_a, "d"}, {"d", roles_a}, {}};
	const svp_user chain4[] = {
		{"a", roles_a, "b"}, {"b", roles_a, "c"}, {"c", roles_a, "d"}, {"d", roles_a, "e"},
		{"e", roles_a}, {}};
	const svp_user self[] = {{"a", roles_a, "a"}, {}};
	const char *const no_roles[] = {nullptr};
	const svp_user violated[] = {{"a", roles_a, "b"}, {"b", no_roles}, {}};
	const svp_isid isid_a[] = {{1, "a:system_r:kernel_t"}, {}};
	svp_policy desc = min_policy();
	desc.isids = isid_a;

	desc.users = chain3;
	{
		image img(desc);
		database db(img);
		KT_EXPECT_EQ(db.rc, 0);
	}
	desc.users = chain4;
	{
		image img(desc);
		expect_refused(__kt, img, -EINVAL, "user a: too deep or looped boundary", true);
	}
	desc.users = self;
	{
		image img(desc);
		expect_refused(__kt, img, -EINVAL, "user a: too deep or looped boundary", true);
	}
	desc.users = violated;
	{
		image img(desc);
		expect_refused(__kt, img, -EINVAL, "boundary violated policy: user=a role=system_r bounds=b");
	}

	// A type bounded by an attribute, and a bounds value past the types.
	const svp_type by_attr[] = {{"kernel_t", nullptr, 0, "attr"}, {"attr", nullptr, 1}, {}};
	desc = min_policy();
	desc.types = by_attr;
	{
		image img(desc);
		expect_refused(__kt, img, -EINVAL, "type kernel_t: bounded by attribute attr", true);
		long at = img.find("kernel_t");
		img.put_u32(at - 4, 3);
		database db(img);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}
	// An alias whose value names no type is refused, not looked up.
	{
		image img(full_policy());
		long at = img.find("kernel_alias_t");
		KT_ASSERT(at > 0);
		for (u32 value : {0u, 6u}) {
			img.put_u32(at - 12, value);
			database db(img);
			KT_EXPECT_EQ(db.rc, -EINVAL);
		}
	}
	// Before version 24 there are no bounds to check.
	desc.version = 23;
	{
		image img(desc);
		database db(img);
		KT_EXPECT_EQ(db.rc, 0);
	}
}

KTEST(sevarno_policydb, context_validity)
{
	image img(full_policy());
	database db(img);
	KT_ASSERT_EQ(db.rc, 0);
	struct context c = {};
	// object_r needs no role or user relation.
	c.user = 2;
	c.role = OBJECT_R_VAL;
	c.type = 3;
	KT_EXPECT(policydb_context_isvalid(&db.p, &c));
	// user_r is authorised for init_t only.
	c.role = 3;
	KT_EXPECT(!policydb_context_isvalid(&db.p, &c));
	c.type = 2;
	KT_EXPECT(policydb_context_isvalid(&db.p, &c));
	// user_u lacks system_r.
	c.role = 2;
	KT_EXPECT(!policydb_context_isvalid(&db.p, &c));
	c.user = 3;
	KT_EXPECT(!policydb_context_isvalid(&db.p, &c));
	c.user = 1;
	c.type = 6;
	KT_EXPECT(!policydb_context_isvalid(&db.p, &c));
	KT_EXPECT(policydb_type_isvalid(&db.p, 5) && !policydb_type_isvalid(&db.p, 6));
	KT_EXPECT(!policydb_role_isvalid(&db.p, 0) && policydb_role_isvalid(&db.p, 3));
	KT_EXPECT(policydb_class_isvalid(&db.p, 4) && !policydb_class_isvalid(&db.p, 5));

	// An invalid context in an object context fails the read.
	const svp_isid bad[] = {{1, "user_u:user_r:kernel_t"}, {}};
	svp_policy desc = full_policy();
	desc.isids = bad;
	image bad_img(desc);
	expect_refused(__kt, bad_img, -EINVAL, "invalid security context");
}

KTEST(sevarno_policydb, rules_and_object_context_sections)
{
	// Two identical name-based transitions: the first is kept.
	const svp_filename_trans twice[] = {
		{"init_t", "file_t", "file", "passwd", "proc_t"},
		{"init_t", "file_t", "file", "passwd", "kernel_t"},
		{}};
	svp_policy desc = full_policy();
	desc.filename_trans = twice;
	{
		image img(desc);
		database db(img);
		KT_ASSERT_EQ(db.rc, 0);
		KT_EXPECT_EQ(db.p.filename_trans->nel, 1u);
		struct filename_trans key = {2, 3, 2, const_cast<char *>("passwd")};
		auto *d = static_cast<filename_trans_datum *>(hashtab_search(db.p.filename_trans, &key));
		KT_ASSERT(d);
		KT_EXPECT_EQ(d->otype, 4u);
	}

	// Same path twice, one with class 0.
	const svp_genfs dup_path[] = {
		{"proc", "/", 0, "system_u:object_r:proc_t"},
		{"proc", "/", 2, "system_u:object_r:proc_t"},
		{}};
	desc = full_policy();
	desc.genfs = dup_path;
	{
		image img(desc);
		expect_refused(__kt, img, -EINVAL, "dup genfs entry (proc,/)");
	}
	// Same path with two different classes is fine.
	const svp_genfs two_classes[] = {
		{"proc", "/", 3, "system_u:object_r:proc_t"},
		{"proc", "/", 2, "system_u:object_r:proc_t"},
		{}};
	desc.genfs = two_classes;
	{
		image img(desc);
		database db(img);
		KT_EXPECT_EQ(db.rc, 0);
	}
	// A file-system type listed twice.
	{
		desc.genfs = genfs_entries;
		image img(desc);
		long at = img.find("devpts");
		KT_ASSERT(at > 0);
		// The second type renamed "proc": the duplicate is found as
		// soon as its name is read.
		memcpy(img.data + at - 4, "\x04\0\0\0proc", 8);
		expect_refused(__kt, img, -EINVAL, "dup genfs fstype proc");
	}

	// Labelling behaviour 6 comes only from mounts.
	const svp_fs_use mntpoint[] = {{"ext2", 6, "system_u:object_r:file_t"}, {}};
	desc = full_policy();
	desc.fs_use = mntpoint;
	{
		image img(desc);
		database db(img);
		KT_EXPECT_EQ(db.rc, -EINVAL);
	}
}

namespace {

// Reads the image of `desc`, writes it, reads that back and writes it
// again: both written images and both databases are equal.
void round_trip(struct ktest *__kt, const svp_policy &desc)
{
	image img(desc);
	KT_ASSERT_EQ(img.status, SVP_OK);
	database first(img);
	KT_ASSERT_EQ(first.rc, 0);

	auto *out1 = static_cast<char *>(kzalloc(2 * IMAGE_MAX, GFP_KERNEL));
	auto *out2 = static_cast<char *>(kzalloc(2 * IMAGE_MAX, GFP_KERNEL));
	KT_ASSERT(out1 && out2);
	struct policy_file fp1 = {out1, IMAGE_MAX};
	KT_ASSERT_EQ(policydb_write(&first.p, &fp1), 0);
	size_t len1 = IMAGE_MAX - fp1.len;
	// The kernel's image is as long as the writer's, so that a buffer of
	// the loaded length holds it.
	KT_EXPECT_EQ(len1, img.len);

	database second(reinterpret_cast<unsigned char *>(out1), len1);
	KT_ASSERT_EQ(second.rc, 0);
	struct policy_file fp2 = {out2, IMAGE_MAX};
	KT_ASSERT_EQ(policydb_write(&second.p, &fp2), 0);
	size_t len2 = IMAGE_MAX - fp2.len;
	KT_EXPECT_EQ(len1, len2);
	KT_EXPECT(!memcmp(out1, out2, len1));

	// The read-back database holds the same things.
	for (unsigned int i = 0; i < SYM_NUM; i++) {
		KT_EXPECT_EQ(first.p.symtab[i].nprim, second.p.symtab[i].nprim);
		KT_EXPECT_EQ(first.p.symtab[i].table->nel, second.p.symtab[i].table->nel);
	}
	KT_EXPECT_EQ(first.p.te_avtab.nel, second.p.te_avtab.nel);
	KT_EXPECT_EQ(first.p.te_cond_avtab.nel, second.p.te_cond_avtab.nel);
	KT_EXPECT(ebitmap_cmp(&first.p.permissive_map, &second.p.permissive_map));
	KT_EXPECT(ebitmap_cmp(&first.p.policycaps, &second.p.policycaps));
	KT_EXPECT_EQ(first.p.allow_unknown, second.p.allow_unknown);

	kfree(out1);
	kfree(out2);
}

} // namespace

KTEST(sevarno_policydb, written_policy_reads_back_equal)
{
	round_trip(__kt, full_policy());
	round_trip(__kt, mls_policy());
	{
		svp_policy desc = full_policy();
		desc.commons = nullptr;
		desc.classes = nullptr;
		desc.all_system_classes = 1;
		desc.genfs = nullptr;
		round_trip(__kt, desc);
	}

	image img(full_policy());
	KT_ASSERT_EQ(img.status, SVP_OK);
	database first(img);
	KT_ASSERT_EQ(first.rc, 0);
	auto *out2 = static_cast<char *>(kzalloc(2 * IMAGE_MAX, GFP_KERNEL));
	KT_ASSERT(out2);
	size_t len1;
	{
		struct policy_file fp = {out2, IMAGE_MAX};
		KT_ASSERT_EQ(policydb_write(&first.p, &fp), 0);
		len1 = IMAGE_MAX - fp.len;
	}

	// A buffer one byte short is refused without a byte written past it.
	memset(out2, 0x5a, 2 * IMAGE_MAX);
	struct policy_file shortfp = {out2, len1 - 1};
	KT_EXPECT_EQ(policydb_write(&first.p, &shortfp), -ENOSPC);
	KT_EXPECT_EQ(out2[len1 - 1], 0x5a);

	// Versions below 20 are not written.
	KtestPrintkUnlimitedGuard unlimited;
	int before = ktest_log_count("refusing to write policy version 19.  Because it is less than version 20");
	first.p.policyvers = 19;
	struct policy_file fp3 = {out2, IMAGE_MAX};
	KT_EXPECT_EQ(policydb_write(&first.p, &fp3), -EINVAL);
	KT_EXPECT_EQ(ktest_log_count("refusing to write policy version 19.  Because it is less than version 20"),
		     before + 1);
	first.p.policyvers = 29;
	kfree(out2);
}

KTEST(sevarno_policydb, system_classes_by_name)
{
	// Every system class with its permissions, numbered as the system
	// numbers them.
	const char *const rd[] = {"read", "search", nullptr};
	const svp_rule sys_rules[] = {{SVP_ALLOW, "kernel_t", "kernel_t", "dir", rd}, {}};
	svp_policy desc = min_policy();
	desc.classes = nullptr;
	desc.all_system_classes = 1;
	desc.rules = sys_rules;
	image img(desc);
	KT_ASSERT_EQ(img.status, SVP_OK);
	database db(img);
	KT_ASSERT_EQ(db.rc, 0);
	KT_EXPECT_EQ(db.p.symtab[SYM_CLASSES].nprim, 49u);
	KT_EXPECT_EQ(db.p.process_class, 2);
	KT_EXPECT_EQ(string_to_security_class(&db.p, "tun_socket"), 49);
	KT_EXPECT_EQ(string_to_av_perm(&db.p, 2, "dyntransition"), 0x800000u);
	KT_EXPECT_EQ(string_to_av_perm(&db.p, 7, "search"), 0x800000u);
	struct avtab_key key = {1, 1, 7, AVTAB_ALLOWED};
	struct avtab_datum *d = avtab_search(&db.p.te_avtab, &key);
	KT_ASSERT(d);
	KT_EXPECT_EQ(d->data, 0x800002u);

	// A subset by name keeps the listed order.
	const char *const some[] = {"process", "tun_socket", "file", nullptr};
	const svp_rule file_rule[] = {{SVP_ALLOW, "kernel_t", "kernel_t", "file", nullptr}, {}};
	desc.all_system_classes = 0;
	desc.system_classes = some;
	desc.rules = file_rule;
	image img2(desc);
	KT_ASSERT_EQ(img2.status, SVP_OK);
	database db2(img2);
	KT_ASSERT_EQ(db2.rc, 0);
	KT_EXPECT_EQ(string_to_security_class(&db2.p, "tun_socket"), 2);
	KT_EXPECT_EQ(string_to_av_perm(&db2.p, 3, "entrypoint"), 1u << 21);
}
