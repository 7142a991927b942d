// I/O accessors over iomap cookies, port mappings and PCI BAR mappings.
// A cookie that is neither a port nor memory is reported (at most ten
// times a boot) and reads as all ones; writes to it do nothing.
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/printk.h>
#include <asm/io.h>

namespace {

constexpr int bad_io_report_limit = 10;
constinit atomic_t bad_io_reports = ATOMIC_INIT(0);

void bad_io_access(unsigned long port, const char *access)
{
	// Counted without a lock: accessors run in any context, and two
	// processors must not both take the tenth report.
	if (!atomic_add_unless(&bad_io_reports, 1, bad_io_report_limit))
		return;
	WARN_ON(1);
	pr_err("Bad IO access at port %#lx (%s)\n", port, access);
}

// Dispatches on the cookie: is_pio for ports, is_mmio for memory.
template <typename Pio, typename Mmio>
void io_cookie(const volatile void __iomem *addr, Pio is_pio, Mmio is_mmio, const char *access)
{
	unsigned long port = reinterpret_cast<unsigned long>(addr);
	if (port >= PIO_RESERVED)
		is_mmio(addr);
	else if (port > PIO_OFFSET)
		is_pio(static_cast<u16>(port & PIO_MASK));
	else
		bad_io_access(port, access);
}

template <typename T>
T mmio_read(const volatile void __iomem *addr)
{
	return *static_cast<const volatile T *>(addr);
}

template <typename T>
void mmio_write(T val, volatile void __iomem *addr)
{
	*static_cast<volatile T *>(addr) = val;
}

u16 swab16(u16 v)
{
	return __builtin_bswap16(v);
}

u32 swab32(u32 v)
{
	return __builtin_bswap32(v);
}

} // namespace

extern "C" unsigned int ioread8(void __iomem *addr)
{
	unsigned int v = 0xff;
	io_cookie(addr, [&](u16 port) { v = inb(port); }, [&](const volatile void *a) { v = mmio_read<u8>(a); },
		  "return inb(port)");
	return v;
}

extern "C" unsigned int ioread16(void __iomem *addr)
{
	unsigned int v = 0xffff;
	io_cookie(addr, [&](u16 port) { v = inw(port); }, [&](const volatile void *a) { v = mmio_read<u16>(a); },
		  "return inw(port)");
	return v;
}

extern "C" unsigned int ioread16be(void __iomem *addr)
{
	unsigned int v = 0xffff;
	io_cookie(addr, [&](u16 port) { v = swab16(inw(port)); },
		  [&](const volatile void *a) { v = swab16(mmio_read<u16>(a)); }, "return pio_read16be(port)");
	return v;
}

extern "C" unsigned int ioread32(void __iomem *addr)
{
	unsigned int v = 0xffffffff;
	io_cookie(addr, [&](u16 port) { v = inl(port); }, [&](const volatile void *a) { v = mmio_read<u32>(a); },
		  "return inl(port)");
	return v;
}

extern "C" unsigned int ioread32be(void __iomem *addr)
{
	unsigned int v = 0xffffffff;
	io_cookie(addr, [&](u16 port) { v = swab32(inl(port)); },
		  [&](const volatile void *a) { v = swab32(mmio_read<u32>(a)); }, "return pio_read32be(port)");
	return v;
}

extern "C" void iowrite8(u8 val, void __iomem *addr)
{
	io_cookie(addr, [&](u16 port) { outb(val, port); },
		  [&](const volatile void *a) { mmio_write(val, const_cast<volatile void *>(a)); },
		  "outb(val,port)");
}

extern "C" void iowrite16(u16 val, void __iomem *addr)
{
	io_cookie(addr, [&](u16 port) { outw(val, port); },
		  [&](const volatile void *a) { mmio_write(val, const_cast<volatile void *>(a)); },
		  "outw(val,port)");
}

extern "C" void iowrite16be(u16 val, void __iomem *addr)
{
	io_cookie(addr, [&](u16 port) { outw(swab16(val), port); },
		  [&](const volatile void *a) { mmio_write(swab16(val), const_cast<volatile void *>(a)); },
		  "pio_write16be(val,port)");
}

extern "C" void iowrite32(u32 val, void __iomem *addr)
{
	io_cookie(addr, [&](u16 port) { outl(val, port); },
		  [&](const volatile void *a) { mmio_write(val, const_cast<volatile void *>(a)); },
		  "outl(val,port)");
}

