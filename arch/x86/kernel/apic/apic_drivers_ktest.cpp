// The drivers' addressing, which touches no register: how a set of
// processors becomes a destination, which processors share a vector, and
// the no-op driver's answers for a machine without a local APIC.
#include <asm/apic.h>
#include <asm/mpspec.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/smp.h>
#include <varno/string.h>

KTEST(apic_driver, destinations_name_only_online_processors)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	static struct cpumask none, offline_only;
	cpumask_clear(&none);
	cpumask_clear(&offline_only);
	cpumask_set_cpu(NR_CPUS - 1, &offline_only);
	const unsigned int first = cpumask_first(cpu_online_mask);

	unsigned int dest = 0xdead;
	// Flat: the logical bitmap of the online processors among the first
	// eight of both masks.
	KT_EXPECT_EQ(apic_flat.cpu_mask_to_apicid_and(cpu_online_mask, cpu_possible_mask, &dest), 0);
	KT_EXPECT_EQ(dest, static_cast<unsigned int>(cpumask_bits(cpu_online_mask)[0] & 0xff));
	KT_EXPECT_EQ(apic_flat.cpu_mask_to_apicid_and(cpu_online_mask, &none, &dest), -EINVAL);
	KT_EXPECT_EQ(apic_flat.cpu_mask_to_apicid_and(&offline_only, cpu_possible_mask, &dest), -EINVAL);
	// Physical flat: the APIC identifier of the first online processor.
	KT_EXPECT_EQ(apic_physflat.cpu_mask_to_apicid_and(cpu_online_mask, cpu_online_mask, &dest), 0);
	KT_EXPECT_EQ(dest, static_cast<unsigned int>(early_per_cpu(x86_cpu_to_apicid, first)));
	KT_EXPECT_EQ(apic_physflat.cpu_mask_to_apicid_and(&offline_only, cpu_possible_mask, &dest), -EINVAL);
}

KTEST(apic_driver, vector_domains)
{
	static struct cpumask domain, expected;
	apic_flat.vector_allocation_domain(1, &domain, cpu_online_mask);
	cpumask_clear(&expected);
	for (unsigned int cpu = 0; cpu < 8; cpu++)
		cpumask_set_cpu(cpu, &expected);
	KT_EXPECT(cpumask_equal(&domain, &expected));

	static constexpr struct apic *physical[] = {&apic_physflat, &apic_noop};
	for (struct apic *driver : physical) {
		driver->vector_allocation_domain(0, &domain, cpu_online_mask);
		KT_EXPECT(cpumask_equal(&domain, cpumask_of(0)));
	}
	// The no-op driver warns for any processor but 0, and still answers.
	apic_noop.vector_allocation_domain(3, &domain, cpu_online_mask);
	KT_EXPECT(cpumask_equal(&domain, cpumask_of(3)));
}

KTEST(apic_driver, noop_driver_answers_for_processor_0_alone)
{
	KT_EXPECT(cpumask_equal(apic_noop.target_cpus(), cpumask_of(0)));
	KT_EXPECT_EQ(apic_noop.probe(), 0);
	KT_EXPECT_EQ(apic_noop.get_apic_id(0xff000000UL), 0u);
	KT_EXPECT_EQ(apic_noop.phys_pkg_id(0x12, 1), 0);
	KT_EXPECT_EQ(apic_noop.wakeup_secondary_cpu(1, 0x9000), -1);
	KT_EXPECT_EQ(apic_noop.apic_id_valid(254), 1);
	KT_EXPECT_EQ(apic_noop.apic_id_valid(255), 0);

	static unsigned long map[MAX_LOCAL_APIC / 64], copy[MAX_LOCAL_APIC / 64];
	memset(map, 0xff, sizeof(map));
	apic_noop.apicid_to_cpu_present(70, map);
	static constexpr int ids[] = {0, 69, 70, 71, MAX_LOCAL_APIC - 1};
	for (int id : ids)
		KT_EXPECT_EQ(apic_noop.check_apicid_used(map, id), id == 70 ? 1UL : 0UL);
	map[MAX_LOCAL_APIC / 64 - 1] = 1UL << 63;
	apic_noop.ioapic_phys_id_map(map, copy);
	KT_EXPECT(memcmp(map, copy, sizeof(map)) == 0);

	// The IPI and ICR slots do nothing.
	apic_noop.send_IPI_all(0xEC);
	apic_noop.send_IPI_self(0xEC);
	KT_EXPECT_EQ(apic_noop.icr_read(), 0ULL);
	KT_EXPECT_EQ(apic_noop.safe_wait_icr_idle(), 0u);
}

// Physical flat is chosen by its probe only past eight possible
// processors, or when it is already the driver.
KTEST(apic_driver, physical_flat_probe_follows_the_processor_count)
{
	if (apic != &apic_flat && apic != &apic_physflat)
		KT_SKIP("the flat xAPIC drivers are not in use");
	const bool many = num_possible_cpus() > 8;
	KT_EXPECT_EQ(apic_physflat.probe() != 0, many || apic == &apic_physflat);
	KT_EXPECT_EQ(apic_flat.probe(), 1);
}
