# The Linux packages carry the metainfo beside the window, and the manual pages.
if(KRL_BUILD_WINDOW)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/com.kavrel.pluginsmanager.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES linux/man/kavrel-plugins-manager.1 linux/man/krl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
