// The generic hardware error source driver "GHES": binds to the devices
// that the error source table start-up makes, one per enabled generic
// source. For each notification it reads the firmware's error status
// block, checks it, prints it (de-duplicated and rate-limited), hands
// memory errors to the machine-check log and the memory-failure code and
// PCIe errors to AER recovery, and acknowledges the block by clearing its
// status word.
//
// NMI context touches only ghes_nmi_lock, the NMI page of the mapping
// area with its raw lock, the lock-free record pool and list, and the
// de-duplication cache under RCU; printing of non-fatal records found in
// an NMI is left to the interrupt work. Other contexts use the second page
// with interrupts off while copying. The source lists change under
// ghes_list_mutex and are read under RCU.

#include <acpi/acpi_bus.h>
#include <acpi/acpixf.h>
#include <acpi/apei.h>
#include <acpi/ghes.h>
#include <asm/kdebug.h>
#include <asm/nmi.h>
#include <asm/tlbflush.h>
#include <varno/acpi.h>
#include <varno/aer.h>
#include <varno/cper.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/export.h>
#include <varno/genalloc.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/iomap.h>
#include <varno/irq_work.h>
#include <varno/jiffies.h>
#include <varno/llist.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/platform_device.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/vmalloc.h>

#include "../../firmware/efi/cper_print.h"
#include "../../pci/pcie/aer/aer_rules.h"
#include "apei-internal.h"
#include "apei_rules.h"


#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ghes."

extern "C" {
constinit bool ghes_disable = false;
constinit bool ghes_started = false;
}
module_param_named(disable, ghes_disable, bool, 0);

