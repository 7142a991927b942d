// Machine-check set-up of each CPU, polling of the banks from a per-CPU
// timer whose period follows the error rate, the "mce" and "nomce" boot
// options, the "machinecheck" devices and their files, CPU hotplug,
// suspend, resume and shutdown, and firmware-first requests to leave a
// bank alone. Configuration changes reach every CPU through cross-CPU
// calls that wait, which also serialise them.
#define pr_fmt(fmt) "mce: " fmt

#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/miscdevice.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>
#include <varno/timer.h>

#include "mce-internal.h"

using namespace mce_rules;
static_assert(MCE_HZ == HZ, "the poll and storm periods are counted in jiffies");

namespace {

unsigned long mce_adjust_timer_default(unsigned long interval)
{
	return interval;
}

// One record a bank, for every bank a CPU can have; the count in use is
// mca_cfg.banks. Kept whole from the start so the exception handler never
// meets a bank without its record.
constinit struct mce_bank mce_bank_table[MAX_NR_BANKS];

DEFINE_PER_CPU(unsigned long, mce_polled_error);
DEFINE_PER_CPU(unsigned int, mce_poll_count);

} // namespace

extern "C" {

constinit struct mca_config mca_cfg = {
	.dont_log_ce = false,
	.cmci_disabled = false,
	.ignore_ce = false,
	.disabled = false,
	.ser = false,
	.bios_cmci_threshold = false,
	.banks = 0,
	.bootlog = -1,
	.tolerant = 1,
	.monarch_timeout = -1,
	.panic_timeout = 0,
	.rip_msr = 0,
};
constinit struct mce_bank *mce_banks;
constinit unsigned long check_interval = 300;
constinit mce_banks_t mce_banks_ce_disabled;
using adjust_timer_fn = unsigned long (*)(unsigned long interval);
constinit adjust_timer_fn mce_adjust_timer = mce_adjust_timer_default;
DEFINE_PER_CPU(mce_banks_t, mce_poll_banks) = ~0UL;
DEFINE_PER_CPU(struct timer_list, mce_timer);
DEFINE_PER_CPU(unsigned long, mce_next_interval);
DEFINE_PER_CPU(struct device *, mce_device);

bool mce_available(const struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return false;
	return cpu_has(c, X86_FEATURE_MCE) && cpu_has(c, X86_FEATURE_MCA);
}

void machine_check_poll(enum mcp_flags flags, mce_banks_t *b)
{
	(*this_cpu_ptr(&mce_poll_count))++;
	struct mce m;
	mce_setup(&m);
	m.mcgstatus = mce_rdmsrl(MSR_IA32_MCG_STATUS);
	for (int i = 0; i < mca_cfg.banks; i++) {
		if (!mce_banks[i].ctl || !test_bit(i, b))
			continue;
		m.misc = 0;
		m.addr = 0;
		m.bank = static_cast<u8>(i);
		if (!(flags & MCP_TIMESTAMP))
			m.tsc = 0;
		barrier();
		m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(i));
		if (!(m.status & MCI_STATUS_VAL))
			continue;
		*this_cpu_ptr(&mce_polled_error) = 1;
		// Signalled errors belong to the exception handler.
		if (!(flags & MCP_UC) && is_signalled(m.status, mca_cfg.ser))
			continue;
		mce_read_aux(&m, i);
		if (!(flags & MCP_DONTLOG) && !mca_cfg.dont_log_ce)
			mce_log(&m);
		mce_wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
	}
	sync_core();
}
EXPORT_SYMBOL_GPL(machine_check_poll);

} // extern "C"

