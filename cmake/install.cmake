# Where `cmake --install` puts vx and what comes with it, by the conventions of
# man and of the shells: bin/vx, share/man/man1/vx.1, and one completion script
# per shell (src/usage writes them at build time).
include(GNUInstallDirs)

set(files ${CMAKE_BINARY_DIR}/share)
install(TARGETS vx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${files}/vx.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${files}/vx.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vx)
install(FILES ${files}/_vx DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${files}/vx.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
