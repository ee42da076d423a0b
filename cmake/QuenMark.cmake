# Shared build settings: one interface target carries warnings, definitions and sanitizers,
# and one function declares a component library from the sources it lists.

add_library(quen_mark_options INTERFACE)
add_library(quen_mark::options ALIAS quen_mark_options)
target_compile_options(quen_mark_options INTERFACE -Wall -Wextra -Wpedantic)
if(QUEN_MARK_WERROR)
  target_compile_options(quen_mark_options INTERFACE -Werror)
endif()
# Debian's Boost 1.74 Asio does not compile its coroutine support under C++20 with GCC 12.
target_compile_definitions(quen_mark_options INTERFACE BOOST_ASIO_DISABLE_CO_AWAIT BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 10's API level for Asio; template-heavy objects exceed the plain COFF section limit; static
  # linking, so the programs run without MinGW's DLLs beside them. Beast picks its Win32 file (which
  # opens UTF-8 names) only for MSVC by itself; elsewhere it would pass UTF-8 names to fopen(), read in
  # the ANSI code page, and miss files under a non-ASCII folder.
  target_compile_definitions(quen_mark_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
    BOOST_BEAST_USE_WIN32_FILE=1)
  target_compile_options(quen_mark_options INTERFACE -Wa,-mbig-obj)
  # MinGW's GCC 12 at -O3 reports impossible overlaps in "literal" + std::string (GCC bug 105329).
  target_compile_options(quen_mark_options INTERFACE -Wno-restrict)
  target_link_options(quen_mark_options INTERFACE -static)
endif()
if(QUEN_MARK_SANITIZE)
  target_compile_options(quen_mark_options INTERFACE -fsanitize=${QUEN_MARK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(quen_mark_options INTERFACE -fsanitize=${QUEN_MARK_SANITIZE})
  if(QUEN_MARK_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan does not model Asio's atomic_thread_fence; the warning is not actionable here.
    target_compile_options(quen_mark_options INTERFACE -Wno-tsan)
  endif()
endif()

# Every target names project headers by their source paths from the repository root
# (#include "quen_mark/http/server.hpp"), so compiler messages, debuggers and editors show the files
# themselves. The layer graph is kept by quen_mark_check_includes below, not by the include folders.
target_include_directories(quen_mark_options INTERFACE ${PROJECT_SOURCE_DIR})

# quen_mark_expose(<target> <path>...)
# Makes the given files or folders (paths from the repository root, such as quen_mark/http) the
# project headers that whatever links <target> may include, besides those its PUBLIC libraries show.
function(quen_mark_expose target)
  set_property(TARGET ${target} APPEND PROPERTY QUEN_MARK_SHOWN ${ARGN})
endfunction()

# quen_mark_add_library(<name> SOURCES files... [PUBLIC deps...] [PRIVATE deps...])
# Builds SOURCES (files of the current folder) into quen_mark::<name>, which shows the headers of the
# current folder to its dependents. PUBLIC deps are for libraries its own headers include, PRIVATE deps
# for those only its sources use.
function(quen_mark_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "quen_mark_add_library(${name}) lists no SOURCES")
  endif()
  add_library(quen_mark_${name} STATIC ${ARG_SOURCES})
  add_library(quen_mark::${name} ALIAS quen_mark_${name})
  target_link_libraries(quen_mark_${name} PUBLIC quen_mark::options ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  quen_mark_expose(quen_mark_${name} ${folder})
endfunction()

# quen_mark_add_tests(<name> SOURCES files... [LIBS deps...] [POSIX_ONLY files...] [TIMEOUT seconds]
#                     [LABEL label])
# Builds the listed sources of the current folder (its tests and their helpers) into one GoogleTest
# program, <name>_tests, registered with CTest. POSIX_ONLY names listed sources that drive POSIX
# processes directly and are left out of a Windows build; the caller says why. TIMEOUT bounds each
# test, for programs whose tests would hang rather than fail when too slow. LABEL gives every test of
# the program a CTest label: "concurrency" puts it in the ThreadSanitizer stage (scripts/tsan.sh).
function(quen_mark_add_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABEL" "SOURCES;LIBS;POSIX_ONLY" ${ARGN})
  quen_mark_require_listed_tests(${ARG_SOURCES})
  set(sources ${ARG_SOURCES})
  foreach(excluded IN LISTS ARG_POSIX_ONLY)
    if(NOT excluded IN_LIST sources)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: POSIX_ONLY names ${excluded}, which SOURCES does not list")
    endif()
  endforeach()
  if(WIN32)
    list(REMOVE_ITEM sources ${ARG_POSIX_ONLY})
  endif()
  if(ARG_TIMEOUT)
    set(ARG_TIMEOUT_PROPERTY TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_LABEL)
    set(ARG_LABEL_PROPERTY LABELS ${ARG_LABEL})
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE quen_mark::options ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARG_TIMEOUT_PROPERTY} ${ARG_LABEL_PROPERTY}
    ENVIRONMENT "QUEN_MARK_BUILD_DIR=${PROJECT_BINARY_DIR};QUEN_MARK_CORPORA=${QUEN_MARK_CORPORA}")
endfunction()

# quen_mark_require_listed_tests(files...)
# Stops the configuration when a *_test.cpp of the current folder is missing from `files`: test
# programs list their sources, and a test file nobody listed would otherwise never be built.
function(quen_mark_require_listed_tests)
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(file IN LISTS present)
    if(NOT file IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${file} is not listed in its CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# The layer check. Once every folder is configured, each target built from this repository's
# sources (libraries, programs, tests, benches, fuzz targets) gets a build step that runs
# cmake/CheckIncludes.cmake before its sources compile: a file that includes a header of a library the
# target does not link, directly or through the PUBLIC libraries of those it links, fails the build.
# Targets added anywhere are covered without being named here.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quen_mark_check_includes)

# quen_mark_shown_folders(<item> <links-property> <out-var>)
# The folders whose headers <item> shows (its QUEN_MARK_SHOWN) and those shown by the libraries named
# in its <links-property>: LINK_LIBRARIES for what a target itself sees, INTERFACE_LINK_LIBRARIES for
# what it passes on to whatever links it. PRIVATE links reach dependents only as $<LINK_ONLY:...>,
# which shows nothing.
function(quen_mark_shown_folders item links_property out)
  set(shown)
  if(TARGET ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(own ${item} QUEN_MARK_SHOWN)
    if(own)
      list(APPEND shown ${own})
    endif()
    get_target_property(links ${item} ${links_property})
    if(links)
      foreach(link IN LISTS links)
        if(NOT link MATCHES "^\\$<")
          quen_mark_shown_folders(${link} INTERFACE_LINK_LIBRARIES beneath)
          list(APPEND shown ${beneath})
        endif()
      endforeach()
    endif()
  endif()
  list(REMOVE_DUPLICATES shown)
  set(${out} ${shown} PARENT_SCOPE)
endfunction()

# quen_mark_targets_under(<dir> <out-var>): the targets defined in <dir> and the folders beneath it.
function(quen_mark_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quen_mark_targets_under(${subdir} beneath)
    list(APPEND targets ${beneath})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(quen_mark_check_includes)
  quen_mark_targets_under(${PROJECT_SOURCE_DIR} targets)
  set(checks_dir ${PROJECT_BINARY_DIR}/include_checks)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(listed ${target} SOURCES)
    set(sources)
    foreach(source IN LISTS listed)
      if(NOT source MATCHES "^\\$<")
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
        list(APPEND sources ${source})
      endif()
    endforeach()
    file(RELATIVE_PATH own_folder ${PROJECT_SOURCE_DIR} ${source_dir})
    quen_mark_shown_folders(${target} LINK_LIBRARIES allowed)
    list(PREPEND allowed ${own_folder})
    list(REMOVE_DUPLICATES allowed)

    set(arguments ${checks_dir}/${target}.cmake)
    set(stamp ${checks_dir}/${target}.checked)
    file(CONFIGURE OUTPUT ${arguments} @ONLY CONTENT [[
set(TARGET_NAME "@target@")
set(ROOT "@PROJECT_SOURCE_DIR@")
set(SOURCES "@sources@")
set(ALLOWED "@allowed@")
set(STAMP "@stamp@")
set(DEPFILE "@stamp@.d")
]])
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DARGUMENTS=${arguments} -P ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
      DEPENDS ${arguments} ${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake
      DEPFILE ${stamp}.d
      COMMENT "Checking the includes of ${target} against the layer graph"
      VERBATIM)
    add_custom_target(${target}_includes DEPENDS ${stamp})
    add_dependencies(${target} ${target}_includes)
  endforeach()
endfunction()
