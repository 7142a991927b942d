// AppArmor's common audit step and the mediators beside it, called
// directly on profiles of the tests' own: the record type and result for
// each outcome and mode, the record's AppArmor fields, capabilities with
// their audit, quiet and kill sets and the per-processor cache, tracing
// between profiles, limits applied on exec, name splitting, digests and
// security ids. The checks that read tasks' contexts (suite
// apparmor_task_mediation) need the module active.
#include "../../kernel/audit.h"

#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_wait.h>
#include <varno/kthread.h>
#include <varno/ktest_printk.h>
#include <varno/lsm_audit.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "apparmor.h"
#include "audit.h"
#include "capability.h"
#include "context.h"
#include "crypto.h"
#include "ipc.h"
#include "lib.h"
#include "policy.h"
#include "resource.h"
#include "sid.h"

namespace {

// A namespace of the test's own with profiles in it, destroyed with it.
struct test_ns {
	test_ns() : ns(alloc_namespace(nullptr, "ktest_med")) {}
	~test_ns()
	{
		for (struct aa_profile *p : made)
			aa_put_profile(p);
		if (ns) {
			destroy_namespace(ns);
			aa_put_namespace(ns);
		}
	}
	test_ns(const test_ns &) = delete;
	// A profile of this namespace (not linked on its list); null when the
	// test made more than it has room for.
	struct aa_profile *profile(const char *hname, enum profile_mode mode = APPARMOR_ENFORCE)
	{
		if (count == MAX_PROFILES)
			return nullptr;
		struct aa_profile *p = aa_alloc_profile(hname);
		if (!p)
			return nullptr;
		p->ns = aa_get_namespace(ns);
		p->mode = mode;
		made[count++] = p;
		return p;
	}
	struct aa_namespace *ns;
	static constexpr int MAX_PROFILES = 16;
	struct aa_profile *made[MAX_PROFILES] = {};
	int count = 0;
};

// Sets a global switch for the test and puts it back afterwards.
template <typename T>
struct scoped_switch {
	scoped_switch(T &var, T value) : var_(var), saved_(var) { var_ = value; }
	~scoped_switch() { var_ = saved_; }
	T &var_;
	T saved_;
};

// The text of the last record a test callback saw.
struct captured_record {
	char text[512];
	bool seen;
};
captured_record capture;

void capture_cb(struct audit_buffer *ab, void *)
{
	capture.seen = true;
	strlcpy(capture.text, ab->text, sizeof(capture.text));
}

KTEST(apparmor_mediation, audit_step_types_and_results)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KtestPrintkUnlimitedGuard unlimited;
	struct {
		const char *name;
		int type;
		int error;
		enum profile_mode profile_mode;
		enum profile_mode global_mode;
		enum audit_mode audit;
		int result;
		bool logged;
		int logged_type;
	} cases[] = {
		{"auto, allowed: nothing", AUDIT_APPARMOR_AUTO, 0, APPARMOR_ENFORCE, APPARMOR_ENFORCE, AUDIT_NORMAL, 0,
		 false, 0},
		{"auto, allowed, audit all", AUDIT_APPARMOR_AUTO, 0, APPARMOR_ENFORCE, APPARMOR_ENFORCE, AUDIT_ALL, 0, true,
		 AUDIT_APPARMOR_AUDIT},
		{"auto, denied", AUDIT_APPARMOR_AUTO, -EACCES, APPARMOR_ENFORCE, APPARMOR_ENFORCE, AUDIT_NORMAL, -EACCES,
		 true, AUDIT_APPARMOR_DENIED},
		{"auto, denied in complain", AUDIT_APPARMOR_AUTO, -EACCES, APPARMOR_COMPLAIN, APPARMOR_ENFORCE,
		 AUDIT_NORMAL, 0, true, AUDIT_APPARMOR_ALLOWED},
		{"auto, denied, global complain", AUDIT_APPARMOR_AUTO, -EPERM, APPARMOR_ENFORCE, APPARMOR_COMPLAIN,
		 AUDIT_NORMAL, 0, true, AUDIT_APPARMOR_ALLOWED},
		{"complain keeps other errors", AUDIT_APPARMOR_AUTO, -ENOENT, APPARMOR_COMPLAIN, APPARMOR_ENFORCE,
		 AUDIT_NORMAL, -ENOENT, true, AUDIT_APPARMOR_ALLOWED},
		{"quiet: enforced, not logged", AUDIT_APPARMOR_AUTO, -EACCES, APPARMOR_ENFORCE, APPARMOR_ENFORCE,
		 AUDIT_QUIET, -EACCES, false, 0},
		{"quiet hides the record, not the error, in complain too", AUDIT_APPARMOR_AUTO, -EACCES,
		 APPARMOR_COMPLAIN, APPARMOR_ENFORCE, AUDIT_QUIET, -EACCES, false, 0},
		{"status record", AUDIT_APPARMOR_STATUS, -EPROTO, APPARMOR_ENFORCE, APPARMOR_ENFORCE, AUDIT_NORMAL,
		 -EPROTO, true, AUDIT_APPARMOR_STATUS},
	};
	for (const auto &c : cases) {
		struct aa_profile *p = t.profile("/ktest/step", c.profile_mode);
		KT_ASSERT(p);
		scoped_switch<enum profile_mode> mode(aa_param_mode, c.global_mode);
		scoped_switch<enum audit_mode> audit(aa_param_audit, c.audit);
		aa_audit_record rec;
		struct apparmor_audit_data &d = rec.d;
		d.op = OP_OPEN;
		d.error = c.error;
		memset(&capture, 0, sizeof(capture));
		KT_EXPECT_EQ(aa_audit(c.type, p, GFP_KERNEL, &rec.sa, capture_cb), c.result);
		KT_EXPECT_EQ(capture.seen, c.logged);
		if (c.logged && capture.seen)
			KT_EXPECT_EQ(d.type, c.logged_type);
		if (!(c.logged == capture.seen))
			ktest_fail_strings(KT_CURRENT, __FILE__, __LINE__, "case", c.name, capture.text);
	}
}

