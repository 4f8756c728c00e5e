# On the panel the code that runs only at start-up or at human pace is built for size. The rest
# keeps -O2: built with -Os, rendering a page and handling a frame or a key record took 1.3 to 2.4
# times as long under qemu-arm.
set(VELK_COLD_SOURCES
  src/types/watchdod.cpp          # the command line, and one watchdog write per period
  src/types/config.cpp            # the settings file: read at start, written on a save
  src/types/web/form_body.cpp     # a settings form sent
  src/types/web/settings_form.cpp
  src/types/hard_reset.cpp)       # key 1 of a panel held
set_source_files_properties(${VELK_COLD_SOURCES} TARGET_DIRECTORY velk_core PROPERTIES COMPILE_OPTIONS -Os)
