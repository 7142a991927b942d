// AppArmor's hooks and switches with the module active: the named mode
// switches, the policy lock, and the per-file cache that spares a file
// opened by the same profile a second path check. Needs "security=apparmor".
#include <initializer_list>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_restore.h>
#include <varno/ktest_files.h>
#include <varno/moduleparam.h>
#include <varno/namei.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <uapi/varno/fcntl.h>

#include "apparmor.h"
#include "audit.h"
#include "context.h"
#include "policy.h"
#include "policy_ktest_builder.h"
#include "policy_unpack.h"

namespace {

using policy_ktest_builder::profile_desc;
using policy_ktest_builder::stream;

const struct kernel_param *param_named(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

// A namespace of the test's own, destroyed with it.
struct TestNamespace {
	struct aa_namespace *ns = alloc_namespace(nullptr, "ktest_hooks");
	~TestNamespace()
	{
		if (ns) {
			destroy_namespace(ns);
			aa_put_namespace(ns);
		}
	}
	TestNamespace() = default;
	TestNamespace(const TestNamespace &) = delete;
	TestNamespace &operator=(const TestNamespace &) = delete;
};

// Runs as profile for the guard's life: credentials of the current task
// whose context names it.
class ConfinedAs {
public:
	explicit ConfinedAs(struct aa_profile *profile) : cred_(prepare_creds())
	{
		if (!cred_)
			return;
		struct aa_task_cxt *cxt = cred_cxt(cred_);
		aa_put_profile(cxt->profile);
		cxt->profile = aa_get_profile(profile);
		old_ = override_creds(cred_);
	}
	~ConfinedAs()
	{
		if (!cred_)
			return;
		revert_creds(old_);
		put_cred(cred_);
	}
	ConfinedAs(const ConfinedAs &) = delete;
	ConfinedAs &operator=(const ConfinedAs &) = delete;
	bool ok() const { return cred_ != nullptr; }

private:
	struct cred *cred_;
	const struct cred *old_ = nullptr;
};

// The accept word granting old-style permissions to owner and others.
constexpr u32 accept_both(u32 old_perms)
{
	return (old_perms & 0x3FFF) | (old_perms & 0x3FFF) << 14;
}

} // namespace

KTEST(apparmor_hooks, named_switches_take_their_names_exactly)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	const struct kernel_param *mode = param_named("apparmor.mode");
	const struct kernel_param *audit = param_named("apparmor.audit");
	KT_ASSERT(mode && audit);
	ktest_restore<enum profile_mode> keep_mode(aa_param_mode);
	ktest_restore<enum audit_mode> keep_audit(aa_param_audit);
	const struct {
		const struct kernel_param *kp;
		const char *value;
		int result;
		const char *after;
	} cases[] = {
		{mode, "unconfined", 0, "unconfined"},
		{mode, "Complain", -EINVAL, "unconfined"},
		{mode, "complain", 0, "complain"},
		{mode, "kill", 0, "kill"},
		{mode, "", -EINVAL, "kill"},
		{mode, nullptr, -EINVAL, "kill"},
		{mode, "enforce", 0, "enforce"},
		{audit, "quiet", 0, "quiet"},
		{audit, "all", 0, "all"},
		{audit, "noisy", -EINVAL, "all"},
		{audit, "normal", 0, "normal"},
	};
	char buf[64];
	for (const auto &c : cases) {
		KT_EXPECT_EQ(c.kp->ops->set(c.value, c.kp), c.result);
		const int len = c.kp->ops->get(buf, c.kp);
		KT_ASSERT(len > 0);
		KT_EXPECT_EQ(len, static_cast<int>(strlen(c.after)));
		KT_EXPECT_STREQ(buf, c.after);
	}
}

KTEST(apparmor_hooks, named_switches_refuse_while_disabled)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	const struct kernel_param *mode = param_named("apparmor.mode");
	const struct kernel_param *audit = param_named("apparmor.audit");
	const struct kernel_param *debug = param_named("apparmor.debug");
	KT_ASSERT(mode && audit && debug);
	ktest_restore<bool> keep_enabled(aa_param_enabled);
	ktest_restore<enum profile_mode> keep_mode(aa_param_mode);
	ktest_restore<bool> keep_debug(aa_param_debug);
	aa_param_enabled = false;
	char buf[64];
	KT_EXPECT_EQ(mode->ops->set("complain", mode), -EINVAL);
	KT_EXPECT_EQ(mode->ops->get(buf, mode), -EINVAL);
	KT_EXPECT_EQ(audit->ops->get(buf, audit), -EINVAL);
	KT_EXPECT_EQ(aa_param_mode, keep_mode.was());
	// The plain switches are not tied to the module being on.
	KT_EXPECT_EQ(debug->ops->set("1", debug), 0);
	KT_EXPECT(aa_param_debug);
}

// Runs without mac_admin for the guard's life.
class WithoutMacAdmin {
public:
	WithoutMacAdmin() : cred_(prepare_creds())
	{
		if (!cred_)
			return;
		cap_lower(cred_->cap_effective, CAP_MAC_ADMIN);
		old_ = override_creds(cred_);
	}
	~WithoutMacAdmin()
	{
		if (!cred_)
			return;
		revert_creds(old_);
		put_cred(cred_);
	}
	WithoutMacAdmin(const WithoutMacAdmin &) = delete;
	WithoutMacAdmin &operator=(const WithoutMacAdmin &) = delete;
	bool ok() const { return cred_ != nullptr; }

private:
	struct cred *cred_;
	const struct cred *old_ = nullptr;
};

