// The random-number driver: three entropy pools fed by device, input and
// interrupt timings, the accounting of how much entropy each holds, and
// the output side: SHA-1 extraction, the kernel's interfaces and the
// /dev/random and /dev/urandom files.
//
// The input pool takes every sample once the nonblocking pool is seeded;
// its surplus is pushed to the two output pools. /dev/random reads the
// blocking pool and never gives out more than its estimate; /dev/urandom
// and get_random_bytes read the nonblocking pool, which only lowers its
// estimate. Until the nonblocking pool is seeded, samples go straight into
// it so that it becomes usable early.
//
// Entropy is counted in eighths of a bit in the pools and in bits anywhere
// else. The estimates change only by compare-and-swap.
#include "random_internal.h"
#include "random_pool.h"

#include <asm/archrandom.h>
#include <asm/irq_regs.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/timex.h>
#include <trace/events/random.h>
#include <uapi/varno/random.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/crypto.h>
#include <varno/cryptohash.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/fcntl.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/poll.h>
#include <varno/prandom.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/utsname.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

// Settings the sysctl files change, within the bounds below.
int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 28 * OUTPUT_POOL_WORDS;
int random_min_urandom_seed = 60;
const int sysctl_poolsize = INPUT_POOL_WORDS * 32;
const int random_min_read_thresh = 8, random_max_read_thresh = OUTPUT_POOL_WORDS * 32;
const int random_min_write_thresh = 0, random_max_write_thresh = INPUT_POOL_WORDS * 32;
static_assert(sizeof(u32) * 8 * INPUT_POOL_WORDS == 4096);

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
static struct fasync_struct *fasync;

static void push_to_pool(struct work_struct *work);

static u32 input_pool_data[INPUT_POOL_WORDS];
static u32 blocking_pool_data[OUTPUT_POOL_WORDS];
static u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

constinit struct entropy_store input_pool = {
	&poolinfo_table[0], input_pool_data, "input", nullptr,
	{ATOMIC_LONG_INIT(0), {nullptr, nullptr}, nullptr}, 0,
	__SPIN_LOCK_UNLOCKED(input_pool.lock), 0, 0, 0, 0, 0, 1, 0, {},
};

constinit struct entropy_store blocking_pool = {
	&poolinfo_table[1], blocking_pool_data, "blocking", &input_pool,
	__WORK_INITIALIZER(blocking_pool.push_work, push_to_pool), 0,
	__SPIN_LOCK_UNLOCKED(blocking_pool.lock), 0, 0, 0, 0, 0, 1, 0, {},
};

constinit struct entropy_store nonblocking_pool = {
	&poolinfo_table[1], nonblocking_pool_data, "nonblocking", &input_pool,
	__WORK_INITIALIZER(nonblocking_pool.push_work, push_to_pool), 0,
	__SPIN_LOCK_UNLOCKED(nonblocking_pool.lock), 0, 0, 0, 0, 0, 0, 0, {},
};

// The output pool pushed last; pushes alternate between the two.
static struct entropy_store *last = &blocking_pool;

static DEFINE_PER_CPU(struct fast_pool, irq_randomness);

// Shared by every input device without a lock: it only steers estimates.
// Its first event looks 300 seconds (at 250 Hz) before a 32-bit wrap of
// the tick count, far from any real event time.
constexpr u64 TIMER_STATE_FIRST_TIME = INITIAL_JIFFIES;
struct timer_rand_state input_timer_state = {TIMER_STATE_FIRST_TIME, 0, 0, 0};

// ---------------------------------------------------------------------------
// Mixing and crediting.

void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, u32 out[16])
{
	mix_pool_words(r->poolinfo, r->pool, &r->add_ptr, &r->input_rotate, in, nbytes, out);
}

static void __mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, u32 out[16])
{
	trace_mix_pool_bytes_nolock(r->name, nbytes, _RET_IP_);
	_mix_pool_bytes(r, in, nbytes, out);
}

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes)
{
	trace_mix_pool_bytes(r->name, nbytes, _RET_IP_);
	SpinLockIrqSaveGuard guard(r->lock);
	_mix_pool_bytes(r, in, nbytes, nullptr);
}

static bool pool_above_three_quarters(const struct entropy_store *r)
{
	return __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED) > 3 * r->poolinfo->poolfracbits / 4;
}

