// Tests of the log readers: the /dev/kmsg line format, its writes, seeks
// and polls, the syslog actions, and the dumpers.
#include <varno/aio.h>
#include <varno/capability.h>
#include <varno/console.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kmsg_dump.h>
#include <varno/ktest.h>
#include <varno/ktest_security.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syslog.h>
#include <varno/uaccess.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/uio.h>

#include "internal.h"

// How often the newest 32 KiB of the log hold needle; -1 without memory.
// Shared by the tests that wait for a report in the log.
extern "C" int ktest_log_count(const char *needle)
{
	constexpr int size = 32768;
	char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (!buf)
		return -1;
	long n;
	{
		KernelAddrLimitGuard ds;
		n = do_syslog(SYSLOG_ACTION_READ_ALL, buf, size - 1, SYSLOG_FROM_READER);
	}
	int count = 0;
	if (n > 0) {
		buf[n] = '\0';
		for (const char *p = buf; (p = strstr(p, needle)) != nullptr; p++)
			count++;
	}
	kfree(buf);
	return count;
}

extern "C" unsigned long long ktest_log_seq(void)
{
	RawSpinLockIrqSaveGuard guard(logbuf_lock);
	return log_next_seq;
}

extern "C" int ktest_log_records_since(unsigned long long seq, const char *prefix)
{
	return ktest_log_records_with_dict_since(seq, prefix, nullptr);
}

extern "C" int ktest_log_records_with_dict_since(unsigned long long seq, const char *prefix, const char *dict)
{
	size_t n = strlen(prefix);
	size_t d = dict ? strlen(dict) : 0;
	int count = 0;
	RawSpinLockIrqSaveGuard guard(logbuf_lock);
	// Records older than the first kept one are gone and not counted.
	u32 idx = log_first_idx;
	for (u64 s = log_first_seq; s < log_next_seq; s++, idx = log_next(idx)) {
		if (s < seq)
			continue;
		struct printk_log *msg = log_from_idx(idx);
		if (msg->text_len < n || memcmp(log_text(msg), prefix, n))
			continue;
		// The dictionary's entries stand one after another, each ended
		// by a NUL; dict must be one of them, whole.
		bool in_dict = !dict;
		const char *entry = log_dict(msg);
		const char *end = entry + msg->dict_len;
		while (!in_dict && entry < end) {
			size_t len = strnlen(entry, static_cast<size_t>(end - entry));
			in_dict = len == d && !memcmp(entry, dict, d);
			entry += len + 1;
		}
		if (in_dict)
			count++;
	}
	return count;
}

namespace {

// The needle the counting console looks for, and how often it has seen it.
const char *counted_needle;
int counted_seen;

void count_write(struct console *, const char *s, unsigned n)
{
	const size_t len = strlen(counted_needle);
	for (size_t i = 0; i + len <= n; i++)
		if (!memcmp(s + i, counted_needle, len))
			__atomic_add_fetch(&counted_seen, 1, __ATOMIC_RELAXED);
}

struct console count_console = {
	.name = "ktestcnt",
	.write = count_write,
	.index = -1,
};

} // namespace

// Registered as an extra console, chosen on the command line but not the
// preferred one, so that the consoles already there stay as they are. A
// record reaches every console whole, so a needle within one line is seen
// however long the output and however far the log has wrapped.
extern "C" void ktest_console_count_start(const char *needle)
{
	int saved_selected = selected_console;
	int saved_keep = keep_bootcon;
	char name[] = "ktestcnt";
	counted_needle = needle;
	__atomic_store_n(&counted_seen, 0, __ATOMIC_RELAXED);
	keep_bootcon = 1;
	add_preferred_console(name, 0, nullptr);
	selected_console = saved_selected;
	register_console(&count_console);
	keep_bootcon = saved_keep;
}

extern "C" int ktest_console_count_stop(void)
{
	// Whoever holds the console lock prints what is pending before
	// letting it go: once it is ours, every earlier record is printed.
	{
		ConsoleLockGuard printed;
	}
	const int seen = __atomic_load_n(&counted_seen, __ATOMIC_RELAXED);
	unregister_console(&count_console);
	count_console.index = -1;
	count_console.flags = 0;
	for (auto &c : console_cmdline)
		if (!strcmp(c.name, "ktestcnt"))
			c.name[0] = '\0';
	return seen;
}

namespace {

// An open /dev/kmsg without the VFS: the operations on a bare file.
struct kmsg_reader {
	struct file file;

