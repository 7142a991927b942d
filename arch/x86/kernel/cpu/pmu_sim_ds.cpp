// The simulated PMU's debug store and last-branch records (see
// asm/pmu_sim_ds.h). Per-processor state, touched only on its processor
// with interrupts off (the register operations of pmu_sim.cpp hold them
// off around every call here).
#include <asm/msr-index.h>
#include <asm/perf_event.h>
#include <asm/pmu_sim_ds.h>
#include <varno/cpumask.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr u32 MISC_BTS_UNAVAILABLE = 1U << 11;
constexpr u32 MISC_PEBS_UNAVAILABLE = 1U << 12;

// The LBR select bits that suppress branches ending in ring 0 and in the
// other rings.
constexpr u64 LBR_SEL_KERNEL = 1ULL << 0;
constexpr u64 LBR_SEL_USER = 1ULL << 1;

constexpr unsigned int MAX_LBR = 16;

// The debug-store features of one Intel profile.
struct ds_profile {
	const char *name;
	u8 lbr_nr;
	u16 lbr_from, lbr_to;
	u8 lbr_format;
	bool bts, pebs, pebs_trap;
	u8 pebs_format;
};

constinit const ds_profile ds_profiles[] = {
	{"core2", 4, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO, 1, true, true, true, 0},
	{"atom", 8, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO, 3, true, true, true, 0},
	{"silvermont", 8, MSR_LBR_CORE_FROM, MSR_LBR_CORE_TO, 3, true, true, true, 0},
	{"nehalem", 16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, 3, true, true, true, 1},
	{"westmere", 16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, 3, true, true, true, 1},
	{"sandybridge", 16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, 3, true, true, true, 1},
	{"ivybridge", 16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, 3, true, true, true, 1},
	{"haswell", 16, MSR_LBR_NHM_FROM, MSR_LBR_NHM_TO, 4, true, true, true, 2},
};

const ds_profile *find(const char *name)
{
	if (!name)
		return nullptr;
	for (const ds_profile &p : ds_profiles)
		if (strcmp(p.name, name) == 0)
			return &p;
	return nullptr;
}

// Set once, when pmu_sim.cpp first asks about the profile at start-up
// (every register access asks, so the answer is kept, found or not).
constinit const ds_profile *profile = nullptr;
constinit bool looked_up = false;

const ds_profile *profile_of(const char *name)
{
	if (!looked_up) {
		profile = find(name);
		looked_up = true;
	}
	return profile;
}

struct ds_cpu_state {
	u64 ds_area;
	u64 pebs_enable;
	u64 debugctl;
	u64 lbr_select;
	u64 lbr_tos;
	u64 lbr_from[MAX_LBR];
	u64 lbr_to[MAX_LBR];
	u64 pebs_records;
};
DEFINE_PER_CPU(ds_cpu_state, sim_ds);

// The registers of the next PEBS records; a test sets them before it
// drives a counter over its width.
constinit pmu_sim_pebs_sample pebs_sample = {};

// The debug-store area as the processor reads it (a kernel linear
// address: the driver allocates it in kernel memory).
struct sim_debug_store {
	u64 bts_buffer_base, bts_index, bts_absolute_maximum, bts_interrupt_threshold;
	u64 pebs_buffer_base, pebs_index, pebs_absolute_maximum, pebs_interrupt_threshold;
};

sim_debug_store *area(const ds_cpu_state &s) { return reinterpret_cast<sim_debug_store *>(s.ds_area); }

constexpr unsigned int pebs_record_bytes(unsigned int format)
{
	return format == 0 ? 144 : format == 1 ? 176 : 192;
}

// Writes one record; true when the index reached the threshold.
bool write_pebs_record(ds_cpu_state &s, unsigned int idx)
{
	sim_debug_store *ds = area(s);
	if (!ds || !ds->pebs_buffer_base)
		return false;
	const unsigned int size = pebs_record_bytes(profile->pebs_format);
	if (ds->pebs_index + size > ds->pebs_absolute_maximum)
		return ds->pebs_index >= ds->pebs_interrupt_threshold;
	u64 rec[24] = {};
	const pmu_sim_pebs_sample &p = pebs_sample;
	rec[0] = p.flags;
	rec[1] = p.ip;
	rec[2] = p.ax;
	rec[8] = p.bp;
	rec[9] = p.sp;
	rec[18] = 1ULL << idx; // status
	rec[19] = p.dla;
	rec[20] = p.dse;
	rec[21] = p.lat;
	rec[22] = p.real_ip;
	rec[23] = p.tsx_tuning;
	memcpy(reinterpret_cast<void *>(ds->pebs_index), rec, size);
	ds->pebs_index += size;
	s.pebs_records++;
	return ds->pebs_index >= ds->pebs_interrupt_threshold;
}

