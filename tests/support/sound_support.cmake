# Helpers for the tests and the benchmark that run the real program: the
# pseudo-terminal driver read through libvterm, and a recorder of the private
# sound server's sink monitor with play-time stamps. Included by tests/ and
# bench/, whichever comes first defines them.
include(${CMAKE_CURRENT_LIST_DIR}/card/card.cmake)
if(NOT TARGET rt_pty_terminal)
  pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
  add_library(rt_pty_terminal STATIC ${CMAKE_CURRENT_LIST_DIR}/pty_terminal.cpp)
  target_include_directories(rt_pty_terminal PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(rt_pty_terminal PUBLIC PkgConfig::VTERM util)
  target_compile_options(rt_pty_terminal PRIVATE ${WARNINGS})
  # The program's leaks inside the audio libraries are suppressed by library,
  # which takes whole stacks through libraries built without frame pointers:
  # the slow unwinder, for the program it starts only. In the tests' own
  # processes it would cost more than all their other work.
  if(REACTION_TIMER_SANITIZE MATCHES "address")
    set(program_lsan_options "suppressions=${CMAKE_CURRENT_LIST_DIR}/../lsan.supp:print_suppressions=0")
    target_compile_definitions(rt_pty_terminal PRIVATE
      PROGRAM_LSAN_OPTIONS="${program_lsan_options}:fast_unwind_on_malloc=0")
  endif()
endif()
if(NOT TARGET rt_sound_support)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
  add_library(rt_sound_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/monitor_recorder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/card_recorder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sound_server.cpp)
  target_include_directories(rt_sound_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(rt_sound_support PUBLIC rt_pty_terminal PkgConfig::PULSE Threads::Threads)
  target_compile_options(rt_sound_support PRIVATE ${WARNINGS})
endif()

# The same listening through a native PipeWire capture stream, and the
# PipeWire stream the tests' own player uses.
if(NOT TARGET rt_pipewire_support)
  add_library(rt_pipewire_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/pipewire_stream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pipewire_recorder.cpp)
  target_link_libraries(rt_pipewire_support PUBLIC rt_sound_support PkgConfig::PIPEWIRE)
  target_compile_options(rt_pipewire_support PRIVATE ${WARNINGS})
endif()
