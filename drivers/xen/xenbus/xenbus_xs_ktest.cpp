// The store client against the stand-in's store daemon: reads, writes,
// directories and removal; error replies; transactions that commit, abort
// and conflict; watches, their events and their removal (also from their
// own callback); messages longer than the ring; the pass-through of a
// program's message. They need a store: outside a Xen guest they skip.
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/xen_test.h>

extern "C" void xen_test_store_sync(void);

namespace {

#define REQUIRE_STORE()                                                                      \
	do {                                                                                 \
		if (!xen_domain() || !xen_store_interface || !READ_ONCE(xenstored_ready))   \
			KT_SKIP("not a Xen guest");                                           \
	} while (0)

bool read_is(const char *dir, const char *node, const char *expected)
{
	unsigned int len = 0;
	auto *value = static_cast<char *>(xenbus_read(XBT_NIL, dir, node, &len));
	if (IS_ERR(value))
		return false;
	const bool same = len == strlen(expected) && !strcmp(value, expected);
	kfree(value);
	return same;
}

struct CountingWatch {
	struct xenbus_watch watch;
	struct completion fired;
	char last[64];
	unsigned int events;
	bool remove_itself;
};

void counting_callback(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	auto *w = container_of(watch, CountingWatch, watch);
	if (len >= 2)
		strlcpy(w->last, vec[XS_WATCH_PATH], sizeof(w->last));
	w->events++;
	if (w->remove_itself)
		unregister_xenbus_watch(watch);
	complete(&w->fired);
}

// Waits for the next event of the watch (a minute at most, for a loaded
// machine; the wait ends as soon as it comes).
bool next_event(CountingWatch &w) { return wait_for_completion_timeout(&w.fired, 60 * HZ) != 0; }

} // namespace

KTEST(xenstore, nodes_are_written_read_listed_and_removed)
{
	REQUIRE_STORE();
	KT_ASSERT_EQ(xenbus_write(XBT_NIL, "ktest-xs/a", "one", "1"), 0);
	KT_EXPECT_EQ(xenbus_printf(XBT_NIL, "ktest-xs/a", "two", "%d-%s", 2, "x"), 0);
	KT_EXPECT_EQ(xenbus_mkdir(XBT_NIL, "ktest-xs/a", "dir"), 0);
	KT_EXPECT(read_is("ktest-xs/a", "one", "1"));
	KT_EXPECT(read_is("ktest-xs/a/two", "", "2-x"));
	KT_EXPECT(read_is("ktest-xs/a", "dir", ""));
	// An empty value is the path and its NUL alone.
	KT_EXPECT_EQ(xenbus_write(XBT_NIL, "ktest-xs/a", "empty", ""), 0);
	KT_EXPECT(read_is("ktest-xs/a", "empty", ""));

	unsigned int num = 0;
	char **names = xenbus_directory(XBT_NIL, "ktest-xs", "a", &num);
	KT_ASSERT(!IS_ERR(names));
	KT_EXPECT_EQ(num, 4u);
	bool seen_one = false, seen_dir = false;
	for (unsigned int i = 0; i < num; i++) {
		seen_one |= !strcmp(names[i], "one");
		seen_dir |= !strcmp(names[i], "dir");
	}
	kfree(names);
	KT_EXPECT(seen_one && seen_dir);
	KT_EXPECT_EQ(xenbus_exists(XBT_NIL, "ktest-xs/a", ""), 1);

	int n = 0;
	char word[8];
	KT_EXPECT_EQ(xenbus_gather(XBT_NIL, "ktest-xs/a", "one", "%d", &n, "two", "%7s", word,
				   static_cast<const char *>(nullptr)),
		     0);
	KT_EXPECT_EQ(n, 1);
	KT_EXPECT_EQ(xenbus_scanf(XBT_NIL, "ktest-xs/a", "two", "%d", &n), 1);
	KT_EXPECT_EQ(xenbus_scanf(XBT_NIL, "ktest-xs/a", "empty", "%d", &n), -ERANGE);

	KT_EXPECT_EQ(xenbus_rm(XBT_NIL, "ktest-xs", "a"), 0);
	KT_EXPECT_EQ(xenbus_exists(XBT_NIL, "ktest-xs/a", ""), 0);
	KT_EXPECT_EQ(PTR_ERR(xenbus_read(XBT_NIL, "ktest-xs/a", "one", nullptr)), -ENOENT);
	KT_EXPECT_EQ(xenbus_rm(XBT_NIL, "ktest-xs", "a"), -ENOENT);
	KT_EXPECT_EQ(xenbus_gather(XBT_NIL, "ktest-xs/a", "one", "%d", &n, static_cast<const char *>(nullptr)),
		     -ENOENT);
}

