// The random-number driver: crediting and debiting on a private pool,
// extraction, the kernel's interfaces, input-event filtering, and the
// random and urandom devices with their requests through the system calls.
#include <initializer_list>

#include "chardev_ktest.h"
#include "random_internal.h"

#include <asm/archrandom.h>
#include <asm/page.h>
#include <trace/events/random.h>
#include <uapi/varno/random.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

using chardev_ktest::DeviceNode;
using chardev_ktest::WithoutCapability;

namespace {

constexpr unsigned int MEM_MAJOR_NUMBER = 1, MINOR_RANDOM = 8, MINOR_URANDOM = 9;

// An output-shaped pool of the test's own, so that interrupts feeding the
// real pools cannot disturb the counts.
struct TestPool {
	u32 words[OUTPUT_POOL_WORDS] = {};
	struct entropy_store r = {};

	explicit TestPool(bool limit)
	{
		r.poolinfo = &poolinfo_table[1];
		r.pool = words;
		r.name = "test";
		spin_lock_init(&r.lock);
		r.limit = limit ? 1 : 0;
	}
};

bool all_zero(const u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

long ioctl_int(unsigned int fd, unsigned int cmd, int *arg)
{
	KernelAddrLimitGuard kds;
	return sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(arg));
}

} // namespace

KTEST(random, crediting_a_pool)
{
	TestPool p(true);
	credit_entropy_bits(&p.r, 0);
	KT_EXPECT_EQ(p.r.entropy_count, 0);
	KT_EXPECT_EQ(p.r.entropy_total, 0);

	credit_entropy_bits(&p.r, 64);
	KT_EXPECT_EQ(p.r.entropy_count, credit_estimate(p.r.poolinfo, 0, 64));
	KT_EXPECT(!p.r.initialized);
	// More than 128 bits credited in all: initialised, quietly.
	credit_entropy_bits(&p.r, 65);
	KT_EXPECT(p.r.initialized);
	KT_EXPECT_EQ(p.r.entropy_total, 0);

	credit_entropy_bits_safe(&p.r, 0x7fffffff);
	KT_EXPECT(p.r.entropy_count <= p.r.poolinfo->poolfracbits);
	KT_EXPECT(p.r.entropy_count >= p.r.poolinfo->poolfracbits - 2);

	// A debit below zero ends at zero (with a warning).
	credit_entropy_bits(&p.r, -2000);
	KT_EXPECT_EQ(p.r.entropy_count, 0);
}

KTEST(random, debit_gives_no_more_than_the_estimate)
{
	TestPool limited(true), open(false);
	for (TestPool *p : {&limited, &open})
		p->r.entropy_count = 64 * 10; // ten bytes' worth

	KT_EXPECT_EQ(account(&limited.r, 20, 0, 0), 10u);
	KT_EXPECT_EQ(limited.r.entropy_count, 0);
	KT_EXPECT_EQ(account(&limited.r, 20, 0, 0), 0u);

	KT_EXPECT_EQ(account(&open.r, 20, 0, 0), 20u);
	KT_EXPECT_EQ(open.r.entropy_count, 0);

	limited.r.entropy_count = 64 * 10;
	KT_EXPECT_EQ(account(&limited.r, 20, 9, 2), 0u); // 8 left after the reserve, 9 wanted
	KT_EXPECT_EQ(limited.r.entropy_count, 64 * 10);
}

KTEST(random, mixing_hands_back_the_words_at_the_new_position)
{
	TestPool p(false);
	for (unsigned int i = 0; i < OUTPUT_POOL_WORDS; i++)
		p.words[i] = i * 0x01010101u;
	u32 out[16];
	const u8 in[3] = {1, 2, 3};
	_mix_pool_bytes(&p.r, in, sizeof(in), out);
	KT_EXPECT_EQ(p.r.add_ptr, OUTPUT_POOL_WORDS - 3);
	KT_EXPECT_EQ(out[0], p.words[OUTPUT_POOL_WORDS - 3]);
	KT_EXPECT_EQ(out[5], p.words[OUTPUT_POOL_WORDS - 8]);
}

