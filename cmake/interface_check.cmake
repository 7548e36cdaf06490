# The trees that the checks below build for themselves use this tree's toolchain and its choices.
set(AUDIO_NESTED_CMAKE_ARGS -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(audio_toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${PROJECT_BINARY_DIR})
  list(APPEND AUDIO_NESTED_CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${audio_toolchain})
  foreach(var AUDIO_PPC_TOOLCHAIN_PREFIX AUDIO_OLD_RUNTIME AUDIO_OLD_RUNTIME_DIR AUDIO_PPC_QEMU_CPU CMAKE_SYSROOT)
    if(DEFINED ${var} AND NOT "${${var}}" STREQUAL "")
      list(APPEND AUDIO_NESTED_CMAKE_ARGS -D${var}=${${var}})
    endif()
  endforeach()
endif()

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
    add_test(NAME interface.linked_platform
      COMMAND ${PROJECT_SOURCE_DIR}/tests/service/linked_platform_check.sh ${PROJECT_SOURCE_DIR}
              $<TARGET_FILE:audio_platform> ${AUDIO_ABI_BASELINE} ${AUDIO_NESTED_CMAKE_ARGS})
    set_tests_properties(interface.linked_platform PROPERTIES TIMEOUT 600)
    # A vendor's toolchain (another prefix, a sysroot), the old runtime laid out as its sysroot.
    if(AUDIO_OLD_RUNTIME)
      add_test(NAME interface.vendor_toolchain
        COMMAND ${PROJECT_SOURCE_DIR}/tests/service/vendor_toolchain_check.sh ${PROJECT_SOURCE_DIR} ${AUDIO_OLD_RUNTIME_DIR}
                ${AUDIO_ABI_BASELINE})
      set_tests_properties(interface.vendor_toolchain PROPERTIES TIMEOUT 600)
      # A runtime that cannot be fetched stops the build, and says how to build without it.
      add_test(NAME interface.old_runtime_unreachable
        COMMAND ${PROJECT_SOURCE_DIR}/tests/service/old_runtime_unreachable_check.sh ${PROJECT_SOURCE_DIR})
      set_tests_properties(interface.old_runtime_unreachable PROPERTIES TIMEOUT 300)
    endif()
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
  if(AUDIO_INSTRUMENT)
    # The host application brings the bus and the queue service: here the stand-ins play them.
    set(audio_package_args $<TARGET_FILE:audio_platform>)
  endif()
  add_test(NAME install.cmake_package
    COMMAND ${PROJECT_SOURCE_DIR}/tests/service/package_check.sh ${PROJECT_BINARY_DIR} ${audio_package_args}
            -- ${AUDIO_NESTED_CMAKE_ARGS})
  set_tests_properties(install.cmake_package PROPERTIES TIMEOUT 300)
endif()
