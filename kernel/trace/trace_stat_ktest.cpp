// Statistics files: a provider's objects listed greatest first (equal
// ones latest first), in walk order without a comparison, after an
// optional header; a fresh snapshot at every open; one registration per
// provider.
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "trace_stat.h"

namespace {

struct ktest_counter {
	char name;
	int hits;
};

ktest_counter counters[] = {{'a', 3}, {'b', 7}, {'c', 3}, {'d', 1}, {'e', 7}};
constexpr int nr_counters = sizeof(counters) / sizeof(counters[0]);

void *counters_start(struct tracer_stat *) { return &counters[0]; }
void *counters_next(void *, int idx) { return idx < nr_counters ? &counters[idx] : nullptr; }
int counters_cmp(void *a, void *b)
{
	return static_cast<ktest_counter *>(a)->hits - static_cast<ktest_counter *>(b)->hits;
}
int counters_show(struct seq_file *s, void *p)
{
	seq_putc(s, static_cast<ktest_counter *>(p)->name);
	return 0;
}
int counters_headers(struct seq_file *s)
{
	seq_puts(s, "#");
	return 0;
}

struct tracer_stat sorted_stat = {
	.name = "ktest_sorted",
	.stat_start = counters_start,
	.stat_next = counters_next,
	.stat_cmp = counters_cmp,
	.stat_show = counters_show,
	.stat_headers = counters_headers,
};

struct tracer_stat unsorted_stat = {
	.name = "ktest_unsorted",
	.stat_start = counters_start,
	.stat_next = counters_next,
	.stat_show = counters_show,
};

struct stat_session *session_of(struct tracer_stat *ts)
{
	MutexGuard guard(all_stat_sessions_mutex);
	struct stat_session *session;
	list_for_each_entry(session, &all_stat_sessions, session_list) {
		if (session->ts == ts)
			return session;
	}
	return nullptr;
}

// Opens the provider's file, runs one pass of its records into `out` and
// releases it, as a reader of the whole file does.
void list_file(struct stat_session *session, char *out, size_t size)
{
	struct inode *inode = session->file->d_inode;
	struct file file = {};
	out[0] = 0;
	if (inode->i_fop->open(inode, &file))
		return;
	auto *m = static_cast<struct seq_file *>(file.private_data);
	m->buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (m->buf) {
		m->size = PAGE_SIZE;
		loff_t pos = 0;
		void *v = m->op->start(m, &pos);
		while (v) {
			m->op->show(m, v);
			v = m->op->next(m, v, &pos);
		}
		m->op->stop(m, v);
		strlcpy(out, m->buf, min(size, m->count + 1));
	}
	inode->i_fop->release(inode, &file);
}

} // namespace

KTEST(trace_stat, providers_list_their_objects_sorted_or_in_walk_order)
{
	KT_ASSERT_EQ(register_stat_tracer(&sorted_stat), 0);
	KT_ASSERT_EQ(register_stat_tracer(&unsorted_stat), 0);
	KT_EXPECT_EQ(register_stat_tracer(&sorted_stat), -EINVAL);
	struct tracer_stat incomplete = {.name = "ktest_incomplete", .stat_start = counters_start};
	KT_EXPECT_EQ(register_stat_tracer(&incomplete), -EINVAL);

	char text[64];
	struct stat_session *sorted = session_of(&sorted_stat);
	KT_ASSERT(sorted);
	list_file(sorted, text, sizeof(text));
	// 7 7 3 3 1, the later of equals first, after the header.
	KT_EXPECT_STREQ(text, "#ebcad");
	struct stat_session *unsorted = session_of(&unsorted_stat);
	KT_ASSERT(unsorted);
	list_file(unsorted, text, sizeof(text));
	KT_EXPECT_STREQ(text, "abcde");
	// A new open sees the counters as they are now.
	counters[3].hits = 9;
	list_file(sorted, text, sizeof(text));
	KT_EXPECT_STREQ(text, "#debca");
	counters[3].hits = 1;

	unregister_stat_tracer(&sorted_stat);
	unregister_stat_tracer(&unsorted_stat);
	KT_EXPECT(!session_of(&sorted_stat));
	// Gone, a provider can come back.
	KT_EXPECT_EQ(register_stat_tracer(&sorted_stat), 0);
	unregister_stat_tracer(&sorted_stat);
}
