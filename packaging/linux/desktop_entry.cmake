# Run at install time: writes the desktop entry with Exec naming the installed client by
# its absolute path, so a browser's link reaches it whether or not the prefix is on PATH.
# Quoted and escaped as the Desktop Entry format says (the autostart entry, which the
# client writes, follows the same rules): a path with a reserved character in double
# quotes with ", `, $ and \ escaped (a plain one bare, which every launcher reads), %
# doubled, then every \ doubled again for the string value.
set(exe "${CMAKE_INSTALL_PREFIX}/${TIDEWELL_BINDIR}/tidewell")
# A desktop entry's values hold no control characters.
foreach(code RANGE 1 31)
  string(ASCII ${code} control)
  string(FIND "${exe}" "${control}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the install prefix cannot be written in a desktop entry: ${CMAKE_INSTALL_PREFIX}")
  endif()
endforeach()
set(quoted "${exe}")
if(exe MATCHES "[ \t\n\"'\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${exe}")
  set(quoted "\"${quoted}\"")
endif()
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
set(TIDEWELL_EXEC "${quoted}")
configure_file("${TIDEWELL_DESKTOP_TEMPLATE}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TIDEWELL_DATADIR}/applications/tidewell.desktop" @ONLY)
message(STATUS "Installing: $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TIDEWELL_DATADIR}/applications/tidewell.desktop")