KTEST(random, kernel_outputs_differ_and_are_well_formed)
{
	u8 a[48], b[48];
	get_random_bytes(a, sizeof(a));
	get_random_bytes(b, sizeof(b));
	KT_EXPECT(memcmp(a, b, sizeof(a)) != 0);
	KT_EXPECT(!all_zero(a, sizeof(a)));
	get_random_bytes_arch(a, 13);
	KT_EXPECT(!all_zero(a, 13));

	u8 uuid[16];
	generate_random_uuid(uuid);
	KT_EXPECT_EQ(uuid[6] >> 4, 4);
	KT_EXPECT_EQ(uuid[8] & 0xc0, 0x80);

	// The boot identifier is made once; its text is a version-4 UUID.
	u8 id1[16], id2[16];
	random_boot_id(id1);
	random_boot_id(id2);
	KT_EXPECT(memcmp(id1, id2, 16) == 0);
	char text[64];
	KT_EXPECT_EQ(snprintf(text, sizeof(text), "%pU", id1), 36);
	KT_EXPECT_EQ(text[14], '4');
	KT_EXPECT(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');

	KT_EXPECT(get_random_int() != get_random_int() || get_random_int() != get_random_int());

	struct Range {
		unsigned long start, end, len;
	} ranges[] = {{0x10000, 0x20000, 0x1000}, {0x400000, 0x800000, 0x3ff000}, {0x1000, 0x9000, 0}};
	for (const Range &r : ranges) {
		for (int i = 0; i < 16; i++) {
			const unsigned long v = randomize_range(r.start, r.end, r.len);
			KT_EXPECT_EQ(v & (PAGE_SIZE - 1), 0UL);
			KT_EXPECT(v >= r.start && v <= PAGE_ALIGN(r.end - r.len));
		}
	}
	KT_EXPECT_EQ(randomize_range(0x10000, 0x11000, 0x1000), 0UL);
	KT_EXPECT_EQ(randomize_range(0x10000, 0x10000, 0), 0UL);
}

KTEST(random, repeated_input_values_are_ignored)
{
	// Only the low 8 bits of the last value are kept, compared against
	// the whole new value.
	add_input_randomness(1, 30, 7);
	input_timer_state.last_time = 5;
	add_input_randomness(1, 30, 7);
	KT_EXPECT_EQ(input_timer_state.last_time, 5ULL);
	add_input_randomness(1, 30, 256 + 7);
	KT_EXPECT(input_timer_state.last_time != 5ULL);

	add_input_randomness(1, 30, 0);
	input_timer_state.last_time = 5;
	add_input_randomness(1, 30, 256);
	KT_EXPECT(input_timer_state.last_time != 5ULL);
}

KTEST(random, urandom_reads_and_writes)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	DeviceNode node(MEM_MAJOR_NUMBER, MINOR_URANDOM);
	KT_ASSERT(node.made());
	const long fd = node.open();
	KT_ASSERT(fd >= 0);
	const unsigned int ufd = static_cast<unsigned int>(fd);

	const size_t len = 3000;
	u8 *a = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
	u8 *b = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
	KT_ASSERT(a && b);
	{
		KernelAddrLimitGuard kds;
		KT_EXPECT_EQ(sys_read(ufd, reinterpret_cast<char *>(a), len), static_cast<long>(len));
		KT_EXPECT_EQ(sys_read(ufd, reinterpret_cast<char *>(b), len), static_cast<long>(len));
		KT_EXPECT(memcmp(a, b, len) != 0);
		KT_EXPECT(!all_zero(a + len - 16, 16));
		KT_EXPECT_EQ(sys_read(ufd, reinterpret_cast<char *>(a), 0), 0);
	}

	// Writes mix but never credit: a large write leaves the estimate
	// where the background interrupts put it.
	int before = -1, after = -1;
	KT_EXPECT_EQ(ioctl_int(ufd, RNDGETENTCNT, &before), 0);
	{
		KernelAddrLimitGuard kds;
		for (int i = 0; i < 16; i++)
			KT_EXPECT_EQ(sys_write(ufd, reinterpret_cast<char *>(a), len), static_cast<long>(len));
	}
	KT_EXPECT_EQ(ioctl_int(ufd, RNDGETENTCNT, &after), 0);
	KT_EXPECT(after - before < 80);

	kfree(a);
	kfree(b);
	KT_EXPECT_EQ(sys_close(ufd), 0);
}

