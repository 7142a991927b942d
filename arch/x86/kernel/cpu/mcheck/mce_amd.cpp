// AMD error thresholding: each bank's threshold blocks count corrected
// errors and can interrupt (vector 0xf9, through an extended local-APIC
// LVT entry) when the count reaches its limit. Blocks are found and
// programmed at CPU set-up, the interrupt logs the error, and each block
// shows in sysfs under its CPU's machine-check device.
//
// A block's MSR is only read or written on its own CPU: the sysfs paths
// get there through cross-CPU calls that wait. The per-CPU trees are made
// and removed from the hotplug notifier and the late initcall, which
// hotplug serialises.

#include <asm/amd_nb.h>
#include <asm/apic.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>

#include "mce-internal.h"
#include "mce_amd_rules.h"

using namespace mce_amd_rules;

namespace {

inline constexpr u8 APIC_EILVT_MSG_FIX = 0;

struct thresh_restart {
	struct threshold_block *b;
	int reset;
	int set_lvt_off;
	int lvt_off;
	u16 old_limit;
};

// The block MSRs, read and written on the calling CPU: the hardware's, or
// a test's stand-in.
int real_read(u32 msr, u32 *lo, u32 *hi)
{
	u64 v;
	const int err = rdmsrl_safe(msr, &v);
	*lo = static_cast<u32>(v);
	*hi = static_cast<u32>(v >> 32);
	return err;
}

void real_write(u32 msr, u32 lo, u32 hi)
{
	wrmsrl(msr, (static_cast<u64>(hi) << 32) | lo);
}

constexpr struct mce_threshold_msr_ops real_msr_ops = {real_read, real_write};

} // namespace

extern "C" {
constinit const struct mce_threshold_msr_ops *mce_threshold_msr = &real_msr_ops;
DEFINE_PER_CPU(u8, bank_map);
DEFINE_PER_CPU(struct threshold_bank **, threshold_banks);
}

