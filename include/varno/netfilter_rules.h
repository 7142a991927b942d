// The hook verdict word taken apart, as the hook core and reinjection act
// on it: the code, the queue it names, the bypass flag and the error a
// drop reports; and whether a failed hand-over to a queue lets the hook
// walk go on.
#pragma once

#include <uapi/varno/netfilter.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace netfilter_rules {

struct verdict_word {
	unsigned int code;  // NF_DROP ... NF_STOP, or a code nobody defined
	unsigned int queue; // with NF_QUEUE: the queue number
	bool bypass;        // with NF_QUEUE: go on when nobody serves the queue
	int drop_error;     // with NF_DROP: minus the upper 16 bits, or -EPERM
};

constexpr verdict_word decode_verdict(unsigned int verdict)
{
	const int err = -static_cast<int>(static_cast<s16>(verdict >> NF_VERDICT_QBITS));
	return {verdict & NF_VERDICT_MASK, verdict >> NF_VERDICT_QBITS, (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS) != 0,
		err ? err : -EPERM};
}

// A queue verdict whose hand-over failed with err continues with the next
// hook when the hook's module is going away, or when nobody serves the
// queue and the hook asked to be bypassed; otherwise the packet is dropped.
constexpr bool queue_failure_goes_on(int err, const verdict_word &word)
{
	return err == -ECANCELED || (err == -ESRCH && word.bypass);
}

} // namespace netfilter_rules