void credit_entropy_bits(struct entropy_store *r, int nbits)
{
	if (!nbits)
		return;

	int orig, count;
	do {
		orig = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
		count = credit_estimate(r->poolinfo, orig, nbits);
		if (count < 0) {
			WARN(1, KERN_WARNING "random: negative entropy/overflow: pool %s count %d\n", r->name,
			     count);
			count = 0;
		}
	} while (!__atomic_compare_exchange_n(&r->entropy_count, &orig, count, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));

	r->entropy_total += nbits;
	if (!r->initialized && r->entropy_total > 128) {
		r->initialized = 1;
		r->entropy_total = 0;
		if (r == &nonblocking_pool) {
			prandom_reseed_late();
			printk(KERN_NOTICE "random: %s pool is initialized\n", r->name);
		}
	}

	trace_credit_entropy_bits(r->name, nbits, count >> ENTROPY_SHIFT, r->entropy_total, _RET_IP_);

	if (r != &input_pool)
		return;

	const int bits = count >> ENTROPY_SHIFT;
	if (bits >= random_read_wakeup_bits) {
		wake_up_interruptible(&random_read_wait);
		kill_fasync(&fasync, SIGIO, POLL_IN);
	}

	// Surplus beyond what writers are woken for goes to the output pools,
	// alternating, until both are three quarters full.
	if (bits > random_write_wakeup_bits && r->initialized &&
	    r->entropy_total >= 2 * random_read_wakeup_bits) {
		struct entropy_store *other = last == &blocking_pool ? &nonblocking_pool : &blocking_pool;
		if (!pool_above_three_quarters(other))
			last = other;
		else if (pool_above_three_quarters(last))
			return;
		// The work queues start after the first interrupts: until then
		// the surplus waits for the next credit.
		if (system_wq) {
			schedule_work(&last->push_work);
			r->entropy_total = 0;
		}
	}
}

void credit_entropy_bits_safe(struct entropy_store *r, int nbits)
{
	if (nbits > ENTROPY_CREDIT_LIMIT)
		nbits = ENTROPY_CREDIT_LIMIT;
	if (nbits < -ENTROPY_CREDIT_LIMIT)
		nbits = -ENTROPY_CREDIT_LIMIT;
	credit_entropy_bits(r, nbits);
}

int entropy_bits(const struct entropy_store *r)
{
	return __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED) >> ENTROPY_SHIFT;
}

// ---------------------------------------------------------------------------
// Entropy sources.

extern "C" void add_device_randomness(const void *buf, unsigned int size)
{
	const unsigned long time = static_cast<unsigned long>(get_cycles()) ^ jiffies;
	const int n = static_cast<int>(size);

	trace_add_device_randomness(n, _RET_IP_);

	{
		SpinLockIrqSaveGuard guard(input_pool.lock);
		_mix_pool_bytes(&input_pool, buf, n, nullptr);
		_mix_pool_bytes(&input_pool, &time, sizeof(time), nullptr);
	}
	{
		SpinLockIrqSaveGuard guard(nonblocking_pool.lock);
		_mix_pool_bytes(&nonblocking_pool, buf, n, nullptr);
		_mix_pool_bytes(&nonblocking_pool, &time, sizeof(time), nullptr);
	}
}
EXPORT_SYMBOL(add_device_randomness);

// Until the nonblocking pool is seeded, samples go straight into it.
static struct entropy_store *sample_target()
{
	return nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
}

void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
	struct {
		u64 jiffies;
		u32 cycles;
		u32 num;
	} sample = {jiffies, static_cast<u32>(get_cycles()), num};
	static_assert(sizeof(sample) == 16);

	struct entropy_store *r = sample_target();
	mix_pool_bytes(r, &sample, sizeof(sample));

	if (state->dont_count_entropy)
		return;

	// Credit by how unpredictable the timing is: the smallest of the
	// first, second and third differences of the event times.
	const u64 now = sample.jiffies;
	const long delta = static_cast<long>(now - state->last_time);
	state->last_time = now;
	const long delta2 = delta - state->last_delta;
	state->last_delta = delta;
	const long delta3 = delta2 - state->last_delta2;
	state->last_delta2 = delta2;

	credit_entropy_bits(r, timer_delta_credit(delta, delta2, delta3));
}

