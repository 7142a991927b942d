# How many of ctest's slots a test takes while it runs (its PROCESSORS).
# make test gives ctest two slots for each processor it may use. A test
# that keeps its processor busy the whole time takes two, a processor's
# worth. The long boots that spend about half their time idle, waiting on
# the guest's own timers with nothing to run (the whole-archive user boots
# and the in-kernel test runs), take one each, so that two of them share
# a processor and their waits leave it to the other.
set(TEST_SLOTS_BUSY 2)
set(TEST_SLOTS_HALF_IDLE 1)

# Gives every test of the calling directory that has no weight of its own
# the weight of a busy test; each directory that adds tests calls it last.
function(weigh_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} PROCESSORS slots)
    if(NOT slots)
      set_tests_properties(${t} PROPERTIES PROCESSORS ${TEST_SLOTS_BUSY})
    endif()
  endforeach()
endfunction()
