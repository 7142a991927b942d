// System sleep of devices: the power-management events, the statistics of
// failed transitions, and the decisions of the device phases that need no
// list or lock (which callback an event selects, which table supplies it,
// what a failed suspend resumes with, how a phase's time is printed).
// drivers/base/power/main.cpp calls these; the host tests drive them.
#pragma once

#include <varno/types.h>

// Power-management events (the `event` of a pm_message_t).
inline constexpr int PMEV_ON = 0x00;
inline constexpr int PMEV_FREEZE = 0x01;
inline constexpr int PMEV_SUSPEND = 0x02;
inline constexpr int PMEV_HIBERNATE = 0x04;
inline constexpr int PMEV_QUIESCE = 0x08;
inline constexpr int PMEV_RESUME = 0x10;
inline constexpr int PMEV_THAW = 0x20;
inline constexpr int PMEV_RESTORE = 0x40;
inline constexpr int PMEV_RECOVER = 0x80;

// The step of a transition that failed, as the statistics record it.
enum suspend_stat_step {
	SUSPEND_FREEZE = 1,
	SUSPEND_PREPARE = 2,
	SUSPEND_SUSPEND = 3,
	SUSPEND_SUSPEND_LATE = 4,
	SUSPEND_SUSPEND_NOIRQ = 5,
	SUSPEND_RESUME_NOIRQ = 6,
	SUSPEND_RESUME_EARLY = 7,
	SUSPEND_RESUME = 8,
};

inline constexpr int REC_FAILED_NUM = 2;
inline constexpr int SUSPEND_DEV_NAME_LEN = 40;

// Outcomes of system transitions. Each ring keeps the last two entries;
// its index names the slot written next.
struct suspend_stats {
	int success;
	int fail;
	int failed_freeze;
	int failed_prepare;
	int failed_suspend;
	int failed_suspend_late;
	int failed_suspend_noirq;
	int failed_resume;
	int failed_resume_early;
	int failed_resume_noirq;
	int last_failed_dev;
	char failed_devs[REC_FAILED_NUM][SUSPEND_DEV_NAME_LEN];
	int last_failed_errno;
	int errno[REC_FAILED_NUM];
	int last_failed_step;
	enum suspend_stat_step failed_steps[REC_FAILED_NUM];
};

