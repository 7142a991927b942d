// Generic chips over a register block in ordinary memory: the register
// operations, set-up and removal for a block of lines, domain chips and
// their mapping refusals, managed registrations, and device lines across
// suspend and resume with a wake-up line that fires meanwhile.
#include "internals.h"

#include <varno/device.h>
#include <varno/devres.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irq_generic_chip.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/syscore_ops.h>

#include "irq_ktest.h"

namespace {

// The stand-in controller's registers, one u32 each.
enum RegIndex : unsigned int { ENABLE, DISABLE, MASK, ACK, EOI, TYPE, POLARITY, MASK_ALT, NREGS };
u32 regs[NREGS];
constexpr unsigned long off(RegIndex r) { return r * sizeof(u32); }

void set_register_offsets(struct irq_chip_type *ct)
{
	ct->regs = {off(ENABLE), off(DISABLE), off(MASK), off(ACK), off(EOI), off(TYPE), off(POLARITY)};
}

constexpr u32 SENTINEL = 0xdeadbeef;

void fill_regs()
{
	for (auto &r : regs)
		r = SENTINEL;
}

int cookie;
int handler_runs;

irqreturn_t count_handler(int, void *)
{
	handler_runs++;
	return IRQ_HANDLED;
}

void fire(unsigned int irq)
{
	IrqSaveGuard irqs_off;
	irq_enter();
	generic_handle_irq(irq);
	irq_exit();
}

// A block of descriptors of the test's own.
struct DescBlock {
	explicit DescBlock(unsigned int n) : count(n)
	{
		const int irq = irq_alloc_descs(-1, 0, n, 0);
		base = irq > 0 ? static_cast<unsigned int>(irq) : 0;
	}
	~DescBlock()
	{
		if (base)
			irq_free_descs(base, count);
	}
	unsigned int count;
	unsigned int base;
};

void noop_release(struct device *) {}

} // namespace

// Each register operation writes the line's bit (or its complement) to its
// own register and leaves the others alone; the mask operations keep the
// cache in step.
KTEST(irq_gc, register_operations_write_their_register)
{
	struct irq_chip_generic *gc = irq_alloc_generic_chip("kt-gc", 1, 0, regs, handle_level_irq);
	KT_ASSERT(gc != nullptr);
	ScopeExit free_gc([=] { kfree(gc); });
	struct irq_chip_type *ct = gc->chip_types;
	KT_EXPECT(ct->chip.name != nullptr && ct->handler == handle_level_irq);
	set_register_offsets(ct);
	ct->mask_cache = &gc->mask_cache;

	struct irq_data d = {};
	d.chip = &ct->chip;
	d.chip_data = gc;

	struct {
		void (*op)(struct irq_data *);
		unsigned int bit;
		u32 cache_before;
		RegIndex reg;
		u32 written;
		u32 cache_after;
		RegIndex second_reg; // NREGS when only one register is written
	} cases[] = {
		{irq_gc_mask_disable_reg, 1, 0xff, DISABLE, 0x2, 0xfd, NREGS},
		{irq_gc_mask_set_bit, 4, 0x1, MASK, 0x11, 0x11, NREGS},
		{irq_gc_mask_clr_bit, 0, 0x11, MASK, 0x10, 0x10, NREGS},
		{irq_gc_unmask_enable_reg, 2, 0x0, ENABLE, 0x4, 0x4, NREGS},
		{irq_gc_ack_set_bit, 3, 0x0, ACK, 0x8, 0x0, NREGS},
		{irq_gc_ack_clr_bit, 3, 0x0, ACK, 0xfffffff7, 0x0, NREGS},
		{irq_gc_eoi, 5, 0x0, EOI, 0x20, 0x0, NREGS},
		{irq_gc_mask_disable_reg_and_ack, 6, 0x0, MASK, 0x40, 0x0, ACK},
		{irq_gc_noop, 7, 0x3, NREGS, 0, 0x3, NREGS},
	};
	for (auto &c : cases) {
		fill_regs();
		d.mask = 1U << c.bit;
		gc->mask_cache = c.cache_before;
		c.op(&d);
		for (unsigned int r = 0; r < NREGS; r++) {
			const bool written = r == c.reg || r == c.second_reg;
			KT_EXPECT_EQ(regs[r], written ? c.written : SENTINEL);
		}
		KT_EXPECT_EQ(gc->mask_cache, c.cache_after);
	}

	// Only lines that may wake the system can be enabled for wake-up.
	gc->wake_enabled = 0x4;
	d.mask = 0x2;
	KT_EXPECT_EQ(irq_gc_set_wake(&d, 1), -EINVAL);
	KT_EXPECT_EQ(gc->wake_active, 0U);
	d.mask = 0x4;
	KT_EXPECT_EQ(irq_gc_set_wake(&d, 1), 0);
	KT_EXPECT_EQ(gc->wake_active, 0x4U);
	KT_EXPECT_EQ(irq_gc_set_wake(&d, 0), 0);
	KT_EXPECT_EQ(gc->wake_active, 0U);
}

