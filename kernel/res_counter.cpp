// Resource counters (see <varno/res_counter.h>).
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/res_counter.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr u64 PAGE_BYTES = 4096;

// One level of a charge; the counter's lock is held by the caller.
int charge_locked(struct res_counter *counter, unsigned long val, bool force)
{
	lockdep_assert_held(&counter->lock);
	int ret = 0;
	// Compared without forming usage + val, which could wrap.
	if (counter->usage > counter->limit || val > counter->limit - counter->usage) {
		counter->failcnt++;
		ret = -ENOMEM;
		if (!force)
			return ret;
	}
	counter->usage += val;
	if (counter->usage > counter->max_usage)
		counter->max_usage = counter->usage;
	return ret;
}

void uncharge_locked(struct res_counter *counter, unsigned long val)
{
	lockdep_assert_held(&counter->lock);
	if (WARN_ON(counter->usage < val))
		val = counter->usage;
	counter->usage -= val;
}

// Each level's lock is held only while that level changes; the walk as a
// whole runs with interrupts off.
int charge(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at, bool force)
{
	*limit_fail_at = nullptr;
	int ret = 0;
	IrqSaveGuard irqs;
	struct res_counter *c;
	for (c = counter; c; c = c->parent) {
		int r;
		{
			SpinLockGuard guard(c->lock);
			r = charge_locked(c, val, force);
		}
		if (r < 0 && !ret) {
			ret = r;
			*limit_fail_at = c;
			if (!force)
				break;
		}
	}
	if (ret && !force) {
		for (struct res_counter *u = counter; u != c; u = u->parent) {
			SpinLockGuard guard(u->lock);
			uncharge_locked(u, val);
		}
	}
	return ret;
}

} // namespace

extern "C" {

void res_counter_init(struct res_counter *counter, struct res_counter *parent)
{
	spin_lock_init(&counter->lock);
	counter->limit = RES_COUNTER_MAX;
	counter->soft_limit = RES_COUNTER_MAX;
	counter->parent = parent;
}

int res_counter_charge(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at)
{
	return charge(counter, val, limit_fail_at, false);
}

int res_counter_charge_nofail(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at)
{
	return charge(counter, val, limit_fail_at, true);
}

u64 res_counter_uncharge_until(struct res_counter *counter, struct res_counter *top, unsigned long val)
{
	u64 ret = 0;
	IrqSaveGuard irqs;
	for (struct res_counter *c = counter; c != top; c = c->parent) {
		SpinLockGuard guard(c->lock);
		uncharge_locked(c, val);
		if (c == counter)
			ret = c->usage;
	}
	return ret;
}

u64 res_counter_uncharge(struct res_counter *counter, unsigned long val)
{
	return res_counter_uncharge_until(counter, nullptr, val);
}

u64 res_counter_read_u64(struct res_counter *counter, int member)
{
	SpinLockIrqSaveGuard guard(counter->lock);
	switch (member) {
	case RES_USAGE:
		return counter->usage;
	case RES_MAX_USAGE:
		return counter->max_usage;
	case RES_LIMIT:
		return counter->limit;
	case RES_FAILCNT:
		return counter->failcnt;
	case RES_SOFT_LIMIT:
		return counter->soft_limit;
	}
	BUG();
}

ssize_t res_counter_read(struct res_counter *counter, int member, const char __user *userbuf, size_t nbytes,
			 loff_t *pos, int (*read_strategy)(unsigned long long val, char *buf))
{
	char buf[64];
	u64 value = res_counter_read_u64(counter, member);
	int len = read_strategy ? read_strategy(value, buf) : scnprintf(buf, sizeof(buf), "%llu\n", static_cast<unsigned long long>(value));
	return simple_read_from_buffer(const_cast<char __user *>(userbuf), nbytes, pos, buf, len);
}

int res_counter_memparse_write_strategy(const char *buf, unsigned long long *res)
{
	// "-1" is the one negative number: unlimited.
	if (*buf == '-') {
		unsigned long long v;
		int err = kstrtoull(buf + 1, 10, &v);
		if (err)
			return err;
		if (v != 1)
			return -EINVAL;
		*res = RES_COUNTER_MAX;
		return 0;
	}
	char *end;
	unsigned long long v = memparse(buf, &end);
	if (*end != '\0' || end == buf)
		return -EINVAL;
	// Rounded up to whole pages; a rounding past the top is unlimited.
	if (v > RES_COUNTER_MAX - (PAGE_BYTES - 1))
		*res = RES_COUNTER_MAX;
	else
		*res = (v + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
	return 0;
}

int res_counter_set_limit(struct res_counter *counter, unsigned long long limit)
{
	SpinLockIrqSaveGuard guard(counter->lock);
	if (counter->usage > limit)
		return -EBUSY;
	counter->limit = limit;
	return 0;
}

int res_counter_set_soft_limit(struct res_counter *counter, unsigned long long soft_limit)
{
	SpinLockIrqSaveGuard guard(counter->lock);
	counter->soft_limit = soft_limit;
	return 0;
}

void res_counter_reset_max(struct res_counter *counter)
{
	SpinLockIrqSaveGuard guard(counter->lock);
	counter->max_usage = counter->usage;
}

void res_counter_reset_failcnt(struct res_counter *counter)
{
	SpinLockIrqSaveGuard guard(counter->lock);
	counter->failcnt = 0;
}

unsigned long long res_counter_soft_limit_excess(struct res_counter *counter)
{
	SpinLockIrqSaveGuard guard(counter->lock);
	return counter->usage > counter->soft_limit ? counter->usage - counter->soft_limit : 0;
}

unsigned long long res_counter_margin(struct res_counter *counter)
{
	SpinLockIrqSaveGuard guard(counter->lock);
	return counter->limit > counter->usage ? counter->limit - counter->usage : 0;
}

} // extern "C"

EXPORT_SYMBOL(res_counter_init);
EXPORT_SYMBOL(res_counter_charge);
EXPORT_SYMBOL(res_counter_uncharge);
