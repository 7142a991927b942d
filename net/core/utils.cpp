// Small shared services of the network stack: the one rate limit that every
// network warning shares, the incremental checksum update after a field of
// a packet is rewritten, and the one-time fill of per-boot secrets.
#include <varno/bug.h>
#include <varno/checksum.h>
#include <varno/export.h>
#include <varno/jump_label.h>
#include <varno/net.h>
#include <varno/random.h>
#include <varno/ratelimit.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>

// Ten messages per five seconds (the settings "message_burst" and
// "message_cost").
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_msg_warn = 1;

extern "C" int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }
EXPORT_SYMBOL(net_ratelimit);

// RFC 1624: the checksum moves by the difference of the old and the new
// value, summed as the complement of the old followed by the new. A
// checksum the hardware is still to finish holds the uncomplemented
// pseudo-header sum, which only a pseudo-header field changes.
template <size_t Words>
static void csum_replace(__sum16 *sum, struct sk_buff *skb, const u32 (&diff)[Words], bool pseudohdr)
{
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_partial(diff, sizeof(diff), ~static_cast<__wsum>(*sum)));
		if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
	} else if (pseudohdr) {
		*sum = static_cast<__sum16>(~csum_fold(csum_partial(diff, sizeof(diff), static_cast<__wsum>(*sum))));
	}
}

extern "C" void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, u32 from, u32 to, bool pseudohdr)
{
	const u32 diff[] = {~from, to};
	csum_replace(sum, skb, diff, pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace4);

extern "C" void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const u32 *from, const u32 *to,
					  bool pseudohdr)
{
	const u32 diff[] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};
	csum_replace(sum, skb, diff, pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace16);

// Makes exactly one caller fill each buffer.
static DEFINE_SPINLOCK(net_random_once_lock);

struct __net_random_once_work {
	struct work_struct work;
	struct static_key *key;
};

// Turns the call site's key off once the buffer is filled, so later calls
// skip the lock; patching code may sleep, hence the work item.
static void __net_random_once_deferred(struct work_struct *w)
{
	auto *work = container_of(w, struct __net_random_once_work, work);
	BUG_ON(!static_key_enabled(work->key));
	static_key_slow_dec(work->key);
	kfree(work);
}

static void __net_random_once_disable_jump(struct static_key *key)
{
	auto *w = static_cast<struct __net_random_once_work *>(kmalloc(sizeof(struct __net_random_once_work),
								       GFP_ATOMIC));
	// Without it the key stays on and each call takes the lock to find the
	// buffer filled: slower, still correct.
	if (!w)
		return;
	INIT_WORK(&w->work, __net_random_once_deferred);
	w->key = key;
	schedule_work(&w->work);
}

extern "C" bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key)
{
	{
		SpinLockIrqSaveGuard guard(net_random_once_lock);
		if (*done)
			return false;
		get_random_bytes(buf, nbytes);
		*done = true;
	}
	__net_random_once_disable_jump(once_key);
	return true;
}
EXPORT_SYMBOL(__net_get_random_once);