	explicit kmsg_reader(unsigned int flags)
	{
		memset(&file, 0, sizeof(file));
		file.f_flags = flags;
	}
	int open() { return kmsg_fops.open(nullptr, &file); }
	~kmsg_reader() { kmsg_fops.release(nullptr, &file); }

	ssize_t read(char *buf, size_t count)
	{
		KernelAddrLimitGuard kernel_buffers;
		loff_t pos = 0;
		return kmsg_fops.read(&file, buf, count, &pos);
	}
	loff_t seek(loff_t offset, int whence) { return kmsg_fops.llseek(&file, offset, whence); }
	unsigned int poll() { return kmsg_fops.poll(&file, nullptr); }
};

ssize_t kmsg_write(const char *text)
{
	KernelAddrLimitGuard kernel_buffers;
	struct iovec iov = {const_cast<char *>(text), strlen(text)};
	struct kiocb iocb = {};
	return kmsg_fops.aio_write(&iocb, &iov, 1, 0);
}

// The text after the header's ";" (null when there is none).
const char *after_header(const char *line)
{
	const char *semicolon = strchr(line, ';');
	return semicolon ? semicolon + 1 : nullptr;
}

u64 next_seq()
{
	RawSpinLockIrqGuard guard(logbuf_lock);
	return log_next_seq;
}

} // namespace

KTEST(kmsg, record_line_with_escapes_and_dictionary)
{
	kmsg_reader r(O_RDONLY | O_NONBLOCK);
	KT_ASSERT_EQ(r.open(), 0);
	KT_ASSERT_EQ(r.seek(0, SEEK_END), 0);
	u64 seq = next_seq();
	static const char dict[] = "SUBSYSTEM=kt\0DEVICE=+kt:one";
	printk_emit(0, 6, dict, sizeof(dict) - 1, "kt\tline\\\n");

	char line[256] = {};
	ssize_t n = r.read(line, sizeof(line) - 1);
	KT_ASSERT(n > 0);
	char head[40];
	snprintf(head, sizeof(head), "6,%llu,", static_cast<unsigned long long>(seq));
	KT_EXPECT(strncmp(line, head, strlen(head)) == 0);
	KT_EXPECT(strstr(line, ",-;") != nullptr);
	KT_EXPECT_STREQ(after_header(line), "kt\\x09line\\x5c\n SUBSYSTEM=kt\n DEVICE=+kt:one\n");
	KT_EXPECT_EQ(static_cast<size_t>(n), strlen(line));

	// Nothing more: a non-blocking read says so, poll finds nothing.
	KT_EXPECT_EQ(r.read(line, sizeof(line)), -EAGAIN);
	KT_EXPECT_EQ(r.poll(), 0u);
	printk(KERN_INFO "kt poll\n");
	KT_EXPECT_EQ(r.poll(), POLLIN | POLLRDNORM);
}

KTEST(kmsg, written_prefix_sets_facility_and_level)
{
	struct {
		const char *written;
		unsigned int prefix; // facility * 8 + level in the header
		const char *text;
	} cases[] = {
		{"<14>hello\n", 14, "hello\n"},
		{"<3>oops\n", 11, "oops\n"},
		{"plain\n", static_cast<unsigned int>(8 + default_message_loglevel), "plain\n"},
		{"<x>odd\n", static_cast<unsigned int>(8 + default_message_loglevel), "<x>odd\n"},
		{"<5\n", static_cast<unsigned int>(8 + default_message_loglevel), "<5\n"},
	};
	kmsg_reader r(O_RDONLY | O_NONBLOCK);
	KT_ASSERT_EQ(r.open(), 0);
	for (auto &c : cases) {
		KT_ASSERT_EQ(r.seek(0, SEEK_END), 0);
		KT_EXPECT_EQ(kmsg_write(c.written), static_cast<ssize_t>(strlen(c.written)));
		char line[128] = {};
		KT_ASSERT(r.read(line, sizeof(line) - 1) > 0);
		char head[16];
		snprintf(head, sizeof(head), "%u,", c.prefix);
		KT_EXPECT(strncmp(line, head, strlen(head)) == 0);
		KT_EXPECT_STREQ(after_header(line), c.text);
	}
}

