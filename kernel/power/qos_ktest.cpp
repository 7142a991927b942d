// The system-wide classes: requests and their aggregate, the chain that
// hears each change, misuse that changes nothing, the timed return to the
// default, and the flags engine.
#include <trace/events/power.h>
#include <varno/atomic.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/ktest_wait.h>
#include <varno/notifier.h>
#include <varno/pm_qos.h>
#include <varno/string.h>

namespace {

// Keeps the values a class's chain was told, in order.
struct ChainRecord {
	struct notifier_block nb;
	int calls;
	s32 values[8];
};

int record_value(struct notifier_block *nb, unsigned long value, void *)
{
	auto *r = container_of(nb, ChainRecord, nb);
	if (r->calls < 8)
		r->values[r->calls] = static_cast<s32>(value);
	r->calls++;
	return NOTIFY_OK;
}

// Listens on a class's chain for a scope.
class ChainListener {
public:
	explicit ChainListener(int pm_qos_class) : class_(pm_qos_class)
	{
		memset(&record, 0, sizeof(record));
		record.nb.notifier_call = record_value;
		result_ = pm_qos_add_notifier(class_, &record.nb);
	}
	~ChainListener()
	{
		if (result_ == 0)
			pm_qos_remove_notifier(class_, &record.nb);
	}
	ChainListener(const ChainListener &) = delete;
	ChainListener &operator=(const ChainListener &) = delete;
	int result() const { return result_; }
	ChainRecord record;

private:
	int class_;
	int result_;
};

void count_update_target(void *data, int, int, int) { atomic_inc(static_cast<atomic_t *>(data)); }

} // namespace

KTEST(pm_qos, the_smallest_latency_request_wins_and_each_change_is_told)
{
	const s32 start = pm_qos_request(PM_QOS_CPU_DMA_LATENCY);
	// No request anywhere else in this system holds the class down.
	KT_ASSERT_EQ(start, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);
	ChainListener listener(PM_QOS_CPU_DMA_LATENCY);
	KT_ASSERT_EQ(listener.result(), 0);

	struct pm_qos_request a = {}, b = {};
	pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 100);
	KT_EXPECT(pm_qos_request_active(&a));
	pm_qos_add_request(&b, PM_QOS_CPU_DMA_LATENCY, 50);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 50);
	pm_qos_remove_request(&b);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 100);
	KT_EXPECT(!pm_qos_request_active(&b));
	pm_qos_remove_request(&a);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);

	KT_ASSERT_EQ(listener.record.calls, 4);
	const s32 told[] = {100, 50, 100, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE};
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(listener.record.values[i], told[i]);
}

KTEST(pm_qos, the_largest_throughput_request_wins)
{
	KT_ASSERT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE);
	struct pm_qos_request a = {}, b = {};
	pm_qos_add_request(&a, PM_QOS_NETWORK_THROUGHPUT, 10);
	pm_qos_add_request(&b, PM_QOS_NETWORK_THROUGHPUT, 30);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 30);
	pm_qos_update_request(&b, 5);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 10);
	// -1 asks for the default, which a maximum class ignores.
	pm_qos_update_request(&a, PM_QOS_DEFAULT_VALUE);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 5);
	pm_qos_remove_request(&a);
	pm_qos_remove_request(&b);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE);
}

KTEST(pm_qos, an_update_to_the_current_value_reaches_no_list_and_no_notifier)
{
	ChainListener listener(PM_QOS_NETWORK_LATENCY);
	KT_ASSERT_EQ(listener.result(), 0);
	struct pm_qos_request req = {};
	pm_qos_add_request(&req, PM_QOS_NETWORK_LATENCY, 70);
	KT_ASSERT_EQ(listener.record.calls, 1);

	atomic_t updates = ATOMIC_INIT(0);
	{
		KtestProbe probe(trace_pm_qos_update_target, count_update_target, &updates);
		KT_ASSERT_EQ(probe.result(), 0);
		pm_qos_update_request(&req, 70);
		KT_EXPECT_EQ(atomic_read(&updates), 0);
		pm_qos_update_request(&req, 60);
		KT_EXPECT_EQ(atomic_read(&updates), 1);
	}
	KT_EXPECT_EQ(listener.record.calls, 2);
	KT_EXPECT_EQ(listener.record.values[1], 60);
	pm_qos_remove_request(&req);
}

