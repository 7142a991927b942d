// QEMU's configuration device as the boot shims read it: a selector port,
// a byte-wide data port, and (where QEMU offers it) the DMA interface that
// moves a whole file in one request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw_cfg {

inline void outb(std::uint8_t v, std::uint16_t port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline void outw(std::uint16_t v, std::uint16_t port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
inline void outl(std::uint32_t v, std::uint16_t port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
inline std::uint8_t inb(std::uint16_t port)
{
	std::uint8_t v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

inline constexpr std::uint16_t PORT_SEL = 0x510;
inline constexpr std::uint16_t PORT_DATA = 0x511;
inline constexpr std::uint16_t PORT_DMA_HI = 0x514;
inline constexpr std::uint16_t PORT_DMA_LO = 0x518;
inline constexpr std::uint16_t SIGNATURE = 0x0000;
inline constexpr std::uint16_t ID = 0x0001;
inline constexpr std::uint16_t CMDLINE_SIZE = 0x0014;
inline constexpr std::uint16_t CMDLINE_DATA = 0x0015;
inline constexpr std::uint16_t FILE_DIR = 0x0019;
// ID bit: the DMA interface exists.
inline constexpr std::uint32_t ID_DMA = 1u << 1;

inline void read(void *buf, std::uint32_t len)
{
	auto *p = static_cast<unsigned char *>(buf);
	for (std::uint32_t i = 0; i < len; i++)
		p[i] = inb(PORT_DATA);
}

inline void select(std::uint16_t key)
{
	outw(key, PORT_SEL);
}

inline std::uint32_t be32(const unsigned char *p)
{
	return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline std::uint32_t bswap32(std::uint32_t v)
{
	return __builtin_bswap32(v);
}

inline bool name_equals(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

// Whether QEMU's device answers.
inline bool present()
{
	char sig[4];
	select(SIGNATURE);
	read(sig, 4);
	return sig[0] == 'Q' && sig[1] == 'E' && sig[2] == 'M' && sig[3] == 'U';
}

// Finds the named file: its selector and length, false when absent.
inline bool find(const char *wanted, std::uint16_t *key, std::uint32_t *len)
{
	if (!present())
		return false;
	unsigned char count_be[4];
	select(FILE_DIR);
	read(count_be, 4);
	std::uint32_t count = be32(count_be);
	for (std::uint32_t i = 0; i < count; i++) {
		unsigned char entry[64];
		read(entry, sizeof(entry));
		char *name = reinterpret_cast<char *>(entry + 8);
		name[55] = '\0';
		if (!name_equals(name, wanted))
			continue;
		*len = be32(entry);
		*key = static_cast<std::uint16_t>((entry[4] << 8) | entry[5]);
		return true;
	}
	return false;
}

inline constexpr int ABSENT = -1;
inline constexpr int TOO_LONG = -2;

// Reads the named configuration file into buf, terminated; returns its
// length, ABSENT or TOO_LONG.
inline int read_file(const char *wanted, char *buf, std::uint32_t size)
{
	std::uint16_t key;
	std::uint32_t len;
	if (!find(wanted, &key, &len))
		return ABSENT;
	// A file too long for buf is refused whole: a cut number would read
	// as another, valid-looking one.
	if (len >= size)
		return TOO_LONG;
	select(key);
	read(buf, len);
	buf[len] = '\0';
	return static_cast<int>(len);
}

// The DMA request, big-endian as the device reads it.
struct dma_access {
	std::uint32_t control;
	std::uint32_t length;
	std::uint64_t address;
};
static_assert(sizeof(dma_access) == 16);
inline constexpr std::uint32_t DMA_ERROR = 0x01;
inline constexpr std::uint32_t DMA_READ = 0x02;
inline constexpr std::uint32_t DMA_SELECT = 0x08;

inline bool has_dma()
{
	unsigned char id[4];
	select(ID);
	read(id, 4);
	const std::uint32_t features = std::uint32_t(id[0]) | (std::uint32_t(id[1]) << 8) |
				       (std::uint32_t(id[2]) << 16) | (std::uint32_t(id[3]) << 24);
	return features & ID_DMA;
}

// Reads len bytes of the item key into buf (physical and virtual addresses
// alike, as under the firmware's identity mapping): by DMA when QEMU offers
// it, else a byte at a time. False when the device reports an error.
inline bool read_item(std::uint16_t key, void *buf, std::uint32_t len)
{
	if (!has_dma()) {
		select(key);
		read(buf, len);
		return true;
	}
	volatile dma_access req;
	req.control = bswap32((std::uint32_t(key) << 16) | DMA_SELECT | DMA_READ);
	req.length = bswap32(len);
	req.address = __builtin_bswap64(reinterpret_cast<std::uintptr_t>(buf));
	const std::uint64_t at = reinterpret_cast<std::uintptr_t>(&req);
	asm volatile("" : : : "memory");
	outl(bswap32(static_cast<std::uint32_t>(at >> 32)), PORT_DMA_HI);
	outl(bswap32(static_cast<std::uint32_t>(at)), PORT_DMA_LO);
	std::uint32_t control;
	do
		control = bswap32(req.control);
	while (control & ~DMA_ERROR);
	asm volatile("" : : : "memory");
	return !(control & DMA_ERROR);
}

} // namespace fw_cfg
