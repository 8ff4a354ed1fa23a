# Install layout. Under any prefix:
#   sbin/kovad                          the daemon (RPATH $ORIGIN/../lib/kova)
#   bin/kova, bin/kova-web              the tools (RPATH $ORIGIN/../lib/kova)
#   lib/kova/libkiv.so                  the framework library, private to
#                                       kova: it has no stable ABI, so it is
#                                       found by the run path, never by the
#                                       dynamic linker's search
#   lib/kova/modules/*.so               plug-in modules (root-owned, 0755)
#   share/kova/                         string and message tables
#   share/man/, share/bash-completion/  manual pages, completion of kova
#   share/doc/kova/                     guides, copyright, changelog
#   lib/systemd/system/kovad.service    the service unit, made for the prefix
#   etc/kova/kovad.conf                 example configuration (/etc/kova for
#                                       the prefix /usr), never overwritten
# The relative defaults of the daemon host (../lib/kova/modules and
# ../share/kova beside the program) find the modules and tables in this
# layout, as they do in the build tree, which has the same shape.

set(KOVA_INSTALL_BINDIR bin)
set(KOVA_INSTALL_SBINDIR sbin)
set(KOVA_INSTALL_LIBDIR lib/kova)
set(KOVA_INSTALL_MODULEDIR lib/kova/modules)
set(KOVA_INSTALL_DATADIR share/kova)
set(KOVA_INSTALL_MANDIR share/man)
set(KOVA_INSTALL_COMPLETIONDIR share/bash-completion/completions)
set(KOVA_INSTALL_UNITDIR lib/systemd/system)
set(KOVA_INSTALL_DOCDIR share/doc/kova)

# Installed programs find libkiv in lib/kova; modules are loaded into a
# process that has it already, and name it for tools that inspect them.
set(CMAKE_INSTALL_RPATH "\$ORIGIN/../${KOVA_INSTALL_LIBDIR}")
# Directories the install creates: writable by their owner only, whatever
# the umask of the person installing. The module loader refuses folders that
# others may write.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# kova_install_modules(DIR [EXCLUDE target...]): installs every module
# library defined in the source folder DIR or below it into lib/kova/modules,
# so plug-ins are installed as they are added without an install rule of
# their own. EXCLUDE names modules that are built and tested but not
# installed (the demonstration module for plug-in writers).
function(kova_install_modules dir)
  cmake_parse_arguments(M "" "" "EXCLUDE" ${ARGN})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "MODULE_LIBRARY" AND NOT target IN_LIST M_EXCLUDE)
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/..")
      install(TARGETS ${target} LIBRARY DESTINATION ${KOVA_INSTALL_MODULEDIR})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kova_install_modules(${sub} EXCLUDE ${M_EXCLUDE})
  endforeach()
endfunction()

# kova_install_configured(TEMPLATE DESTINATION [MODE mode] [KEEP_EXISTING])
# Installs TEMPLATE with @KOVA_PREFIX@, @KOVA_BINDIR@, @KOVA_SBINDIR@ and
# @KOVA_SYSCONFDIR@ replaced by the directories of the install itself (the prefix given to
# `cmake --install --prefix` counts, not the configured one). DESTINATION is
# below the prefix; "SYSCONF" stands for etc/kova below it, or /etc/kova for
# the prefix /usr. KEEP_EXISTING leaves a file already there alone, as a
# package manager does with a changed configuration file.
function(kova_install_configured template destination)
  cmake_parse_arguments(C "KEEP_EXISTING" "" "MODE" ${ARGN})
  if(NOT C_MODE)
    set(C_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(staged ${CMAKE_BINARY_DIR}/install-staged/${name})
  install(CODE "
    set(KOVA_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(KOVA_BINDIR \"\${KOVA_PREFIX}/${KOVA_INSTALL_BINDIR}\")
    set(KOVA_SBINDIR \"\${KOVA_PREFIX}/${KOVA_INSTALL_SBINDIR}\")
    if(KOVA_PREFIX STREQUAL \"/usr\")
      set(KOVA_SYSCONFDIR /etc/kova)
    else()
      set(KOVA_SYSCONFDIR \"\${KOVA_PREFIX}/etc/kova\")
    endif()
    set(keep ${C_KEEP_EXISTING})
    set(dest \"${destination}\")
    if(dest STREQUAL \"SYSCONF\")
      set(dest \"\${KOVA_SYSCONFDIR}\")
    else()
      set(dest \"\${KOVA_PREFIX}/\${dest}\")
    endif()
    if(keep AND EXISTS \"\$ENV{DESTDIR}\${dest}/${name}\")
      message(STATUS \"Kept: \$ENV{DESTDIR}\${dest}/${name}\")
    else()
      configure_file(\"${template}\" \"${staged}\" @ONLY)
      file(INSTALL DESTINATION \"\${dest}\" TYPE FILE PERMISSIONS ${C_MODE} FILES \"${staged}\")
    endif()
  ")
endfunction()