extern "C" void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;

	// Auto-repeat repeats the value; it adds nothing.
	if (value == last_value)
		return;
	last_value = static_cast<unsigned char>(value);
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
	if (trace_add_input_randomness.enabled())
		trace_add_input_randomness(entropy_bits(&input_pool));
}
EXPORT_SYMBOL(add_input_randomness);

extern "C" void rand_initialize_disk(struct gendisk *disk)
{
	auto *state = static_cast<struct timer_rand_state *>(kzalloc(sizeof(struct timer_rand_state), GFP_KERNEL));
	if (!state)
		return;
	state->last_time = TIMER_STATE_FIRST_TIME;
	disk->random = state;
}

extern "C" void add_disk_randomness(struct gendisk *disk)
{
	if (!disk || !disk->random)
		return;
	add_timer_randomness(disk->random, 0x100 + disk_devt(disk));
	if (trace_add_disk_randomness.enabled())
		trace_add_disk_randomness(disk_devt(disk), entropy_bits(&input_pool));
}
EXPORT_SYMBOL(add_disk_randomness);

void add_interrupt_randomness_regs(int irq, int irq_flags, unsigned long ip)
{
	struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
	const u64 now = jiffies;
	const u64 cycles = get_cycles();
	const u32 input[4] = {
		static_cast<u32>(cycles) ^ static_cast<u32>(now >> 32) ^ static_cast<u32>(irq),
		static_cast<u32>(now) ^ static_cast<u32>(cycles >> 32),
		static_cast<u32>(ip),
		static_cast<u32>(static_cast<u64>(ip) >> 32),
	};

	fast_mix(fast_pool, input);

	// Touch the shared pool only once per 64 interrupts or once a second.
	if ((fast_pool->count & 63) && !time_after(static_cast<unsigned long>(now), fast_pool->last + HZ))
		return;

	fast_pool->last = static_cast<unsigned long>(now);

	struct entropy_store *r = sample_target();
	int credit = 1;
	unsigned long seed;
	bool have_seed = arch_get_random_seed_long(&seed);
	{
		SpinLockGuard guard(r->lock);
		_mix_pool_bytes(r, fast_pool->pool, sizeof(fast_pool->pool), nullptr);
		if (have_seed)
			_mix_pool_bytes(r, &seed, sizeof(seed), nullptr);
	}

	// Without a cycle counter, back-to-back timer interrupts tell little
	// about each other's timing: only the first of a run is credited.
	if (cycles == 0) {
		if (static_cast<unsigned int>(irq_flags) & IRQH_TIMER) {
			if (fast_pool->last_timer_intr)
				credit = 0;
			fast_pool->last_timer_intr = 1;
		} else {
			fast_pool->last_timer_intr = 0;
		}
	}
	if (have_seed)
		credit += sizeof(seed) * 4;

	credit_entropy_bits(r, credit);
}

extern "C" void add_interrupt_randomness(int irq, int irq_flags)
{
	struct pt_regs *regs = get_irq_regs();
	const unsigned long ip =
		regs ? regs->ip : reinterpret_cast<unsigned long>(__builtin_return_address(0));
	add_interrupt_randomness_regs(irq, irq_flags, ip);
}
EXPORT_SYMBOL(add_interrupt_randomness);

static void init_std_data(struct entropy_store *r)
{
	const ktime_t now = ktime_get_real();
	r->last_pulled = jiffies;
	mix_pool_bytes(r, &now, sizeof(now));

	for (int i = r->poolinfo->poolbytes; i > 0; i -= static_cast<int>(sizeof(unsigned long))) {
		unsigned long rv;
		if (!arch_get_random_seed_long(&rv) && !arch_get_random_long(&rv))
			rv = static_cast<unsigned long>(get_cycles());
		mix_pool_bytes(r, &rv, sizeof(rv));
	}
	mix_pool_bytes(r, utsname(), sizeof(*utsname()));
}

extern "C" int rand_initialize(void)
{
	init_std_data(&input_pool);
	init_std_data(&blocking_pool);
	init_std_data(&nonblocking_pool);
	return 0;
}
early_initcall(rand_initialize);

// ---------------------------------------------------------------------------
// Extraction.

static void extract_buf(struct entropy_store *r, u8 *out);