namespace {

int block_read(u32 msr, u32 *lo, u32 *hi)
{
	return mce_threshold_msr->read(msr, lo, hi);
}

void block_write(u32 msr, u32 lo, u32 hi)
{
	mce_threshold_msr->write(msr, lo, hi);
}

// Calls fn(bank, block, address, lo, hi) for each usable block of a bank
// on this CPU, until fn returns true.
template <typename Fn>
void for_each_usable_block(unsigned int bank, Fn fn)
{
	u32 address = 0;
	u32 low0 = 0;
	for (unsigned int block = 0; block < NR_BLOCKS; block++) {
		address = block_address(bank, block, address, low0);
		if (!address)
			return;
		u32 lo, hi;
		if (block_read(address, &lo, &hi))
			return;
		if (block == 0)
			low0 = lo;
		const BlockUse use = block_use(block, hi);
		if (use == BlockUse::end_of_bank)
			return;
		if (use == BlockUse::skip)
			continue;
		if (fn(block, address, lo, hi))
			return;
	}
}

void threshold_restart_bank(void *arg)
{
	auto *tr = static_cast<struct thresh_restart *>(arg);
	struct threshold_block *b = tr->b;
	u32 lo, hi;
	if (block_read(b->address, &lo, &hi))
		return;
	restart_request r = {};
	r.limit = b->threshold_limit;
	r.old_limit = tr->old_limit;
	r.reset = tr->reset != 0;
	r.set_lvt_off = tr->set_lvt_off != 0;
	r.lvt_off = tr->lvt_off;
	r.interrupt_capable = b->interrupt_capable;
	r.interrupt_enable = b->interrupt_enable != 0;
	const restart_result res = restart_high(hi, r);
	if (res.lvt == LvtCheck::no_offset)
		pr_err("[Firmware Bug]: cpu %d, failed to setup threshold interrupt for bank %d, block %d "
		       "(MSR%08X=0x%x%08x)\n",
		       b->cpu, b->bank, b->block, b->address, hi, lo);
	else if (res.lvt == LvtCheck::mismatch)
		pr_err("[Firmware Bug]: cpu %d, invalid threshold interrupt offset %d for bank %d, block %d "
		       "(MSR%08X=0x%x%08x)\n",
		       b->cpu, tr->lvt_off, b->bank, b->block, b->address, hi, lo);
	block_write(b->address, lo, res.high);
}

// The threshold interrupt: logs the error of the first block that
// overflowed.
void amd_threshold_interrupt()
{
	struct mce m;
	mce_setup(&m);
	const u8 map = per_cpu(bank_map, m.cpu);
	for (unsigned int bank = 0; bank < mca_cfg.banks; bank++) {
		if (!(map & (1u << bank)))
			continue;
		bool polled = false;
		bool logged = false;
		for_each_usable_block(bank, [&](unsigned int block, u32, u32 lo, u32 hi) {
			if (!polled) {
				// The error itself is in the bank: polling logs it.
				machine_check_poll(MCP_TIMESTAMP, this_cpu_ptr(&mce_poll_banks));
				polled = true;
			}
			if (!(hi & MASK_OVERFLOW_HI))
				return false;
			m.misc = (static_cast<u64>(hi) << 32) | lo;
			m.status = mce_rdmsrl(MSR_IA32_MCx_STATUS(bank));
			m.bank = static_cast<u8>(K8_MCE_THRESHOLD_BASE + bank * NR_BLOCKS + block);
			mce_log(&m);
			logged = true;
			return true;
		});
		if (logged)
			return;
	}
}

// Programs the extended LVT entry at `offset` once: the first success
// fixes the offset for every later block.
int setup_apic_offset(int reserved, int new_offset)
{
	if (reserved >= 0 || new_offset < 0)
		return reserved;
	if (setup_APIC_eilvt(static_cast<u8>(new_offset), THRESHOLD_APIC_VECTOR, APIC_EILVT_MSG_FIX, 0))
		return reserved;
	return new_offset;
}

// ---------------------------------------------------------------- sysfs

struct threshold_attr {
	struct attribute attr;
	ssize_t (*show)(struct threshold_block *, char *);
	ssize_t (*store)(struct threshold_block *, const char *, size_t);
};

ssize_t show_threshold_limit(struct threshold_block *b, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(b->threshold_limit));
}

void restart_on_cpu(struct threshold_block *b, struct thresh_restart *tr)
{
	tr->b = b;
	smp_call_function_single(static_cast<int>(b->cpu), threshold_restart_bank, tr, 1);
}

ssize_t store_threshold_limit(struct threshold_block *b, const char *buf, size_t size)
{
	unsigned long long v;
	if (kstrtoull(buf, 0, &v))
		return -EINVAL;
	struct thresh_restart tr = {};
	tr.old_limit = b->threshold_limit;
	b->threshold_limit = clamp_limit(v);
	restart_on_cpu(b, &tr);
	return static_cast<ssize_t>(size);
}

struct block_read_request {
	u32 address;
	u32 lo;
	u32 hi;
	int err;
};

void read_block_here(void *arg)
{
	auto *r = static_cast<block_read_request *>(arg);
	r->err = block_read(r->address, &r->lo, &r->hi);
}

ssize_t show_error_count(struct threshold_block *b, char *buf)
{
	block_read_request r = {b->address, 0, 0, 0};
	smp_call_function_single(static_cast<int>(b->cpu), read_block_here, &r, 1);
	if (r.err)
		return -EIO;
	return scnprintf(buf, PAGE_SIZE, "%u\n", error_count(r.hi, b->threshold_limit));
}

ssize_t show_interrupt_enable(struct threshold_block *b, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(b->interrupt_enable));
}

ssize_t store_interrupt_enable(struct threshold_block *b, const char *buf, size_t size)
{
	if (!b->interrupt_capable)
		return -EINVAL;
	unsigned long long v;
	if (kstrtoull(buf, 0, &v))
		return -EINVAL;
	b->interrupt_enable = v ? 1 : 0;
	struct thresh_restart tr = {};
	restart_on_cpu(b, &tr);
	return static_cast<ssize_t>(size);
}

