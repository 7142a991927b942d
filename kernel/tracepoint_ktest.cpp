// Tracepoints: attach order, refusals, detaching one of several probes,
// and the key and unregfunc following the first and last probe.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/tracepoint.h>

namespace {

int regfunc_calls;
int unregfunc_calls;
void count_regfunc() { regfunc_calls++; }
void count_unregfunc() { unregfunc_calls++; }

constinit struct tracepoint ktest_tp = tracepoint_init("ktest_tp", count_regfunc, count_unregfunc);
constexpr tracepoint_event<ktest_tp, int> trace_ktest_tp;

// Each call appends (probe tag, data tag, argument) to the log.
struct call_log {
	int entries[8][3];
	int n;
};
constinit call_log log;

void record(int tag, void *data, int arg)
{
	if (log.n < 8) {
		int *e = log.entries[log.n++];
		e[0] = tag;
		e[1] = *static_cast<int *>(data);
		e[2] = arg;
	}
}
void probe_a(void *data, int arg) { record('a', data, arg); }
void probe_b(void *data, int arg) { record('b', data, arg); }

} // namespace

KTEST(tracepoint, probes_run_in_attach_order_and_detach_one_at_a_time)
{
	int one = 1, two = 2;
	regfunc_calls = unregfunc_calls = 0;
	log = {};
	trace_ktest_tp(5);
	KT_EXPECT_EQ(log.n, 0);
	KT_EXPECT(!static_key_enabled(&ktest_tp.key));
	// A refused first attachment does not call regfunc.
	KT_EXPECT_EQ(tracepoint_probe_register(&ktest_tp, nullptr, &one), -EINVAL);
	KT_EXPECT_EQ(regfunc_calls, 0);

	KT_ASSERT_EQ(trace_ktest_tp.register_probe(probe_a, &one), 0);
	KT_EXPECT_EQ(regfunc_calls, 1);
	KT_EXPECT(static_key_enabled(&ktest_tp.key));
	// The same probe with other data is a second attachment.
	KT_ASSERT_EQ(trace_ktest_tp.register_probe(probe_a, &two), 0);
	KT_ASSERT_EQ(trace_ktest_tp.register_probe(probe_b, &one), 0);
	KT_EXPECT_EQ(regfunc_calls, 1);
	// The same probe with the same data is refused.
	KT_EXPECT_EQ(trace_ktest_tp.register_probe(probe_a, &one), -EEXIST);
	KT_EXPECT_EQ(tracepoint_probe_register(&ktest_tp, nullptr, &one), -EINVAL);

	trace_ktest_tp(7);
	KT_ASSERT_EQ(log.n, 3);
	const int expected[3][3] = {{'a', 1, 7}, {'a', 2, 7}, {'b', 1, 7}};
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(log.entries[i][0], expected[i][0]);
		KT_EXPECT_EQ(log.entries[i][1], expected[i][1]);
		KT_EXPECT_EQ(log.entries[i][2], expected[i][2]);
	}

	// Detaching a probe that is not attached leaves the others.
	int three = 3;
	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_b, &three), 0);
	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_a, &one), 0);
	log = {};
	trace_ktest_tp(9);
	KT_ASSERT_EQ(log.n, 2);
	KT_EXPECT_EQ(log.entries[0][0], 'a');
	KT_EXPECT_EQ(log.entries[0][1], 2);
	KT_EXPECT_EQ(log.entries[1][0], 'b');
	KT_EXPECT(static_key_enabled(&ktest_tp.key));
	KT_EXPECT_EQ(unregfunc_calls, 0);

	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_a, &two), 0);
	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_b, &one), 0);
	// The last probe gone: the key is off and unregfunc ran once.
	KT_EXPECT(!static_key_enabled(&ktest_tp.key));
	KT_EXPECT_EQ(unregfunc_calls, 1);
	KT_EXPECT(ktest_tp.funcs == nullptr);
	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_a, &two), -ENOENT);
	log = {};
	trace_ktest_tp(11);
	KT_EXPECT_EQ(log.n, 0);
}
