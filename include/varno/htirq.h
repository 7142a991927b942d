// HyperTransport interrupts: an interrupt definition in a device's
// HyperTransport interrupt capability turned into an interrupt number,
// and the message the architecture composes for it.
#pragma once

#include <varno/types.h>

struct pci_dev;
struct irq_data;

// The two words of one interrupt definition.
struct ht_irq_msg {
	u32 address_lo;
	u32 address_hi;
};
static_assert(sizeof(struct ht_irq_msg) == 8);

// Called after each message write, for devices that mirror the message.
typedef void(ht_irq_update_t)(struct pci_dev *dev, int irq, struct ht_irq_msg *msg);

// One created interrupt, kept as its handler data.
struct ht_irq_cfg {
	struct pci_dev *dev;
	ht_irq_update_t *update;
	unsigned int pos; // capability offset
	unsigned int idx; // register index of the definition: 0x10 + 2 x number
	struct ht_irq_msg msg; // last written; all ones before the first write
};

// Capability registers (offsets from the capability) and the index of the
// word holding the highest definition number in bits 23-16.
inline constexpr int HT_IRQ_INDEX_REG = 2;
inline constexpr int HT_IRQ_DATA_REG = 4;
inline constexpr u8 HT_IRQ_INDEX_MAX = 1;

// Fields of a definition's low and high words.
inline constexpr u32 HT_IRQ_LOW_BASE = 0xf8000000u;
inline constexpr u32 HT_IRQ_LOW_VECTOR_SHIFT = 16;
inline constexpr u32 HT_IRQ_LOW_VECTOR_MASK = 0x00ff0000u;
inline constexpr u32 HT_IRQ_LOW_DEST_ID_SHIFT = 8;
inline constexpr u32 HT_IRQ_LOW_DEST_ID_MASK = 0x0000ff00u;
inline constexpr u32 HT_IRQ_LOW_DM_PHYSICAL = 0x0;
inline constexpr u32 HT_IRQ_LOW_DM_LOGICAL = 0x40;
inline constexpr u32 HT_IRQ_LOW_RQEOI_EDGE = 0x0;
inline constexpr u32 HT_IRQ_LOW_MT_FIXED = 0x0;
inline constexpr u32 HT_IRQ_LOW_MT_ARBITRATED = 0x4;
inline constexpr u32 HT_IRQ_LOW_IRQ_MASKED = 0x1;
inline constexpr u32 HT_IRQ_HIGH_DEST_ID_SHIFT = 0;
inline constexpr u32 HT_IRQ_HIGH_DEST_ID_MASK = 0x00ffffffu;

constexpr u32 HT_IRQ_LOW_VECTOR(u32 v) { return (v << HT_IRQ_LOW_VECTOR_SHIFT) & HT_IRQ_LOW_VECTOR_MASK; }
constexpr u32 HT_IRQ_LOW_DEST_ID(u32 d) { return (d << HT_IRQ_LOW_DEST_ID_SHIFT) & HT_IRQ_LOW_DEST_ID_MASK; }
constexpr u32 HT_IRQ_HIGH_DEST_ID(u32 d) { return (d >> 8) & HT_IRQ_HIGH_DEST_ID_MASK; }

extern "C" {
int ht_create_irq(struct pci_dev *dev, int idx);
int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update);
void ht_destroy_irq(unsigned int irq);
void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void mask_ht_irq(struct irq_data *data);
void unmask_ht_irq(struct irq_data *data);
}
