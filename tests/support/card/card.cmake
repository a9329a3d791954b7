# The user-space sound card the sound tests and the benchmark listen at: an
# alsa-lib external PCM plugin, loaded from the build tree by a private ALSA
# configuration (tests/support/with-card.sh). It runs inside the sound
# servers, which are not built with the sanitizers, so it is built without
# them whatever the build.
if(NOT TARGET rtcard)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  add_library(rtcard MODULE ${CMAKE_CURRENT_LIST_DIR}/rt_card.c)
  set_target_properties(rtcard PROPERTIES PREFIX "lib" OUTPUT_NAME asound_module_pcm_rtcard
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/card C_STANDARD 11 COMPILE_OPTIONS "" LINK_OPTIONS "")
  target_compile_options(rtcard PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
  # alsa-lib names the entry point of a shared plugin only where PIC is defined.
  target_compile_definitions(rtcard PRIVATE PIC)
  target_link_libraries(rtcard PRIVATE PkgConfig::ALSA)
endif()
if(NOT TARGET rt_force_tsched)
  add_library(rt_force_tsched MODULE ${CMAKE_CURRENT_LIST_DIR}/force_tsched.c)
  set_target_properties(rt_force_tsched PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/card
    COMPILE_OPTIONS "" LINK_OPTIONS "")
endif()
if(NOT TARGET rt_no_rewind)
  add_library(rt_no_rewind MODULE ${CMAKE_CURRENT_LIST_DIR}/no_rewind.c)
  set_target_properties(rt_no_rewind PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/card
    COMPILE_OPTIONS "" LINK_OPTIONS "")
endif()
if(NOT TARGET rt_key_stamp)
  add_executable(rt_key_stamp ${CMAKE_CURRENT_LIST_DIR}/key_stamp.c)
  target_compile_options(rt_key_stamp PRIVATE -Wall -Wextra)
endif()
