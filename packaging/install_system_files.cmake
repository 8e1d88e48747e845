# Run by `cmake --install` and by CPack for the files whose place depends on the installation's prefix:
# - the settings file, in etc/kivo-corvana/ of the prefix, or in /etc/kivo-corvana/ beside a prefix that
#   is a `usr` directory (the .deb, whose dpkg then keeps an administrator's edits as a conffile). The
#   program looks for it by the same rule (src/server/build_layout.h).
# - the systemd user unit and the XDG autostart entry, which name the program by its absolute path: only
#   where that path is known, so not in the relocatable .tar.gz.
# Set by the caller: KIVO_SETTINGS_FILE, KIVO_UNIT_IN, KIVO_DESKTOP_IN, KIVO_WORK_DIR.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
get_filename_component(prefix_name "${prefix}" NAME)
if(prefix_name STREQUAL "usr")
  get_filename_component(etc "${prefix}/../etc" ABSOLUTE)
else()
  set(etc "${prefix}/etc")
endif()
file(INSTALL "${KIVO_SETTINGS_FILE}" DESTINATION "${etc}/kivo-corvana")

if(NOT DEFINED ENV{KIVO_RELOCATABLE_PACKAGE})
  set(KIVO_EXECUTABLE "${prefix}/bin/kivo-server")
  configure_file("${KIVO_UNIT_IN}" "${KIVO_WORK_DIR}/kivo-server.service" @ONLY)
  configure_file("${KIVO_DESKTOP_IN}" "${KIVO_WORK_DIR}/kivo-server.desktop" @ONLY)
  file(INSTALL "${KIVO_WORK_DIR}/kivo-server.service" DESTINATION "${prefix}/lib/systemd/user")
  file(INSTALL "${KIVO_WORK_DIR}/kivo-server.desktop" DESTINATION "${prefix}/share/kivo-corvana")
endif()
