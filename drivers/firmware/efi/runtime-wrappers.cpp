// The wrappers through which the kernel calls the firmware's runtime
// services once it runs in virtual mode. Each reads the entry point from
// the firmware's runtime services table at every call, runs on the EFI
// page table with the upper kernel mappings brought up to date, and keeps
// the interrupted task's FPU state aside. The clock services share the
// CMOS clock's lock; the variable services are serialised by the
// variable layer's lock; the rest take none.
#include <asm/fpu/api.h>
#include <asm/rtc.h>
#include <varno/efi.h>
#include <varno/efi_runtime.h>
#include <varno/efi_runtime_rules.h>
#include <varno/spinlock.h>

namespace {

// Arguments go to the firmware as 64-bit words.
template <typename T>
u64 arg(T v)
{
	return static_cast<u64>(v);
}

template <typename T>
u64 arg(T *p)
{
	return reinterpret_cast<u64>(p);
}

// One native call: entry is the service's field in the runtime services
// table.
template <typename... Args>
efi_status_t call_virt(u64 efi_runtime_services_t::*entry, Args... args)
{
	static_assert(sizeof...(Args) <= 6);
	u64 a[6] = {arg(args)...};
	const auto *rt = reinterpret_cast<const efi_runtime_services_t *>(efi.systab->runtime);
	void *fp = reinterpret_cast<void *>(rt->*entry);
	efi_sync_low_kernel_mappings();
	kernel_fpu_begin();
	efi_status_t status = efi_call(fp, a[0], a[1], a[2], a[3], a[4], a[5]);
	kernel_fpu_end();
	return status;
}

efi_status_t virt_efi_get_time(efi_time_t *tm, efi_time_cap_t *tc)
{
	SpinLockIrqSaveGuard guard(rtc_lock);
	return call_virt(&efi_runtime_services_t::get_time, tm, tc);
}

efi_status_t virt_efi_set_time(efi_time_t *tm)
{
	SpinLockIrqSaveGuard guard(rtc_lock);
	return call_virt(&efi_runtime_services_t::set_time, tm);
}

efi_status_t virt_efi_get_wakeup_time(u8 *enabled, u8 *pending, efi_time_t *tm)
{
	SpinLockIrqSaveGuard guard(rtc_lock);
	return call_virt(&efi_runtime_services_t::get_wakeup_time, enabled, pending, tm);
}

efi_status_t virt_efi_set_wakeup_time(u8 enabled, efi_time_t *tm)
{
	SpinLockIrqSaveGuard guard(rtc_lock);
	return call_virt(&efi_runtime_services_t::set_wakeup_time, enabled, tm);
}

efi_status_t virt_efi_get_variable(efi_char16_t *name, efi_guid_t *vendor, u32 *attr, unsigned long *data_size,
				   void *data)
{
	return call_virt(&efi_runtime_services_t::get_variable, name, vendor, attr, data_size, data);
}

efi_status_t virt_efi_get_next_variable(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor)
{
	return call_virt(&efi_runtime_services_t::get_next_variable, name_size, name, vendor);
}

efi_status_t virt_efi_set_variable(efi_char16_t *name, efi_guid_t *vendor, u32 attr, unsigned long data_size,
				   void *data)
{
	return call_virt(&efi_runtime_services_t::set_variable, name, vendor, attr, data_size, data);
}

efi_status_t virt_efi_query_variable_info(u32 attr, u64 *storage_space, u64 *remaining_space,
					  u64 *max_variable_size)
{
	if (efi_runtime_rules::needs_version_2(efi.runtime_version))
		return EFI_UNSUPPORTED;
	return call_virt(&efi_runtime_services_t::query_variable_info, attr, storage_space, remaining_space,
			 max_variable_size);
}

efi_status_t virt_efi_get_next_high_mono_count(u32 *count)
{
	return call_virt(&efi_runtime_services_t::get_next_high_mono_count, count);
}

void virt_efi_reset_system(int reset_type, efi_status_t status, unsigned long data_size, efi_char16_t *data)
{
	(void)call_virt(&efi_runtime_services_t::reset_system, reset_type, status, data_size, data);
}

efi_status_t virt_efi_update_capsule(efi_capsule_header_t **capsules, unsigned long count, unsigned long sg_list)
{
	if (efi_runtime_rules::needs_version_2(efi.runtime_version))
		return EFI_UNSUPPORTED;
	return call_virt(&efi_runtime_services_t::update_capsule, capsules, count, sg_list);
}

efi_status_t virt_efi_query_capsule_caps(efi_capsule_header_t **capsules, unsigned long count, u64 *max_size,
					 int *reset_type)
{
	if (efi_runtime_rules::needs_version_2(efi.runtime_version))
		return EFI_UNSUPPORTED;
	return call_virt(&efi_runtime_services_t::query_capsule_caps, capsules, count, max_size, reset_type);
}

} // namespace

extern "C" void efi_native_runtime_setup(void)
{
	efi.get_time = virt_efi_get_time;
	efi.set_time = virt_efi_set_time;
	efi.get_wakeup_time = virt_efi_get_wakeup_time;
	efi.set_wakeup_time = virt_efi_set_wakeup_time;
	efi.get_variable = virt_efi_get_variable;
	efi.get_next_variable = virt_efi_get_next_variable;
	efi.set_variable = virt_efi_set_variable;
	efi.get_next_high_mono_count = virt_efi_get_next_high_mono_count;
	efi.reset_system = virt_efi_reset_system;
	efi.query_variable_info = virt_efi_query_variable_info;
	efi.update_capsule = virt_efi_update_capsule;
	efi.query_capsule_caps = virt_efi_query_capsule_caps;
}
