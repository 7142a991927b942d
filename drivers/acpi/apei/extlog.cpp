// The extended error log: on processors whose machine-check capability
// register announces it, the firmware keeps for every processor and bank
// a 4 KiB slot holding a generic error status block about the bank's last
// machine check. The directory of slots is found through a device-specific
// method of "\_SB". Every decoded machine-check record whose slot holds a
// block is printed from the block, which keeps it out of the ordinary
// machine-check log, and the slot is handed back to the firmware.
//
// The notifier runs wherever a machine-check record is logged, possibly on
// several processors at once; each processor copies into its own buffer.

#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/acpi.h>
#include <varno/cper.h>
#include <varno/edac.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "apei-internal.h"
#include "apei_rules.h"
#include "extlog.h"

namespace {

constexpr u64 MCG_ELOG_P = 1ULL << 26;
constexpr size_t ELOG_ENTRY_LEN = 0x1000;
constexpr u64 EXTLOG_DSM_REV = 0;
constexpr int EXTLOG_FN_ADDR = 1;
constexpr u64 FLAG_OS_OPTIN = 1ULL << 0;

constexpr char extlog_dsm_uuid[] = "663E35AF-CC10-41A4-88EA-5470AF055295";

struct extlog_state {
	u64 l1_dirbase;
	u64 l1_size;
	u32 l1_percpu_entry;
	u64 elog_base;
	u64 elog_size;
	void *extlog_l1_addr;
	u64 *l1_entry_base;
	void *elog_addr;
	int old_edac_report_status;
	u32 cpus; // entries the directory holds, per processor
	bool active;
};
constinit extlog_state extlog = {};

// One copy buffer per processor: two records decoded at once on two
// processors never share one.
DEFINE_PER_CPU(u8 *, elog_buf);

constinit unsigned int extlog_seqno = 0;

// The slot of (cpu, bank), or null when its entry is not valid or lies
// outside the directory or the log area.
struct acpi_generic_status *extlog_elog_entry_check(int cpu, int bank)
{
	const u32 apicid = cpu_data(cpu).apicid;
	if (bank < 0)
		return nullptr;
	const u64 idx = apei_rules::extlog_index(apicid, extlog.l1_percpu_entry, static_cast<u32>(bank));
	const u64 dir_entries = (extlog.l1_size - sizeof(struct extlog_l1_head)) / sizeof(u64);
	if (idx >= dir_entries)
		return nullptr;
	const u64 slot = apei_rules::extlog_slot(extlog.l1_entry_base[idx]);
	if (!slot)
		return nullptr;
	if (slot < extlog.elog_base || slot - extlog.elog_base + ELOG_ENTRY_LEN > extlog.elog_size)
		return nullptr;
	auto *estatus = reinterpret_cast<struct acpi_generic_status *>(static_cast<u8 *>(extlog.elog_addr) +
									(slot - extlog.elog_base));
	return estatus->block_status ? estatus : nullptr;
}

void __print_extlog_rcd(const char *pfx, struct acpi_generic_status *estatus, int cpu)
{
	char pfx_seq[64];
	if (!pfx) {
		pfx = estatus->error_severity == CPER_SEV_CORRECTED || estatus->error_severity == CPER_SEV_INFORMATIONAL
			      ? KERN_INFO
			      : KERN_ERR;
	}
	const unsigned int curr_seqno = __atomic_fetch_add(&extlog_seqno, 1, __ATOMIC_RELAXED);
	snprintf(pfx_seq, sizeof(pfx_seq), "%s{%u}", pfx, curr_seqno);
	printk("%sHardware error detected on CPU%d\n", pfx_seq, cpu);
	cper_estatus_print(pfx_seq, estatus);
}

int print_extlog_rcd(const char *pfx, struct acpi_generic_status *estatus, int cpu)
{
	static DEFINE_RATELIMIT_STATE(ratelimit_corrected, 5 * HZ, 2);
	static DEFINE_RATELIMIT_STATE(ratelimit_uncorrected, 5 * HZ, 2);
	const bool corrected =
		estatus->error_severity == CPER_SEV_CORRECTED || estatus->error_severity == CPER_SEV_INFORMATIONAL;
	if (__ratelimit(corrected ? &ratelimit_corrected : &ratelimit_uncorrected)) {
		__print_extlog_rcd(pfx, estatus, cpu);
		return 1;
	}
	return 0;
}

int extlog_print(struct notifier_block *, unsigned long, void *data)
{
	auto *mce = static_cast<struct mce *>(data);
	const int cpu = static_cast<int>(mce->extcpu);
	if (WARN_ON(cpu < 0 || cpu >= nr_cpu_ids))
		return NOTIFY_DONE;
	struct acpi_generic_status *estatus = extlog_elog_entry_check(cpu, mce->bank);
	if (!estatus)
		return NOTIFY_DONE;
	u8 *buf = this_cpu_read(elog_buf);
	memcpy(buf, estatus, ELOG_ENTRY_LEN);
	// The firmware may fill the slot again.
	estatus->block_status = 0;
	auto *tmp = reinterpret_cast<struct acpi_generic_status *>(buf);
	// A copy whose sections do not fill it as its header says is not
	// walked by the printer.
	if (apei_rules::estatus_len(*tmp) <= ELOG_ENTRY_LEN && !cper_estatus_check(tmp))
		print_extlog_rcd(nullptr, tmp, cpu);
	return NOTIFY_STOP;
}

constinit struct notifier_block extlog_mce_dec = {extlog_print, nullptr, 0};

bool extlog_get_l1addr()
{
	u8 uuid[16];
	acpi_handle handle;
	if (ACPI_FAILURE(acpi_str_to_uuid(extlog_dsm_uuid, uuid)))
		return false;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)))
		return false;
	if (!acpi_check_dsm(handle, uuid, EXTLOG_DSM_REV, 1ULL << EXTLOG_FN_ADDR))
		return false;
	union acpi_object *obj = acpi_evaluate_dsm(handle, uuid, EXTLOG_DSM_REV, EXTLOG_FN_ADDR, nullptr);
	if (!obj)
		return false;
	const bool ok = obj->type == ACPI_TYPE_INTEGER;
	if (ok)
		extlog.l1_dirbase = obj->integer.value;
	kfree(obj);
	return ok;
}

