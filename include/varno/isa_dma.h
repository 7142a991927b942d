// The legacy ISA DMA channels of a PC: who holds which of the eight.
#pragma once

#include <varno/spinlock.h>

constexpr unsigned int MAX_DMA_CHANNELS = 8;

extern "C" {
// Serialises programming of the DMA controllers by the channels' users;
// the registry itself does not take it.
extern spinlock_t dma_spin_lock;
// 0, -EINVAL for a channel above 7, or -EBUSY when it is taken.
int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);
// Resets both controllers after a suspend and leaves every channel idle.
void i8237A_resume(void);
}
