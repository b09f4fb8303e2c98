# The sanitizer and fuzzing options of the build: MBM_SANITIZE instruments every C and C++
# translation unit and every link; MBM_FUZZ adds the libFuzzer targets. Configure time only.
set(MBM_SANITIZE "" CACHE STRING "Build everything under a sanitizer: address (ASan + UBSan) or thread (TSan)")
set_property(CACHE MBM_SANITIZE PROPERTY STRINGS "" address thread)
option(MBM_FUZZ "Build the libFuzzer targets (needs clang; implies MBM_SANITIZE=address)" OFF)

# A fuzzer finding is only worth something when every report aborts at once, so fuzzing always
# runs under ASan + UBSan.
set(mbm_sanitize "${MBM_SANITIZE}")
if(MBM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MBM_FUZZ=ON needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++")
  endif()
  if(mbm_sanitize STREQUAL "")
    set(mbm_sanitize address)
  elseif(NOT mbm_sanitize STREQUAL "address")
    message(FATAL_ERROR "MBM_FUZZ=ON runs under MBM_SANITIZE=address, not '${mbm_sanitize}'")
  endif()
endif()

if(mbm_sanitize STREQUAL "address")
  set(mbm_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(mbm_sanitize STREQUAL "thread")
  set(mbm_sanitizer_flags -fsanitize=thread)
elseif(NOT mbm_sanitize STREQUAL "")
  message(FATAL_ERROR "MBM_SANITIZE is address, thread or empty, not '${mbm_sanitize}'")
endif()
# MBM_SANITIZER_FLAGS: the same flags as one string, for what the build compiles outside its own
# targets (a host built by a test must run under the same runtime as the plug-in it loads).
set(MBM_SANITIZER_FLAGS "")
if(mbm_sanitizer_flags)
  list(APPEND mbm_sanitizer_flags -fno-omit-frame-pointer)
  # Executables and the plug-in alike link the runtime, so a report from any process counts.
  add_compile_options(${mbm_sanitizer_flags})
  add_link_options(${mbm_sanitizer_flags})
  list(JOIN mbm_sanitizer_flags " " MBM_SANITIZER_FLAGS)
endif()
