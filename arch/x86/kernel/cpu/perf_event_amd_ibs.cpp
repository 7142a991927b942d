// AMD instruction-based sampling: the sampling PMUs "ibs_fetch" and
// "ibs_op". Every N fetches or micro-operations the processor tags one
// and, through the extended-LVT entry named by the IBS control register,
// raises an NMI with registers describing it. Precise cycle and
// micro-operation events of the core PMU land on "ibs_op".
//
// The per-CPU state bits are changed with atomic bit operations because
// the NMI handler tests them; counts use compare-and-exchange.
#include <asm/amd_nb.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/msr.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/syscore_ops.h>
#include <varno/kprobes.h>

#include "perf_event.h"
#include "perf_event_amd.h"

// The north-bridge configuration words (asm/amd_nb.h); none until a
// provider registers them.
constinit struct amd_nb_config_ops *amd_nb_config = nullptr;

namespace {

constexpr u32 MSR_AMD64_IBSFETCHCTL = 0xc0011030;
constexpr u32 MSR_AMD64_IBSOPCTL = 0xc0011033;
constexpr u32 MSR_AMD64_IBSCTL = 0xc001103a;
constexpr u32 IBSCTL_LVT_OFFSET_VALID = 1U << 8;
constexpr u32 IBSCTL_LVT_OFFSET_MASK = 0x0f;
constexpr u32 IBSCTL = 0x1cc; // north-bridge configuration offset

constexpr u32 IBS_CPUID_FEATURES = 0x8000001b;
constexpr u32 IBS_CAPS_AVAIL = 1U << 0;
constexpr u32 IBS_CAPS_OPCNT = 1U << 3;
constexpr u32 IBS_CAPS_OPCNTEXT = 1U << 4;
constexpr u32 IBS_CAPS_RIPINVALIDCHK = 1U << 7;
constexpr u32 IBS_CAPS_DEFAULT = 0x7; // valid, fetch and op sampling

constexpr u64 IBS_FETCH_CONFIG_MASK = 0x020000000000ffffULL; // maximum count, randomise
constexpr u64 IBS_FETCH_CNT = 0xffff0000ULL;
constexpr u64 IBS_FETCH_ENABLE = 1ULL << 48;
constexpr u64 IBS_FETCH_VAL = 1ULL << 49;
constexpr u64 IBS_FETCH_MAX_CNT = 0xffff;
constexpr u64 IBS_OP_CONFIG_MASK = 0xffff;
constexpr u64 IBS_OP_MAX_CNT = 0xffff;
constexpr u64 IBS_OP_ENABLE = 1ULL << 17;
constexpr u64 IBS_OP_VAL = 1ULL << 18;
constexpr u64 IBS_OP_CNT_CTL = 1ULL << 19;
constexpr u64 IBS_OP_CUR_CNT = 0xfffffULL << 32;
constexpr u64 IBS_RIP_INVALID = 1ULL << 38;

constexpr u8 APIC_EILVT_MSG_FIX = 0x0;
constexpr u8 APIC_EILVT_MSG_NMI = 0x4;
constexpr u8 APIC_EILVT_MASKED = 1;
constexpr unsigned int APIC_EILVT_NR_MAX = 4;

constexpr int IBS_MIN_PERIOD = 16;
constexpr u16 KERNEL_CS = 0x10;
constexpr u16 USER_CS = 0x33;
// The exact-IP mark of a sample's flags (perf_misc_flags).
constexpr unsigned long PERF_EFLAGS_EXACT = 1UL << 3;

// Bits of cpu_perf_ibs::state.
constexpr unsigned int IBS_ENABLED = 0;
constexpr unsigned int IBS_STARTED = 1;
constexpr unsigned int IBS_STOPPING = 2;

constexpr int IBS_MAX_REGS = 8;

struct cpu_perf_ibs {
	struct perf_event *event;
	unsigned long state;
};

struct perf_ibs {
	struct pmu pmu;
	unsigned int msr;
	u64 config_mask;
	u64 cnt_mask;
	u64 enable_mask;
	u64 valid_mask;
	u64 max_period;
	unsigned long offset_mask[1];
	int offset_max;
	struct cpu_perf_ibs *pcpu;
	struct attribute **format_attrs;
	struct attribute_group format_group;
	const struct attribute_group *attr_groups[2];
	u64 (*get_count)(u64 config);
};

// The raw data of a sample: the register count in bytes, then the
// recorded payload: the capability word and the registers.
struct perf_ibs_data {
	u32 size;
	u32 caps;
	u64 regs[IBS_MAX_REGS];
};
static_assert(__builtin_offsetof(perf_ibs_data, caps) == 4);
static_assert(__builtin_offsetof(perf_ibs_data, regs) == 8);

constinit u32 ibs_caps;

} // namespace

