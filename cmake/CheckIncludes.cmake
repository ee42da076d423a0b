# cmake -DARGUMENTS=<file> -P CheckIncludes.cmake
# The layer check of one target, run as a step of its build (see quen_mark_check_includes in
# QuenMark.cmake). Every target compiles with the repository root as its include folder, so the
# compiler alone would let any file include any header; this script takes its place as the guard.
# Starting from the target's sources it follows each #include "..." the way the compiler resolves it
# (beside the including file first, then from the repository root) and fails when a project file it
# reaches lies outside the folders the target may see: its own folder and the folders shown by the
# libraries it links (a library shows its own folder, and what its PUBLIC libraries show). So a
# wrong-way include, or a "../" that climbs into another layer, fails the build, as it would have
# failed to compile with one include folder per library.
#
# ARGUMENTS is a CMake file that sets TARGET_NAME, ROOT (the repository root), SOURCES (absolute
# paths), ALLOWED (folders relative to ROOT), STAMP (touched on success) and DEPFILE (lists every file
# read, so the check runs again only when one of them changes).
cmake_minimum_required(VERSION 3.25)
include(${ARGUMENTS})

set(include_pattern "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
set(queue ${SOURCES})
set(read)
set(faults)
while(queue)
  list(POP_FRONT queue file)
  if(file IN_LIST read OR NOT EXISTS "${file}")
    continue()
  endif()
  list(APPEND read "${file}")
  get_filename_component(here "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "${include_pattern}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_pattern}" _ "${line}")
    set(name "${CMAKE_MATCH_1}")
    if(EXISTS "${here}/${name}" AND NOT IS_DIRECTORY "${here}/${name}")
      get_filename_component(found "${here}/${name}" ABSOLUTE)
    elseif(EXISTS "${ROOT}/${name}" AND NOT IS_DIRECTORY "${ROOT}/${name}")
      get_filename_component(found "${ROOT}/${name}" ABSOLUTE)
    else()
      continue()  # a system or package header
    endif()
    file(RELATIVE_PATH shown_as "${ROOT}" "${found}")
    set(visible FALSE)
    foreach(folder IN LISTS ALLOWED)
      string(FIND "${shown_as}/" "${folder}/" at)
      if(at EQUAL 0)
        set(visible TRUE)
        break()
      endif()
    endforeach()
    if(visible)
      list(APPEND queue "${found}")
    else()
      file(RELATIVE_PATH includer "${ROOT}" "${file}")
      list(APPEND faults "${includer}: #include \"${name}\" reaches ${shown_as}")
    endif()
  endforeach()
endwhile()

string(REPLACE " " "\\ " escaped "${read}")
string(REPLACE ";" " \\\n  " escaped "${escaped}")
string(REPLACE " " "\\ " stamp_escaped "${STAMP}")
file(WRITE "${DEPFILE}" "${stamp_escaped}: \\\n  ${escaped}\n")

if(faults)
  list(JOIN faults "\n  " listed)
  list(JOIN ALLOWED ", " allowed_listed)
  message(FATAL_ERROR "${TARGET_NAME} includes headers of a library it does not link (the layer graph is "
    "at the top of quen_mark/CMakeLists.txt):\n  ${listed}\n"
    "${TARGET_NAME} sees only: ${allowed_listed}")
endif()
file(TOUCH "${STAMP}")
