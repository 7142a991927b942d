// Consoles: "console=" parsing, registration order and replay, boot
// consoles, levels, suspend and the exact printed lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "printk_host.h"
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/printk.h>

#include "../../kernel/printk/internal.h"

struct tty_driver {
	int dummy;
};

namespace {

tty_driver fake_tty;

// A console that records what it was given.
struct TestConsole {
	console con{};
	std::string out;
	std::string setup_options = "<none>";
	int setup_calls = 0;
	int setup_result = 0;

	TestConsole(const char *name, short flags, short index = -1, bool with_device = false)
	{
		std::strncpy(con.name, name, sizeof(con.name) - 1);
		con.write = write;
		con.setup = setup;
		con.flags = flags;
		con.index = index;
		con.data = this;
		if (with_device)
			con.device = device;
	}

	static TestConsole *of(console *c) { return static_cast<TestConsole *>(c->data); }
	static void write(console *c, const char *s, unsigned n) { of(c)->out.append(s, n); }
	static int setup(console *c, char *options)
	{
		TestConsole *t = of(c);
		t->setup_calls++;
		t->setup_options = options ? options : "<null>";
		return t->setup_result;
	}
	static tty_driver *device(console *, int *index)
	{
		*index = 0;
		return &fake_tty;
	}
};

// The usual console of a case: ttyS0, registered, with what the replay
// printed at registration cleared.
struct PrintingConsole : TestConsole {
	PrintingConsole() : TestConsole("ttyS", 0)
	{
		register_console(&con);
		out.clear();
	}
};

// A line the formatter cuts at its buffer's size: it loses its newline.
void print_cut_line()
{
	const std::string word(3000, 'y');
	printk(KERN_NOTICE "line: %s\n", word.c_str());
}

// The last n characters a console printed after print_cut_line(), or all
// of it, marked, when the cut line itself is missing.
std::string printed_tail(const TestConsole &c, size_t n)
{
	if (c.out.size() <= 900)
		return "<too short> " + c.out;
	return c.out.substr(c.out.size() - n);
}

std::vector<console *> console_list()
{
	std::vector<console *> out;
	for (console *c = console_drivers; c; c = c->next)
		out.push_back(c);
	return out;
}

// Feeds one "console=" value, as the boot-option code would.
void option(const char *value)
{
	static char storage[16][64];
	static int next;
	char *s = storage[next++ % 16];
	std::strncpy(s, value, 63);
	EXPECT_EQ(console_setup(s), 1);
}

class Console : public ::testing::Test {
protected:
	void SetUp() override { printk_host_reset(); }
	void TearDown() override { printk_host_reset(); }
};

struct ParseCase {
	const char *value;
	const char *name;
	int index;
	const char *options; // nullptr: none
};

TEST_F(Console, OptionIsSplitIntoNameIndexAndOptions)
{
	const ParseCase cases[] = {
		{"ttyS0,115200n8", "ttyS", 0, "115200n8"},
		{"1", "ttyS", 1, nullptr},
		{"tty", "tty", 0, nullptr},
		{"tty0", "tty", 0, nullptr},
		{"ttyS12,9600", "ttyS", 12, "9600"},
		{"lp0,a,b", "lp", 0, "a,b"},
		{"netcon,opts0", "netcon", 0, "opts0"},
		// The name keeps 15 characters; the unit must lie in the first 19.
		{"averyveryverylongname12", "averyveryverylo", 0, nullptr},
		{"abcdefghijklmnopq7", "abcdefghijklmno", 7, nullptr},
		{"", "", 0, nullptr},
	};
	for (const ParseCase &c : cases) {
		printk_host_reset();
		option(c.value);
		EXPECT_EQ(console_set_on_cmdline, 1);
		EXPECT_STREQ(console_cmdline[0].name, c.name) << c.value;
		EXPECT_EQ(console_cmdline[0].index, c.index) << c.value;
		if (c.options)
			EXPECT_STREQ(console_cmdline[0].options, c.options) << c.value;
		else
			EXPECT_EQ(console_cmdline[0].options, nullptr) << c.value;
		EXPECT_EQ(console_cmdline[0].brl_options, nullptr) << c.value;
	}
}

TEST_F(Console, TableHoldsEightChoicesAndReusesRepeatedOnes)
{
	char name[] = "ttyS";
	EXPECT_EQ(add_preferred_console(name, 0, nullptr), 0);
	EXPECT_EQ(add_preferred_console(name, 0, nullptr), 0);
	EXPECT_EQ(selected_console, 0);
	for (int i = 1; i < MAX_CMDLINECONSOLES; i++)
		EXPECT_EQ(add_preferred_console(name, i, nullptr), 0) << i;
	EXPECT_EQ(selected_console, 7);
	EXPECT_EQ(add_preferred_console(name, 8, nullptr), -E2BIG);
	EXPECT_EQ(selected_console, 7);
	// A repeated choice is still found in a full table.
	EXPECT_EQ(add_preferred_console(name, 3, nullptr), 0);
	EXPECT_EQ(selected_console, 3);
}

TEST_F(Console, UpdateRenamesARecordedChoice)
{
	option("ttyS1,9600");
	char from[] = "ttyS", to[] = "ttyUSB", opts[] = "38400";
	EXPECT_EQ(update_console_cmdline(from, 2, to, 0, opts), -1);
	EXPECT_EQ(update_console_cmdline(from, 1, to, 0, opts), 0);
	EXPECT_STREQ(console_cmdline[0].name, "ttyUSB");
	EXPECT_EQ(console_cmdline[0].index, 0);
	EXPECT_STREQ(console_cmdline[0].options, "38400");
}

TEST_F(Console, BrailleChoiceIsRecordedButNeverJoinsTheList)
{
	option("brl,ttyS0");
	EXPECT_STREQ(console_cmdline[0].name, "ttyS");
	EXPECT_EQ(console_cmdline[0].index, 0);
	ASSERT_NE(console_cmdline[0].brl_options, nullptr);
	EXPECT_STREQ(console_cmdline[0].brl_options, "");
	EXPECT_EQ(selected_console, -1);

	TestConsole serial("ttyS", CON_PRINTBUFFER);
	// The console goes to the braille driver, whatever it answers.
	host_braille.register_result = -ENODEV;
	register_console(&serial.con);
	EXPECT_TRUE(console_list().empty());
	EXPECT_TRUE(serial.con.flags & CON_BRL);
	EXPECT_EQ(host_braille.registered, &serial.con);
	EXPECT_EQ(host_braille.index, 0);
	EXPECT_EQ(host_braille.options, nullptr);
	EXPECT_STREQ(host_braille.braille_options, "");

	// Unregistering asks the driver first and returns what it detached.
	host_braille.unregister_result = 1;
	EXPECT_EQ(unregister_console(&serial.con), 1);
	EXPECT_EQ(host_braille.unregistered, &serial.con);
	// A console the driver does not hold is looked for in the list.
	host_braille.unregister_result = 0;
	EXPECT_EQ(unregister_console(&serial.con), 1);
	host_braille.unregister_result = -EINVAL;
	EXPECT_EQ(unregister_console(&serial.con), -EINVAL);
	// A console without the flag never reaches the driver.
	TestConsole plain("ttyS", CON_PRINTBUFFER, 3);
	host_braille.unregistered = nullptr;
	EXPECT_EQ(unregister_console(&plain.con), 1);
	EXPECT_EQ(host_braille.unregistered, nullptr);

	printk_host_reset();
	option("brl=ttyS1");
	EXPECT_EQ(console_cmdline[0].name[0], '\0');
	option("brl=port9,ttyS2,19200");
	EXPECT_STREQ(console_cmdline[0].name, "ttyS");
	EXPECT_EQ(console_cmdline[0].index, 2);
	EXPECT_STREQ(console_cmdline[0].brl_options, "port9");
	EXPECT_STREQ(console_cmdline[0].options, "19200");
}

TEST_F(Console, FirstConsoleIsTakenWithoutCommandLineChoice)
{
	TestConsole a("ttyS", CON_PRINTBUFFER, -1, true);
	register_console(&a.con);
	EXPECT_EQ(a.con.index, 0);
	EXPECT_TRUE(a.con.flags & CON_ENABLED);
	EXPECT_TRUE(a.con.flags & CON_CONSDEV);
	EXPECT_EQ(a.setup_options, "<null>");

	// Once a console with a device was taken, the next one is not enabled.
	TestConsole b("lp", 0, -1, true);
	register_console(&b.con);
	EXPECT_FALSE(b.con.flags & CON_ENABLED);
	EXPECT_EQ(console_list(), std::vector<console *>{&a.con});
}

TEST_F(Console, LastChoiceBecomesHeadAndOthersFollow)
{
	option("ttyS0,115200n8");
	option("tty0");
	TestConsole serial("ttyS", CON_PRINTBUFFER, -1, true);
	TestConsole vt("tty", CON_PRINTBUFFER, -1, true);

	register_console(&serial.con);
	EXPECT_EQ(serial.setup_options, "115200n8");
	EXPECT_TRUE(serial.con.flags & CON_ENABLED);
	EXPECT_FALSE(serial.con.flags & CON_CONSDEV);

	register_console(&vt.con);
	EXPECT_TRUE(vt.con.flags & CON_CONSDEV);
	EXPECT_EQ(console_list(), (std::vector<console *>{&vt.con, &serial.con}));

	int index = -1;
	EXPECT_EQ(console_device(&index), &fake_tty);
}

TEST_F(Console, UnchosenConsoleStaysUnregistered)
{
	option("ttyS1");
	TestConsole wrong_unit("ttyS", 0, 0);
	register_console(&wrong_unit.con);
	TestConsole other("lp", 0);
	register_console(&other.con);
	EXPECT_TRUE(console_list().empty());
}

TEST_F(Console, FailingSetupLeavesConsoleUnregistered)
{
	option("ttyS0,bad");
	TestConsole serial("ttyS", 0);
	serial.setup_result = -EINVAL;
	register_console(&serial.con);
	EXPECT_EQ(serial.setup_calls, 1);
	EXPECT_TRUE(console_list().empty());
	EXPECT_FALSE(serial.con.flags & CON_ENABLED);
}

TEST_F(Console, PrintBufferConsoleGetsEveryRecordAlone)
{
	TestConsole first("first", 0);
	register_console(&first.con);
	printk(KERN_INFO "one\n");
	printk(KERN_INFO "two\n");
	first.out.clear();

	// Registered from the console= choice, so it gets enabled too.
	option("second");
	TestConsole second("second", CON_PRINTBUFFER);
	register_console(&second.con);

	// The replay went to the new console alone; both see the announcement.
	EXPECT_EQ(second.out, "console [first0] enabled\none\ntwo\nconsole [second0] enabled\n");
	EXPECT_EQ(first.out, "console [second0] enabled\n");
}

TEST_F(Console, BootConsoleIsReplacedByRealConsoleWithoutReplay)
{
	TestConsole boot("earlyser", CON_PRINTBUFFER | CON_BOOT);
	printk(KERN_INFO "early\n");
	register_console(&boot.con);
	EXPECT_EQ(boot.out, "early\nbootconsole [earlyser0] enabled\n");

	TestConsole real("ttyS", CON_PRINTBUFFER, -1, true);
	register_console(&real.con);
	// No replay: the boot console showed those records.
	EXPECT_FALSE(real.con.flags & CON_PRINTBUFFER);
	EXPECT_EQ(real.out, "console [ttyS0] enabled\nbootconsole [earlyser0] disabled\n");
	EXPECT_EQ(console_list(), std::vector<console *>{&real.con});
	EXPECT_FALSE(boot.con.flags & CON_ENABLED);
}

TEST_F(Console, KeepBootconKeepsTheBootConsole)
{
	keep_bootcon = 1;
	TestConsole boot("earlyser", CON_PRINTBUFFER | CON_BOOT);
	register_console(&boot.con);
	TestConsole real("ttyS", CON_PRINTBUFFER, -1, true);
	register_console(&real.con);
	EXPECT_EQ(console_list(), (std::vector<console *>{&real.con, &boot.con}));
}

TEST_F(Console, BootConsoleAfterRealConsoleIsRefused)
{
	TestConsole real("ttyS", 0, -1, true);
	register_console(&real.con);
	TestConsole boot("earlyvga", CON_PRINTBUFFER | CON_BOOT);
	register_console(&boot.con);
	EXPECT_EQ(console_list(), std::vector<console *>{&real.con});
	EXPECT_EQ(real.out, "console [ttyS0] enabled\nToo late to register bootconsole earlyvga-1\n");
}

TEST_F(Console, RegisteringTwiceChangesNothing)
{
	TestConsole a("ttyS", 0);
	register_console(&a.con);
	register_console(&a.con);
	EXPECT_EQ(console_list(), std::vector<console *>{&a.con});
}

TEST_F(Console, UnregisterHandsThePreferredRoleToTheNewHead)
{
	option("ttyS0");
	option("tty0");
	TestConsole serial("ttyS", 0, -1, true);
	TestConsole vt("tty", 0, -1, true);
	register_console(&serial.con);
	register_console(&vt.con);

	EXPECT_EQ(unregister_console(&vt.con), 0);
	EXPECT_TRUE(serial.con.flags & CON_CONSDEV);
	EXPECT_EQ(console_list(), std::vector<console *>{&serial.con});
	EXPECT_EQ(unregister_console(&vt.con), 1);
}

TEST_F(Console, ConsoleLevelFiltersButBufferKeepsEverything)
{
	PrintingConsole c;
	console_loglevel = 4;
	printk(KERN_WARNING "warn\n");
	printk(KERN_ERR "err\n");
	EXPECT_EQ(c.out, "err\n");
	EXPECT_EQ(log_next_seq - log_first_seq, 3u);

	ignore_loglevel = true;
	printk(KERN_DEBUG "debug\n");
	EXPECT_EQ(c.out, "err\ndebug\n");
}

TEST_F(Console, TraceEventSeesRecordsTheConsoleLevelHoldsBack)
{
	PrintingConsole c;
	host_console_traced = true;
	console_loglevel = 4;
	printk(KERN_WARNING "warn\n");
	printk(KERN_ERR "err\n");
	EXPECT_EQ(c.out, "err\n");
	EXPECT_EQ(std::string(host_console_trace, host_console_trace_len), "warn\nerr\n");

	// Without a listener nothing is formatted for it.
	host_console_traced = false;
	printk(KERN_WARNING "quiet\n");
	EXPECT_EQ(std::string(host_console_trace, host_console_trace_len), "warn\nerr\n");
}

TEST_F(Console, LinesCarryTimeStampsWhenEnabled)
{
	PrintingConsole c;
	printk_time = true;
	host_clock_ns = 5123456789ULL;
	printk(KERN_INFO "hello\nworld\n");
	EXPECT_EQ(c.out, "[    5.123456] hello\n[    5.123456] world\n");
}

TEST_F(Console, FragmentsAppearAsTheyArriveAndTheLineOnce)
{
	PrintingConsole c;
	printk_time = true;
	host_clock_ns = 1000000;
	printk(KERN_INFO "abc");
	EXPECT_EQ(c.out, "[    0.001000] abc");
	host_clock_ns = 2000000;
	printk("def");
	EXPECT_EQ(c.out, "[    0.001000] abcdef");
	printk("\n");
	EXPECT_EQ(c.out, "[    0.001000] abcdef\n");
	printk(KERN_INFO "next\n");
	EXPECT_EQ(c.out, "[    0.001000] abcdef\n[    0.002000] next\n");
}

TEST_F(Console, LineOfAnotherTaskFinishesTheStartedLineFirst)
{
	static const int task_a = 0, task_b = 0;
	PrintingConsole c;
	host_task = &task_a;
	printk(KERN_INFO "abc");
	EXPECT_EQ(c.out, "abc");
	host_task = &task_b;
	printk(KERN_INFO "def\n");
	host_task = &task_a;
	printk(KERN_INFO "ghi\n");
	EXPECT_EQ(c.out, "abc\ndef\nghi\n");

	// A console registered later replays the same lines.
	option("late");
	TestConsole late("late", CON_PRINTBUFFER);
	register_console(&late.con);
	EXPECT_NE(late.out.find("\nabc\ndef\nghi\n"), std::string::npos) << late.out;
}

TEST_F(Console, LineCompletedPastTheEarlyFlushPointEndsWithANewline)
{
	PrintingConsole c;
	const std::string first(700, 'a');
	const std::string last(100, 'b');
	printk(KERN_INFO "%s", first.c_str());
	printk("%s\n", last.c_str());
	printk(KERN_INFO "next\n");
	EXPECT_EQ(c.out, first + last + "\nnext\n");
}

// A message the formatter cuts at the buffer's size loses its newline and
// becomes a fragment; the next line with a level marker still starts a line
// of its own and is printed.
TEST_F(Console, LineCutByTheFormatterIsFollowedByTheNextLine)
{
	PrintingConsole c;
	print_cut_line();
	printk(KERN_EMERG "next\n");
	printk(KERN_INFO "after\n");
	EXPECT_EQ(printed_tail(c, 12), "\nnext\nafter\n");
}

// The same with a record the consoles do not print in between, and a
// message of several lines after it.
TEST_F(Console, LineCutByTheFormatterIsFollowedByAMultiLineMessage)
{
	PrintingConsole c;
	print_cut_line();
	printk(KERN_DEBUG "below the console level\n");
	printk(KERN_INFO "one\ntwo\n");
	EXPECT_EQ(printed_tail(c, 10), "y\none\ntwo\n");
}

TEST_F(Console, DeferredMessageIsPrintedByTheNextLockHolder)
{
	PrintingConsole c;
	printk_deferred("late\n");
	EXPECT_EQ(c.out, "");
	printk(KERN_INFO "now\n");
	EXPECT_EQ(c.out, "[sched_delayed] late\nnow\n");
}

TEST_F(Console, SuspendedConsolesPrintOnResumeInOrder)
{
	PrintingConsole c;
	console_loglevel = 8;
	suspend_console();
	EXPECT_EQ(c.out, "Suspending console(s) (use no_console_suspend to debug)\n");
	c.out.clear();
	printk(KERN_INFO "a\n");
	printk(KERN_INFO "b\n");
	EXPECT_EQ(c.out, "");
	resume_console();
	EXPECT_EQ(c.out, "a\nb\n");
	EXPECT_EQ(host_console_sem_count(), 1);
}

TEST_F(Console, LostRecordsAreReportedBeforeTheNextOne)
{
	TestConsole c("ttyS", 0);
	register_console(&c.con);
	suspend_console();
	c.out.clear();
	const std::string filler(200, '.');
	for (int i = 0; i < 1000; i++)
		printk(KERN_INFO "%d %s\n", i, filler.c_str());
	u64 first = log_first_seq;
	ASSERT_GT(first, 2u);
	resume_console();
	std::string expected = "** " + std::to_string(first - 2) + " printk messages dropped ** " +
			       std::to_string(first - 2) + " " + filler + "\n";
	EXPECT_EQ(c.out.substr(0, expected.size()), expected);
}

TEST_F(Console, OfflineProcessorPrintsOnlyToAnyTimeConsoles)
{
	TestConsole plain("ttyS", 0);
	register_console(&plain.con);
	option("net");
	TestConsole anytime("net", CON_ANYTIME);
	register_console(&anytime.con);
	plain.out.clear();
	anytime.out.clear();

	host_cpu_online = false;
	printk(KERN_INFO "x\n");
	EXPECT_EQ(plain.out, "");
	EXPECT_EQ(anytime.out, "x\n");
}

TEST_F(Console, ProcessorHotplugPrintsWhatAnOfflineProcessorStored)
{
	PrintingConsole c;
	host_cpu_online = false;
	printk(KERN_ERR "while offline\n");
	EXPECT_EQ(c.out, "");
	host_cpu_online = true;

	// Frozen events (system sleep) and other events do not print.
	EXPECT_EQ(console_cpu_notify(nullptr, host_cpu_ev.online | host_cpu_ev.frozen, nullptr), host_cpu_ev.notify_ok);
	EXPECT_EQ(console_cpu_notify(nullptr, host_cpu_ev.up_prepare, nullptr), host_cpu_ev.notify_ok);
	EXPECT_EQ(c.out, "");

	for (unsigned long event : {host_cpu_ev.online, host_cpu_ev.up_canceled, host_cpu_ev.down_failed, host_cpu_ev.dead}) {
		host_cpu_online = false;
		printk(KERN_ERR "event %lu\n", event);
		host_cpu_online = true;
		c.out.clear();
		EXPECT_EQ(console_cpu_notify(nullptr, event, nullptr), host_cpu_ev.notify_ok);
		EXPECT_EQ(c.out, (event == host_cpu_ev.online ? "while offline\n" : "") + std::string("event ") +
					 std::to_string(event) + "\n")
			<< event;
		EXPECT_EQ(host_console_sem_count(), 1) << event;
	}
}

TEST_F(Console, ConsoleStopAndStart)
{
	PrintingConsole c;
	console_stop(&c.con);
	printk(KERN_INFO "hidden\n");
	console_start(&c.con);
	printk(KERN_INFO "shown\n");
	EXPECT_EQ(c.out, "shown\n");
}

TEST_F(Console, ConsoleLockIsReleasedAfterPrinting)
{
	TestConsole c("ttyS", 0);
	register_console(&c.con);
	printk("x\n");
	EXPECT_EQ(host_console_sem_count(), 1);
	EXPECT_EQ(is_console_locked(), 0);
	ASSERT_EQ(console_trylock(), 1);
	EXPECT_EQ(console_trylock(), 0);
	// A record stored while the lock is held is printed by the holder.
	c.out.clear();
	printk(KERN_INFO "held\n");
	EXPECT_EQ(c.out, "");
	console_unlock();
	EXPECT_EQ(c.out, "held\n");
}

} // namespace
