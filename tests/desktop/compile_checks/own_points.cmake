# Run by ctest with -DSOURCE_DIR=...: the desktop's files (tests aside) that
# make a commit point or a proof of their own are exactly these. A command
# body is handed its point by the dispatcher; only paths outside any command
# (the quit's own stop, the tray's stop) make one, and a new such path is
# added here on purpose.
set(expected
  apps/desktop/account/desktop_login_state.cpp
  apps/desktop/shell/command_dispatcher.cpp
  apps/desktop/shell/lifecycle.cpp
  apps/desktop/supervision/commit_point.hpp
  apps/desktop/supervision/test_fakes.hpp)
set(found "")
foreach(folder account gui headless shell supervision)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/apps/desktop/${folder}/*.cpp
       ${SOURCE_DIR}/apps/desktop/${folder}/*.hpp)
  foreach(source IN LISTS sources)
    if(source MATCHES "_test\\.cpp$")
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${source} uses REGEX "outside_command|decided_by")
    if(uses)
      list(APPEND found ${source})
    endif()
  endforeach()
endforeach()
file(STRINGS ${SOURCE_DIR}/apps/desktop/main.cpp uses REGEX "outside_command|decided_by")
if(uses)
  list(APPEND found apps/desktop/main.cpp)
endif()
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "Files that make a commit point or proof of their own:\n  ${found}\nexpected:\n  ${expected}")
endif()
