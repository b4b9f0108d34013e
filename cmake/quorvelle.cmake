# One library per subsystem folder: every .cpp except *_test.cpp. The folder's unit tests go into
# one GoogleTest executable, labelled unit (system tests live in tests/system/). Files named
# *_mac.* are left to a macOS build.
function(quorvelle_subsystem name)
  cmake_parse_arguments(Q "" "" "PUBLIC;PRIVATE;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  quorvelle_platform_sources(sources)
  add_library(quorvelle_${name} STATIC ${sources})
  add_library(Quorvelle::${name} ALIAS quorvelle_${name})
  target_include_directories(quorvelle_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
  target_link_libraries(quorvelle_${name} PUBLIC ${Q_PUBLIC} PRIVATE ${Q_PRIVATE})

  if(QUORVELLE_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${name}_test ${tests})
      quorvelle_test_timeout(timeout 300)
      quorvelle_test_timeout(discovery 60)
      target_link_libraries(${name}_test PRIVATE quorvelle_${name} ${Q_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_test TEST_PREFIX "${name}."
        PROPERTIES TIMEOUT ${timeout} LABELS unit
        DISCOVERY_TIMEOUT ${discovery})
    endif()
  endif()
endfunction()

# Keeps of `sources` (a folder's .cpp files) the ones this platform builds: no *_test.cpp, and a
# file named for a platform (*_linux.cpp, *_mac.cpp, *_mac.mm) only in that platform's build, which
# also gets the folder's *_mac.mm files. *_posix.cpp serves both.
function(quorvelle_platform_sources quorvelle_list)
  set(kept ${${quorvelle_list}})
  list(FILTER kept EXCLUDE REGEX "_test\\.cpp$")
  if(APPLE)
    file(GLOB objective CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_mac.mm)
    list(APPEND kept ${objective})
    list(FILTER kept EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER kept EXCLUDE REGEX "_mac\\.cpp$")
  endif()
  set(${quorvelle_list} ${kept} PARENT_SCOPE)
endfunction()

# Install rules: the libraries, the public headers and an exported package, so that an app can
# find_package(QuorvelleUpdater) and link QuorvelleUpdater::service.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/public_headers.cmake)

function(quorvelle_install_library name)
  set_target_properties(quorvelle_${name} PROPERTIES EXPORT_NAME ${name})
  install(TARGETS quorvelle_${name} EXPORT QuorvelleUpdaterTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# The tree include/quorvelle/ as it is, and the generated build configuration beside it.
function(quorvelle_install_public_headers)
  foreach(header ${QUORVELLE_PUBLIC_HEADERS})
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/include/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
  endforeach()
  install(FILES ${PROJECT_BINARY_DIR}/platform/generated/quorvelle/platform/build_config.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvelle/platform)
endfunction()