KTEST(random, random_reads_at_most_512_and_never_blocks_when_asked)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	DeviceNode node(MEM_MAJOR_NUMBER, MINOR_RANDOM);
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDWR | O_NONBLOCK);
	KT_ASSERT(fd >= 0);
	const unsigned int ufd = static_cast<unsigned int>(fd);
	u8 buf[1000];

	{
		KernelAddrLimitGuard kds;
		KT_EXPECT_EQ(sys_read(ufd, reinterpret_cast<char *>(buf), 0), 0);
	}

	// A full input pool: one read refills the blocking pool by at most
	// 128 bytes and gives at most 512.
	int bits = 4096;
	KT_EXPECT_EQ(ioctl_int(ufd, RNDADDTOENTCNT, &bits), 0);
	long n;
	{
		KernelAddrLimitGuard kds;
		n = sys_read(ufd, reinterpret_cast<char *>(buf), sizeof(buf));
	}
	KT_EXPECT(n > 0 && n <= 512);

	// With every estimate at zero a non-blocking read has nothing to give.
	KT_EXPECT_EQ(ioctl_int(ufd, RNDZAPENTCNT, nullptr), 0);
	if (!arch_has_random_seed()) {
		KernelAddrLimitGuard kds;
		KT_EXPECT_EQ(sys_read(ufd, reinterpret_cast<char *>(buf), sizeof(buf)), -EAGAIN);
	}
	KT_EXPECT_EQ(sys_close(ufd), 0);
}

KTEST(random, requests_and_their_permissions)
{
	if (!chardev_ktest::have_root())
		KT_SKIP("no root file system");
	DeviceNode node(MEM_MAJOR_NUMBER, MINOR_RANDOM);
	KT_ASSERT(node.made());
	const long fd = node.open(O_RDONLY);
	KT_ASSERT(fd >= 0);
	const unsigned int ufd = static_cast<unsigned int>(fd);
	int v = 0;

	KT_EXPECT_EQ(ioctl_int(ufd, RNDZAPENTCNT, nullptr), 0);
	KT_EXPECT_EQ(ioctl_int(ufd, RNDGETENTCNT, &v), 0);
	KT_EXPECT(v >= 0 && v < 80);

	// Adding entropy with a count above the limit fills the pool; a
	// negative count is refused before anything is mixed.
	int add[2 + 4] = {0x7fffffff, 16, 1, 2, 3, 4};
	static_assert(sizeof(struct rand_pool_info) == 2 * sizeof(int));
	KT_EXPECT_EQ(ioctl_int(ufd, RNDADDENTROPY, add), 0);
	KT_EXPECT_EQ(ioctl_int(ufd, RNDGETENTCNT, &v), 0);
	KT_EXPECT(v >= 4095 && v <= 4096);
	add[0] = -1;
	KT_EXPECT_EQ(ioctl_int(ufd, RNDADDENTROPY, add), -EINVAL);

	// Negative additions take entropy away.
	v = -4096;
	KT_EXPECT_EQ(ioctl_int(ufd, RNDADDTOENTCNT, &v), 0);
	KT_EXPECT_EQ(ioctl_int(ufd, RNDGETENTCNT, &v), 0);
	KT_EXPECT(v < 80);

	{
		WithoutCapability nocap(CAP_SYS_ADMIN);
		KT_ASSERT(nocap.ok());
		v = 100;
		KT_EXPECT_EQ(ioctl_int(ufd, RNDGETENTCNT, &v), 0);
		KT_EXPECT_EQ(ioctl_int(ufd, RNDADDTOENTCNT, &v), -EPERM);
		KT_EXPECT_EQ(ioctl_int(ufd, RNDADDENTROPY, add), -EPERM);
		KT_EXPECT_EQ(ioctl_int(ufd, RNDZAPENTCNT, nullptr), -EPERM);
		KT_EXPECT_EQ(ioctl_int(ufd, RNDCLEARPOOL, nullptr), -EPERM);
	}
	KT_EXPECT_EQ(ioctl_int(ufd, RNDCLEARPOOL, nullptr), 0);
	KT_EXPECT_EQ(ioctl_int(ufd, 0x5207, nullptr), -EINVAL);

	// A kernel pointer under the user limit is refused.
	KT_EXPECT_EQ(sys_ioctl(ufd, RNDGETENTCNT, reinterpret_cast<unsigned long>(&v)), -EFAULT);
	KT_EXPECT_EQ(sys_close(ufd), 0);
}

