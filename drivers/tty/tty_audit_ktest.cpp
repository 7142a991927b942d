// Terminal input auditing over test terminals: what a process's buffer
// collects and when it is written out (another terminal or mode, a full
// buffer, the end of a read, a request), password lines, pty masters,
// the audit system disabled, and the settings passed on at fork. Each
// case runs in a process of its own, whose exit flushes and frees what
// the case left in its buffer. The audit system is disabled while the
// cases run, so that a push empties the buffer without writing records.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/termbits.h>
#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/tty.h>

#include "tty_audit.h"
#include "tty_audit_rules.h"
#include "tty_fake_ktest.h"
#include "tty_loopback_ktest.h"

namespace {

// The audit system disabled for a case, as it was put back after.
struct AuditDisabledGuard {
	int was = audit_enabled;
	AuditDisabledGuard() { audit_enabled = 0; }
	~AuditDisabledGuard() { audit_enabled = was; }
	AuditDisabledGuard(const AuditDisabledGuard &) = delete;
	AuditDisabledGuard &operator=(const AuditDisabledGuard &) = delete;
};

void set_audit_tty(unsigned int enabled, unsigned int log_passwd)
{
	SpinLockIrqSaveGuard guard(current->sighand->siglock);
	current->signal->audit_tty = enabled;
	current->signal->audit_tty_log_passwd = log_passwd;
}

struct tty_audit_buf *group_buf()
{
	return current->signal->tty_audit_buf;
}

size_t collected()
{
	struct tty_audit_buf *buf = group_buf();
	return buf ? buf->valid : 0;
}

// Two fake terminals on distinct device numbers.
constinit tty_fake::FakeLine line_a, line_b;

struct TwoLines {
	tty_fake::FakeLineScope a{&line_a}, b{&line_b};
	TwoLines()
	{
		line_a.driver.major = 240;
		line_a.driver.minor_start = 16;
		line_a.tty.index = 1;
		line_b.driver.major = 240;
		line_b.driver.minor_start = 16;
		line_b.tty.index = 2;
	}
};

const char bytes[5000] = {};

void run(struct ktest *kt, void (*fn)(struct ktest *, void *))
{
	AuditDisabledGuard disabled;
	ktest_run_in_process(kt, fn, nullptr, true);
}

void collects_reads_of_one_terminal(struct ktest *__kt, void *)
{
	TwoLines lines;
	set_audit_tty(1, 0);
	tty_audit_add_data(&line_a.tty, "ls -l\n", 6, 1);
	tty_audit_add_data(&line_a.tty, "pwd\n", 4, 1);
	KT_ASSERT(group_buf() != nullptr);
	KT_EXPECT_EQ(collected(), 10u);
	KT_EXPECT_EQ(group_buf()->major, 240);
	KT_EXPECT_EQ(group_buf()->minor, 17);
	KT_EXPECT(memcmp(group_buf()->data, "ls -l\npwd\n", 10) == 0);
	// A push for another terminal leaves this one's data; its own
	// terminal's push empties the buffer.
	tty_audit_push(&line_b.tty);
	KT_EXPECT_EQ(collected(), 10u);
	tty_audit_push(&line_a.tty);
	KT_EXPECT_EQ(collected(), 0u);
}
KTEST(tty_audit, collects_reads_of_one_terminal) { run(__kt, collects_reads_of_one_terminal); }

void another_terminal_or_mode_writes_out_first(struct ktest *__kt, void *)
{
	TwoLines lines;
	set_audit_tty(1, 0);
	tty_audit_add_data(&line_a.tty, "abc", 3, 0);
	tty_audit_add_data(&line_b.tty, "de", 2, 0);
	KT_ASSERT(group_buf() != nullptr);
	KT_EXPECT_EQ(collected(), 2u);
	KT_EXPECT_EQ(group_buf()->minor, 18);
	KT_EXPECT(memcmp(group_buf()->data, "de", 2) == 0);
	// The same terminal in canonical mode is another run of input.
	tty_audit_add_data(&line_b.tty, "f\n", 2, 1);
	KT_EXPECT_EQ(collected(), 2u);
	KT_EXPECT_EQ(group_buf()->icanon, 1u);
	KT_EXPECT(memcmp(group_buf()->data, "f\n", 2) == 0);
}
KTEST(tty_audit, another_terminal_or_mode_writes_out_first)
{
	run(__kt, another_terminal_or_mode_writes_out_first);
}

void long_read_is_written_out_when_the_buffer_fills(struct ktest *__kt, void *)
{
	TwoLines lines;
	set_audit_tty(1, 0);
	tty_audit_add_data(&line_a.tty, bytes, sizeof(bytes), 0);
	KT_EXPECT_EQ(collected(), sizeof(bytes) - tty_audit_rules::buf_size);
	tty_audit_add_data(&line_a.tty, bytes, tty_audit_rules::buf_size - 904, 0);
	KT_EXPECT_EQ(collected(), 0u);
}
KTEST(tty_audit, long_read_is_written_out_when_the_buffer_fills)
{
	run(__kt, long_read_is_written_out_when_the_buffer_fills);
}

void password_line_only_when_asked(struct ktest *__kt, void *)
{
	TwoLines lines;
	set_audit_tty(1, 0);
	line_a.tty.termios.c_lflag &= ~ECHO;
	tty_audit_add_data(&line_a.tty, "secret\n", 7, 1);
	KT_EXPECT_EQ(collected(), 0u);
	// Non-canonical reads with echo off are not password lines.
	tty_audit_add_data(&line_a.tty, "k", 1, 0);
	KT_EXPECT_EQ(collected(), 1u);
	set_audit_tty(1, 1);
	tty_audit_add_data(&line_a.tty, "secret\n", 7, 1);
	KT_EXPECT_EQ(collected(), 7u);
}
KTEST(tty_audit, password_line_only_when_asked) { run(__kt, password_line_only_when_asked); }

void pty_master_reads_are_not_collected(struct ktest *__kt, void *)
{
	TwoLines lines;
	set_audit_tty(1, 1);
	line_a.driver.type = TTY_DRIVER_TYPE_PTY;
	line_a.driver.subtype = PTY_TYPE_MASTER;
	tty_audit_add_data(&line_a.tty, "out", 3, 0);
	KT_EXPECT(group_buf() == nullptr);
	// The slave side is an ordinary terminal.
	line_b.driver.type = TTY_DRIVER_TYPE_PTY;
	line_b.driver.subtype = PTY_TYPE_SLAVE;
	tty_audit_add_data(&line_b.tty, "in", 2, 0);
	KT_EXPECT_EQ(collected(), 2u);
}
KTEST(tty_audit, pty_master_reads_are_not_collected) { run(__kt, pty_master_reads_are_not_collected); }

void nothing_while_auditing_is_off_for_the_process(struct ktest *__kt, void *)
{
	TwoLines lines;
	set_audit_tty(0, 1);
	tty_audit_add_data(&line_a.tty, "abc", 3, 0);
	KT_EXPECT(group_buf() == nullptr);
	KT_EXPECT_EQ(tty_audit_push_current(), -EPERM);
	set_audit_tty(1, 0);
	// No buffer yet: nothing to write out.
	KT_EXPECT_EQ(tty_audit_push_current(), 0);
	tty_audit_add_data(&line_a.tty, "abc", 3, 0);
	KT_EXPECT_EQ(collected(), 3u);
	KT_EXPECT_EQ(tty_audit_push_current(), 0);
	KT_EXPECT_EQ(collected(), 0u);
	// Turned off with data held: a push for the terminal leaves it to the
	// exit, which writes it out.
	tty_audit_add_data(&line_a.tty, "abc", 3, 0);
	set_audit_tty(0, 0);
	tty_audit_push(&line_a.tty);
	KT_EXPECT_EQ(collected(), 3u);
	KT_EXPECT_EQ(tty_audit_push_current(), -EPERM);
}
KTEST(tty_audit, nothing_while_auditing_is_off_for_the_process)
{
	run(__kt, nothing_while_auditing_is_off_for_the_process);
}

void child_checks_settings(struct ktest *__kt, void *)
{
	KT_EXPECT_EQ(current->signal->audit_tty, 1u);
	KT_EXPECT_EQ(current->signal->audit_tty_log_passwd, 1u);
	// The parent's buffer stays the parent's.
	KT_EXPECT(group_buf() == nullptr);
}

void fork_copies_the_settings_not_the_buffer(struct ktest *__kt, void *)
{
	TwoLines lines;
	set_audit_tty(1, 1);
	tty_audit_add_data(&line_a.tty, "abc", 3, 0);
	KT_ASSERT(group_buf() != nullptr);
	ktest_run_in_process(__kt, child_checks_settings, nullptr, true);
	KT_EXPECT_EQ(collected(), 3u);
}
KTEST(tty_audit, fork_copies_the_settings_not_the_buffer)
{
	run(__kt, fork_copies_the_settings_not_the_buffer);
}

void exit_detaches_the_buffer(struct ktest *__kt, void *)
{
	TwoLines lines;
	set_audit_tty(1, 0);
	tty_audit_add_data(&line_a.tty, "abc", 3, 0);
	KT_ASSERT(group_buf() != nullptr);
	tty_audit_exit();
	KT_EXPECT(group_buf() == nullptr);
	// A later read makes a new one.
	tty_audit_add_data(&line_a.tty, "d", 1, 0);
	KT_EXPECT_EQ(collected(), 1u);
}
KTEST(tty_audit, exit_detaches_the_buffer) { run(__kt, exit_detaches_the_buffer); }

// The whole read path: a loopback line opened through its node, input
// pushed through the flip buffers, read with read(2).
constexpr unsigned int LINE = 2;

void read_collects_and_writes_out_at_return(struct ktest *__kt, void *)
{
	struct tty_driver *driver = tty_loopback_driver();
	if (!driver)
		KT_SKIP("the loopback tty driver did not register");
	const char path[] = "/ttyaudit2";
	tty_loopback_reset(LINE);
	sys_unlink(path);
	KT_ASSERT_EQ(sys_mknod(path, S_IFCHR | 0600, new_encode_dev(tty_loopback_devt(LINE))), 0);
	const long fd = sys_open(path, O_RDWR | O_NOCTTY, 0);
	sys_unlink(path);
	KT_ASSERT(fd >= 0);
	set_audit_tty(1, 0);
	struct termios t;
	KT_ASSERT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TCGETS, reinterpret_cast<unsigned long>(&t)), 0);
	t.c_lflag = tty_std_termios.c_lflag;
	KT_ASSERT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TCSETS, reinterpret_cast<unsigned long>(&t)), 0);
	tty_loopback_input(LINE, "id\n", 3);
	char got[16];
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), got, sizeof(got)), 3);
	// The read made the buffer for this line and emptied it on return.
	KT_ASSERT(group_buf() != nullptr);
	KT_EXPECT_EQ(group_buf()->major, driver->major);
	KT_EXPECT_EQ(group_buf()->minor, driver->minor_start + static_cast<int>(LINE));
	KT_EXPECT_EQ(group_buf()->icanon, 1u);
	KT_EXPECT_EQ(collected(), 0u);
	sys_close(static_cast<unsigned int>(fd));
}
KTEST(tty_audit, read_collects_and_writes_out_at_return) { run(__kt, read_collects_and_writes_out_at_return); }

} // namespace