// A task the kill record names: it takes SIGKILL and says when it got it.
struct victim {
	int ready;  // release/acquire
	int killed; // release/acquire
};

int victim_thread(void *data)
{
	auto *v = static_cast<struct victim *>(data);
	allow_signal(SIGKILL);
	__atomic_store_n(&v->ready, 1, __ATOMIC_RELEASE);
	ktest_wait_until([] { return fatal_signal_pending(current) || kthread_should_stop(); });
	if (fatal_signal_pending(current))
		__atomic_store_n(&v->killed, 1, __ATOMIC_RELEASE);
	flush_signals(current);
	ktest_sleep_until_stopped();
	return 0;
}

KTEST(apparmor_mediation, kill_mode_denial_kills_the_named_task)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KtestPrintkUnlimitedGuard unlimited;
	struct aa_profile *p = t.profile("/ktest/killer", APPARMOR_KILL);
	KT_ASSERT(p);
	struct victim v = {};
	struct task_struct *task = kthread_create(victim_thread, &v, "aa_kill_victim");
	KT_ASSERT(!IS_ERR(task));
	get_task_struct(task);
	wake_up_process(task);
	ktest_wait_until([&] { return __atomic_load_n(&v.ready, __ATOMIC_ACQUIRE) != 0; });

	aa_audit_record rec(LSM_AUDIT_DATA_TASK);
	struct common_audit_data &sa = rec.sa;
	struct apparmor_audit_data &d = rec.d;
	sa.u.tsk = task;
	d.op = OP_OPEN;
	d.error = -EACCES;
	memset(&capture, 0, sizeof(capture));
	KT_EXPECT_EQ(aa_audit(AUDIT_APPARMOR_AUTO, p, GFP_KERNEL, &sa, capture_cb), -EACCES);
	KT_EXPECT_EQ(d.type, AUDIT_APPARMOR_KILL);
	KT_EXPECT(strstr(capture.text, "apparmor=\"KILLED\" operation=\"open\""));
	KT_EXPECT(ktest_wait_bounded([&] { return __atomic_load_n(&v.killed, __ATOMIC_ACQUIRE) != 0; }));
	kthread_stop(task);
	put_task_struct(task);
}

