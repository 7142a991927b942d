// Line disciplines on a line of the test driver: the registry, switching
// (to the same discipline, to one whose open fails, against a reader that
// does not leave), hangup with and without the reset flag, and release.
#include <initializer_list>

#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/tty_ldisc.h>

#include <varno/uaccess.h>

#include "../../kernel/sched/sync_ktest.h"
#include "tty_fake_ktest.h"
#include "tty_internal.h"

using namespace tty_fake;

namespace {

// Discipline numbers no other part of the system uses.
constexpr int TEST_DISC = 27;
constexpr int FAILING_DISC = 26;
constexpr int UNREGISTERED_DISC = 25;

struct DiscCounts {
	int opens;
	int closes;
	int hangups;
	int flushes;
};

constinit DiscCounts test_counts;
constinit DiscCounts failing_counts;

int test_open(struct tty_struct *)
{
	test_counts.opens++;
	return 0;
}

void test_close(struct tty_struct *)
{
	test_counts.closes++;
}

int test_hangup(struct tty_struct *)
{
	test_counts.hangups++;
	return 0;
}

void test_flush(struct tty_struct *)
{
	test_counts.flushes++;
}

int failing_open(struct tty_struct *)
{
	failing_counts.opens++;
	return -ENXIO;
}

void failing_close(struct tty_struct *)
{
	failing_counts.closes++;
}

constinit struct tty_ldisc_ops test_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "ktest",
	.open = test_open,
	.close = test_close,
	.flush_buffer = test_flush,
	.hangup = test_hangup,
};

constinit struct tty_ldisc_ops failing_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "ktest-failing",
	.open = failing_open,
	.close = failing_close,
};

// A line with N_TTY opened on it, as a first open leaves it.
void line_with_n_tty(struct ktest *__kt, FakeLine *f, unsigned long driver_flags = 0)
{
	fake_line_init(f, driver_flags);
	KT_ASSERT(tty_ldisc_init(&f->tty) == 0);
	KT_ASSERT(tty_ldisc_setup(&f->tty, nullptr) == 0);
	KT_EXPECT(test_bit(TTY_LDISC_OPEN, &f->tty.flags));
}

void release_line(FakeLine *f)
{
	tty_ldisc_release(&f->tty, nullptr);
	fake_line_fini(f);
}

int current_disc(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return -1;
	int num = ld->ops->num;
	tty_ldisc_deref(ld);
	return num;
}

} // namespace

KTEST(tty_ldisc, registry_range_and_use)
{
	KT_EXPECT_EQ(tty_register_ldisc(NR_LDISCS, &test_ldisc), -EINVAL);
	KT_EXPECT_EQ(tty_register_ldisc(-1, &test_ldisc), -EINVAL);
	KT_EXPECT_EQ(tty_unregister_ldisc(NR_LDISCS), -EINVAL);

	KT_ASSERT(tty_register_ldisc(TEST_DISC, &test_ldisc) == 0);
	KT_EXPECT_EQ(test_ldisc.num, TEST_DISC);
	KT_EXPECT_EQ(test_ldisc.refcount, 0);

	static FakeLine f;
	line_with_n_tty(__kt, &f);
	KT_EXPECT_EQ(tty_set_ldisc(&f.tty, TEST_DISC), 0);
	KT_EXPECT_EQ(test_ldisc.refcount, 1);
	// In use: it cannot go.
	KT_EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), -EBUSY);
	release_line(&f);
	KT_EXPECT_EQ(test_ldisc.refcount, 0);
	KT_EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), 0);
}

