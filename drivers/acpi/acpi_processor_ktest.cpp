// Processor objects of QEMU's namespace: every online CPU has the record
// of its processor object, whose APIC id is the CPU's and whose device is
// the CPU's device with the object as companion.
#include <acpi/acpi_bus.h>
#include <acpi/processor.h>
#include <asm/apic.h>
#include <varno/acpi.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/ktest.h>
#include <varno/sprintf.h>
#include <varno/string.h>

KTEST(acpi_processor, online_cpus_have_their_processor_objects)
{
	if (acpi_disabled)
		KT_SKIP("ACPI is off");
	int cpu;
	for_each_online_cpu(cpu) {
		struct acpi_processor *pr = per_cpu(processors, cpu);
		KT_ASSERT(pr != nullptr);
		KT_EXPECT_EQ(pr->id, static_cast<u32>(cpu));
		KT_EXPECT_EQ(pr->apic_id, static_cast<u32>(early_per_cpu(x86_cpu_to_apicid, cpu)));
		KT_EXPECT(pr->dev == get_cpu_device(cpu));
		struct acpi_device *adev = ACPI_COMPANION(pr->dev);
		KT_ASSERT(adev != nullptr);
		KT_EXPECT(adev->handle == pr->handle);
		KT_EXPECT(adev->driver_data == pr);
		KT_EXPECT_STREQ(acpi_device_name(adev), "Processor");
		char bus_id[8];
		snprintf(bus_id, sizeof(bus_id), "CPU%X", cpu);
		KT_EXPECT_STREQ(adev->pnp.bus_id, bus_id);
		KT_EXPECT_EQ(acpi_get_cpuid(pr->handle, strcmp(acpi_device_hid(adev), "VRNCPU") ? ACPI_BUS_TYPE_DEVICE
												   : ACPI_BUS_TYPE_PROCESSOR,
					    pr->acpi_id),
			     cpu);
	}
}
