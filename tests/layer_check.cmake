# Keeps the layers pointing down: every production source of a folder includes only its own
# folder and the folders below it, and system headers only in platform/.
#   base < platform < release < location < {client, install} < {service, releasing} < cli
# base/ holds plain utilities that reach no operating-system interface; platform/ holds the seams.
# client and install stand side by side and include neither each other; so do service (the app's
# side) and releasing (the release engine under the tools' commands). Two libraries have one
# home each: std::filesystem calls that reach the disk belong in platform/ (the layers above call
# them through platform/disk.h and the other seams), and the JSON library (nlohmann) in base/json.h
# and base/json.cpp (everything else uses base::Json and its readers and writers). Tests, test
# helpers, benchmarks, fuzzers and examples are exempt. A folder's public headers
# (include/quorvelle/<folder>/) count as its own and include only public headers ("quorvelle/...").
# Prints how often each folder includes each other.
# Run: cmake -DSOURCE_DIR=<tree> -P layer_check.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layer_check: SOURCE_DIR not set")
endif()

set(layers base platform release location client install service releasing cli)
set(rank_base 0)
set(rank_platform 1)
set(rank_release 2)
set(rank_location 3)
set(rank_client 4)
set(rank_install 4)
set(rank_service 5)
set(rank_releasing 5)
set(rank_cli 6)
# What only platform/ may include: the system's own interfaces.
set(system_header_pattern "^(fcntl|unistd|dirent|poll|signal|spawn|pthread|dlfcn|sys/[a-z_]+)\\.h$")
# Standard file-system calls that reach the disk; building and taking apart paths is free anywhere.
set(disk_call_pattern "(^|[^A-Za-z0-9_:])(std::filesystem|fs)::(absolute|canonical|copy|copy_file|create_directories|create_directory|create_hard_link|create_symlink|current_path|directory_iterator|equivalent|exists|file_size|hard_link_count|is_directory|is_empty|is_regular_file|is_symlink|last_write_time|permissions|read_symlink|recursive_directory_iterator|remove|remove_all|rename|resize_file|space|status|symlink_status|temp_directory_path|weakly_canonical)([^A-Za-z0-9_]|$)")
set(json_library_pattern "nlohmann")
set(json_homes base/json.h base/json.cpp)

set(problems "")
foreach(from IN LISTS layers)
  # A folder's public headers (include/quorvelle/<folder>/) belong to its layer.
  file(GLOB sources ${SOURCE_DIR}/${from}/*.h ${SOURCE_DIR}/${from}/*.cpp ${SOURCE_DIR}/${from}/*.in
    ${SOURCE_DIR}/include/quorvelle/${from}/*.h)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME)
    set(public FALSE)
    set(where "${from}/${name}")
    if(source MATCHES "/include/quorvelle/")
      set(public TRUE)
      set(where "include/quorvelle/${from}/${name}")
    endif()
    if(name MATCHES "_test\\.(cpp|h)$|_for_test\\.h$")
      continue()
    endif()
    # Comment lines are skipped; a line with a ';' reaches here in pieces, which is enough to match.
    if(NOT from STREQUAL "platform")
      file(STRINGS ${source} disk_lines REGEX "${disk_call_pattern}")
      list(FILTER disk_lines EXCLUDE REGEX "^[ \t]*//")
      if(disk_lines)
        list(GET disk_lines 0 first)
        string(STRIP "${first}" first)
        string(APPEND problems "  ${where}: ${first} (disk access belongs behind platform/)\n")
      endif()
    endif()
    if(NOT where IN_LIST json_homes)
      file(STRINGS ${source} json_lines REGEX "${json_library_pattern}")
      list(FILTER json_lines EXCLUDE REGEX "^[ \t]*//")
      if(json_lines)
        list(GET json_lines 0 first)
        string(STRIP "${first}" first)
        string(APPEND problems "  ${where}: ${first} (the JSON library is used through base/json.h)\n")
      endif()
    endif()
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"(quorvelle/)?([A-Za-z0-9_]+)/")
        set(to ${CMAKE_MATCH_2})
        if(public AND NOT CMAKE_MATCH_1)
          string(APPEND problems "  ${where}: ${line} (a public header includes only public headers)\n")
        endif()
        if(NOT to IN_LIST layers)
          if(to STREQUAL "testing" OR to STREQUAL "tests")
            string(APPEND problems "  ${where}: ${line} (test code in production)\n")
          endif()
          continue()
        endif()
        math(EXPR count_${from}_${to} "${count_${from}_${to}} + 0 + 1")
        if(NOT to STREQUAL from AND NOT rank_${to} LESS rank_${from})
          string(APPEND problems "  ${where}: ${line} (${from} may not include ${to})\n")
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>" AND NOT from STREQUAL "platform")
        if(CMAKE_MATCH_1 MATCHES "${system_header_pattern}")
          string(APPEND problems "  ${where}: ${line} (system interfaces belong behind platform/)\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

set(table "includes by folder (from: to count ...):\n")
foreach(from IN LISTS layers)
  set(row "  ${from}:")
  foreach(to IN LISTS layers)
    if(count_${from}_${to})
      string(APPEND row " ${to} ${count_${from}_${to}}")
    endif()
  endforeach()
  string(APPEND table "${row}\n")
endforeach()
message("${table}")

if(problems)
  message(FATAL_ERROR "against the layer order base < platform < release < location < {client, install} < {service, releasing} < cli, or a library outside its home:\n${problems}")
endif()
