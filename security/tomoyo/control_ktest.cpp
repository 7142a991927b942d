// TOMOYO's policy-file machinery and supervisor: line assembly across
// writes, write-buffer growth, resumable reads one byte at a time, the NUL
// after each audit or query record, dropped output, the namespace prefix,
// domain selection, and a request that waits for a manager's answer.
#include "common.h"

#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/poll.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// What the recording writer last saw.
struct recorded_line {
	char text[16400];
	bool is_delete;
	const struct tomoyo_policy_namespace *ns;
	int calls;
};
struct recorded_line *recorded;

int record_line(struct tomoyo_io_buffer *head)
{
	strlcpy(recorded->text, head->write_buf, sizeof(recorded->text));
	recorded->is_delete = head->w.is_delete;
	recorded->ns = head->w.ns;
	recorded->calls++;
	return 0;
}

// A reader that prints its output in three calls and then ends.
void print_in_steps(struct tomoyo_io_buffer *head)
{
	switch (head->r.step++) {
	case 0:
		tomoyo_io_printf(head, "abc\n");
		break;
	case 1:
		tomoyo_set_string(head, "defgh");
		tomoyo_set_lf(head);
		break;
	default:
		head->r.eof = true;
		break;
	}
}

unsigned int never_ready(struct file *, struct poll_table_struct *)
{
	return 0;
}

// An open-file state built by hand around one writer or reader: the
// tests drive the machinery without a file and without the collector.
struct TestHead {
	struct tomoyo_io_buffer head = {};
	TestHead(enum tomoyo_securityfs_interface_index type, size_t readbuf_size)
	{
		mutex_init(&head.io_sem);
		head.type = type;
		head.writebuf_size = 8192;
		head.write_buf = static_cast<char *>(kzalloc(head.writebuf_size, GFP_KERNEL));
		head.readbuf_size = readbuf_size;
		if (readbuf_size)
			head.read_buf = static_cast<char *>(kzalloc(readbuf_size, GFP_KERNEL));
	}
	~TestHead()
	{
		kfree(head.write_buf);
		kfree(head.read_buf);
	}
	bool ok() const { return head.write_buf && (!head.readbuf_size || head.read_buf); }
	ssize_t write(const char *text) { return write(text, strlen(text)); }
	ssize_t write(const char *text, size_t len)
	{
		KernelAddrLimitGuard kernel;
		return tomoyo_write_control(&head, text, len);
	}
	ssize_t read(char *buf, int len)
	{
		KernelAddrLimitGuard kernel;
		return tomoyo_read_control(&head, buf, len);
	}
};

struct RecordedGuard {
	RecordedGuard() { recorded = static_cast<struct recorded_line *>(kzalloc(sizeof(*recorded), GFP_KERNEL)); }
	~RecordedGuard()
	{
		kfree(recorded);
		recorded = nullptr;
	}
};

bool namespaces_ready()
{
	return tomoyo_namespace_list.next != nullptr && !list_empty(&tomoyo_namespace_list);
}

} // namespace

KTEST(tomoyo_io, line_without_newline_waits_for_the_next_write)
{
	RecordedGuard rec;
	KT_ASSERT(recorded);
	TestHead t(TOMOYO_PROCESS_STATUS, 0);
	KT_ASSERT(t.ok());
	t.head.write = record_line;
	KT_EXPECT_EQ(t.write("file read /a"), 12);
	KT_EXPECT_EQ(recorded->calls, 0);
	KT_EXPECT_EQ(t.write("\n"), 1);
	KT_ASSERT_EQ(recorded->calls, 1);
	KT_EXPECT_STREQ(recorded->text, "file read /a");
	KT_EXPECT(!recorded->is_delete);
}

KTEST(tomoyo_io, lines_are_normalised_and_delete_is_stripped)
{
	RecordedGuard rec;
	KT_ASSERT(recorded);
	TestHead t(TOMOYO_PROCESS_STATUS, 0);
	KT_ASSERT(t.ok());
	t.head.write = record_line;
	KT_EXPECT_EQ(t.write("  delete   x \t  y  \nplain\n"), 26);
	KT_EXPECT_EQ(recorded->calls, 2);
	KT_EXPECT_STREQ(recorded->text, "plain");
	KT_EXPECT(!recorded->is_delete);
	KT_EXPECT_EQ(t.write("delete x y\n"), 11);
	KT_EXPECT_STREQ(recorded->text, "x y");
	KT_EXPECT(recorded->is_delete);
}

