// The interrupt vector layout of every processor. Plain macros: the
// interrupt entry assembly includes this file too.
//
//   0x00-0x1f  processor exceptions (0x02 is the NMI)
//   0x20       clean-up after an interrupt moved to other processors
//   0x30-0x3f  the sixteen legacy interrupts at boot
//   0x80       the 32-bit system call
//   from first_system_vector up to 0xff: system vectors, listed below
// Device vectors are handed out from 0x21 upwards in steps of 16, below
// the lowest system vector.
#pragma once

#define NR_VECTORS 256
#define NUM_EXCEPTION_VECTORS 32
#define FIRST_EXTERNAL_VECTOR 0x20
#define NR_EXTERNAL_VECTORS (NR_VECTORS - FIRST_EXTERNAL_VECTOR)
#define IRQ_MOVE_CLEANUP_VECTOR FIRST_EXTERNAL_VECTOR
#define IA32_SYSCALL_VECTOR 0x80
#define IRQ0_VECTOR (FIRST_EXTERNAL_VECTOR + 0x10)
#define ISA_IRQ_VECTOR(irq) (IRQ0_VECTOR + (irq))
#define NR_LEGACY_IRQS 16

#define LOCAL_TIMER_VECTOR 0xef
#define POSTED_INTR_VECTOR 0xf2
#define HYPERVISOR_CALLBACK_VECTOR 0xf3
// The stand-in hypervisor's delivery of the callback vector (a Xen guest
// over the stand-in under QEMU): its handler ends the local APIC's
// interrupt, which an injected callback never needs, then raises 0xf3.
#define XEN_STANDIN_CALLBACK_VECTOR 0xf4
#define IRQ_WORK_VECTOR 0xf6
#define X86_PLATFORM_IPI_VECTOR 0xf7
#define REBOOT_VECTOR 0xf8
#define THRESHOLD_APIC_VECTOR 0xf9
#define THERMAL_APIC_VECTOR 0xfa
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define CALL_FUNCTION_VECTOR 0xfc
#define RESCHEDULE_VECTOR 0xfd
#define ERROR_APIC_VECTOR 0xfe
#define SPURIOUS_APIC_VECTOR 0xff

// Device vectors stay below this until system vectors are allocated.
#define FIRST_SYSTEM_VECTOR_DEFAULT ERROR_APIC_VECTOR

// Values of a vector_irq slot that are not interrupt numbers.
#define VECTOR_UNDEFINED (-1)
#define VECTOR_RETRIGGERED (-2)
