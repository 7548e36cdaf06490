# The interface check of libaudio.so.0 (scripts/check-interface.sh): what it exports, what it needs,
# and its ABI against the baseline of its processor in abi/. The baselines are written from
# RelWithDebInfo builds with the project's toolchains; sanitizer and other build types are not compared.
if(AUDIO_SANITIZE STREQUAL "" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  if(AUDIO_INSTRUMENT)
    set(audio_interface_args "")
  else()
    set(audio_interface_args --pc)
  endif()
  set(AUDIO_ABI_BASELINE ${PROJECT_SOURCE_DIR}/abi/libaudio.so.0-${CMAKE_SYSTEM_PROCESSOR}.abi)
  add_test(NAME interface.libaudio
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-interface.sh ${audio_interface_args} $<TARGET_FILE:audio>
            ${AUDIO_ABI_BASELINE})
  set_tests_properties(interface.libaudio PROPERTIES TIMEOUT 300)
  if(AUDIO_INSTRUMENT)
    # The other way to meet the bus and the queue service: libraries the user names.
    if(CMAKE_TOOLCHAIN_FILE)
      get_filename_component(audio_linked_toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${PROJECT_BINARY_DIR})
    else()
      set(audio_linked_toolchain "")
    endif()
    add_test(NAME interface.linked_platform
      COMMAND ${PROJECT_SOURCE_DIR}/tests/service/linked_platform_check.sh ${PROJECT_SOURCE_DIR} "${audio_linked_toolchain}"
              $<TARGET_FILE:audio_platform> ${AUDIO_ABI_BASELINE})
    set_tests_properties(interface.linked_platform PROPERTIES TIMEOUT 600)
  endif()
  # Writes the baseline from this tree: a deliberate change, committed with its reason.
  add_custom_target(abi-baseline
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-interface.sh --update $<TARGET_FILE:audio> ${AUDIO_ABI_BASELINE}
    DEPENDS audio VERBATIM)
endif()

# What `cmake --install` gives a host application the CMake way (not for sanitizer builds: the host
# program would need their runtimes).
if(AUDIO_SANITIZE STREQUAL "")
  set(audio_package_args "")
  if(CMAKE_TOOLCHAIN_FILE)
    get_filename_component(audio_toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${PROJECT_BINARY_DIR})
  else()
    set(audio_toolchain "")
  endif()
  if(AUDIO_INSTRUMENT)
    # The host application brings the bus and the queue service: here the stand-ins play them.
    set(audio_package_args $<TARGET_FILE:audio_platform>)
  endif()
  add_test(NAME install.cmake_package
    COMMAND ${PROJECT_SOURCE_DIR}/tests/service/package_check.sh ${PROJECT_BINARY_DIR} "${audio_toolchain}" ${audio_package_args})
  set_tests_properties(install.cmake_package PROPERTIES TIMEOUT 300)
endif()
