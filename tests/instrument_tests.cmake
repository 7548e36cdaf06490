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

# A suite of the artefact runs on the runtime that it is linked against; linked against the old one
# (cmake/toolchain-powerpc.cmake), it runs on the cross compiler's current runtime too, its tests then
# named "current_runtime.<test>".
function(audio_artefact_tests name timeout)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${timeout} LABELS artefact)
  if(AUDIO_PPC_CURRENT_EMULATOR)
    get_target_property(emulator ${name} CROSSCOMPILING_EMULATOR)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${AUDIO_PPC_CURRENT_EMULATOR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX current_runtime.
      PROPERTIES TIMEOUT ${timeout} LABELS artefact)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
endfunction()

foreach(src ${instrument_suites})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  # The interposer comes first, ahead of the C library in every lookup, whatever the linker's defaults.
  target_link_libraries(${name} PRIVATE -Wl,--no-as-needed audio_interposer
    audio_testkit GTest::gtest_main)
  audio_artefact_tests(${name} 120)
endforeach()
target_link_libraries(audio_sim_test PRIVATE audio_sim_session)
target_link_libraries(outroute_test PRIVATE audio_alloc_watch)

# The fault and soak suite (label "soak" in the PC configuration; tests/soak/soak_support.h sets its
# counts for the emulator).
file(GLOB soak_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/soak/*_test.cpp)
foreach(src ${soak_sources})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE -Wl,--no-as-needed audio_interposer audio_testkit GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE AUDIO_SOAK_EMULATED)
  audio_artefact_tests(${name} 900)
endforeach()
target_link_libraries(lifecycle_soak_test PRIVATE audio_alloc_watch)

# The artefact loaded as a host application may load it, as a plug-in: the test program is not linked
# against it and brings the bus and the queue service itself.
add_executable(plugin_test plugin/plugin_test.cpp)
target_include_directories(plugin_test PRIVATE $<TARGET_PROPERTY:audio,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(plugin_test PRIVATE AUDIO_LIBRARY_FILE="$<TARGET_FILE:audio>")
target_link_libraries(plugin_test PRIVATE -Wl,--no-as-needed audio_interposer audio_sim audio_platform
  GTest::gtest_main ${CMAKE_DL_LIBS})
add_dependencies(plugin_test audio)
audio_artefact_tests(plugin_test 120)

# The interposer itself: it takes what it must and nothing else.
add_executable(interposer_test interposer/interposer_test.cpp)
target_link_libraries(interposer_test PRIVATE -Wl,--no-as-needed audio_interposer audio_testkit GTest::gtest_main)
gtest_discover_tests(interposer_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