extern "C" u32 get_ibs_caps(void)
{
	return __atomic_load_n(&ibs_caps, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(get_ibs_caps);

namespace {
extern struct perf_ibs perf_ibs_fetch, perf_ibs_op;
}

// The dynamic types of the two PMUs, for the in-kernel tests; -1 when
// they are not registered.
int amd_ibs_pmu_type(bool op)
{
	const struct perf_ibs &p = op ? perf_ibs_op : perf_ibs_fetch;
	return p.pcpu ? p.pmu.type : -1;
}

namespace {

u64 get_ibs_fetch_count(u64 config) { return (config & IBS_FETCH_CNT) >> 12; }

u64 get_ibs_op_count(u64 config)
{
	u64 count = 0;
	if (config & IBS_OP_VAL)
		count += (config & IBS_OP_MAX_CNT) << 4; // a period ended
	if (ibs_caps & IBS_CAPS_OPCNT)
		count += (config & IBS_OP_CUR_CNT) >> 32 & 0xffff0;
	return count;
}

int perf_ibs_init(struct perf_event *event);
int perf_ibs_add(struct perf_event *event, int flags);
void perf_ibs_del(struct perf_event *event, int flags);
void perf_ibs_start(struct perf_event *event, int flags);
void perf_ibs_stop(struct perf_event *event, int flags);
void perf_ibs_read(struct perf_event *) {}

constexpr struct pmu ibs_pmu_ops()
{
	struct pmu p{};
	p.task_ctx_nr = perf_invalid_context;
	p.event_init = perf_ibs_init;
	p.add = perf_ibs_add;
	p.del = perf_ibs_del;
	p.start = perf_ibs_start;
	p.stop = perf_ibs_stop;
	p.read = perf_ibs_read;
	return p;
}

perf_format_attr format_attr_rand_en = make_format_attr("rand_en", "config:57");
perf_format_attr format_attr_cnt_ctl = make_format_attr("cnt_ctl", "config:19");
struct attribute *fetch_attrs[] = {&format_attr_rand_en.attr.attr, nullptr};
struct attribute *op_attrs[] = {nullptr, nullptr}; // "cnt_ctl" with micro-op counting

constinit struct perf_ibs perf_ibs_fetch = [] {
	struct perf_ibs p{};
	p.pmu = ibs_pmu_ops();
	p.msr = MSR_AMD64_IBSFETCHCTL;
	p.config_mask = IBS_FETCH_CONFIG_MASK;
	p.cnt_mask = IBS_FETCH_MAX_CNT;
	p.enable_mask = IBS_FETCH_ENABLE;
	p.valid_mask = IBS_FETCH_VAL;
	p.max_period = IBS_FETCH_MAX_CNT << 4;
	p.offset_mask[0] = 0x7;
	p.offset_max = 3;
	p.format_attrs = fetch_attrs;
	p.get_count = get_ibs_fetch_count;
	return p;
}();

constinit struct perf_ibs perf_ibs_op = [] {
	struct perf_ibs p{};
	p.pmu = ibs_pmu_ops();
	p.msr = MSR_AMD64_IBSOPCTL;
	p.config_mask = IBS_OP_CONFIG_MASK;
	p.cnt_mask = IBS_OP_MAX_CNT;
	p.enable_mask = IBS_OP_ENABLE;
	p.valid_mask = IBS_OP_VAL;
	p.max_period = IBS_OP_MAX_CNT << 4;
	p.offset_mask[0] = 0x7f;
	p.offset_max = 7;
	p.format_attrs = op_attrs;
	p.get_count = get_ibs_op_count;
	return p;
}();

struct perf_ibs *get_ibs_pmu(int type)
{
	if (perf_ibs_fetch.pmu.type == type)
		return &perf_ibs_fetch;
	if (perf_ibs_op.pmu.type == type)
		return &perf_ibs_op;
	return nullptr;
}

// A precise core event as an "ibs_op" config: cycles (hardware cycles or
// raw 0x76) or micro-operations (raw 0xc1).
int perf_ibs_precise_event(struct perf_event *event, u64 *config)
{
	switch (event->attr.precise_ip) {
	case 0:
		return -ENOENT;
	case 1:
	case 2:
		break;
	default:
		return -EOPNOTSUPP;
	}
	switch (event->attr.type) {
	case PERF_TYPE_HARDWARE:
		if (event->attr.config == PERF_COUNT_HW_CPU_CYCLES) {
			*config = 0;
			return 0;
		}
		return -EOPNOTSUPP;
	case PERF_TYPE_RAW:
		switch (event->attr.config) {
		case 0x0076:
			*config = 0;
			return 0;
		case 0x00c1:
			*config = IBS_OP_CNT_CTL;
			return 0;
		default:
			return -EOPNOTSUPP;
		}
	default:
		return -ENOENT;
	}
}

int perf_ibs_init(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 config;
	struct perf_ibs *perf_ibs = get_ibs_pmu(event->attr.type);
	if (perf_ibs) {
		config = event->attr.config;
	} else {
		perf_ibs = &perf_ibs_op;
		const int ret = perf_ibs_precise_event(event, &config);
		if (ret)
			return ret;
	}
	if (event->pmu != &perf_ibs->pmu)
		return -ENOENT;
	const struct perf_event_attr &a = event->attr;
	if (a.exclude_user || a.exclude_kernel || a.exclude_hv || a.exclude_idle || a.exclude_host || a.exclude_guest)
		return -EINVAL;
	if (config & ~perf_ibs->config_mask)
		return -EINVAL;
	if (hwc->sample_period) {
		if (config & perf_ibs->cnt_mask)
			return -EINVAL; // a maximum count and a period: which one?
		// The low four bits are not counted by the hardware.
		hwc->sample_period &= ~0x0fULL;
		if (!hwc->sample_period)
			hwc->sample_period = 0x10;
	} else {
		const u64 max_cnt = config & perf_ibs->cnt_mask;
		config &= ~perf_ibs->cnt_mask;
		event->attr.sample_period = max_cnt << 4;
		hwc->sample_period = event->attr.sample_period;
	}
	if (!hwc->sample_period)
		return -EINVAL;
	hwc->last_period = hwc->sample_period;
	atomic64_set(&hwc->period_left, static_cast<long>(hwc->sample_period));
	hwc->config_base = perf_ibs->msr;
	hwc->config = config;
	return 0;
}

// The next hardware period; true when a software period ended.
bool perf_event_set_period(struct hw_perf_event *hwc, u64 min, u64 max, u64 *hw_period)
{
	s64 left = atomic64_read(&hwc->period_left);
	const s64 period = static_cast<s64>(hwc->sample_period);
	bool overflow = false;
	if (left <= -period) {
		left = period;
		atomic64_set(&hwc->period_left, left);
		hwc->last_period = static_cast<u64>(period);
		overflow = true;
	}
	if (left < static_cast<s64>(min)) {
		left += period;
		atomic64_set(&hwc->period_left, left);
		hwc->last_period = static_cast<u64>(period);
		overflow = true;
	}
	// Past the maximum, program what keeps the rest at least the minimum.
	if (static_cast<u64>(left) > max) {
		left -= static_cast<s64>(max);
		if (static_cast<u64>(left) > max)
			left = static_cast<s64>(max);
		else if (static_cast<u64>(left) < min)
			left = static_cast<s64>(min);
	}
	*hw_period = static_cast<u64>(left);
	return overflow;
}

bool perf_ibs_set_period(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 *period)
{
	const bool overflow = perf_event_set_period(hwc, IBS_MIN_PERIOD, perf_ibs->max_period, period);
	atomic64_set(&hwc->prev_count, 0);
	return overflow;
}

int perf_ibs_event_update(struct perf_ibs *perf_ibs, struct perf_event *event, u64 *config)
{
	struct hw_perf_event *hwc = &event->hw;
	const int shift = 64 - 63; // counts are below 2^63
	u64 prev_raw, new_raw;
	for (;;) {
		prev_raw = static_cast<u64>(atomic64_read(&hwc->prev_count));
		new_raw = perf_ibs->get_count(*config);
		if (static_cast<u64>(atomic64_cmpxchg(&hwc->prev_count, static_cast<long>(prev_raw),
						      static_cast<long>(new_raw))) == prev_raw)
			break;
		rdmsrl(static_cast<u32>(hwc->config_base), *config);
	}
	s64 delta = static_cast<s64>((new_raw << shift) - (prev_raw << shift));
	delta >>= shift;
	atomic64_add(delta, &event->count);
	atomic64_sub(delta, &hwc->period_left);
	return 1;
}

void perf_ibs_enable_event(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 config)
{
	wrmsrl(static_cast<u32>(hwc->config_base), hwc->config | config | perf_ibs->enable_mask);
}

// The maximum count goes first, then the enable bit, in two writes.
void perf_ibs_disable_event(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 config)
{
	config &= ~perf_ibs->cnt_mask;
	wrmsrl(static_cast<u32>(hwc->config_base), config);
	config &= ~perf_ibs->enable_mask;
	wrmsrl(static_cast<u32>(hwc->config_base), config);
}

struct perf_ibs *ibs_of(struct perf_event *event) { return reinterpret_cast<struct perf_ibs *>(event->pmu); }

struct cpu_perf_ibs *this_pcpu(struct perf_ibs *perf_ibs) { return this_cpu_ptr(perf_ibs->pcpu); }

void perf_ibs_start(struct perf_event *event, int)
{
	struct hw_perf_event *hwc = &event->hw;
	struct perf_ibs *perf_ibs = ibs_of(event);
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
	if (WARN_ON_ONCE(!(hwc->state & PERF_HW_STOPPED)))
		return;
	WARN_ON_ONCE(!(hwc->state & PERF_HW_UPTODATE));
	hwc->state = 0;
	u64 period;
	perf_ibs_set_period(perf_ibs, hwc, &period);
	set_bit(IBS_STARTED, &pcpu->state);
	perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
	perf_event_update_userpage(event);
}

void perf_ibs_stop(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;
	struct perf_ibs *perf_ibs = ibs_of(event);
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
	const bool stopping = test_and_clear_bit(IBS_STARTED, &pcpu->state);
	if (!stopping && (hwc->state & PERF_HW_UPTODATE))
		return;
	u64 config;
	rdmsrl(static_cast<u32>(hwc->config_base), config);
	if (stopping) {
		set_bit(IBS_STOPPING, &pcpu->state);
		perf_ibs_disable_event(perf_ibs, hwc, config);
		WARN_ON_ONCE(hwc->state & PERF_HW_STOPPED);
		hwc->state |= PERF_HW_STOPPED;
	}
	if (hwc->state & PERF_HW_UPTODATE)
		return;
	(void)flags;
	// A completed period's rollover is not counted here: the NMI does.
	config &= ~perf_ibs->valid_mask;
	perf_ibs_event_update(perf_ibs, event, &config);
	hwc->state |= PERF_HW_UPTODATE;
}

int perf_ibs_add(struct perf_event *event, int flags)
{
	struct perf_ibs *perf_ibs = ibs_of(event);
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
	if (test_and_set_bit(IBS_ENABLED, &pcpu->state))
		return -ENOSPC;
	event->hw.state = PERF_HW_STOPPED | PERF_HW_UPTODATE;
	pcpu->event = event;
	if (flags & PERF_PMU_FLAG_START)
		perf_ibs_start(event, PERF_PMU_FLAG_RELOAD);
	return 0;
}

void perf_ibs_del(struct perf_event *event, int)
{
	struct perf_ibs *perf_ibs = ibs_of(event);
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
	if (!test_and_clear_bit(IBS_ENABLED, &pcpu->state))
		return;
	perf_ibs_stop(event, PERF_PMU_FLAG_UPDATE);
	pcpu->event = nullptr;
	perf_event_update_userpage(event);
}

// ---- The interrupt -----------------------------------------------------------------------

// The registers a sample reads after the control register.
int perf_ibs_read_sample(struct perf_ibs *perf_ibs, struct perf_event *event, struct perf_ibs_data *ibs_data)
{
	int offset_max;
	if (event->attr.sample_type & PERF_SAMPLE_RAW)
		offset_max = perf_ibs->offset_max;
	else if (perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_RIPINVALIDCHK))
		offset_max = 3; // op RIP and op data 1
	else
		offset_max = 2; // the first register after the control register
	int count = 1;
	for (int offset = 1; offset < offset_max && offset < IBS_MAX_REGS; offset++) {
		if (!(perf_ibs->offset_mask[0] & (1UL << offset)))
			continue;
		rdmsrl(perf_ibs->msr + static_cast<unsigned int>(offset), ibs_data->regs[count]);
		count++;
	}
	return count;
}

int perf_ibs_handle_irq(struct perf_ibs *perf_ibs, struct pt_regs *iregs)
{
	struct cpu_perf_ibs *pcpu = this_pcpu(perf_ibs);
	struct perf_event *event = pcpu->event;
	if (!test_bit(IBS_STARTED, &pcpu->state)) {
		// A late NMI after the event stopped: claimed once.
		return test_and_clear_bit(IBS_STOPPING, &pcpu->state) ? 1 : 0;
	}
	struct hw_perf_event *hwc = &event->hw;
	struct perf_ibs_data ibs_data;
	rdmsrl(static_cast<u32>(hwc->config_base), ibs_data.regs[0]);
	if (!(ibs_data.regs[0] & perf_ibs->valid_mask))
		return 0;
	perf_ibs_event_update(perf_ibs, event, &ibs_data.regs[0]);
	struct perf_sample_data data;
	perf_sample_data_init(&data, 0, hwc->last_period);
	u64 period;
	if (!perf_ibs_set_period(perf_ibs, hwc, &period)) {
		perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
		return 1;
	}
	ibs_data.caps = ibs_caps;
	const int count = perf_ibs_read_sample(perf_ibs, event, &ibs_data);
	ibs_data.size = static_cast<u32>(sizeof(u64) * count);

	struct pt_regs regs = *iregs;
	if (perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_RIPINVALIDCHK) && count > 2 &&
	    (ibs_data.regs[2] & IBS_RIP_INVALID)) {
		regs.flags &= ~PERF_EFLAGS_EXACT;
	} else if (count > 1) {
		regs.ip = ibs_data.regs[1];
		regs.cs = static_cast<long>(ibs_data.regs[1]) < 0 ? KERNEL_CS : USER_CS;
		regs.flags |= PERF_EFLAGS_EXACT;
	}
	struct perf_raw_record raw;
	if (event->attr.sample_type & PERF_SAMPLE_RAW) {
		raw.size = sizeof(u32) + ibs_data.size;
		raw.data = &ibs_data.caps;
		data.raw = &raw;
	}
	const int throttle = perf_event_overflow(event, &data, &regs);
	if (throttle)
		perf_ibs_disable_event(perf_ibs, hwc, ibs_data.regs[0]);
	else
		perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
	perf_event_update_userpage(event);
	return 1;
}

int perf_ibs_nmi_handler(unsigned int, struct pt_regs *regs)
{
	int handled = perf_ibs_handle_irq(&perf_ibs_fetch, regs);
	handled += perf_ibs_handle_irq(&perf_ibs_op, regs);
	if (handled)
		inc_irq_stat(apic_perf_irqs);
	return handled;
}
NOKPROBE_SYMBOL(perf_ibs_nmi_handler);

struct nmiaction perf_ibs_nmi_action = {
	.list = {},
	.handler = perf_ibs_nmi_handler,
	.max_duration = 0,
	.irq_work = {},
	.flags = 0,
	.name = "perf_ibs",
};

} // namespace

