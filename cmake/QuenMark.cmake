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

# quen_mark_expose(<target> <path>...)
# Makes the given files or folders (paths from the repository root, such as quen_mark/http) the
# only project headers that <target> and whatever links it can include, under their usual names.
# Each target gets an include folder of its own in the build tree holding links to just these
# paths, so an include that crosses the layer graph the wrong way fails to compile. Called once per
# target: the folder is made afresh, so a link left by an earlier configuration can never lead a
# new link into the source tree.
function(quen_mark_expose target)
  set(include_root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${include_root})
  foreach(path IN LISTS ARGN)
    get_filename_component(parent ${include_root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${include_root}/${path} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${include_root})
endfunction()

# quen_mark_add_library(<name> SOURCES files... [EXPOSE headers...] [PUBLIC deps...] [PRIVATE deps...])
# Builds SOURCES (files of the current folder) into quen_mark::<name>. The library and its
# dependents see the headers of the current folder, or only the EXPOSE headers of it when given;
# PUBLIC deps are for libraries its own headers include, PRIVATE deps for those only its sources use.
function(quen_mark_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;EXPOSE;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "quen_mark_add_library(${name}) lists no SOURCES")
  endif()
  add_library(quen_mark_${name} STATIC ${ARG_SOURCES})
  add_library(quen_mark::${name} ALIAS quen_mark_${name})
  target_link_libraries(quen_mark_${name} PUBLIC quen_mark::options ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_EXPOSE)
    list(TRANSFORM ARG_EXPOSE PREPEND ${folder}/)
    quen_mark_expose(quen_mark_${name} ${ARG_EXPOSE})
  else()
    quen_mark_expose(quen_mark_${name} ${folder})
  endif()
endfunction()

# quen_mark_add_tests(<name> SOURCES files... [LIBS deps...] [POSIX_ONLY files...] [TIMEOUT seconds])
# Builds the listed sources of the current folder (its tests and their helpers) into one GoogleTest
# program, <name>_tests, registered with CTest. POSIX_ONLY names listed sources that drive POSIX
# processes directly and are left out of a Windows build; the caller says why. TIMEOUT bounds each
# test, for programs whose tests would hang rather than fail when too slow.
function(quen_mark_add_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;POSIX_ONLY" ${ARGN})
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
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE quen_mark::options ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${ARG_TIMEOUT_PROPERTY}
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
