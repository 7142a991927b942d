// printk through a registered console: the exact lines it receives.
#include "internal.h"

#include <varno/console.h>
#include <trace/events/printk.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

char captured[512];
size_t captured_len;

void capture_write(struct console *, const char *s, unsigned n)
{
	size_t room = sizeof(captured) - 1 - captured_len;
	if (n > room)
		n = static_cast<unsigned>(room);
	memcpy(captured + captured_len, s, n);
	captured_len += n;
	captured[captured_len] = '\0';
}

struct console capture_console = {
	.name = "ktestcon",
	.write = capture_write,
	.index = -1,
};

// Registers the capture console as an extra console: chosen on the
// command line but not the preferred one, so the consoles already there
// stay as they are.
void capture_start()
{
	int saved_selected = selected_console;
	int saved_keep = keep_bootcon;
	char name[] = "ktestcon";

	keep_bootcon = 1;
	add_preferred_console(name, 0, nullptr);
	selected_console = saved_selected;
	register_console(&capture_console);
	keep_bootcon = saved_keep;
	captured_len = 0;
	captured[0] = '\0';
}

void capture_stop()
{
	unregister_console(&capture_console);
	capture_console.index = -1;
	capture_console.flags = 0;
	for (auto &c : console_cmdline)
		if (!strcmp(c.name, "ktestcon"))
			c.name[0] = '\0';
}

} // namespace

KTEST(printk, console_receives_exact_lines)
{
	bool saved_time = printk_time;
	capture_start();
	KT_EXPECT(capture_console.flags & CON_ENABLED);

	printk_time = false;
	printk(KERN_INFO "ktest line %d\n", 42);
	KT_EXPECT_STREQ(captured, "ktest line 42\n");

	captured_len = 0;
	printk(KERN_INFO "frag");
	printk("ment\n");
	KT_EXPECT_STREQ(captured, "fragment\n");

	captured_len = 0;
	captured[0] = '\0';
	printk(KERN_DEBUG "below the console level\n");
	KT_EXPECT_STREQ(captured, "");

	printk_time = true;
	captured_len = 0;
	printk(KERN_INFO "stamped\n");
	KT_EXPECT_EQ(captured[0], '[');
	KT_EXPECT_EQ(captured[13], ']');
	KT_EXPECT_STREQ(captured + 15, "stamped\n");

	printk_time = saved_time;
	capture_stop();
}

KTEST(printk, record_layout_matches_the_crash_dump_description)
{
	u64 seq = log_next_seq;
	printk(KERN_NOTICE "layout check\n");
	KT_EXPECT_EQ(log_next_seq, seq + 1);

	// Find the record just stored by walking from the oldest.
	u32 idx = log_first_idx;
	for (u64 s = log_first_seq; s < seq; s++)
		idx = log_next(idx);
	const struct printk_log *msg = log_from_idx(idx);
	KT_EXPECT_EQ(msg->level, 5);
	KT_EXPECT_EQ(msg->text_len, 12);
	KT_EXPECT_EQ(msg->len, 28);
	KT_EXPECT(!memcmp(log_text(msg), "layout check", 12));
}

namespace {

struct console_text_record {
	char text[64];
	size_t len;
};

void capture_console_event(void *data, const char *text, size_t len)
{
	static_cast<ktest_trace_capture<console_text_record> *>(data)->add([&](console_text_record &r) {
		r.len = len < sizeof(r.text) - 1 ? len : sizeof(r.text) - 1;
		memcpy(r.text, text, r.len);
		r.text[r.len] = '\0';
	});
}

} // namespace

// The trace shows what the consoles were offered, even records the
// console level keeps from printing.
KTEST(printk, console_event_sees_records_below_the_console_level)
{
	ktest_trace_capture<console_text_record> seen;
	int saved_level = console_loglevel;
	int probe_result;
	bool found;
	console_text_record rec;
	{
		KtestProbe probe(trace_console, capture_console_event, &seen);
		probe_result = probe.result();
		console_loglevel = minimum_console_loglevel;
		printk(KERN_INFO "kt console event %d\n", 7);
		// Whoever held the console lock printed everything before
		// letting it go.
		{
			ConsoleLockGuard printed;
		}
		console_loglevel = saved_level;
		found = seen.find([](const console_text_record &r) { return strstr(r.text, "kt console event 7\n"); },
				  &rec);
	}
	KT_ASSERT_EQ(probe_result, 0);
	KT_EXPECT(found);
}