extern "C" void iowrite32be(u32 val, void __iomem *addr)
{
	io_cookie(addr, [&](u16 port) { outl(swab32(val), port); },
		  [&](const volatile void *a) { mmio_write(swab32(val), const_cast<volatile void *>(a)); },
		  "pio_write32be(val,port)");
}

namespace {
// `count` items between one register and consecutive buffer items.
template <typename T, typename In>
void read_rep(void __iomem *addr, void *dst, unsigned long count, In in, const char *access)
{
	T *d = static_cast<T *>(dst);
	io_cookie(addr,
		  [&](u16 port) {
			  for (unsigned long i = 0; i < count; i++)
				  d[i] = in(port);
		  },
		  [&](const volatile void *a) {
			  for (unsigned long i = 0; i < count; i++)
				  d[i] = mmio_read<T>(a);
		  },
		  access);
}

template <typename T, typename Out>
void write_rep(void __iomem *addr, const void *src, unsigned long count, Out out, const char *access)
{
	const T *s = static_cast<const T *>(src);
	io_cookie(addr,
		  [&](u16 port) {
			  for (unsigned long i = 0; i < count; i++)
				  out(s[i], port);
		  },
		  [&](const volatile void *a) {
			  for (unsigned long i = 0; i < count; i++)
				  mmio_write(s[i], const_cast<volatile void *>(a));
		  },
		  access);
}
} // namespace

extern "C" void ioread8_rep(void __iomem *addr, void *dst, unsigned long count)
{
	read_rep<u8>(addr, dst, count, [](u16 p) { return inb(p); }, "insb(port,dst,count)");
}

extern "C" void ioread16_rep(void __iomem *addr, void *dst, unsigned long count)
{
	read_rep<u16>(addr, dst, count, [](u16 p) { return inw(p); }, "insw(port,dst,count)");
}

extern "C" void ioread32_rep(void __iomem *addr, void *dst, unsigned long count)
{
	read_rep<u32>(addr, dst, count, [](u16 p) { return inl(p); }, "insl(port,dst,count)");
}

extern "C" void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count)
{
	write_rep<u8>(addr, src, count, [](u8 v, u16 p) { outb(v, p); }, "outsb(port, src, count)");
}

extern "C" void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count)
{
	write_rep<u16>(addr, src, count, [](u16 v, u16 p) { outw(v, p); }, "outsw(port, src, count)");
}

extern "C" void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count)
{
	write_rep<u32>(addr, src, count, [](u32 v, u16 p) { outl(v, p); }, "outsl(port, src,count)");
}

extern "C" void __iomem *ioport_map(unsigned long port, unsigned int)
{
	if (port > PIO_MASK)
		return nullptr;
	return reinterpret_cast<void __iomem *>(port + PIO_OFFSET);
}

extern "C" void ioport_unmap(void __iomem *) {}

extern "C" void pci_iounmap(struct pci_dev *, void __iomem *addr)
{
	io_cookie(addr, [](u16) {},
		  [](const volatile void *a) {
			  iounmap(const_cast<volatile void *>(a));
		  },
		  "");
}

extern "C" void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	if (!pci_bar_start || !pci_bar_len || !pci_bar_flags)
		return nullptr;
	resource_size_t start = pci_bar_start(dev, bar);
	resource_size_t len = pci_bar_len(dev, bar);
	unsigned long flags = pci_bar_flags(dev, bar);
	if (!len || !start)
		return nullptr;
	if (maxlen && len > maxlen)
		len = maxlen;
	if (flags & RESF_IO)
		return ioport_map(start, static_cast<unsigned int>(len));
	if (flags & RESF_MEM)
		return ioremap_nocache(start, len);
	return nullptr;
}

// Whether the bytes read from I/O memory are the signature (an empty one
// always matches).
extern "C" int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
			       int length)
{
	const volatile unsigned char *p = static_cast<const volatile unsigned char *>(io_addr);
	for (int i = 0; i < length; i++)
		if (p[i] != signature[i])
			return 0;
	return 1;
}

extern "C" void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
	volatile u64 *dst = static_cast<volatile u64 *>(to);
	const u64 *src = static_cast<const u64 *>(from);
	for (size_t i = 0; i < count; i++)
		dst[i] = src[i];
}