size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved)
{
	int orig, newcount;
	size_t n;
	do {
		orig = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
		n = debit_estimate(orig, r->limit, nbytes, min, reserved, &newcount);
		if (orig < 0)
			WARN(1, KERN_WARNING "random: negative entropy count: pool %s count %d\n", r->name,
			     orig);
	} while (!__atomic_compare_exchange_n(&r->entropy_count, &orig, newcount, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));

	trace_debit_entropy(r->name, static_cast<int>(8 * n));
	if (n && entropy_bits(r) < random_write_wakeup_bits) {
		wake_up_interruptible(&random_write_wait);
		kill_fasync(&fasync, SIGIO, POLL_OUT);
	}
	return n;
}

static size_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min,
			      int reserved);

void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	u32 tmp[OUTPUT_POOL_WORDS];
	// Two wake-ups' worth stays in the input pool for readers of random.
	const int reserve = r->limit ? 0 : random_read_wakeup_bits / 4;
	size_t bytes = nbytes;
	if (bytes < static_cast<size_t>(random_read_wakeup_bits / 8))
		bytes = static_cast<size_t>(random_read_wakeup_bits / 8);
	if (bytes > sizeof(tmp))
		bytes = sizeof(tmp);

	if (trace_xfer_secondary_pool.enabled())
		trace_xfer_secondary_pool(r->name, static_cast<int>(bytes * 8), static_cast<int>(nbytes * 8),
					  entropy_bits(r), entropy_bits(r->pull));
	const size_t got = extract_entropy(r->pull, tmp, bytes, random_read_wakeup_bits / 8, reserve);
	mix_pool_bytes(r, tmp, static_cast<int>(got));
	credit_entropy_bits(r, static_cast<int>(got * 8));
	memzero_explicit(tmp, sizeof(tmp));
}

static void xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
	if (!r->limit && random_min_urandom_seed) {
		const unsigned long now = jiffies;
		if (time_before(now, r->last_pulled + static_cast<unsigned long>(random_min_urandom_seed) * HZ))
			return;
		r->last_pulled = now;
	}
	const long want = static_cast<long>(nbytes) * 64;
	const int have = __atomic_load_n(&r->entropy_count, __ATOMIC_RELAXED);
	if (r->pull && have < want && have < r->poolinfo->poolfracbits)
		_xfer_secondary_pool(r, nbytes);
}

static void push_to_pool(struct work_struct *work)
{
	struct entropy_store *r = container_of(work, struct entropy_store, push_work);
	_xfer_secondary_pool(r, static_cast<size_t>(random_read_wakeup_bits / 8));
	if (trace_push_to_pool.enabled())
		trace_push_to_pool(r->name, entropy_bits(r), entropy_bits(&input_pool));
}

static void extract_buf(struct entropy_store *r, u8 *out)
{
	union {
		u32 w[6];
		unsigned long l[3];
	} hash;
	u32 workspace[SHA_WORKSPACE_WORDS];
	u32 extract[16];
	static_assert(sizeof(hash) == 24);

	sha_init(hash.w);
	for (unsigned long &l : hash.l) {
		unsigned long v;
		if (!arch_get_random_long(&v))
			break;
		l = v;
	}

	{
		SpinLockIrqSaveGuard guard(r->lock);
		for (int i = 0; i < r->poolinfo->poolwords; i += 16)
			sha_transform(hash.w, reinterpret_cast<const char *>(&r->pool[i]), workspace);
		// Feed the hash back so that the next extraction sees a
		// different pool, and take the words at the new position.
		__mix_pool_bytes(r, hash.w, SHA_DIGEST_WORDS * 4, extract);
	}

	sha_transform(hash.w, reinterpret_cast<const char *>(extract), workspace);
	memzero_explicit(extract, sizeof(extract));
	memzero_explicit(workspace, sizeof(workspace));

	fold_output_block(hash.w, out);
	memzero_explicit(&hash, sizeof(hash));
}

// In FIPS mode two equal consecutive blocks of one pool mean a broken
// source: the system stops rather than hand them out.
static void fips_check_block(struct entropy_store *r, const u8 *block)
{
	SpinLockIrqSaveGuard guard(r->lock);
	if (!memcmp(block, r->last_data, EXTRACT_SIZE))
		panic("Hardware RNG duplicated output!\n");
	memcpy(r->last_data, block, EXTRACT_SIZE);
}