KTEST(tty_ldisc, swapping_a_table_keeps_both_use_counts)
{
	KT_EXPECT(IS_ERR(tty_ldisc_swap_ops(NR_LDISCS, &failing_ldisc)));
	KT_EXPECT(IS_ERR(tty_ldisc_swap_ops(-1, &failing_ldisc)));

	KT_ASSERT(tty_register_ldisc(TEST_DISC, &test_ldisc) == 0);
	static FakeLine f;
	line_with_n_tty(__kt, &f);
	KT_ASSERT_EQ(tty_set_ldisc(&f.tty, TEST_DISC), 0);
	KT_EXPECT_EQ(test_ldisc.refcount, 1);
	const int failing_uses = failing_ldisc.refcount;

	// The object made from the old table gives it back while the other
	// one stands in the slot; putting the old one back loses nothing.
	KT_EXPECT(tty_ldisc_swap_ops(TEST_DISC, &failing_ldisc) == &test_ldisc);
	KT_EXPECT_EQ(failing_ldisc.num, TEST_DISC);
	KT_EXPECT_EQ(test_ldisc.refcount, 1);
	release_line(&f);
	KT_EXPECT_EQ(test_ldisc.refcount, 0);
	KT_EXPECT(tty_ldisc_swap_ops(TEST_DISC, &test_ldisc) == &failing_ldisc);
	KT_EXPECT_EQ(test_ldisc.num, TEST_DISC);
	KT_EXPECT_EQ(test_ldisc.refcount, 0);
	KT_EXPECT_EQ(failing_ldisc.refcount, failing_uses);
	KT_EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), 0);
}

KTEST(tty_ldisc, switching)
{
	KT_ASSERT(tty_register_ldisc(TEST_DISC, &test_ldisc) == 0);
	KT_ASSERT(tty_register_ldisc(FAILING_DISC, &failing_ldisc) == 0);
	test_counts = {};
	failing_counts = {};

	static FakeLine f;
	line_with_n_tty(__kt, &f);
	struct tty_struct *tty = &f.tty;

	KT_EXPECT_EQ(tty_set_ldisc(tty, TEST_DISC), 0);
	KT_EXPECT_EQ(current_disc(tty), TEST_DISC);
	KT_EXPECT_EQ(tty->termios.c_line, TEST_DISC);
	KT_EXPECT_EQ(test_counts.opens, 1);
	KT_EXPECT_EQ(f.set_ldisc_calls, 1);

	// The discipline already installed is not closed and opened again.
	KT_EXPECT_EQ(tty_set_ldisc(tty, TEST_DISC), 0);
	KT_EXPECT_EQ(test_counts.opens, 1);
	KT_EXPECT_EQ(test_counts.closes, 0);
	KT_EXPECT_EQ(f.set_ldisc_calls, 1);

	// A discipline whose open fails: the old one is back, open, and the
	// call returns the open's error.
	KT_EXPECT_EQ(tty_set_ldisc(tty, FAILING_DISC), -ENXIO);
	KT_EXPECT_EQ(failing_counts.opens, 1);
	KT_EXPECT_EQ(failing_counts.closes, 0);
	KT_EXPECT_EQ(current_disc(tty), TEST_DISC);
	KT_EXPECT_EQ(tty->termios.c_line, TEST_DISC);
	KT_EXPECT(test_bit(TTY_LDISC_OPEN, &tty->flags));
	KT_EXPECT_EQ(test_counts.closes, 1);
	KT_EXPECT_EQ(test_counts.opens, 2);
	KT_EXPECT_EQ(failing_ldisc.refcount, 0);
	KT_EXPECT_EQ(f.set_ldisc_calls, 1);

	// Unknown numbers and numbers out of range change nothing.
	KT_EXPECT_EQ(tty_set_ldisc(tty, UNREGISTERED_DISC), -EINVAL);
	KT_EXPECT_EQ(tty_set_ldisc(tty, NR_LDISCS), -EINVAL);
	KT_EXPECT_EQ(current_disc(tty), TEST_DISC);

	KT_EXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
	KT_EXPECT_EQ(current_disc(tty), N_TTY);
	KT_EXPECT_EQ(test_counts.closes, 2);
	KT_EXPECT_EQ(f.set_ldisc_calls, 2);
	KT_EXPECT_EQ(test_ldisc.refcount, 0);

	release_line(&f);
	KT_EXPECT(tty->ldisc == nullptr);
	KT_EXPECT(test_bit(TTY_LDISC_HALTED, &tty->flags));
	KT_EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), 0);
	KT_EXPECT_EQ(tty_unregister_ldisc(FAILING_DISC), 0);
}

