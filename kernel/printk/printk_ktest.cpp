// printk through a registered console: the exact lines it receives.
#include "internal.h"

#include <varno/console.h>
#include <varno/ktest.h>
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
