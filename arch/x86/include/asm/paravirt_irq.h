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

// The patch types of the four callee-save slots (their numbers in the
// patch template) and what their sites let the replacement change.
enum : unsigned char {
	PV_IRQ_PATCH_SAVE_FL = 44,
	PV_IRQ_PATCH_RESTORE_FL = 45,
	PV_IRQ_PATCH_IRQ_DISABLE = 46,
	PV_IRQ_PATCH_IRQ_ENABLE = 47,
};
constexpr unsigned short PV_IRQ_SITE_CLOBBERS = 1; // RAX alone
