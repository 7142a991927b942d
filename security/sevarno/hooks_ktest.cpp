// The process, file and IPC hooks on the cases a user program cannot
// reach: the credential blob's life (the freed pointer's mark, copies),
// acting as another SID and creating files as an inode's SID, signals
// sent on behalf of another SID, signal-driven I/O checked from the
// owner's SID, a message keeping its first label when sent again, and a
// key request for no permission.
//
// These run with the module active ("security=sevarno") and load a small
// policy of their own: kernel_t (the boot task's context) may do anything
// to itself and to other_t, other_t nothing at all. Enforcing mode is on
// only around the checks that expect a refusal.
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/key.h>
#include <varno/ktest.h>
#include <varno/msg.h>
#include <varno/ipc.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "../../tests/user/sevarno_policy.h"
#include "hooks.h"
#include "hooks_internal.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/enforcing_ktest.h"
#include "include/objsec.h"
#include "include/policy_ktest.h"
#include "include/security.h"

namespace {

constexpr char KERNEL_CONTEXT[] = "system_u:system_r:kernel_t";
constexpr char OTHER_CONTEXT[] = "system_u:system_r:other_t";

bool module_active() { return sevarno_enabled && current_cred()->security; }

// Loads the suite's policy once: 0 or the loader's error.
int load_test_policy()
{
	static bool loaded;
	if (loaded)
		return 0;
	static const svp_type types[] = {{"kernel_t"}, {"other_t"}, {"unlabeled_t"}, {nullptr}};
	static const char *const r_types[] = {"kernel_t", "other_t", "unlabeled_t", nullptr};
	static const svp_role roles[] = {{"system_r", r_types}, {nullptr}};
	static const char *const u_roles[] = {"system_r", nullptr};
	static const svp_user users[] = {{"system_u", u_roles}, {nullptr}};
	static svp_rule rules[2 * SVP_NUM_SYSTEM_CLASSES + 1];
	unsigned int n = 0;
	for (unsigned int i = 0; i < SVP_NUM_SYSTEM_CLASSES; i++) {
		rules[n++] = {SVP_ALLOW, "kernel_t", "kernel_t", svp_system_classes[i].name, nullptr, nullptr};
		rules[n++] = {SVP_ALLOW, "kernel_t", "other_t", svp_system_classes[i].name, nullptr, nullptr};
	}
	rules[n] = {};
	static svp_isid isids[28];
	for (u32 sid = 1; sid <= 27; sid++)
		isids[sid - 1] = {sid, sid == 1 ? KERNEL_CONTEXT : "system_u:object_r:unlabeled_t"};
	isids[27] = {};
	svp_policy p = {};
	p.all_system_classes = 1;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.rules = rules;
	p.isids = isids;

	const int rc = sevarno_ktest::load_test_policy(p);
	if (!rc)
		loaded = true;
	return rc;
}

u32 sid_of(const char *context)
{
	u32 sid = 0;
	if (security_context_to_sid(context, static_cast<u32>(strlen(context)), &sid, GFP_KERNEL))
		return 0;
	return sid;
}

using sevarno_ktest::Enforcing;

#define NEED_POLICY()                                                      \
	do {                                                               \
		if (!module_active())                                      \
			KT_SKIP("SEVarno is not active (security=sevarno)"); \
		KT_ASSERT_EQ(load_test_policy(), 0);                       \
	} while (0)

} // namespace

KTEST(sevarno_hooks, freed_credential_blob_pointer_is_marked)
{
	struct cred c = {};
	KT_ASSERT_EQ(sevarno_cred_alloc_blank(&c, GFP_KERNEL), 0);
	KT_ASSERT(c.security != nullptr);
	const auto *tsec = static_cast<const task_security_struct *>(c.security);
	KT_EXPECT_EQ(tsec->sid, 0u);
	KT_EXPECT_EQ(tsec->osid, 0u);
	sevarno_cred_free(&c);
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(c.security), 7ul);
}