// ---- Start-up ----------------------------------------------------------------------------

static u32 __get_ibs_caps(void)
{
	if (!boot_cpu_has(X86_FEATURE_IBS))
		return 0;
	// The leaf of the capabilities is missing on early parts.
	if (boot_cpu_data.extended_cpuid_level < IBS_CPUID_FEATURES)
		return IBS_CAPS_DEFAULT;
	const u32 caps = cpuid_eax(IBS_CPUID_FEATURES);
	if (!(caps & IBS_CAPS_AVAIL))
		return IBS_CAPS_DEFAULT;
	return caps;
}

static int perf_ibs_pmu_init(struct perf_ibs *perf_ibs, const char *name)
{
	perf_ibs->pcpu = alloc_percpu(struct cpu_perf_ibs);
	if (!perf_ibs->pcpu)
		return -ENOMEM;
	if (perf_ibs->format_attrs[0]) {
		perf_ibs->format_group.name = "format";
		perf_ibs->format_group.attrs = perf_ibs->format_attrs;
		perf_ibs->attr_groups[0] = &perf_ibs->format_group;
		perf_ibs->pmu.attr_groups = perf_ibs->attr_groups;
	}
	const int ret = perf_pmu_register(&perf_ibs->pmu, name, -1);
	if (ret) {
		free_percpu(perf_ibs->pcpu);
		perf_ibs->pcpu = nullptr;
	}
	return ret;
}

