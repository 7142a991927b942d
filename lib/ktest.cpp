// The in-kernel test runner.
//
// "ktest=" names what to run: "all" (every test that does not stop the
// machine), a suite, or suite.name, several separated by commas. Each test
// prints one result line; a closing "N passed, N failed" line follows, and
// the machine is left through the ISA debug-exit port when the platform
// has one (status 0 when everything passed, 1 otherwise).
#include <asm/io.h>
#include <asm/processor.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
extern const struct ktest_case __start_ktest_cases[], __stop_ktest_cases[];
}

static constexpr u16 DEBUG_EXIT_PORT = 0x501;

static char ktest_selection[256] __initdata;

static int __init ktest_setup(char *str)
{
	strlcpy(ktest_selection, str, sizeof(ktest_selection));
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

	int passed = 0, failed = 0;
	for (const ktest_case *c = __start_ktest_cases; c < __stop_ktest_cases; c++) {
		if (!ktest_selected(c))
			continue;
		struct ktest t = {c, 0};
		pr_info("ktest: RUN %s.%s\n", c->suite, c->name);
		c->run(&t);
		if (t.failures) {
			failed++;
			pr_info("ktest: FAIL %s.%s\n", c->suite, c->name);
		} else {
			passed++;
			pr_info("ktest: PASS %s.%s\n", c->suite, c->name);
		}
	}
	if (passed + failed == 0)
		pr_warn("ktest: no test matches \"%s\"\n", ktest_selection);
	pr_info("ktest: %d passed, %d failed\n", passed, failed);

	outb(failed ? 1 : 0, DEBUG_EXIT_PORT);
	return true;
}
