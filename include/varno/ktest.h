// In-kernel tests: registered in a linker section, run at boot when the
// "ktest=" option names them ("all", a suite, or suite.name; several may be
// given separated by commas).
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct ktest;

struct ktest_case {
	const char *suite;
	const char *name;
	void (*run)(struct ktest *t);
	// Runs only when named explicitly: for tests that stop the machine.
	bool manual;
};

struct ktest {
	const struct ktest_case *tcase;
	int failures;
	// Set by KT_SKIP: the case cannot run on this machine (why says so).
	const char *skipped;
};

extern "C" {
void ktest_fail(struct ktest *t, const char *file, int line, const char *what);
void ktest_fail_values(struct ktest *t, const char *file, int line, const char *what,
		       long long a, long long b);
void ktest_fail_strings(struct ktest *t, const char *file, int line, const char *what,
			const char *a, const char *b);
void ktest_skip(struct ktest *t, const char *file, int line, const char *why);
int strcmp(const char *, const char *);
// Architecture hook: ends the emulated machine's run with the tests'
// verdict, where the platform offers a way; returns where it does not.
void arch_ktest_exit(bool passed);
// Runs the tests the command line asked for; true when any were asked for.
bool ktest_run_requested(void);
// How often the newest part of the kernel log holds needle (-1 without
// memory), for tests that wait for a report.
int ktest_log_count(const char *needle);
// The sequence number the next log record will get, and how many records
// stored since that number was read begin with prefix: for tests that
// count the lines one call printed.
unsigned long long ktest_log_seq(void);
int ktest_log_records_since(unsigned long long seq, const char *prefix);
// The same, counting only the records whose dictionary holds the entry
// dict ("KEY=value") as a whole.
int ktest_log_records_with_dict_since(unsigned long long seq, const char *prefix, const char *dict);
// How often the lines printed to the consoles between the two calls hold
// needle (a string that outlives the count), for output too long for the
// log to keep; one count at a time.
void ktest_console_count_start(const char *needle);
int ktest_console_count_stop(void);
}

#define KTEST_DEFINE(suite, name, manual)                                          \
	static void ktest_fn_##suite##_##name(struct ktest *);                     \
	static const struct ktest_case ktest_case_##suite##_##name __used          \
		__section(".ktest_cases") __aligned(8) = {#suite, #name,             \
							 ktest_fn_##suite##_##name, manual}; \
	static void ktest_fn_##suite##_##name(struct ktest *__kt)

#define KTEST(suite, name) KTEST_DEFINE(suite, name, false)
#define KTEST_MANUAL(suite, name) KTEST_DEFINE(suite, name, true)

#define KT_EXPECT(cond)                                                            \
	do {                                                                       \
		if (!(cond))                                                       \
			ktest_fail(__kt, __FILE__, __LINE__, #cond);               \
	} while (0)

#define KT_EXPECT_EQ(a, b)                                                         \
	do {                                                                       \
		auto __a = (a);                                                    \
		auto __b = (b);                                                    \
		if (!(__a == __b))                                                 \
			ktest_fail_values(__kt, __FILE__, __LINE__, #a " == " #b,   \
					  (long long)__a, (long long)__b);         \
	} while (0)

#define KT_EXPECT_STREQ(a, b)                                                      \
	do {                                                                       \
		const char *__a = (a);                                             \
		const char *__b = (b);                                             \
		if (!__a || !__b || strcmp(__a, __b) != 0)                         \
			ktest_fail_strings(__kt, __FILE__, __LINE__, #a " == " #b,  \
					   __a, __b);                              \
	} while (0)

// The KT_ASSERT forms report like KT_EXPECT, then stop the case: the rest
// of it depends on what failed. They return from the enclosing function, so
// they belong in a test body or a helper returning void.
#define KT_ASSERT(cond)                                                            \
	do {                                                                       \
		if (!(cond)) {                                                     \
			ktest_fail(__kt, __FILE__, __LINE__, #cond);               \
			return;                                                    \
		}                                                                  \
	} while (0)

#define KT_ASSERT_EQ(a, b)                                                         \
	do {                                                                       \
		auto __a = (a);                                                    \
		auto __b = (b);                                                    \
		if (!(__a == __b)) {                                               \
			ktest_fail_values(__kt, __FILE__, __LINE__, #a " == " #b,   \
					  (long long)__a, (long long)__b);         \
			return;                                                    \
		}                                                                  \
	} while (0)

#define KT_ASSERT_STREQ(a, b)                                                      \
	do {                                                                       \
		const char *__a = (a);                                             \
		const char *__b = (b);                                             \
		if (!__a || !__b || strcmp(__a, __b) != 0) {                       \
			ktest_fail_strings(__kt, __FILE__, __LINE__, #a " == " #b,  \
					   __a, __b);                              \
			return;                                                    \
		}                                                                  \
	} while (0)

// Ends the case as skipped, saying why: for a case that cannot run on the
// machine at hand (a missing processor feature, a zone QEMU did not
// populate). A skipped case neither passes nor fails.
#define KT_SKIP(why)                                                               \
	do {                                                                       \
		ktest_skip(__kt, __FILE__, __LINE__, why);                         \
		return;                                                            \
	} while (0)

// Reaches the running test from helpers called by a test body.
#define KT_CURRENT __kt
