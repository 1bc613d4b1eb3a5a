# The build identifier is the short revision of the source tree; it is baked into one generated
# source file only, so a new commit recompiles that file and nothing else.
set(KAVO_VERSION "0.0.35")
set(KAVO_BUILD_ID "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _kavo_rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _kavo_rev_result ERROR_QUIET)
  if(_kavo_rev_result EQUAL 0 AND _kavo_rev)
    set(KAVO_BUILD_ID "${_kavo_rev}")
  endif()
endif()
set(KAVO_BUILD_INFO_SOURCE "${CMAKE_BINARY_DIR}/generated/BuildInfo.cpp")
configure_file("${CMAKE_SOURCE_DIR}/cmake/BuildInfo.cpp.in" "${KAVO_BUILD_INFO_SOURCE}" @ONLY)
