// The kernel's random numbers: the entropy inputs every subsystem feeds and
// the outputs it draws from.
#pragma once

#include <varno/types.h>

struct file_operations;
struct gendisk;

extern "C" {
// Entropy inputs. None of them sleeps; all may run in interrupt context.

// Mixes data that differs between machines (addresses, firmware tables,
// run times) into the pools without crediting any entropy.
void add_device_randomness(const void *buf, unsigned int size);
// One input-event packet: its timing is credited, a repeated value ignored.
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// Called by the interrupt core after each handled device interrupt.
void add_interrupt_randomness(int irq, int irq_flags);
// Gives a disk its own timing history (none when memory is short: the
// disk then feeds nothing); add_disk_randomness mixes the timing of one of
// its completions.
void rand_initialize_disk(struct gendisk *disk);
void add_disk_randomness(struct gendisk *disk);

// Outputs.

// Fills the buffer from the non-blocking pool; never sleeps and never
// fails, also before the pool is seeded.
void get_random_bytes(void *buf, int nbytes);
// Fills the buffer from the processor's random instruction, the rest
// (without one, or on its first failure) from get_random_bytes's pool.
void get_random_bytes_arch(void *buf, int nbytes);
// A fast 32-bit value (address-space randomisation and the like); not for
// keys.
unsigned int get_random_int(void);
// A page-aligned random start in [start, end - len), or 0 when the range
// is too small.
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
// A version-4 UUID (RFC 4122 variant) into 16 bytes.
void generate_random_uuid(unsigned char uuid_out[16]);
// Fills get_random_int's secret; start-up calls it once after the
// initcalls, before the first user program.
int random_int_secret_init(void);

// The operations of /dev/random (1:8) and /dev/urandom (1:9).
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;
}