KTEST(xenstore, error_replies_become_their_errno)
{
	REQUIRE_STORE();
	struct Case {
		int error;
	};
	const Case cases[] = {{-EACCES}, {-ENOSPC}, {-EROFS}, {-EISCONN}};
	for (const Case &c : cases) {
		xen_test_store_fail_writes(1, c.error);
		KT_EXPECT_EQ(xenbus_write(XBT_NIL, "ktest-xs", "refused", "x"), c.error);
	}
	xen_test_reset_store();
	KT_EXPECT_EQ(xenbus_write(XBT_NIL, "ktest-xs", "refused", "x"), 0);
	KT_EXPECT_EQ(xenbus_rm(XBT_NIL, "ktest-xs", ""), 0);
}

KTEST(xenstore, a_value_longer_than_the_ring_goes_through_in_chunks)
{
	REQUIRE_STORE();
	// 3,000 bytes each way: the request and the reply wrap the 1,024-byte
	// rings more than once.
	constexpr size_t LEN = 3000;
	auto *value = static_cast<char *>(kmalloc(LEN + 1, GFP_KERNEL));
	KT_ASSERT(value != nullptr);
	for (size_t i = 0; i < LEN; i++)
		value[i] = static_cast<char>('a' + i % 26);
	value[LEN] = '\0';
	const int written = xenbus_write(XBT_NIL, "ktest-xs", "long", value);
	unsigned int len = 0;
	auto *back = static_cast<char *>(xenbus_read(XBT_NIL, "ktest-xs", "long", &len));
	const bool same = !IS_ERR(back) && len == LEN && !memcmp(back, value, LEN);
	if (!IS_ERR(back))
		kfree(back);
	kfree(value);
	KT_EXPECT_EQ(written, 0);
	KT_EXPECT(same);
	KT_EXPECT_EQ(xenbus_rm(XBT_NIL, "ktest-xs", ""), 0);
}

KTEST(xenstore, transactions_commit_abort_and_conflict)
{
	REQUIRE_STORE();
	xen_test_reset_store();
	struct xenbus_transaction t;
	KT_ASSERT_EQ(xenbus_transaction_start(&t), 0);
	KT_EXPECT(t.id != 0);
	KT_EXPECT_EQ(xenbus_write(t, "ktest-xs/t", "k", "one"), 0);
	// Seen inside the transaction only, until it commits.
	KT_EXPECT(!xen_test_store_has("ktest-xs/t/k"));
	char value[8];
	KT_EXPECT_EQ(xenbus_scanf(t, "ktest-xs/t", "k", "%7s", value), 1);
	KT_EXPECT_EQ(xenbus_transaction_end(t, 0), 0);
	KT_EXPECT(xen_test_store_is("ktest-xs/t", "k", "one"));

	KT_ASSERT_EQ(xenbus_transaction_start(&t), 0);
	KT_EXPECT_EQ(xenbus_write(t, "ktest-xs/t", "k", "two"), 0);
	KT_EXPECT_EQ(xenbus_transaction_end(t, 1), 0);
	KT_EXPECT(xen_test_store_is("ktest-xs/t", "k", "one"));

	// Another writer came between: the commit must be made again.
	KT_ASSERT_EQ(xenbus_transaction_start(&t), 0);
	KT_EXPECT_EQ(xenbus_write(t, "ktest-xs/t", "k", "three"), 0);
	KT_EXPECT_EQ(xen_test_store_write("ktest-xs/t/other", "x"), 0);
	KT_EXPECT_EQ(xenbus_transaction_end(t, 0), -EAGAIN);
	KT_EXPECT(xen_test_store_is("ktest-xs/t", "k", "one"));
	KT_EXPECT_EQ(xen_test_transactions_retried(), 1u);

	// Ending a transaction the store does not know.
	struct xenbus_transaction unknown = {0x7fffffff};
	KT_EXPECT_EQ(xenbus_transaction_end(unknown, 0), -ENOENT);
	KT_EXPECT_EQ(xenbus_rm(XBT_NIL, "ktest-xs", ""), 0);
}