// msk 0x5 sets up the first and third lines only and counts three; the
// mask cache is read from the register, shared by the types or per type;
// an alternative type is chosen by trigger; removal leaves no chip.
KTEST(irq_gc, setup_of_a_block_of_lines_and_removal)
{
	DescBlock lines(3);
	KT_ASSERT(lines.base != 0);
	const unsigned int base = lines.base;
	fill_regs();
	regs[MASK] = 0x5a;
	regs[MASK_ALT] = 0x33;

	struct irq_chip_generic *gc = irq_alloc_generic_chip("kt-gc-level", 2, base, regs, handle_level_irq);
	KT_ASSERT(gc != nullptr);
	ScopeExit free_gc([=] { kfree(gc); });
	struct irq_chip_type *ct = gc->chip_types;
	set_register_offsets(&ct[0]);
	set_register_offsets(&ct[1]);
	ct[1].regs.mask = off(MASK_ALT);
	ct[0].type = IRQ_TYPE_LEVEL_MASK;
	ct[1].type = IRQ_TYPE_EDGE_BOTH;
	ct[1].chip.name = "kt-gc-edge";
	ct[1].handler = handle_edge_irq;

	irq_setup_generic_chip(gc, 0x5, IRQ_GC_INIT_MASK_CACHE, IRQ_NOREQUEST, IRQ_NOPROBE);
	// A failed assertion must not leave a freed chip on the chip list.
	ScopeExit remove_gc([=] { irq_remove_generic_chip(gc, 0x5, 0, IRQ_NOREQUEST); });
	KT_EXPECT_EQ(gc->irq_cnt, 3U);
	KT_EXPECT_EQ(gc->mask_cache, 0x5aU);
	KT_EXPECT(ct[0].mask_cache == &gc->mask_cache && ct[1].mask_cache == &gc->mask_cache);
	const unsigned int set_up[] = {0, 2};
	for (unsigned int i : set_up) {
		struct irq_desc *desc = irq_to_desc(base + i);
		KT_ASSERT(desc != nullptr);
		KT_EXPECT(desc->irq_data.chip == &ct[0].chip);
		KT_EXPECT(desc->irq_data.chip_data == gc);
		KT_EXPECT_EQ(desc->irq_data.mask, 1U << i);
		KT_EXPECT(desc->handle_irq == handle_level_irq);
		KT_EXPECT(irq_settings_can_request(desc));
		KT_EXPECT(irq_settings_has(desc, IRQ_NOPROBE));
	}
	KT_EXPECT(irq_get_chip(base + 1) == &no_irq_chip);
	KT_EXPECT(irq_get_chip_data(base + 1) == nullptr);

	{
		IrqDescLock lock(base + 2, false, 0);
		KT_ASSERT(lock);
		struct irq_data *d = &lock.get()->irq_data;
		KT_EXPECT_EQ(irq_setup_alt_chip(d, IRQ_TYPE_PROBE), -EINVAL);
		KT_EXPECT(d->chip == &ct[0].chip);
		KT_EXPECT_EQ(irq_setup_alt_chip(d, IRQ_TYPE_EDGE_RISING), 0);
		KT_EXPECT(d->chip == &ct[1].chip);
		KT_EXPECT(lock.get()->handle_irq == handle_edge_irq);
	}

	// Each type with its own register and cache.
	struct irq_chip_generic *per_type = irq_alloc_generic_chip("kt-gc-pt", 2, base + 1, regs, handle_level_irq);
	KT_ASSERT(per_type != nullptr);
	ScopeExit free_per_type([=] { kfree(per_type); });
	struct irq_chip_type *pt = per_type->chip_types;
	set_register_offsets(&pt[0]);
	set_register_offsets(&pt[1]);
	pt[1].regs.mask = off(MASK_ALT);
	irq_setup_generic_chip(per_type, 0x1,
			       static_cast<enum irq_gc_flags>(IRQ_GC_INIT_MASK_CACHE | IRQ_GC_MASK_CACHE_PER_TYPE), 0, 0);
	ScopeExit remove_per_type([=] { irq_remove_generic_chip(per_type, 0x1, 0, IRQ_NOREQUEST); });
	KT_EXPECT_EQ(per_type->irq_cnt, 1U);
	KT_EXPECT(pt[0].mask_cache == &pt[0].mask_cache_priv && pt[1].mask_cache == &pt[1].mask_cache_priv);
	KT_EXPECT_EQ(pt[0].mask_cache_priv, 0x5aU);
	KT_EXPECT_EQ(pt[1].mask_cache_priv, 0x33U);
	KT_EXPECT_EQ(per_type->mask_cache, 0U);

	remove_per_type.release();
	irq_remove_generic_chip(per_type, 0x1, 0, IRQ_NOREQUEST);
	remove_gc.release();
	irq_remove_generic_chip(gc, 0x5, 0, IRQ_NOREQUEST);
	for (unsigned int i = 0; i < 3; i++) {
		struct irq_desc *desc = irq_to_desc(base + i);
		KT_EXPECT(desc->irq_data.chip == &no_irq_chip);
		KT_EXPECT(desc->irq_data.chip_data == nullptr);
		KT_EXPECT(desc->handle_irq == handle_bad_irq);
		KT_EXPECT(!irq_settings_can_request(desc));
	}
}

