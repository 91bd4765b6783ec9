# A configure step on a machine without the libraries: run as
#   cmake -DCASE=<case> -DSOURCE_DIR=... -DSCRATCH_DIR=... -DGENERATOR=...
#         -DCXX_COMPILER=... -P configure_check.cmake
# It configures the project into SCRATCH_DIR with pkg-config looking in an
# empty directory, so neither libasound nor libsndfile is found, and checks
# that the step stops naming the Debian package to install, or succeeds
# once the missing parts are turned off. Nothing is built.
cmake_minimum_required(VERSION 3.25)

foreach(var CASE SOURCE_DIR SCRATCH_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "configure_check.cmake needs -D${var}=...")
  endif()
endforeach()

# Each case: the options given, whether the step must succeed, the texts
# its output must hold and the texts it must not.
set(args "")
set(must_hold "")
set(must_not_hold "")
if(CASE STREQUAL "Defaults")
  set(succeeds FALSE)
  set(must_hold "libasound2-dev" "-DPELLORIN_ALSA=OFF")
elseif(CASE STREQUAL "AlsaOff")
  set(args -DPELLORIN_ALSA=OFF)
  set(succeeds FALSE)
  set(must_hold "libsndfile1-dev" "-DPELLORIN_SNDFILE=OFF")
  set(must_not_hold "libasound2-dev")
elseif(CASE STREQUAL "SndfileOff")
  set(args -DPELLORIN_SNDFILE=OFF)
  set(succeeds FALSE)
  set(must_hold "libasound2-dev")
  set(must_not_hold "libsndfile1-dev")
elseif(CASE STREQUAL "BothOff")
  set(args -DPELLORIN_ALSA=OFF -DPELLORIN_SNDFILE=OFF)
  set(succeeds TRUE)
  set(must_not_hold "libasound2-dev" "libsndfile1-dev")
elseif(CASE STREQUAL "NoPkgConfig")
  # No pkg-config at all: the message names it as well as the library.
  set(args -DPKG_CONFIG_EXECUTABLE=${SCRATCH_DIR}/no-pkg-config)
  set(succeeds FALSE)
  set(must_hold "pkg-config" "libasound2-dev")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

file(REMOVE_RECURSE "${SCRATCH_DIR}")
set(empty_dir "${SCRATCH_DIR}/empty-pkg-config-dir")
file(MAKE_DIRECTORY "${empty_dir}")
# Inherited by the configure step: PKG_CONFIG_LIBDIR replaces pkg-config's
# search path, and PKG_CONFIG_PATH would add to it.
set(ENV{PKG_CONFIG_LIBDIR} "${empty_dir}")
unset(ENV{PKG_CONFIG_PATH})

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR}/build -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${args}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

set(faults "")
if(succeeds AND NOT status EQUAL 0)
  string(APPEND faults "the configure step failed (${status}) but should succeed\n")
elseif(NOT succeeds AND status EQUAL 0)
  string(APPEND faults "the configure step succeeded but should fail\n")
endif()
foreach(text IN LISTS must_hold)
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND faults "the output does not name ${text}\n")
  endif()
endforeach()
foreach(text IN LISTS must_not_hold)
  string(FIND "${output}" "${text}" at)
  if(NOT at EQUAL -1)
    string(APPEND faults "the output names ${text}, which it should not\n")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "Case ${CASE}, options: ${args}\n${faults}--- output:\n${output}")
endif()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
