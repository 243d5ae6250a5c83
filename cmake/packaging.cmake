# Installation (`cmake --install`) and the Debian package (CPack): the
# executable, its icon, a desktop entry and a systemd user unit.
include(GNUInstallDirs)

if(RAVIK_EDITION STREQUAL "personal")
  set(RAVIK_DISPLAY_NAME "Velmora 个人版")
elseif(RAVIK_EDITION STREQUAL "team")
  set(RAVIK_DISPLAY_NAME "Velmora 企业版")
else()
  set(RAVIK_DISPLAY_NAME "Velmora 同步助手")
endif()
set(RAVIK_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/ravik-daemon)

# The icon files are drawn by the same code as the tray icon.
add_executable(ravik-icon ${CMAKE_SOURCE_DIR}/packaging/icon_tool.cpp)
target_link_libraries(ravik-icon PRIVATE ravik_platform)
set(icon_dir ${CMAKE_BINARY_DIR}/packaging/icons)
set(icon_files)
foreach(size 48 256)
  set(png ${icon_dir}/${size}/ravik-daemon.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}/${size}
    COMMAND ravik-icon ${size} ${png}
    DEPENDS ravik-icon VERBATIM)
  list(APPEND icon_files ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(ravik-icons ALL DEPENDS ${icon_files})

install(TARGETS ravik-daemon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The entry and the unit name the executable by its absolute path, so they are
# filled in when installing: the prefix of `cmake --install --prefix` or the
# package's /usr.
set(gen ${CMAKE_BINARY_DIR}/packaging/installed)
install(CODE "
  set(RAVIK_DISPLAY_NAME \"${RAVIK_DISPLAY_NAME}\")
  set(RAVIK_INSTALL_EXE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ravik-daemon\")
  set(RAVIK_INSTALL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${RAVIK_DOCDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/ravik-daemon.desktop.in\" \"${gen}/ravik-daemon.desktop\" @ONLY)
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/ravik-daemon.service.in\" \"${gen}/ravik-daemon.service\" @ONLY)
")
install(FILES ${gen}/ravik-daemon.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# User units live under lib/systemd/user of the prefix (/usr/lib/systemd/user).
install(FILES ${gen}/ravik-daemon.service DESTINATION lib/systemd/user)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${RAVIK_DOCDIR})

# `cmake --install` and cpack install what is built; they do not build the
# tests and benchmarks first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ravik-daemon)
set(CPACK_PACKAGE_VERSION ${RAVIK_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora desktop team <desktop@velmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${RAVIK_DISPLAY_NAME}: desktop sync daemon with a local web interface")
set(CPACK_PACKAGE_DESCRIPTION
  "Keeps local folders in sync with the company backend and a Netdisk account, moves files between them, and serves a loopback web interface. Shows a tray icon on desktops with a StatusNotifier tray.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries it links come from dpkg-shlibdeps; libsystemd0 (the tray) and
# libcurl4 (the first outbound request) are opened at run time, so they are
# named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsystemd0, libcurl4 (>= 7.81.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, zenity, libnotify-bin")
include(CPack)