KTEST(apparmor_mediation, audit_record_fields)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KtestPrintkUnlimitedGuard unlimited;
	struct aa_profile *p = t.profile("/ktest/fields");
	KT_ASSERT(p);
	aa_audit_record rec;
	struct common_audit_data &sa = rec.sa;
	struct apparmor_audit_data &d = rec.d;
	d.op = OP_OPEN;
	d.error = -EACCES;
	d.info = "some info";
	d.name = "/tmp/a b";
	memset(&capture, 0, sizeof(capture));
	aa_audit(AUDIT_APPARMOR_AUTO, p, GFP_KERNEL, &sa, capture_cb);
	KT_ASSERT(capture.seen);
	// The record opens with its stamp, "audit(...): ", then these fields.
	KT_EXPECT(strstr(capture.text, "): apparmor=\"DENIED\" operation=\"open\" info=\"some info\" error=-13 "
				       "namespace=\"ktest_med\" profile=\"/ktest/fields\" name=2F746D702F612062 pid="));
	{
		// Without the header switch the record starts at the operation; a
		// profile of the root namespace names no namespace.
		scoped_switch<bool> header(aa_param_audit_header, false);
		struct apparmor_audit_data d2 = {};
		d2.op = OP_CAPABLE;
		d2.profile = root_ns ? root_ns->unconfined : nullptr;
		sa.apparmor_audit_data = &d2;
		memset(&capture, 0, sizeof(capture));
		aa_audit_msg(AUDIT_APPARMOR_AUDIT, &sa, capture_cb);
		KT_ASSERT(capture.seen);
		if (root_ns)
			KT_EXPECT(strstr(capture.text, "):  operation=\"capable\" profile=\"unconfined\" pid="));
		else
			KT_EXPECT(strstr(capture.text, "):  operation=\"capable\" pid="));
	}
}

// How many records of this type for a capability of a profile of the
// test namespace the log holds.
int cap_records(const char *type, const char *profile)
{
	char needle[160];
	snprintf(needle, sizeof(needle),
		 "apparmor=\"%s\" operation=\"capable\" namespace=\"ktest_med\" profile=\"%s\" ", type, profile);
	return ktest_log_count(needle);
}

KTEST(apparmor_mediation, capability_decisions)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *enforce = t.profile("/ktest/cap_enforce");
	struct aa_profile *complain = t.profile("/ktest/cap_complain", APPARMOR_COMPLAIN);
	KT_ASSERT(enforce && complain);
	cap_raise(enforce->caps.allow, CAP_CHOWN);
	cap_raise(enforce->caps.quiet, CAP_NET_RAW);
	struct {
		struct aa_profile *p;
		int cap;
		int audit;
		int result;
	} cases[] = {
		{enforce, CAP_CHOWN, SECURITY_CAP_NOAUDIT, 0},
		{enforce, CAP_KILL, SECURITY_CAP_NOAUDIT, -EPERM},
		{complain, CAP_KILL, SECURITY_CAP_NOAUDIT, 0},
		{enforce, CAP_CHOWN, SECURITY_CAP_AUDIT, 0},
		{enforce, CAP_NET_RAW, SECURITY_CAP_AUDIT, -EPERM}, // quiet: no record
	};
	const int before = ktest_log_count("namespace=\"ktest_med\" profile=\"/ktest/cap_");
	for (const auto &c : cases)
		KT_EXPECT_EQ(aa_capable(c.p, c.cap, c.audit), c.result);
	KT_EXPECT_EQ(ktest_log_count("namespace=\"ktest_med\" profile=\"/ktest/cap_"), before);
}