static int get_eilvt(int offset)
{
	return !setup_APIC_eilvt(static_cast<u8>(offset), 0, APIC_EILVT_MSG_NMI, APIC_EILVT_MASKED);
}

static int put_eilvt(int offset)
{
	return !setup_APIC_eilvt(static_cast<u8>(offset), 0, 0, APIC_EILVT_MASKED);
}

// Whether this CPU's IBS offset is valid and its entry can take NMIs.
static bool ibs_eilvt_valid(void)
{
	PreemptDisableGuard no_preempt;
	u64 val;
	rdmsrl(MSR_AMD64_IBSCTL, val);
	const int offset = static_cast<int>(val & IBSCTL_LVT_OFFSET_MASK);
	if (!(val & IBSCTL_LVT_OFFSET_VALID)) {
		pr_err("[Firmware Bug]: cpu %d, invalid IBS interrupt offset %d (MSR%08X=0x%016llx)\n",
		       smp_processor_id(), offset, MSR_AMD64_IBSCTL, static_cast<unsigned long long>(val));
		return false;
	}
	if (!get_eilvt(offset)) {
		pr_err("[Firmware Bug]: cpu %d, IBS interrupt offset %d not available (MSR%08X=0x%016llx)\n",
		       smp_processor_id(), offset, MSR_AMD64_IBSCTL, static_cast<unsigned long long>(val));
		return false;
	}
	return true;
}

