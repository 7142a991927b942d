// Port input and output.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

#ifdef VARNO_HOST_TEST
// Host unit tests see port accesses through hooks they can fake.
extern "C" void host_outb(u8 v, u16 port);
extern "C" void host_outw(u16 v, u16 port);
extern "C" void host_outl(u32 v, u16 port);
extern "C" u8 host_inb(u16 port);
extern "C" u16 host_inw(u16 port);
extern "C" u32 host_inl(u16 port);
static inline void outb(u8 v, u16 port) { host_outb(v, port); }
static inline void outw(u16 v, u16 port) { host_outw(v, port); }
static inline void outl(u32 v, u16 port) { host_outl(v, port); }
static inline u8 inb(u16 port) { return host_inb(port); }
static inline u16 inw(u16 port) { return host_inw(port); }
static inline u32 inl(u16 port) { return host_inl(port); }
static inline void native_io_delay() {}
#else
static __always_inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static __always_inline void outw(u16 v, u16 port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
static __always_inline void outl(u32 v, u16 port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }

static __always_inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

static __always_inline u16 inw(u16 port)
{
	u16 v;
	asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

static __always_inline u32 inl(u16 port)
{
	u32 v;
	asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// A short delay between accesses to slow legacy devices, of the kind
// io_delay_type names.
extern "C" void native_io_delay(void);
#endif

extern "C" {
// The kind of delay native_io_delay makes (io_delay_rules); chosen by the
// "io_delay" option (io_delay_param) or, failing that, by io_delay_init
// from the machine's DMI strings.
extern int io_delay_type;
extern int io_delay_override;
void io_delay_init(void);
int io_delay_param(char *s);
}

static inline void outb_p(u8 v, u16 port) { outb(v, port); native_io_delay(); }
static inline u8 inb_p(u16 port) { u8 v = inb(port); native_io_delay(); return v; }
