// The task context and the process attributes, each case in a process of
// its own so that its changes of confinement end with it: reading
// "current", "prev" and "exec", replacing the profile, hats and their
// tokens, pending exec profiles, the text commands written to the
// attributes, and a child namespace seen from its parent.
#include <varno/cred.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_kthread.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "apparmor.h"
#include "context.h"
#include "file_domain_ktest.h"
#include "policy.h"
#include "procattr.h"

namespace {

using namespace file_domain_ktest;
using policy_ktest_builder::profile_desc;

// The attribute `name` of the current task as text ("" on error) and the
// error or length.
struct attr {
	int result;
	char text[128];
};

attr read_attr(const char *name)
{
	attr a = {};
	char *value = nullptr;
	a.result = apparmor_getprocattr(current, const_cast<char *>(name), &value);
	if (a.result >= 0 && value)
		strlcpy(a.text, value, sizeof(a.text));
	kfree(value);
	return a;
}

// Writes `text` (without its NUL) to the current task's attribute.
int write_attr(const char *name, const char *text)
{
	char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	size_t len = strlen(text);
	memcpy(page, text, len);
	int ret = apparmor_setprocattr(current, const_cast<char *>(name), page, len);
	kfree(page);
	return ret;
}

// A profile with two hats and a child that is no hat.
const profile_desc hat_profiles[] = {
	{.name = "/aa_ktest_ctx"},
	{.name = "/aa_ktest_ctx//h1", .hat = 1},
	{.name = "/aa_ktest_ctx//h2", .hat = 1},
	{.name = "/aa_ktest_ctx_other"},
};

} // namespace

KTEST(apparmor_context, unconfined_task_reads_unconfined)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	ktest_run_in_process(KT_CURRENT, [](struct ktest *__kt, void *) {
		attr a = read_attr("current");
		KT_EXPECT_EQ(a.result, 11);
		KT_EXPECT_STREQ(a.text, "unconfined\n");
		KT_EXPECT_EQ(read_attr("prev").result, -EINVAL);
		KT_EXPECT_EQ(read_attr("exec").result, -EINVAL);
		KT_EXPECT_EQ(read_attr("fscreate").result, -EINVAL);
	});
}

KTEST(apparmor_context, replacing_hats_and_tokens)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	loaded_policy policy(hat_profiles, 4);
	KT_ASSERT(policy.ok());
	ktest_run_in_process(KT_CURRENT, [](struct ktest *__kt, void *arg) {
		auto *policy = static_cast<loaded_policy *>(arg);
		held_profile p(policy->find("/aa_ktest_ctx"));
		held_profile h1(policy->find("/aa_ktest_ctx//h1"));
		held_profile h2(policy->find("/aa_ktest_ctx//h2"));
		held_profile other(policy->find("/aa_ktest_ctx_other"));
		KT_ASSERT(p.p && h1.p && h2.p && other.p);

		KT_ASSERT_EQ(aa_replace_current_profile(p.p), 0);
		KT_EXPECT_EQ(aa_replace_current_profile(p.p), 0);
		{
			attr a1 = read_attr("current");
			KT_EXPECT_STREQ(a1.text, "/aa_ktest_ctx (enforce)\n");
		}
		KT_EXPECT_EQ(read_attr("prev").result, -EINVAL);

		// A pending exec profile shows on "exec" and goes with a hat.
		KT_ASSERT_EQ(aa_set_current_onexec(other.p), 0);
		{
			attr a2 = read_attr("exec");
			KT_EXPECT_STREQ(a2.text, "/aa_ktest_ctx_other (enforce)\n");
		}

		KT_ASSERT_EQ(aa_set_current_hat(h1.p, 0x77), 0);
		struct aa_task_cxt *cxt = cred_cxt(current_cred());
		KT_EXPECT(cxt->previous == p.p);
		KT_EXPECT(cxt->profile == h1.p);
		KT_EXPECT_EQ(cxt->token, 0x77u);
		KT_EXPECT(cxt->onexec == nullptr);
		{
			attr a3 = read_attr("prev");
			KT_EXPECT_STREQ(a3.text, "/aa_ktest_ctx (enforce)\n");
		}

		// Another hat needs the same token.
		KT_EXPECT_EQ(aa_set_current_hat(h2.p, 0x78), -EACCES);
		KT_EXPECT(cred_cxt(current_cred())->profile == h1.p);
		KT_ASSERT_EQ(aa_set_current_hat(h2.p, 0x77), 0);
		{
			attr a4 = read_attr("current");
			KT_EXPECT_STREQ(a4.text, "/aa_ktest_ctx//h2 (enforce)\n");
		}

		// Returning needs the token too.
		KT_EXPECT_EQ(aa_restore_previous_profile(0x1), -EACCES);
		KT_ASSERT_EQ(aa_restore_previous_profile(0x77), 0);
		cxt = cred_cxt(current_cred());
		KT_EXPECT(cxt->profile == p.p);
		KT_EXPECT(cxt->previous == nullptr);
		KT_EXPECT_EQ(cxt->token, 0u);
		// Not in a hat: nothing to return to.
		KT_EXPECT_EQ(aa_restore_previous_profile(0), 0);

		// Unconfined leaves a hat and drops the pending exec profile.
		KT_ASSERT_EQ(aa_set_current_hat(h1.p, 5), 0);
		KT_ASSERT_EQ(aa_set_current_onexec(other.p), 0);
		KT_ASSERT_EQ(aa_replace_current_profile(root_ns->unconfined), 0);
		cxt = cred_cxt(current_cred());
		KT_EXPECT(cxt->previous == nullptr && cxt->onexec == nullptr && cxt->token == 0);
	}, &policy);
}