// A reader that keeps its reference for more than five seconds makes a
// switch fail with -EBUSY, changing nothing. Run by name only: it waits
// the five seconds out.
KTEST_MANUAL(tty_ldisc, switch_gives_up_on_a_reader_that_stays)
{
	KT_ASSERT(tty_register_ldisc(TEST_DISC, &test_ldisc) == 0);
	test_counts = {};
	static FakeLine f;
	line_with_n_tty(__kt, &f);
	struct tty_struct *tty = &f.tty;

	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	KT_ASSERT(ld != nullptr);
	KT_EXPECT_EQ(tty_set_ldisc(tty, TEST_DISC), -EBUSY);
	KT_EXPECT_EQ(test_counts.opens, 0);
	KT_EXPECT(tty->ldisc == ld);
	KT_EXPECT(!test_bit(TTY_LDISC_HALTED, &tty->flags));
	KT_EXPECT_EQ(test_ldisc.refcount, 0);
	tty_ldisc_deref(ld);

	KT_EXPECT_EQ(tty_set_ldisc(tty, TEST_DISC), 0);
	release_line(&f);
	KT_EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), 0);
}

// After a hangup the line keeps its discipline, re-created; a driver that
// resets its settings on hangup gets N_TTY and its initial settings back.
KTEST(tty_ldisc, hangup_recreates_or_resets)
{
	KT_ASSERT(tty_register_ldisc(TEST_DISC, &test_ldisc) == 0);
	for (bool reset : {false, true}) {
		test_counts = {};
		static FakeLine f;
		line_with_n_tty(__kt, &f, reset ? TTY_DRIVER_RESET_TERMIOS : 0);
		struct tty_struct *tty = &f.tty;
		KT_ASSERT(tty_set_ldisc(tty, TEST_DISC) == 0);
		tty->termios.c_lflag = 0;
		tty->termios.c_cflag = B9600 | CS8 | CREAD;

		tty_lock(tty);
		tty_ldisc_hangup(tty);
		tty_unlock(tty);

		KT_EXPECT_EQ(test_counts.hangups, 1);
		KT_EXPECT_EQ(test_counts.flushes, 1);
		KT_EXPECT_EQ(f.flushes, 1);
		KT_EXPECT_EQ(test_counts.closes, 1);
		KT_EXPECT(test_bit(TTY_LDISC_OPEN, &tty->flags));
		KT_EXPECT(!test_bit(TTY_LDISC_HALTED, &tty->flags));
		if (reset) {
			KT_EXPECT_EQ(current_disc(tty), N_TTY);
			KT_EXPECT_EQ(test_counts.opens, 1);
			KT_EXPECT_EQ(tty->termios.c_lflag, tty_std_termios.c_lflag);
			KT_EXPECT_EQ(tty->termios.c_cflag, tty_std_termios.c_cflag);
			KT_EXPECT_EQ(tty->termios.c_ospeed, 38400u);
			KT_EXPECT_EQ(tty->termios.c_line, N_TTY);
		} else {
			KT_EXPECT_EQ(current_disc(tty), TEST_DISC);
			KT_EXPECT_EQ(test_counts.opens, 2);
			KT_EXPECT_EQ(tty->termios.c_lflag, 0u);
		}
		release_line(&f);
		KT_EXPECT_EQ(test_ldisc.refcount, 0);
	}
	KT_EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), 0);
}