namespace {

void mce_timer_fn(unsigned long data)
{
	struct timer_list *t = this_cpu_ptr(&mce_timer);
	WARN_ON(static_cast<unsigned long>(smp_processor_id()) != data);
	if (mce_available(this_cpu_ptr(&cpu_info))) {
		machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_poll_banks));
		mce_intel_cmci_poll();
	}
	// Callbacks run with interrupts on: a CMCI storm on this CPU may kick
	// the timer (and shorten the period) at any point. Off from here, so
	// the kick lands before the period is read or after the re-arm.
	IrqSaveGuard irqs;
	unsigned long iv = *this_cpu_ptr(&mce_next_interval);
	// Both are evaluated: each clears its own state.
	const bool notified = mce_notify_irq() != 0;
	const bool polled = test_and_clear_bit(0, this_cpu_ptr(&mce_polled_error));
	iv = next_poll_period(iv, notified || polled, check_interval);
	if (!(notified || polled))
		iv = mce_adjust_timer(iv);
	*this_cpu_ptr(&mce_next_interval) = iv;
	if (!iv)
		return;
	// A kick during the poll has armed the timer already: the earlier
	// of the two polls stands.
	const unsigned long when = jiffies + iv;
	if (!timer_pending(t) || time_before(when, t->expires))
		mod_timer_pinned(t, when);
}

// Starts the calling CPU's poll timer. A timer still pending (a second
// writer's restart, a kick) is moved, never added twice.
void mce_start_timer(struct timer_list *t)
{
	const unsigned long iv = check_interval * HZ;
	if (mca_cfg.ignore_ce || !iv)
		return;
	*this_cpu_ptr(&mce_next_interval) = iv;
	mod_timer_pinned(t, round_jiffies(jiffies + iv));
}

void mce_init_timer()
{
	struct timer_list *t = this_cpu_ptr(&mce_timer);
	const unsigned int cpu = smp_processor_id();
	setup_timer(t, mce_timer_fn, cpu);
	mce_start_timer(t);
}

void mce_timer_delete_all()
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		del_timer_sync(&per_cpu(mce_timer, cpu));
}

// The bank count and the capabilities of this CPU.
int mcheck_cpu_cap_init()
{
	u64 cap;
	rdmsrl(MSR_IA32_MCG_CAP, cap);
	unsigned int b = static_cast<unsigned int>(cap & MCG_BANKCNT_MASK);
	if (!mca_cfg.banks)
		pr_info("CPU supports %d MCE banks\n", b);
	if (b > MAX_NR_BANKS) {
		pr_warn("Using only %u machine check banks out of %u\n", MAX_NR_BANKS, b);
		b = MAX_NR_BANKS;
	}
	// The configuration must be symmetric.
	WARN_ON(mca_cfg.banks != 0 && b != mca_cfg.banks);
	mca_cfg.banks = static_cast<u8>(b);
	if (!mce_banks) {
		for (struct mce_bank &bank : mce_bank_table) {
			bank.ctl = ~0ULL;
			bank.init = 1;
		}
		mce_banks = mce_bank_table;
	}
	if ((cap & MCG_EXT_P) && ((cap >> MCG_EXT_CNT_SHIFT) & MCG_EXT_CNT_MASK) > 8)
		mca_cfg.rip_msr = MSR_IA32_MCG_EIP;
	if (cap & MCG_SER_P)
		mca_cfg.ser = true;
	return 0;
}

// Clears bit 62 of an MSR where set (the AMD family 0x15 quirk).
void clear_msr_bit62(u32 msr)
{
	u64 v;
	if (rdmsrl_safe(msr, &v) == 0 && (v & (1ULL << 62)))
		wrmsrl(msr, v & ~(1ULL << 62));
}