KTEST(apparmor_mediation, capability_denial_logged_once_per_processor)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KtestPrintkUnlimitedGuard unlimited;
	struct aa_profile *enforce = t.profile("/ktest/cap_once");
	struct aa_profile *complain = t.profile("/ktest/cap_once_complain", APPARMOR_COMPLAIN);
	KT_ASSERT(enforce && complain);
	const int allowed = cap_records("ALLOWED", "/ktest/cap_once_complain");
	const int denied = cap_records("DENIED", "/ktest/cap_once");
	{
		// One processor throughout, so that its cache is the one asked.
		PreemptDisableGuard one_cpu;
		KT_EXPECT_EQ(aa_capable(complain, CAP_SYS_ADMIN, SECURITY_CAP_AUDIT), 0);
		KT_EXPECT_EQ(aa_capable(complain, CAP_SYS_ADMIN, SECURITY_CAP_AUDIT), 0);
		KT_EXPECT_EQ(aa_capable(enforce, CAP_SYS_ADMIN, SECURITY_CAP_AUDIT), -EPERM);
		KT_EXPECT_EQ(aa_capable(enforce, CAP_SYS_ADMIN, SECURITY_CAP_AUDIT), -EPERM);
		// A capability audited for the other profile is not taken as
		// audited for this one.
		KT_EXPECT_EQ(aa_capable(complain, CAP_SYS_ADMIN, SECURITY_CAP_AUDIT), 0);
	}
	KT_EXPECT_EQ(cap_records("ALLOWED", "/ktest/cap_once_complain"), allowed + 2);
	KT_EXPECT_EQ(cap_records("DENIED", "/ktest/cap_once"), denied + 1);
}

KTEST(apparmor_mediation, audited_and_killed_capabilities)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KtestPrintkUnlimitedGuard unlimited;
	struct aa_profile *p = t.profile("/ktest/cap_sets");
	KT_ASSERT(p);
	cap_raise(p->caps.allow, CAP_FOWNER);
	cap_raise(p->caps.audit, CAP_FOWNER);
	const int before = cap_records("AUDIT", "/ktest/cap_sets");
	const int any = ktest_log_count("profile=\"/ktest/cap_sets\"");
	{
		PreemptDisableGuard one_cpu;
		KT_EXPECT_EQ(aa_capable(p, CAP_FOWNER, SECURITY_CAP_AUDIT), 0);
		// Allowed but outside the audit set: no record.
		cap_raise(p->caps.allow, CAP_FSETID);
		KT_EXPECT_EQ(aa_capable(p, CAP_FSETID, SECURITY_CAP_AUDIT), 0);
	}
	KT_EXPECT_EQ(cap_records("AUDIT", "/ktest/cap_sets"), before + 1);
	KT_EXPECT_EQ(ktest_log_count("profile=\"/ktest/cap_sets\""), any + 1);
}

KTEST(apparmor_mediation, tracing_between_profiles)
{
	test_ns t;
	KT_ASSERT(t.ns);
	KtestPrintkUnlimitedGuard unlimited;
	struct aa_profile *a = t.profile("/ktest/tracer");
	struct aa_profile *b = t.profile("/ktest/tracee");
	struct aa_profile *capable = t.profile("/ktest/tracer_cap");
	KT_ASSERT(a && b && capable);
	cap_raise(capable->caps.allow, CAP_SYS_PTRACE);
	KT_EXPECT_EQ(aa_may_ptrace(a, a, 2), 0);
	KT_EXPECT_EQ(aa_may_ptrace(t.ns->unconfined, b, 2), 0);
	KT_EXPECT_EQ(aa_may_ptrace(capable, b, 2), 0);
	KT_EXPECT_EQ(aa_may_ptrace(a, b, 2), -EPERM);
}