// Writes the offset to every north bridge and reads it back.
static int setup_ibs_ctl(int ibs_eilvt_off)
{
	if (!amd_nb_config || amd_nb_config->count() == 0) {
		pr_debug("No CPU node configured for IBS\n");
		return -ENODEV;
	}
	const u32 want = static_cast<u32>(ibs_eilvt_off) | IBSCTL_LVT_OFFSET_VALID;
	for (int node = 0; node < amd_nb_config->count(); node++) {
		u32 value = 0;
		amd_nb_config->write(node, IBSCTL, want);
		amd_nb_config->read(node, IBSCTL, &value);
		if (value != want) {
			pr_debug("Failed to setup IBS LVT offset, IBSCTL = 0x%08x\n", value);
			return -EINVAL;
		}
	}
	return 0;
}

// Family 10h: firmware leaves the offset unassigned; take the first free
// extended entry from 1 to 3 and tell the north bridges.
static int force_ibs_eilvt_setup(void)
{
	int offset;
	{
		PreemptDisableGuard no_preempt;
		for (offset = 1; offset < static_cast<int>(APIC_EILVT_NR_MAX); offset++)
			if (get_eilvt(offset))
				break;
	}
	if (offset == static_cast<int>(APIC_EILVT_NR_MAX)) {
		pr_debug("No EILVT entry available\n");
		return -EBUSY;
	}
	int ret = setup_ibs_ctl(offset);
	if (!ret && !ibs_eilvt_valid())
		ret = -EFAULT;
	if (ret) {
		put_eilvt(offset);
		return ret;
	}
	pr_info("IBS: LVT offset %d assigned\n", offset);
	return 0;
}

