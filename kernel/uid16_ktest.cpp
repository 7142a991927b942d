// The 16-bit ID calls: 0xffff leaves an ID unchanged, and an ID above
// 65535 reads as the overflow ID. Run in a thread of their own, whose
// credentials they change.
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>

extern "C" {
long sys_setreuid16(u16 ruid, u16 euid);
long sys_setresgid16(u16 rgid, u16 egid, u16 sgid);
long sys_setuid16(u16 uid);
long sys_getuid16(void);
long sys_geteuid16(void);
long sys_getgid16(void);
long sys_getegid16(void);
}

namespace {
struct uid16_run {
	struct ktest *kt;
	struct completion done;
};

void uid16_body(struct ktest *__kt)
{
	// 0xffff: the real ID stays; the effective one changes.
	KT_EXPECT_EQ(sys_setreuid16(0xffff, 1000), 0);
	KT_EXPECT_EQ(sys_getuid16(), 0);
	KT_EXPECT_EQ(sys_geteuid16(), 1000);
	KT_EXPECT_EQ(sys_setreuid16(0xffff, 0), 0);
	KT_EXPECT_EQ(sys_setresgid16(0xffff, 77, 0xffff), 0);
	KT_EXPECT_EQ(sys_getgid16(), 0);
	KT_EXPECT_EQ(sys_getegid16(), 77);
	// A wide ID narrows to the overflow ID.
	struct cred *new_cred = prepare_creds();
	KT_ASSERT(new_cred);
	new_cred->uid = new_cred->suid = KUIDT_INIT(70000);
	KT_EXPECT_EQ(commit_creds(new_cred), 0);
	KT_EXPECT_EQ(sys_getuid16(), overflowuid);
	KT_EXPECT_EQ(sys_geteuid16(), 0);
	KT_EXPECT_EQ(sys_setuid16(1000), 0);
	KT_EXPECT_EQ(sys_getuid16(), 1000);
	KT_EXPECT_EQ(sys_geteuid16(), 1000);
}

int uid16_thread(void *arg)
{
	auto *run = static_cast<struct uid16_run *>(arg);
	uid16_body(run->kt);
	complete(&run->done);
	ktest_sleep_until_stopped();
	return 0;
}
} // namespace

KTEST(uid16, widen_and_narrow)
{
	struct uid16_run run;
	run.kt = __kt;
	init_completion(&run.done);
	struct task_struct *k = kthread_run(uid16_thread, &run, "uid16test");
	KT_ASSERT(!IS_ERR(k));
	wait_for_completion(&run.done);
	kthread_stop(k);
}