KTEST(apparmor_mediation, limits_follow_the_exec)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *limited = t.profile("/ktest/limited");
	KT_ASSERT(limited);
	limited->rlimits.mask = 1u << RLIMIT_NOFILE;
	limited->rlimits.limits[RLIMIT_NOFILE].rlim_max = 256;
	struct rlimit *rlim = &current->signal->rlim[RLIMIT_NOFILE];
	const struct rlimit saved = *rlim;
	const struct rlimit boot = init_task.signal->rlim[RLIMIT_NOFILE];
	rlim->rlim_cur = 4096;
	rlim->rlim_max = 4096;
	__aa_transition_rlimits(t.ns->unconfined, limited);
	KT_EXPECT_EQ(rlim->rlim_max, 256ul);
	KT_EXPECT_EQ(rlim->rlim_cur, 256ul);
	// Out of the profile, the soft limit returns to at most the boot
	// task's; the hard limit stays lowered.
	__aa_transition_rlimits(limited, t.ns->unconfined);
	KT_EXPECT_EQ(rlim->rlim_max, 256ul);
	KT_EXPECT_EQ(rlim->rlim_cur, boot.rlim_cur < 256 ? boot.rlim_cur : 256ul);
	*rlim = saved;
	KT_EXPECT_EQ(aa_map_resource(RLIMIT_NOFILE), RLIMIT_NOFILE);
	KT_EXPECT_STREQ(aa_rlimit_names[RLIMIT_NOFILE], "nofile");
	KT_EXPECT_STREQ(aa_rlimit_names[15], "rttime");
}

KTEST(apparmor_mediation, fully_qualified_names_split)
{
	struct {
		const char *in;
		const char *ns;
		const char *name;
	} cases[] = {
		{"/bin/foo", nullptr, "/bin/foo"},
		{"  /bin/foo  ", nullptr, "/bin/foo"},
		{":ns:/bin/foo", "ns", "/bin/foo"},
		{": ns://  /bin/foo", "ns", "/bin/foo"},
		{":ns:", "ns", nullptr},
		{":ns", "ns", nullptr},
		{"", nullptr, nullptr},
	};
	for (const auto &c : cases) {
		char buf[64];
		strlcpy(buf, c.in, sizeof(buf));
		char *ns = reinterpret_cast<char *>(1);
		char *name = aa_split_fqname(buf, &ns);
		if (c.ns)
			KT_EXPECT(ns && !strcmp(ns, c.ns));
		else
			KT_EXPECT(ns == nullptr);
		if (c.name)
			KT_EXPECT(name && !strcmp(name, c.name));
		else
			KT_EXPECT(name == nullptr);
	}
}

KTEST(apparmor_mediation, information_message_and_ids)
{
	int before = ktest_log_count("AppArmor: ktest information message");
	aa_info_message("ktest information message");
	KT_EXPECT_EQ(ktest_log_count("AppArmor: ktest information message"), before + 1);
	u32 first = aa_alloc_sid();
	KT_EXPECT(first >= 1);
	KT_EXPECT_EQ(aa_alloc_sid(), first + 1);
	aa_free_sid(first);
}

KTEST(apparmor_mediation, profile_digest)
{
	test_ns t;
	KT_ASSERT(t.ns);
	struct aa_profile *p = t.profile("/ktest/hash");
	KT_ASSERT(p);
	char data[] = "profile data";
	KT_ASSERT_EQ(aa_calc_profile_hash(p, 5, data, strlen(data)), 0);
	if (!aa_hash_size()) {
		KT_EXPECT(p->hash == nullptr);
		return;
	}
	// SHA-1 of 05 00 00 00 followed by the data.
	const u8 expect[20] = {0x08, 0xd1, 0x44, 0x52, 0x53, 0x44, 0xa1, 0x77, 0x09, 0x9b,
			       0x8f, 0xe7, 0x47, 0xe8, 0xe4, 0x82, 0xe8, 0xa2, 0x61, 0x6e};
	KT_ASSERT_EQ(aa_hash_size(), 20u);
	KT_ASSERT(p->hash);
	KT_EXPECT(!memcmp(p->hash, expect, sizeof(expect)));
}

// --------------------------------------------------- with the module active