threshold_attr threshold_limit_attr = {{"threshold_limit", 0644}, show_threshold_limit, store_threshold_limit};
threshold_attr error_count_attr = {{"error_count", 0444}, show_error_count, nullptr};
threshold_attr interrupt_enable_attr = {{"interrupt_enable", 0644}, show_interrupt_enable, store_interrupt_enable};

// Two types, so that a block without an interrupt has no interrupt file
// (the list of files is per type, never changed per block).
struct attribute *capable_attrs[] = {&threshold_limit_attr.attr, &error_count_attr.attr,
				     &interrupt_enable_attr.attr, nullptr};
struct attribute *plain_attrs[] = {&threshold_limit_attr.attr, &error_count_attr.attr, nullptr};

ssize_t threshold_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *b = container_of(kobj, struct threshold_block, kobj);
	auto *a = container_of(attr, struct threshold_attr, attr);
	return a->show ? a->show(b, buf) : -EIO;
}

ssize_t threshold_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *b = container_of(kobj, struct threshold_block, kobj);
	auto *a = container_of(attr, struct threshold_attr, attr);
	return a->store ? a->store(b, buf, count) : -EIO;
}

const struct sysfs_ops threshold_ops = {
	.show = threshold_show,
	.store = threshold_store,
};

void threshold_block_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct threshold_block, kobj));
}

const struct kobj_type threshold_ktype_capable = {
	.release = threshold_block_release,
	.sysfs_ops = &threshold_ops,
	.default_attrs = capable_attrs,
};
const struct kobj_type threshold_ktype = {
	.release = threshold_block_release,
	.sysfs_ops = &threshold_ops,
	.default_attrs = plain_attrs,
};

const char *block_name(unsigned int bank, u32 address)
{
	if (bank != NORTHBRIDGE_BANK)
		return bank_name(bank);
	if (const char *name = northbridge_block_name(address))
		return name;
	WARN(1, "Funny MSR: 0x%08x\n", address);
	return "";
}

struct usable_block {
	unsigned int block;
	u32 address;
	u32 hi;
};

struct block_scan {
	unsigned int bank;
	unsigned int count;
	usable_block blocks[NR_BLOCKS];
};

void scan_bank_here(void *arg)
{
	auto *s = static_cast<block_scan *>(arg);
	s->count = 0;
	for_each_usable_block(s->bank, [&](unsigned int block, u32 address, u32, u32 hi) {
		s->blocks[s->count++] = {block, address, hi};
		return false;
	});
}

void free_bank(struct threshold_bank *b)
{
	if (struct threshold_block *head = b->blocks) {
		struct threshold_block *pos, *tmp;
		list_for_each_entry_safe(pos, tmp, &head->miscj, miscj) {
			list_del(&pos->miscj);
			kobject_put(&pos->kobj);
		}
		kobject_put(&head->kobj);
	}
	kobject_put(b->kobj);
	kfree(b);
}

// The node's northbridge record of a CPU, where the shared bank 4 is
// kept; null when the node has none (the bank is then the CPU's own).
struct amd_northbridge *cpu_northbridge(unsigned int cpu)
{
	return node_to_amd_nb(amd_get_nb_id(static_cast<int>(cpu)));
}

// Another CPU that still holds the shared bank, or -1.
int other_sharer(unsigned int cpu, const struct threshold_bank *b)
{
	unsigned int c;
	for_each_possible_cpu(c) {
		struct threshold_bank **banks = per_cpu(threshold_banks, c);
		if (c != cpu && banks && banks[NORTHBRIDGE_BANK] == b && per_cpu(mce_device, c))
			return static_cast<int>(c);
	}
	return -1;
}

// The blocks' registers are read and written on the CPU each block
// names (the one that made them): when it goes, a core that keeps the
// bank takes them over, or their files would program nothing.
void hand_blocks_over(unsigned int cpu, struct threshold_bank *b, int heir)
{
	struct threshold_block *head = b->blocks;
	if (heir < 0 || !head || head->cpu != cpu)
		return;
	WRITE_ONCE(head->cpu, static_cast<unsigned int>(heir));
	struct threshold_block *pos;
	list_for_each_entry(pos, &head->miscj, miscj)
		WRITE_ONCE(pos->cpu, static_cast<unsigned int>(heir));
}

