# Run by `cmake --install` after the files: writes what names the install
# prefix (the one given at install time, which may differ from the configured
# one) and installs it, so the manifest lists it and DESTDIR applies.
set(ORVANE_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(ORVANE_HELPERS "${CMAKE_INSTALL_PREFIX}/${ORVANE_INSTALL_HELPERSDIR}")
set(generated "${ORVANE_PACKAGING_BINARY}/generated")
file(MAKE_DIRECTORY "${generated}/systemd")

# desktop-services' entry, hidden from menus, is what lets KWin give it the
# fake-input protocol.
foreach(entry com.orvaneworks.OrvaneAudio ombrel-desktop-services)
  configure_file("${ORVANE_PACKAGING_SOURCE}/${entry}.desktop.in" "${generated}/${entry}.desktop" @ONLY)
endforeach()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ORVANE_INSTALL_DATADIR}/applications" TYPE FILE
     FILES "${generated}/com.orvaneworks.OrvaneAudio.desktop" "${generated}/ombrel-desktop-services.desktop")

# The login autostart of the desktop services, where sessions look for one:
# /etc/xdg/autostart for the system's prefix, the prefix's etc/xdg otherwise
# (on XDG_CONFIG_DIRS when the prefix's sessions put it there).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(autostart_dir "/etc/xdg/autostart")
else()
  set(autostart_dir "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
endif()
configure_file("${ORVANE_PACKAGING_SOURCE}/ombrel-desktop-services-autostart.desktop.in"
               "${generated}/autostart/ombrel-desktop-services.desktop" @ONLY)
file(INSTALL DESTINATION "${autostart_dir}" TYPE FILE FILES "${generated}/autostart/ombrel-desktop-services.desktop")

set(units ombrel-audio-server.service ombrel-audio-server.socket ombrel-desktop-services.service)
set(unit_files)
foreach(unit IN LISTS units)
  configure_file("${ORVANE_PACKAGING_SOURCE}/systemd/${unit}.in" "${generated}/systemd/${unit}" @ONLY)
  list(APPEND unit_files "${generated}/systemd/${unit}")
endforeach()
# share/systemd/user is on the user manager's search path for every prefix:
# ~/.local/share, /usr/local/share and /usr/share alike.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ORVANE_INSTALL_DATADIR}/systemd/user" TYPE FILE
     FILES ${unit_files})

# bin/OrvaneAudio: a relative link into the bundle; the shell finds its
# bundle from the link's target.
set(link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ORVANE_INSTALL_BINDIR}/OrvaneAudio")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ORVANE_INSTALL_BINDIR}")
file(CREATE_LINK "../${ORVANE_APP_EXECUTABLE}" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${ORVANE_INSTALL_BINDIR}/OrvaneAudio")