KTEST(xenstore, watches_fire_for_their_subtree_until_removed)
{
	REQUIRE_STORE();
	CountingWatch w = {};
	init_completion(&w.fired);
	w.watch.node = "ktest-xs/w";
	w.watch.callback = counting_callback;
	KT_ASSERT_EQ(register_xenbus_watch(&w.watch), 0);
	// A new watch fires once for its own node.
	KT_ASSERT(next_event(w));
	KT_EXPECT(!strcmp(w.last, "ktest-xs/w"));
	KT_EXPECT_EQ(xen_test_store_write("ktest-xs/w/below", "1"), 0);
	KT_ASSERT(next_event(w));
	KT_EXPECT(!strcmp(w.last, "ktest-xs/w/below"));
	KT_EXPECT_EQ(xen_test_store_write("ktest-xs/elsewhere", "1"), 0);
	unregister_xenbus_watch(&w.watch);
	const unsigned int events = w.events;
	KT_EXPECT_EQ(events, 2u);
	KT_EXPECT_EQ(xen_test_store_write("ktest-xs/w/below", "2"), 0);
	xen_test_store_sync();
	KT_EXPECT_EQ(w.events, events);
	KT_EXPECT_EQ(xenbus_rm(XBT_NIL, "ktest-xs", ""), 0);
}

KTEST(xenstore, a_watch_removed_from_its_own_callback_gets_no_more_events)
{
	REQUIRE_STORE();
	CountingWatch w = {};
	init_completion(&w.fired);
	w.watch.node = "ktest-xs/self";
	w.watch.callback = counting_callback;
	w.remove_itself = true;
	KT_ASSERT_EQ(register_xenbus_watch(&w.watch), 0);
	// Queue more events behind the first before its callback runs.
	xen_test_store_write("ktest-xs/self/a", "1");
	xen_test_store_write("ktest-xs/self/b", "1");
	KT_ASSERT(next_event(w));
	xen_test_store_sync();
	KT_EXPECT_EQ(w.events, 1u);
	KT_EXPECT_EQ(xenbus_rm(XBT_NIL, "ktest-xs", ""), 0);
}

KTEST(xenstore, a_program_message_passes_through_with_the_reply_type)
{
	REQUIRE_STORE();
	KT_ASSERT_EQ(xen_test_store_write("ktest-xs/p", "value"), 0);
	struct {
		struct xsd_sockmsg hdr;
		char payload[16];
	} msg = {{XS_READ, 7, 0, 11}, "ktest-xs/p"};
	auto *reply = static_cast<char *>(xenbus_dev_request_and_reply(&msg.hdr));
	KT_ASSERT(!IS_ERR(reply));
	KT_EXPECT_EQ(msg.hdr.type, u32{XS_READ});
	KT_EXPECT_EQ(msg.hdr.len, 5u);
	KT_EXPECT(!memcmp(reply, "value", 5));
	kfree(reply);

	// An error reply is the program's to read, unchanged.
	msg = {{XS_READ, 7, 0, 14}, "ktest-xs/none"};
	reply = static_cast<char *>(xenbus_dev_request_and_reply(&msg.hdr));
	KT_ASSERT(!IS_ERR(reply));
	KT_EXPECT_EQ(msg.hdr.type, u32{XS_ERROR});
	KT_EXPECT(!strcmp(reply, "ENOENT"));
	kfree(reply);
	KT_EXPECT_EQ(xenbus_rm(XBT_NIL, "ktest-xs", ""), 0);
}