// This CPU lets go of the shared bank 4 while other cores keep it: only
// its own view goes. When the directory itself sits under this CPU's
// device it moves to a remaining core's (whose link it replaces), so
// that it outlives this device.
void leave_shared_bank(unsigned int cpu, struct threshold_bank *b)
{
	hand_blocks_over(cpu, b, other_sharer(cpu, b));
	struct device *dev = per_cpu(mce_device, cpu);
	const char *name = bank_name(NORTHBRIDGE_BANK);
	if (!dev)
		return;
	if (b->kobj->parent != &dev->kobj) {
		sysfs_remove_link(&dev->kobj, name);
		return;
	}
	const int heir = other_sharer(cpu, b);
	if (heir < 0)
		return;
	struct device *heir_dev = per_cpu(mce_device, heir);
	sysfs_remove_link(&heir_dev->kobj, name);
	if (kobject_move(b->kobj, &heir_dev->kobj))
		pr_warn("cpu %d: northbridge thresholds not moved to cpu %d\n", cpu, heir);
}

void remove_bank(unsigned int cpu, unsigned int bank)
{
	struct threshold_bank **banks = per_cpu(threshold_banks, cpu);
	struct threshold_bank *b = banks ? banks[bank] : nullptr;
	if (!b)
		return;
	banks[bank] = nullptr;
	// A shared bank is let go of before anything is freed, even one
	// without blocks: the other cores still point at it.
	if (bank == NORTHBRIDGE_BANK) {
		struct amd_northbridge *nb = cpu_northbridge(cpu);
		if (nb && nb->bank == b) {
			if (!atomic_dec_and_test(&b->cpus)) {
				leave_shared_bank(cpu, b);
				return;
			}
			nb->bank = nullptr;
		}
	}
	free_bank(b);
}

// A further core of a node takes the node's bank 4: it is counted and
// its device links to the one directory, whose blocks it then shows.
int share_bank(unsigned int cpu, struct threshold_bank *b)
{
	struct device *dev = per_cpu(mce_device, cpu);
	if (!dev)
		return -ENODEV;
	if (const int err = sysfs_create_link(&dev->kobj, b->kobj, bank_name(NORTHBRIDGE_BANK)))
		return err;
	atomic_inc(&b->cpus);
	per_cpu(threshold_banks, cpu)[NORTHBRIDGE_BANK] = b;
	return 0;
}

// The bank's directory and one directory a usable block, the blocks found
// on the CPU itself. The block directories are announced last first.
int create_bank(unsigned int cpu, unsigned int bank)
{
	struct device *dev = per_cpu(mce_device, cpu);
	if (!dev)
		return -ENODEV;
	struct amd_northbridge *nb = bank == NORTHBRIDGE_BANK ? cpu_northbridge(cpu) : nullptr;
	if (nb && nb->bank)
		return share_bank(cpu, nb->bank);
	auto *b = static_cast<struct threshold_bank *>(kzalloc(sizeof(struct threshold_bank), GFP_KERNEL));
	if (!b)
		return -ENOMEM;
	b->kobj = kobject_create_and_add(bank_name(bank), &dev->kobj);
	if (!b->kobj) {
		kfree(b);
		return -EINVAL;
	}
	per_cpu(threshold_banks, cpu)[bank] = b;
	if (nb) {
		atomic_set(&b->cpus, 1);
		nb->bank = b;
	}

	block_scan scan = {};
	scan.bank = bank;
	smp_call_function_single(static_cast<int>(cpu), scan_bank_here, &scan, 1);
	for (unsigned int i = 0; i < scan.count; i++) {
		const usable_block &u = scan.blocks[i];
		auto *blk = static_cast<struct threshold_block *>(kzalloc(sizeof(struct threshold_block), GFP_KERNEL));
		if (!blk) {
			remove_bank(cpu, bank);
			return -ENOMEM;
		}
		blk->block = u.block;
		blk->bank = bank;
		blk->cpu = cpu;
		blk->address = u.address;
		blk->interrupt_enable = 0;
		blk->interrupt_capable = interrupt_capable(bank, u.hi);
		blk->threshold_limit = THRESHOLD_MAX;
		INIT_LIST_HEAD(&blk->miscj);
		const int err = kobject_init_and_add(&blk->kobj,
						     blk->interrupt_capable ? &threshold_ktype_capable : &threshold_ktype,
						     b->kobj, "%s", block_name(bank, u.address));
		if (err) {
			kobject_put(&blk->kobj);
			remove_bank(cpu, bank);
			return err;
		}
		if (b->blocks)
			list_add_tail(&blk->miscj, &b->blocks->miscj);
		else
			b->blocks = blk;
	}
	// Announced after their successors were made.
	if (struct threshold_block *head = b->blocks) {
		struct threshold_block *pos;
		list_for_each_entry_reverse(pos, &head->miscj, miscj)
			kobject_uevent(&pos->kobj, KOBJ_ADD);
		kobject_uevent(&head->kobj, KOBJ_ADD);
	}
	return 0;
}

} // namespace