static size_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved)
{
	u8 tmp[EXTRACT_SIZE];
	u8 *p = static_cast<u8 *>(buf);

	if (fips_enabled) {
		bool first;
		{
			SpinLockIrqSaveGuard guard(r->lock);
			first = !r->last_data_init;
			r->last_data_init = 1;
		}
		if (first) {
			if (trace_extract_entropy.enabled())
				trace_extract_entropy(r->name, EXTRACT_SIZE, entropy_bits(r), _RET_IP_);
			xfer_secondary_pool(r, EXTRACT_SIZE);
			extract_buf(r, tmp);
			SpinLockIrqSaveGuard guard(r->lock);
			memcpy(r->last_data, tmp, EXTRACT_SIZE);
		}
	}

	if (trace_extract_entropy.enabled())
		trace_extract_entropy(r->name, static_cast<int>(nbytes), entropy_bits(r), _RET_IP_);
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, min, reserved);
	const size_t ret = nbytes;

	while (nbytes) {
		extract_buf(r, tmp);
		if (fips_enabled)
			fips_check_block(r, tmp);
		const size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
		memcpy(p, tmp, i);
		nbytes -= i;
		p += i;
	}

	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

static ssize_t extract_entropy_user(struct entropy_store *r, void __user *ubuf, size_t nbytes)
{
	u8 tmp[EXTRACT_SIZE];
	char __user *p = static_cast<char __user *>(ubuf);
	ssize_t ret = 0;

	if (trace_extract_entropy_user.enabled())
		trace_extract_entropy_user(r->name, static_cast<int>(nbytes), entropy_bits(r), _RET_IP_);
	xfer_secondary_pool(r, nbytes);
	nbytes = account(r, nbytes, 0, 0);

	while (nbytes) {
		if (need_resched()) {
			if (signal_pending(current)) {
				if (ret == 0)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}

		extract_buf(r, tmp);
		const size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
		if (copy_to_user(p, tmp, i)) {
			ret = -EFAULT;
			break;
		}
		nbytes -= i;
		p += i;
		ret += static_cast<ssize_t>(i);
	}

	memzero_explicit(tmp, sizeof(tmp));
	return ret;
}

// ---------------------------------------------------------------------------
// The kernel's interfaces.

extern "C" void get_random_bytes(void *buf, int nbytes)
{
	trace_get_random_bytes(nbytes, _RET_IP_);
	if (nbytes <= 0)
		return;
	extract_entropy(&nonblocking_pool, buf, static_cast<size_t>(nbytes), 0, 0);
}
EXPORT_SYMBOL(get_random_bytes);

extern "C" void get_random_bytes_arch(void *buf, int nbytes)
{
	u8 *p = static_cast<u8 *>(buf);

	trace_get_random_bytes_arch(nbytes, _RET_IP_);
	while (nbytes > 0) {
		unsigned long v;
		if (!arch_get_random_long(&v))
			break;
		const int chunk = nbytes < static_cast<int>(sizeof(v)) ? nbytes : static_cast<int>(sizeof(v));
		memcpy(p, &v, static_cast<size_t>(chunk));
		p += chunk;
		nbytes -= chunk;
	}
	if (nbytes > 0)
		extract_entropy(&nonblocking_pool, p, static_cast<size_t>(nbytes), 0, 0);
}
EXPORT_SYMBOL(get_random_bytes_arch);

// The block get_random_int hashes with; zero until start-up fills it.
static u32 random_int_secret[MD5_MESSAGE_BYTES / 4];
struct random_int_hash {
	u32 w[MD5_DIGEST_WORDS];
};
static DEFINE_PER_CPU(struct random_int_hash, get_random_int_hash);

extern "C" int random_int_secret_init(void)
{
	get_random_bytes(random_int_secret, sizeof(random_int_secret));
	return 0;
}

extern "C" unsigned int get_random_int(void)
{
	unsigned long v;
	if (arch_get_random_long(&v))
		return static_cast<unsigned int>(v);

	preempt_disable();
	u32 *hash = this_cpu_ptr(&get_random_int_hash)->w;
	hash[0] += static_cast<u32>(current->pid) + static_cast<u32>(jiffies) + static_cast<u32>(get_cycles());
	md5_transform(hash, random_int_secret);
	const unsigned int ret = hash[0];
	preempt_enable();
	return ret;
}
EXPORT_SYMBOL(get_random_int);

extern "C" unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
	if (end <= start + len)
		return 0;
	const unsigned long range = end - len - start;
	return PAGE_ALIGN(get_random_int() % range + start);
}

