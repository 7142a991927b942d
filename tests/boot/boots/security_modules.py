# The full security modules, each chosen with "security=": their in-kernel
# suites and the user-space programs that load policy and meet its
# decisions through real system calls.

# TOMOYO
# Its checks with the hooks in force: file names, opens, path-number,
# two-path, mount and network requests and the domains of executions.
ktest_boot('ktest_tomoyo_checks', 'security=tomoyo ktest=tomoyo_checks',
           expect=['TOMOYO Varno initialized'])
