// ACPI PCI interrupt links: the penalty table their IRQ choice is made
// by. Only the penalties stand now, raised on behalf of ISA devices; the
// link devices themselves are not yet built.
#include <varno/acpi.h>
#include <varno/export.h>

namespace {

// Penalty steps, powers of 16: lower is preferred.
constexpr int PIRQ_PENALTY_PCI_USING = 16 * 16 * 16;
constexpr int PIRQ_PENALTY_ISA_TYPICAL = 16 * 16 * 16 * 16;
constexpr int PIRQ_PENALTY_ISA_USED = 16 * 16 * 16 * 16 * 16;
constexpr int PIRQ_PENALTY_ISA_ALWAYS = 16 * 16 * 16 * 16 * 16 * 16;

} // namespace

extern "C" {

// IRQs 0-2 always ISA, 3-8 typically, 12-15 used by ISA; the rest free.
constinit int acpi_irq_penalty[256] = {
	PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_ALWAYS,  PIRQ_PENALTY_ISA_TYPICAL,
	PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL, PIRQ_PENALTY_ISA_TYPICAL,
	PIRQ_PENALTY_ISA_TYPICAL, 0,			    0,			      0,
	PIRQ_PENALTY_ISA_USED,	  PIRQ_PENALTY_ISA_USED,    PIRQ_PENALTY_ISA_USED,    PIRQ_PENALTY_ISA_USED,
};

// Plug and Play set-up only; no lock.
void acpi_penalize_isa_irq(int irq, int active)
{
	if (irq >= 0 && irq < 256)
		acpi_irq_penalty[irq] += active ? PIRQ_PENALTY_ISA_USED : PIRQ_PENALTY_PCI_USING;
}

} // extern "C"
