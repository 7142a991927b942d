// Asynchronous calls: cookie order, waiting below a cookie, and domains.
#include <varno/async.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/timer.h>

namespace {

struct call_record {
	async_cookie_t cookie;
	int sleep_ms;
	bool done;
	bool was_async;
	struct completion *release; // waits for it when set
};

void record_call(void *data, async_cookie_t cookie)
{
	auto *r = static_cast<struct call_record *>(data);
	r->was_async = current_is_async();
	if (r->release)
		wait_for_completion(r->release);
	if (r->sleep_ms)
		msleep(static_cast<unsigned int>(r->sleep_ms));
	r->cookie = cookie;
	WRITE_ONCE(r->done, true);
}

} // namespace

KTEST(async, cookies_increase_and_waits_cover_lower_cookies)
{
	struct call_record slow = {0, 30, false, false, nullptr};
	struct call_record fast = {0, 0, false, false, nullptr};
	struct call_record later = {0, 30, false, false, nullptr};

	async_cookie_t c1 = async_schedule(record_call, &slow);
	async_cookie_t c2 = async_schedule(record_call, &fast);
	async_cookie_t c3 = async_schedule(record_call, &later);
	KT_EXPECT(c1 < c2 && c2 < c3);
	KT_EXPECT(current->flags & PF_USED_ASYNC);

	// Waiting for c3 means every call below it has finished, whatever
	// c3 itself is doing.
	async_synchronize_cookie(c3);
	KT_EXPECT(READ_ONCE(slow.done));
	KT_EXPECT(READ_ONCE(fast.done));
	async_synchronize_full();
	KT_EXPECT(READ_ONCE(later.done));
	KT_EXPECT_EQ(slow.cookie, c1);
	KT_EXPECT_EQ(fast.cookie, c2);
	KT_EXPECT_EQ(later.cookie, c3);
	KT_EXPECT(slow.was_async && fast.was_async && later.was_async);
	KT_EXPECT(!current_is_async());

	// Nothing pending: returns at once.
	async_synchronize_full();
}

KTEST(async, exclusive_domain_is_not_waited_for_by_full_sync)
{
	static ASYNC_DOMAIN_EXCLUSIVE(exclusive);
	static ASYNC_DOMAIN(registered);
	struct completion release;
	init_completion(&release);
	struct call_record blocked = {0, 0, false, false, &release};
	struct call_record quick = {0, 0, false, false, nullptr};

	async_cookie_t cb = async_schedule_domain(record_call, &blocked, &exclusive);
	async_cookie_t cq = async_schedule_domain(record_call, &quick, &registered);
	KT_EXPECT(cb < cq);

	// The blocked call is in an exclusive domain: neither the full wait
	// nor the registered domain's waits cover it.
	async_synchronize_full();
	KT_EXPECT(READ_ONCE(quick.done));
	async_synchronize_full_domain(&registered);
	async_synchronize_cookie_domain(cq + 1, &registered);
	KT_EXPECT(!READ_ONCE(blocked.done));

	complete(&release);
	async_synchronize_full_domain(&exclusive);
	KT_EXPECT(READ_ONCE(blocked.done));
	KT_EXPECT_EQ(blocked.cookie, cb);

	// Unregistering an empty domain is quiet; its calls then count apart.
	async_unregister_domain(&registered);
	KT_EXPECT(!registered.registered);
}

// The async lock is taken with the caller's interrupt state saved, so a
// caller that has interrupts off still has them off afterwards.
KTEST(async, unregistering_keeps_the_callers_interrupts_off)
{
	static ASYNC_DOMAIN(quiet);
	bool still_off;
	{
		IrqSaveGuard irqs_off;
		async_unregister_domain(&quiet);
		still_off = irqs_disabled();
	}
	KT_EXPECT(still_off);
	KT_EXPECT(!quiet.registered);
}

// A call that cannot be queued runs in its caller, unless the caller asked
// not to: then it is never made and the caller is told so.
KTEST(async, a_call_that_cannot_be_queued_runs_in_the_caller_or_is_refused)
{
	struct call_record in_place = {0, 0, false, false, nullptr};
	struct call_record refused = {0, 0, false, false, nullptr};
	struct call_record queued = {0, 0, false, false, nullptr};
	async_cookie_t c;
	async_cookie_t t;
	{
		async_fail_queueing = true;
		ScopeExit restore([] { async_fail_queueing = false; });
		c = async_schedule(record_call, &in_place);
		t = async_try_schedule(record_call, &refused);
	}
	KT_EXPECT(READ_ONCE(in_place.done));
	KT_EXPECT(!in_place.was_async);
	KT_EXPECT_EQ(in_place.cookie, c);
	KT_EXPECT_EQ(t, 0ULL);

	const async_cookie_t q = async_try_schedule(record_call, &queued);
	KT_EXPECT(q > c);
	async_synchronize_full();
	KT_EXPECT(!READ_ONCE(refused.done));
	KT_EXPECT(READ_ONCE(queued.done));
	KT_EXPECT(queued.was_async);
	KT_EXPECT_EQ(queued.cookie, q);
}
