# One library per subsystem folder: every .cpp except *_test.cpp. Tests of the folder go into one
# GoogleTest executable. Files named *_mac.* are left to a macOS build.
function(quorvelle_subsystem name)
  cmake_parse_arguments(Q "" "" "PUBLIC;PRIVATE;TEST_LIBS;TEST_LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_mac\\.cpp$")
  if(NOT sources)
    message(STATUS "quorvelle: ${name} has no sources yet")
    return()
  endif()
  add_library(quorvelle_${name} STATIC ${sources})
  add_library(Quorvelle::${name} ALIAS quorvelle_${name})
  target_include_directories(quorvelle_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:include/quorvelle>)
  target_link_libraries(quorvelle_${name} PUBLIC ${Q_PUBLIC} PRIVATE ${Q_PRIVATE})

  if(QUORVELLE_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE quorvelle_${name} ${Q_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
      if(NOT Q_TEST_LABELS)
        set(Q_TEST_LABELS unit)
      endif()
      gtest_discover_tests(${name}_test TEST_PREFIX "${name}."
        PROPERTIES TIMEOUT 300
        DISCOVERY_TIMEOUT 60)
      # A list cannot pass through gtest_discover_tests' PROPERTIES, so the labels are set by a
      # file ctest reads after the discovered list.
      file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_labels.cmake
        "if(${name}_test_TESTS)\n  set_tests_properties(\${${name}_test_TESTS} PROPERTIES LABELS \"${Q_TEST_LABELS}\")\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_labels.cmake)
    endif()
  endif()
endfunction()

# Install rules: the libraries, their headers and an exported package, so that an app can
# find_package(QuorvelleUpdater) and link QuorvelleUpdater::service.
include(GNUInstallDirs)
function(quorvelle_install_subsystem name)
  if(NOT TARGET quorvelle_${name})
    return()
  endif()
  set_target_properties(quorvelle_${name} PROPERTIES EXPORT_NAME ${name})
  install(TARGETS quorvelle_${name} EXPORT QuorvelleUpdaterTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  file(GLOB headers ${PROJECT_SOURCE_DIR}/${name}/*.h)
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvelle/${name})
endfunction()
