// Helpers shared by the in-kernel tests of the interrupt core.
#pragma once

#include <varno/irq.h>
#include <varno/irqdesc.h>

// A descriptor of the test's own, freed when the guard goes; irq() is 0
// when none could be had.
class KtestIrqLine {
public:
	[[nodiscard]] KtestIrqLine()
	{
		const int irq = irq_alloc_desc(0);
		irq_ = irq > 0 ? static_cast<unsigned int>(irq) : 0;
	}
	~KtestIrqLine()
	{
		if (irq_)
			irq_free_desc(irq_);
	}
	KtestIrqLine(const KtestIrqLine &) = delete;
	KtestIrqLine &operator=(const KtestIrqLine &) = delete;
	unsigned int irq() const { return irq_; }

private:
	unsigned int irq_;
};