KTEST(apparmor_context, attribute_commands)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	loaded_policy policy(hat_profiles, 4);
	KT_ASSERT(policy.ok());
	ktest_run_in_process(KT_CURRENT, [](struct ktest *__kt, void *arg) {
		auto *policy = static_cast<loaded_policy *>(arg);
		held_profile p(policy->find("/aa_ktest_ctx"));
		KT_ASSERT(p.p);
		// Reading the log needs a capability the test profile lacks, so
		// the message is looked for while still unconfined.
		// The message has no line end: the next one completes its record.
		{
			// An unknown command is refused with a record naming the
			// attribute.
			KtestPrintkUnlimitedGuard unlimited;
			const char needle[] = "operation=\"setprocattr\" info=\"current\" error=-22";
			int before = ktest_log_count(needle);
			KT_EXPECT_EQ(write_attr("current", "frobnicate now"), -EINVAL);
			KT_EXPECT_EQ(ktest_log_count(needle), before + 1);
		}
		unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(write_attr("current", "changehat ^h1"), -EINVAL);
		KT_EXPECT_EQ(write_attr("current", "changehat 0^"), -EINVAL);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "AppArmor: change_hat: Invalid input '^h1'"), 1);

		KT_ASSERT_EQ(aa_replace_current_profile(p.p), 0);
		const char *enter = "changehat 2a^h1";
		KT_EXPECT_EQ(write_attr("current", enter), static_cast<int>(strlen(enter)));
		{
			attr a5 = read_attr("current");
			KT_EXPECT_STREQ(a5.text, "/aa_ktest_ctx//h1 (enforce)\n");
		}
		// A test only changes nothing.
		KT_EXPECT_EQ(write_attr("current", "permhat 2a^h2"), static_cast<int>(strlen("permhat 2a^h2")));
		{
			attr a6 = read_attr("current");
			KT_EXPECT_STREQ(a6.text, "/aa_ktest_ctx//h1 (enforce)\n");
		}
		// Back with the token and no names.
		KT_EXPECT_EQ(write_attr("current", "changehat 2a^\n"), static_cast<int>(strlen("changehat 2a^\n")));
		{
			attr a7 = read_attr("current");
			KT_EXPECT_STREQ(a7.text, "/aa_ktest_ctx (enforce)\n");
		}

		KT_EXPECT_EQ(write_attr("current", "changehat ^h1"), -EINVAL);
		KT_EXPECT_EQ(write_attr("current", "changehat 0^"), -EINVAL);
		KT_EXPECT_EQ(write_attr("current", "changehat"), -EINVAL);
		KT_EXPECT_EQ(write_attr("current", "frobnicate now"), -EINVAL);
		KT_EXPECT_EQ(write_attr("prev", "changehat 1^h1"), -EINVAL);
		KT_EXPECT_EQ(write_attr("exec", "changehat 1^h1"), -EINVAL);
		KT_EXPECT_EQ(write_attr("current", ""), -EINVAL);

		// A full page with no NUL leaves no room to end it.
		char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
		KT_ASSERT(page);
		memset(page, 'a', PAGE_SIZE);
		KT_EXPECT_EQ(apparmor_setprocattr(current, const_cast<char *>("current"), page, PAGE_SIZE), -EINVAL);
		// Only the task itself may write its attributes.
		strcpy(page, "changehat 1^h1");
		KT_EXPECT_EQ(apparmor_setprocattr(&init_task, const_cast<char *>("current"), page, strlen(page)),
			     -EACCES);
		kfree(page);
	}, &policy);
}

KTEST(apparmor_context, child_namespace_shows_its_name)
{
	if (!aa_initialized)
		KT_SKIP("AppArmor is not the active module (security=apparmor)");
	const profile_desc in_ns[] = {{.name = "/aa_ktest_ns_profile"}};
	loaded_policy policy(in_ns, 1, "aa_ktest_ns");
	KT_ASSERT(policy.ok());
	held_profile p(policy.find("/aa_ktest_ns_profile"));
	KT_ASSERT(p.p);
	ktest_run_in_process(KT_CURRENT, [](struct ktest *__kt, void *arg) {
		char *text = nullptr;
		int len = aa_getprocattr(static_cast<struct aa_profile *>(arg), &text);
		KT_ASSERT(len > 0);
		KT_EXPECT_STREQ(text, ":aa_ktest_ns:///aa_ktest_ns_profile (enforce)\n");
		KT_EXPECT_EQ(static_cast<size_t>(len), strlen(text));
		kfree(text);
	}, p.p);
}
