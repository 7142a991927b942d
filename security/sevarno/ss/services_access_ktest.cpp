// The class mapping on private policy databases (the active policy is not
// touched, so this suite runs in ktest_all): known classes and permissions
// map by name to the policy's values, missing ones are reported once and
// left empty, and reject-unknown refuses a policy that lacks any.
#include <initializer_list>

#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "../../../tests/user/sevarno_policy.h"
#include "../include/classmap.h"
#include "avtab.h"
#include "policydb.h"
#include "services.h"

namespace {

const char *const rd_wr[] = {"read", "write", nullptr};
const char *const rd[] = {"read", nullptr};
const struct svp_class partial_file[] = {{"file", nullptr, rd_wr}, {nullptr}};
const char *const some_classes[] = {"process", "dir", nullptr};
const struct svp_type types[] = {{"kernel_t"}, {"file_t"}, {nullptr}};
const char *const r_types[] = {"kernel_t", "file_t", nullptr};
const struct svp_role roles[] = {{"system_r", r_types}, {nullptr}};
const char *const u_roles[] = {"system_r", nullptr};
const struct svp_user users[] = {{"system_u", u_roles}, {nullptr}};
const struct svp_rule rules[] = {{SVP_ALLOW, "kernel_t", "file_t", "file", rd}, {0}};
const struct svp_isid isids[] = {
	{1, "system_u:system_r:kernel_t"}, {3, "system_u:object_r:file_t"}, {0}};

// A policy database read from a written image, destroyed with it.
struct private_policy {
	explicit private_policy(u32 handle_unknown, bool all_classes)
	{
		constexpr size_t cap = 128 * 1024;
		data = vmalloc(cap);
		p = static_cast<struct policydb *>(kzalloc(sizeof(*p), GFP_KERNEL));
		if (!data || !p)
			return;
		struct svp_policy d = {};
		d.handle_unknown = handle_unknown;
		if (all_classes) {
			d.all_system_classes = 1;
		} else {
			d.classes = partial_file;
			d.system_classes = some_classes;
		}
		d.types = types;
		d.roles = roles;
		d.users = users;
		d.rules = rules;
		d.isids = isids;
		struct svp_result r = svp_write(&d, data, cap);
		if (r.status != SVP_OK)
			return;
		avtab_cache_init();
		struct policy_file fp = {static_cast<char *>(data), r.len};
		read_rc = policydb_read(p, &fp);
	}
	~private_policy()
	{
		if (p && !read_rc)
			policydb_destroy(p);
		kfree(p);
		vfree(data);
	}
	bool ok() const { return p && read_rc == 0; }

	void *data = nullptr;
	struct policydb *p = nullptr;
	int read_rc = -ENOMEM;
};

} // namespace

KTEST(sevarno_mapping, every_system_class_maps_by_name)
{
	private_policy pol(0, true);
	KT_ASSERT(pol.ok());
	struct sevarno_mapping *map = nullptr;
	u16 size = 0;
	unsigned long long log = ktest_log_seq();
	KT_ASSERT_EQ(sevarno_set_mapping(pol.p, secclass_map, &map, &size), 0);
	KT_EXPECT_EQ(ktest_log_records_since(log, "SEVarno:  Class "), 0);
	KT_EXPECT_EQ(size, static_cast<u16>(SECCLASS_MAX + 1));
	KT_EXPECT_EQ(map[0].value, 0);
	KT_EXPECT_EQ(map[SECCLASS_FILE].value, string_to_security_class(pol.p, "file"));
	KT_EXPECT_EQ(map[SECCLASS_KEY].value, string_to_security_class(pol.p, "key"));
	KT_EXPECT_EQ(map[SECCLASS_FILE].num_perms, 22U);
	KT_EXPECT_EQ(map[SECCLASS_FILE].perms[1], string_to_av_perm(pol.p, map[SECCLASS_FILE].value, "read"));
	KT_EXPECT_EQ(map[SECCLASS_PROCESS].num_perms, 30U);
	kfree(map);
}

KTEST(sevarno_mapping, missing_classes_and_permissions_are_reported_and_left_empty)
{
	for (const u32 handle : {0U, static_cast<u32>(SVP_ALLOW_UNKNOWN)}) {
		private_policy pol(handle, false);
		KT_ASSERT(pol.ok());
		struct sevarno_mapping *map = nullptr;
		u16 size = 0;
		unsigned long long log = ktest_log_seq();
		KT_ASSERT_EQ(sevarno_set_mapping(pol.p, secclass_map, &map, &size), 0);
		KT_EXPECT_EQ(ktest_log_records_since(log, "SEVarno:  Class key not defined in policy."), 1);
		KT_EXPECT_EQ(ktest_log_records_since(log, "SEVarno:  Permission ioctl in class file not defined in policy."),
			     1);
		KT_EXPECT_EQ(ktest_log_records_since(log, handle ? "SEVarno: the above unknown classes and permissions will be allowed" :
								   "SEVarno: the above unknown classes and permissions will be denied"),
			     1);
		KT_EXPECT_EQ(map[SECCLASS_KEY].value, 0);
		KT_EXPECT_EQ(map[SECCLASS_KEY].num_perms, 0U);
		KT_EXPECT(map[SECCLASS_FILE].value != 0);
		KT_EXPECT_EQ(map[SECCLASS_FILE].perms[0], 0U); // ioctl
		KT_EXPECT(map[SECCLASS_FILE].perms[1] != 0);   // read
		KT_EXPECT(map[SECCLASS_FILE].perms[2] != 0);   // write
		KT_EXPECT_EQ(map[SECCLASS_FILE].num_perms, 22U);
		kfree(map);
	}
}

KTEST(sevarno_mapping, reject_unknown_refuses_an_incomplete_policy)
{
	private_policy pol(SVP_REJECT_UNKNOWN, false);
	KT_ASSERT(pol.ok());
	struct sevarno_mapping *map = reinterpret_cast<struct sevarno_mapping *>(1);
	u16 size = 7;
	KT_EXPECT_EQ(sevarno_set_mapping(pol.p, secclass_map, &map, &size), -EINVAL);
	// Nothing was handed out.
	KT_EXPECT(map == reinterpret_cast<struct sevarno_mapping *>(1));
	KT_EXPECT_EQ(size, 7);
}