KTEST(tomoyo_io, a_long_line_grows_the_write_buffer)
{
	RecordedGuard rec;
	KT_ASSERT(recorded);
	TestHead t(TOMOYO_PROCESS_STATUS, 0);
	KT_ASSERT(t.ok());
	t.head.write = record_line;
	auto *line = static_cast<char *>(kmalloc(9001, GFP_KERNEL));
	KT_ASSERT(line);
	memset(line, 'a', 9000);
	line[9000] = '\n';
	const ssize_t written = t.write(line, 9001);
	kfree(line);
	KT_EXPECT_EQ(written, 9001);
	KT_EXPECT_EQ(t.head.writebuf_size, 16384u);
	KT_ASSERT_EQ(recorded->calls, 1);
	KT_EXPECT_EQ(strlen(recorded->text), 9000u);
}

KTEST(tomoyo_io, reset_clears_the_selection_and_the_cursor)
{
	RecordedGuard rec;
	KT_ASSERT(recorded);
	TestHead t(TOMOYO_PROCESS_STATUS, 0);
	KT_ASSERT(t.ok());
	t.head.write = record_line;
	t.head.w.domain = &tomoyo_kernel_domain;
	t.head.r.step = 5;
	t.head.r.eof = true;
	KT_EXPECT_EQ(t.write("reset\n"), 6);
	KT_EXPECT_EQ(recorded->calls, 0);
	KT_EXPECT(t.head.w.domain == nullptr);
	KT_EXPECT(t.head.w.ns == &tomoyo_kernel_namespace);
	KT_EXPECT_EQ(t.head.r.step, 0u);
	KT_EXPECT(!t.head.r.eof);
}

KTEST(tomoyo_io, files_without_a_handler_refuse)
{
	TestHead t(TOMOYO_VERSION, 0);
	KT_ASSERT(t.ok());
	char buf[4];
	KT_EXPECT_EQ(t.write("x\n"), -ENOSYS);
	KT_EXPECT_EQ(t.read(buf, sizeof(buf)), -ENOSYS);
	t.head.write = record_line;
	KT_EXPECT_EQ(tomoyo_write_control(&t.head, reinterpret_cast<const char __user *>(0xffff800000000000ul), 4),
		     -EFAULT);
}

KTEST(tomoyo_io, one_byte_reads_deliver_everything)
{
	TestHead t(TOMOYO_PROCESS_STATUS, 64);
	KT_ASSERT(t.ok());
	t.head.read = print_in_steps;
	char out[32] = {};
	size_t len = 0;
	for (int i = 0; i < 40; i++) {
		char c;
		const ssize_t n = t.read(&c, 1);
		KT_ASSERT(n == 0 || n == 1);
		if (n == 0 && t.head.r.eof)
			break;
		if (n == 1 && len < sizeof(out) - 1)
			out[len++] = c;
	}
	KT_EXPECT_STREQ(out, "abc\ndefgh\n");
}

KTEST(tomoyo_io, records_of_polled_files_end_with_a_nul)
{
	TestHead t(TOMOYO_AUDIT, 64);
	KT_ASSERT(t.ok());
	t.head.read = print_in_steps;
	t.head.poll = never_ready;
	char buf[16];
	memset(buf, 'x', sizeof(buf));
	KT_ASSERT_EQ(t.read(buf, sizeof(buf)), 5);
	KT_EXPECT(!memcmp(buf, "abc\n\0", 5));
	// A buffer too small for the NUL leaves it for the next read.
	KT_ASSERT_EQ(t.read(buf, 5), 5);
	KT_EXPECT(!memcmp(buf, "defgh", 5));
	// Every queued string is a record of its own: "\n" gets its NUL too.
	KT_ASSERT_EQ(t.read(buf, sizeof(buf)), 3);
	KT_EXPECT(!memcmp(buf, "\0\n\0", 3));
}