KTEST(kmsg, limits_and_errors)
{
	// A message longer than a log line is refused whole.
	char *big = static_cast<char *>(kmalloc(LOG_LINE_MAX + 2, GFP_KERNEL));
	KT_ASSERT(big);
	memset(big, 'a', LOG_LINE_MAX + 1);
	big[LOG_LINE_MAX + 1] = '\0';
	KT_EXPECT_EQ(kmsg_write(big), -EINVAL);
	big[LOG_LINE_MAX] = '\0';
	KT_EXPECT_EQ(kmsg_write(big), static_cast<ssize_t>(LOG_LINE_MAX));
	kfree(big);

	kmsg_reader r(O_RDONLY | O_NONBLOCK);
	KT_ASSERT_EQ(r.open(), 0);
	KT_EXPECT_EQ(r.seek(1, SEEK_SET), -ESPIPE);
	KT_EXPECT_EQ(r.seek(0, SEEK_CUR), -EINVAL);
	KT_ASSERT_EQ(r.seek(0, SEEK_END), 0);
	printk(KERN_INFO "kt first record\n");
	printk(KERN_INFO "kt second\n");
	// Too small a buffer: -EINVAL, and that record is skipped.
	char line[64] = {};
	KT_EXPECT_EQ(r.read(line, 8), -EINVAL);
	KT_ASSERT(r.read(line, sizeof(line) - 1) > 0);
	KT_EXPECT_STREQ(after_header(line), "kt second\n");

	// A write-only open has no reader state.
	kmsg_reader w(O_WRONLY);
	KT_ASSERT_EQ(w.open(), 0);
	KT_EXPECT(w.file.private_data == nullptr);
	KT_EXPECT_EQ(w.read(line, sizeof(line)), -EBADF);
	KT_EXPECT_EQ(w.seek(0, SEEK_SET), -EBADF);
	KT_EXPECT_EQ(w.poll(), POLLERR | POLLNVAL);
}

namespace {

long syslog_kernel(int type, char *buf, int len)
{
	KernelAddrLimitGuard kernel_buffers;
	return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}

} // namespace

KTEST(syslog, console_level_actions)
{
	int saved = console_loglevel;
	int saved_min = minimum_console_loglevel;
	minimum_console_loglevel = 1;
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9), -EINVAL);
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1), 0);
	KT_EXPECT_EQ(console_loglevel, 1);
	minimum_console_loglevel = 3;
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2), 0);
	KT_EXPECT_EQ(console_loglevel, 3);

	// Off twice, then on: the level before the first off comes back.
	console_loglevel = 7;
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0), 0);
	KT_EXPECT_EQ(console_loglevel, 3);
	console_loglevel = 5;
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0), 0);
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0), 0);
	KT_EXPECT_EQ(console_loglevel, 7);

	KT_EXPECT_EQ(syslog_kernel(11, nullptr, 0), -EINVAL);
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), static_cast<long>(log_buf_len));
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_READ_ALL, nullptr, 10), -EINVAL);
	char buf[4];
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_READ_ALL, buf, -1), -EINVAL);
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_READ_ALL, buf, 0), 0);
	// A range past the address limit.
	KT_EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, reinterpret_cast<char *>(~0ul - 8), 64, false), -EFAULT);
	minimum_console_loglevel = saved_min;
	console_loglevel = saved;
}

KTEST(syslog, clear_then_read_all_and_kmsg_data_seek)
{
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	KT_ASSERT(buf);
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_CLEAR, nullptr, 0), 0);
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_READ_ALL, buf, 4096), 0);

	printk(KERN_INFO "kt after clear\n");
	long n = syslog_kernel(SYSLOG_ACTION_READ_ALL, buf, 4095);
	KT_ASSERT(n > 0);
	buf[n] = '\0';
	KT_EXPECT(strncmp(buf, "<6>", 3) == 0);
	KT_EXPECT(n >= 15 && strcmp(buf + n - 15, "kt after clear\n") == 0);

	// /dev/kmsg's data seek starts at the clear point too.
	kmsg_reader r(O_RDONLY | O_NONBLOCK);
	KT_ASSERT_EQ(r.open(), 0);
	KT_ASSERT_EQ(r.seek(0, SEEK_DATA), 0);
	char line[128] = {};
	KT_ASSERT(r.read(line, sizeof(line) - 1) > 0);
	KT_EXPECT_STREQ(after_header(line), "kt after clear\n");

	// Read and clear: the records once more, then nothing.
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_READ_CLEAR, buf, 4095), n);
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_READ_ALL, buf, 4095), 0);
	kfree(buf);
}