int mcheck_cpu_apply_quirks(struct cpuinfo_x86 *c)
{
	struct mca_config &cfg = mca_cfg;
	if (c->x86_vendor == X86_VENDOR_UNKNOWN) {
		pr_info("unknown CPU type - not enabling MCE support\n");
		return -EOPNOTSUPP;
	}
	if (c->x86_vendor == X86_VENDOR_AMD) {
		if (c->x86 == 15 && cfg.banks > 4)
			mce_banks[4].ctl &= ~(1ULL << 10);
		if (c->x86 <= 17 && cfg.bootlog < 0)
			cfg.bootlog = 0;
		if (c->x86 == 6 && cfg.banks > 0)
			mce_banks[0].ctl = 0;
		if (c->x86 == 0x15 && c->x86_model >= 0x10 && c->x86_model <= 0x1f) {
			u64 hwcr;
			rdmsrl(MSR_K7_HWCR, hwcr);
			constexpr u64 hwcr_mcstatus_wren = 1ULL << 18;
			if (!(hwcr & hwcr_mcstatus_wren))
				wrmsrl(MSR_K7_HWCR, hwcr | hwcr_mcstatus_wren);
			clear_msr_bit62(0x413);
			clear_msr_bit62(0xc0000408);
			if (!(hwcr & hwcr_mcstatus_wren))
				wrmsrl(MSR_K7_HWCR, hwcr);
		}
	}
	if (c->x86_vendor == X86_VENDOR_INTEL) {
		if (c->x86 == 6 && c->x86_model < 0x1a && cfg.banks > 0)
			mce_banks[0].init = 0;
		if ((c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xe)) && cfg.monarch_timeout < 0)
			cfg.monarch_timeout = static_cast<int>(USEC_PER_SEC);
		if (c->x86 == 6 && c->x86_model <= 13 && cfg.bootlog < 0)
			cfg.bootlog = 0;
		if (c->x86 == 6 && c->x86_model == 45)
			quirk_no_way_out = quirk_sandybridge_ifu;
	}
	if (cfg.monarch_timeout < 0)
		cfg.monarch_timeout = 0;
	if (cfg.bootlog != 0)
		cfg.panic_timeout = 30;
	return 0;
}

// Collects what was left in the banks, switches machine checks on and
// enables every bank set up to be written.
void mcheck_cpu_init_generic()
{
	enum mcp_flags flags = MCP_UC;
	if (!mca_cfg.bootlog)
		flags = static_cast<enum mcp_flags>(flags | MCP_DONTLOG);
	mce_banks_t all_banks = ~0UL;
	machine_check_poll(flags, &all_banks);
	set_in_cr4(X86_CR4_MCE);
	u64 cap;
	rdmsrl(MSR_IA32_MCG_CAP, cap);
	if (cap & MCG_CTL_P)
		wrmsrl(MSR_IA32_MCG_CTL, ~0ULL);
	for (int i = 0; i < mca_cfg.banks; i++) {
		if (!mce_banks[i].init)
			continue;
		wrmsrl(MSR_IA32_MCx_CTL(i), mce_banks[i].ctl);
		wrmsrl(MSR_IA32_MCx_STATUS(i), 0);
	}
}

void mcheck_cpu_init_vendor(struct cpuinfo_x86 *c)
{
	if (c->x86_vendor == X86_VENDOR_INTEL) {
		mce_intel_feature_init(c);
		mce_adjust_timer = mce_intel_adjust_timer;
	} else if (c->x86_vendor == X86_VENDOR_AMD) {
		mce_amd_feature_init(c);
	}
}

// Writes 0 to MCi_CTL of every bank set up to be written.
void mce_disable_error_reporting()
{
	for (int i = 0; i < mca_cfg.banks; i++)
		if (mce_banks[i].init)
			wrmsrl(MSR_IA32_MCx_CTL(i), 0);
}

void mce_reenable_error_reporting()
{
	for (int i = 0; i < mca_cfg.banks; i++)
		if (mce_banks[i].init)
			wrmsrl(MSR_IA32_MCx_CTL(i), mce_banks[i].ctl);
}

} // namespace

extern "C" {

// The Sandy Bridge instruction-fetch quirk: the error's IP is exact even
// though the CPU reports neither IP as valid.
void quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs)
{
	if (!sandybridge_ifu_applies(bank, m->status, m->mcgstatus))
		return;
	m->mcgstatus |= MCG_STATUS_EIPV;
	if (regs) {
		m->ip = regs->ip;
		m->cs = static_cast<u8>(regs->cs);
	}
}

