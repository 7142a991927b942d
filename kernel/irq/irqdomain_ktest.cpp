// Interrupt domains on the running kernel: mappings made on demand, in a
// fixed block and one-to-one, reverse lookup through the linear array and
// the radix tree, refusals, disposal, and the specifier translations.
#include "internals.h"

#include <varno/errno.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>

#include "irq_ktest.h"

namespace {

int maps_seen;
int unmaps_seen;
// A map that refuses this hardware number with -EPERM (a protected line).
unsigned long protected_hwirq = ~0UL;
// A map that refuses this hardware number with -EIO.
unsigned long broken_hwirq = ~0UL;

int test_map(struct irq_domain *, unsigned int virq, unsigned long hw)
{
	if (hw == protected_hwirq)
		return -EPERM;
	if (hw == broken_hwirq)
		return -EIO;
	maps_seen++;
	irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
	return 0;
}

void test_unmap(struct irq_domain *, unsigned int)
{
	unmaps_seen++;
}

const struct irq_domain_ops test_ops = {nullptr, test_map, test_unmap, nullptr};
const struct irq_domain_ops twocell_ops = {nullptr, test_map, test_unmap, irq_domain_xlate_twocell};

void reset_counts()
{
	maps_seen = 0;
	unmaps_seen = 0;
	protected_hwirq = ~0UL;
	broken_hwirq = ~0UL;
}

// Removes the test's domain when it goes.
struct DomainGuard {
	struct irq_domain *d;
	~DomainGuard()
	{
		if (d)
			irq_domain_remove(d);
	}
};

// A linear domain of `size` numbers on test_ops, the counts started
// afresh, and a descriptor of the test's own beside it; the descriptor is
// freed before the domain is removed.
struct LinearDomainAndLine {
	explicit LinearDomainAndLine(unsigned int size)
		: domain{(reset_counts(), irq_domain_add_linear(nullptr, size, &test_ops, nullptr))}
	{
	}
	bool ready() const { return domain.d && line.irq(); }
	DomainGuard domain;
	KtestIrqLine line;
};

// Node identities only: nothing reads through them.
struct device_node *node_a = reinterpret_cast<struct device_node *>(0x1000);
struct device_node *node_b = reinterpret_cast<struct device_node *>(0x2000);

} // namespace

KTEST(irqdomain, same_hwirq_maps_once_and_disposal_frees_the_line)
{
	reset_counts();
	struct irq_domain *d = irq_domain_add_linear(nullptr, 8, &test_ops, nullptr);
	KT_ASSERT(d != nullptr);
	ScopeExit remove_d([=] { irq_domain_remove(d); });
	KT_EXPECT_EQ(d->revmap_size, 8U);
	KT_EXPECT_EQ(d->hwirq_max, 8UL);

	unsigned int virq = irq_create_mapping(d, 3);
	KT_ASSERT(virq != 0);
	KT_EXPECT_EQ(irq_create_mapping(d, 3), virq);
	KT_EXPECT_EQ(maps_seen, 1);
	KT_EXPECT_EQ(irq_find_mapping(d, 3), virq);
	KT_EXPECT_EQ(d->linear_revmap[3], virq);
	struct irq_data *data = irq_get_irq_data(virq);
	KT_ASSERT(data != nullptr);
	KT_EXPECT(data->domain == d);
	KT_EXPECT_EQ(data->hwirq, 3UL);
	// A nameless domain takes the name of its first line's chip, and the
	// line may now be requested.
	KT_EXPECT(d->name == dummy_irq_chip.name);
	KT_EXPECT(irq_settings_can_request(irq_to_desc(virq)));

	irq_dispose_mapping(virq);
	KT_EXPECT_EQ(unmaps_seen, 1);
	KT_EXPECT_EQ(irq_find_mapping(d, 3), 0U);
	KT_EXPECT(irq_to_desc(virq) == nullptr);
}

