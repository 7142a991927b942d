// The random-number driver's pools and steps, for its own files and tests.
#pragma once

#include <varno/compiler.h>

#include "random_pool.h"

#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct entropy_store {
	const struct poolinfo *poolinfo;
	u32 *pool; // words guarded by lock
	const char *name;
	struct entropy_store *pull; // refilled from this pool; none for the input pool
	struct work_struct push_work;
	unsigned long last_pulled; // jiffies of the last rate-limited refill

	spinlock_t lock; // guards pool, add_ptr, input_rotate, last_data; taken with interrupts saved
	u16 add_ptr;
	u16 input_rotate;
	// Changed only by compare-and-swap loops; 0 to poolfracbits.
	int entropy_count;
	int entropy_total;
	unsigned int initialized : 1;
	unsigned int limit : 1;
	unsigned int last_data_init : 1;
	u8 last_data[EXTRACT_SIZE];
};

extern struct entropy_store input_pool, blocking_pool, nonblocking_pool;

// Settings of the sysctl files (bits and seconds) and their bounds.
extern int random_read_wakeup_bits;
extern int random_write_wakeup_bits;
extern int random_min_urandom_seed;
extern const int sysctl_poolsize;
extern const int random_min_read_thresh, random_max_read_thresh;
extern const int random_min_write_thresh, random_max_write_thresh;

extern wait_queue_head_t random_read_wait, random_write_wait;
// The timing history all input devices share.
extern struct timer_rand_state input_timer_state;

// Mixes nbytes into r; with out, hands back the 16 words at the new
// position. The caller holds r->lock.
void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, u32 out[16]);
// Mixes under the pool's lock; credits nothing.
void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes);
// Adds nbits (negative: removes) to r's estimate and runs the wake-ups and
// pushes that follow.
void credit_entropy_bits(struct entropy_store *r, int nbits);
// The same with nbits clamped to plus or minus 0x0fffffff.
void credit_entropy_bits_safe(struct entropy_store *r, int nbits);
// r's estimate in bits.
int entropy_bits(const struct entropy_store *r);
// Debits nbytes from r's estimate: the bytes that may be given out.
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved);
// Refills r from its pull pool with up to nbytes (at most 128).
void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
// One event of a timed source.
void add_timer_randomness(struct timer_rand_state *state, unsigned int num);
// add_interrupt_randomness with the interrupted address given.
void add_interrupt_randomness_regs(int irq, int irq_flags, unsigned long ip);
// Mixes user bytes into r, 64 at a time: 0 or -EFAULT.
int write_pool(struct entropy_store *r, const char __user *buffer, size_t count);
// The boot identifier (made on first use).
void random_boot_id(u8 out[16]);