void mcheck_cpu_init(struct cpuinfo_x86 *c)
{
	if (mca_cfg.disabled)
		return;
	if ((c->x86_vendor == X86_VENDOR_INTEL || c->x86_vendor == X86_VENDOR_CENTAUR) && c->x86 == 5)
		return;
	if (!mce_available(c))
		return;
	if (mcheck_cpu_cap_init() < 0 || mcheck_cpu_apply_quirks(c) < 0) {
		mca_cfg.disabled = true;
		return;
	}
	machine_check_vector = do_machine_check;
	mcheck_cpu_init_generic();
	mcheck_cpu_init_vendor(c);
	mce_init_timer();
	mce_init_cpu_work();
}

void __init mcheck_init(void)
{
	mcheck_intel_therm_init();
}

void mce_timer_kick(unsigned long interval)
{
	struct timer_list *t = this_cpu_ptr(&mce_timer);
	// Against the timer's own re-arm on this CPU.
	IrqSaveGuard irqs;
	const unsigned long when = jiffies + interval;
	const unsigned long iv = *this_cpu_ptr(&mce_next_interval);
	if (!timer_pending(t))
		mod_timer_pinned(t, round_jiffies(when));
	else if (time_before(when, t->expires))
		mod_timer_pinned(t, when);
	if (interval < iv)
		*this_cpu_ptr(&mce_next_interval) = interval;
}

} // extern "C"

namespace {

void mce_disable_cmci(void *)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	cmci_clear();
}

void mce_enable_ce(void *all)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	cmci_reenable();
	cmci_recheck();
	if (all)
		mce_start_timer(this_cpu_ptr(&mce_timer));
}

void mce_disable_bank_on_cpu(void *arg)
{
	const int bank = *static_cast<int *>(arg);
	__clear_bit(bank, this_cpu_ptr(&mce_poll_banks));
	cmci_disable_bank(bank);
}

void mce_cpu_restart(void *)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	mcheck_cpu_init_generic();
	mce_start_timer(this_cpu_ptr(&mce_timer));
}

// Restarts the timers (and bank registers) after a configuration change.
void mce_restart()
{
	mce_timer_delete_all();
	on_each_cpu(mce_cpu_restart, nullptr, 1);
}

} // namespace

extern "C" {

void mce_set_check_interval(unsigned long seconds)
{
	check_interval = seconds;
	mce_restart();
}

void mce_set_ignore_ce(bool ignore)
{
	if (mca_cfg.ignore_ce == ignore)
		return;
	if (ignore) {
		mce_timer_delete_all();
		on_each_cpu(mce_disable_cmci, nullptr, 1);
		mca_cfg.ignore_ce = true;
	} else {
		mca_cfg.ignore_ce = false;
		on_each_cpu(mce_enable_ce, reinterpret_cast<void *>(1), 1);
	}
}

void mce_set_cmci_disabled(bool disabled)
{
	if (mca_cfg.cmci_disabled == disabled)
		return;
	if (disabled) {
		on_each_cpu(mce_disable_cmci, nullptr, 1);
		mca_cfg.cmci_disabled = true;
	} else {
		mca_cfg.cmci_disabled = false;
		on_each_cpu(mce_enable_ce, nullptr, 1);
	}
}

} // extern "C"

extern "C" void mce_disable_bank(int bank)
{
	if (bank < 0 || bank >= mca_cfg.banks) {
		pr_warn("[Firmware Bug]: Ignoring request to disable invalid MCA bank %d.\n", bank);
		return;
	}
	set_bit(bank, &mce_banks_ce_disabled);
	on_each_cpu(mce_disable_bank_on_cpu, &bank, 1);
}

// ---------------------------------------------------------------- boot options