extern "C" void generate_random_uuid(unsigned char uuid_out[16])
{
	get_random_bytes(uuid_out, 16);
	uuid_out[6] = (uuid_out[6] & 0x0F) | 0x40;
	uuid_out[8] = (uuid_out[8] & 0x3F) | 0x80;
}
EXPORT_SYMBOL(generate_random_uuid);

// The boot identifier: made on first use, the same for the whole boot.
static u8 sysctl_bootid[16];
static DEFINE_SPINLOCK(bootid_spinlock);

void random_boot_id(u8 out[16])
{
	SpinLockGuard guard(bootid_spinlock);
	if (!sysctl_bootid[8])
		generate_random_uuid(sysctl_bootid);
	memcpy(out, sysctl_bootid, 16);
}

// ---------------------------------------------------------------------------
// The device files.

// A read of random gives at most this much at a time.
constexpr size_t RANDOM_READ_MAX = 512;
// And a read of urandom this much.
constexpr size_t URANDOM_READ_MAX = 0x1ffffff;
// RDSEED tries of a random read before it sleeps for entropy.
constexpr int RANDOM_READ_SEED_TRIES = 64;

// Draws the seed instruction straight into the input pool for a reader
// of random; false when it gave nothing.
static bool seed_input_pool_from_arch()
{
	unsigned long seeds[RANDOM_READ_SEED_TRIES];
	int got = 0;
	for (int i = 0; i < RANDOM_READ_SEED_TRIES; i++)
		if (arch_get_random_seed_long(&seeds[got]))
			got++;
	if (!got)
		return false;
	mix_pool_bytes(&input_pool, seeds, got * static_cast<int>(sizeof(seeds[0])));
	credit_entropy_bits(&input_pool, got * static_cast<int>(sizeof(seeds[0])) * 4);
	memzero_explicit(seeds, sizeof(seeds));
	return true;
}

static ssize_t random_read(struct file *file, char __user *buf, size_t nbytes, loff_t *)
{
	if (nbytes == 0)
		return 0;
	if (nbytes > RANDOM_READ_MAX)
		nbytes = RANDOM_READ_MAX;

	for (;;) {
		const ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
		if (n < 0)
			return n;
		if (trace_random_read.enabled())
			trace_random_read(static_cast<int>(8 * n), static_cast<int>(8 * (nbytes - n)),
					  entropy_bits(&blocking_pool), entropy_bits(&input_pool));
		if (n > 0)
			return n;
		if (arch_has_random_seed() && seed_input_pool_from_arch())
			continue;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (wait_event_interruptible(random_read_wait,
					     entropy_bits(&input_pool) >= random_read_wakeup_bits))
			return -ERESTARTSYS;
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
}

static ssize_t urandom_read(struct file *, char __user *buf, size_t nbytes, loff_t *)
{
	static int maxwarn = 1;

	if (!nonblocking_pool.initialized && maxwarn > 0) {
		maxwarn--;
		printk(KERN_NOTICE "random: %s urandom read with %d bits of entropy available\n", current->comm,
		       nonblocking_pool.entropy_total);
	}
	if (nbytes > URANDOM_READ_MAX)
		nbytes = URANDOM_READ_MAX;
	const ssize_t ret = extract_entropy_user(&nonblocking_pool, buf, nbytes);
	if (trace_urandom_read.enabled())
		trace_urandom_read(static_cast<int>(8 * nbytes), entropy_bits(&nonblocking_pool),
				   entropy_bits(&input_pool));
	return ret;
}

static unsigned int random_poll(struct file *file, poll_table *wait)
{
	unsigned int mask = 0;

	poll_wait(file, &random_read_wait, wait);
	poll_wait(file, &random_write_wait, wait);
	if (entropy_bits(&input_pool) >= random_read_wakeup_bits)
		mask |= POLLIN | POLLRDNORM;
	if (entropy_bits(&input_pool) < random_write_wakeup_bits)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// Mixes user bytes into r, 64 at a time; credits nothing.
int write_pool(struct entropy_store *r, const char __user *buffer, size_t count)
{
	u32 buf[16];
	const char __user *p = buffer;

	while (count > 0) {
		const size_t bytes = count < sizeof(buf) ? count : sizeof(buf);
		if (copy_from_user(buf, p, bytes))
			return -EFAULT;
		count -= bytes;
		p += bytes;
		mix_pool_bytes(r, buf, static_cast<int>(bytes));
		cond_resched();
	}
	return 0;
}

static ssize_t random_write(struct file *, const char __user *buffer, size_t count, loff_t *)
{
	int ret = write_pool(&blocking_pool, buffer, count);
	if (ret)
		return ret;
	ret = write_pool(&nonblocking_pool, buffer, count);
	if (ret)
		return ret;
	return static_cast<ssize_t>(count);
}

static long random_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	int __user *p = reinterpret_cast<int __user *>(arg);
	int ent, size;

	switch (cmd) {
	case RNDGETENTCNT:
		ent = entropy_bits(&input_pool);
		if (put_user(ent, p))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent, p))
			return -EFAULT;
		credit_entropy_bits_safe(&input_pool, ent);
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent, p))
			return -EFAULT;
		if (ent < 0)
			return -EINVAL;
		if (get_user(size, p + 1))
			return -EFAULT;
		const int ret = write_pool(&input_pool, reinterpret_cast<const char __user *>(p + 2),
					   static_cast<size_t>(size));
		if (ret < 0)
			return ret;
		credit_entropy_bits_safe(&input_pool, ent);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		__atomic_store_n(&input_pool.entropy_count, 0, __ATOMIC_SEQ_CST);
		__atomic_store_n(&nonblocking_pool.entropy_count, 0, __ATOMIC_SEQ_CST);
		__atomic_store_n(&blocking_pool.entropy_count, 0, __ATOMIC_SEQ_CST);
		return 0;
	default:
		return -EINVAL;
	}
}