// Still booting, after the command line: a caller without mac_admin
// (a boot-time helper, say) reads and writes no switch but `enabled`.
KTEST(apparmor_hooks, switches_need_mac_admin_once_started)
{
	const struct kernel_param *debug = param_named("apparmor.debug");
	const struct kernel_param *path_max = param_named("apparmor.path_max");
	const struct kernel_param *lock = param_named("apparmor.lock_policy");
	const struct kernel_param *mode = param_named("apparmor.mode");
	const struct kernel_param *enabled = param_named("apparmor.enabled");
	KT_ASSERT(debug && path_max && lock && mode && enabled);
	ktest_restore<bool> keep_debug(aa_param_debug);
	ktest_restore<unsigned int> keep_path_max(aa_param_path_max);
	ktest_restore<enum profile_mode> keep_mode(aa_param_mode);
	ktest_restore<bool> keep_lock(aa_param_lock_policy);
	char buf[64];
	WithoutMacAdmin unprivileged;
	KT_ASSERT(unprivileged.ok());
	KT_EXPECT(!capable(CAP_MAC_ADMIN));
	for (const struct kernel_param *kp : {debug, path_max, lock, mode}) {
		KT_EXPECT_EQ(kp->ops->set("1", kp), -EPERM);
		KT_EXPECT_EQ(kp->ops->get(buf, kp), -EPERM);
	}
	KT_EXPECT_EQ(aa_param_debug, keep_debug.was());
	KT_EXPECT_EQ(aa_param_path_max, keep_path_max.was());
	KT_EXPECT(!aa_param_lock_policy);
	KT_EXPECT(enabled->ops->get(buf, enabled) > 0);
}

KTEST(apparmor_hooks, policy_lock_cannot_be_lifted)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	const struct kernel_param *lock = param_named("apparmor.lock_policy");
	const struct kernel_param *enabled = param_named("apparmor.enabled");
	KT_ASSERT(lock && enabled);
	KT_EXPECT_EQ(enabled->perm, 0444);
	KT_EXPECT_EQ(lock->perm, 0600);
	KT_ASSERT(!aa_param_lock_policy);
	// The lock is lifted by hand afterwards: the rest of the boot loads
	// policy.
	ktest_restore<bool> unlock(aa_param_lock_policy);
	KT_EXPECT_EQ(lock->ops->set("Y", lock), 0);
	KT_EXPECT(aa_param_lock_policy);
	KT_EXPECT_EQ(lock->ops->set("N", lock), -EACCES);
	KT_EXPECT_EQ(lock->ops->set("Y", lock), -EACCES);
	KT_EXPECT(aa_param_lock_policy);
	// No policy change is allowed while locked.
	KT_EXPECT(!aa_may_manage_policy(OP_PROF_LOAD));
	KT_EXPECT(!aa_may_manage_policy(OP_PROF_RM));
}

KTEST(apparmor_hooks, open_file_is_revalidated_beyond_its_cache)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	KtestPrivateFiles files;
	const char *path = "/ktest_aa_hooks";
	// Made before confinement, and opened for writing then.
	KtestHeldFile writer(KT_CURRENT, path, O_WRONLY);
	KT_ASSERT(writer.ok());

	TestNamespace t;
	KT_ASSERT(t.ns);
	const dfa_test_entry rules[] = {{path, 0, accept_both(0x4), 0}};
	profile_desc p = {};
	p.name = "/ktest/reader";
	p.file_rules = rules;
	p.file_rule_count = 1;
	stream s(16384);
	s.profile(p);
	KT_ASSERT(s.ok());
	KT_ASSERT_EQ(aa_replace_profiles_in(t.ns, s.data(), s.size(), true), static_cast<ssize_t>(s.size()));
	struct aa_profile *reader = aa_lookup_profile(t.ns, "/ktest/reader");
	KT_ASSERT(reader);
	{
		ConfinedAs confined(reader);
		KT_ASSERT(confined.ok());
		const long fd = sys_open(path, O_RDONLY, 0);
		KT_ASSERT(fd >= 0);
		struct file *f = fget(static_cast<unsigned int>(fd));
		KT_ASSERT(f);
		// Read is what the open granted; writing through the same
		// descriptor asks again and is refused.
		KT_EXPECT_EQ(security_file_permission(f, MAY_READ), 0);
		KT_EXPECT_EQ(security_file_permission(f, MAY_WRITE), -EACCES);
		fput(f);
		sys_close(static_cast<unsigned int>(fd));
		KT_EXPECT_EQ(sys_open(path, O_WRONLY, 0), static_cast<long>(-EACCES));
		KT_EXPECT_EQ(sys_open(path, O_RDONLY | O_APPEND, 0) >= 0, true);
		// A file an unconfined task opened is its delegation.
		KT_EXPECT_EQ(security_file_permission(writer.file(), MAY_WRITE), 0);
	}
	aa_put_profile(reader);
}

KTEST(apparmor_hooks, capabilities_are_limited_by_the_profile)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the chosen module");
	TestNamespace t;
	KT_ASSERT(t.ns);
	profile_desc p = {};
	p.name = "/ktest/caps";
	p.caps_allow = 1ull << CAP_CHOWN;
	stream s(4096);
	s.profile(p);
	KT_ASSERT(s.ok());
	KT_ASSERT_EQ(aa_replace_profiles_in(t.ns, s.data(), s.size(), true), static_cast<ssize_t>(s.size()));
	struct aa_profile *caps = aa_lookup_profile(t.ns, "/ktest/caps");
	KT_ASSERT(caps);
	{
		ConfinedAs confined(caps);
		KT_ASSERT(confined.ok());
		KT_EXPECT(capable(CAP_CHOWN));
		KT_EXPECT(!capable(CAP_SYS_ADMIN));
	}
	// Back to the unconfined credentials.
	KT_EXPECT(capable(CAP_SYS_ADMIN));
	aa_put_profile(caps);
}