namespace {

int __init mcheck_disable(char *)
{
	mca_cfg.disabled = true;
	return 1;
}
__setup("nomce", mcheck_disable);

int __init mcheck_enable(char *str)
{
	if (*str == '=')
		str++;
	const option_value v = parse_option(str);
	struct mca_config &cfg = mca_cfg;
	switch (v.word) {
	case OptionWord::empty:
		break;
	case OptionWord::off:
		cfg.disabled = true;
		break;
	case OptionWord::no_cmci:
		cfg.cmci_disabled = true;
		break;
	case OptionWord::dont_log_ce:
		cfg.dont_log_ce = true;
		break;
	case OptionWord::ignore_ce:
		cfg.ignore_ce = true;
		break;
	case OptionWord::bootlog:
		cfg.bootlog = 1;
		break;
	case OptionWord::nobootlog:
		cfg.bootlog = 0;
		break;
	case OptionWord::bios_cmci_threshold:
		cfg.bios_cmci_threshold = true;
		break;
	case OptionWord::numbers:
		cfg.tolerant = v.tolerant;
		if (v.has_monarch_timeout)
			cfg.monarch_timeout = v.monarch_timeout;
		break;
	case OptionWord::unknown:
		pr_info("mce argument %s ignored. Please use /sys\n", str);
		return 0;
	}
	return 1;
}
__setup("mce", mcheck_enable);

// ---------------------------------------------------------------- sysfs

constinit struct bus_type mce_subsys = {
	.name = "machinecheck",
	.dev_name = "machinecheck",
};

// Text of a sysfs write up to its first newline, as a C string.
struct WrittenText {
	char text[32];
	bool fits;
};

WrittenText written_text(const char *buf, size_t size)
{
	WrittenText w{};
	size_t n = 0;
	while (n < size && buf[n] != '\n' && buf[n] != '\0')
		n++;
	w.fits = n < sizeof(w.text);
	if (w.fits) {
		memcpy(w.text, buf, n);
		w.text[n] = '\0';
	}
	return w;
}

[[nodiscard]] int parse_u64(const char *buf, size_t size, unsigned int base, u64 *out)
{
	const WrittenText w = written_text(buf, size);
	if (!w.fits)
		return -EINVAL;
	unsigned long long v;
	const int err = kstrtoull(w.text, base, &v);
	if (err)
		return -EINVAL;
	*out = v;
	return 0;
}

[[nodiscard]] int parse_int(const char *buf, size_t size, int *out)
{
	const WrittenText w = written_text(buf, size);
	if (!w.fits)
		return -EINVAL;
	return kstrtoint(w.text, 10, out) ? -EINVAL : 0;
}

ssize_t show_int(char *buf, int v)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", v);
}

ssize_t tolerant_show(struct device *, struct device_attribute *, char *buf)
{
	return show_int(buf, mca_cfg.tolerant);
}
ssize_t tolerant_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	int v;
	if (const int err = parse_int(buf, size, &v))
		return err;
	mca_cfg.tolerant = v;
	return static_cast<ssize_t>(size);
}

ssize_t monarch_timeout_show(struct device *, struct device_attribute *, char *buf)
{
	return show_int(buf, mca_cfg.monarch_timeout);
}
ssize_t monarch_timeout_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	int v;
	if (const int err = parse_int(buf, size, &v))
		return err;
	mca_cfg.monarch_timeout = v;
	return static_cast<ssize_t>(size);
}

ssize_t check_interval_show(struct device *, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", check_interval);
}
ssize_t check_interval_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	u64 v;
	if (const int err = parse_u64(buf, size, 10, &v))
		return err;
	// A period the timer cannot hold is refused rather than wrapped into
	// a short one or an expiry already past.
	if (v > MAX_CHECK_INTERVAL)
		return -EINVAL;
	mce_set_check_interval(static_cast<unsigned long>(v));
	return static_cast<ssize_t>(size);
}

ssize_t trigger_show(struct device *, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%s\n", mce_helper);
}
ssize_t trigger_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	size_t n = 0;
	while (n < size && buf[n] != '\n')
		n++;
	const size_t keep = n < sizeof(mce_helper) - 1 ? n : sizeof(mce_helper) - 1;
	char path[sizeof(mce_helper)];
	memcpy(path, buf, keep);
	path[keep] = '\0';
	// The trigger work starts from this buffer: it reads as empty while
	// the rest is rewritten, so it never starts a half-written path.
	__atomic_store_n(&mce_helper[0], '\0', __ATOMIC_RELEASE);
	memcpy(mce_helper + 1, path + 1, keep);
	__atomic_store_n(&mce_helper[0], path[0], __ATOMIC_RELEASE);
	return static_cast<ssize_t>(n < size ? n + 1 : n);
}

