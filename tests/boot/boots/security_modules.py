# The full security modules, each chosen with "security=": their in-kernel
# suites and the user-space programs that load policy and meet its
# decisions through real system calls.