// 33 numbers at 32 per chip make two chips; the first mapping of a chip
// reads its mask register; a number mapped twice, a number marked unused,
// one beyond the chips and a domain without chips are refused.
KTEST(irq_gc, domain_chips_and_their_mappings)
{
	struct irq_domain *d = irq_domain_add_linear(nullptr, 33, &irq_generic_chip_ops, nullptr);
	KT_ASSERT(d != nullptr);
	ScopeExit remove_d([=] {
		if (d->gc) {
			for (unsigned int i = 0; i < d->gc->num_chips; i++)
				irq_remove_generic_chip(d->gc->gc[i], 0, 0, 0);
			kfree(d->gc);
			d->gc = nullptr;
		}
		irq_domain_remove(d);
	});
	KT_EXPECT_EQ(irq_alloc_domain_generic_chips(d, 0, 1, "kt-gcdom", handle_level_irq, 0, 0,
						    IRQ_GC_INIT_MASK_CACHE),
		     -EINVAL);
	KT_ASSERT_EQ(irq_alloc_domain_generic_chips(d, 32, 1, "kt-gcdom", handle_level_irq, IRQ_NOREQUEST,
						    IRQ_NOPROBE, IRQ_GC_INIT_MASK_CACHE),
		     0);
	KT_ASSERT(d->gc != nullptr);
	KT_EXPECT_EQ(d->gc->num_chips, 2U);
	KT_EXPECT_EQ(d->gc->irqs_per_chip, 32U);
	KT_EXPECT_STREQ(d->name, "kt-gcdom");
	struct irq_chip_generic *gc0 = d->gc->gc[0];
	struct irq_chip_generic *gc1 = d->gc->gc[1];
	KT_EXPECT_EQ(gc0->irq_base, 0U);
	KT_EXPECT_EQ(gc1->irq_base, 32U);
	KT_EXPECT(gc0->domain == d && gc1->domain == d);
	KT_EXPECT(gc0->reg_base == nullptr);
	KT_EXPECT_STREQ(gc1->chip_types->chip.name, "kt-gcdom");
	KT_EXPECT_EQ(irq_alloc_domain_generic_chips(d, 32, 1, "kt-again", handle_level_irq, 0, 0,
						    IRQ_GC_INIT_MASK_CACHE),
		     -EBUSY);

	KT_EXPECT(irq_get_domain_generic_chip(d, 31) == gc0);
	KT_EXPECT(irq_get_domain_generic_chip(d, 32) == gc1);
	KT_EXPECT(irq_get_domain_generic_chip(d, 64) == nullptr);

	fill_regs();
	regs[MASK] = 0x77;
	gc0->reg_base = regs;
	set_register_offsets(gc0->chip_types);
	gc0->chip_types->chip.irq_mask = irq_gc_mask_set_bit;
	gc0->chip_types->chip.irq_unmask = irq_gc_mask_clr_bit;
	gc0->unused = 1UL << 5;

	const unsigned int virq = irq_create_mapping(d, 3);
	KT_ASSERT(virq != 0);
	ScopeExit dispose([=] { irq_dispose_mapping(virq); });
	KT_EXPECT_EQ(gc0->mask_cache, 0x77U);
	KT_EXPECT_EQ(gc0->installed, 1UL << 3);
	struct irq_desc *desc = irq_to_desc(virq);
	KT_ASSERT(desc != nullptr);
	KT_EXPECT(desc->irq_data.chip == &gc0->chip_types->chip);
	KT_EXPECT(desc->irq_data.chip_data == gc0);
	KT_EXPECT_EQ(desc->irq_data.mask, 1U << 3);
	KT_EXPECT(irq_settings_can_request(desc));
	KT_EXPECT(irq_settings_has(desc, IRQ_NOPROBE));

	KtestIrqLine spare;
	KT_ASSERT(spare.irq() != 0);
	KT_EXPECT_EQ(irq_map_generic_chip(d, spare.irq(), 3), -EBUSY);
	KT_EXPECT_EQ(irq_map_generic_chip(d, spare.irq(), 5), -ENOTSUPP);
	KT_EXPECT_EQ(irq_map_generic_chip(d, spare.irq(), 64), -EINVAL);
	KT_EXPECT(irq_get_chip(spare.irq()) == &no_irq_chip);

	struct irq_domain *bare = irq_domain_add_linear(nullptr, 4, &irq_generic_chip_ops, nullptr);
	KT_ASSERT(bare != nullptr);
	ScopeExit remove_bare([=] { irq_domain_remove(bare); });
	KT_EXPECT_EQ(irq_map_generic_chip(bare, spare.irq(), 0), -ENODEV);

	// A domain of no linear numbers gets no chips.
	struct irq_domain *tree = irq_domain_add_tree(nullptr, &irq_generic_chip_ops, nullptr);
	KT_ASSERT(tree != nullptr);
	ScopeExit remove_tree([=] { irq_domain_remove(tree); });
	KT_EXPECT_EQ(irq_alloc_domain_generic_chips(tree, 32, 1, "kt-tree", handle_level_irq, 0, 0,
						    IRQ_GC_INIT_MASK_CACHE),
		     -EINVAL);
	KT_EXPECT(tree->gc == nullptr);
}