KTEST(sevarno_hooks, prepared_and_transferred_blobs_are_copies)
{
	struct cred old_cred = {}, copy = {}, blank = {};
	KT_ASSERT_EQ(sevarno_cred_alloc_blank(&old_cred, GFP_KERNEL), 0);
	auto *tsec = static_cast<task_security_struct *>(old_cred.security);
	*tsec = {1, 2, 3, 4, 5, 6};
	KT_ASSERT_EQ(sevarno_cred_prepare(&copy, &old_cred, GFP_KERNEL), 0);
	KT_EXPECT(copy.security != old_cred.security);
	KT_EXPECT_EQ(memcmp(copy.security, tsec, sizeof(*tsec)), 0);
	KT_ASSERT_EQ(sevarno_cred_alloc_blank(&blank, GFP_KERNEL), 0);
	sevarno_cred_transfer(&blank, &old_cred);
	KT_EXPECT_EQ(memcmp(blank.security, tsec, sizeof(*tsec)), 0);
	sevarno_cred_free(&old_cred);
	sevarno_cred_free(&copy);
	sevarno_cred_free(&blank);
}

KTEST(sevarno_hooks, acting_as_another_sid_clears_the_creation_sids)
{
	if (!module_active())
		KT_SKIP("SEVarno is not active (security=sevarno)");
	struct cred c = {};
	KT_ASSERT_EQ(sevarno_cred_alloc_blank(&c, GFP_KERNEL), 0);
	auto *tsec = static_cast<task_security_struct *>(c.security);
	*tsec = {1, 1, 9, 9, 9, 9};
	KT_ASSERT_EQ(sevarno_kernel_act_as(&c, SECINITSID_KERNEL), 0);
	KT_EXPECT_EQ(tsec->sid, SECINITSID_KERNEL);
	KT_EXPECT_EQ(tsec->exec_sid, 9u); // not a creation SID
	KT_EXPECT_EQ(tsec->create_sid, 0u);
	KT_EXPECT_EQ(tsec->keycreate_sid, 0u);
	KT_EXPECT_EQ(tsec->sockcreate_sid, 0u);
	sevarno_cred_free(&c);
}

KTEST(sevarno_hooks, acting_as_and_creating_files_as_are_checked)
{
	NEED_POLICY();
	const u32 other = sid_of(OTHER_CONTEXT);
	KT_ASSERT(other != 0);
	struct cred c = {};
	KT_ASSERT_EQ(sevarno_cred_alloc_blank(&c, GFP_KERNEL), 0);
	auto *tsec = static_cast<task_security_struct *>(c.security);
	*tsec = {other, other, 0, 4, 5, 6};
	// An inode of each label; only its blob is read.
	struct inode_security_struct isec = {};
	isec.sclass = SECCLASS_FILE;
	struct inode inode = {};
	inode.i_security = &isec;
	{
		Enforcing on;
		// kernel_t may do anything to other_t, nothing to the unlabelled.
		isec.sid = other;
		KT_EXPECT_EQ(sevarno_kernel_create_files_as(&c, &inode), 0);
		KT_EXPECT_EQ(tsec->create_sid, other);
		isec.sid = SECINITSID_UNLABELED;
		KT_EXPECT_EQ(sevarno_kernel_create_files_as(&c, &inode), -EACCES);
		KT_EXPECT_EQ(tsec->create_sid, other);
		// A refused override changes nothing.
		KT_EXPECT_EQ(sevarno_kernel_act_as(&c, SECINITSID_UNLABELED), -EACCES);
		KT_EXPECT_EQ(tsec->sid, other);
		KT_EXPECT_EQ(tsec->keycreate_sid, 5u);
		KT_EXPECT_EQ(sevarno_kernel_act_as(&c, other), 0);
		KT_EXPECT_EQ(tsec->sid, other);
		KT_EXPECT_EQ(tsec->create_sid, 0u);
		KT_EXPECT_EQ(tsec->keycreate_sid, 0u);
	}
	sevarno_cred_free(&c);
}

KTEST(sevarno_hooks, signal_on_behalf_of_another_sid_is_checked_from_it)
{
	NEED_POLICY();
	const u32 other = sid_of(OTHER_CONTEXT);
	KT_ASSERT(other != 0);
	KT_ASSERT_EQ(task_sid(current), sid_of(KERNEL_CONTEXT));
	Enforcing on;
	KT_EXPECT_EQ(sevarno_task_kill(current, nullptr, 10, 0), 0);
	KT_EXPECT_EQ(sevarno_task_kill(current, nullptr, 10, other), -EACCES);
	KT_EXPECT_EQ(sevarno_task_kill(current, nullptr, 0, other), -EACCES);
	KT_EXPECT_EQ(sevarno_task_kill(current, nullptr, 0, sid_of(KERNEL_CONTEXT)), 0);
}