static int get_ibs_lvt_offset(void)
{
	u64 val;
	rdmsrl(MSR_AMD64_IBSCTL, val);
	if (!(val & IBSCTL_LVT_OFFSET_VALID))
		return -EINVAL;
	return static_cast<int>(val & IBSCTL_LVT_OFFSET_MASK);
}

static void setup_APIC_ibs(void *)
{
	const int offset = get_ibs_lvt_offset();
	if (offset >= 0 && !setup_APIC_eilvt(static_cast<u8>(offset), 0, APIC_EILVT_MSG_NMI, 0))
		return;
	pr_warn("perf: IBS APIC setup failed on cpu #%d\n", smp_processor_id());
}

static void clear_APIC_ibs(void *)
{
	const int offset = get_ibs_lvt_offset();
	if (offset >= 0)
		setup_APIC_eilvt(static_cast<u8>(offset), 0, APIC_EILVT_MSG_FIX, 1);
}

static int perf_ibs_suspend(void)
{
	clear_APIC_ibs(nullptr);
	return 0;
}

static void perf_ibs_resume(void)
{
	if (boot_cpu_data.x86 == 0x10)
		force_ibs_eilvt_setup();
	setup_APIC_ibs(nullptr);
}

static struct syscore_ops perf_ibs_syscore_ops = {
	.node = {},
	.suspend = perf_ibs_suspend,
	.resume = perf_ibs_resume,
	.shutdown = nullptr,
};