extern "C" int threshold_create_device(unsigned int cpu)
{
	auto **banks = static_cast<struct threshold_bank **>(
		kcalloc(mca_cfg.banks ? mca_cfg.banks : 1, sizeof(struct threshold_bank *), GFP_KERNEL));
	if (!banks)
		return -ENOMEM;
	per_cpu(threshold_banks, cpu) = banks;
	const u8 map = per_cpu(bank_map, cpu);
	for (unsigned int bank = 0; bank < mca_cfg.banks; bank++) {
		if (!(map & (1u << bank)))
			continue;
		if (const int err = create_bank(cpu, bank))
			return err;
	}
	return 0;
}

extern "C" void threshold_remove_device(unsigned int cpu)
{
	struct threshold_bank **banks = per_cpu(threshold_banks, cpu);
	if (!banks)
		return;
	for (unsigned int bank = 0; bank < mca_cfg.banks; bank++)
		remove_bank(cpu, bank);
	kfree(banks);
	per_cpu(threshold_banks, cpu) = nullptr;
}

namespace {

void amd_64_threshold_cpu_callback(unsigned long action, unsigned int cpu)
{
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
		threshold_create_device(cpu);
		break;
	case CPU_EV_DEAD:
		threshold_remove_device(cpu);
		break;
	default:
		break;
	}
}

int __init threshold_init_device()
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (const int err = threshold_create_device(cpu))
			return err;
	}
	threshold_cpu_callback = amd_64_threshold_cpu_callback;
	return 0;
}
late_initcall(threshold_init_device);

} // namespace

extern "C" {

using threshold_callback_fn = void (*)(unsigned long action, unsigned int cpu);
constinit threshold_callback_fn threshold_cpu_callback = nullptr;

void mce_amd_feature_init(struct cpuinfo_x86 *)
{
	int offset = -1;
	bool any = false;
	const unsigned int cpu = smp_processor_id();
	for (unsigned int bank = 0; bank < mca_cfg.banks; bank++) {
		for_each_usable_block(bank, [&](unsigned int block, u32 address, u32, u32 hi) {
			if (block == 0)
				*this_cpu_ptr(&bank_map) |= static_cast<u8>(1u << bank);
			struct threshold_block b = {};
			b.cpu = cpu;
			b.bank = bank;
			b.block = block;
			b.address = address;
			b.interrupt_capable = interrupt_capable(bank, hi);
			b.threshold_limit = THRESHOLD_MAX;
			if (b.interrupt_capable)
				offset = setup_apic_offset(offset, static_cast<int>((hi & MASK_LVTOFF_HI) >> LVT_OFF_SHIFT));
			struct thresh_restart tr = {};
			tr.b = &b;
			tr.set_lvt_off = 1;
			tr.lvt_off = offset;
			threshold_restart_bank(&tr);
			any = true;
			return false;
		});
	}
	if (any)
		mce_threshold_vector = amd_threshold_interrupt;
}

} // extern "C"