// A managed registration on a nested line reports IRQC_IS_NESTED and is
// freed when the driver detaches; one freed by hand leaves no record; a
// refused request leaves none either.
KTEST(irq_gc, managed_registrations_go_with_the_driver)
{
	KtestIrqLine nested;
	KtestIrqLine plain;
	KT_ASSERT(nested.irq() != 0 && plain.irq() != 0);
	irq_set_chip_and_handler(nested.irq(), &dummy_irq_chip, handle_simple_irq);
	irq_set_nested_thread(nested.irq(), true);
	irq_set_chip_and_handler(plain.irq(), &dummy_irq_chip, handle_simple_irq);

	struct device dev = {};
	device_initialize(&dev);
	dev.release = noop_release;
	ScopeExit put([&] { put_device(&dev); });

	KT_EXPECT_EQ(devm_request_any_context_irq(&dev, nested.irq(), count_handler, 0, "kt-devm", &cookie),
		     IRQC_IS_NESTED);
	KT_EXPECT(irq_has_action(nested.irq()));
	KT_EXPECT_EQ(devres_release_all(&dev), 1);
	KT_EXPECT(!irq_has_action(nested.irq()));

	KT_ASSERT_EQ(devm_request_threaded_irq(&dev, plain.irq(), count_handler, nullptr, 0, "kt-devm", &cookie), 0);
	KT_EXPECT(irq_has_action(plain.irq()));
	devm_free_irq(&dev, plain.irq(), &cookie);
	KT_EXPECT(!irq_has_action(plain.irq()));
	KT_EXPECT_EQ(devres_release_all(&dev), 0);

	KtestIrqLine chipless;
	KT_ASSERT(chipless.irq() != 0);
	KT_EXPECT_EQ(devm_request_threaded_irq(&dev, chipless.irq(), count_handler, nullptr, 0, "kt-devm", &cookie),
		     -ENOSYS);
	KT_EXPECT_EQ(devres_release_all(&dev), 0);
}