KTEST(irqdomain, hwirq_at_the_maximum_is_refused)
{
	LinearDomainAndLine rig(4);
	KT_ASSERT(rig.ready());
	struct irq_domain *d = rig.domain.d;
	const int virq = static_cast<int>(rig.line.irq());

	int warned = ktest_log_count("is too large for");
	KT_EXPECT_EQ(irq_domain_associate(d, static_cast<unsigned int>(virq), 4), -EINVAL);
	KT_EXPECT_EQ(ktest_log_count("is too large for"), warned + 1);
	KT_EXPECT(irq_get_irq_data(static_cast<unsigned int>(virq))->domain == nullptr);
	KT_EXPECT_EQ(maps_seen, 0);
	// The same number through the on-demand path leaves no line behind.
	KT_EXPECT_EQ(irq_create_mapping(d, 4), 0U);
}

KTEST(irqdomain, associating_a_line_twice_or_without_descriptor_is_refused)
{
	reset_counts();
	struct irq_domain *d = irq_domain_add_linear(nullptr, 4, &test_ops, nullptr);
	KT_ASSERT(d != nullptr);
	ScopeExit remove_d([=] { irq_domain_remove(d); });
	int virq = irq_alloc_desc(0);
	KT_ASSERT(virq > 0);
	const unsigned int line = static_cast<unsigned int>(virq);
	KT_EXPECT_EQ(irq_domain_associate(d, line, 1), 0);
	KT_EXPECT_EQ(irq_domain_associate(d, line, 2), -EINVAL);
	KT_EXPECT_EQ(irq_find_mapping(d, 2), 0U);
	irq_dispose_mapping(line);
	KT_EXPECT(irq_to_desc(line) == nullptr);
	KT_EXPECT_EQ(irq_domain_associate(d, line, 1), -EINVAL);
}

KTEST(irqdomain, legacy_domain_above_hwirq_16_has_32_linear_entries)
{
	reset_counts();
	int base = irq_alloc_descs(-1, 1, 16, 0);
	KT_ASSERT(base > 0);
	const unsigned int first = static_cast<unsigned int>(base);
	struct irq_domain *d = irq_domain_add_legacy(nullptr, 16, first, 16, &test_ops, nullptr);
	if (!d)
		irq_free_descs(first, 16);
	KT_ASSERT(d != nullptr);
	ScopeExit remove_d([=] { irq_domain_remove(d); });
	KT_EXPECT_EQ(d->revmap_size, 32U);
	KT_EXPECT_EQ(d->hwirq_max, 32UL);
	KT_EXPECT_EQ(maps_seen, 16);
	for (unsigned int i = 0; i < 16; i++) {
		KT_EXPECT_EQ(irq_find_mapping(d, i), 0U);
		KT_EXPECT_EQ(irq_find_mapping(d, 16 + i), first + i);
	}
	for (unsigned int i = 0; i < 16; i++)
		irq_dispose_mapping(first + i);
	KT_EXPECT_EQ(unmaps_seen, 16);
	KT_EXPECT(irq_to_desc(first) == nullptr);
}

KTEST(irqdomain, a_protected_line_stays_unmapped_without_a_message)
{
	LinearDomainAndLine rig(8);
	KT_ASSERT(rig.ready());
	struct irq_domain *d = rig.domain.d;
	const unsigned int line = rig.line.irq();

	protected_hwirq = 5;
	broken_hwirq = 6;
	unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(irq_domain_associate(d, line, 5), -EPERM);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "irq: "), 0);
	KT_EXPECT(irq_get_irq_data(line)->domain == nullptr);
	KT_EXPECT_EQ(irq_get_irq_data(line)->hwirq, 0UL);
	KT_EXPECT_EQ(irq_find_mapping(d, 5), 0U);

	// Any other refusal is reported, and undone the same way.
	KT_EXPECT_EQ(irq_domain_associate(d, line, 6), -EIO);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "irq: "), 1);
	KT_EXPECT(irq_get_irq_data(line)->domain == nullptr);
	KT_EXPECT_EQ(irq_find_mapping(d, 6), 0U);
}

