// Machine-check and thermal interrupt hooks shared by the handlers that
// install themselves on the thermal (0xfa) and threshold (0xf9) vectors.
#pragma once

extern "C" {
// Called in interrupt context from the vector's entry, with the APIC not
// yet acknowledged. Written by the code that programs the interrupt
// source, before it unmasks it; read on every interrupt.
extern void (*smp_thermal_vector)(void);
extern void (*mce_threshold_vector)(void);
}