// Makes the current task's profile p for the test, and puts back the
// profile it had.
struct confined_current {
	explicit confined_current(struct aa_profile *p) : saved(aa_get_profile(__aa_current_profile()))
	{
		err = aa_replace_current_profile(p);
	}
	~confined_current()
	{
		aa_replace_current_profile(saved);
		aa_put_profile(saved);
	}
	struct aa_profile *saved;
	int err;
};

KTEST(apparmor_task_mediation, limits_of_own_profile_only)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	test_ns t;
	KT_ASSERT(t.ns);
	KtestPrintkUnlimitedGuard unlimited;
	struct aa_profile *p = t.profile("/ktest/rlimit");
	struct aa_profile *other = t.profile("/ktest/rlimit_other");
	KT_ASSERT(p && other);
	p->rlimits.mask = 1u << RLIMIT_NOFILE;
	p->rlimits.limits[RLIMIT_NOFILE].rlim_max = 256;
	confined_current confined(p);
	KT_ASSERT_EQ(confined.err, 0);
	struct {
		struct aa_profile *caller;
		unsigned int resource;
		unsigned long max;
		int result;
	} cases[] = {
		{p, RLIMIT_NOFILE, 128, 0},
		{p, RLIMIT_NOFILE, 256, 0},
		{p, RLIMIT_NOFILE, 512, -EACCES},
		{p, RLIMIT_CORE, 1ul << 40, 0}, // not controlled
		{other, RLIMIT_NOFILE, 128, -EACCES}, // not the task's profile
	};
	const char *const denied = "apparmor=\"DENIED\" operation=\"setrlimit\" namespace=\"ktest_med\" "
				   "profile=\"/ktest/rlimit\" ";
	const int before = ktest_log_count(denied);
	const int at_512 = ktest_log_count("rlimit=nofile value=512");
	const int by_other = ktest_log_count("profile=\"/ktest/rlimit_other\" ");
	for (const auto &c : cases) {
		struct rlimit r = {c.max, c.max};
		KT_EXPECT_EQ(aa_task_setrlimit(c.caller, current, c.resource, &r), c.result);
	}
	// The refusals are logged against the caller's profile; the allowed
	// changes are not.
	KT_EXPECT_EQ(ktest_log_count(denied), before + 1);
	KT_EXPECT_EQ(ktest_log_count("profile=\"/ktest/rlimit_other\" "), by_other + 1);
	KT_EXPECT_EQ(ktest_log_count("rlimit=nofile value=512"), at_512 + 1);
}

KTEST(apparmor_task_mediation, unconfined_tracer_is_not_logged)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	const int before = ktest_log_count("operation=\"ptrace\"");
	KT_EXPECT_EQ(aa_ptrace(current, current, 2), 0);
	KT_EXPECT_EQ(aa_ptrace(current, &init_task, 2), 0);
	KT_EXPECT_EQ(ktest_log_count("operation=\"ptrace\""), before);
}

KTEST(apparmor_task_mediation, confined_tracer_of_another_profile)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	test_ns t;
	KT_ASSERT(t.ns);
	KtestPrintkUnlimitedGuard unlimited;
	struct aa_profile *p = t.profile("/ktest/ptrace");
	KT_ASSERT(p);
	confined_current confined(p);
	KT_ASSERT_EQ(confined.err, 0);
	const char *const denied = "apparmor=\"DENIED\" operation=\"ptrace\" namespace=\"ktest_med\" "
				   "profile=\"/ktest/ptrace\" ";
	const int before = ktest_log_count(denied);
	// The tracee is the boot task, unconfined in the root namespace.
	KT_EXPECT_EQ(aa_ptrace(current, &init_task, 2), -EPERM);
	KT_EXPECT_EQ(ktest_log_count(denied), before + 1);
	KT_EXPECT(ktest_log_count("target=\"unconfined\"") >= 1);
	// Tracing a task of its own profile is allowed.
	KT_EXPECT_EQ(aa_ptrace(current, current, 2), 0);
}

} // namespace