namespace pm_sleep_rules {

// The verb messages use for an event.
constexpr const char *pm_verb(int event)
{
	switch (event) {
	case PMEV_FREEZE:
		return "freeze";
	case PMEV_SUSPEND:
		return "suspend";
	case PMEV_HIBERNATE:
		return "hibernate";
	case PMEV_QUIESCE:
		return "quiesce";
	case PMEV_RESUME:
		return "resume";
	case PMEV_THAW:
		return "thaw";
	case PMEV_RESTORE:
		return "restore";
	case PMEV_RECOVER:
		return "recover";
	default:
		return "(unknown PM event)";
	}
}

// The event that undoes a suspend-direction event that failed.
constexpr int resume_event(int event)
{
	switch (event) {
	case PMEV_SUSPEND:
		return PMEV_RESUME;
	case PMEV_FREEZE:
	case PMEV_QUIESCE:
		return PMEV_RECOVER;
	case PMEV_HIBERNATE:
		return PMEV_RESTORE;
	default:
		return PMEV_ON;
	}
}

// The callbacks an event selects in a table of type Ops: one for the
// suspend and resume phases, one for the late and early phases, one for
// the noirq phases; null for an event that selects nothing.
template <typename Ops>
using pm_callback = decltype(&Ops::suspend);

template <typename Ops>
constexpr pm_callback<Ops> pm_op(int event)
{
	switch (event) {
	case PMEV_FREEZE:
	case PMEV_QUIESCE:
		return &Ops::freeze;
	case PMEV_SUSPEND:
		return &Ops::suspend;
	case PMEV_HIBERNATE:
		return &Ops::poweroff;
	case PMEV_RESUME:
		return &Ops::resume;
	case PMEV_THAW:
	case PMEV_RECOVER:
		return &Ops::thaw;
	case PMEV_RESTORE:
		return &Ops::restore;
	default:
		return nullptr;
	}
}

template <typename Ops>
constexpr pm_callback<Ops> pm_late_early_op(int event)
{
	switch (event) {
	case PMEV_FREEZE:
	case PMEV_QUIESCE:
		return &Ops::freeze_late;
	case PMEV_SUSPEND:
		return &Ops::suspend_late;
	case PMEV_HIBERNATE:
		return &Ops::poweroff_late;
	case PMEV_RESUME:
		return &Ops::resume_early;
	case PMEV_THAW:
	case PMEV_RECOVER:
		return &Ops::thaw_early;
	case PMEV_RESTORE:
		return &Ops::restore_early;
	default:
		return nullptr;
	}
}

template <typename Ops>
constexpr pm_callback<Ops> pm_noirq_op(int event)
{
	switch (event) {
	case PMEV_FREEZE:
	case PMEV_QUIESCE:
		return &Ops::freeze_noirq;
	case PMEV_SUSPEND:
		return &Ops::suspend_noirq;
	case PMEV_HIBERNATE:
		return &Ops::poweroff_noirq;
	case PMEV_RESUME:
		return &Ops::resume_noirq;
	case PMEV_THAW:
	case PMEV_RECOVER:
		return &Ops::thaw_noirq;
	case PMEV_RESTORE:
		return &Ops::restore_noirq;
	default:
		return nullptr;
	}
}

// Where a device's callback for a phase comes from, in the order asked.
enum class CallbackSource { domain, type, class_, legacy_class, bus, legacy_bus, driver, none };

// What a device offers for one phase: which tables exist, whether each
// has the phase's callback, and (suspend and resume only) the legacy
// methods of its class and bus.
struct CallbackOffer {
	bool domain, domain_has;
	bool type, type_has;
	bool class_, class_has;
	bool bus, bus_has;
	bool driver_has;
	bool legacy_allowed; // the suspend and resume phases only
	bool class_legacy, bus_legacy;
};

// Only the first existing table is asked; when it lacks the callback the
// driver is asked instead. Without any table, the suspend and resume
// phases take a class's legacy method, else a bus's (class without a
// table and without a legacy method), and then the driver is not asked.
constexpr CallbackSource choose_callback(const CallbackOffer &o)
{
	auto table = [&](bool has, CallbackSource source) {
		if (has)
			return source;
		return o.driver_has ? CallbackSource::driver : CallbackSource::none;
	};
	if (o.domain)
		return table(o.domain_has, CallbackSource::domain);
	if (o.type)
		return table(o.type_has, CallbackSource::type);
	if (o.class_)
		return table(o.class_has, CallbackSource::class_);
	if (o.legacy_allowed && o.class_legacy)
		return CallbackSource::legacy_class;
	if (o.bus)
		return table(o.bus_has, CallbackSource::bus);
	if (o.legacy_allowed && o.bus_legacy)
		return CallbackSource::legacy_bus;
	return o.driver_has ? CallbackSource::driver : CallbackSource::none;
}

// The phases whose messages name the callback's source.
enum class PhaseKind { prepare, suspend_resume, late, noirq, early, complete };

// The label a message prints for a callback of that source in that
// phase: "" for none, and for a legacy source outside suspend and resume.
constexpr const char *callback_label(PhaseKind phase, CallbackSource source)
{
	struct Labels {
		const char *domain, *type, *class_, *bus, *driver;
	};
	constexpr Labels prepare = {"preparing power domain ", "preparing type ", "preparing class ", "preparing bus ",
				    "preparing driver "};
	constexpr Labels plain = {"power domain ", "type ", "class ", "bus ", "driver "};
	constexpr Labels late = {"late power domain ", "late type ", "late class ", "late bus ", "late driver "};
	constexpr Labels noirq = {"noirq power domain ", "noirq type ", "noirq class ", "noirq bus ",
				  "noirq driver "};
	constexpr Labels early = {"early power domain ", "early type ", "early class ", "early bus ",
				  "early driver "};
	constexpr Labels complete = {"completing power domain ", "completing type ", "completing class ",
				     "completing bus ", "completing driver "};
	const Labels &l = phase == PhaseKind::prepare	 ? prepare
			  : phase == PhaseKind::late	 ? late
			  : phase == PhaseKind::noirq	 ? noirq
			  : phase == PhaseKind::early	 ? early
			  : phase == PhaseKind::complete ? complete
							 : plain;
	const bool legacy = phase == PhaseKind::suspend_resume;
	switch (source) {
	case CallbackSource::domain:
		return l.domain;
	case CallbackSource::type:
		return l.type;
	case CallbackSource::class_:
		return l.class_;
	case CallbackSource::legacy_class:
		return legacy ? "legacy class " : "";
	case CallbackSource::bus:
		return l.bus;
	case CallbackSource::legacy_bus:
		return legacy ? "legacy bus " : "";
	case CallbackSource::driver:
		return l.driver;
	case CallbackSource::none:
		break;
	}
	return "";
}

// A phase's duration as printed: whole milliseconds and thousandths of
// the elapsed microseconds, at least one microsecond.
struct PhaseTime {
	long msecs;
	long thousandths;
};
constexpr PhaseTime phase_time(s64 elapsed_ns)
{
	s64 usecs = elapsed_ns / 1000;
	if (usecs <= 0)
		usecs = 1;
	return {static_cast<long>(usecs / 1000), static_cast<long>(usecs % 1000)};
}

// Records a failed device in the name ring: cut to fit with its
// terminator, slot then advancing modulo the ring's size.
constexpr void record_failed_dev(suspend_stats &stats, const char *name)
{
	const int slot = ((stats.last_failed_dev % REC_FAILED_NUM) + REC_FAILED_NUM) % REC_FAILED_NUM;
	char *dst = stats.failed_devs[slot];
	int i = 0;
	for (; name && name[i] && i < SUSPEND_DEV_NAME_LEN - 1; i++)
		dst[i] = name[i];
	for (; i < SUSPEND_DEV_NAME_LEN; i++)
		dst[i] = '\0';
	stats.last_failed_dev = (slot + 1) % REC_FAILED_NUM;
}

constexpr void record_failed_step(suspend_stats &stats, enum suspend_stat_step step)
{
	const int slot = ((stats.last_failed_step % REC_FAILED_NUM) + REC_FAILED_NUM) % REC_FAILED_NUM;
	stats.failed_steps[slot] = step;
	stats.last_failed_step = (slot + 1) % REC_FAILED_NUM;
}

} // namespace pm_sleep_rules
