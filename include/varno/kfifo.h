// Kernel FIFOs: ring buffers of fixed-size elements with free-running
// counters, safe without locks for one producer and one consumer.
//
// `in` and `out` count elements ever put in and taken out (modulo 2^32);
// the capacity is a power of two, so element i lives at i & mask, the FIFO
// is empty when in == out and full when in - out == capacity. The producer
// changes only `in`, the consumer only `out`, each after the data is
// written or read. More producers or consumers need their own lock.
//
// Record FIFOs (recsize 1 or 2, element size 1) keep variable-length
// records, each behind a recsize-byte length header (low byte first).
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>
#include <varno/uaccess.h>

struct scatterlist;

struct __kfifo {
	unsigned int in;
	unsigned int out;
	unsigned int mask;   // capacity - 1; 0 for a FIFO without a buffer
	unsigned int esize;  // element size in bytes
	void *data;
};

extern "C" {
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp);
void __kfifo_free(struct __kfifo *fifo);
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
// len in bytes; *copied receives the bytes copied. 0 or -EFAULT.
int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len,
		      unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len,
		    unsigned int *copied);
// Describe free (in) or used (out) space for a device; entries used.
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len,
			unsigned int *copied, size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len,
		      unsigned int *copied, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize);
}

static inline unsigned int __kfifo_len(const struct __kfifo *fifo) { return fifo->in - fifo->out; }
// Free room; a FIFO without a buffer (mask 0) has none.
static inline unsigned int __kfifo_unused(const struct __kfifo *fifo)
{
	return fifo->mask ? (fifo->mask + 1) - (fifo->in - fifo->out) : 0;
}

// A typed FIFO of T (element FIFO) or, with RecSize 1 or 2, a record FIFO
// of bytes. Lengths are in elements for element FIFOs and in bytes of one
// record for record FIFOs.
template <typename T, size_t RecSize = 0>
struct kfifo {
	static_assert(RecSize <= 2, "record headers are 1 or 2 bytes");
	static_assert(RecSize == 0 || sizeof(T) == 1, "record FIFOs hold bytes");

	struct __kfifo kfifo;

	int alloc(unsigned int size, gfp_t gfp) { return __kfifo_alloc(&kfifo, size, sizeof(T), gfp); }
	void free() { __kfifo_free(&kfifo); }
	int init(T *buffer, unsigned int bytes) { return __kfifo_init(&kfifo, buffer, bytes, sizeof(T)); }

	unsigned int size() const { return kfifo.mask + 1; }
	unsigned int len() const { return __kfifo_len(&kfifo); }
	unsigned int avail() const { return __kfifo_unused(&kfifo); }
	bool is_empty() const { return kfifo.in == kfifo.out; }
	bool is_full() const { return len() > kfifo.mask; }
	// Only when no producer or consumer runs.
	void reset() { kfifo.in = kfifo.out = 0; }

	unsigned int in(const T *buf, unsigned int n)
	{
		if constexpr (RecSize)
			return __kfifo_in_r(&kfifo, buf, n, RecSize);
		else
			return __kfifo_in(&kfifo, buf, n);
	}
	unsigned int out(T *buf, unsigned int n)
	{
		if constexpr (RecSize)
			return __kfifo_out_r(&kfifo, buf, n, RecSize);
		else
			return __kfifo_out(&kfifo, buf, n);
	}
	unsigned int peek(T *buf, unsigned int n)
	{
		if constexpr (RecSize)
			return __kfifo_out_peek_r(&kfifo, buf, n, RecSize);
		else
			return __kfifo_out_peek(&kfifo, buf, n);
	}
};