KTEST(tty_ldisc, flush_and_references)
{
	KT_ASSERT(tty_register_ldisc(TEST_DISC, &test_ldisc) == 0);
	test_counts = {};
	static FakeLine f;
	line_with_n_tty(__kt, &f);
	struct tty_struct *tty = &f.tty;
	KT_ASSERT(tty_set_ldisc(tty, TEST_DISC) == 0);

	tty_ldisc_flush(tty);
	KT_EXPECT_EQ(test_counts.flushes, 1);

	// References nest; a waiting reference works while no change is on.
	// The line's buffer work takes a reference of its own while it runs,
	// which on another processor may be just now: the count is judged
	// from a moment nobody else holds one.
	KT_EXPECT(sync_ktest::yield_until([tty] { return atomic_long_read(&tty->ldisc_sem.count) == 0; }));
	struct tty_ldisc *a = tty_ldisc_ref(tty);
	struct tty_ldisc *b = tty_ldisc_ref_wait(tty);
	KT_EXPECT(a && a == b);
	KT_EXPECT_EQ(atomic_long_read(&tty->ldisc_sem.count), 2L);
	tty_ldisc_deref(b);
	tty_ldisc_deref(a);

	release_line(&f);
	// Released: no discipline to refer to.
	KT_EXPECT(tty_ldisc_ref(tty) == nullptr);
	KT_EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), 0);
}

KTEST(tty_ldisc, tty_lock_pairs_and_bad_ttys)
{
	static FakeLine a, b;
	fake_line_init(&a);
	fake_line_init(&b);
	int refs_a = atomic_read(&a.tty.kref.refcount);

	tty_lock_pair(&a.tty, &b.tty);
	KT_EXPECT(mutex_is_locked(&a.tty.legacy_mutex) && mutex_is_locked(&b.tty.legacy_mutex));
	// The lock holds a reference.
	KT_EXPECT_EQ(atomic_read(&a.tty.kref.refcount), refs_a + 1);
	tty_unlock_pair(&a.tty, &b.tty);
	KT_EXPECT(!mutex_is_locked(&a.tty.legacy_mutex) && !mutex_is_locked(&b.tty.legacy_mutex));

	// The same tty twice, or none as the second, locks once.
	tty_lock_pair(&a.tty, &a.tty);
	tty_unlock_pair(&a.tty, &a.tty);
	tty_lock_pair(&b.tty, nullptr);
	tty_unlock_pair(&b.tty, nullptr);
	KT_EXPECT(!mutex_is_locked(&a.tty.legacy_mutex) && !mutex_is_locked(&b.tty.legacy_mutex));
	KT_EXPECT_EQ(atomic_read(&a.tty.kref.refcount), refs_a);

	// A tty with a bad magic is refused with a warning, not locked.
	b.tty.magic = 0x1234;
	tty_lock(&b.tty);
	KT_EXPECT(!mutex_is_locked(&b.tty.legacy_mutex));
	tty_unlock(&b.tty);
	b.tty.magic = TTY_MAGIC;
	fake_line_fini(&a);
	fake_line_fini(&b);
}

// The registry listing: one line per registered discipline, name padded
// to ten columns, then the number.
KTEST(tty_ldisc, registry_listing)
{
	KT_ASSERT(tty_register_ldisc(TEST_DISC, &test_ldisc) == 0);
	static struct tty_ldisc_ops unnamed = {.magic = TTY_LDISC_MAGIC};
	KT_ASSERT(tty_register_ldisc(FAILING_DISC, &unnamed) == 0);

	auto *file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	KT_ASSERT(file);
	KT_ASSERT(tty_ldiscs_proc_fops.open(nullptr, file) == 0);
	static char text[1024];
	memset(text, 0, sizeof(text));
	loff_t pos = 0;
	ssize_t n;
	{
		KernelAddrLimitGuard limit;
		n = tty_ldiscs_proc_fops.read(file, text, sizeof(text) - 1, &pos);
	}
	tty_ldiscs_proc_fops.release(nullptr, file);
	kfree(file);

	KT_EXPECT(n > 0);
	KT_EXPECT(strncmp(text, "n_tty       0\n", 14) == 0);
	KT_EXPECT(strstr(text, "???        26\nktest      27\n") != nullptr);
	KT_EXPECT(strstr(text, " 25\n") == nullptr);

	KT_EXPECT_EQ(tty_unregister_ldisc(TEST_DISC), 0);
	KT_EXPECT_EQ(tty_unregister_ldisc(FAILING_DISC), 0);
}