KTEST(random, urandom_refills_keep_a_reserve_and_a_rate)
{
	auto set = [](struct entropy_store *r, int units) { __atomic_store_n(&r->entropy_count, units, __ATOMIC_SEQ_CST); };
	auto units = [](const struct entropy_store *r) { return __atomic_load_n(&r->entropy_count, __ATOMIC_SEQ_CST); };
	const int saved_seed = random_min_urandom_seed;
	KT_ASSERT_EQ(random_read_wakeup_bits, 64);

	// Two wake-ups' worth (16 bytes) stay for readers of random, and no
	// less than one wake-up's worth (8 bytes) moves at a time.
	set(&input_pool, (16 + 7) * 64);
	_xfer_secondary_pool(&nonblocking_pool, 64);
	KT_EXPECT(units(&input_pool) >= (16 + 7) * 64);
	set(&input_pool, (16 + 8) * 64);
	_xfer_secondary_pool(&nonblocking_pool, 64);
	KT_EXPECT(units(&input_pool) < (16 + 8) * 64 - 400);

	// With a reseed interval, a refill waits for it; without, a read that
	// needs one refills.
	u8 buf[16];
	random_min_urandom_seed = 60;
	nonblocking_pool.last_pulled = jiffies;
	set(&nonblocking_pool, 0);
	set(&input_pool, 4096 * 8);
	// (A background push to the output pools may take 8 bytes meanwhile;
	// the refill takes 16.)
	get_random_bytes(buf, sizeof(buf));
	KT_EXPECT(units(&input_pool) > 4096 * 8 - 16 * 64);
	random_min_urandom_seed = 0;
	set(&input_pool, 4096 * 8);
	set(&nonblocking_pool, 0);
	get_random_bytes(buf, sizeof(buf));
	KT_EXPECT(units(&input_pool) <= 4096 * 8 - 16 * 64);
	random_min_urandom_seed = saved_seed;
}

namespace {

// What the probes saw of the test pool (and of get_random_bytes calls of
// the test's own odd size): other pools are fed from interrupts meanwhile.
constexpr int TRACED_NBYTES = 37;
struct traced_random {
	const char *name;
	int credits, credit_bits, credit_count;
	int debits, debit_bits;
	int mixes, mix_bytes;
	int gets;
	unsigned long get_ip;
};

void note_credit(void *data, const char *pool, int bits, int count, int, unsigned long)
{
	auto *t = static_cast<traced_random *>(data);
	if (pool != t->name)
		return;
	t->credits++;
	t->credit_bits = bits;
	t->credit_count = count;
}

void note_debit(void *data, const char *pool, int bits)
{
	auto *t = static_cast<traced_random *>(data);
	if (pool != t->name)
		return;
	t->debits++;
	t->debit_bits = bits;
}

void note_mix(void *data, const char *pool, int bytes, unsigned long)
{
	auto *t = static_cast<traced_random *>(data);
	if (pool != t->name)
		return;
	t->mixes++;
	t->mix_bytes = bytes;
}

void note_get(void *data, int nbytes, unsigned long ip)
{
	auto *t = static_cast<traced_random *>(data);
	if (nbytes != TRACED_NBYTES)
		return;
	t->gets++;
	t->get_ip = ip;
}

} // namespace

// The accounting, mixing and kernel-interface events reach an attached
// probe with the pool's name and the values in bits; crediting nothing
// fires nothing.
KTEST(random, events_report_credits_debits_mixes_and_requests)
{
	TestPool p(true);
	traced_random t = {};
	t.name = p.r.name;
	int credits_of_nothing, count_bits;
	size_t given;
	{
		// Detached, and no call still running on another processor, when
		// the scope ends: t is read, and left, only after that.
		KtestProbe credit(trace_credit_entropy_bits, note_credit, &t);
		KtestProbe debit(trace_debit_entropy, note_debit, &t);
		KtestProbe mix(trace_mix_pool_bytes, note_mix, &t);
		KtestProbe get(trace_get_random_bytes, note_get, &t);
		KT_ASSERT_EQ(credit.result(), 0);
		KT_ASSERT_EQ(debit.result(), 0);
		KT_ASSERT_EQ(mix.result(), 0);
		KT_ASSERT_EQ(get.result(), 0);

		credit_entropy_bits(&p.r, 0);
		credits_of_nothing = t.credits;
		credit_entropy_bits(&p.r, 100);
		count_bits = p.r.entropy_count >> 3;
		given = account(&p.r, 4, 0, 0);
		const u8 in[5] = {1, 2, 3, 4, 5};
		mix_pool_bytes(&p.r, in, sizeof(in));
		u8 buf[TRACED_NBYTES];
		get_random_bytes(buf, sizeof(buf));
	}

	KT_EXPECT_EQ(credits_of_nothing, 0);
	KT_EXPECT_EQ(t.credits, 1);
	KT_EXPECT_EQ(t.credit_bits, 100);
	KT_EXPECT_EQ(t.credit_count, count_bits);
	KT_EXPECT_EQ(given, 4u);
	KT_EXPECT_EQ(t.debits, 1);
	KT_EXPECT_EQ(t.debit_bits, 32);
	KT_EXPECT_EQ(t.mixes, 1);
	KT_EXPECT_EQ(t.mix_bytes, 5);
	KT_EXPECT(t.gets >= 1);
	KT_EXPECT(t.get_ip != 0);
}
