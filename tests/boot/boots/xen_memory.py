# The Xen guest over the stand-in hypervisor: the physical-to-machine map, memory exchange, foreign mappings, the balloon and DMA bounce buffers.
