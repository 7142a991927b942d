// Interrupt link devices from definition blocks the tests load: the IRQ
// each allocation chooses by the penalties, a current IRQ kept without
// balancing, the descriptors "_PRS" may start with, the extended form, and
// the refused requests, the links set again after resume. Each link's
// "_SRS" stores what it is given as its "_CRS" and counts its calls in
// SRSC, and "_DIS" counts its calls.
#include <acpi/acpi_bus.h>
#include <acpi/aml_ktest.h>
#include <varno/acpi.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>
#include <varno/workqueue.h>

#include "pci_irq.h"
#include "pci_irq_rules.h"

namespace {

using namespace pci_irq_rules;

// The penalties and the balancing choice as they were, back when the test
// ends; the IRQs the tests use start from their defaults.
class PenaltyScope {
public:
	PenaltyScope(int balance)
	{
		memcpy(saved_, acpi_irq_penalty, sizeof(saved_));
		saved_balance_ = acpi_irq_balance;
		acpi_irq_balance = balance;
		for (int irq = 3; irq <= 8; irq++)
			acpi_irq_penalty[irq] = PENALTY_ISA_TYPICAL;
		for (int irq = 9; irq <= 11; irq++)
			acpi_irq_penalty[irq] = PENALTY_PCI_AVAILABLE;
		for (int irq = 16; irq <= 23; irq++)
			acpi_irq_penalty[irq] = PENALTY_PCI_AVAILABLE;
	}
	~PenaltyScope()
	{
		memcpy(acpi_irq_penalty, saved_, sizeof(saved_));
		acpi_irq_balance = saved_balance_;
	}
	PenaltyScope(const PenaltyScope &) = delete;
	PenaltyScope &operator=(const PenaltyScope &) = delete;

private:
	int saved_[256];
	int saved_balance_;
};

template <typename... Irqs>
constexpr u16 irq_mask(Irqs... irqs)
{
	return static_cast<u16>((0u | ... | (1u << irqs)));
}

enum class Prs { Irq, IoThenIrqWithZero, Extended };

// Device (name) { _HID PNP0C0F, _UID, _PRS, BUF0 (the current setting),
// _CRS returning it, _SRS storing into it, _DIS counting in DISC }.
void emit_link(aml::Builder &b, const char *name, u32 uid, Prs prs, int now)
{
	b.device(name, [&] {
		b.name("_HID", aml::EisaId{"PNP0C0F"});
		b.name("_UID", uid);
		b.name("DISC", 0);
		b.name("SRSC", 0);
		switch (prs) {
		case Prs::Irq:
			b.name_resources("_PRS", [&] { b.rs_irq(irq_mask(3, 4, 5, 7, 9, 10, 11), 0, 1, 1); });
			b.name_resources("BUF0", [&] { b.rs_irq(now ? irq_mask(now) : 0, 0, 1, 1); });
			break;
		case Prs::IoThenIrqWithZero:
			b.name_resources("_PRS", [&] {
				b.rs_io(true, 0x200, 0x200, 1, 8);
				b.rs_irq(irq_mask(0, 5), 0, 1, 1);
			});
			b.name_resources("BUF0", [&] { b.rs_irq(0, 0, 1, 1); });
			break;
		case Prs::Extended: {
			const u32 irqs[] = {16, 17};
			const u32 none[] = {static_cast<u32>(now)};
			b.name_resources("_PRS", [&] { b.rs_extended_irq(true, 0, 1, 1, irqs, 2); });
			b.name_resources("BUF0", [&] { b.rs_extended_irq(true, 0, 1, 1, none, 1); });
			break;
		}
		}
		b.method("_CRS", 0, true, [&] { b.ret("BUF0"); });
		b.method("_SRS", 1, true, [&] {
			b.store(aml::Arg{0}, "BUF0");
			b.increment("SRSC");
		});
		b.method("_DIS", 0, true, [&] { b.increment("DISC"); });
	});
}

// Loads a block holding the links and scans them; the handle of each link
// in handles. false when the block cannot be loaded or a link has no
// device object.
template <typename F>
bool load_links(const char *const *names, unsigned count, acpi_handle *handles, F &&body)
{
	static u8 room[4][2048];
	static unsigned used;
	if (used == 4)
		return false;
	u8 *buffer = room[used++];
	aml::Builder b(buffer, sizeof(room[0]));
	b.table("SSDT", "LNKTEST");
	b.scope("\\_SB_", [&] { body(b); });
	if (!b.finish())
		return false;
	if (ACPI_FAILURE(acpi_load_table(reinterpret_cast<struct acpi_table_header *>(buffer))))
		return false;
	for (unsigned i = 0; i < count; i++) {
		char path[16] = "\\_SB_.";
		strlcat(path, names[i], sizeof(path));
		if (ACPI_FAILURE(acpi_get_handle(nullptr, path, &handles[i])))
			return false;
		{
			AcpiScanLockGuard scan;
			acpi_bus_scan(handles[i]);
		}
		struct acpi_device *adev = nullptr;
		if (acpi_bus_get_device(handles[i], &adev) || !adev)
			return false;
	}
	return true;
}

// The first IRQ the link's "_CRS" now reports, 0 for none.
u32 first_crs_irq(struct acpi_resource *resource, void *context)
{
	int *irq = static_cast<int *>(context);
	if (resource->type == ACPI_RESOURCE_TYPE_IRQ && resource->data.irq.interrupt_count)
		*irq = resource->data.irq.interrupts[0];
	else if (resource->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ && resource->data.extended_irq.interrupt_count)
		*irq = static_cast<int>(resource->data.extended_irq.interrupts[0]);
	else
		return AE_OK;
	return AE_CTRL_TERMINATE;
}

int crs_irq(acpi_handle handle)
{
	int irq = 0;
	acpi_walk_resources(handle, "_CRS", first_crs_irq, &irq);
	return irq;
}

unsigned long long dis_calls(acpi_handle handle)
{
	unsigned long long n = ~0ull;
	acpi_evaluate_integer(handle, "DISC", nullptr, &n);
	return n;
}

unsigned long long srs_calls(acpi_handle handle)
{
	unsigned long long n = ~0ull;
	acpi_evaluate_integer(handle, "SRSC", nullptr, &n);
	return n;
}

bool links_attach()
{
	return !acpi_disabled && !acpi_noirq;
}

} // namespace

