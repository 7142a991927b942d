// The in-kernel test runner.
//
// "ktest=" names what to run: "all" (every test that does not stop the
// machine), a suite, or suite.name, several separated by commas. Each test
// prints one result line; a closing "N passed, N failed" line follows, and
// the machine is left through the architecture's exit hook when the
// platform has one. A selection item that names no test counts as a
// failure, so that a misspelt name cannot pass unnoticed.
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
extern const struct ktest_case __start_ktest_cases[], __stop_ktest_cases[];
}

// As long as the command line itself: a selection is never cut.
static char ktest_selection[COMMAND_LINE_SIZE] __initdata;
static bool ktest_selection_cut __initdata;

static int __init ktest_setup(char *str)
{
	ktest_selection_cut = strlcpy(ktest_selection, str, sizeof(ktest_selection)) >= sizeof(ktest_selection);
	return 1;
}
__setup("ktest=", ktest_setup);

// Whether one comma-separated item selects the test.
static bool ktest_item_matches(const char *item, size_t len, const ktest_case *c)
{
	size_t suite_len = strlen(c->suite);
	if (len == 3 && !strncmp(item, "all", 3))
		return !c->manual;
	if (len == suite_len && !strncmp(item, c->suite, len))
		return !c->manual;
	return len == suite_len + 1 + strlen(c->name) && !strncmp(item, c->suite, suite_len) &&
	       item[suite_len] == '.' && !strncmp(item + suite_len + 1, c->name, len - suite_len - 1);
}

static bool ktest_selected(const ktest_case *c)
{
	const char *s = ktest_selection;
	while (*s) {
		const char *end = strchrnul(s, ',');
		if (ktest_item_matches(s, static_cast<size_t>(end - s), c))
			return true;
		s = *end ? end + 1 : end;
	}
	return false;
}

// How many selection items name no test at all.
static int ktest_unmatched_items()
{
	int unmatched = 0;
	const char *s = ktest_selection;
	while (*s) {
		const char *end = strchrnul(s, ',');
		size_t len = static_cast<size_t>(end - s);
		bool found = false;
		for (const ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases && !found; c++) {
			// Manual cases count as named here, though "all" and
			// their suite do not run them.
			ktest_case named = *c;
			named.manual = false;
			found = ktest_item_matches(s, len, &named);
		}
		if (!found && len) {
			pr_err("ktest: \"%.*s\" names no test\n", static_cast<int>(len), s);
			unmatched++;
		}
		s = *end ? end + 1 : end;
	}
	return unmatched;
}

extern "C" void ktest_skip(struct ktest *t, const char *file, int line, const char *why)
{
	t->skipped = why;
	pr_info("ktest: %s.%s: %s:%d: skipped: %s\n", t->tcase->suite, t->tcase->name, file, line, why);
}

extern "C" void ktest_fail(struct ktest *t, const char *file, int line, const char *what)
{
	t->failures++;
	pr_err("ktest: %s.%s: %s:%d: expected %s\n", t->tcase->suite, t->tcase->name, file, line, what);
}

extern "C" void ktest_fail_values(struct ktest *t, const char *file, int line, const char *what,
				  long long a, long long b)
{
	t->failures++;
	pr_err("ktest: %s.%s: %s:%d: expected %s (%lld vs %lld)\n", t->tcase->suite, t->tcase->name,
	       file, line, what, a, b);
}

extern "C" void ktest_fail_strings(struct ktest *t, const char *file, int line, const char *what,
				   const char *a, const char *b)
{
	t->failures++;
	pr_err("ktest: %s.%s: %s:%d: expected %s (\"%s\" vs \"%s\")\n", t->tcase->suite,
	       t->tcase->name, file, line, what, a ? a : "(null)", b ? b : "(null)");
}

extern "C" bool ktest_run_requested(void)
{
	if (!ktest_selection[0])
		return false;

	int passed = 0, failed = 0, skipped = 0;
	if (ktest_selection_cut) {
		pr_err("ktest: the selection is longer than %zu bytes\n", sizeof(ktest_selection) - 1);
		failed++;
	}
	failed += ktest_unmatched_items();
	for (const ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++) {
		if (!ktest_selected(c))
			continue;
		struct ktest t = {c, 0, nullptr};
		pr_info("ktest: RUN %s.%s\n", c->suite, c->name);
		c->run(&t);
		if (t.failures) {
			failed++;
			pr_info("ktest: FAIL %s.%s\n", c->suite, c->name);
		} else if (t.skipped) {
			skipped++;
			pr_info("ktest: SKIP %s.%s\n", c->suite, c->name);
		} else {
			passed++;
			pr_info("ktest: PASS %s.%s\n", c->suite, c->name);
		}
	}
	if (passed + failed + skipped == 0)
		pr_warn("ktest: no test matches \"%s\"\n", ktest_selection);
	pr_info("ktest: %d passed, %d failed, %d skipped\n", passed, failed, skipped);

	arch_ktest_exit(failed == 0);
	return true;
}