void extlog_free_bufs()
{
	int cpu;
	for_each_possible_cpu(cpu) {
		kfree(per_cpu(elog_buf, cpu));
		per_cpu(elog_buf, cpu) = nullptr;
	}
}

void extlog_undo_tables(bool l1_claimed, bool elog_claimed)
{
	if (extlog.elog_addr)
		acpi_os_unmap_iomem(extlog.elog_addr, extlog.elog_size);
	if (elog_claimed)
		release_mem_region(extlog.elog_base, extlog.elog_size);
	if (extlog.extlog_l1_addr)
		acpi_os_unmap_iomem(extlog.extlog_l1_addr, extlog.l1_size);
	if (l1_claimed)
		release_mem_region(extlog.l1_dirbase, extlog.l1_size);
	extlog.elog_addr = nullptr;
	extlog.extlog_l1_addr = nullptr;
	extlog.l1_entry_base = nullptr;
}

} // namespace

extern "C" {

int extlog_setup(u64 l1_dirbase)
{
	extlog.l1_dirbase = l1_dirbase;
	if (!apei_rules::extlog_l1_aligned(l1_dirbase)) {
		pr_warn("[Firmware Bug]: L1 Directory is invalid at physical %llx\n",
			static_cast<unsigned long long>(l1_dirbase));
		return -ENODEV;
	}
	if (!request_mem_region(l1_dirbase, sizeof(struct extlog_l1_head), "L1 DIR HDR")) {
		pr_warn("[Firmware Bug]: Can not request iomem region <0x%016llx-0x%016llx> - eMCA disabled\n",
			static_cast<unsigned long long>(l1_dirbase),
			static_cast<unsigned long long>(l1_dirbase + sizeof(struct extlog_l1_head)));
		return -EINVAL;
	}
	auto *l1_head =
		static_cast<struct extlog_l1_head *>(acpi_os_map_iomem(l1_dirbase, sizeof(struct extlog_l1_head)));
	if (!l1_head) {
		release_mem_region(l1_dirbase, sizeof(struct extlog_l1_head));
		return -ENOMEM;
	}
	extlog.l1_size = l1_head->total_len;
	extlog.l1_percpu_entry = l1_head->entries;
	extlog.elog_base = l1_head->elog_base;
	extlog.elog_size = l1_head->elog_len;
	acpi_os_unmap_iomem(l1_head, sizeof(struct extlog_l1_head));
	release_mem_region(l1_dirbase, sizeof(struct extlog_l1_head));

	auto fail = [](bool l1_claimed, bool elog_claimed, int rc) {
		extlog_undo_tables(l1_claimed, elog_claimed);
		pr_warn("[Firmware Bug]: Extended error log disabled because of problems parsing f/w tables\n");
		return rc;
	};
	auto claim_warn = [](u64 start, u64 len) {
		pr_warn("[Firmware Bug]: Can not request iomem region <0x%016llx-0x%016llx> - eMCA disabled\n",
			static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + len));
	};
	// A directory too short for its own header, or sizes that wrap, are
	// refused before anything is mapped.
	if (extlog.l1_size < sizeof(struct extlog_l1_head) || l1_dirbase + extlog.l1_size < l1_dirbase ||
	    !extlog.elog_size || extlog.elog_base + extlog.elog_size < extlog.elog_base)
		return fail(false, false, -EINVAL);
	if (!request_mem_region(l1_dirbase, extlog.l1_size, "L1 Table")) {
		claim_warn(l1_dirbase, extlog.l1_size);
		return fail(false, false, -EINVAL);
	}
	extlog.extlog_l1_addr = acpi_os_map_iomem(l1_dirbase, extlog.l1_size);
	if (!extlog.extlog_l1_addr)
		return fail(true, false, -ENOMEM);
	extlog.l1_entry_base = reinterpret_cast<u64 *>(static_cast<u8 *>(extlog.extlog_l1_addr) +
						       sizeof(struct extlog_l1_head));
	if (!request_mem_region(extlog.elog_base, extlog.elog_size, "Elog Table")) {
		claim_warn(extlog.elog_base, extlog.elog_size);
		return fail(true, false, -EINVAL);
	}
	extlog.elog_addr = acpi_os_map_iomem(extlog.elog_base, extlog.elog_size);
	if (!extlog.elog_addr)
		return fail(true, true, -ENOMEM);

	int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(elog_buf, cpu) = static_cast<u8 *>(kmalloc(ELOG_ENTRY_LEN, GFP_KERNEL));
		if (!per_cpu(elog_buf, cpu)) {
			extlog_free_bufs();
			return fail(true, true, -ENOMEM);
		}
	}

	extlog.old_edac_report_status = edac_report_status;
	edac_report_status = EDAC_REPORTING_DISABLED;
	mce_register_decode_chain(&extlog_mce_dec);
	// From now on the system takes part in error handling.
	auto *l1_head_full = static_cast<struct extlog_l1_head *>(extlog.extlog_l1_addr);
	l1_head_full->flags |= FLAG_OS_OPTIN;
	extlog.active = true;
	return 0;
}

int extlog_print_record(struct mce *m)
{
	return extlog_print(&extlog_mce_dec, 0, m);
}

void extlog_exit(void)
{
	if (!extlog.active)
		return;
	edac_report_status = extlog.old_edac_report_status;
	mce_unregister_decode_chain(&extlog_mce_dec);
	static_cast<struct extlog_l1_head *>(extlog.extlog_l1_addr)->flags &= ~FLAG_OS_OPTIN;
	extlog_undo_tables(true, true);
	extlog_free_bufs();
	extlog.active = false;
}

int extlog_init(void)
{
	if (edac_report_status == EDAC_REPORTING_FORCE) {
		pr_warn("Not loading eMCA, error reporting force-enabled through EDAC.\n");
		return -EPERM;
	}
	u64 cap = 0;
	if (rdmsrl_safe(MSR_IA32_MCG_CAP, &cap) || !(cap & MCG_ELOG_P))
		return -ENODEV;
	if (!extlog_get_l1addr())
		return -ENODEV;
	return extlog_setup(extlog.l1_dirbase);
}

} // extern "C"

namespace {

int __init extlog_initcall()
{
	if (acpi_disabled)
		return -ENODEV;
	return extlog_init();
}
device_initcall(extlog_initcall);

} // namespace