namespace {

struct irq_data *suspended_with;
struct irq_data *resumed_with;
int retriggers;

void record_suspend(struct irq_data *d) { suspended_with = d; }
void record_resume(struct irq_data *d) { resumed_with = d; }
int count_retrigger(struct irq_data *)
{
	retriggers++;
	return 1;
}

// syscore_suspend's result; the resume runs whatever it was.
// The system-core steps as the sleep sequence runs them: the resume only
// after a suspend that went through (a refused one has undone itself).
int system_core_suspend_and_resume()
{
	IrqSaveGuard irqs_off; // the system-core operations run with interrupts off
	const int ret = syscore_suspend();
	if (ret == 0)
		syscore_resume();
	return ret;
}

} // namespace

// Lines A (ordinary), B (IRQH_NO_SUSPEND), C (IRQH_EARLY_RESUME) and W
// (wake-up) on one generic chip: suspend disables all but B; the check
// masks A, whose chip masks on suspend; the system-core resume enables C
// early and hands the chip's power operations its first line; once W has
// fired the check and the system-core suspend refuse; the full resume
// enables the rest and retriggers W.
KTEST(irq_gc, device_lines_across_suspend_and_a_wake_up_line)
{
	DescBlock lines(4);
	KT_ASSERT(lines.base != 0);
	const unsigned int a = lines.base, b = a + 1, c = a + 2, w = a + 3;
	fill_regs();
	regs[MASK] = 0;

	struct irq_chip_generic *gc = irq_alloc_generic_chip("kt-gc-pm", 1, a, regs, handle_edge_irq);
	KT_ASSERT(gc != nullptr);
	ScopeExit free_gc([=] { kfree(gc); });
	struct irq_chip_type *ct = gc->chip_types;
	set_register_offsets(ct);
	ct->chip.irq_mask = irq_gc_mask_set_bit;
	ct->chip.irq_unmask = irq_gc_mask_clr_bit;
	ct->chip.irq_ack = irq_gc_ack_set_bit;
	ct->chip.irq_set_wake = irq_gc_set_wake;
	ct->chip.irq_suspend = record_suspend;
	ct->chip.irq_resume = record_resume;
	ct->chip.irq_retrigger = count_retrigger;
	ct->chip.flags = IRQCHIP_MASK_ON_SUSPEND;
	gc->wake_enabled = 1U << 3;
	irq_setup_generic_chip(gc, 0xf, IRQ_GC_INIT_MASK_CACHE, IRQ_NOREQUEST, 0);
	ScopeExit remove_gc([=] { irq_remove_generic_chip(gc, 0xf, 0, 0); });

	handler_runs = 0;
	retriggers = 0;
	KT_ASSERT_EQ(request_irq(a, count_handler, 0, "kt-pm-a", &cookie), 0);
	ScopeExit free_a([=] { free_irq(a, &cookie); });
	KT_ASSERT_EQ(request_irq(b, count_handler, IRQH_NO_SUSPEND, "kt-pm-b", &cookie), 0);
	ScopeExit free_b([=] { free_irq(b, &cookie); });
	KT_ASSERT_EQ(request_irq(c, count_handler, IRQH_EARLY_RESUME, "kt-pm-c", &cookie), 0);
	ScopeExit free_c([=] { free_irq(c, &cookie); });
	KT_ASSERT_EQ(request_irq(w, count_handler, 0, "kt-pm-w", &cookie), 0);
	ScopeExit free_w([=] { free_irq(w, &cookie); });

	KT_EXPECT_EQ(enable_irq_wake(a), -EINVAL);
	KT_ASSERT_EQ(enable_irq_wake(w), 0);
	ScopeExit no_wake([=] { disable_irq_wake(w); });
	KT_EXPECT_EQ(gc->wake_active, 1U << 3);

	// The power operations get the chip's first line.
	suspended_with = resumed_with = nullptr;
	KT_EXPECT_EQ(system_core_suspend_and_resume(), 0);
	KT_EXPECT(suspended_with == irq_get_irq_data(a));
	KT_EXPECT(resumed_with == irq_get_irq_data(a));

	struct irq_desc *da = irq_to_desc(a), *db = irq_to_desc(b), *dc = irq_to_desc(c), *dw = irq_to_desc(w);
	suspend_device_irqs();
	ScopeExit resume_on_failure([] { resume_device_irqs(); });
	struct irq_desc *suspended[] = {da, dc, dw};
	for (struct irq_desc *desc : suspended) {
		KT_EXPECT(istate(desc) & IRQS_SUSPENDED);
		KT_EXPECT_EQ(desc->depth, 1U);
		KT_EXPECT(irqd_irq_disabled(&desc->irq_data));
	}
	KT_EXPECT(!(istate(db) & IRQS_SUSPENDED));
	KT_EXPECT_EQ(db->depth, 0U);

	KT_EXPECT_EQ(check_wakeup_irqs(), 0);
	KT_EXPECT(irqd_irq_masked(&da->irq_data));
	KT_EXPECT(regs[MASK] & (1U << 0));
	KT_EXPECT(!irqd_irq_masked(&dw->irq_data));

	KT_EXPECT_EQ(system_core_suspend_and_resume(), 0);
	KT_EXPECT(!(istate(dc) & IRQS_SUSPENDED));
	KT_EXPECT_EQ(dc->depth, 0U);
	KT_EXPECT(istate(da) & IRQS_SUSPENDED);

	// A wake-up that fired stops the system-core suspend before any of
	// its steps, which then resumes nothing.
	fire(w);
	KT_EXPECT(istate(dw) & IRQS_PENDING);
	KT_EXPECT_EQ(handler_runs, 0);
	KT_EXPECT_EQ(check_wakeup_irqs(), -EBUSY);
	suspended_with = resumed_with = nullptr;
	KT_EXPECT_EQ(system_core_suspend_and_resume(), -EBUSY);
	KT_EXPECT(suspended_with == nullptr);
	KT_EXPECT(resumed_with == nullptr);
	KT_EXPECT(istate(da) & IRQS_SUSPENDED);

	resume_on_failure.release();
	resume_device_irqs();
	struct irq_desc *all[] = {da, db, dc, dw};
	for (struct irq_desc *desc : all) {
		KT_EXPECT(!(istate(desc) & IRQS_SUSPENDED));
		KT_EXPECT_EQ(desc->depth, 0U);
		KT_EXPECT(!irqd_irq_disabled(&desc->irq_data));
	}
	KT_EXPECT(!irqd_irq_masked(&da->irq_data));
	KT_EXPECT_EQ(retriggers, 1);
	KT_EXPECT(!(istate(dw) & IRQS_PENDING));
}