KTEST(tomoyo_io, output_that_does_not_fit_is_dropped)
{
	TestHead t(TOMOYO_PROCESS_STATUS, 16);
	KT_ASSERT(t.ok());
	t.head.read_user_buf_avail = 0;
	tomoyo_io_printf(&t.head, "%s", "0123456789abcdef");
	KT_EXPECT_EQ(t.head.r.w_pos, 0u);
	KT_EXPECT_EQ(t.head.r.avail, 0u);
	tomoyo_io_printf(&t.head, "%s", "short");
	KT_EXPECT_EQ(t.head.r.w_pos, 1u);
	KT_EXPECT_EQ(t.head.r.avail, 6u);
	for (unsigned int i = 1; i < TOMOYO_MAX_IO_READ_QUEUE + 1; i++)
		tomoyo_set_string(&t.head, "q");
	KT_EXPECT_EQ(t.head.r.w_pos, TOMOYO_MAX_IO_READ_QUEUE);
}

KTEST(tomoyo_io, namespace_prefix_chooses_or_creates_the_namespace)
{
	if (!namespaces_ready())
		KT_SKIP("the namespace list is not set up");
	RecordedGuard rec;
	KT_ASSERT(recorded);
	TestHead t(TOMOYO_EXCEPTIONPOLICY, 0);
	KT_ASSERT(t.ok());
	t.head.write = record_line;
	// The writers read the line from the write buffer, where the write
	// path assembles it.
	char *line = t.head.write_buf;
	strcpy(line, "delete <ktest_ns> x");
	KT_EXPECT_EQ(tomoyo_parse_policy(&t.head, line), 0);
	KT_EXPECT_STREQ(recorded->text, "x");
	KT_EXPECT(recorded->is_delete);
	KT_ASSERT(recorded->ns != nullptr);
	KT_EXPECT_STREQ(recorded->ns->name, "<ktest_ns>");
	strcpy(line, "y");
	KT_EXPECT_EQ(tomoyo_parse_policy(&t.head, line), 0);
	KT_EXPECT(recorded->ns == &tomoyo_kernel_namespace);
	strcpy(line, "<ktest_ns>");
	KT_EXPECT_EQ(tomoyo_parse_policy(&t.head, line), -ENOENT);
	KT_EXPECT_EQ(recorded->calls, 2);
}

KTEST(tomoyo_io, selecting_a_missing_domain_prints_only_the_comment)
{
	if (!namespaces_ready() || !tomoyo_kernel_domain.domainname)
		KT_SKIP("the kernel domain is not set up");
	TestHead t(TOMOYO_DOMAINPOLICY, 8192);
	KT_ASSERT(t.ok());
	t.head.write = tomoyo_write_domain;
	t.head.read = tomoyo_read_domain;
	const char sel[] = "select domain=<kernel> /nonexistent\n";
	KT_EXPECT_EQ(t.write(sel), static_cast<ssize_t>(strlen(sel)));
	char buf[128] = {};
	KT_ASSERT_EQ(t.read(buf, sizeof(buf) - 1), 38);
	KT_EXPECT_STREQ(buf, "# select domain=<kernel> /nonexistent\n");
	KT_EXPECT_EQ(t.read(buf, sizeof(buf) - 1), 0);
	KT_EXPECT(t.head.w.domain == nullptr);
}

namespace {

struct waiting_request {
	struct completion done;
	int result;
	u8 retry;
};

int ask_supervisor(void *data)
{
	auto *req = static_cast<struct waiting_request *>(data);
	struct tomoyo_request_info r = {};
	r.domain = &tomoyo_kernel_domain;
	r.mode = TOMOYO_CONFIG_ENFORCING;
	r.retry = req->retry;
	req->result = tomoyo_supervisor(&r, "file read /ktest/query\n");
	req->retry = r.retry;
	complete(&req->done);
	return 0;
}

// Reads the next query through a "query" state; its serial, or -1.
long read_query_serial(TestHead &q, char *buf, size_t size)
{
	for (;;) {
		memset(buf, 0, size);
		const ssize_t n = q.read(buf, size - 1);
		if (n > 0)
			break;
		// Wait for a pending query: the state itself, not a time.
		if (wait_event_interruptible(tomoyo_query_wait, !list_empty_careful(&tomoyo_query_list)))
			return -1;
	}
	unsigned int serial;
	unsigned int retry;
	if (sscanf(buf, "Q%u-%u", &serial, &retry) != 2)
		return -1;
	return serial;
}

} // namespace

