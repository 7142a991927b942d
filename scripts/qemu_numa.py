"""QEMU options for a machine of several memory nodes (make run's NUMA=
and the boot rows' numa=): the memory split evenly over the nodes, one
package of processors per node, and every pair of nodes 21 apart in the
SLIT. QEMU makes the SRAT and SLIT from them."""


def memory_mib(memory):
    """A QEMU memory size ("512M", "1G", "512") in MiB."""
    text = memory.strip().upper()
    scale = {"M": 1, "G": 1024}.get(text[-1:], None)
    if scale is None:
        return int(text)
    return int(text[:-1]) * scale


def numa_args(nodes, memory, smp):
    """The options for `nodes` nodes; none for 0 or 1."""
    if nodes <= 1:
        return []
    total = memory_mib(memory)
    if total % nodes or smp % nodes:
        raise ValueError("%d nodes need memory (%s) and processors (%d) that split evenly"
                         % (nodes, memory, smp))
    per_node = smp // nodes
    args = ["-smp", "%d,sockets=%d,cores=%d,threads=1" % (smp, nodes, per_node)]
    for n in range(nodes):
        cpus = "%d" % (n * per_node) if per_node == 1 else "%d-%d" % (n * per_node, (n + 1) * per_node - 1)
        args += ["-object", "memory-backend-ram,id=numa-m%d,size=%dM" % (n, total // nodes),
                 "-numa", "node,nodeid=%d,cpus=%s,memdev=numa-m%d" % (n, cpus, n)]
    for a in range(nodes):
        for b in range(a + 1, nodes):
            args += ["-numa", "dist,src=%d,dst=%d,val=21" % (a, b)]
    return args