KTEST(acpi_pci_link, links_spread_over_the_cheapest_irqs_and_are_set_through_srs)
{
	if (!links_attach())
		KT_SKIP("ACPI interrupt links are off on this boot");
	PenaltyScope penalties(1);
	const char *names[] = {"LKA0", "LKA1", "LKA2"};
	acpi_handle h[3];
	const bool loaded = load_links(names, 3, h, [&](aml::Builder &b) {
		for (unsigned i = 0; i < 3; i++)
			emit_link(b, names[i], 0x70 + i, Prs::Irq, 0);
	});
	KT_ASSERT(loaded);
	struct acpi_device *adev = nullptr;
	KT_ASSERT_EQ(acpi_bus_get_device(h[0], &adev), 0);
	KT_EXPECT_STREQ(acpi_device_name(adev), "PCI Interrupt Link");
	KT_EXPECT_STREQ(acpi_device_class(adev), "pci_irq_routing");
	// Switched off as it was found.
	KT_EXPECT_EQ(dis_calls(h[0]), 1ull);
	const int expected[] = {11, 10, 9};
	for (unsigned i = 0; i < 3; i++) {
		int triggering = -1, polarity = -1;
		char *name = nullptr;
		KT_EXPECT_EQ(acpi_pci_link_allocate_irq(h[i], 0, &triggering, &polarity, &name), expected[i]);
		KT_EXPECT_EQ(triggering, ACPI_LEVEL_SENSITIVE);
		KT_EXPECT_EQ(polarity, ACPI_ACTIVE_LOW);
		KT_ASSERT(name);
		KT_EXPECT_STREQ(name, names[i]);
		KT_EXPECT_EQ(crs_irq(h[i]), expected[i]);
	}
	// A second use keeps the IRQ; freeing a used link leaves it on.
	KT_EXPECT_EQ(acpi_pci_link_allocate_irq(h[0], 0, nullptr, nullptr, nullptr), 11);
	KT_EXPECT_EQ(acpi_pci_link_free_irq(h[0]), 11);
	KT_EXPECT_EQ(dis_calls(h[0]), 1ull);
}

