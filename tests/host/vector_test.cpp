// Vector allocation: the search in steps of 16, skipping system and bound
// vectors, shrinking within a domain, and running out.
#include <gtest/gtest.h>

#include <cstring>

#include "kapi.h"

#include "kapi_rename_on.h"
#include <asm/apic.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irq_vectors.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include "kapi_rename_off.h"

// What the allocator reads from the rest of the kernel. On the host every
// processor shares one vector table.
extern "C" {
unsigned long used_vectors[NR_VECTORS / 64];
int first_system_vector = FIRST_SYSTEM_VECTOR_DEFAULT;
int nr_irqs = 64;
int nr_irqs_gsi = 16;
unsigned long io_apic_irqs;
struct legacy_pic *legacy_pic;
void ioapic_alloc_save_areas(void) {}
struct irq_desc *irq_to_desc(unsigned int) { return nullptr; }
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
int irq_set_chip_data(unsigned int, void *) { return 0; }
// No interrupt here owns a remapping-table entry.
void free_remapped_irq(int) {}
}
vector_irq_t vector_irq;

static void one_cpu_domain(int cpu, struct cpumask *retmask, const struct cpumask *)
{
	cpumask_clear(retmask);
	cpumask_set_cpu(static_cast<unsigned int>(cpu), retmask);
}
static const struct cpumask *online_cpus() { return cpu_online_mask; }
static struct apic test_apic = {.name = "test", .target_cpus = online_cpus,
				.vector_allocation_domain = one_cpu_domain};
extern "C" {
struct apic *apic = &test_apic;
}

namespace {

class Vectors : public ::testing::Test {
protected:
	void SetUp() override
	{
		set_cpu_possible(0, true);
		set_cpu_online(0, true);
		for (int &v : vector_irq)
			v = VECTOR_UNDEFINED;
		std::memset(used_vectors, 0, sizeof(used_vectors));
		for (int v = 0; v < FIRST_EXTERNAL_VECTOR; v++)
			__set_bit(v, used_vectors);
		__set_bit(IRQ_MOVE_CLEANUP_VECTOR, used_vectors);
		__set_bit(IA32_SYSCALL_VECTOR, used_vectors);
		first_system_vector = 0xef;
		for (int v = first_system_vector; v < NR_VECTORS; v++)
			__set_bit(v, used_vectors);
		// The legacy interrupts are bound at boot.
		for (int i = 0; i < 16; i++)
			vector_irq[ISA_IRQ_VECTOR(i)] = i;
	}
	struct irq_cfg fresh()
	{
		struct irq_cfg c;
		std::memset(&c, 0, sizeof(c));
		return c;
	}
};

TEST_F(Vectors, consecutive_interrupts_land_sixteen_apart_past_the_legacy_vectors)
{
	struct irq_cfg a = fresh(), b = fresh();
	ASSERT_EQ(assign_irq_vector(20, &a, cpumask_of(0)), 0);
	ASSERT_EQ(assign_irq_vector(21, &b, cpumask_of(0)), 0);
	EXPECT_NE(a.vector, 0x31); // bound to legacy IRQ 1
	EXPECT_EQ(b.vector - a.vector, 16);
	EXPECT_EQ(vector_irq[a.vector], 20);
	EXPECT_EQ(vector_irq[b.vector], 21);
	EXPECT_TRUE(cpumask_test_cpu(0, &a.domain));
}

TEST_F(Vectors, system_vectors_and_used_vectors_are_never_handed_out)
{
	struct irq_cfg cfg[240];
	int got = 0;
	for (int irq = 100; irq < 340; irq++) {
		cfg[irq - 100] = fresh();
		if (assign_irq_vector(irq, &cfg[irq - 100], cpumask_of(0)))
			break;
		int v = cfg[irq - 100].vector;
		EXPECT_GE(v, FIRST_EXTERNAL_VECTOR);
		EXPECT_LT(v, first_system_vector);
		EXPECT_FALSE(test_bit(v, used_vectors)) << v;
		got++;
	}
	// Everything from 0x20 below 0xef but the clean-up vector, the system
	// call and the sixteen legacy vectors.
	EXPECT_EQ(got, 0xef - 0x20 - 1 - 1 - 16);
}

TEST_F(Vectors, running_out_gives_enospc)
{
	for (int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++)
		if (vector_irq[v] < 0)
			vector_irq[v] = 999;
	struct irq_cfg c = fresh();
	EXPECT_EQ(assign_irq_vector(50, &c, cpumask_of(0)), -ENOSPC);
	EXPECT_EQ(c.vector, 0);
}

TEST_F(Vectors, no_online_processor_in_the_mask_gives_enospc)
{
	struct cpumask none;
	cpumask_clear(&none);
	struct irq_cfg c = fresh();
	EXPECT_EQ(assign_irq_vector(50, &c, &none), -ENOSPC);
}

TEST_F(Vectors, same_domain_keeps_the_vector_and_release_frees_it)
{
	struct irq_cfg c = fresh();
	ASSERT_EQ(assign_irq_vector(60, &c, cpumask_of(0)), 0);
	u8 v = c.vector;
	ASSERT_EQ(assign_irq_vector(60, &c, cpumask_of(0)), 0);
	EXPECT_EQ(c.vector, v);
	lock_vector_lock();
	__clear_irq_vector(60, &c);
	unlock_vector_lock();
	EXPECT_EQ(c.vector, 0);
	EXPECT_EQ(vector_irq[v], VECTOR_UNDEFINED);
	EXPECT_TRUE(cpumask_empty(&c.domain));
}

TEST_F(Vectors, shrinking_within_the_domain_keeps_the_vector_and_starts_a_move)
{
	set_cpu_possible(1, true);
	set_cpu_online(1, true);
	struct irq_cfg c = fresh();
	c.vector = 0x41;
	cpumask_set_cpu(0, &c.domain);
	cpumask_set_cpu(1, &c.domain);
	ASSERT_EQ(assign_irq_vector(61, &c, cpumask_of(0)), 0);
	EXPECT_EQ(c.vector, 0x41);
	EXPECT_TRUE(c.move_in_progress);
	EXPECT_TRUE(cpumask_test_cpu(1, &c.old_domain));
	EXPECT_FALSE(cpumask_test_cpu(1, &c.domain));
	// A second change waits for the clean-up.
	EXPECT_EQ(assign_irq_vector(61, &c, cpumask_of(1)), -EBUSY);
	set_cpu_online(1, false);
	set_cpu_possible(1, false);
}

} // namespace