// The LBR "from" value of the profile's format.
u64 encode_lbr_from(u64 from, u64 to, u32 flags)
{
	switch (profile->lbr_format) {
	case 0:
		return (from & 0xffffffffULL) | (to << 32);
	case 3:
		return (from & ~(1ULL << 63)) | ((flags & PMU_SIM_BRANCH_MISPRED) ? 1ULL << 63 : 0);
	case 4:
		return (from & ((1ULL << 61) - 1)) | ((flags & PMU_SIM_BRANCH_MISPRED) ? 1ULL << 63 : 0) |
		       ((flags & PMU_SIM_BRANCH_IN_TX) ? 1ULL << 62 : 0) |
		       ((flags & PMU_SIM_BRANCH_ABORT) ? 1ULL << 61 : 0);
	default:
		return from;
	}
}

bool lbr_suppressed(const ds_cpu_state &s, u64 to)
{
	return (s.lbr_select & ((to >> 63) ? LBR_SEL_KERNEL : LBR_SEL_USER)) != 0;
}

void record_lbr(ds_cpu_state &s, u64 from, u64 to, u32 flags)
{
	if (!(s.debugctl & DEBUGCTLMSR_LBR) || lbr_suppressed(s, to))
		return;
	s.lbr_tos = (s.lbr_tos + 1) & (profile->lbr_nr - 1u);
	s.lbr_from[s.lbr_tos] = encode_lbr_from(from, to, flags);
	s.lbr_to[s.lbr_tos] = to;
}

// True when the BTS interrupt is due.
bool record_bts(ds_cpu_state &s, u64 from, u64 to)
{
	const u64 on = DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS;
	if ((s.debugctl & on) != on)
		return false;
	const bool kernel = (from >> 63) != 0;
	if (s.debugctl & (kernel ? DEBUGCTLMSR_BTS_OFF_OS : DEBUGCTLMSR_BTS_OFF_USR))
		return false;
	sim_debug_store *ds = area(s);
	if (!ds || !ds->bts_buffer_base || ds->bts_index + 24 > ds->bts_absolute_maximum)
		return false;
	const u64 rec[3] = {from, to, 0};
	memcpy(reinterpret_cast<void *>(ds->bts_index), rec, sizeof(rec));
	ds->bts_index += sizeof(rec);
	return (s.debugctl & DEBUGCTLMSR_BTINT) && ds->bts_index >= ds->bts_interrupt_threshold;
}

// Which LBR register msr is: 0 none, else 1 + index, negative for "to".
int lbr_register(u32 msr)
{
	if (!profile || !profile->lbr_nr)
		return 0;
	if (msr >= profile->lbr_from && msr < profile->lbr_from + profile->lbr_nr)
		return static_cast<int>(msr - profile->lbr_from) + 1;
	if (msr >= profile->lbr_to && msr < profile->lbr_to + profile->lbr_nr)
		return -(static_cast<int>(msr - profile->lbr_to) + 1);
	return 0;
}

} // namespace

extern "C" bool pmu_sim_ds_owns(const char *name, u32 msr)
{
	if (!profile_of(name))
		return false;
	switch (msr) {
	case MSR_IA32_DS_AREA:
	case MSR_IA32_PEBS_ENABLE:
	case MSR_IA32_DEBUGCTLMSR:
		return true;
	case MSR_LBR_SELECT:
	case MSR_LBR_TOS:
		return profile->lbr_nr != 0;
	default:
		return lbr_register(msr) != 0;
	}
}

extern "C" u64 pmu_sim_ds_read(u32 msr)
{
	const ds_cpu_state &s = *this_cpu_ptr(&sim_ds);
	switch (msr) {
	case MSR_IA32_DS_AREA:
		return s.ds_area;
	case MSR_IA32_PEBS_ENABLE:
		return s.pebs_enable;
	case MSR_IA32_DEBUGCTLMSR:
		return s.debugctl;
	case MSR_LBR_SELECT:
		return s.lbr_select;
	case MSR_LBR_TOS:
		return s.lbr_tos;
	default:
		break;
	}
	const int r = lbr_register(msr);
	return r > 0 ? s.lbr_from[r - 1] : s.lbr_to[-r - 1];
}

extern "C" bool pmu_sim_ds_write(u32 msr, u64 value)
{
	ds_cpu_state &s = *this_cpu_ptr(&sim_ds);
	switch (msr) {
	case MSR_IA32_DS_AREA:
		s.ds_area = value;
		return true;
	case MSR_IA32_PEBS_ENABLE:
		s.pebs_enable = value;
		return true;
	case MSR_IA32_DEBUGCTLMSR:
		s.debugctl = value;
		return true;
	case MSR_LBR_SELECT:
		s.lbr_select = value & 0x1ff;
		return true;
	case MSR_LBR_TOS:
		s.lbr_tos = value & (profile->lbr_nr - 1u);
		return true;
	default:
		break;
	}
	const int r = lbr_register(msr);
	if (r > 0)
		s.lbr_from[r - 1] = value;
	else
		s.lbr_to[-r - 1] = value;
	return true;
}