KTEST(irqdomain, hwirq_above_the_linear_array_goes_through_the_tree)
{
	reset_counts();
	struct irq_domain *d = irq_domain_add_tree(nullptr, &test_ops, nullptr);
	KT_ASSERT(d != nullptr);
	ScopeExit remove_d([=] { irq_domain_remove(d); });
	unsigned int virq = irq_create_mapping(d, 100000);
	KT_ASSERT(virq != 0);
	KT_EXPECT_EQ(irq_find_mapping(d, 100000), virq);
	KT_EXPECT_EQ(irq_find_mapping(d, 100001), 0U);
	KT_EXPECT_EQ(irq_create_mapping(d, 100000), virq);
	irq_dispose_mapping(virq);
	KT_EXPECT_EQ(irq_find_mapping(d, 100000), 0U);
	KT_EXPECT(irq_to_desc(virq) == nullptr);
}

// A tree mapping that cannot be recorded (the hardware number is taken)
// is not made: the controller's set-up of the line is taken back too.
KTEST(irqdomain, a_tree_mapping_that_cannot_be_recorded_is_unmapped)
{
	reset_counts();
	struct irq_domain *d = irq_domain_add_tree(nullptr, &test_ops, nullptr);
	KT_ASSERT(d != nullptr);
	ScopeExit remove_d([=] { irq_domain_remove(d); });
	unsigned int first = irq_create_mapping(d, 500);
	KT_ASSERT(first != 0);
	ScopeExit dispose_first([=] { irq_dispose_mapping(first); });
	KtestIrqLine test_line;
	KT_ASSERT(test_line.irq() > 0);
	const unsigned int line = test_line.irq();

	KT_EXPECT(irq_domain_associate(d, line, 500) < 0);
	KT_EXPECT_EQ(maps_seen, 2);
	KT_EXPECT_EQ(unmaps_seen, 1);
	KT_EXPECT(irq_get_irq_data(line)->domain == nullptr);
	KT_EXPECT_EQ(irq_find_mapping(d, 500), first);
}

KTEST(irqdomain, direct_mapping_uses_the_line_number_as_hwirq)
{
	reset_counts();
	struct irq_domain *d =
		__irq_domain_add(nullptr, 0, ~0UL, nr_irqs, &test_ops, nullptr);
	KT_ASSERT(d != nullptr);
	ScopeExit remove_d([=] { irq_domain_remove(d); });
	unsigned int virq = irq_create_direct_mapping(d);
	KT_ASSERT(virq != 0);
	KT_EXPECT_EQ(irq_get_irq_data(virq)->hwirq, static_cast<unsigned long>(virq));
	KT_EXPECT_EQ(irq_find_mapping(d, virq), virq);
	irq_dispose_mapping(virq);
	KT_EXPECT_EQ(irq_find_mapping(d, virq), 0U);

	// A domain whose one-to-one range is empty gives nothing back.
	struct irq_domain *none = __irq_domain_add(nullptr, 0, ~0UL, 1, &test_ops, nullptr);
	KT_ASSERT(none != nullptr);
	ScopeExit remove_none([=] { irq_domain_remove(none); });
	KT_EXPECT_EQ(irq_create_direct_mapping(none), 0U);
}

KTEST(irqdomain, default_domain_serves_callers_without_one)
{
	reset_counts();
	KT_EXPECT_EQ(irq_create_mapping(nullptr, 2), 0U);
	KT_EXPECT_EQ(irq_find_mapping(nullptr, 2), 0U);
	struct irq_domain *d = irq_domain_add_linear(nullptr, 4, &test_ops, nullptr);
	KT_ASSERT(d != nullptr);
	irq_set_default_host(d);
	unsigned int virq = irq_create_mapping(nullptr, 2);
	KT_EXPECT(virq != 0);
	KT_EXPECT_EQ(irq_find_mapping(nullptr, 2), virq);
	irq_dispose_mapping(virq);
	// Removing the default domain leaves no default behind.
	irq_domain_remove(d);
	KT_EXPECT_EQ(irq_create_mapping(nullptr, 2), 0U);
}