namespace {

using apei_rules::GhesSev;

constexpr u32 GHES_ESTATUS_MAX_SIZE = apei_rules::ghes_estatus_max_size;
constexpr int GHES_SEQ_NO_BASE = 0;
constexpr unsigned int GHES_PANIC_TIMEOUT = 30;
constexpr u64 GHES_ESTATUS_IN_CACHE_MAX_NSEC = apei_rules::ghes_cache_expire_ns;
constexpr size_t GHES_ESTATUS_CACHE_AVG_SIZE = 512;
constexpr int GHES_ESTATUS_POOL_MIN_ALLOC_ORDER = 3;

// Source lists: writers hold ghes_list_mutex, readers use RCU.
LIST_HEAD(ghes_sci);
LIST_HEAD(ghes_nmi);
DEFINE_MUTEX(ghes_list_mutex);

// Held by the NMI handler across its walk of ghes_nmi.
DEFINE_RAW_SPINLOCK(ghes_nmi_lock);

// Two pages of virtual space: page 0 for NMI context, page 1 for all
// others, each under its own lock across map, copy and unmap.
constinit struct vm_struct *ghes_ioremap_area = nullptr;
DEFINE_RAW_SPINLOCK(ghes_ioremap_lock_nmi);
DEFINE_SPINLOCK(ghes_ioremap_lock_irq);

constinit struct gen_pool *ghes_estatus_pool = nullptr;
constinit unsigned long ghes_estatus_pool_size_request = 0;

constinit struct llist_head ghes_estatus_llist = {nullptr};
constinit struct irq_work ghes_proc_irq_work = {};

// The de-duplication cache: slots are replaced by compare-and-exchange
// and the replaced entry freed after a grace period.
constinit struct ghes_estatus_cache *ghes_estatus_caches[GHES_ESTATUS_CACHES_SIZE] = {};
constinit int ghes_estatus_cache_alloced = 0;

constinit int ghes_panic_timeout = GHES_PANIC_TIMEOUT;

constinit unsigned int ghes_seqno = 0;

unsigned long ghes_ioremap_page(bool nmi)
{
	return reinterpret_cast<unsigned long>(ghes_ioremap_area->addr) + (nmi ? 0 : PAGE_SIZE);
}

void *ghes_map_page(bool nmi, u64 pfn)
{
	const unsigned long vaddr = ghes_ioremap_page(nmi);
	ioremap_page_range(vaddr, vaddr + PAGE_SIZE, pfn << PAGE_SHIFT, PAGE_KERNEL);
	return reinterpret_cast<void *>(vaddr);
}

void ghes_unmap_page(bool nmi)
{
	const unsigned long vaddr = ghes_ioremap_page(nmi);
	unmap_kernel_range_noflush(vaddr, PAGE_SIZE);
	__flush_tlb_one(vaddr);
}

int ghes_ioremap_init()
{
	ghes_ioremap_area = __get_vm_area(2 * PAGE_SIZE, VM_IOREMAP, VMALLOC_START, VMALLOC_END);
	if (!ghes_ioremap_area) {
		pr_err("GHES: Failed to allocate virtual memory area for atomic ioremap.\n");
		return -ENOMEM;
	}
	// Map and unmap both pages once, so that their page tables exist
	// before an NMI needs them: nothing is allocated in NMI context.
	for (int page = 0; page < 2; page++) {
		ghes_map_page(page == 0, 0);
		ghes_unmap_page(page == 0);
	}
	return 0;
}

void ghes_ioremap_exit()
{
	free_vm_area(ghes_ioremap_area);
	ghes_ioremap_area = nullptr;
}

enum class CopyDir { from_phys, to_phys };

// Copies between a buffer and physical memory page by page through the
// page of the current context.
void ghes_copy_tofrom_phys(void *buffer, u64 paddr, u32 len, CopyDir dir)
{
	const bool nmi = in_nmi();
	auto *buf = static_cast<u8 *>(buffer);
	while (len > 0) {
		const u64 offset = paddr & (PAGE_SIZE - 1);
		u32 trunk = static_cast<u32>(PAGE_SIZE - offset);
		if (trunk > len)
			trunk = len;
		auto copy = [&] {
			u8 *vaddr = static_cast<u8 *>(ghes_map_page(nmi, paddr >> PAGE_SHIFT));
			if (dir == CopyDir::from_phys)
				memcpy(buf, vaddr + offset, trunk);
			else
				memcpy(vaddr + offset, buf, trunk);
			ghes_unmap_page(nmi);
		};
		if (nmi) {
			RawSpinLockGuard guard(ghes_ioremap_lock_nmi);
			copy();
		} else {
			SpinLockIrqSaveGuard guard(ghes_ioremap_lock_irq);
			copy();
		}
		len -= trunk;
		paddr += trunk;
		buf += trunk;
	}
}

int ghes_estatus_pool_init()
{
	ghes_estatus_pool = gen_pool_create(GHES_ESTATUS_POOL_MIN_ALLOC_ORDER, -1);
	return ghes_estatus_pool ? 0 : -ENOMEM;
}

void ghes_estatus_pool_exit()
{
	// The pool's pages were given to it one by one and stay with it; a
	// start-up that fails before any source is bound has none to free.
	gen_pool_destroy(ghes_estatus_pool);
	ghes_estatus_pool = nullptr;
}

int ghes_estatus_pool_expand(unsigned long len)
{
	ghes_estatus_pool_size_request += PAGE_ALIGN(len);
	while (gen_pool_size(ghes_estatus_pool) < ghes_estatus_pool_size_request) {
		const unsigned long addr = __get_free_page(GFP_KERNEL);
		if (!addr)
			return -ENOMEM;
		if (const int rc = gen_pool_add(ghes_estatus_pool, addr, PAGE_SIZE, -1)) {
			free_page(addr);
			return rc;
		}
	}
	return 0;
}

void ghes_estatus_pool_shrink(unsigned long len)
{
	ghes_estatus_pool_size_request -= PAGE_ALIGN(len);
}

u32 cper_estatus_len(const struct acpi_generic_status *estatus)
{
	return static_cast<u32>(apei_rules::estatus_len(*estatus));
}

struct ghes *ghes_new(struct acpi_hest_generic *generic)
{
	auto *ghes = static_cast<struct ghes *>(kzalloc(sizeof(struct ghes), GFP_KERNEL));
	if (!ghes)
		return reinterpret_cast<struct ghes *>(ERR_PTR(-ENOMEM));
	ghes->generic = generic;
	INIT_LIST_HEAD(&ghes->list);
	if (const int rc = apei_map_generic_address(&generic->error_status_address)) {
		kfree(ghes);
		return reinterpret_cast<struct ghes *>(ERR_PTR(rc));
	}
	u32 error_block_length = generic->error_block_length;
	if (error_block_length > GHES_ESTATUS_MAX_SIZE) {
		pr_warn("[Firmware Warn]: GHES: Error status block length is too long: %u for generic hardware "
			"error source: %d.\n",
			error_block_length, generic->header.source_id);
		error_block_length = GHES_ESTATUS_MAX_SIZE;
	}
	ghes->estatus = static_cast<struct acpi_generic_status *>(kmalloc(error_block_length, GFP_KERNEL));
	if (!ghes->estatus) {
		apei_unmap_generic_address(&generic->error_status_address);
		kfree(ghes);
		return reinterpret_cast<struct ghes *>(ERR_PTR(-ENOMEM));
	}
	ghes->estatus_size = error_block_length;
	return ghes;
}

void ghes_fini(struct ghes *ghes)
{
	kfree(ghes->estatus);
	apei_unmap_generic_address(&ghes->generic->error_status_address);
}

void ghes_read_warn(bool silent, const char *msg, int source_id = -1)
{
	if (silent || !printk_ratelimit())
		return;
	if (source_id >= 0)
		pr_warn("[Firmware Warn]: GHES: %s%d.\n", msg, source_id);
	else
		pr_warn("[Firmware Warn]: GHES: %s\n", msg);
}

int ghes_read_estatus(struct ghes *ghes, bool silent)
{
	struct acpi_hest_generic *g = ghes->generic;
	u64 buf_paddr = 0;
	if (apei_read(&buf_paddr, &g->error_status_address)) {
		ghes_read_warn(silent, "Failed to read error status block address for hardware error source: ",
			       g->header.source_id);
		return -EIO;
	}
	if (!buf_paddr)
		return -ENOENT;

	ghes_copy_tofrom_phys(ghes->estatus, buf_paddr, sizeof(*ghes->estatus), CopyDir::from_phys);
	if (!ghes->estatus->block_status)
		return -ENOENT;

	ghes->buffer_paddr = buf_paddr;
	ghes->flags |= GHES_TO_CLEAR;

	const u64 len = apei_rules::estatus_len(*ghes->estatus);
	bool ok = len >= sizeof(*ghes->estatus) && len <= ghes->estatus_size &&
		  !cper_estatus_check_header(ghes->estatus);
	if (ok) {
		ghes_copy_tofrom_phys(ghes->estatus + 1, buf_paddr + sizeof(*ghes->estatus),
				      static_cast<u32>(len - sizeof(*ghes->estatus)), CopyDir::from_phys);
		ok = !cper_estatus_check(ghes->estatus);
	}
	if (!ok) {
		ghes_read_warn(silent, "Failed to read error status block!");
		return -EIO;
	}
	return 0;
}

void ghes_clear_estatus(struct ghes *ghes)
{
	ghes->estatus->block_status = 0;
	if (!(ghes->flags & GHES_TO_CLEAR))
		return;
	ghes_copy_tofrom_phys(ghes->estatus, ghes->buffer_paddr, sizeof(ghes->estatus->block_status),
			      CopyDir::to_phys);
	ghes->flags &= ~GHES_TO_CLEAR;
}

GhesSev ghes_severity(u32 severity)
{
	return apei_rules::ghes_severity(severity);
}

void ghes_handle_memory_failure(const struct acpi_generic_data *gdata, GhesSev sev)
{
	const auto *mem_err = reinterpret_cast<const struct cper_sec_mem_err *>(gdata + 1);
	const GhesSev sec_sev = ghes_severity(gdata->error_severity);
	if (!(mem_err->validation_bits & (1ULL << 1)))
		return;
	const unsigned long pfn = static_cast<unsigned long>(mem_err->physical_addr >> PAGE_SHIFT);
	if (!pfn_valid(pfn)) {
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		if (__ratelimit(&rs))
			pr_warn("[Firmware Warn]: GHES: Invalid address in generic error data: %#llx\n",
				static_cast<unsigned long long>(mem_err->physical_addr));
		return;
	}
	const int flags = apei_rules::memory_failure_flags(sev, sec_sev, gdata->flags, MF_SOFT_OFFLINE);
	if (flags >= 0)
		memory_failure_queue(pfn, 0, flags);
}

void ghes_do_proc(struct ghes *, const struct acpi_generic_status *estatus)
{
	const GhesSev sev = ghes_severity(estatus->error_severity);
	u32 data_len = estatus->data_length;
	const auto *gdata = reinterpret_cast<const struct acpi_generic_data *>(estatus + 1);
	// The block was checked: its entries fill data_length exactly.
	while (data_len >= sizeof(*gdata)) {
		const GhesSev sec_sev = ghes_severity(gdata->error_severity);
		const u64 step = sizeof(*gdata) + static_cast<u64>(gdata->error_data_length);
		if (step > data_len)
			break;
		if (!memcmp(gdata->section_type, cper::sec_platform_mem, 16) &&
		    gdata->error_data_length >= sizeof(struct cper_sec_mem_err)) {
			const auto *mem_err = reinterpret_cast<const struct cper_sec_mem_err *>(gdata + 1);
			apei_mce_report_mem_error(static_cast<int>(sev), mem_err);
			ghes_handle_memory_failure(gdata, sev);
		} else if (!memcmp(gdata->section_type, cper::sec_pcie, 16) &&
			   gdata->error_data_length >= sizeof(struct cper_sec_pcie)) {
			const auto *pcie_err = reinterpret_cast<const struct cper_sec_pcie *>(gdata + 1);
			if (apei_rules::pcie_recovers(sev, sec_sev, pcie_err->validation_bits)) {
				const unsigned int devfn = (pcie_err->device_id.device << 3) | (pcie_err->device_id.function & 0x7);
				int aer_severity = aer_rules::cper_severity_to_aer(static_cast<int>(gdata->error_severity));
				if (gdata->flags & apei_rules::gdata_flag_reset)
					aer_severity = AER_FATAL;
				struct aer_register_snapshot regs;
				static_assert(sizeof(regs) <= sizeof(pcie_err->aer_info));
				memcpy(&regs, pcie_err->aer_info, sizeof(regs));
				aer_recover_queue(pcie_err->device_id.segment, pcie_err->device_id.bus, devfn, aer_severity,
						  &regs);
			}
		}
		data_len -= static_cast<u32>(step);
		gdata = reinterpret_cast<const struct acpi_generic_data *>(reinterpret_cast<const u8 *>(gdata) + step);
	}
}

void __ghes_print_estatus(const char *pfx, const struct acpi_hest_generic *generic,
			  const struct acpi_generic_status *estatus)
{
	char pfx_seq[64];
	if (!pfx)
		pfx = ghes_severity(estatus->error_severity) <= GhesSev::corrected ? KERN_WARNING : KERN_ERR;
	const unsigned int curr_seqno = __atomic_fetch_add(&ghes_seqno, 1, __ATOMIC_RELAXED);
	snprintf(pfx_seq, sizeof(pfx_seq), "%s{%u}[Hardware Error]: ", pfx, curr_seqno);
	printk("%sHardware error from APEI Generic Hardware Error Source: %d\n", pfx_seq,
	       generic->header.source_id);
	cper_estatus_print(pfx_seq, estatus);
}

// 1 when the record was printed, 0 when a rate limit held it back.
int ghes_print_estatus(const char *pfx, const struct acpi_hest_generic *generic,
		       const struct acpi_generic_status *estatus)
{
	static DEFINE_RATELIMIT_STATE(ratelimit_corrected, 5 * HZ, 2);
	static DEFINE_RATELIMIT_STATE(ratelimit_uncorrected, 5 * HZ, 2);
	struct ratelimit_state *ratelimit = ghes_severity(estatus->error_severity) <= GhesSev::corrected
						    ? &ratelimit_corrected
						    : &ratelimit_uncorrected;
	if (__ratelimit(ratelimit)) {
		__ghes_print_estatus(pfx, generic, estatus);
		return 1;
	}
	return 0;
}

const struct acpi_generic_status *cache_estatus(const struct ghes_estatus_cache *c)
{
	return reinterpret_cast<const struct acpi_generic_status *>(c + 1);
}

// Whether the same record was printed less than 10 seconds ago.
int ghes_estatus_cached(const struct acpi_generic_status *estatus)
{
	const u32 len = cper_estatus_len(estatus);
	RcuReadGuard rcu;
	for (int i = 0; i < GHES_ESTATUS_CACHES_SIZE; i++) {
		struct ghes_estatus_cache *cache = rcu_dereference(ghes_estatus_caches[i]);
		if (!cache || cache->estatus_len != len || memcmp(estatus, cache_estatus(cache), len))
			continue;
		__atomic_fetch_add(&cache->count, 1, __ATOMIC_RELAXED);
		const u64 now = sched_clock();
		return now - cache->time_in < GHES_ESTATUS_IN_CACHE_MAX_NSEC;
	}
	return 0;
}

struct ghes_estatus_cache *ghes_estatus_cache_alloc(struct acpi_hest_generic *generic,
						    const struct acpi_generic_status *estatus)
{
	const int alloced = __atomic_add_fetch(&ghes_estatus_cache_alloced, 1, __ATOMIC_RELAXED);
	if (alloced > GHES_ESTATUS_CACHE_ALLOCED_MAX) {
		__atomic_fetch_sub(&ghes_estatus_cache_alloced, 1, __ATOMIC_RELAXED);
		return nullptr;
	}
	const u32 len = cper_estatus_len(estatus);
	const size_t cache_len = sizeof(struct ghes_estatus_cache) + len;
	auto *cache = reinterpret_cast<struct ghes_estatus_cache *>(gen_pool_alloc(ghes_estatus_pool, cache_len));
	if (!cache) {
		__atomic_fetch_sub(&ghes_estatus_cache_alloced, 1, __ATOMIC_RELAXED);
		return nullptr;
	}
	memcpy(cache + 1, estatus, len);
	cache->estatus_len = len;
	cache->count = 0;
	cache->generic = generic;
	cache->time_in = sched_clock();
	return cache;
}

void ghes_estatus_cache_free(struct ghes_estatus_cache *cache)
{
	const size_t len = sizeof(*cache) + cache->estatus_len;
	gen_pool_free(ghes_estatus_pool, reinterpret_cast<unsigned long>(cache), len);
	__atomic_fetch_sub(&ghes_estatus_cache_alloced, 1, __ATOMIC_RELAXED);
}

void ghes_estatus_cache_rcu_free(struct rcu_head *head)
{
	ghes_estatus_cache_free(container_of(head, struct ghes_estatus_cache, rcu));
}

void ghes_estatus_cache_add(struct acpi_hest_generic *generic, const struct acpi_generic_status *estatus)
{
	struct ghes_estatus_cache *new_cache = ghes_estatus_cache_alloc(generic, estatus);
	if (!new_cache)
		return;
	RcuReadGuard rcu;
	const u64 now = sched_clock();
	s64 ages[GHES_ESTATUS_CACHES_SIZE];
	int counts[GHES_ESTATUS_CACHES_SIZE];
	struct ghes_estatus_cache *seen[GHES_ESTATUS_CACHES_SIZE];
	for (int i = 0; i < GHES_ESTATUS_CACHES_SIZE; i++) {
		struct ghes_estatus_cache *cache = rcu_dereference(ghes_estatus_caches[i]);
		seen[i] = cache;
		if (!cache) {
			ages[i] = -1;
			counts[i] = 0;
			continue;
		}
		const u64 age = now - cache->time_in;
		ages[i] = age > static_cast<u64>(INT64_MAX) ? INT64_MAX : static_cast<s64>(age);
		counts[i] = __atomic_load_n(&cache->count, __ATOMIC_RELAXED);
	}
	const int slot = apei_rules::ghes_cache_victim(ages, counts, GHES_ESTATUS_CACHES_SIZE);
	struct ghes_estatus_cache *expected = seen[slot];
	if (__atomic_compare_exchange_n(&ghes_estatus_caches[slot], &expected, new_cache, false, __ATOMIC_RELEASE,
					__ATOMIC_RELAXED)) {
		if (expected)
			call_rcu(&expected->rcu, ghes_estatus_cache_rcu_free);
	} else {
		ghes_estatus_cache_free(new_cache);
	}
}

int ghes_proc_one(struct ghes *ghes)
{
	const int rc = ghes_read_estatus(ghes, false);
	if (!rc) {
		if (!ghes_estatus_cached(ghes->estatus)) {
			if (ghes_print_estatus(nullptr, ghes->generic, ghes->estatus))
				ghes_estatus_cache_add(ghes->generic, ghes->estatus);
		}
		ghes_do_proc(ghes, ghes->estatus);
	}
	ghes_clear_estatus(ghes);
	return 0;
}

void ghes_add_timer(struct ghes *ghes)
{
	struct acpi_hest_generic *g = ghes->generic;
	if (!g->notify.poll_interval) {
		pr_warn("[Firmware Warn]: GHES: Poll interval is 0 for generic hardware error source: %d, "
			"disabled.\n",
			g->header.source_id);
		return;
	}
	const unsigned long expire = jiffies + msecs_to_jiffies(g->notify.poll_interval);
	ghes->timer.expires = round_jiffies_relative(expire - jiffies) + jiffies;
	add_timer(&ghes->timer);
}

void ghes_poll_func(unsigned long data)
{
	auto *ghes = reinterpret_cast<struct ghes *>(data);
	ghes_proc_one(ghes);
	if (!(ghes->flags & GHES_EXITING))
		ghes_add_timer(ghes);
}

irqreturn_t ghes_irq_func(int, void *data)
{
	ghes_proc_one(static_cast<struct ghes *>(data));
	return IRQ_HANDLED;
}

int ghes_notify_sci(struct notifier_block *, unsigned long, void *)
{
	int ret = NOTIFY_DONE;
	RcuReadGuard rcu;
	struct ghes *ghes;
	list_for_each_entry_rcu(ghes, &ghes_sci, list) {
		if (!ghes_proc_one(ghes))
			ret = NOTIFY_OK;
	}
	return ret;
}

constinit struct notifier_block ghes_notifier_sci = {ghes_notify_sci, nullptr, 0};

void ghes_print_queued_estatus()
{
	struct llist_node *llnode = llist_del_all(&ghes_estatus_llist);
	// The list holds the newest first: print the oldest first.
	llnode = llist_reverse_order(llnode);
	while (llnode) {
		auto *node = container_of(llnode, struct ghes_estatus_node, llnode);
		const auto *estatus = reinterpret_cast<const struct acpi_generic_status *>(node + 1);
		ghes_print_estatus(nullptr, node->generic, estatus);
		llnode = llnode->next;
	}
}

void ghes_proc_in_irq(struct irq_work *)
{
	struct llist_node *llnode = llist_del_all(&ghes_estatus_llist);
	llnode = llist_reverse_order(llnode);
	while (llnode) {
		struct llist_node *next = llnode->next;
		auto *node = container_of(llnode, struct ghes_estatus_node, llnode);
		auto *estatus = reinterpret_cast<struct acpi_generic_status *>(node + 1);
		const u32 len = cper_estatus_len(estatus);
		ghes_do_proc(node->ghes, estatus);
		if (!ghes_estatus_cached(estatus)) {
			if (ghes_print_estatus(nullptr, node->generic, estatus))
				ghes_estatus_cache_add(node->generic, estatus);
		}
		gen_pool_free(ghes_estatus_pool, reinterpret_cast<unsigned long>(node), sizeof(*node) + len);
		llnode = next;
	}
}

int ghes_notify_nmi(unsigned int, struct pt_regs *regs)
{
	RawSpinLockGuard guard(ghes_nmi_lock);
	struct ghes *ghes, *ghes_global = nullptr;
	GhesSev sev_global = GhesSev::no;
	list_for_each_entry_rcu(ghes, &ghes_nmi, list) {
		if (ghes_read_estatus(ghes, true)) {
			ghes_clear_estatus(ghes);
			continue;
		}
		const GhesSev sev = ghes_severity(ghes->estatus->error_severity);
		if (!ghes_global || sev > sev_global) {
			sev_global = sev;
			ghes_global = ghes;
		}
	}
	if (!ghes_global)
		return 0; // not ours

	if (sev_global >= GhesSev::panic) {
		oops_begin();
		ghes_print_queued_estatus();
		__ghes_print_estatus(KERN_EMERG, ghes_global->generic, ghes_global->estatus);
		if (!panic_timeout)
			panic_timeout = ghes_panic_timeout;
		(void)regs;
		panic("Fatal hardware error!");
	}

	list_for_each_entry_rcu(ghes, &ghes_nmi, list) {
		if (!(ghes->flags & GHES_TO_CLEAR))
			continue;
		if (!ghes_estatus_cached(ghes->estatus)) {
			const u32 len = cper_estatus_len(ghes->estatus);
			const size_t node_len = sizeof(struct ghes_estatus_node) + len;
			auto *node = reinterpret_cast<struct ghes_estatus_node *>(gen_pool_alloc(ghes_estatus_pool, node_len));
			if (node) {
				node->ghes = ghes;
				node->generic = ghes->generic;
				memcpy(node + 1, ghes->estatus, len);
				llist_add(&node->llnode, &ghes_estatus_llist);
			}
		}
		ghes_clear_estatus(ghes);
	}
	irq_work_queue(&ghes_proc_irq_work);
	return 1;
}

constinit struct nmiaction ghes_nmi_action = {};

unsigned long ghes_esource_prealloc_size(const struct acpi_hest_generic *generic)
{
	u32 block_length = generic->error_block_length;
	if (block_length > GHES_ESTATUS_MAX_SIZE)
		block_length = GHES_ESTATUS_MAX_SIZE;
	return static_cast<unsigned long>(apei_rules::ghes_prealloc_size(generic->records_to_preallocate, block_length));
}

int ghes_nmi_add(struct ghes *ghes)
{
	if (const int rc = ghes_estatus_pool_expand(ghes_esource_prealloc_size(ghes->generic)))
		return rc;
	MutexGuard guard(ghes_list_mutex);
	if (list_empty(&ghes_nmi)) {
		ghes_nmi_action.handler = ghes_notify_nmi;
		ghes_nmi_action.name = "ghes";
		if (const int rc = __register_nmi_handler(NMI_LOCAL, &ghes_nmi_action)) {
			ghes_estatus_pool_shrink(ghes_esource_prealloc_size(ghes->generic));
			return rc;
		}
	}
	list_add_rcu(&ghes->list, &ghes_nmi);
	return 0;
}

int ghes_sci_add(struct ghes *ghes)
{
	MutexGuard guard(ghes_list_mutex);
	if (list_empty(&ghes_sci)) {
		if (const int rc = register_acpi_hed_notifier(&ghes_notifier_sci))
			return rc;
	}
	list_add_rcu(&ghes->list, &ghes_sci);
	return 0;
}

int ghes_probe(struct platform_device *ghes_dev)
{
	auto *generic = *static_cast<struct acpi_hest_generic **>(ghes_dev->dev.platform_data);
	if (!generic->enabled)
		return -ENODEV;

	switch (generic->notify.type) {
	case ACPI_HEST_NOTIFY_POLLED:
	case ACPI_HEST_NOTIFY_EXTERNAL:
	case ACPI_HEST_NOTIFY_SCI:
	case ACPI_HEST_NOTIFY_NMI:
		break;
	case ACPI_HEST_NOTIFY_LOCAL:
		pr_warn("GHES: Generic hardware error source: %d notified via local interrupt is not supported!\n",
			generic->header.source_id);
		return -EINVAL;
	default:
		pr_warn("[Firmware Warn]: GHES: Unknown notification type: %u for generic hardware error source: %d\n",
			generic->notify.type, generic->header.source_id);
		return -EINVAL;
	}

	if (generic->error_block_length < sizeof(struct acpi_generic_status)) {
		pr_warn("[Firmware Bug]: GHES: Invalid error block length: %u for generic hardware error source: %d\n",
			generic->error_block_length, generic->header.source_id);
		return -EIO;
	}
	struct ghes *ghes = ghes_new(generic);
	if (IS_ERR(ghes))
		return static_cast<int>(PTR_ERR(ghes));

	int rc = 0;
	switch (generic->notify.type) {
	case ACPI_HEST_NOTIFY_POLLED:
		setup_deferrable_timer(&ghes->timer, ghes_poll_func, reinterpret_cast<unsigned long>(ghes));
		ghes_add_timer(ghes);
		break;
	case ACPI_HEST_NOTIFY_EXTERNAL: {
		unsigned int irq;
		if (acpi_gsi_to_irq(generic->notify.vector, &irq)) {
			pr_err("GHES: Failed to map GSI to IRQ for generic hardware error source: %d\n",
			       generic->header.source_id);
			rc = -EINVAL;
			break;
		}
		ghes->irq = irq;
		rc = request_irq(irq, ghes_irq_func, 0, "GHES IRQ", ghes);
		if (rc)
			pr_err("GHES: Failed to register IRQ for generic hardware error source: %d\n",
			       generic->header.source_id);
		break;
	}
	case ACPI_HEST_NOTIFY_SCI:
		rc = ghes_sci_add(ghes);
		break;
	case ACPI_HEST_NOTIFY_NMI:
		rc = ghes_nmi_add(ghes);
		break;
	default:
		break;
	}
	if (rc) {
		ghes_fini(ghes);
		kfree(ghes);
		return rc;
	}
	platform_set_drvdata(ghes_dev, ghes);
	return 0;
}

int ghes_remove(struct platform_device *ghes_dev)
{
	auto *ghes = static_cast<struct ghes *>(platform_get_drvdata(ghes_dev));
	if (!ghes)
		return 0;
	struct acpi_hest_generic *generic = ghes->generic;
	ghes->flags |= GHES_EXITING;
	switch (generic->notify.type) {
	case ACPI_HEST_NOTIFY_POLLED:
		del_timer_sync(&ghes->timer);
		break;
	case ACPI_HEST_NOTIFY_EXTERNAL:
		free_irq(ghes->irq, ghes);
		break;
	case ACPI_HEST_NOTIFY_SCI: {
		MutexGuard guard(ghes_list_mutex);
		list_del_rcu(&ghes->list);
		if (list_empty(&ghes_sci))
			unregister_acpi_hed_notifier(&ghes_notifier_sci);
		break;
	}
	case ACPI_HEST_NOTIFY_NMI: {
		MutexGuard guard(ghes_list_mutex);
		list_del_rcu(&ghes->list);
		if (list_empty(&ghes_nmi))
			unregister_nmi_handler(NMI_LOCAL, "ghes");
		ghes_estatus_pool_shrink(ghes_esource_prealloc_size(generic));
		break;
	}
	default:
		break;
	}
	// A handler still walking a list is done with the source after this.
	if (generic->notify.type == ACPI_HEST_NOTIFY_SCI || generic->notify.type == ACPI_HEST_NOTIFY_NMI)
		synchronize_rcu();
	ghes_fini(ghes);
	kfree(ghes);
	platform_set_drvdata(ghes_dev, nullptr);
	return 0;
}

// Steps 2 to 6 of start-up: the interrupt work, the mapping area, the
// record pool and the driver, then the firmware-first handshake.
int ghes_start_driver()
{
	init_irq_work(&ghes_proc_irq_work, ghes_proc_in_irq);
	if (const int rc = ghes_ioremap_init())
		return rc;
	if (int rc = ghes_estatus_pool_init(); rc) {
		ghes_ioremap_exit();
		return rc;
	}
	if (int rc = ghes_estatus_pool_expand(GHES_ESTATUS_CACHE_AVG_SIZE * GHES_ESTATUS_CACHE_ALLOCED_MAX); rc) {
		ghes_estatus_pool_exit();
		ghes_ioremap_exit();
		return rc;
	}
	if (int rc = platform_driver_register(&ghes_platform_driver); rc) {
		ghes_estatus_pool_exit();
		ghes_ioremap_exit();
		return rc;
	}
	ghes_started = true;
	const bool osc = apei_osc_setup() == 0;
	const bool apei_bit = osc_sb_apei_support_acked;
	if (osc && apei_bit)
		pr_info("GHES: APEI firmware first mode is enabled by APEI bit and WHEA _OSC.\n");
	else if (osc)
		pr_info("GHES: APEI firmware first mode is enabled by WHEA _OSC.\n");
	else if (apei_bit)
		pr_info("GHES: APEI firmware first mode is enabled by APEI bit.\n");
	else
		pr_info("GHES: Failed to enable APEI firmware first mode.\n");
	return 0;
}

int __init ghes_init()
{
	if (acpi_disabled)
		return -ENODEV;
	if (hest_disable) {
		pr_info("GHES: HEST is not enabled!\n");
		return -EINVAL;
	}
	if (ghes_disable) {
		pr_info("GHES: GHES is not enabled!\n");
		return -EINVAL;
	}
	return ghes_start_driver();
}
device_initcall(ghes_init);

} // namespace

extern "C" {

struct platform_driver ghes_platform_driver = {
	.probe = ghes_probe,
	.remove = ghes_remove,
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {.name = "GHES"},
	.id_table = nullptr,
	.prevent_deferred_probe = false,
};

int ghes_start(void)
{
	return ghes_started ? 0 : ghes_start_driver();
}

int ghes_proc(struct ghes *ghes)
{
	return ghes_proc_one(ghes);
}

} // extern "C"