ssize_t bool_show(char *buf, bool v)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", v ? 1 : 0);
}

ssize_t dont_log_ce_show(struct device *, struct device_attribute *, char *buf)
{
	return bool_show(buf, mca_cfg.dont_log_ce);
}
ssize_t dont_log_ce_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	bool v;
	if (strtobool(buf, &v))
		return -EINVAL;
	mca_cfg.dont_log_ce = v;
	return static_cast<ssize_t>(size);
}

ssize_t ignore_ce_show(struct device *, struct device_attribute *, char *buf)
{
	return bool_show(buf, mca_cfg.ignore_ce);
}
ssize_t ignore_ce_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	u64 v;
	if (parse_u64(buf, size, 0, &v))
		return -EINVAL;
	mce_set_ignore_ce(v != 0);
	return static_cast<ssize_t>(size);
}

ssize_t cmci_disabled_show(struct device *, struct device_attribute *, char *buf)
{
	return bool_show(buf, mca_cfg.cmci_disabled);
}
ssize_t cmci_disabled_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	u64 v;
	if (parse_u64(buf, size, 0, &v))
		return -EINVAL;
	mce_set_cmci_disabled(v != 0);
	return static_cast<ssize_t>(size);
}

DEVICE_ATTR(tolerant, 0644, tolerant_show, tolerant_store);
DEVICE_ATTR(check_interval, 0644, check_interval_show, check_interval_store);
DEVICE_ATTR(trigger, 0644, trigger_show, trigger_store);
DEVICE_ATTR(monarch_timeout, 0644, monarch_timeout_show, monarch_timeout_store);
DEVICE_ATTR(dont_log_ce, 0644, dont_log_ce_show, dont_log_ce_store);
DEVICE_ATTR(ignore_ce, 0644, ignore_ce_show, ignore_ce_store);
DEVICE_ATTR(cmci_disabled, 0644, cmci_disabled_show, cmci_disabled_store);

struct device_attribute *const mce_device_attrs[] = {
	&dev_attr_tolerant,	   &dev_attr_check_interval, &dev_attr_trigger,	      &dev_attr_monarch_timeout,
	&dev_attr_dont_log_ce,	   &dev_attr_ignore_ce,	     &dev_attr_cmci_disabled,
};

// One attribute a bank, named "bank%d"; the bank is found by the
// attribute's place in the table.
constinit struct device_attribute bank_attrs[MAX_NR_BANKS];
constinit char bank_attr_names[MAX_NR_BANKS][16];

int bank_of(const struct device_attribute *attr)
{
	return static_cast<int>(attr - bank_attrs);
}

ssize_t bank_show(struct device *, struct device_attribute *attr, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%llx\n", static_cast<unsigned long long>(mce_banks[bank_of(attr)].ctl));
}

ssize_t bank_store(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	u64 v;
	if (parse_u64(buf, size, 0, &v))
		return -EINVAL;
	mce_banks[bank_of(attr)].ctl = v;
	mce_restart();
	return static_cast<ssize_t>(size);
}

void mce_device_release(struct device *dev)
{
	kfree(dev);
}

void mce_device_remove(unsigned int cpu)
{
	struct device *dev = per_cpu(mce_device, cpu);
	if (!dev)
		return;
	for (struct device_attribute *a : mce_device_attrs)
		device_remove_file(dev, a);
	for (int i = 0; i < mca_cfg.banks; i++)
		device_remove_file(dev, &bank_attrs[i]);
	device_unregister(dev);
	per_cpu(mce_device, cpu) = nullptr;
}

int mce_device_create(unsigned int cpu)
{
	if (!mce_available(&boot_cpu_data))
		return -EIO;
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	dev->id = cpu;
	dev->bus = &mce_subsys;
	dev->release = mce_device_release;
	if (const int err = device_register(dev)) {
		put_device(dev);
		return err;
	}
	per_cpu(mce_device, cpu) = dev;
	for (struct device_attribute *a : mce_device_attrs) {
		if (const int err = device_create_file(dev, a)) {
			mce_device_remove(cpu);
			return err;
		}
	}
	for (int i = 0; i < mca_cfg.banks; i++) {
		if (const int err = device_create_file(dev, &bank_attrs[i])) {
			mce_device_remove(cpu);
			return err;
		}
	}
	return 0;
}