extern "C" u64 pmu_sim_ds_misc_enable(const char *name, u64 native)
{
	const ds_profile *p = profile_of(name);
	if (!p)
		return native;
	native &= ~static_cast<u64>(MISC_BTS_UNAVAILABLE | MISC_PEBS_UNAVAILABLE);
	return native | (p->bts ? 0 : MISC_BTS_UNAVAILABLE) | (p->pebs ? 0 : MISC_PEBS_UNAVAILABLE);
}

extern "C" u64 pmu_sim_ds_capabilities(const char *name)
{
	const ds_profile *p = profile_of(name);
	if (!p)
		return 0;
	return p->lbr_format | (p->pebs_trap ? 1ULL << 6 : 0) | (static_cast<u64>(p->pebs_format) << 8);
}

extern "C" void pmu_sim_ds_cpuid(const char *name, u32 *ecx, u32 *edx)
{
	const ds_profile *p = profile_of(name);
	if (!p || !(p->bts || p->pebs))
		return;
	*edx |= 1U << 21; // debug store
	*ecx |= 1U << 2;  // 64-bit debug store
}

extern "C" int pmu_sim_ds_counter_overflow(unsigned int idx)
{
	if (!profile)
		return -1;
	ds_cpu_state &s = *this_cpu_ptr(&sim_ds);
	if (!(s.pebs_enable & (1ULL << idx)))
		return -1;
	return write_pebs_record(s, idx) ? 1 : 0;
}

extern "C" void pmu_sim_set_pebs_sample(const struct pmu_sim_pebs_sample *sample)
{
	pebs_sample = *sample;
}

extern "C" u64 pmu_sim_pebs_records(void)
{
	IrqSaveGuard irqs_off;
	return this_cpu_ptr(&sim_ds)->pebs_records;
}

extern "C" void pmu_sim_inject_branch(u64 from, u64 to, u32 flags)
{
	if (!profile)
		return;
	bool pmi;
	{
		IrqSaveGuard irqs_off;
		ds_cpu_state &s = *this_cpu_ptr(&sim_ds);
		if (profile->lbr_nr)
			record_lbr(s, from, to, flags);
		pmi = record_bts(s, from, to);
	}
	if (pmi)
		pmu_sim_raise_pmi();
}

extern "C" int pmu_sim_lbr_depth(void) { return profile ? profile->lbr_nr : 0; }

// ---- debugfs: pmu_sim/pebs and pmu_sim/branch ----------------------------------------

namespace {

// Copies a short control line from the user.
ssize_t read_line(const char __user *ubuf, size_t cnt, char *buf, size_t size)
{
	if (cnt >= size)
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	return 0;
}

int pebs_show(struct seq_file *m, void *)
{
	seq_puts(m, "IP REAL_IP DLA DSE LAT (hexadecimal)\n");
	return 0;
}

// "IP REAL_IP DLA DSE LAT": the registers of the next PEBS records.
ssize_t pebs_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[128];
	const ssize_t err = read_line(ubuf, cnt, buf, sizeof(buf));
	if (err)
		return err;
	pmu_sim_pebs_sample p{};
	if (sscanf(buf, "%lx %lx %lx %lx %lx", &p.ip, &p.real_ip, &p.dla, &p.dse, &p.lat) != 5)
		return -EINVAL;
	pmu_sim_set_pebs_sample(&p);
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

struct branch_request {
	u64 from, to;
	u32 flags;
};

void branch_on_cpu(void *info)
{
	const auto *r = static_cast<const branch_request *>(info);
	pmu_sim_inject_branch(r->from, r->to, r->flags);
}

int branch_show(struct seq_file *m, void *)
{
	seq_puts(m, "CPU FROM TO FLAGS (addresses hexadecimal; flags 1 mispredicted, 2 in transaction, 4 abort)\n");
	return 0;
}

// "CPU FROM TO FLAGS": one taken branch on one processor.
ssize_t branch_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[128];
	const ssize_t err = read_line(ubuf, cnt, buf, sizeof(buf));
	if (err)
		return err;
	unsigned int cpu, flags;
	branch_request r{};
	if (sscanf(buf, "%u %lx %lx %u", &cpu, &r.from, &r.to, &flags) != 4)
		return -EINVAL;
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids) || !cpu_online(cpu))
		return -EINVAL;
	r.flags = flags;
	smp_call_function_single(static_cast<int>(cpu), branch_on_cpu, &r, 1);
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

} // namespace

extern "C" void pmu_sim_ds_debugfs(struct dentry *dir)
{
	if (!profile)
		return;
	debugfs_create_file("pebs", 0600, dir, nullptr, &single_show_file_fops<pebs_show, pebs_write>);
	debugfs_create_file("branch", 0600, dir, nullptr, &single_show_file_fops<branch_show, branch_write>);
}
