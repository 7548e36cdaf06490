# The tests of the instrument configuration: the artefact itself (target audio, built without any
# stand-in) runs the service's suites. The stand-ins play the instrument's libraries (bus, queue
# service), and the interposer (tests/interposer/) plays its kernel: netlink protocols 24 and 26..29
# and the /proc control files. Both are linked into the test programs only.

add_library(audio_interposer SHARED interposer/interposer.cpp)
target_link_libraries(audio_interposer PRIVATE audio_platform ${CMAKE_DL_LIBS})

# The service's suites. Left out: the stand-ins' own suites (bus, queue service, transport, driver,
# register bank, matrix model, tools), which test no service code. The control-file journal that some
# tests read is fed by the interposer here, from the artefact's own opens, flushes and closes.
set(instrument_suites
  service_test
  bad_command_test
  codec_test
  summing_test
  report_test
  inroute_test
  outroute_test
  outroute_table_test
  end_to_end_test
  audio_sim_test
)

foreach(name ${instrument_suites})
  add_executable(${name} ${name}.cpp)
  # The interposer comes first, ahead of the C library in every lookup, whatever the linker's defaults.
  target_link_libraries(${name} PRIVATE -Wl,--no-as-needed audio_interposer
    audio_testkit GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS artefact)
endforeach()
target_link_libraries(audio_sim_test PRIVATE audio_sim_session)
target_link_libraries(outroute_test PRIVATE audio_alloc_watch)

# The interposer itself: it takes what it must and nothing else.
add_executable(interposer_test interposer/interposer_test.cpp)
target_link_libraries(interposer_test PRIVATE -Wl,--no-as-needed audio_interposer audio_testkit GTest::gtest_main)
gtest_discover_tests(interposer_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