KTEST(sevarno_hooks, signal_driven_io_is_checked_from_the_owner)
{
	NEED_POLICY();
	const u32 other = sid_of(OTHER_CONTEXT);
	KT_ASSERT(other != 0);
	struct file f = {};
	KT_ASSERT_EQ(sevarno_file_alloc_security(&f), 0);
	auto *fsec = static_cast<file_security_struct *>(f.f_security);
	KT_EXPECT_EQ(fsec->sid, task_sid(current));
	KT_EXPECT_EQ(fsec->fown_sid, task_sid(current));
	{
		Enforcing on;
		KT_EXPECT_EQ(sevarno_file_send_sigiotask(current, &f.f_owner, 0), 0);
		fsec->fown_sid = other;
		KT_EXPECT_EQ(sevarno_file_send_sigiotask(current, &f.f_owner, 0), -EACCES);
		KT_EXPECT_EQ(sevarno_file_send_sigiotask(current, &f.f_owner, 9), -EACCES);
	}
	// Setting the owner takes the current SID again, unchecked.
	KT_EXPECT_EQ(sevarno_file_set_fowner(&f), 0);
	KT_EXPECT_EQ(fsec->fown_sid, task_sid(current));
	sevarno_file_free_security(&f);
	KT_EXPECT(f.f_security == nullptr);
}

KTEST(sevarno_hooks, a_message_keeps_its_first_label)
{
	NEED_POLICY();
	// A queue of the kernel's context; only the permission record and its
	// blob are read, and it leads every queue.
	struct kern_ipc_perm perm = {};
	auto *queue = reinterpret_cast<struct msg_queue *>(&perm);
	KT_ASSERT_EQ(sevarno_msg_queue_alloc_security(queue), 0);
	struct msg_msg msg = {};
	KT_ASSERT_EQ(sevarno_msg_msg_alloc_security(&msg), 0);
	auto *msec = static_cast<msg_security_struct *>(msg.security);
	KT_EXPECT_EQ(msec->sid, SECINITSID_UNLABELED);
	KT_EXPECT_EQ(sevarno_msg_queue_msgsnd(queue, &msg, 0), 0);
	const u32 first = msec->sid;
	KT_EXPECT(first != SECINITSID_UNLABELED);
	// Received and sent again (another queue, the same message): unchanged.
	const u32 other = sid_of(OTHER_CONTEXT);
	msec->sid = other;
	{
		Enforcing on;
		// other_t may not be enqueued anywhere: the label was kept.
		KT_EXPECT_EQ(sevarno_msg_queue_msgsnd(queue, &msg, 0), -EACCES);
	}
	KT_EXPECT_EQ(msec->sid, other);
	sevarno_msg_msg_free_security(&msg);
	KT_EXPECT(msg.security == nullptr);
	sevarno_msg_queue_free_security(queue);
	KT_EXPECT(perm.security == nullptr);
}

KTEST(sevarno_hooks, a_key_request_for_no_permission_passes)
{
	NEED_POLICY();
	struct key key = {};
	KT_ASSERT_EQ(sevarno_key_alloc(&key, current_cred(), 0), 0);
	auto *ksec = static_cast<key_security_struct *>(key.security);
	KT_EXPECT_EQ(ksec->sid, current_sid());
	ksec->sid = SECINITSID_UNLABELED; // nothing is allowed on it
	const key_ref_t ref = reinterpret_cast<key_ref_t>(&key);
	{
		Enforcing on;
		KT_EXPECT_EQ(sevarno_key_permission(ref, current_cred(), 0), 0);
		KT_EXPECT_EQ(sevarno_key_permission(ref, current_cred(), KEY__VIEW), -EACCES);
	}
	char *context = nullptr;
	const int len = sevarno_key_getsecurity(&key, &context);
	KT_EXPECT(len > 0);
	if (context)
		KT_EXPECT_STREQ(context, "system_u:object_r:unlabeled_t");
	kfree(context);
	sevarno_key_free(&key);
	KT_EXPECT(key.security == nullptr);
}

KTEST(sevarno_hooks, capabilities_out_of_the_second_word_use_the_second_class)
{
	NEED_POLICY();
	// kernel_t has every capability of both classes on itself.
	KT_EXPECT_EQ(cred_has_capability(current_cred(), 33, SECURITY_CAP_NOAUDIT), 0);
	KT_EXPECT_EQ(cred_has_capability(current_cred(), 0, SECURITY_CAP_AUDIT), 0);
}