KTEST(syslog, read_hands_out_a_long_line_in_parts)
{
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	KT_ASSERT(buf);
	// Catch up with everything logged so far.
	for (int i = 0; i < 1000 && syslog_kernel(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0) > 0; i++)
		syslog_kernel(SYSLOG_ACTION_READ, buf, 4096);
	KT_ASSERT_EQ(syslog_kernel(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), 0);

	printk(KERN_INFO "kt a line of some thirty bytes\n");
	long pending = syslog_kernel(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0);
	KT_ASSERT(pending > 30);
	long got = 0;
	int reads = 0;
	while (got < pending && reads < 100) {
		long n = syslog_kernel(SYSLOG_ACTION_READ, buf + got, 10);
		KT_ASSERT(n > 0);
		KT_EXPECT(n == 10 || got + n == pending);
		got += n;
		reads++;
		KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), pending - got);
	}
	KT_EXPECT_EQ(got, pending);
	KT_EXPECT_EQ(reads, static_cast<int>((pending + 9) / 10));
	buf[got] = '\0';
	KT_EXPECT(strncmp(buf, "<6>", 3) == 0);
	KT_EXPECT(strcmp(buf + got - 31, "kt a line of some thirty bytes\n") == 0);
	kfree(buf);
}

KTEST(kmsg, restricted_reading_needs_the_syslog_privilege)
{
	struct cred *c = prepare_creds();
	KT_ASSERT(c);
	cap_lower(c->cap_effective, CAP_SYSLOG);
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	const struct cred *old = override_creds(c);
	int saved = dmesg_restrict;

	dmesg_restrict = 0;
	long open_size = syslog_kernel(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
	long open_unread = syslog_kernel(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0);
	int open_reader;
	{
		kmsg_reader r(O_RDONLY);
		open_reader = r.open();
	}
	dmesg_restrict = 1;
	long restricted_size = syslog_kernel(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
	int restricted_reader, writer;
	{
		kmsg_reader r(O_RDONLY);
		restricted_reader = r.open();
		kmsg_reader w(O_WRONLY);
		writer = w.open();
	}
	dmesg_restrict = saved;
	revert_creds(old);
	put_cred(c);

	KT_EXPECT_EQ(open_size, static_cast<long>(log_buf_len));
	KT_EXPECT_EQ(open_unread, -EPERM);
	KT_EXPECT_EQ(open_reader, 0);
	KT_EXPECT_EQ(restricted_size, -EPERM);
	KT_EXPECT_EQ(restricted_reader, -EPERM);
	KT_EXPECT_EQ(writer, 0);
}

// The log file's unread count is bytes of buffer: still a positive count
// when the writer has wrapped to the start behind the reader's position.
KTEST(syslog, file_unread_count_stays_positive_after_the_writer_wrapped)
{
	int saved_level = console_loglevel;
	console_loglevel = minimum_console_loglevel; // stored, not printed
	static char filler[901];
	memset(filler, 'u', sizeof(filler) - 1);
	// More than a whole buffer, so that the syslog position is overwritten
	// and restarts at the oldest record, then on until the newest record
	// lies before it in the buffer.
	const unsigned long limit = 4 * log_buf_len / 900 + 1000;
	unsigned long written = 0;
	bool wrapped = false;
	for (unsigned long i = 0; i < limit && !wrapped; i++) {
		printk(KERN_DEBUG "kt unread %s\n", filler);
		written += 900;
		RawSpinLockIrqGuard guard(logbuf_lock);
		wrapped = written > log_buf_len && log_next_idx < log_first_idx;
	}
	console_loglevel = saved_level;
	KT_ASSERT(wrapped);

	long unread = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC);
	KT_EXPECT(unread > 0);
	KT_EXPECT(unread <= static_cast<long>(log_buf_len));
}

namespace {

int refuse_syslog(int)
{
	return -EACCES;
}

} // namespace

// Holding CAP_SYSLOG, or reading through the log file, never skips the
// security module's verdict.
KTEST(syslog, security_module_is_asked_even_for_privileged_callers)
{
	KT_ASSERT(capable(CAP_SYSLOG));
	static struct security_operations ops = {.name = "ktestslog"};
	ops.syslog = refuse_syslog;
	int saved = dmesg_restrict;
	long unread, from_file, size_buffer;
	int reader;
	{
		registered_module module(&ops);
		KT_ASSERT_EQ(module.error(), 0);
		dmesg_restrict = 1;
		unread = syslog_kernel(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0);
		from_file = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC);
		{
			kmsg_reader r(O_RDONLY);
			reader = r.open();
		}
		dmesg_restrict = 0;
		size_buffer = syslog_kernel(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0);
	}
	dmesg_restrict = saved;

	KT_EXPECT_EQ(unread, -EACCES);
	KT_EXPECT_EQ(from_file, -EACCES);
	KT_EXPECT_EQ(reader, -EACCES);
	KT_EXPECT_EQ(size_buffer, -EACCES);
	// With the default hooks back the same calls pass.
	KT_EXPECT_EQ(syslog_kernel(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), static_cast<long>(log_buf_len));
}