KTEST(tomoyo_io, enforcing_without_an_observer_refuses_at_once)
{
	if (!tomoyo_kernel_domain.domainname)
		KT_SKIP("the kernel domain is not set up");
	if (atomic_read(&tomoyo_query_observers))
		KT_SKIP("a manager watches the query file");
	struct tomoyo_request_info r = {};
	r.domain = &tomoyo_kernel_domain;
	struct {
		u8 mode;
		bool granted;
		int result;
	} cases[] = {{TOMOYO_CONFIG_ENFORCING, false, -EPERM},
		     {TOMOYO_CONFIG_ENFORCING, true, 0},
		     {TOMOYO_CONFIG_PERMISSIVE, false, 0},
		     {TOMOYO_CONFIG_DISABLED, false, 0}};
	for (const auto &c : cases) {
		r.mode = c.mode;
		r.granted = c.granted;
		KT_EXPECT_EQ(tomoyo_supervisor(&r, "file read /ktest\n"), c.result);
	}
}

KTEST(tomoyo_io, a_manager_answers_a_query)
{
	if (!tomoyo_kernel_domain.domainname)
		KT_SKIP("the kernel domain is not set up");
	TestHead q(TOMOYO_QUERY, 0);
	KT_ASSERT(q.ok());
	q.head.read = tomoyo_read_query;
	q.head.write = tomoyo_write_answer;
	q.head.poll = tomoyo_poll_query;
	atomic_inc(&tomoyo_query_observers);
	auto *buf = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	KT_ASSERT(buf);
	struct {
		unsigned int answer;
		int result;
		u8 retry_after;
	} cases[] = {{1, 0, 0}, {257, 0, 0}, {3, TOMOYO_RETRY_REQUEST, 1}, {2, -EPERM, 0}};
	for (const auto &c : cases) {
		struct waiting_request req;
		init_completion(&req.done);
		req.result = 99;
		req.retry = 0;
		struct task_struct *task = kthread_run(ask_supervisor, &req, "tomoyo_ktest_ask");
		KT_ASSERT(!IS_ERR(task));
		const long serial = read_query_serial(q, buf, 8192);
		KT_EXPECT(serial >= 0);
		KT_EXPECT(strstr(buf, "\nfile read /ktest/query\n") != nullptr);
		char answer[32];
		snprintf(answer, sizeof(answer), "A%ld=%u\n", serial, c.answer);
		KT_EXPECT_EQ(q.write(answer), static_cast<ssize_t>(strlen(answer)));
		wait_for_completion(&req.done);
		KT_EXPECT_EQ(req.result, c.result);
		KT_EXPECT_EQ(req.retry, c.retry_after);
	}
	// The last observer gone, a waiting request is refused.
	struct waiting_request req;
	init_completion(&req.done);
	req.retry = 0;
	struct task_struct *task = kthread_run(ask_supervisor, &req, "tomoyo_ktest_ask");
	KT_ASSERT(!IS_ERR(task));
	KT_EXPECT(read_query_serial(q, buf, 8192) >= 0);
	if (atomic_dec_and_test(&tomoyo_query_observers))
		wake_up_all(&tomoyo_answer_wait);
	wait_for_completion(&req.done);
	KT_EXPECT_EQ(req.result, -EPERM);
	kfree(buf);
}

namespace {

// Pending queries put on the list by hand, as waiting requests leave
// them, and taken off again whatever the case's outcome.
struct FakeQueries {
	struct tomoyo_query q[2] = {};
	char text[2][16] = {"first\n", "second\n"};
	FakeQueries()
	{
		SpinLockGuard guard(tomoyo_query_list_lock);
		for (unsigned int i = 0; i < 2; i++) {
			q[i].domain = &tomoyo_kernel_domain;
			q[i].query = text[i];
			q[i].query_len = strlen(text[i]) + 1;
			q[i].serial = 4000000001u + i;
			q[i].retry = 2 * i;
			list_add_tail(&q[i].list, &tomoyo_query_list);
		}
	}
	~FakeQueries()
	{
		SpinLockGuard guard(tomoyo_query_list_lock);
		for (auto &entry : q)
			list_del_init(&entry.list);
	}
	bool pending(unsigned int i) const { return !list_empty(&q[i].list); }
	void set_timers(u8 value)
	{
		SpinLockGuard guard(tomoyo_query_list_lock);
		for (auto &entry : q)
			entry.timer = value;
	}
};

} // namespace

