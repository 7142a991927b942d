// Interrupt domains: on-demand, legacy and tree mappings, their refusals
// and their disposal.
#include <gtest/gtest.h>

#include <string>

#include "irq_core_kernel.h"
#include "trees_support.h"

namespace {

struct irq_chip domain_chip = {"domchip"};
int map_calls;
int map_result;

int test_map(struct irq_domain *, unsigned int virq, unsigned long)
{
	map_calls++;
	if (map_result)
		return map_result;
	irq_set_chip_and_handler(virq, &domain_chip, handle_simple_irq);
	return 0;
}

const struct irq_domain_ops test_ops = {nullptr, test_map, nullptr, irq_domain_xlate_twocell};

class IrqDomain : public ::testing::Test {
protected:
	static void SetUpTestSuite() { irq_test_radix_tree_init(); }
	void SetUp() override
	{
		map_calls = 0;
		map_result = 0;
		trees_host::reset_messages();
	}
};

TEST_F(IrqDomain, MappingTheSameHardwareNumberTwiceGivesOneNumber)
{
	struct irq_domain *d = irq_domain_add_linear(nullptr, 8, &test_ops, nullptr);
	ASSERT_NE(d, nullptr);
	unsigned int a = irq_create_mapping(d, 3);
	ASSERT_NE(a, 0U);
	EXPECT_EQ(irq_create_mapping(d, 3), a);
	EXPECT_EQ(map_calls, 1);
	EXPECT_EQ(irq_find_mapping(d, 3), a);
	EXPECT_STREQ(d->name, "domchip");
	// The new line may be requested now.
	EXPECT_FALSE(irq_to_desc(a)->status_use_accessors & IRQ_NOREQUEST);

	irq_dispose_mapping(a);
	EXPECT_EQ(irq_find_mapping(d, 3), 0U);
	EXPECT_EQ(irq_to_desc(a), nullptr);
	irq_domain_remove(d);
}

TEST_F(IrqDomain, HardwareNumberAtTheLimitIsRefused)
{
	struct irq_domain *d = irq_domain_add_linear(nullptr, 4, &test_ops, nullptr);
	EXPECT_EQ(irq_create_mapping(d, 4), 0U);
	EXPECT_NE(trees_host::messages.find("is too large for"), std::string::npos);
	irq_domain_remove(d);
}

TEST_F(IrqDomain, LegacyDomainCoversItsOffsetRange)
{
	int base = irq_alloc_descs(-1, 1, 16, 0);
	ASSERT_GT(base, 0);
	struct irq_domain *d = irq_domain_add_legacy(nullptr, 16, static_cast<unsigned int>(base), 16, &test_ops,
						     nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->revmap_size, 32U);
	EXPECT_EQ(d->hwirq_max, 32UL);
	EXPECT_EQ(irq_find_mapping(d, 16), static_cast<unsigned int>(base));
	EXPECT_EQ(irq_find_mapping(d, 31), static_cast<unsigned int>(base) + 15);
	EXPECT_EQ(irq_find_mapping(d, 15), 0U);
	for (unsigned int i = 0; i < 16; i++)
		irq_dispose_mapping(static_cast<unsigned int>(base) + i);
	irq_domain_remove(d);
}

TEST_F(IrqDomain, ProtectedLineIsLeftUnmappedSilently)
{
	struct irq_domain *d = irq_domain_add_linear(nullptr, 8, &test_ops, nullptr);
	map_result = -EPERM;
	EXPECT_EQ(irq_create_mapping(d, 2), 0U);
	EXPECT_EQ(trees_host::messages.find("didn't like"), std::string::npos);
	map_result = -ENODEV;
	EXPECT_EQ(irq_create_mapping(d, 2), 0U);
	EXPECT_NE(trees_host::messages.find("didn't like hwirq-0x2"), std::string::npos);
	EXPECT_EQ(irq_find_mapping(d, 2), 0U);
	irq_domain_remove(d);
}

// A domain whose lines come with their chips already set, so it has no
// map callback, is still named after the chip of its first line.
TEST_F(IrqDomain, DomainWithoutMapTakesTheChipNameOfItsFirstLine)
{
	const struct irq_domain_ops no_map_ops = {nullptr, nullptr, nullptr, nullptr};
	int base = irq_alloc_descs(-1, 1, 2, 0);
	ASSERT_GT(base, 0);
	irq_set_chip_and_handler(static_cast<unsigned int>(base), &domain_chip, handle_simple_irq);
	struct irq_domain *d = irq_domain_add_linear(nullptr, 4, &no_map_ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->name, nullptr);
	ASSERT_EQ(irq_domain_associate(d, static_cast<unsigned int>(base), 1), 0);
	EXPECT_STREQ(d->name, "domchip");
	EXPECT_EQ(irq_find_mapping(d, 1), static_cast<unsigned int>(base));
	irq_dispose_mapping(static_cast<unsigned int>(base));
	EXPECT_EQ(irq_find_mapping(d, 1), 0U);
	irq_free_descs(static_cast<unsigned int>(base) + 1, 1);
	irq_domain_remove(d);
}

TEST_F(IrqDomain, TreeDomainMapsLargeNumbersAndTranslatesSpecifiers)
{
	struct irq_domain *d = irq_domain_add_tree(nullptr, &test_ops, nullptr);
	irq_set_default_host(d);
	struct of_phandle_args spec = {};
	spec.args_count = 2;
	spec.args[0] = 0x123456;
	spec.args[1] = IRQ_TYPE_EDGE_RISING;
	unsigned int virq = irq_create_of_mapping(&spec);
	ASSERT_NE(virq, 0U);
	EXPECT_EQ(irq_find_mapping(d, 0x123456), virq);
	EXPECT_EQ(irq_find_mapping(nullptr, 0x123456), virq);

	spec.args_count = 1;
	EXPECT_EQ(irq_create_of_mapping(&spec), 0U);
	spec.args_count = 1000;
	EXPECT_EQ(irq_create_of_mapping(&spec), 0U);

	irq_dispose_mapping(virq);
	EXPECT_EQ(irq_find_mapping(d, 0x123456), 0U);
	irq_domain_remove(d);
	EXPECT_EQ(irq_create_mapping(nullptr, 1), 0U);
}

} // namespace