namespace {

struct test_dumper {
	struct kmsg_dumper dumper;
	int calls;
	enum kmsg_dump_reason reason;
	int chunks;	    // get_buffer results until the end
	bool newest_last;   // the first chunk holds the newest of the test's records
	bool lines_in_order; // get_line gave the test's three records oldest first
};

void test_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	auto *t = container_of(dumper, struct test_dumper, dumper);
	t->calls++;
	t->reason = reason;

	char buf[200];
	size_t len;
	t->chunks = 0;
	t->newest_last = false;
	while (t->chunks < 10000 && kmsg_dump_get_buffer(dumper, false, buf, sizeof(buf) - 1, &len)) {
		buf[len] = '\0';
		if (t->chunks == 0)
			t->newest_last = strstr(buf, "kt dump me\n") != nullptr;
		t->chunks++;
	}
	kmsg_dump_rewind(dumper);
	// Another processor may log between the test's records and the dump:
	// the three are looked for in their order among whatever else is there.
	static const char *const ours[] = {"kt dump filler one", "kt dump filler two", "kt dump me"};
	size_t lines = 0, found = 0;
	while (lines < 100000 && kmsg_dump_get_line(dumper, false, buf, sizeof(buf), &len)) {
		buf[len] = '\0';
		if (found < 3 && strstr(buf, ours[found]))
			found++;
		lines++;
	}
	t->lines_in_order = found == 3;
}

} // namespace

KTEST(kmsg_dump, registration_reasons_and_reading)
{
	struct test_dumper t = {};
	KT_EXPECT_EQ(kmsg_dump_register(&t.dumper), -EINVAL);
	t.dumper.dump = test_dump;
	t.dumper.max_reason = KMSG_DUMP_PANIC;
	KT_ASSERT_EQ(kmsg_dump_register(&t.dumper), 0);
	KT_EXPECT_EQ(kmsg_dump_register(&t.dumper), -EBUSY);

	// Skipped: an oops is past its highest reason; a halt is not dumped at
	// all unless always_kmsg_dump is set.
	kmsg_dump(KMSG_DUMP_OOPS);
	kmsg_dump(KMSG_DUMP_HALT);
	KT_EXPECT_EQ(t.calls, 0);

	t.dumper.max_reason = KMSG_DUMP_UNDEF;
	printk(KERN_INFO "kt dump filler one\n");
	printk(KERN_INFO "kt dump filler two\n");
	printk(KERN_INFO "kt dump me\n");
	kmsg_dump(KMSG_DUMP_OOPS);
	KT_EXPECT_EQ(t.calls, 1);
	KT_EXPECT_EQ(t.reason, KMSG_DUMP_OOPS);
	KT_EXPECT(t.newest_last);
	KT_EXPECT(t.chunks >= 1 && t.chunks < 10000);
	KT_EXPECT(t.lines_in_order);
	KT_EXPECT(!t.dumper.active);

	bool saved = always_kmsg_dump;
	always_kmsg_dump = true;
	kmsg_dump(KMSG_DUMP_HALT);
	always_kmsg_dump = saved;
	KT_EXPECT_EQ(t.calls, 2);

	// Outside a dump nothing is handed out.
	char buf[64];
	size_t len = 1;
	KT_EXPECT(!kmsg_dump_get_line(&t.dumper, false, buf, sizeof(buf), &len));
	KT_EXPECT_EQ(len, 0u);

	KT_EXPECT_EQ(kmsg_dump_unregister(&t.dumper), 0);
	KT_EXPECT_EQ(kmsg_dump_unregister(&t.dumper), -EINVAL);
	kmsg_dump(KMSG_DUMP_PANIC);
	KT_EXPECT_EQ(t.calls, 2);
}
