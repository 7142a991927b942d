# The Xen guest over the stand-in hypervisor: the store client, the xenbus device model and the store devices.

# The store client against the stand-in's store daemon (reads, writes,
# transactions and their conflicts, watches, messages longer than the
# ring) and the devices the front-end bus makes from its directories.
ktest_boot('xen_store_client_and_bus', words='xen_standin ktest=xenstore,xenbus',
    timeout=240)
# /dev/xen/xenbus spoken to in the store's own message format by a
# program, as a store tool would.
user_test_boot('xen_store_device_from_user_space', 'xen_standin only=xenstore_device', timeout=240)
