// The key collector: one work item that frees unreferenced keys, removes
// links to expired, dead and invalidated keys, re-arms its timer for the
// next expiry and strips the keys of a type being unregistered.
#include "internal.h"

#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/sprintf.h>

#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/string.h>
#include <varno/string.h>
#include <varno/string.h>
#include <varno/string.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/wait.h>

namespace {

constexpr long time_never = 9223372036854775807L;
constexpr int gc_keys_expired = 0, gc_reap_keytype = 1, gc_reaping_keytype = 2;

void key_garbage_collector(struct work_struct *work);
void key_gc_timer_func(unsigned long data);

struct timer_list key_gc_timer;
bool key_gc_timer_ready;
long key_gc_next_run = time_never;
unsigned long key_gc_flags;
struct key_type *key_gc_dead_keytype;

// The collector's state between passes.
enum : unsigned {
	gc_again = 0x01,
	gc_reaping_links = 0x02,
	gc_set_timer = 0x04,
	gc_reap_phase1 = 0x10,
	gc_reap_phase2 = 0x20,
	gc_reap_phase3 = 0x40,
	gc_found_dead_key = 0x80,
};
unsigned gc_state;

// The live key with the lowest serial above `after`, or null.
// key_serial_lock held.
struct key *key_after_locked(key_serial_t after)
{
	lockdep_assert_held(&key_serial_lock);
	struct rb_node *n = key_serial_tree.rb_node;
	struct key *best = nullptr;
	while (n) {
		auto *key = rb_entry(n, struct key, serial_node);
		if (key->serial > after) {
			best = key;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	return best;
}

void key_gc_strip_dead(struct key *key)
{
	WriteSemGuard guard(key->sem);
	struct key_type *dead = key->type;
	key->type = &key_type_dead;
	if (dead->destroy)
		dead->destroy(key);
	memset(&key->payload, 0xbd, sizeof(key->payload));
}

void key_garbage_collector(struct work_struct *)
{
	long now = key_now();
	long limit = now > static_cast<long>(key_gc_delay) ? now - key_gc_delay : key_gc_delay;

	gc_state = (gc_state & (gc_reap_phase1 | gc_reap_phase2)) << 1;
	if (test_and_clear_bit(gc_keys_expired, &key_gc_flags))
		gc_state |= gc_reaping_links | gc_set_timer;
	if (test_and_clear_bit(gc_reap_keytype, &key_gc_flags))
		gc_state |= gc_reap_phase1;

	long new_timer = time_never;
	LIST_HEAD(graveyard);
	key_serial_t cursor = 0;
	for (;;) {
		struct key *key;
		bool clean_keyring = false, destroy = false;
		{
			SpinLockGuard guard(key_serial_lock);
			key = key_after_locked(cursor);
			if (!key)
				break;
			cursor = key->serial;
			if (atomic_read(&key->usage) == 0) {
				rb_erase(&key->serial_node, &key_serial_tree);
				list_add_tail(&key->graveyard_link, &graveyard);
				gc_state |= gc_again;
				continue;
			}
			if ((gc_state & gc_reap_phase1) && key->type == key_gc_dead_keytype) {
				set_bit(KEY_FLAG_DEAD, &key->flags);
				key->perm = 0;
				gc_state |= gc_found_dead_key;
				continue;
			}
			if ((gc_state & gc_set_timer) && key->expiry > limit && key->expiry < new_timer)
				new_timer = key->expiry;
			if ((gc_state & gc_reap_phase2) && key->type == key_gc_dead_keytype)
				gc_state |= gc_found_dead_key;
			if ((gc_state & (gc_reaping_links | gc_reap_phase2)) && key->type == &key_type_keyring)
				clean_keyring = true;
			if ((gc_state & gc_reap_phase3) && key->type == key_gc_dead_keytype)
				destroy = true;
			if (clean_keyring || destroy)
				__key_get(key); // held while the lock is dropped
		}
		if (clean_keyring)
			keyring_gc(key, limit);
		if (destroy)
			key_gc_strip_dead(key);
		if (clean_keyring || destroy)
			key_put(key);
		cond_resched();
	}

	if ((gc_state & gc_set_timer) && new_timer != time_never)
		key_schedule_gc(new_timer + key_gc_delay);

	if ((gc_state & gc_reap_phase2) || !list_empty(&graveyard))
		synchronize_rcu();

	while (!list_empty(&graveyard)) {
		struct key *key = list_first_entry(&graveyard, struct key, graveyard_link);
		list_del(&key->graveyard_link);
		key_free_on_gc(key);
	}

	if (gc_state & (gc_reap_phase1 | gc_reap_phase2)) {
		if (!(gc_state & gc_found_dead_key)) {
			gc_state &= ~(gc_reap_phase1 | gc_reap_phase2);
			gc_state |= gc_reap_phase3;
		} else {
			gc_state |= gc_again;
		}
	}
	if (gc_state & gc_reap_phase3) {
		smp_mb__before_atomic();
		clear_bit(gc_reaping_keytype, &key_gc_flags);
		wake_up_bit(&key_gc_flags, gc_reaping_keytype);
	}
	if (gc_state & gc_again)
		schedule_work(&key_gc_work);
}

void key_gc_timer_func(unsigned long)
{
	key_gc_next_run = time_never;
	key_schedule_gc_links();
}

int key_gc_wait_action(void *)
{
	schedule();
	return 0;
}

} // namespace

extern "C" {
DECLARE_WORK(key_gc_work, key_garbage_collector);
unsigned key_gc_delay = 5 * 60;
}

extern "C" void key_schedule_gc(long gc_at)
{
	long now = key_now();
	if (gc_at <= now || test_bit(gc_reap_keytype, &key_gc_flags)) {
		schedule_work(&key_gc_work);
	} else if (gc_at < key_gc_next_run && key_gc_timer_ready) {
		key_gc_next_run = gc_at;
		mod_timer(&key_gc_timer, jiffies + static_cast<unsigned long>(gc_at - now) * HZ);
	}
}

extern "C" void key_schedule_gc_links(void)
{
	set_bit(gc_keys_expired, &key_gc_flags);
	schedule_work(&key_gc_work);
}

extern "C" void key_gc_keytype(struct key_type *ktype)
{
	key_gc_dead_keytype = ktype;
	set_bit(gc_reaping_keytype, &key_gc_flags);
	smp_mb();
	set_bit(gc_reap_keytype, &key_gc_flags);
	schedule_work(&key_gc_work);
	wait_on_bit(&key_gc_flags, gc_reaping_keytype, key_gc_wait_action, TASK_UNINTERRUPTIBLE);
	key_gc_dead_keytype = nullptr;
}

// Called from key_init: the timer exists before any key does.
extern "C" void key_gc_init(void)
{
	setup_timer(&key_gc_timer, key_gc_timer_func, 0);
	key_gc_timer_ready = true;
}