static int random_fasync(int fd, struct file *filp, int on)
{
	return fasync_helper(fd, filp, on, &fasync);
}

extern "C" const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read = random_read,
	.write = random_write,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

extern "C" const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read = urandom_read,
	.write = random_write,
	.unlocked_ioctl = random_ioctl,
	.fasync = random_fasync,
};

// ------------------------------------------------------------ sysctl files

// boot_id shows the boot's identifier; uuid a fresh one on every read.
static int proc_do_uuid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned char buf[64], uuid[16];
	if (table->data)
		random_boot_id(uuid);
	else
		generate_random_uuid(uuid);
	snprintf(reinterpret_cast<char *>(buf), sizeof(buf), "%pU", uuid);
	struct ctl_table fake_table = {};
	fake_table.data = buf;
	fake_table.maxlen = sizeof(buf);
	return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// entropy_avail: the input pool's estimate in bits.
static int proc_do_entropy(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int entropy_count = __atomic_load_n(&input_pool.entropy_count, __ATOMIC_RELAXED) >> ENTROPY_SHIFT;
	struct ctl_table fake_table = *table;
	fake_table.data = &entropy_count;
	fake_table.maxlen = sizeof(entropy_count);
	return proc_dointvec(&fake_table, write, buffer, lenp, ppos);
}

static int sysctl_poolsize_value = sysctl_poolsize;

static struct ctl_table random_table[] = {
	{"poolsize", &sysctl_poolsize_value, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{"entropy_avail", nullptr, sizeof(int), 0444, nullptr, proc_do_entropy, nullptr, nullptr, nullptr},
	{"read_wakeup_threshold", &random_read_wakeup_bits, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
	 const_cast<int *>(&random_min_read_thresh), const_cast<int *>(&random_max_read_thresh)},
	{"write_wakeup_threshold", &random_write_wakeup_bits, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
	 nullptr, const_cast<int *>(&random_min_write_thresh), const_cast<int *>(&random_max_write_thresh)},
	{"urandom_min_reseed_secs", &random_min_urandom_seed, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"boot_id", &sysctl_bootid, 16, 0444, nullptr, proc_do_uuid, nullptr, nullptr, nullptr},
	{"uuid", nullptr, 16, 0444, nullptr, proc_do_uuid, nullptr, nullptr, nullptr},
	{},
};

static int __init random_sysctls_init(void)
{
	register_sysctl("kernel/random", random_table);
	return 0;
}
device_initcall(random_sysctls_init);
