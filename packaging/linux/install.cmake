# What `cmake --install` puts on a Linux system beside the binaries: the desktop entry
# that registers the brackenfold-sync scheme, the icons, and the link to the system's
# Syncthing where the client looks for it.
include(GNUInstallDirs)
install(CODE "
  set(TIDEWELL_DESKTOP_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/tidewell.desktop.in\")
  set(TIDEWELL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TIDEWELL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake\")
")
install(FILES ${PROJECT_SOURCE_DIR}/client/icons/32x32.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME tidewell.png)
install(FILES ${PROJECT_SOURCE_DIR}/client/icons/128x128.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME tidewell.png)
install(FILES ${PROJECT_SOURCE_DIR}/client/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME tidewell.png)
install(CODE "
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tidewell/resources/syncthing\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(CREATE_LINK \"${TIDEWELL_SYNCTHING}\" \"\${dir}/syncthing\" SYMBOLIC)
  find_program(update_desktop update-desktop-database)
  if(update_desktop AND NOT \"\$ENV{DESTDIR}\")
    execute_process(COMMAND \${update_desktop} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  endif()
")