KTEST(tomoyo_io, every_line_to_query_restarts_the_wait_and_answers_take_effect)
{
	if (!list_empty_careful(&tomoyo_query_list))
		KT_SKIP("a request waits for an answer");
	FakeQueries fake;
	TestHead q(TOMOYO_QUERY, 0);
	KT_ASSERT(q.ok());
	q.head.write = tomoyo_write_answer;
	struct {
		const char *line;
		u8 answer0, answer1;
		bool pending0, pending1;
	} cases[] = {
		// Malformed: dropped without error, but the timers restart.
		{"nonsense\n", 0, 0, true, true},
		// Answer 0 keeps the query pending and unanswered.
		{"A4000000001=0\n", 0, 0, true, true},
		// Only the low 8 bits count: 257 grants, and the query leaves.
		{"A4000000001=257\n", 1, 0, false, true},
		{"A4000000002=2\n", 1, 2, false, false},
		// A serial no longer pending changes nothing.
		{"A4000000002=1\n", 1, 2, false, false},
	};
	for (const auto &c : cases) {
		fake.set_timers(7);
		const bool was_pending0 = fake.pending(0);
		const bool was_pending1 = fake.pending(1);
		KT_EXPECT_EQ(q.write(c.line), static_cast<ssize_t>(strlen(c.line)));
		KT_EXPECT_EQ(fake.q[0].answer, c.answer0);
		KT_EXPECT_EQ(fake.q[1].answer, c.answer1);
		KT_EXPECT_EQ(fake.pending(0), c.pending0);
		KT_EXPECT_EQ(fake.pending(1), c.pending1);
		// The wait of every query pending at the write starts again.
		KT_EXPECT_EQ(fake.q[0].timer, was_pending0 ? 0 : 7);
		KT_EXPECT_EQ(fake.q[1].timer, was_pending1 ? 0 : 7);
	}
}

KTEST(tomoyo_io, queries_are_read_one_per_call_in_asking_order)
{
	if (!list_empty_careful(&tomoyo_query_list))
		KT_SKIP("a request waits for an answer");
	FakeQueries fake;
	TestHead q(TOMOYO_QUERY, 0);
	KT_ASSERT(q.ok());
	q.head.read = tomoyo_read_query;
	q.head.poll = tomoyo_poll_query;
	char buf[64];
	static const char first[] = "Q4000000001-0\nfirst\n";
	static const char second[] = "Q4000000002-2\nsecond\n";
	memset(buf, 'x', sizeof(buf));
	KT_ASSERT_EQ(q.read(buf, sizeof(buf)), static_cast<ssize_t>(sizeof(first)));
	KT_EXPECT(!memcmp(buf, first, sizeof(first)));
	KT_ASSERT_EQ(q.read(buf, sizeof(buf)), static_cast<ssize_t>(sizeof(second)));
	KT_EXPECT(!memcmp(buf, second, sizeof(second)));
	// Past the last query the reader starts over.
	KT_EXPECT_EQ(q.read(buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(q.head.r.query_index, 0u);
	KT_ASSERT_EQ(q.read(buf, sizeof(buf)), static_cast<ssize_t>(sizeof(first)));
	KT_EXPECT(!memcmp(buf, first, sizeof(first)));
}

KTEST(tomoyo_io, an_unanswered_query_is_refused_after_its_waits)
{
	if (!tomoyo_kernel_domain.domainname)
		KT_SKIP("the kernel domain is not set up");
	TestHead q(TOMOYO_QUERY, 0);
	KT_ASSERT(q.ok());
	q.head.read = tomoyo_read_query;
	q.head.poll = tomoyo_poll_query;
	auto *buf = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	KT_ASSERT(buf);
	atomic_inc(&tomoyo_query_observers);
	struct waiting_request req;
	init_completion(&req.done);
	req.result = 99;
	req.retry = 0;
	struct task_struct *task = kthread_run(ask_supervisor, &req, "tomoyo_ktest_ask");
	if (!IS_ERR(task)) {
		KT_EXPECT(read_query_serial(q, buf, 8192) >= 0);
		// Nobody answers and the observer stays: the request gives up
		// by itself.
		wait_for_completion(&req.done);
	}
	if (atomic_dec_and_test(&tomoyo_query_observers))
		wake_up_all(&tomoyo_answer_wait);
	kfree(buf);
	KT_ASSERT(!IS_ERR(task));
	KT_EXPECT_EQ(req.result, -EPERM);
	KT_EXPECT(list_empty_careful(&tomoyo_query_list));
}