static int perf_ibs_cpu_notifier(struct notifier_block *, unsigned long action, void *)
{
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_STARTING:
		setup_APIC_ibs(nullptr);
		break;
	case CPU_EV_DYING:
		clear_APIC_ibs(nullptr);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block perf_ibs_cpu_nb = {.notifier_call = perf_ibs_cpu_notifier, .next = nullptr, .priority = 20};

static __init int perf_event_ibs_init(u32 caps)
{
	perf_ibs_pmu_init(&perf_ibs_fetch, "ibs_fetch");
	if (caps & IBS_CAPS_OPCNTEXT) {
		perf_ibs_op.config_mask |= IBS_OP_CNT_CTL;
		op_attrs[0] = &format_attr_cnt_ctl.attr.attr;
	}
	perf_ibs_pmu_init(&perf_ibs_op, "ibs_op");
	__register_nmi_handler(NMI_LOCAL, &perf_ibs_nmi_action);
	pr_info("perf: AMD IBS detected (0x%08x)\n", caps);
	return 0;
}

static __init int amd_ibs_init(void)
{
	const u32 caps = __get_ibs_caps();
	if (!caps)
		return -ENODEV;
	if (boot_cpu_data.x86 == 0x10)
		force_ibs_eilvt_setup(); // the check below decides
	if (!ibs_eilvt_valid()) {
		pr_err("Failed to setup IBS, %d\n", -EINVAL);
		return -EINVAL;
	}
	register_syscore_ops(&perf_ibs_syscore_ops);
	{
		get_online_cpus();
		__atomic_store_n(&ibs_caps, caps, __ATOMIC_SEQ_CST);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		// Every processor, this one included: its entry is still masked
		// from the offset check.
		on_each_cpu(setup_APIC_ibs, nullptr, 1);
		__register_cpu_notifier(&perf_ibs_cpu_nb);
		put_online_cpus();
	}
	return perf_event_ibs_init(caps);
}
device_initcall(amd_ibs_init);
