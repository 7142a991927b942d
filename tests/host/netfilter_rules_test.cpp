// The hook verdict word as a table: code, queue number, bypass flag and
// the error a drop reports, for the words the hooks build and for words
// with unknown codes; and which failed queue hand-overs go on.
#include <gtest/gtest.h>

#include <varno/netfilter_rules.h>

namespace {

using namespace netfilter_rules;

TEST(NetfilterRules, VerdictWords)
{
	struct {
		const char *name;
		unsigned int verdict;
		unsigned int code, queue;
		bool bypass;
		int drop_error;
	} const cases[] = {
		{"accept", NF_ACCEPT, NF_ACCEPT, 0, false, -EPERM},
		{"plain drop", NF_DROP, NF_DROP, 0, false, -EPERM},
		{"drop with EACCES", nf_drop_verdict(-EACCES), NF_DROP, EACCES, false, -EACCES},
		{"drop with ENOMEM", nf_drop_verdict(-ENOMEM), NF_DROP, ENOMEM, false, -ENOMEM},
		{"stolen", NF_STOLEN, NF_STOLEN, 0, false, -EPERM},
		{"queue 0", nf_queue_verdict(0), NF_QUEUE, 0, false, -EPERM},
		{"queue 7", nf_queue_verdict(7), NF_QUEUE, 7, false, -7},
		{"queue 65535 with bypass", nf_queue_verdict(65535) | NF_VERDICT_FLAG_QUEUE_BYPASS, NF_QUEUE, 65535, true,
		 1},
		{"repeat", NF_REPEAT, NF_REPEAT, 0, false, -EPERM},
		{"stop", NF_STOP, NF_STOP, 0, false, -EPERM},
		{"unknown code 9", 9, 9, 0, false, -EPERM},
		{"unknown code 0xff, upper bits set", 0x123400ff, 0xff, 0x1234, false, -0x1234},
	};
	for (const auto &c : cases) {
		const verdict_word w = decode_verdict(c.verdict);
		EXPECT_EQ(w.code, c.code) << c.name;
		EXPECT_EQ(w.queue, c.queue) << c.name;
		EXPECT_EQ(w.bypass, c.bypass) << c.name;
		EXPECT_EQ(w.drop_error, c.drop_error) << c.name;
	}
}

TEST(NetfilterRules, FailedQueueHandOvers)
{
	const verdict_word plain = decode_verdict(nf_queue_verdict(3));
	const verdict_word bypass = decode_verdict(nf_queue_verdict(3) | NF_VERDICT_FLAG_QUEUE_BYPASS);
	struct {
		int err;
		bool plain_goes_on, bypass_goes_on;
	} const cases[] = {
		{-ECANCELED, true, true}, // the hook's module is going away
		{-ESRCH, false, true},    // nobody serves the queue
		{-ENOMEM, false, false},
		{-EINVAL, false, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(queue_failure_goes_on(c.err, plain), c.plain_goes_on) << c.err;
		EXPECT_EQ(queue_failure_goes_on(c.err, bypass), c.bypass_goes_on) << c.err;
	}
}

} // namespace