// ---------------------------------------------------------------- hotplug and power

void mce_disable_cpu(void *frozen)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	if (!frozen)
		cmci_clear();
	mce_disable_error_reporting();
}

// Also restarts the CPU's timer, from the CPU itself like every start.
void mce_reenable_cpu(void *frozen)
{
	if (!mce_available(this_cpu_ptr(&cpu_info)))
		return;
	if (!frozen)
		cmci_reenable();
	mce_reenable_error_reporting();
	mce_start_timer(this_cpu_ptr(&mce_timer));
}

void mce_rediscover_cmci(void *)
{
	cmci_rediscover();
}

int mce_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	const unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	struct timer_list *t = &per_cpu(mce_timer, cpu);
	void *const frozen = reinterpret_cast<void *>(action & CPU_EV_FROZEN);
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
		mce_device_create(cpu);
		if (threshold_cpu_callback)
			threshold_cpu_callback(action, cpu);
		break;
	case CPU_EV_DEAD:
		if (threshold_cpu_callback)
			threshold_cpu_callback(action, cpu);
		mce_device_remove(cpu);
		mce_intel_hcpu_update(cpu);
		break;
	case CPU_EV_POST_DEAD:
		// Banks the dead CPU owned find a new owner.
		if (!frozen)
			on_each_cpu(mce_rediscover_cmci, nullptr, 1);
		break;
	case CPU_EV_DOWN_PREPARE:
		smp_call_function_single(static_cast<int>(cpu), mce_disable_cpu, frozen, 1);
		del_timer_sync(t);
		break;
	case CPU_EV_DOWN_FAILED:
		smp_call_function_single(static_cast<int>(cpu), mce_reenable_cpu, frozen, 1);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

constinit struct notifier_block mce_cpu_notifier = {
	.notifier_call = mce_cpu_callback,
};

int mce_syscore_suspend()
{
	mce_disable_error_reporting();
	return 0;
}

void mce_syscore_shutdown()
{
	mce_disable_error_reporting();
}

void mce_syscore_resume()
{
	struct cpuinfo_x86 *c = this_cpu_ptr(&cpu_info);
	if (!mce_available(c))
		return;
	mcheck_cpu_init_generic();
	mcheck_cpu_init_vendor(c);
}

constinit struct syscore_ops mce_syscore_ops = {
	.suspend = mce_syscore_suspend,
	.resume = mce_syscore_resume,
	.shutdown = mce_syscore_shutdown,
};

constinit struct miscdevice mce_chrdev_device = {
	.minor = 227,
	.name = "mcelog",
	.fops = &mce_chrdev_ops,
};

int __init mcheck_init_device()
{
	if (!mce_available(&boot_cpu_data))
		return -EIO;
	for (unsigned int i = 0; i < MAX_NR_BANKS; i++) {
		snprintf(bank_attr_names[i], sizeof(bank_attr_names[i]), "bank%u", i);
		bank_attrs[i].attr.name = bank_attr_names[i];
		bank_attrs[i].attr.mode = 0644;
		bank_attrs[i].show = bank_show;
		bank_attrs[i].store = bank_store;
	}
	int err = subsys_system_register(&mce_subsys, nullptr);
	if (err)
		return err;
	get_online_cpus();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		err = mce_device_create(cpu);
		if (err)
			break;
	}
	// Registered also after a failed device, so that timers are always
	// cleaned up on hotplug.
	register_cpu_notifier(&mce_cpu_notifier);
	put_online_cpus();
	register_syscore_ops(&mce_syscore_ops);
	if (!err)
		err = misc_register(&mce_chrdev_device);
	if (err) {
		for_each_online_cpu(cpu)
			mce_device_remove(cpu);
		pr_err("Unable to init device /dev/mcelog (rc: %d)\n", err);
	}
	return err;
}
device_initcall(mcheck_init_device);

} // namespace
