// The decisions of the device sleep phases: verbs, the events that undo
// a failed suspend, which callback an event selects, which table supplies
// it and the label its messages print, phase times and the failure rings.
#include <gtest/gtest.h>

#include <cstring>

// The statistics record names a field after the C library's errno macro.
#pragma push_macro("errno")
#undef errno
#include <varno/pm_sleep_rules.h>
#pragma pop_macro("errno")

using namespace pm_sleep_rules;

namespace {

TEST(PmSleepRules, EveryEventHasItsVerbAndOthersAreUnknown)
{
	const struct {
		int event;
		const char *verb;
	} cases[] = {
		{PMEV_ON, "(unknown PM event)"}, {PMEV_FREEZE, "freeze"}, {PMEV_SUSPEND, "suspend"},
		{PMEV_HIBERNATE, "hibernate"},	 {PMEV_QUIESCE, "quiesce"}, {PMEV_RESUME, "resume"},
		{PMEV_THAW, "thaw"},		 {PMEV_RESTORE, "restore"}, {PMEV_RECOVER, "recover"},
		{0x03, "(unknown PM event)"},	 {0x100, "(unknown PM event)"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(pm_verb(c.event), c.verb) << c.event;
	EXPECT_EQ(PMEV_SUSPEND, 0x02);
	EXPECT_EQ(PMEV_RECOVER, 0x80);
}

TEST(PmSleepRules, AFailedSuspendIsUndoneByItsMatchingResumeEvent)
{
	EXPECT_EQ(resume_event(PMEV_SUSPEND), PMEV_RESUME);
	EXPECT_EQ(resume_event(PMEV_FREEZE), PMEV_RECOVER);
	EXPECT_EQ(resume_event(PMEV_QUIESCE), PMEV_RECOVER);
	EXPECT_EQ(resume_event(PMEV_HIBERNATE), PMEV_RESTORE);
	EXPECT_EQ(resume_event(PMEV_RESUME), PMEV_ON);
	EXPECT_EQ(resume_event(PMEV_ON), PMEV_ON);
}

using cb = int (*)(void *);
struct Ops {
	cb prepare, suspend, resume, freeze, thaw, poweroff, restore;
	cb suspend_late, resume_early, freeze_late, thaw_early, poweroff_late, restore_early;
	cb suspend_noirq, resume_noirq, freeze_noirq, thaw_noirq, poweroff_noirq, restore_noirq;
};

TEST(PmSleepRules, EachEventSelectsItsCallbackInEveryPhaseKind)
{
	const struct {
		int event;
		cb Ops::*op, Ops::*late, Ops::*noirq;
	} cases[] = {
		{PMEV_FREEZE, &Ops::freeze, &Ops::freeze_late, &Ops::freeze_noirq},
		{PMEV_QUIESCE, &Ops::freeze, &Ops::freeze_late, &Ops::freeze_noirq},
		{PMEV_SUSPEND, &Ops::suspend, &Ops::suspend_late, &Ops::suspend_noirq},
		{PMEV_HIBERNATE, &Ops::poweroff, &Ops::poweroff_late, &Ops::poweroff_noirq},
		{PMEV_RESUME, &Ops::resume, &Ops::resume_early, &Ops::resume_noirq},
		{PMEV_THAW, &Ops::thaw, &Ops::thaw_early, &Ops::thaw_noirq},
		{PMEV_RECOVER, &Ops::thaw, &Ops::thaw_early, &Ops::thaw_noirq},
		{PMEV_RESTORE, &Ops::restore, &Ops::restore_early, &Ops::restore_noirq},
		{PMEV_ON, nullptr, nullptr, nullptr},
		{0x300, nullptr, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(pm_op<Ops>(c.event), c.op) << c.event;
		EXPECT_EQ(pm_late_early_op<Ops>(c.event), c.late) << c.event;
		EXPECT_EQ(pm_noirq_op<Ops>(c.event), c.noirq) << c.event;
	}
}

TEST(PmSleepRules, OnlyTheFirstTableIsAskedThenTheDriver)
{
	using S = CallbackSource;
	CallbackOffer none{};
	const struct {
		const char *what;
		CallbackOffer offer;
		S source;
	} cases[] = {
		{"nothing at all", none, S::none},
		{"driver only", {.driver_has = true}, S::driver},
		{"bus table with the callback", {.bus = true, .bus_has = true, .driver_has = true}, S::bus},
		{"bus table without it falls to the driver", {.bus = true, .driver_has = true}, S::driver},
		{"a domain without it falls to the driver, never the type",
		 {.domain = true, .type = true, .type_has = true, .class_ = true, .class_has = true, .bus = true,
		  .bus_has = true, .driver_has = true},
		 S::driver},
		{"a domain without it and no driver callback",
		 {.domain = true, .type = true, .type_has = true}, S::none},
		{"type before class", {.type = true, .type_has = true, .class_ = true, .class_has = true}, S::type},
		{"class before bus", {.class_ = true, .class_has = true, .bus = true, .bus_has = true}, S::class_},
		{"legacy class before a bus table",
		 {.bus = true, .bus_has = true, .driver_has = true, .legacy_allowed = true, .class_legacy = true},
		 S::legacy_class},
		{"legacy class only in suspend and resume",
		 {.bus = true, .bus_has = true, .class_legacy = true}, S::bus},
		{"legacy bus without a bus table",
		 {.driver_has = true, .legacy_allowed = true, .bus_legacy = true}, S::legacy_bus},
		{"a bus table wins over its legacy method",
		 {.bus = true, .driver_has = true, .legacy_allowed = true, .bus_legacy = true}, S::driver},
		{"a class table hides the legacy class method",
		 {.class_ = true, .driver_has = true, .legacy_allowed = true, .class_legacy = true}, S::driver},
	};
	for (const auto &c : cases)
		EXPECT_EQ(choose_callback(c.offer), c.source) << c.what;
}

TEST(PmSleepRules, LabelsNameThePhaseAndTheSource)
{
	using S = CallbackSource;
	using P = PhaseKind;
	const struct {
		P phase;
		S source;
		const char *label;
	} cases[] = {
		{P::prepare, S::domain, "preparing power domain "}, {P::prepare, S::driver, "preparing driver "},
		{P::suspend_resume, S::type, "type "},		     {P::suspend_resume, S::legacy_class, "legacy class "},
		{P::suspend_resume, S::legacy_bus, "legacy bus "},    {P::suspend_resume, S::driver, "driver "},
		{P::late, S::bus, "late bus "},			     {P::noirq, S::class_, "noirq class "},
		{P::early, S::domain, "early power domain "},	     {P::complete, S::bus, "completing bus "},
		{P::late, S::legacy_class, ""},			     {P::suspend_resume, S::none, ""},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(callback_label(c.phase, c.source), c.label);
}

TEST(PmSleepRules, PhaseTimesAreMillisecondsAndThousandthsOfAtLeastOneMicrosecond)
{
	const struct {
		s64 ns;
		long msecs, thousandths;
	} cases[] = {
		{0, 0, 1}, {999, 0, 1}, {1000, 0, 1}, {1999, 0, 1}, {2000, 0, 2}, {1234567, 1, 234}, {-5, 0, 1},
		{5000000000LL, 5000, 0},
	};
	for (const auto &c : cases) {
		const PhaseTime t = phase_time(c.ns);
		EXPECT_EQ(t.msecs, c.msecs) << c.ns;
		EXPECT_EQ(t.thousandths, c.thousandths) << c.ns;
	}
}

TEST(PmSleepRules, FailureRingsKeepTheLastTwoAndCutLongNames)
{
	suspend_stats s{};
	record_failed_dev(s, "first");
	EXPECT_EQ(s.last_failed_dev, 1);
	record_failed_dev(s, "second");
	EXPECT_EQ(s.last_failed_dev, 0);
	EXPECT_STREQ(s.failed_devs[0], "first");
	EXPECT_STREQ(s.failed_devs[1], "second");
	const char *long_name = "a-device-name-that-is-longer-than-forty-characters";
	record_failed_dev(s, long_name);
	EXPECT_EQ(std::strlen(s.failed_devs[0]), 39u);
	EXPECT_EQ(std::strncmp(s.failed_devs[0], long_name, 39), 0);
	EXPECT_STREQ(s.failed_devs[1], "second");
	// A shorter name leaves nothing of the longer one behind it.
	record_failed_dev(s, "x");
	record_failed_dev(s, "y");
	EXPECT_STREQ(s.failed_devs[0], "y");
	// A stray index is brought back into the ring.
	s.last_failed_dev = 7;
	record_failed_dev(s, "z");
	EXPECT_STREQ(s.failed_devs[1], "z");
	EXPECT_EQ(s.last_failed_dev, 0);

	record_failed_step(s, SUSPEND_PREPARE);
	record_failed_step(s, SUSPEND_RESUME);
	record_failed_step(s, SUSPEND_SUSPEND_NOIRQ);
	EXPECT_EQ(s.failed_steps[0], SUSPEND_SUSPEND_NOIRQ);
	EXPECT_EQ(s.failed_steps[1], SUSPEND_RESUME);
	EXPECT_EQ(s.last_failed_step, 1);
	EXPECT_EQ(SUSPEND_PREPARE, 2);
	EXPECT_EQ(SUSPEND_RESUME, 8);
}

} // namespace
