// Processor declarations of the namespace and the CPUs they stand for:
// the local APIC id from "_MAT" or the MADT, the logical CPU of that id,
// and the "_PDC" capabilities told to the firmware for every present
// processor at start-up.
#include <acpi/acpi_bus.h>
#include <acpi/processor.h>
#include <asm/apic.h>
#include <asm/idle.h>
#include <asm/processor.h>
#include <varno/acpi.h>
#include <varno/cpumask.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include "processor_rules.h"

DEFINE_PER_CPU(struct acpi_processor *, processors);

namespace {

// The "idle=nomwait" choice of boot_option_idle_override.
constexpr unsigned long IDLE_NOMWAIT = 2;

// The MADT, read once on first use; none when the firmware has none.
struct acpi_table_header *madt;
bool madt_read;

int map_mat_entry(acpi_handle handle, int type, u32 acpi_id)
{
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (ACPI_FAILURE(acpi_evaluate_object(handle, "_MAT", nullptr, &buffer)))
		return -1;
	auto *obj = static_cast<union acpi_object *>(buffer.pointer);
	int apic_id = -1;
	if (obj && buffer.length && obj->type == ACPI_TYPE_BUFFER && obj->buffer.length >= 2)
		// One subtable; an x2APIC one is not looked at here.
		apic_id = acpi_processor_rules::subtable_apic_id(obj->buffer.pointer, obj->buffer.length,
								 type == ACPI_BUS_TYPE_DEVICE, acpi_id, false);
	kfree(obj);
	return apic_id;
}

int map_madt_entry(int type, u32 acpi_id)
{
	if (!madt_read) {
		madt_read = true;
		if (ACPI_FAILURE(acpi_get_table(ACPI_SIG_MADT, 0, &madt)))
			madt = nullptr;
	}
	if (!madt)
		return -1;
	return acpi_processor_rules::madt_apic_id(reinterpret_cast<const unsigned char *>(madt), madt->length,
						  type == ACPI_BUS_TYPE_DEVICE, acpi_id);
}

} // namespace

extern "C" int acpi_get_apicid(acpi_handle handle, int type, u32 acpi_id)
{
	int apic_id = map_mat_entry(handle, type, acpi_id);
	if (apic_id == -1)
		apic_id = map_madt_entry(type, acpi_id);
	return apic_id;
}

extern "C" int acpi_map_cpuid(int apic_id, u32 acpi_id)
{
	if (apic_id == -1) {
		// Without an id only a uniprocessor's processor 0 is known.
		if (nr_cpu_ids <= 1 && acpi_id == 0)
			return 0;
		return -1;
	}
	int cpu;
	for_each_possible_cpu(cpu)
		if (early_per_cpu(x86_cpu_to_apicid, cpu) == apic_id)
			return cpu;
	return -1;
}

extern "C" int acpi_get_cpuid(acpi_handle handle, int type, u32 acpi_id)
{
	return acpi_map_cpuid(acpi_get_apicid(handle, type, acpi_id), acpi_id);
}
EXPORT_SYMBOL_GPL(acpi_get_cpuid);

extern "C" void acpi_processor_set_pdc(acpi_handle handle)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && boot_cpu_data.x86_vendor != X86_VENDOR_CENTAUR)
		return;
	const u32 caps = acpi_processor_rules::pdc_capabilities(
		boot_cpu_has(X86_FEATURE_EST), boot_cpu_has(X86_FEATURE_ACPI), boot_cpu_has(X86_FEATURE_MWAIT),
		boot_option_idle_override == IDLE_NOMWAIT);
	const u32 words[3] = {1, 1, caps}; // revision, count, capabilities
	union acpi_object arg;
	arg.buffer.type = ACPI_TYPE_BUFFER;
	arg.buffer.length = sizeof(words);
	arg.buffer.pointer = reinterpret_cast<u8 *>(const_cast<u32 *>(words));
	struct acpi_object_list args = {1, &arg};
	// The firmware's answer is of no use here.
	acpi_evaluate_object(handle, "_PDC", &args, nullptr);
}
EXPORT_SYMBOL_GPL(acpi_processor_set_pdc);

namespace {

int set_no_mwait(const struct dmi_system_id *id)
{
	printk(KERN_NOTICE "ACPI: %s detected - disabling mwait for CPU C-states\n", id->ident);
	boot_option_idle_override = IDLE_NOMWAIT;
	return 0;
}

constinit struct dmi_system_id processor_idle_dmi_table[] = {
	{
		.callback = set_no_mwait,
		.ident = "Extensa 5220",
		.matches = {dmi_match_entry(DMI_BIOS_VENDOR, "Phoenix Technologies LTD"),
			    dmi_match_entry(DMI_SYS_VENDOR, "Acer"), dmi_match_entry(DMI_PRODUCT_VERSION, "0100"),
			    dmi_match_entry(DMI_BOARD_NAME, "Columbia")},
	},
	{},
};

// The processor id of a "Processor" object or the "_UID" of a device
// declaration; false for another node or a failed evaluation.
bool processor_physically_present(acpi_handle handle)
{
	acpi_object_type acpi_type;
	if (ACPI_FAILURE(acpi_get_type(handle, &acpi_type)))
		return false;
	u32 acpi_id;
	int type;
	if (acpi_type == ACPI_TYPE_PROCESSOR) {
		union acpi_object object;
		struct acpi_buffer buffer = {sizeof(object), &object};
		if (ACPI_FAILURE(acpi_evaluate_object(handle, nullptr, nullptr, &buffer)) ||
		    object.type != ACPI_TYPE_PROCESSOR)
			return false;
		acpi_id = object.processor.proc_id;
		type = ACPI_BUS_TYPE_PROCESSOR;
	} else if (acpi_type == ACPI_TYPE_DEVICE) {
		unsigned long long uid;
		if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_UID", nullptr, &uid)))
			return false;
		acpi_id = static_cast<u32>(uid);
		type = ACPI_BUS_TYPE_DEVICE;
	} else {
		return false;
	}
	return acpi_get_cpuid(handle, type, acpi_id) >= 0;
}

acpi_status early_init_pdc(acpi_handle handle, u32, void *, void **)
{
	if (processor_physically_present(handle))
		acpi_processor_set_pdc(handle);
	return AE_OK;
}

} // namespace

extern "C" void __init acpi_early_processor_set_pdc(void)
{
	dmi_check_system(processor_idle_dmi_table);
	acpi_walk_namespace(ACPI_TYPE_PROCESSOR, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, early_init_pdc, nullptr, nullptr,
			    nullptr);
	acpi_get_devices("ACPI0007", early_init_pdc, nullptr, nullptr);
}
