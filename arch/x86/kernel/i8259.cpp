// The cascaded 8259A pair: initialisation with vectors 0x30-0x3f, masking,
// specific end-of-interrupt, spurious detection, and the null table of
// machines without one.
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/irq_vectors.h>
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/syscore_ops.h>

extern "C" {
// Serialises every access to the 8259 ports; interrupts saved.
DEFINE_RAW_SPINLOCK(i8259A_lock);
unsigned int cached_irq_mask = 0xffff; // guarded by i8259A_lock
int i8259A_auto_eoi;
}

static inline u8 cached_master_mask() { return static_cast<u8>(cached_irq_mask & 0xff); }
static inline u8 cached_slave_mask() { return static_cast<u8>(cached_irq_mask >> 8); }

// The 8259 needs a short pause between initialisation words.
static inline void outb_pic(u8 value, u16 port)
{
	outb(value, port);
	udelay(2);
}

extern "C" {

void mask_8259A_irq(unsigned int irq)
{
	RawSpinLockIrqSaveGuard guard(i8259A_lock);
	cached_irq_mask |= 1u << irq;
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

void unmask_8259A_irq(unsigned int irq)
{
	RawSpinLockIrqSaveGuard guard(i8259A_lock);
	cached_irq_mask &= ~(1u << irq);
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

void disable_8259A_irq(struct irq_data *data)
{
	mask_8259A_irq(data->irq);
}

void enable_8259A_irq(struct irq_data *data)
{
	unmask_8259A_irq(data->irq);
}

int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	RawSpinLockIrqSaveGuard guard(i8259A_lock);
	if (irq < 8)
		return inb(PIC_MASTER_CMD) & mask;
	return (inb(PIC_SLAVE_CMD) << 8) & mask;
}

void mask_8259A(void)
{
	RawSpinLockIrqSaveGuard guard(i8259A_lock);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

void unmask_8259A(void)
{
	RawSpinLockIrqSaveGuard guard(i8259A_lock);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

} // extern "C"

// Whether the IRQ is really in service (lock held).
static int i8259A_irq_real(unsigned int irq)
{
	int value;
	int irqmask = 1 << irq;
	if (irq < 8) {
		outb(0x0B, PIC_MASTER_CMD); // in-service register
		value = inb(PIC_MASTER_CMD) & irqmask;
		outb(0x0A, PIC_MASTER_CMD); // back to the request register
		return value;
	}
	outb(0x0B, PIC_SLAVE_CMD);
	value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
	outb(0x0A, PIC_SLAVE_CMD);
	return value;
}

// The acknowledge of the level flow: mask, then a specific EOI. An IRQ
// that arrives while masked and is not in service is spurious; it is
// counted, reported once, and still acknowledged.
static void mask_and_ack_8259A(struct irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int irqmask = 1u << irq;
	static unsigned int spurious_irq_mask; // guarded by i8259A_lock

	RawSpinLockIrqSaveGuard guard(i8259A_lock);
	if ((cached_irq_mask & irqmask) && !i8259A_irq_real(irq)) {
		if (!(spurious_irq_mask & irqmask)) {
			printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
			spurious_irq_mask |= irqmask;
		}
		atomic_inc(&irq_err_count);
	}
	cached_irq_mask |= irqmask;
	if (irq & 8) {
		inb(PIC_SLAVE_IMR);
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
		outb(static_cast<u8>(0x60 + (irq & 7)), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask(), PIC_MASTER_IMR);
		outb(static_cast<u8>(0x60 + irq), PIC_MASTER_CMD);
	}
}

extern "C" {
struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_disable = disable_8259A_irq,
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
};
}

static void legacy_pic_noop(void) {}
static void legacy_pic_uint_noop(unsigned int) {}
static void legacy_pic_int_noop(int) {}
static int legacy_pic_irq_pending_noop(unsigned int) { return 0; }

extern "C" {

struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_LEGACY_IRQS,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;

void init_8259A(int auto_eoi)
{
	RawSpinLockIrqSaveGuard guard(i8259A_lock);
	i8259A_auto_eoi = auto_eoi;

	// A machine without an 8259 reads back something other than what
	// was written to the mask.
	outb(0xff, PIC_SLAVE_IMR);
	outb(0xfb, PIC_MASTER_IMR);
	if (inb(PIC_MASTER_IMR) != 0xfb) {
		printk(KERN_INFO "Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
		return;
	}
	outb(0xff, PIC_MASTER_IMR);

	outb_pic(0x11, PIC_MASTER_CMD);                       // ICW1: edge, cascade, ICW4
	outb_pic(ISA_IRQ_VECTOR(0), PIC_MASTER_IMR);          // ICW2: vectors 0x30-0x37
	outb_pic(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);       // ICW3: slave on input 2
	outb_pic(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);     // ICW4: 8086 mode
	outb_pic(0x11, PIC_SLAVE_CMD);
	outb_pic(ISA_IRQ_VECTOR(8), PIC_SLAVE_IMR);           // vectors 0x38-0x3f
	outb_pic(PIC_CASCADE_IR, PIC_SLAVE_IMR);              // cascade identity
	outb_pic(0x01, PIC_SLAVE_IMR);                        // the slave never auto-EOIs

	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	irq_set_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, i8259A_chip.name);
	enable_irq(irq);
}

} // extern "C"

// ---- Sleep ------------------------------------------------------------------

// The edge/level control saved at suspend. IRQs 0, 1, 2, 8 and 13 stay
// edge-triggered whatever the firmware had.
static u8 irq_trigger[2];

static int i8259A_suspend(void)
{
	irq_trigger[0] = inb(PIC_ELCR1) & 0xf8;
	irq_trigger[1] = inb(PIC_ELCR2) & 0xde;
	return 0;
}

// The controllers lose their set-up in sleep: initialised again in the
// last mode, with the cached masks and the saved trigger modes.
static void i8259A_resume(void)
{
	init_8259A(i8259A_auto_eoi);
	outb(irq_trigger[0], PIC_ELCR1);
	outb(irq_trigger[1], PIC_ELCR2);
}

// Nothing from the 8259 while the machine goes down or hands over. The
// masks are written under the lock like every other port access, so they
// cannot land in the middle of another processor's sequence.
static void i8259A_shutdown(void)
{
	mask_8259A();
}

static struct syscore_ops i8259_syscore_ops = {{}, i8259A_suspend, i8259A_resume, i8259A_shutdown};

static int __init i8259A_init_ops(void)
{
	if (legacy_pic == &default_legacy_pic)
		register_syscore_ops(&i8259_syscore_ops);
	return 0;
}
device_initcall(i8259A_init_ops);
