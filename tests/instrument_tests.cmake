# The tests of the instrument configuration: the artefact itself (target audio, built without any
# stand-in) runs the service's suites. The stand-ins play the instrument's libraries (bus, queue
# service), and the interposer (tests/interposer/) plays its kernel: netlink protocols 24 and 26..29
# and the /proc control files. Both are linked into the test programs only.

add_library(audio_interposer SHARED interposer/interposer.cpp)
target_link_libraries(audio_interposer PRIVATE audio_platform ${CMAKE_DL_LIBS})

# The service's suites: the folder service/ as a whole, and the simulator's language, which drives the
# whole service through its scripts. Left out: the stand-ins' own suites (platform/, sim/, the other
# tools), which test no service code. The control-file journal that some tests read is fed by the
# interposer here, from the artefact's own opens, flushes and closes.
file(GLOB instrument_suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/service/*_test.cpp)
list(APPEND instrument_suites ${CMAKE_CURRENT_SOURCE_DIR}/tools/audio_sim_test.cpp)

foreach(src ${instrument_suites})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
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
