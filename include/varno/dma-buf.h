// Shared DMA buffers. An exporting driver wraps a buffer it owns in a
// dma_buf, whose open file (on the shared anonymous inode, named "dmabuf")
// carries it to importing drivers and to programs as a descriptor. The
// exporter's operations do the real work; this layer creates the buffer
// and its file, resolves descriptors back to buffers, keeps the list of
// attached devices and counts the kernel virtual mappings.
//
// Lock order: db_list's lock, then a buffer's lock (only the debugfs
// listing takes both). The map, CPU-access and memory-map operations are
// not serialised here: the exporter locks what it needs.
#pragma once

#include <varno/dma-direction.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/types.h>

struct device;
struct dma_buf;
struct dma_buf_attachment;
struct file;
struct sg_table;
struct vm_area_struct;

// Filled by the exporter. map_dma_buf, unmap_dma_buf, release, kmap_atomic,
// kmap and mmap are required; export refuses operations without them.
struct dma_buf_ops {
	int (*attach)(struct dma_buf *, struct device *, struct dma_buf_attachment *);
	void (*detach)(struct dma_buf *, struct dma_buf_attachment *);
	// A scatter table for the attached device, or an error pointer.
	struct sg_table *(*map_dma_buf)(struct dma_buf_attachment *, enum dma_data_direction);
	void (*unmap_dma_buf)(struct dma_buf_attachment *, struct sg_table *, enum dma_data_direction);
	// Called once, when the buffer's file is released.
	void (*release)(struct dma_buf *);
	int (*begin_cpu_access)(struct dma_buf *, size_t start, size_t len, enum dma_data_direction);
	void (*end_cpu_access)(struct dma_buf *, size_t start, size_t len, enum dma_data_direction);
	void *(*kmap_atomic)(struct dma_buf *, unsigned long page_num);
	void (*kunmap_atomic)(struct dma_buf *, unsigned long page_num, void *addr);
	void *(*kmap)(struct dma_buf *, unsigned long page_num);
	void (*kunmap)(struct dma_buf *, unsigned long page_num, void *addr);
	// The area's vm_file and vm_pgoff are set before the call.
	int (*mmap)(struct dma_buf *, struct vm_area_struct *);
	// A kernel virtual address of the whole buffer, or null or an error
	// pointer; called only for the first of the counted mappings.
	void *(*vmap)(struct dma_buf *);
	void (*vunmap)(struct dma_buf *, void *vaddr);
};

struct dma_buf {
	size_t size;
	// The buffer lives exactly as long as this file: its release frees it.
	struct file *file;
	struct list_head attachments; // dma_buf_attachment.node, newest first; under lock
	const struct dma_buf_ops *ops;
	struct mutex lock;
	unsigned vmapping_counter; // outstanding kernel virtual mappings; under lock
	void *vmap_ptr;		   // their address while the count is not 0; under lock
	const char *exp_name;	   // owned by the exporter
	struct list_head list_node; // in db_list, newest first; under db_list's lock
	void *priv;
};

struct dma_buf_attachment {
	struct dma_buf *dmabuf;
	struct device *dev;
	struct list_head node; // in dmabuf->attachments, under dmabuf->lock
	void *priv;
};

extern "C" {
// A new buffer with one file reference, opened with flags (the access mode
// and O_NONBLOCK count), or an error pointer: -EINVAL when priv or ops is
// null or a required operation is missing, else the allocation's error.
struct dma_buf *dma_buf_export_named(void *priv, const struct dma_buf_ops *ops, size_t size, int flags,
				     const char *exp_name);
// Installs the buffer's file in a new descriptor (O_CLOEXEC from flags),
// handing the export's file reference to it: the descriptor or an error.
int dma_buf_fd(struct dma_buf *dmabuf, int flags);
// The buffer behind a descriptor, with a file reference for dma_buf_put:
// -EBADF when fd is not open, -EINVAL when it is not a buffer's file.
struct dma_buf *dma_buf_get(int fd);
void dma_buf_put(struct dma_buf *dmabuf);

// An attachment of dev to the buffer, or an error pointer; the importer
// keeps it until dma_buf_detach.
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev);
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
// May sleep. A scatter table, or an error pointer (-ENOMEM when the
// exporter gave none).
struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, enum dma_data_direction direction);
void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
			      enum dma_data_direction direction);

int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len, enum dma_data_direction direction);
void dma_buf_end_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len, enum dma_data_direction direction);
void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num);
void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);
void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num);
void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr);

// Maps the buffer into vma from page pgoff on, for a driver that hands out
// the buffer through a file of its own: -EOVERFLOW when the range wraps,
// -EINVAL when it runs past the buffer. On success vma holds a reference to
// the buffer's file instead of its previous file.
int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff);
// Counted kernel virtual mappings: every holder gets the same address and
// the exporter maps once. Null when the exporter cannot map.
void *dma_buf_vmap(struct dma_buf *dmabuf);
void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr);
}