KTEST(acpi_pci_link, without_balancing_a_current_irq_in_prs_is_kept)
{
	if (!links_attach())
		KT_SKIP("ACPI interrupt links are off on this boot");
	PenaltyScope penalties(0);
	const char *names[] = {"LKB0"};
	acpi_handle h[1];
	const bool loaded =
		load_links(names, 1, h, [&](aml::Builder &b) { emit_link(b, names[0], 0x80, Prs::Irq, 5); });
	KT_ASSERT(loaded);
	KT_EXPECT_EQ(acpi_pci_link_allocate_irq(h[0], 0, nullptr, nullptr, nullptr), 5);
	KT_EXPECT_EQ(crs_irq(h[0]), 5);
}

KTEST(acpi_pci_link, prs_descriptors_that_are_no_irqs_and_irq_zero_are_passed_over)
{
	if (!links_attach())
		KT_SKIP("ACPI interrupt links are off on this boot");
	PenaltyScope penalties(1);
	const char *names[] = {"LKC0", "LKC1"};
	acpi_handle h[2];
	const bool loaded = load_links(names, 2, h, [&](aml::Builder &b) {
		emit_link(b, names[0], 0x90, Prs::IoThenIrqWithZero, 0);
		emit_link(b, names[1], 0x91, Prs::Extended, 0);
	});
	KT_ASSERT(loaded);
	// Not yet used: nothing to free.
	KT_EXPECT_EQ(acpi_pci_link_free_irq(h[0]), -1);
	// Only IRQ 5 is possible.
	KT_EXPECT_EQ(acpi_pci_link_allocate_irq(h[0], 0, nullptr, nullptr, nullptr), 5);
	// The extended form: 17, the last of two free IRQs, set as an
	// extended descriptor.
	KT_EXPECT_EQ(acpi_pci_link_allocate_irq(h[1], 0, nullptr, nullptr, nullptr), 17);
	KT_EXPECT_EQ(crs_irq(h[1]), 17);
	// Refused: another index, and a node that is no link.
	KT_EXPECT_EQ(acpi_pci_link_allocate_irq(h[1], 1, nullptr, nullptr, nullptr), -1);
	acpi_handle sb = nullptr;
	KT_ASSERT(ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB_", &sb)));
	KT_EXPECT_EQ(acpi_pci_link_allocate_irq(sb, 0, nullptr, nullptr, nullptr), -1);
	KT_EXPECT_EQ(acpi_pci_link_free_irq(sb), -1);
}

// The system-core resume runs with interrupts off, where the interpreter
// may not run: a used link is set again through its "_SRS" once sleeping
// is allowed, to the IRQ it had, and nothing sleeps in the resume itself.
// Only the links' callback runs: the whole system-core resume, without the
// suspend that saves what it puts back, would move the clock and reload
// this processor's interrupt controller from nothing.
KTEST(acpi_pci_link, resume_sets_used_links_again_once_sleeping_is_allowed)
{
	if (!links_attach())
		KT_SKIP("ACPI interrupt links are off on this boot");
	PenaltyScope penalties(1);
	const char *names[] = {"LKR0"};
	acpi_handle h[1];
	const bool loaded =
		load_links(names, 1, h, [&](aml::Builder &b) { emit_link(b, names[0], 0x78, Prs::Irq, 0); });
	KT_ASSERT(loaded);
	const int irq = acpi_pci_link_allocate_irq(h[0], 0, nullptr, nullptr, nullptr);
	KT_ASSERT(irq > 0);
	const unsigned long long before = srs_calls(h[0]);
	KT_EXPECT_EQ(before, 1ull);
	const unsigned long long seq = ktest_log_seq();
	{
		IrqSaveGuard irqs_off;
		irqrouter_syscore_ops.resume();
	}
	// The set-up runs as work on the system queue.
	flush_scheduled_work();
	KT_EXPECT_EQ(srs_calls(h[0]), before + 1);
	KT_EXPECT_EQ(crs_irq(h[0]), irq);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "BUG: sleeping function called from invalid context"), 0);
	KT_EXPECT_EQ(acpi_pci_link_free_irq(h[0]), irq);
}
