// The High Precision Event Timer.
#pragma once

#include <varno/irqreturn.h>
#include <varno/types.h>

// Register offsets.
constexpr unsigned int HPET_ID = 0x000;
constexpr unsigned int HPET_PERIOD = 0x004;
constexpr unsigned int HPET_CFG = 0x010;
constexpr unsigned int HPET_STATUS = 0x020;
constexpr unsigned int HPET_COUNTER = 0x0f0;
constexpr unsigned int HPET_Tn_CFG(unsigned int n) { return 0x100 + 0x20 * n; }
constexpr unsigned int HPET_Tn_CMP(unsigned int n) { return 0x108 + 0x20 * n; }
constexpr unsigned int HPET_Tn_ROUTE(unsigned int n) { return 0x110 + 0x20 * n; }

constexpr u32 HPET_ID_NUMBER = 0x1f00;
constexpr u32 HPET_ID_NUMBER_SHIFT = 8;
constexpr u32 HPET_ID_LEGSUP = 0x8000;

constexpr u32 HPET_CFG_ENABLE = 0x001;
constexpr u32 HPET_CFG_LEGACY = 0x002;

constexpr u32 HPET_TN_LEVEL = 0x0002;
constexpr u32 HPET_TN_ENABLE = 0x0004;
constexpr u32 HPET_TN_PERIODIC = 0x0008;
constexpr u32 HPET_TN_PERIODIC_CAP = 0x0010;
constexpr u32 HPET_TN_64BIT_CAP = 0x0020;
constexpr u32 HPET_TN_SETVAL = 0x0040;
constexpr u32 HPET_TN_32BIT = 0x0100;
constexpr u32 HPET_TN_ROUTE = 0x3e00;
constexpr u32 HPET_TN_FSB = 0x4000;
constexpr u32 HPET_TN_FSB_CAP = 0x8000;

// Period limits in femtoseconds.
constexpr u32 HPET_MIN_PERIOD = 100000;
constexpr u32 HPET_MAX_PERIOD = 100000000;
// Comparators closer than this to the counter may be missed.
constexpr u32 HPET_MIN_CYCLES = 128;
constexpr u32 HPET_MIN_PROG_DELTA = HPET_MIN_CYCLES + (HPET_MIN_CYCLES >> 1);

extern "C" {
extern unsigned long hpet_address;
extern unsigned long force_hpet_address;
extern u8 hpet_blockid;
extern int boot_hpet_disable;
extern int boot_hpet_force;
// Set by a chipset quirk: the HPET's MSI delivery misbehaves there.
extern int hpet_msi_disable;

int hpet_enable(void);
int is_hpet_enabled(void);
u32 hpet_readl(unsigned int offset);
void hpet_disable(void);
void hpet_restart_counter(void);
void hpet_time_init(void);
// Turns an HPET the chipset quirks forced on back on after a suspend.
void force_hpet_resume(void);

// The HPET's emulation of the CMOS clock's interrupts on timer 1, for the
// CMOS RTC driver; each does nothing (and answers 0) unless the HPET has
// taken over the clock's interrupt line.
int hpet_mask_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_rtc_irq_bit(unsigned long bit_mask);
int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec);
int hpet_set_periodic_freq(unsigned long freq);
int hpet_rtc_dropped_irq(void);
int hpet_rtc_timer_init(void);
irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id);
// The handler gets the pending RTC flags as its first argument.
int hpet_register_irq_handler(irqreturn_t (*handler)(int flags, void *dev_id));
void hpet_unregister_irq_handler(irqreturn_t (*handler)(int flags, void *dev_id));
}
