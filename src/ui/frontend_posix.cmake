# The terminal front end: the main window drawn with ncurses.
set(CURSES_NEED_NCURSES TRUE)
find_package(Curses REQUIRED)
add_executable(vmc-updater main_posix.cpp tui_posix.cpp line_posix.cpp)
target_include_directories(vmc-updater PRIVATE ${CURSES_INCLUDE_DIRS})
# The core before curses: both name a `baudrate`, and the updater's is the line speed.
target_link_libraries(vmc-updater PRIVATE vmc_app vmc_core ${CURSES_LIBRARIES})
vmc_program(vmc-updater "Firmware updater for the VMC (terminal window)")