KTEST(pm_qos, misused_and_null_requests_change_nothing)
{
	struct pm_qos_request req = {};
	pm_qos_add_request(nullptr, PM_QOS_CPU_DMA_LATENCY, 1);
	pm_qos_update_request(nullptr, 1);
	pm_qos_update_request_timeout(nullptr, 1, 10);
	pm_qos_remove_request(nullptr);

	// Inactive: updates and removal are refused.
	pm_qos_update_request(&req, 5);
	pm_qos_remove_request(&req);
	KT_EXPECT(!pm_qos_request_active(&req));
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);

	// Active: a second add keeps the first value.
	pm_qos_add_request(&req, PM_QOS_CPU_DMA_LATENCY, 40);
	pm_qos_add_request(&req, PM_QOS_CPU_DMA_LATENCY, 4);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 40);
	pm_qos_remove_request(&req);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);

	// An unknown class is no index into the table.
	KT_EXPECT_EQ(pm_qos_add_notifier(0, nullptr), -EINVAL);
	KT_EXPECT_EQ(pm_qos_add_notifier(PM_QOS_NUM_CLASSES, nullptr), -EINVAL);
}

KTEST(pm_qos, a_timed_update_returns_to_the_default)
{
	struct pm_qos_request req = {};
	pm_qos_add_request(&req, PM_QOS_CPU_DMA_LATENCY, 300);
	// The timed value holds until its time is up (a long time here, so
	// that a stalled machine cannot see the return first), then the
	// request goes back to the default.
	pm_qos_update_request_timeout(&req, 20, 100000000);
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 20);
	KT_EXPECT(delayed_work_pending(&req.work));
	pm_qos_update_request_timeout(&req, 21, 1000);
	KT_EXPECT(ktest_wait_bounded(
		[] { return pm_qos_request(PM_QOS_CPU_DMA_LATENCY) == PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE; }));
	KT_EXPECT(pm_qos_request_active(&req));

	// A later update cancels a pending return.
	pm_qos_update_request_timeout(&req, 25, 100000000);
	pm_qos_update_request(&req, 30);
	KT_EXPECT(!delayed_work_pending(&req.work));
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 30);
	// A time-out past 32 bits of microseconds stays long.
	pm_qos_update_request_timeout(&req, 33, (1UL << 32) + 1);
	KT_EXPECT(delayed_work_pending(&req.work));
	KT_EXPECT(time_after(req.work.timer.expires, jiffies + 60 * HZ));
	// And removal cancels it too, leaving nothing to run on a zeroed request.
	pm_qos_update_request_timeout(&req, 35, 100000000);
	pm_qos_remove_request(&req);
	KT_EXPECT(!pm_qos_request_active(&req));
	KT_EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE);
}

KTEST(pm_qos, the_flags_engine_ors_what_remains)
{
	struct pm_qos_flags set = {};
	INIT_LIST_HEAD(&set.list);
	struct pm_qos_flags_request one = {}, two = {};

	struct Step {
		struct pm_qos_flags_request *req;
		enum pm_qos_req_action action;
		s32 value;
		bool changed;
		s32 effective;
	};
	const Step steps[] = {
		{&one, PM_QOS_ADD_REQ, 0x1, true, 0x1},
		{&two, PM_QOS_ADD_REQ, 0x2, true, 0x3},
		{&two, PM_QOS_UPDATE_REQ, 0x1, true, 0x1},
		{&one, PM_QOS_REMOVE_REQ, 0, false, 0x1},
		{&two, PM_QOS_REMOVE_REQ, 0, true, 0x0},
	};
	for (const Step &s : steps) {
		KT_EXPECT_EQ(pm_qos_update_flags(&set, s.req, s.action, s.value), s.changed);
		KT_EXPECT_EQ(set.effective_flags, s.effective);
	}
	KT_EXPECT(list_empty(&set.list));
}