KTEST(irqdomain, specifier_is_translated_through_the_newest_matching_domain)
{
	reset_counts();
	struct irq_domain *older = irq_domain_add_linear(node_a, 16, &twocell_ops, nullptr);
	KT_ASSERT(older != nullptr);
	ScopeExit remove_older([=] { irq_domain_remove(older); });
	struct irq_domain *newer = irq_domain_add_linear(node_a, 16, &twocell_ops, nullptr);
	KT_ASSERT(newer != nullptr);
	ScopeExit remove_newer([=] { irq_domain_remove(newer); });
	KT_EXPECT(irq_find_host(node_a) == newer);
	KT_EXPECT(irq_find_host(node_b) == nullptr);

	struct of_phandle_args interrupt = {};
	interrupt.np = node_a;
	interrupt.args_count = 2;
	interrupt.args[0] = 9;
	interrupt.args[1] = 0;
	unsigned int virq = irq_create_of_mapping(&interrupt);
	KT_ASSERT(virq != 0);
	KT_EXPECT_EQ(irq_find_mapping(newer, 9), virq);
	KT_EXPECT_EQ(irq_find_mapping(older, 9), 0U);
	irq_dispose_mapping(virq);

	// Too few cells for the translation, a cell count out of range, and a
	// node nobody serves give no line.
	interrupt.args_count = 1;
	KT_EXPECT_EQ(irq_create_of_mapping(&interrupt), 0U);
	interrupt.args_count = MAX_PHANDLE_ARGS + 1;
	KT_EXPECT_EQ(irq_create_of_mapping(&interrupt), 0U);
	interrupt.args_count = -1;
	KT_EXPECT_EQ(irq_create_of_mapping(&interrupt), 0U);
	interrupt.np = node_b;
	interrupt.args_count = 2;
	KT_EXPECT_EQ(irq_create_of_mapping(&interrupt), 0U);
	KT_EXPECT_EQ(maps_seen, 1);
}

KTEST(irqdomain, translations_take_their_cells)
{
	using xlate_fn = int (*)(struct irq_domain *, struct device_node *, const u32 *, unsigned int,
				 unsigned long *, unsigned int *);
	struct row {
		xlate_fn fn;
		unsigned int cells;
		int ret;
		unsigned long hwirq;
		unsigned int type;
	};
	const u32 intspec[3] = {7, 0x13, 5};
	const row rows[] = {
		{irq_domain_xlate_onecell, 0, -EINVAL, 0, 0},
		{irq_domain_xlate_onecell, 1, 0, 7, IRQ_TYPE_NONE},
		{irq_domain_xlate_onecell, 3, 0, 7, IRQ_TYPE_NONE},
		{irq_domain_xlate_twocell, 1, -EINVAL, 0, 0},
		{irq_domain_xlate_twocell, 2, 0, 7, 0x3},
		{irq_domain_xlate_onetwocell, 0, -EINVAL, 0, 0},
		{irq_domain_xlate_onetwocell, 1, 0, 7, IRQ_TYPE_NONE},
		{irq_domain_xlate_onetwocell, 2, 0, 7, 0x3},
	};
	for (const row &r : rows) {
		unsigned long hwirq = 0;
		unsigned int type = 0;
		KT_EXPECT_EQ(r.fn(nullptr, nullptr, intspec, r.cells, &hwirq, &type), r.ret);
		if (r.ret == 0) {
			KT_EXPECT_EQ(hwirq, r.hwirq);
			KT_EXPECT_EQ(type, r.type);
		}
	}
}
