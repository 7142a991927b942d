// In-kernel tests of quota identifiers across user namespaces: a child
// namespace that maps 1000 user ids from 100000 and nothing else.
#include <varno/cred.h>
#include <varno/ktest.h>
#include <varno/quota.h>
#include <varno/user_namespace.h>

KTEST(quota_id, mapping_through_a_child_namespace)
{
	struct cred *c = prepare_creds();
	KT_ASSERT(c);
	KT_ASSERT_EQ(create_user_ns(c), 0);
	struct user_namespace *ns = c->user_ns;
	ns->uid_map.extent[0] = {0, 100000, 1000};
	ns->uid_map.nr_extents = 1;

	struct {
		enum quota_type type;
		u32 id;	    // as the child names it
		bool valid; // mapped
	} cases[] = {
		{USRQUOTA, 0, true},	{USRQUOTA, 5, true},   {USRQUOTA, 999, true},
		{USRQUOTA, 1000, false}, {GRPQUOTA, 5, false}, {PRJQUOTA, 5, false},
	};
	for (const auto &k : cases) {
		struct kqid qid = make_kqid(ns, k.type, k.id);
		KT_EXPECT_EQ(qid_valid(qid), k.valid);
		if (!k.valid)
			continue;
		KT_EXPECT_EQ(from_kqid(ns, qid), k.id);
		KT_EXPECT_EQ(from_kqid(&init_user_ns, qid), 100000u + k.id);
		KT_EXPECT_EQ(from_kqid_munged(ns, qid), k.id);
	}
	// Identifiers the child cannot name: -1 plainly, the overflow
	// identifier when shown to the user.
	struct kqid outside_user = make_kqid_uid(KUIDT_INIT(7));
	struct kqid outside_group = make_kqid_gid(KGIDT_INIT(7));
	struct kqid outside_project = make_kqid_projid(KPROJIDT_INIT(7));
	KT_EXPECT_EQ(from_kqid(ns, outside_user), 0xffffffffu);
	KT_EXPECT_EQ(from_kqid_munged(ns, outside_user), static_cast<u32>(overflowuid));
	KT_EXPECT_EQ(from_kqid_munged(ns, outside_group), static_cast<u32>(overflowgid));
	KT_EXPECT_EQ(from_kqid_munged(ns, outside_project), 65534u);
	// The initial namespace maps every identifier to itself.
	KT_EXPECT_EQ(from_kqid(&init_user_ns, outside_group), 7u);
	KT_EXPECT(qid_eq(make_kqid(&init_user_ns, GRPQUOTA, 7), outside_group));
	put_cred(c);
}
