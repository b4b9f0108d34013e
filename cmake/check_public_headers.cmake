# Installs the build into a fresh prefix and compiles every installed header on its own against
# that prefix alone: a public header that includes an internal one, or leans on an include its
# includer happened to make first, fails here. Also fails when the installed headers are not
# exactly the list in public_headers.cmake.
#
#   cmake -DBUILD_DIR=… -DPREFIX=… -DCXX=… -P check_public_headers.cmake
foreach(variable BUILD_DIR PREFIX CXX)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/public_headers.cmake)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(include_dir ${PREFIX}/include/quorvelle)
file(GLOB_RECURSE installed RELATIVE ${include_dir} ${include_dir}/*)
set(expected ${QUORVELLE_PUBLIC_HEADERS} platform/build_config.h)
list(SORT installed)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed headers differ from the public list\n  installed: ${installed}\n  listed: ${expected}")
endif()

set(failed "")
foreach(header ${installed})
  string(MAKE_C_IDENTIFIER ${header} name)
  set(source ${PREFIX}/check/${name}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Werror -I${include_dir} ${source}
    RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE errors)
  if(NOT status EQUAL 0)
    message("${header} does not compile on its own:\n${errors}")
    list(APPEND failed ${header})
  else()
    message("ok: ${header}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(failed)
  message(FATAL_ERROR "headers that do not compile on their own: ${failed}")
endif()
