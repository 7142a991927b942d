// The paravirtual interrupt-flag operations, apart from the other tables
// so that the interrupt-flag helpers can reach them without the rest.
#pragma once

// The first four slots change no register but RAX (their result).
struct pv_irq_ops {
	unsigned long (*save_fl)(void);
	void (*restore_fl)(unsigned long);
	void (*irq_disable)(void);
	void (*irq_enable)(void);
	void (*safe_halt)(void);
	void (*halt)(void);
	void (*adjust_exception_frame)(void);
};

extern "C" struct pv_irq_ops pv_irq_ops;
